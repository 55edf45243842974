#pragma once
// The Orv frame: marker 0xC7, a 0 byte, the payload length as 16-bit big-endian, then the payload
// (one PPP frame).

#include <cstdint>

class UOrvFrame {
public:
    static constexpr std::uint8_t kMarker = 0xC7;
    static constexpr int kHeaderSize = 4;
    static constexpr int kMaxPayload = 0xFFFF;      // what the length field can hold
    static constexpr int kMaxReadPayload = 5000;    // longest payload accepted from the stream

    // Results of extract besides a frame length.
    enum : int {
        kNeedMore = -1,       // the frame is not complete yet
        kBadMarker = -2,      // byte 0 is not the marker
        kBadSecondByte = -3,  // byte 1 is not 0
        kBadLength = -4,      // the length field exceeds the limit
        kNoRoom = -5,         // the complete frame does not fit the output
    };

    static int payloadLength(const std::uint8_t* header) noexcept { return (header[2] << 8) | header[3]; }
    // Writes the 4-byte header for payloadLength (0 to kMaxPayload).
    static void writeHeader(std::uint8_t* frame, int payloadLength) noexcept
    {
        frame[0] = kMarker;
        frame[1] = 0;
        frame[2] = static_cast<std::uint8_t>(payloadLength >> 8);
        frame[3] = static_cast<std::uint8_t>(payloadLength);
    }

    // Checks the frame at the front of the n bytes at in and copies it whole to out: its length
    // (header included), or one of the codes above. The header is judged as soon as 4 bytes are
    // there; kNoRoom is reported only for a complete frame.
    static int extract(const std::uint8_t* in, int n, std::uint8_t* out, int outSize,
                       int maxPayload = kMaxReadPayload) noexcept;
    // The same checks without the copy: a frame longer than maxLength is kNoRoom.
    static int check(const std::uint8_t* in, int n, int maxLength, int maxPayload = kMaxReadPayload) noexcept;
};
