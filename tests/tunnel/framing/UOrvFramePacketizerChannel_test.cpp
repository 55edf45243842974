#include "LogCapture.h"
#include "ScriptedChannel.h"
#include "UHdlcCodec.h"
#include "UOrvFrame.h"
#include "UOrvFramePacketizerChannel.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using framingtest::Bytes;
using framingtest::ScriptedChannel;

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
        UPropertyList properties;
        properties.setValue(u"FastPPPMode", fast ? u"1" : u"0");
        channel.setProperties(properties);
        EXPECT_EQ(channel.Open(), 0);
    }
    // Reads until a frame, a failure or the transport runs dry.
    int readFrame(Bytes& out, int outSize = 7500)
    {
        out.assign(static_cast<std::size_t>(outSize), 0);
        for (int i = 0; i < 100000; ++i) {
            const int n = channel.Read(out.data(), outSize);
            if (n != 0) {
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
    s.transport.writeResult = 42;
    EXPECT_EQ(s.channel.Write(kLcpOrv.data(), 0, static_cast<int>(kLcpOrv.size())), 42);  // the transport's result
    EXPECT_EQ(s.transport.packets, std::vector<Bytes>{kLcpOrv});
}

TEST(UOrvFramePacketizerChannel, TwoHdlcFramesInOneTransportReadComeOutOneByOne)
{
    Stack s(false);
    s.transport.feed(cat({kLcpHdlc, Bytes(kIpcpHdlc.begin() + 1, kIpcpHdlc.end())}));  // sharing one flag
    Bytes out(7500);
    EXPECT_EQ(s.channel.Read(out.data(), 7500), static_cast<int>(kLcpOrv.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<int>(kLcpOrv.size())), kLcpOrv);
    EXPECT_EQ(s.channel.isAvailable(0), 1);  // buffered, no transport read due
    EXPECT_EQ(s.channel.Read(out.data(), 7500), static_cast<int>(kIpcpOrv.size()));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<int>(kIpcpOrv.size())), kIpcpOrv);
    EXPECT_EQ(s.transport.readLengths.size(), 1u);
    EXPECT_EQ(s.transport.readLengths[0], 20480);
}

TEST(UOrvFramePacketizerChannel, AFrameSplitOverTwoTransportReadsComesWithTheSecond)
{
    Stack s(false);
    s.transport.feed(kIpcpHdlc);
    s.transport.chunks = {7, 100};
    Bytes out(7500);
    EXPECT_EQ(s.channel.Read(out.data(), 7500), 0);
    EXPECT_EQ(s.channel.Read(out.data(), 7500), static_cast<int>(kIpcpOrv.size()));
    out.resize(kIpcpOrv.size());
    EXPECT_EQ(out, kIpcpOrv);
}

TEST(UOrvFramePacketizerChannel, AWrongFcsIsStillHandedUp)
{
    testsupport::ScopedLogCapture capture;
    Stack s(false);
    Bytes corrupted = kIpcpHdlc;
    corrupted[16] ^= 0x01;  // FCS high byte
    s.transport.feed(corrupted);
    Bytes out;
    EXPECT_EQ(s.readFrame(out), static_cast<int>(kIpcpOrv.size()));
    EXPECT_EQ(out, kIpcpOrv);
    EXPECT_TRUE(capture.contains("HDLC frame with a wrong FCS"));
}

TEST(UOrvFramePacketizerChannel, BytesBeforeTheFirstFlagAreNotAFrame)
{
    testsupport::ScopedLogCapture capture;
    Stack s(false);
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
        Bytes flood(20480, 0x55);
        if (afterFlag)
            flood.insert(flood.begin(), 0x7E);
        s.transport.feed(cat({flood, kIpcpHdlc}));
        s.transport.chunks = {4096};
        Bytes out;
        EXPECT_EQ(s.readFrame(out), static_cast<int>(kIpcpOrv.size())) << afterFlag;
        EXPECT_EQ(out, kIpcpOrv) << afterFlag;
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
                Bytes hdlc(2 * f.size());
                hdlc.resize(static_cast<std::size_t>(UHdlcCodec::encode(f.data(), static_cast<int>(f.size()), hdlc.data(),
                                                                        static_cast<int>(hdlc.size()))));
                s.transport.feed(hdlc);
            }
        }
        Bytes out;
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
    s.transport.feed(cat({{0xC7, 0x01, 0x00, 0x01, 0x21}, good, over, max}));
    Bytes out(7500);
    EXPECT_EQ(s.channel.Read(out.data(), 7500), static_cast<int>(good.size()));  // the same call goes on
    out.resize(good.size());
    EXPECT_EQ(out, good);
    EXPECT_TRUE(capture.contains("Wrong header, -3"));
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
    EXPECT_EQ(s.channel.Read(out.data(), 100), 0);  // transport has nothing
    s.transport.readResult = -9;
    EXPECT_EQ(s.channel.Read(out.data(), 100), -9);
    EXPECT_EQ(s.channel.Read(nullptr, 100), -1);
}

TEST(UOrvFramePacketizerChannel, OpenCloseAndAvailability)
{
    testsupport::ScopedLogCapture capture;
    UOrvFramePacketizerChannel orphan(nullptr);
    EXPECT_EQ(orphan.Open(), -1);
    EXPECT_TRUE(capture.contains("m_iTransport is NULL"));
    EXPECT_TRUE(capture.contains("UOrvFramePacketizerChannel::Open() - EXCEPTION"));

    ScriptedChannel transport;
    UOrvFramePacketizerChannel channel(&transport);
    EXPECT_EQ(channel.isAvailable(0), -1);
    EXPECT_TRUE(capture.contains("is not open"));
    transport.openResult = 5;
    EXPECT_EQ(channel.Open(), -1);
    EXPECT_TRUE(capture.contains("m_iTransport->Open() failed, 5"));
    EXPECT_EQ(channel.isOpen(), 0);
    transport.openResult = 0;
    EXPECT_EQ(channel.Open(), 0);
    EXPECT_EQ(channel.Open(), -1);  // already open
    EXPECT_EQ(transport.opens, 2);
    EXPECT_EQ(channel.isAvailable(0), 0);
    transport.feed({0x7E});
    EXPECT_EQ(channel.isAvailable(0), 1);  // the transport's answer
    EXPECT_EQ(channel.Close(), 0);
    EXPECT_EQ(channel.isOpen(), 0);
    EXPECT_EQ(transport.closes, 1);
    std::uint64_t received = 0, sent = 0;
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
    EXPECT_EQ(orphan.setProperties(none), 0);
}

} // namespace
