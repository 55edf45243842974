#pragma once
// Conversion between Orv frames and HDLC-like framing (RFC 1662): 0x7E flags, octet stuffing
// with 0x7D and XOR 0x20, FCS-16 after the PPP frame, sent low byte first. Pure functions over
// byte ranges; the caller owns every buffer.

#include <cstdint>

class UHdlcCodec {
public:
    static constexpr std::uint8_t kFlag = 0x7E;
    static constexpr std::uint8_t kEscape = 0x7D;
    static constexpr std::uint8_t kEscapeXor = 0x20;

    // Results of encode besides a length.
    enum : int {
        kBadFrame = -1,    // not an Orv frame whose length field matches its size
        kNoSpace = -2,     // out might be too small: it must hold twice the input
    };

    // Encodes the Orv frame of n bytes into out: the HDLC frame's length, or a code above.
    // LCP frames (protocol 0xC021 at bytes 6-7) also escape every byte below 0x20, the full
    // asynchronous control character map the link starts with; other frames only 0x7D and 0x7E.
    static int encode(const std::uint8_t* orv, int n, std::uint8_t* out, int outSize) noexcept;
    // The same for the Orv frame made of head (the Orv header and what follows it) then body,
    // without joining them first: the result is that of encode over the joined bytes, except
    // that a head shorter than the Orv header is a kBadFrame.
    static int encode(const std::uint8_t* head, int headLength, const std::uint8_t* body, int bodyLength,
                      std::uint8_t* out, int outSize) noexcept;

    // True when encode escapes every control character for this Orv frame.
    static bool escapesControls(const std::uint8_t* orv, int n) noexcept;

    enum class Status {
        Frame,     // one frame decoded into out
        NeedMore,  // no closing flag yet; keep the unconsumed bytes and call again with more
        Aborted,   // the frame ended in an escape followed by a flag (RFC 1662 abort); dropped
        TooShort,  // the frame holds no PPP byte besides its FCS; dropped
        TooBig,    // the decoded Orv frame would not fit out (or the length field); dropped
    };

    struct DecodeResult {
        Status status = Status::NeedMore;
        int consumed = 0;      // input bytes used up; the rest must be presented again
        int length = 0;        // Frame: Orv frame length in out; TooBig: the length it needed
        int discarded = 0;     // bytes thrown away ahead of the first flag while hunting
        bool fcsGood = false;  // Frame: the FCS matched
    };

    // Decodes at most one frame from the n bytes at in into out as an Orv frame. synced is the
    // stream state kept by the caller between calls: false until a flag has been seen (bytes
    // before the first flag are not a frame and are discarded), true afterwards, since a closing
    // flag also opens the next frame. Repeated flags are empty frames and are skipped.
    static DecodeResult decode(const std::uint8_t* in, int n, bool& synced, std::uint8_t* out, int outSize) noexcept;
};
