/*
 * Tests a channel that wraps a byte-stream transport and carries Orv frames over it, either
 * HDLC-encoded through UHdlcCodec or, when the FastPPPMode property is set, unchanged. Each test
 * builds a Stack whose ScriptedChannel records written packets and replays fed bytes in scripted
 * chunk sizes. The sent frames are then compared with what comes back, covering reassembly across
 * reads, several frames from one read and resynchronisation after garbage. Also checked are
 * dropping and counting frames with a wrong FCS, budgeted logging, and the reset done by Open. The
 * size helpers maxFrameSize and maxPacketSize are checked against worked bounds.
 */
#include "LogCapture.h"
#include "ScriptedChannel.h"
#include "UHdlcCodec.h"
#include "ULogBudget.h"
#include "UOrvFrame.h"
#include "UOrvFramePacketizerChannel.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using framingtest::Bytes;
using framingtest::ScriptedChannel;

// kLcpHdlc and kIpcpHdlc are the encodings of kLcpOrv and kIpcpOrv, the same vectors the codec
// test uses.
const Bytes kLcpOrv{0xC7, 0x00, 0x00, 0x08, 0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x04};
const Bytes kLcpHdlc{0x7E, 0xFF, 0x7D, 0x23, 0xC0, 0x21, 0x7D, 0x21, 0x7D, 0x21, 0x7D, 0x20, 0x7D, 0x24, 0xD1, 0xB5, 0x7E};
const Bytes kIpcpOrv{0xC7, 0x00, 0x00, 0x0E, 0xFF, 0x03, 0x80, 0x21, 0x01, 0x01, 0x00, 0x0A, 0x03, 0x06, 0x0A, 0x00, 0x00, 0x01};
const Bytes kIpcpHdlc{0x7E, 0xFF, 0x03, 0x80, 0x21, 0x01, 0x01, 0x00, 0x0A, 0x03, 0x06, 0x0A, 0x00, 0x00, 0x01, 0x34, 0xE5, 0x7E};

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

// An Orv frame of pppLength copies of fill, whose header length is pppLength.
Bytes orvFrame(int pppLength, std::uint8_t fill)
{
    Bytes f(4 + static_cast<std::size_t>(pppLength), fill);
    UOrvFrame::writeHeader(f.data(), pppLength);
    return f;
}

// A channel over a scripted transport, opened, with the framing chosen by "FastPPPMode".
struct Stack {
    explicit Stack(bool fast)
    {
        // Properties are set before Open, with the framing chosen by the FastPPPMode key.
        UPropertyList properties;
        properties.setValue(u"FastPPPMode", fast ? u"1" : u"0");
        channel.setProperties(properties);
        EXPECT_EQ(channel.Open(), 0);
    }
    // Reads until a frame, a failure or the transport runs dry.
    int readFrame(Bytes& out, int outSize = 7500)
    {
        out.assign(static_cast<std::size_t>(outSize), 0);
        // A Read may return 0 after taking only part of a frame, so it is repeated; the bound
        // keeps a stuck channel from hanging the test. Once isAvailable(0) reports 0, the
        // transport is dry and no frame will come.
        for (int i = 0; i < 100000; ++i) {
            const int n = channel.Read(out.data(), outSize);
            if (n != 0) {
                // A negative result is passed back as is, with out emptied.
                out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
                return n;
            }
            if (channel.isAvailable(0) == 0)
                break;
        }
        out.clear();
        return 0;
    }
    ScriptedChannel transport;
    UOrvFramePacketizerChannel channel{&transport};
};

TEST(UOrvFramePacketizerChannel, WritesHdlcFramesWithTheEscapingOfTheirProtocol)
{
    Stack s(false);
    EXPECT_EQ(s.channel.getType(), 18);
    // Write returns the number of wire bytes, 17 here for a 12-byte LCP frame; the offset argument
    // of 2 skips the padding bytes.
    EXPECT_EQ(s.channel.Write(kLcpOrv.data(), 0, static_cast<int>(kLcpOrv.size())), static_cast<int>(kLcpHdlc.size()));
    const Bytes padded = cat({{0xAA, 0xBB}, kIpcpOrv});
    EXPECT_EQ(s.channel.Write(padded.data(), 2, static_cast<int>(kIpcpOrv.size())), static_cast<int>(kIpcpHdlc.size()));
    EXPECT_EQ(s.transport.packets, (std::vector<Bytes>{kLcpHdlc, kIpcpHdlc}));
}

TEST(UOrvFramePacketizerChannel, RefusedFramesAreLoggedAndNotWritten)
{
    testsupport::ScopedLogCapture capture;
    Stack s(false);
    struct Case {
        const char* name;
        Bytes frame;
        int expected;
    };
    // A malformed frame gives -1; a frame whose doubled size exceeds the write buffer gives -2.
    // Both are logged and neither reaches the transport. 10237 PPP bytes make a 10241-byte frame,
    // which needs 20482 bytes where 20480 fit.
    const Case cases[] = {
        {"wrong marker", {0xC6, 0x00, 0x00, 0x01, 0x21}, -1},
        {"length mismatch", {0xC7, 0x00, 0x00, 0x05, 0x21}, -1},
        {"shorter than a header", {0xC7, 0x00}, -1},
        {"larger than half the write buffer", orvFrame(10237, 0x21), -2},
    };
    for (const Case& c : cases) {
        capture.log().clear();
        const Bytes frame = c.frame;
        EXPECT_EQ(s.channel.Write(frame.data(), 0, static_cast<int>(frame.size())), c.expected) << c.name;
        EXPECT_TRUE(capture.contains("OrvToHDLC convertor failed")) << c.name;
    }
    EXPECT_TRUE(s.transport.packets.empty());
    const Bytes largest = orvFrame(10236, 0x21);  // 10240 bytes: twice that fills the buffer
    EXPECT_GT(s.channel.Write(largest.data(), 0, static_cast<int>(largest.size())), 0);
}

TEST(UOrvFramePacketizerChannel, FastFramingWritesFramesUnchanged)
{
    Stack s(true);
    // In fast mode Write returns whatever the transport's Write returned.
    s.transport.writeResult = 42;
    EXPECT_EQ(s.channel.Write(kLcpOrv.data(), 0, static_cast<int>(kLcpOrv.size())), 42);  // the transport's result
    EXPECT_EQ(s.transport.packets, std::vector<Bytes>{kLcpOrv});
}

TEST(UOrvFramePacketizerChannel, TwoHdlcFramesInOneTransportReadComeOutOneByOne)
{
    Stack s(false);
    // The IPCP frame's opening flag is dropped, so its first byte directly follows the LCP frame's
    // closing flag.
    s.transport.feed(cat({kLcpHdlc, Bytes(kIpcpHdlc.begin() + 1, kIpcpHdlc.end())}));  // sharing one flag
    Bytes out(7500);
    EXPECT_EQ(s.channel.Read(out.data(), 7500), static_cast<int>(kLcpOrv.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<int>(kLcpOrv.size())), kLcpOrv);
    // The second frame already sits in the channel's read buffer, so isAvailable answers 1 without
    // asking the transport.
    EXPECT_EQ(s.channel.isAvailable(0), 1);  // buffered, no transport read due
    EXPECT_EQ(s.channel.Read(out.data(), 7500), static_cast<int>(kIpcpOrv.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<int>(kIpcpOrv.size())), kIpcpOrv);
    // Both frames came from one transport read, which asked for 20480 bytes.
    EXPECT_EQ(s.transport.readLengths.size(), 1u);
    EXPECT_EQ(s.transport.readLengths[0], 20480);
}

TEST(UOrvFramePacketizerChannel, AFrameSplitOverTwoTransportReadsComesWithTheSecond)
{
    Stack s(false);
    s.transport.feed(kIpcpHdlc);
    // The transport hands out 7 bytes, then the remaining 11. The first Read returns 0 and keeps
    // the 7 bytes for the second.
    s.transport.chunks = {7, 100};
    Bytes out(7500);
    EXPECT_EQ(s.channel.Read(out.data(), 7500), 0);
    EXPECT_EQ(s.channel.Read(out.data(), 7500), static_cast<int>(kIpcpOrv.size()));
    out.resize(kIpcpOrv.size());
    EXPECT_EQ(out, kIpcpOrv);
}

// Encodes with twice the input size, as the codec demands; a refused frame gives an empty vector.
Bytes hdlc(const Bytes& orv)
{
    Bytes out(2 * orv.size());
    const int n = UHdlcCodec::encode(orv.data(), static_cast<int>(orv.size()), out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// An IPv4 data frame with address/control and protocol compressed: C7 00 length 21 packet.
Bytes compressedIpv4(int packetLength, std::uint8_t seed)
{
    Bytes f(5 + static_cast<std::size_t>(packetLength));
    // The length field counts the 0x21 protocol byte as well as the packet.
    UOrvFrame::writeHeader(f.data(), packetLength + 1);
    f[4] = 0x21;
    for (int i = 0; i < packetLength; ++i)
        f[5 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seed + i * 7);
    // The first pattern byte is overwritten with 0x45, so every packet opens the same way.
    f[5] = 0x45;
    return f;
}

Bytes slice(const Bytes& b, std::size_t from, std::size_t to) { return Bytes(b.begin() + from, b.begin() + to); }

// Collects frames until readFrame returns 0 or a failure, so a failure midway ends the list.
std::vector<Bytes> readAll(Stack& s)
{
    std::vector<Bytes> frames;
    Bytes out;
    while (s.readFrame(out) > 0)
        frames.push_back(out);
    return frames;
}

// A frame whose FCS does not match is dropped and counted, never handed up (RFC 1662). With
// compressed headers, any fragment that starts after a flag looks like an IP packet otherwise.
TEST(UOrvFramePacketizerChannel, FramesThatFailTheirCheckAreDroppedAndCounted)
{
    const Bytes a = compressedIpv4(40, 1), b = compressedIpv4(60, 2), c = compressedIpv4(20, 3);
    const Bytes ha = hdlc(a), hb = hdlc(b), hc = hdlc(c);
    Bytes badFcs = hc;
    // Flips the lowest bit of the byte before the closing flag, which belongs to the FCS.
    badFcs[badFcs.size() - 2] ^= 0x01;
    Bytes flipped = hb;
    // Bit 0x40 of byte 20 lies inside the packet, so the FCS no longer matches.
    flipped[20] ^= 0x40;
    struct Case {
        const char* name;
        Bytes between;  // wire bytes between frame a and frame c
        std::uint64_t dropped;
    } cases[] = {
        {"wrong FCS", badFcs, 1},
        {"a flipped bit in the packet", flipped, 1},
        // A cut ingress block: the start of one frame, then the end of another.
        {"cut block", cat({slice(hb, 0, 25), slice(ha, 20, ha.size())}), 1},
        {"bytes lost inside a frame", cat({slice(hb, 0, 30), slice(hb, 32, hb.size())}), 1},
        // Left behind at a swap of the byte stream: a tail that looks like a compressed IPv4 frame.
        {"stray tail", cat({{0x7E, 0x21, 0x45}, slice(hb, 10, hb.size())}), 1},
        {"three bad in a row", cat({badFcs, flipped, badFcs}), 3},
        {"nothing bad", hb, 0},
    };
    for (const Case& k : cases) {
        // Each case runs once without a chunk script and once with chunk sizes 5, 64 and 3, so
        // reads end inside frames.
        for (const std::vector<std::size_t>& chunks : {std::vector<std::size_t>{}, std::vector<std::size_t>{5, 64, 3}}) {
            SCOPED_TRACE(k.name);
            SCOPED_TRACE(chunks.size());
            // The budget is shared across the process, so it is reset for each run and the first
            // drop of the run can log its line.
            ulog::remoteInputBudget().reset();
            testsupport::ScopedLogCapture capture(2);
            Stack s(false);
            s.transport.feed(cat({ha, k.between, hc}));
            s.transport.chunks = chunks;
            // Frame b comes through only in the clean case; in every other case a and c must still
            // arrive on both sides of the bad bytes.
            std::vector<Bytes> expected = {a};
            if (k.dropped == 0)
                expected.push_back(b);
            expected.push_back(c);
            EXPECT_EQ(readAll(s), expected);
            EXPECT_EQ(s.channel.badFcsFrames(), k.dropped);
            // The log line carries the running count; each run checks for the line of its first
            // drop, "1 in all".
            EXPECT_EQ(capture.contains("HDLC frame with a wrong FCS dropped, 1 in all\n"), k.dropped > 0);
        }
    }
}

// A peer that sends nothing but broken frames must not flood the log: the remote-input budget
// lets the first lines through, each with the running count, and holds back the rest.
TEST(UOrvFramePacketizerChannel, WrongFcsDropsAreLoggedSparingly)
{
    testsupport::ScopedLogCapture capture(2);
    Stack s(false);
    Bytes bad = hdlc(compressedIpv4(30, 9));
    bad[bad.size() - 2] ^= 0x01;
    Bytes stream;
    // 2500 bad frames in a row, then one good frame that must still be delivered.
    for (int i = 0; i < 2500; ++i)
        stream.insert(stream.end(), bad.begin(), bad.end());
    const Bytes good = compressedIpv4(30, 9);
    stream = cat({stream, hdlc(good)});
    s.transport.feed(stream);
    EXPECT_EQ(readAll(s), std::vector<Bytes>{good});
    EXPECT_EQ(s.channel.badFcsFrames(), 2500u);
    std::vector<std::string> drops;
    // Takes the count after the last ", " before " in all". The budget lets kLinesPerWindow lines
    // through, counted 1 up to that, and holds back the rest.
    for (const std::string& line : capture.lines())
        if (line.find("HDLC frame with a wrong FCS dropped") != std::string::npos)
            drops.push_back(line.substr(line.rfind(", ", line.find(" in all")) + 2));
    std::vector<std::string> expected;
    for (unsigned i = 1; i <= ulog::LineBudget::kLinesPerWindow; ++i)
        expected.push_back(std::to_string(i) + " in all\n");
    EXPECT_EQ(drops, expected);
}

// Open starts the reader afresh: a frame half read before Close is never completed by, or glued
// to, the bytes of the next connection.
TEST(UOrvFramePacketizerChannel, OpenForgetsAHalfReadFrame)
{
    const Bytes old = compressedIpv4(50, 4), next = compressedIpv4(30, 5);
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast);
        const Bytes oldWire = fast ? old : hdlc(old);
        const Bytes nextWire = fast ? next : hdlc(next);
        Stack s(fast);
        // Only the first 20 bytes of the old frame arrive before Close.
        s.transport.feed(slice(oldWire, 0, 20));
        Bytes out(7500);
        EXPECT_EQ(s.channel.Read(out.data(), 7500), 0);  // held: the rest has not come yet
        EXPECT_EQ(s.channel.Close(), 0);
        ASSERT_EQ(s.channel.Open(), 0);
        // HDLC: the rest of the old frame would complete it with a good FCS; fast: the old header
        // would swallow the new frame.
        s.transport.feed(cat({fast ? Bytes{} : slice(oldWire, 20, oldWire.size()), nextWire}));
        EXPECT_EQ(readAll(s), std::vector<Bytes>{next});
        // In HDLC mode the old frame's tail arrives before any flag after Open, so it is not
        // counted as a wrong FCS.
        EXPECT_EQ(s.channel.badFcsFrames(), 0u);
    }
}

TEST(UOrvFramePacketizerChannel, BytesBeforeTheFirstFlagAreNotAFrame)
{
    testsupport::ScopedLogCapture capture;
    Stack s(false);
    // Four bytes come before the opening flag; they are logged with their count, and the frame
    // after them is still returned.
    s.transport.feed(cat({{0x41, 0x42, 0x43, 0x44}, kIpcpHdlc}));
    Bytes out;
    EXPECT_EQ(s.readFrame(out), static_cast<int>(kIpcpOrv.size()));
    EXPECT_EQ(out, kIpcpOrv);
    EXPECT_TRUE(capture.contains("bytes outside any frame discarded, 4"));
}

TEST(UOrvFramePacketizerChannel, FlaglessFloodIsDroppedAndTheNextFrameDelivered)
{
    testsupport::ScopedLogCapture capture;
    for (const bool afterFlag : {false, true}) {
        Stack s(false);
        // 20480 bytes of 0x55 hold no flag and fill the read buffer. One variant opens with a
        // flag, so the bytes sit inside a frame that never ends.
        Bytes flood(20480, 0x55);
        if (afterFlag)
            flood.insert(flood.begin(), 0x7E);
        s.transport.feed(cat({flood, kIpcpHdlc}));
        s.transport.chunks = {4096};
        Bytes out;
        EXPECT_EQ(s.readFrame(out), static_cast<int>(kIpcpOrv.size())) << afterFlag;
        EXPECT_EQ(out, kIpcpOrv) << afterFlag;
        // The flood is dropped and reading goes on to the real frame. Every transport read asks
        // for at least one byte, so the buffer is never left full.
        EXPECT_TRUE(s.transport.drained());
        for (const int asked : s.transport.readLengths)
            EXPECT_GT(asked, 0) << "the transport was asked for nothing";
    }
    EXPECT_TRUE(capture.contains("no frame end in the read buffer, 20480 bytes dropped"));
}

TEST(UOrvFramePacketizerChannel, FrameLargerThanTheCallersBufferFailsOnceAndIsDropped)
{
    for (const bool fast : {false, true}) {
        testsupport::ScopedLogCapture capture;
        Stack s(fast);
        const Bytes big = orvFrame(3000, 0x21);
        const Bytes small = orvFrame(2, 0x21);
        for (const Bytes& f : {big, small}) {
            if (fast) {
                s.transport.feed(f);
            } else {
                // Twice the frame's size is the output encode needs.
                Bytes hdlc(2 * f.size());
                hdlc.resize(static_cast<std::size_t>(UHdlcCodec::encode(f.data(), static_cast<int>(f.size()), hdlc.data(),
                                                                        static_cast<int>(hdlc.size()))));
                s.transport.feed(hdlc);
            }
        }
        Bytes out;
        // 3000 PPP bytes make a 3004-byte frame against 2000 bytes of room. Read fails once with
        // -1, logs it and drops the frame, and the next Read returns the small one.
        EXPECT_EQ(s.readFrame(out, 2000), -1) << fast;  // exactly sized: an overrun would be caught
        EXPECT_TRUE(capture.contains(
            "Not enought space in buffer. Reading buffer should be greater than single orv frame")) << fast;
        EXPECT_EQ(s.readFrame(out, 2000), static_cast<int>(small.size())) << fast;
        EXPECT_EQ(out, small) << fast;
    }
}

TEST(UOrvFramePacketizerChannel, FastFramingSkipsWrongHeadersToTheNextMarker)
{
    testsupport::ScopedLogCapture capture;
    Stack s(true);
    const Bytes good = orvFrame(3, 0x21);
    Bytes max = orvFrame(5000, 0x00);
    const Bytes over{0xC7, 0x00, 0x13, 0x89};
    // The first 5 bytes carry a wrong header (second byte 0x01), logged with -3, and the reader
    // resumes at the next 0xC7, the start of good. The header over is refused with -4. max is
    // filled with zeros, so it holds no stray 0xC7.
    s.transport.feed(cat({{0xC7, 0x01, 0x00, 0x01, 0x21}, good, over, max}));
    Bytes out(7500);
    EXPECT_EQ(s.channel.Read(out.data(), 7500), static_cast<int>(good.size()));  // the same call goes on
    out.resize(good.size());
    EXPECT_EQ(out, good);
    EXPECT_TRUE(capture.contains("Wrong header, -3"));
    // max, a 5004-byte frame, still comes back whole in a 7500-byte buffer.
    EXPECT_EQ(s.readFrame(out), static_cast<int>(max.size()));
    EXPECT_EQ(out, max);
    EXPECT_TRUE(capture.contains("Wrong header, -4"));
}

TEST(UOrvFramePacketizerChannel, RoundTripThroughTwoChannelsInRandomChunks)
{
    for (const bool fast : {false, true}) {
        Stack sender(fast);
        std::mt19937 rng(fast ? 3 : 4);
        std::vector<Bytes> frames;
        // 200 frames of 1 to 1500 PPP bytes, in which one byte in eight is 0x7D or 0x7E, so HDLC
        // escaping is exercised.
        for (int i = 0; i < 200; ++i) {
            Bytes f = orvFrame(1 + static_cast<int>(rng() % 1500), 0);
            for (std::size_t k = 4; k < f.size(); ++k)
                f[k] = static_cast<std::uint8_t>(rng() % 8 == 0 ? 0x7D + rng() % 2 : rng());
            frames.push_back(f);
            ASSERT_GT(sender.channel.Write(f.data(), 0, static_cast<int>(f.size())), 0);
        }
        Stack receiver(fast);
        for (const Bytes& p : sender.transport.packets)
            receiver.transport.feed(p);
        // Chunk sizes from 1 byte up to 20480 bytes cut frames at many different points.
        receiver.transport.chunks = {1, 700, 3, 5000, 1399, 20480, 64};
        std::vector<Bytes> got;
        Bytes out;
        while (receiver.readFrame(out) > 0)
            got.push_back(out);
        EXPECT_EQ(got, frames) << fast;
    }
}

TEST(UOrvFramePacketizerChannel, ReadPassesTransportResultsAndRefusesBadArguments)
{
    Stack s(false);
    Bytes out(100);
    // A zero from the transport comes up as zero and a negative transport result comes up
    // unchanged; a null buffer is refused with -1.
    EXPECT_EQ(s.channel.Read(out.data(), 100), 0);  // transport has nothing
    s.transport.readResult = -9;
    EXPECT_EQ(s.channel.Read(out.data(), 100), -9);
    EXPECT_EQ(s.channel.Read(nullptr, 100), -1);
}

TEST(UOrvFramePacketizerChannel, OpenCloseAndAvailability)
{
    testsupport::ScopedLogCapture capture;
    // A channel without a transport fails Open and logs both the null transport and an exception
    // line.
    UOrvFramePacketizerChannel orphan(nullptr);
    EXPECT_EQ(orphan.Open(), -1);
    EXPECT_TRUE(capture.contains("m_iTransport is NULL"));
    EXPECT_TRUE(capture.contains("UOrvFramePacketizerChannel::Open() - EXCEPTION"));

    ScriptedChannel transport;
    UOrvFramePacketizerChannel channel(&transport);
    // isAvailable before Open returns -1 and logs that the channel is not open.
    EXPECT_EQ(channel.isAvailable(0), -1);
    EXPECT_TRUE(capture.contains("is not open"));
    transport.openResult = 5;
    EXPECT_EQ(channel.Open(), -1);
    EXPECT_TRUE(capture.contains("m_iTransport->Open() failed, 5"));
    EXPECT_EQ(channel.isOpen(), 0);
    transport.openResult = 0;
    EXPECT_EQ(channel.Open(), 0);
    // A second Open while open fails without reaching the transport, so opens counts only the
    // failed first call and the successful one.
    EXPECT_EQ(channel.Open(), -1);  // already open
    EXPECT_EQ(transport.opens, 2);
    EXPECT_EQ(channel.isAvailable(0), 0);
    transport.feed({0x7E});
    EXPECT_EQ(channel.isAvailable(0), 1);  // the transport's answer
    EXPECT_EQ(channel.Close(), 0);
    EXPECT_EQ(channel.isOpen(), 0);
    EXPECT_EQ(transport.closes, 1);
    std::uint64_t received = 0, sent = 0;
    // getStatistics returns the counters the scripted transport supplies.
    EXPECT_EQ(channel.getStatistics(&received, &sent), 0);
    EXPECT_EQ(received, 1111u);
    EXPECT_EQ(sent, 2222u);
}

TEST(UOrvFramePacketizerChannel, FastPPPModeChoosesTheFraming)
{
    struct Case {
        const char16_t* value;  // null: key absent
        int mode;
        const char* log;
    };
    // "1" and "7" select mode 2, fast framing; "0", "yes" and a missing key select mode 0, HDLC.
    // setProperties forwards the list to the transport once and returns its result.
    const Case cases[] = {
        {u"1", 2, "fast framing will be used"},
        {u"7", 2, "fast framing will be used"},
        {u"0", 0, "hdlc convertor will be used"},
        {u"yes", 0, "hdlc convertor will be used"},
        {nullptr, 0, "hdlc convertor will be used"},
    };
    for (const Case& c : cases) {
        testsupport::ScopedLogCapture capture;
        ScriptedChannel transport;
        UOrvFramePacketizerChannel channel(&transport);
        UPropertyList properties;
        if (c.value)
            properties.setValue(u"fastpppmode", c.value);  // keys ignore case
        EXPECT_EQ(channel.setProperties(properties), 5);      // the transport's result
        EXPECT_EQ(channel.framingMode(), c.mode);
        EXPECT_TRUE(capture.contains(c.log));
        EXPECT_EQ(transport.propertyCalls, 1);
    }
    UOrvFramePacketizerChannel orphan(nullptr);
    UPropertyList none;
    // Without a transport, setProperties returns 0.
    EXPECT_EQ(orphan.setProperties(none), 0);
}

} // namespace

namespace {

// The size copy buffers of the packet path are made from: never smaller than a frame the link can
// produce, and never wrapped for large MRUs.
TEST(UOrvFramePacketizerChannel, MaxFrameSizeCoversTheLargestFrameAndNeverWraps)
{
    // The cases follow one rule: take the largest of local, peer and 1500. Fast framing adds 24;
    // HDLC takes 2·MRU+26; the result is capped at 65535. So 1500 gives 1524 and 3026, and 32754
    // gives 65534. INT_MAX inputs still give 65535, so the doubling does not overflow.
    struct Case {
        int local;
        int peer;
        bool fast;
        int expected;
    } cases[] = {
        {1500, 1500, true, 1524},
        {1500, 1500, false, 3026},
        {1400, 1400, false, 3026},   // below 1500: 1500
        {0, 0, false, 3026},         // nothing negotiated
        {0, 0, true, 1524},
        {1500, 4000, false, 8026},   // the larger of the two
        {4000, 1500, true, 4024},
        {32754, 0, false, 65534},
        {32755, 0, false, 65535},  // 2 * 32755 + 26 = 65536: one past the largest
        {40000, 0, false, 65535},    // 80026 in 16 bits would be 14490
        {65535, 65535, true, 65535},
        {2147483647, 2147483647, false, 65535},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UOrvFramePacketizerChannel::maxFrameSize(c.local, c.peer, c.fast), c.expected)
            << c.local << " " << c.peer << " " << c.fast;

    // Every byte escaped, headers uncompressed: the frame of an MRU-sized packet still fits.
    for (const int mru : {1500, 1501, 4000}) {
        for (const std::uint16_t protocol : {0x0021, 0xC021}) {
            // A 4-byte header, FF 03 and the protocol, then MRU bytes that are all 0x7E, so every
            // packet byte needs escaping.
            Bytes orv(8 + static_cast<std::size_t>(mru), 0x7E);
            UOrvFrame::writeHeader(orv.data(), 4 + mru);
            orv[4] = 0xFF;
            orv[5] = 0x03;
            orv[6] = static_cast<std::uint8_t>(protocol >> 8);
            orv[7] = static_cast<std::uint8_t>(protocol);
            const int hdlcLength = static_cast<int>(hdlc(orv).size());
            // Confirms the frame really doubled before holding it against the bound.
            ASSERT_GT(hdlcLength, 2 * mru);
            EXPECT_LE(hdlcLength, UOrvFramePacketizerChannel::maxFrameSize(mru, 0, false)) << mru;
            EXPECT_LE(static_cast<int>(orv.size()), UOrvFramePacketizerChannel::maxFrameSize(0, mru, true)) << mru;
        }
    }
}

} // namespace

namespace {

// The MTU cap: the frame of a packet of that size, every byte escaped, still fits the largest
// frame, and the packet with its address, control and protocol fits an Orv frame's length field.
TEST(UOrvFramePacketizerChannel, MaxPacketSizeKeepsEveryFrameWithinTheLargestFrame)
{
    struct Case {
        bool fast;
        int expected;
    } cases[] = {
        {true, 65511},   // 65511 + 8 + 16 = 65535
        {false, 32754},  // 2 * 32754 + 10 + 16 = 65534; one more would need 65536
    };
    for (const Case& c : cases) {
        // The packet plus 4 bytes of address, control and protocol must fit the Orv length field,
        // and its worst-case frame must fit maxFrameSize.
        const int packet = UOrvFramePacketizerChannel::maxPacketSize(c.fast);
        EXPECT_EQ(packet, c.expected) << c.fast;
        EXPECT_LE(packet + 4, UOrvFrame::kMaxPayload) << c.fast;

        // Worst case: an uncompressed IPv4 header and a packet made only of 0x7E.
        Bytes orv(8 + static_cast<std::size_t>(packet), 0x7E);
        UOrvFrame::writeHeader(orv.data(), 4 + packet);
        orv[4] = 0xFF;
        orv[5] = 0x03;
        orv[6] = 0x00;
        orv[7] = 0x21;
        const int largest = UOrvFramePacketizerChannel::maxFrameSize(packet, packet, c.fast);
        const int onWire = c.fast ? static_cast<int>(orv.size()) : static_cast<int>(hdlc(orv).size());
        EXPECT_LE(onWire, largest) << c.fast;
    }
}

} // namespace
