/*
 * Tests a codec that turns Orv frames into flag-delimited HDLC wire frames with a 16-bit FCS, and
 * turns them back. An Orv frame is a 4-byte header written by UOrvFrame::writeHeader, opening with
 * 0xC7 and holding the PPP length, followed by the PPP bytes. Encoding is checked four ways:
 * against fixed byte vectors, against refused inputs, with the two-part head/body form split at
 * every point, and against a byte-at-a-time reference built on UFcs16. Decoding is checked as a
 * resumable scanner whose caller-owned synced flag carries the flag state from one call to the
 * next.
 */
#include "UFcs16.h"
#include "UHdlcCodec.h"
#include "UOrvFrame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds an Orv frame from the 4-byte header and the PPP bytes unchanged; the header's length
// field counts only the PPP bytes.
Bytes orvFrame(const Bytes& ppp)
{
    Bytes f(4 + ppp.size());
    UOrvFrame::writeHeader(f.data(), static_cast<int>(ppp.size()));
    std::copy(ppp.begin(), ppp.end(), f.begin() + 4);
    return f;
}

// Encodes into a buffer of exactly the size asked for, so that the sanitizers see any overrun.
int encodeInto(const Bytes& orv, int outSize, Bytes& out)
{
    // The buffer is prefilled with 0xEE, so any byte the encoder fails to write stays visible.
    out.assign(static_cast<std::size_t>(outSize), 0xEE);
    const Bytes in = orv;  // exactly sized copy
    // An empty frame goes in as a null pointer with length zero, which the refusal test expects to
    // get kBadFrame.
    const int n = UHdlcCodec::encode(in.empty() ? nullptr : in.data(), static_cast<int>(in.size()), out.data(), outSize);
    // On a negative status the output is emptied, so callers compare only the status.
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return n;
}

// One known-answer vector: an Orv frame and the exact wire bytes it must encode to.
struct EncodeCase {
    const char* name;
    Bytes orv;
    Bytes hdlc;
};

TEST(UHdlcCodec, EncodesKnownFrames)
{
    // 0x7E and 0x7D always go out as 0x7D followed by the byte XOR 0x20, so 0x7E becomes 7D 5E.
    // Bytes below 0x20 are escaped in the LCP frames (C0 21 at bytes 6-7) and left alone in the
    // IPCP and IP frames. The FCS is sent low byte first and is escaped like the data, as the last
    // two cases show.
    const EncodeCase cases[] = {
        {"LCP Configure-Request escapes every control byte",
         {0xC7, 0x00, 0x00, 0x08, 0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x04},
         {0x7E, 0xFF, 0x7D, 0x23, 0xC0, 0x21, 0x7D, 0x21, 0x7D, 0x21, 0x7D, 0x20, 0x7D, 0x24, 0xD1, 0xB5, 0x7E}},
        {"LCP Echo-Request",
         {0xC7, 0x00, 0x00, 0x0C, 0xFF, 0x03, 0xC0, 0x21, 0x09, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00},
         {0x7E, 0xFF, 0x7D, 0x23, 0xC0, 0x21, 0x7D, 0x29, 0x7D, 0x20, 0x7D, 0x20, 0x7D, 0x28, 0x7D, 0x20, 0x7D, 0x20,
          0x7D, 0x20, 0x7D, 0x20, 0xBB, 0x6E, 0x7E}},
        {"IPCP leaves control bytes alone",
         {0xC7, 0x00, 0x00, 0x0E, 0xFF, 0x03, 0x80, 0x21, 0x01, 0x01, 0x00, 0x0A, 0x03, 0x06, 0x0A, 0x00, 0x00, 0x01},
         {0x7E, 0xFF, 0x03, 0x80, 0x21, 0x01, 0x01, 0x00, 0x0A, 0x03, 0x06, 0x0A, 0x00, 0x00, 0x01, 0x34, 0xE5, 0x7E}},
        {"IP escapes only flag and escape",
         {0xC7, 0x00, 0x00, 0x0A, 0xFF, 0x03, 0x00, 0x21, 0x45, 0x00, 0x7E, 0x7D, 0x11, 0x20},
         {0x7E, 0xFF, 0x03, 0x00, 0x21, 0x45, 0x00, 0x7D, 0x5E, 0x7D, 0x5D, 0x11, 0x20, 0x22, 0x59, 0x7E}},
        {"FCS low byte escaped", {0xC7, 0x00, 0x00, 0x03, 0x21, 0x45, 0x1C}, {0x7E, 0x21, 0x45, 0x1C, 0x18, 0x7D, 0x5D, 0x7E}},
        {"FCS high byte escaped", {0xC7, 0x00, 0x00, 0x03, 0x21, 0x45, 0x21}, {0x7E, 0x21, 0x45, 0x21, 0x7D, 0x5E, 0x97, 0x7E}},
    };
    for (const EncodeCase& c : cases) {
        Bytes out;
        // Twice the Orv size is the output size encode demands. n PPP bytes plus 2 FCS bytes, all
        // escaped, plus 2 flags make at most 2·(n+2)+2 bytes, which is 2 less than 2·(n+4).
        const int n = encodeInto(c.orv, static_cast<int>(2 * c.orv.size()), out);
        EXPECT_EQ(n, static_cast<int>(c.hdlc.size())) << c.name;
        EXPECT_EQ(out, c.hdlc) << c.name;
    }
}

TEST(UHdlcCodec, EncodeRefusesWhatIsNotAFittingOrvFrame)
{
    struct Case {
        const char* name;
        Bytes orv;
        int outSize;
        int expected;
    };
    // The space check uses that bound, not the real encoded length. A 5-byte frame needs 10 output
    // bytes, so 9 gives kNoSpace even though its encoding is shorter. The length field must equal
    // the number of bytes after the header exactly, neither more nor less.
    const Case cases[] = {
        {"output smaller than twice the input", {0xC7, 0x00, 0x00, 0x01, 0x21}, 9, UHdlcCodec::kNoSpace},
        {"no bytes", {}, 16, UHdlcCodec::kBadFrame},
        {"shorter than the header", {0xC7, 0x00, 0x00}, 16, UHdlcCodec::kBadFrame},
        {"wrong marker", {0xC6, 0x00, 0x00, 0x01, 0x21}, 16, UHdlcCodec::kBadFrame},
        {"length field too large", {0xC7, 0x00, 0x00, 0x02, 0x21}, 16, UHdlcCodec::kBadFrame},
        {"length field too small", {0xC7, 0x00, 0x00, 0x00, 0x21}, 16, UHdlcCodec::kBadFrame},
    };
    for (const Case& c : cases) {
        Bytes out;
        EXPECT_EQ(encodeInto(c.orv, c.outSize, out), c.expected) << c.name;
    }
    Bytes out(16);
    // Null data with a nonzero length, and a negative length, are refused as bad frames.
    EXPECT_EQ(UHdlcCodec::encode(nullptr, 5, out.data(), 16), UHdlcCodec::kBadFrame);
    EXPECT_EQ(UHdlcCodec::encode(out.data(), -1, out.data(), 16), UHdlcCodec::kBadFrame);
}

// Frames too short to hold a protocol at bytes 6-7 are encoded without reading past their end.
TEST(UHdlcCodec, ShortFramesAreEncodedWithoutLookingForTheProtocol)
{
    // PPP lengths 0 to 4 give Orv frames of 4 to 8 bytes. The 0x01 filler never puts C0 21 at
    // bytes 6-7, so no control byte is escaped.
    for (int pppLength = 0; pppLength <= 4; ++pppLength) {
        const Bytes orv = orvFrame(Bytes(static_cast<std::size_t>(pppLength), 0x01));
        EXPECT_FALSE(UHdlcCodec::escapesControls(orv.data(), static_cast<int>(orv.size())));
        Bytes out;
        const int n = encodeInto(orv, static_cast<int>(2 * orv.size()), out);
        ASSERT_EQ(n, pppLength + 4) << pppLength;  // two flags, FCS, bytes unescaped
        EXPECT_EQ(out.front(), 0x7E);
        EXPECT_EQ(out.back(), 0x7E);
    }
    // escapesControls needs at least 8 bytes with C0 21 at bytes 6-7. Given a length of 7, the
    // same LCP bytes do not count, and a null frame never counts.
    const Bytes lcp = orvFrame({0xFF, 0x03, 0xC0, 0x21});
    EXPECT_TRUE(UHdlcCodec::escapesControls(lcp.data(), static_cast<int>(lcp.size())));
    EXPECT_FALSE(UHdlcCodec::escapesControls(lcp.data(), 7));
    EXPECT_FALSE(UHdlcCodec::escapesControls(nullptr, 8));
}

// A frame given as head and body encodes exactly as the joined frame, wherever the split falls
// (also across the protocol field that decides the escaping), and is refused in the same cases.
TEST(UHdlcCodec, TwoPartEncodeMatchesTheJoinedFrameAtEverySplit)
{
    // Cycles through 0x70 to 0x7F, so each 16 bytes hold one 0x7D and one 0x7E.
    Bytes block(40);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<std::uint8_t>(0x70 + i % 16);  // flags and escapes among them
    const Bytes lcp = orvFrame({0xFF, 0x03, 0xC0, 0x21, 0x09, 0x01, 0x00, 0x08, 0x00, 0x11, 0x7E, 0x02});
    Bytes ipv6 = {0x57, 0x60, 0xC0, 0x21};  // compressed header: C0 21 lands on bytes 6-7
    ipv6.insert(ipv6.end(), block.begin(), block.end());
    Bytes ipv4 = {0x21, 0x45};
    ipv4.insert(ipv4.end(), block.begin(), block.end());
    // In all three frames the protocol bytes sit at offsets 6-7, so splits at 6, 7 and 8 cut
    // through or around them.
    for (const Bytes& frame : {lcp, orvFrame(ipv6), orvFrame(ipv4)}) {
        Bytes joined;
        ASSERT_GT(encodeInto(frame, static_cast<int>(2 * frame.size()), joined), 0);
        // Splits start at 4, so the head always holds the whole header. They run up to the full
        // size, where the body is empty and passed as null.
        for (std::size_t split = 4; split <= frame.size(); ++split) {
            const Bytes head(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(split));
            const Bytes body(frame.begin() + static_cast<std::ptrdiff_t>(split), frame.end());
            Bytes out(2 * frame.size(), 0xEE);
            const int n = UHdlcCodec::encode(head.data(), static_cast<int>(head.size()), body.empty() ? nullptr : body.data(),
                                             static_cast<int>(body.size()), out.data(), static_cast<int>(out.size()));
            ASSERT_EQ(n, static_cast<int>(joined.size())) << split;
            out.resize(static_cast<std::size_t>(n));
            EXPECT_EQ(out, joined) << "split at " << split;
        }
    }

    const Bytes head = {0xC7, 0x00, 0x00, 0x03, 0x21};
    const Bytes body = {0x45, 0x00};
    Bytes out(64);
    struct Case {
        const char* name;
        const std::uint8_t* head;
        int headLength;
        const std::uint8_t* body;
        int bodyLength;
        int outSize;
        int expected;
    };
    // "fits" is 3 PPP bytes (21 45 00) plus 2 FCS bytes plus 2 flags, 7 in all. The output must be
    // twice the 7 input bytes, so 13 is refused. The length field (3) must count head and body
    // together, and the header may not be divided between them.
    const Case cases[] = {
        {"fits", head.data(), 5, body.data(), 2, 14, 7},
        {"output smaller than twice both parts", head.data(), 5, body.data(), 2, 13, UHdlcCodec::kNoSpace},
        {"length field counts the head alone", head.data(), 5, body.data(), 1, 64, UHdlcCodec::kBadFrame},
        {"header split over the parts", head.data(), 3, head.data() + 3, 4, 64, UHdlcCodec::kBadFrame},
        {"body missing", head.data(), 5, nullptr, 2, 64, UHdlcCodec::kBadFrame},
        {"negative body length", head.data(), 5, body.data(), -1, 64, UHdlcCodec::kBadFrame},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UHdlcCodec::encode(c.head, c.headLength, c.body, c.bodyLength, out.data(), c.outSize), c.expected)
            << c.name;
}

// Byte-at-a-time encoding straight from the rules, to hold the block path against.
Bytes referenceEncode(const Bytes& ppp, bool controls)
{
    // The FCS is the ones' complement of the CRC run from kInit over the PPP bytes. It is appended
    // low byte first and then escaped along with the data.
    const std::uint16_t fcs = static_cast<std::uint16_t>(~UFcs16::updateBytewise(UFcs16::kInit, ppp.data(), ppp.size()));
    Bytes body = ppp;
    body.push_back(static_cast<std::uint8_t>(fcs & 0xFF));
    body.push_back(static_cast<std::uint8_t>(fcs >> 8));
    Bytes out{0x7E};
    for (const std::uint8_t b : body) {
        // controls marks the LCP case; without it only 0x7E and 0x7D are escaped.
        if (b == 0x7E || b == 0x7D || (controls && b < 0x20)) {
            out.push_back(0x7D);
            out.push_back(static_cast<std::uint8_t>(b ^ 0x20));
        } else {
            out.push_back(b);
        }
    }
    out.push_back(0x7E);
    return out;
}

// Long frames run through the block path of the encoder: every byte value, twice over, and
// random frames of every length up to a few blocks.
TEST(UHdlcCodec, LongFramesMatchByteAtATimeEncodingAndDecodeBack)
{
    // Two frames, one LCP and one IP, carry every byte value 0 to 255 twice after an uncompressed
    // FF 03 header. The others are random frames of 4 to 99 PPP bytes for each protocol.
    std::vector<Bytes> ppps;
    for (const bool lcp : {true, false}) {
        Bytes ppp{0xFF, 0x03, static_cast<std::uint8_t>(lcp ? 0xC0 : 0x00), 0x21};
        for (int round = 0; round < 2; ++round)
            for (int b = 0; b < 256; ++b)
                ppp.push_back(static_cast<std::uint8_t>(b));
        ppps.push_back(ppp);
    }
    // The fixed seed gives the same random frames on every run.
    std::mt19937 rng(16);
    for (std::size_t length = 4; length < 100; ++length)
        for (const bool lcp : {true, false}) {
            Bytes ppp{0xFF, 0x03, static_cast<std::uint8_t>(lcp ? 0xC0 : 0x00), 0x21};
            while (ppp.size() < length)
                ppp.push_back(static_cast<std::uint8_t>(rng() % 4 == 0 ? 0x7C + rng() % 4 : rng() % 64));
            ppps.push_back(ppp);
        }
    for (const Bytes& ppp : ppps) {
        // ppp[2] is the first protocol byte, which is 0xC0 here only for LCP.
        const bool lcp = ppp[2] == 0xC0;
        const Bytes orv = orvFrame(ppp);
        Bytes hdlc;
        const int n = encodeInto(orv, static_cast<int>(2 * orv.size()), hdlc);
        ASSERT_EQ(hdlc, referenceEncode(ppp, lcp)) << "length " << ppp.size() << " lcp " << lcp;
        if (lcp) {
            for (const std::uint8_t b : hdlc)
                ASSERT_GE(b, 0x20) << "control byte left in an LCP frame";
        }

        bool synced = false;
        // The output is exactly the Orv frame's size: decode rebuilds the 4-byte header and needs
        // no room for the FCS or the flags.
        Bytes out(orv.size());
        const auto r = UHdlcCodec::decode(hdlc.data(), n, synced, out.data(), static_cast<int>(out.size()));
        ASSERT_EQ(r.status, UHdlcCodec::Status::Frame);
        EXPECT_EQ(r.consumed, n);
        EXPECT_TRUE(r.fcsGood);
        ASSERT_EQ(out, orv);
    }
}

// Expected decode outcome for one input: status, bytes consumed, Orv length, bytes discarded
// before a flag, FCS verdict and, when not empty, the frame to compare.
struct DecodeCase {
    const char* name;
    Bytes in;
    bool synced;
    int outSize;
    UHdlcCodec::Status status;
    int consumed;
    int length;
    int discarded;
    bool fcsGood;
    Bytes frame;  // expected Orv frame for Status::Frame
};

TEST(UHdlcCodec, DecodesOneFrameAtATime)
{
    using S = UHdlcCodec::Status;
    const Bytes ipcp{0x7E, 0xFF, 0x03, 0x80, 0x21, 0x01, 0x01, 0x00, 0x0A, 0x03, 0x06, 0x0A, 0x00, 0x00, 0x01, 0x34, 0xE5, 0x7E};
    const Bytes ipcpOrv{0xC7, 0x00, 0x00, 0x0E, 0xFF, 0x03, 0x80, 0x21, 0x01, 0x01, 0x00, 0x0A, 0x03, 0x06, 0x0A, 0x00, 0x00, 0x01};
    Bytes garbageFirst{0x41, 0x42, 0x43};
    garbageFirst.insert(garbageFirst.end(), ipcp.begin(), ipcp.end());
    Bytes badFcs = ipcp;
    // Byte 15 is ipcp's FCS low byte 0x34, so the payload stays intact and only the check fails.
    badFcs[15] ^= 0xFF;
    Bytes shared = ipcp;
    // The second frame has no opening flag of its own; decoding it relies on synced staying true
    // after the first frame.
    shared.insert(shared.end(), ipcp.begin() + 1, ipcp.end());  // second frame opens on the first's flag

    // consumed counts every byte taken, flags included. length stays 18 on TooBig, so the caller
    // learns the size of the dropped frame. 0x7D directly before a flag aborts the frame. Two
    // unescaped bytes or fewer between flags (the FCS or less) is TooShort. A frame with a wrong
    // FCS that fits is still written out.
    const DecodeCase cases[] = {
        {"a whole frame", ipcp, false, 64, S::Frame, 18, 18, 0, true, ipcpOrv},
        {"bytes before the first flag are no frame", garbageFirst, false, 64, S::Frame, 21, 18, 3, true, ipcpOrv},
        {"flagless bytes while hunting are all discarded", {0x41, 0x42, 0x43}, false, 64, S::NeedMore, 3, 0, 3, false, {}},
        {"once synced the first byte starts the frame", {0x21, 0x45, 0x1C, 0x18, 0x7D, 0x5D, 0x7E}, true, 64, S::Frame,
         7, 7, 0, true, {0xC7, 0x00, 0x00, 0x03, 0x21, 0x45, 0x1C}},
        {"repeated flags are skipped", {0x7E, 0x7E, 0x7E, 0x21, 0x45, 0x21, 0x7D, 0x5E, 0x97, 0x7E}, false, 64, S::Frame,
         10, 7, 0, true, {0xC7, 0x00, 0x00, 0x03, 0x21, 0x45, 0x21}},
        {"shared flag: first frame ends on it", shared, false, 64, S::Frame, 18, 18, 0, true, ipcpOrv},
        {"no closing flag: flags consumed, body kept", {0x7E, 0x7E, 0xFF, 0x03}, false, 64, S::NeedMore, 2, 0, 0, false, {}},
        {"only flags", {0x7E, 0x7E}, false, 64, S::NeedMore, 2, 0, 0, false, {}},
        {"a wrong FCS is reported", badFcs, false, 64, S::Frame, 18, 18, 0, false, {}},
        {"escape before the flag aborts", {0x7E, 0x21, 0x45, 0x00, 0x00, 0x7D, 0x7E, 0x41}, false, 64, S::Aborted, 7, 0, 0,
         false, {}},
        {"escape before the flag aborts, counted first", {0x7E, 0x21, 0x45, 0x00, 0x00, 0x7D, 0x7E}, false, 8, S::Aborted,
         7, 0, 0, false, {}},
        {"escape before the flag aborts, at once", {0x7E, 0x7D, 0x7E}, false, 64, S::Aborted, 3, 0, 0, false, {}},
        {"empty PPP frame is too short", {0x7E, 0x12, 0x34, 0x7E}, false, 64, S::TooShort, 4, 0, 0, false, {}},
        {"shorter than the FCS", {0x7E, 0x12, 0x7E}, false, 64, S::TooShort, 3, 0, 0, false, {}},
        {"escaped bytes count once", {0x7E, 0x7D, 0x5E, 0x7D, 0x5D, 0x7E}, false, 64, S::TooShort, 6, 0, 0, false, {}},
        {"frame larger than the output is dropped", ipcp, false, 17, S::TooBig, 18, 18, 0, false, {}},
        {"exact fit", ipcp, false, 18, S::Frame, 18, 18, 0, true, ipcpOrv},
        {"exact fit, wrong FCS", badFcs, false, 18, S::Frame, 18, 18, 0, false, ipcpOrv},
        {"fits with its FCS", ipcp, false, 20, S::Frame, 18, 18, 0, true, ipcpOrv},
        {"no output", ipcp, false, 0, S::TooBig, 18, 18, 0, false, {}},
    };
    for (const DecodeCase& c : cases) {
        const Bytes in = c.in;
        Bytes out(static_cast<std::size_t>(c.outSize));
        bool synced = c.synced;
        const auto r = UHdlcCodec::decode(in.data(), static_cast<int>(in.size()), synced, out.empty() ? nullptr : out.data(),
                                          c.outSize);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.consumed, c.consumed) << c.name;
        EXPECT_EQ(r.length, c.length) << c.name;
        EXPECT_EQ(r.discarded, c.discarded) << c.name;
        // synced ends true if it was true already or if any input byte was not discarded, meaning
        // a flag was seen; pure garbage leaves it false.
        EXPECT_EQ(synced, c.synced || r.discarded < static_cast<int>(in.size())) << c.name;
        if (c.status == S::Frame) {
            EXPECT_EQ(r.fcsGood, c.fcsGood) << c.name;
            // A frame with a wrong FCS is compared only when the case supplies the expected bytes.
            if (!c.frame.empty()) {
                out.resize(static_cast<std::size_t>(r.length));
                EXPECT_EQ(out, c.frame) << c.name;
            }
        }
    }
}

TEST(UHdlcCodec, DecodeOfNothingWantsMore)
{
    bool synced = false;
    Bytes out(8);
    // With no input, nothing is consumed and synced stays as it was.
    const auto r = UHdlcCodec::decode(nullptr, 0, synced, out.data(), 8);
    EXPECT_EQ(r.status, UHdlcCodec::Status::NeedMore);
    EXPECT_EQ(r.consumed, 0);
    EXPECT_FALSE(synced);
}

} // namespace
