// The frame transport face of the Orv frame packetizer (frames lent out in place, frames taken in
// two parts) and the PPP channel's use of it, each held against the plain Read and Write path it
// stands in for: same results, same bytes, same log lines.

#include "LogCapture.h"
#include "ULogBudget.h"
#include "PppTestPeer.h"
#include "PppTestTransport.h"
#include "ScriptedChannel.h"
#include "UHdlcCodec.h"
#include "UOrvFrame.h"
#include "UOrvFramePacketizerChannel.h"
#include "UOrvPPPEmulationChannel.h"
#include "UPacketMemoryBufChannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using framingtest::ScriptedChannel;
using ppptest::Bytes;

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

Bytes hdlc(const Bytes& orv)
{
    Bytes out(2 * orv.size());
    const int n = UHdlcCodec::encode(orv.data(), static_cast<int>(orv.size()), out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

// A packetizer over a scripted transport, opened in the chosen framing.
struct Stack {
    explicit Stack(bool fast)
    {
        UPropertyList properties;
        properties.setValue(u"FastPPPMode", fast ? u"1" : u"0");
        channel.setProperties(properties);
        EXPECT_EQ(channel.Open(), 0);
    }
    ScriptedChannel transport;
    UOrvFramePacketizerChannel channel{&transport};
};

// What a run of reads gave: every result, every frame, every log line.
struct Reads {
    std::vector<int> results;
    std::vector<Bytes> frames;
    std::vector<std::string> log;
    bool operator==(const Reads&) const = default;
};

TEST(IUFrameTransport, PacketizerLendsOutWhatReadWouldCopy)
{
    constexpr int kMax = 2000;  // the caller's buffer
    const Bytes small = orvFrame(2, 0x21);
    const Bytes big = orvFrame(3000, 0x21);
    const Bytes max = orvFrame(kMax - 4, 0x57);
    for (const bool fast : {false, true}) {
        Bytes stream;
        if (fast) {
            stream = cat({{0x01, 0x02}, small, {0xC7, 0x01, 0x00, 0x01, 0x21}, big, max, small});
        } else {
            Bytes badFcs = hdlc(small);
            badFcs[badFcs.size() - 2] ^= 0x01;
            stream = cat({{0x01, 0x02}, hdlc(small), {0x7E, 0x21, 0x7D, 0x7E}, hdlc(big), badFcs, hdlc(max), hdlc(small)});
        }
        Reads got[2];
        for (const bool inPlace : {false, true}) {
            testsupport::ScopedLogCapture capture;
            Stack s(fast);
            s.transport.feed(stream);
            s.transport.chunks = {7, 1500, 20480, 3};
            Reads& r = got[inPlace];
            Bytes out(kMax);
            for (int i = 0; i < 200 && s.channel.isAvailable(0) > 0; ++i) {
                const std::uint8_t* frame = nullptr;
                const int n = inPlace ? s.channel.readFrame(frame, kMax) : s.channel.Read(out.data(), kMax);
                r.results.push_back(n);
                if (inPlace && (n > 0) != (frame != nullptr))
                    ADD_FAILURE() << "a frame pointer goes with a frame and only then, result " << n;
                if (n > 0)
                    r.frames.emplace_back(inPlace ? frame : out.data(), (inPlace ? frame : out.data()) + n);
            }
            r.log = capture.lines();
        }
        EXPECT_EQ(got[1], got[0]) << "fast " << fast;
        // The frame with a wrong FCS is dropped on both paths.
        const std::vector<Bytes> expected = {small, max, small};
        EXPECT_EQ(got[1].frames, expected) << fast;
        EXPECT_EQ(std::count(got[1].results.begin(), got[1].results.end(), -1), 1) << fast;  // big, once
    }

    testsupport::ScopedLogCapture capture;
    Stack s(true);
    const std::uint8_t* frame = &small[0];
    EXPECT_EQ(s.channel.readFrame(frame, -1), -1);
    EXPECT_EQ(frame, nullptr);
    EXPECT_TRUE(capture.contains("invalid input parameter"));
    s.transport.readResult = -9;
    EXPECT_EQ(s.channel.readFrame(frame, kMax), -9);
}

TEST(IUFrameTransport, PacketizerWritesTwoPartsAsTheJoinedFrame)
{
    Bytes lcp = {0xC7, 0x00, 0x00, 0x0C, 0xFF, 0x03, 0xC0, 0x21, 0x09, 0x00, 0x00, 0x08, 0x00, 0x01, 0x7E, 0x1F};
    Bytes data = orvFrame(1401, 0x7D);
    data[4] = 0x21;
    Bytes ipv6 = orvFrame(300, 0x10);  // compressed header: C0 21 at bytes 6-7
    ipv6[4] = 0x57;
    ipv6[6] = 0xC0;
    ipv6[7] = 0x21;
    const Bytes mismatch = {0xC7, 0x00, 0x00, 0x09, 0x21, 0x45};
    for (const bool fast : {false, true}) {
        for (const Bytes& frame : {lcp, data, ipv6, mismatch}) {
            for (const std::size_t split : {std::size_t{4}, std::size_t{5}, std::size_t{7}, frame.size()}) {
                if (split > frame.size())
                    continue;
                testsupport::ScopedLogCapture joinedLog;
                Stack joined(fast);
                const int expected = joined.channel.Write(frame.data(), 0, static_cast<int>(frame.size()));
                const std::vector<std::string> expectedLog = joinedLog.lines();
                joinedLog.log().clear();
                Stack parts(fast);
                const Bytes head(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(split));
                const Bytes body(frame.begin() + static_cast<std::ptrdiff_t>(split), frame.end());
                EXPECT_EQ(parts.channel.writeFrame(head.data(), static_cast<int>(head.size()), body.data(),
                                                   static_cast<int>(body.size())),
                          expected)
                    << fast << " split " << split;
                EXPECT_EQ(parts.transport.packets, joined.transport.packets) << fast << " split " << split;
                EXPECT_EQ(joinedLog.lines(), expectedLog) << fast << " split " << split;
            }
        }
    }

    // Fast framing joins the parts in the write buffer: what does not fit it is refused.
    testsupport::ScopedLogCapture capture;
    Stack s(true);
    const Bytes head = {0xC7, 0x00, 0x4F, 0xFC};
    const Bytes body(20476, 0x21);
    EXPECT_EQ(s.channel.writeFrame(head.data(), 4, body.data(), 20476), 20480);
    EXPECT_EQ(s.channel.writeFrame(head.data(), 4, body.data(), 20477), -1);
    EXPECT_TRUE(capture.contains("frame larger than the write buffer, 20481"));
    EXPECT_EQ(s.transport.packets.size(), 1u);
    EXPECT_EQ(s.transport.packets[0], cat({head, body}));
    EXPECT_EQ(s.channel.writeFrame(nullptr, 4, body.data(), 1), -1);
    EXPECT_EQ(s.channel.writeFrame(head.data(), 4, nullptr, 1), -1);
    EXPECT_EQ(s.transport.packets.size(), 1u);
    UOrvFramePacketizerChannel orphan(nullptr);
    EXPECT_EQ(orphan.writeFrame(head.data(), 4, body.data(), 1), -1);
}

// Counts which write face the packetizer used.
class CountingPacketMemory : public UPacketMemoryBufChannel {
public:
    using UPacketMemoryBufChannel::Write;
    int Write(const unsigned char* data, int offset, int length) override
    {
        ++plain;
        return UPacketMemoryBufChannel::Write(data, offset, length);
    }
    int writeGathered(const std::uint8_t* head, int headLength, const std::uint8_t* body, int bodyLength) override
    {
        ++gathered;
        return UPacketMemoryBufChannel::writeGathered(head, headLength, body, bodyLength);
    }
    Bytes nextPacket()
    {
        Bytes out(70000);
        out.resize(static_cast<std::size_t>(getEgressPacket(out.data(), static_cast<int>(out.size()))));
        return out;
    }
    int plain = 0;
    int gathered = 0;
};

TEST(IUFrameTransport, PacketizerHandsFastFramesInTwoPartsToAGatherWriter)
{
    Bytes data = orvFrame(1401, 0x7D);
    data[4] = 0x21;
    const Bytes lcp = {0xC7, 0x00, 0x00, 0x08, 0xFF, 0x03, 0xC0, 0x21, 0x01, 0x01, 0x00, 0x04};
    const Bytes huge = orvFrame(30000, 0x21);  // past the write buffer: nothing is joined there
    for (const bool fast : {false, true}) {
        CountingPacketMemory memory;
        UOrvFramePacketizerChannel channel(&memory);
        UPropertyList properties;
        properties.setValue(u"FastPPPMode", fast ? u"1" : u"0");
        channel.setProperties(properties);
        ASSERT_EQ(channel.Open(), 0);
        int writes = 0;
        for (const Bytes& frame : fast ? std::vector<Bytes>{data, lcp, huge} : std::vector<Bytes>{data, lcp}) {
            const std::size_t split = frame[4] == 0x21 ? 5 : 4;
            const Bytes wire = fast ? frame : hdlc(frame);
            EXPECT_EQ(channel.writeFrame(frame.data(), static_cast<int>(split), frame.data() + split,
                                         static_cast<int>(frame.size() - split)),
                      static_cast<int>(wire.size()))
                << fast << " " << frame.size();
            ++writes;
            EXPECT_EQ(memory.nextPacket(), wire) << fast << " " << frame.size();
        }
        EXPECT_EQ(memory.egressCount(), 0);
        EXPECT_EQ(memory.gathered, fast ? writes : 0) << fast;
        EXPECT_EQ(memory.plain, fast ? 0 : writes) << fast;
    }

    // Looked up again for each new transport: joined for one without the face, gathered for one with it.
    Stack s(true);
    CountingPacketMemory memory;
    const auto write = [&] { return s.channel.writeFrame(data.data(), 5, data.data() + 5, static_cast<int>(data.size() - 5)); };
    EXPECT_EQ(write(), static_cast<int>(data.size()));
    s.channel.setTransport(&memory);
    EXPECT_EQ(write(), static_cast<int>(data.size()));
    s.channel.setTransport(&s.transport);
    EXPECT_EQ(write(), static_cast<int>(data.size()));
    EXPECT_EQ(s.transport.packets, (std::vector<Bytes>{data, data}));
    EXPECT_EQ(memory.gathered, 1);
    EXPECT_EQ(memory.nextPacket(), data);
}

// --- the PPP channel over the packetizer, with and without the frame transport face ---

// The gateway's end of a byte stream, served on the test's thread: cuts the client's frames out of
// what is written and hands the gateway's frames back as bytes, in either framing.
class GatewayWire : public IUChannelImpl {
public:
    GatewayWire(ppptest::GatewayPeer& peer, bool fast, ppptest::FakeClock& clock)
        : m_fast(fast), m_clock(clock), m_peer(peer)
    {
        peer.setSink([this](const Bytes& orv) {
            const Bytes bytes = m_fast ? orv : ppptest::hdlcEncode(orv);
            m_inbound.insert(m_inbound.end(), bytes.begin(), bytes.end());
        });
    }
    int getType() override { return 94; }
    int Open() override
    {
        m_bOpen = 1;
        return 0;
    }
    int Close() override
    {
        m_bOpen = 0;
        return 0;
    }
    using IUChannelImpl::Read;
    using IUChannelImpl::Write;
    int Read(unsigned char* data, int length) override
    {
        const std::size_t n = std::min(m_inbound.size(), static_cast<std::size_t>(std::max(length, 0)));
        std::copy_n(m_inbound.begin(), n, data);
        m_inbound.erase(m_inbound.begin(), m_inbound.begin() + static_cast<std::ptrdiff_t>(n));
        return static_cast<int>(n);
    }
    int Write(const unsigned char* data, int offset, int length) override
    {
        const unsigned char* p = data + offset;
        if (!m_fast) {
            for (const Bytes& frame : m_decoder.feed(p, static_cast<std::size_t>(length)))
                m_peer.receive(frame);
            return length;
        }
        m_outbound.insert(m_outbound.end(), p, p + length);
        while (m_outbound.size() >= 4) {
            const std::size_t size = 4 + ((static_cast<std::size_t>(m_outbound[2]) << 8) | m_outbound[3]);
            if (m_outbound.size() < size)
                break;
            m_peer.receive(Bytes(m_outbound.begin(), m_outbound.begin() + static_cast<std::ptrdiff_t>(size)));
            m_outbound.erase(m_outbound.begin(), m_outbound.begin() + static_cast<std::ptrdiff_t>(size));
        }
        return length;
    }
    int isAvailable(int timeoutMs) override
    {
        if (!m_inbound.empty())
            return 1;
        m_clock.now += static_cast<std::uint32_t>(timeoutMs);
        return 0;
    }

private:
    bool m_fast;
    ppptest::FakeClock& m_clock;
    ppptest::GatewayPeer& m_peer;
    std::deque<std::uint8_t> m_inbound;
    Bytes m_outbound;
    ppptest::HdlcDecoder m_decoder;
};

// Counts which face of the packetizer is used.
class CountingPacketizer : public UOrvFramePacketizerChannel {
public:
    using UOrvFramePacketizerChannel::UOrvFramePacketizerChannel;
    using UOrvFramePacketizerChannel::Read;
    using UOrvFramePacketizerChannel::Write;
    int Read(unsigned char* out, int outSize) override
    {
        ++reads;
        return UOrvFramePacketizerChannel::Read(out, outSize);
    }
    int readFrame(const std::uint8_t*& frame, int maxLength) override
    {
        ++views;
        return UOrvFramePacketizerChannel::readFrame(frame, maxLength);
    }
    int writeFrame(const std::uint8_t* head, int headLength, const std::uint8_t* body, int bodyLength) override
    {
        ++gathered;
        return UOrvFramePacketizerChannel::writeFrame(head, headLength, body, bodyLength);
    }
    int reads = 0;
    int views = 0;
    int gathered = 0;
};

// Passes everything on but shows only the plain channel face.
class PlainChannel : public IUChannelImpl {
public:
    using IUChannelImpl::IUChannelImpl;
    int getType() override { return 93; }
};

Bytes ipPacket(std::uint8_t version, std::size_t size, std::uint8_t fill)
{
    Bytes p(size, fill);
    p[0] = static_cast<std::uint8_t>(version << 4);
    return p;
}

Bytes withFamily(std::uint8_t family, const Bytes& packet) { return cat({{0, 0, 0, family}, packet}); }

struct PppRun {
    std::vector<int> writes;
    Reads reads;
    std::vector<Bytes> sent;  // every frame the gateway received, negotiation included
    int plainReads = 0;
    int views = 0;
    int gathered = 0;
};

const Bytes kSmall = ipPacket(4, 100, 0x46);

// Negotiates, sends two packets, then reads a mix of data, control and faulty frames into a
// 2000-byte buffer. With switchToFrameFace, one more packet follows after the transport has been
// switched from the plain channel to the packetizer itself.
PppRun runPpp(bool fast, bool frameFace, bool switchToFrameFace = false)
{
    PppRun run;
    // Runs compare their log lines: each starts with the full budget for lines the peer causes.
    ulog::remoteInputBudget().reset();
    testsupport::ScopedLogCapture capture;
    ppptest::FakeClock clock;
    clock.now = 5000;
    ppptest::GatewayPeer peer;
    GatewayWire wire(peer, fast, clock);
    CountingPacketizer packetizer(&wire);
    PlainChannel plain(&packetizer);
    UOrvPPPEmulationChannel ppp(frameFace ? static_cast<IUChannel*>(&packetizer) : &plain);
    ppp.setTickSource([&clock] { return clock.now; });
    UPropertyList properties;
    properties.setValue(u"NegotiateIPCPv6", u"1");
    properties.setValue(u"FastPPPMode", fast ? u"1" : u"0");
    ppp.setProperties(properties);
    EXPECT_EQ(ppp.Open(), 0);

    for (const Bytes& p : {withFamily(2, ipPacket(4, 1400, 0x31)), withFamily(23, ipPacket(6, 1280, 0x32))})
        run.writes.push_back(ppp.Write(p.data(), 0, static_cast<int>(p.size())));

    peer.sendIp(ppptest::kIPv6, ipPacket(6, 1280, 0x41));
    peer.sendEchoRequest();
    peer.sendIp(ppptest::kIPv4, ipPacket(4, 1400, 0x42));
    peer.sendRaw(ppptest::orvFrame(0x0231, Bytes(20, 0x43)));            // unknown protocol
    peer.sendIp(ppptest::kIPv4, ipPacket(4, 3000, 0x44));                // larger than the caller's buffer
    peer.sendRaw(ppptest::orvFrame(ppptest::kIPv4, Bytes(7600, 0x45)));  // larger than any frame buffer
    peer.sendIp(ppptest::kIPv4, kSmall);
    Bytes out(2000);
    const auto readAll = [&] {
        for (int i = 0; i < 100 && packetizer.isAvailable(0) > 0; ++i) {
            const int n = ppp.Read(out.data(), 2000);
            run.reads.results.push_back(n);
            if (n > 0)
                run.reads.frames.emplace_back(out.begin(), out.begin() + n);
        }
    };
    readAll();
    if (switchToFrameFace) {
        ppp.setTransport(&packetizer);
        peer.sendIp(ppptest::kIPv4, kSmall);
        readAll();
    }
    run.reads.log = capture.lines();
    for (const auto& r : peer.received())
        run.sent.push_back(r.bytes);
    run.plainReads = packetizer.reads;
    run.views = packetizer.views;
    run.gathered = packetizer.gathered;
    return run;
}

TEST(IUFrameTransport, PppChannelOverTheFrameFaceBehavesAsOverThePlainOne)
{
    for (const bool fast : {false, true}) {
        const PppRun plain = runPpp(fast, false);
        const PppRun faced = runPpp(fast, true);
        // The plain path is the reference: the frame face must change nothing visible.
        EXPECT_EQ(faced.writes, plain.writes) << fast;
        EXPECT_EQ(faced.reads, plain.reads) << fast;
        EXPECT_EQ(faced.sent, plain.sent) << fast;
        EXPECT_EQ(plain.views + plain.gathered, 0) << fast;
        EXPECT_EQ(faced.plainReads, 0) << fast;  // negotiation included
        EXPECT_GT(faced.views, 0) << fast;
        EXPECT_EQ(faced.gathered, 2) << fast;

        // And the reference does what it should.
        for (const int w : faced.writes)
            EXPECT_GT(w, 0) << fast;
        EXPECT_EQ(faced.reads.frames, (std::vector<Bytes>{withFamily(23, ipPacket(6, 1280, 0x41)),
                                                          withFamily(2, ipPacket(4, 1400, 0x42)), withFamily(2, kSmall)}))
            << fast;
        // Too big for the caller: the PPP channel refuses it; for any frame buffer: the packetizer
        // drops it (HDLC), or fast framing's length limit makes it a wrong header.
        EXPECT_EQ(std::count(faced.reads.results.begin(), faced.reads.results.end(), -1), fast ? 1 : 2) << fast;
        const auto logged = [&](const char* text) {
            return std::any_of(faced.reads.log.begin(), faced.reads.log.end(),
                               [&](const std::string& line) { return line.find(text) != std::string::npos; });
        };
        EXPECT_TRUE(logged("Buffer not big enough. Needs: 3004")) << fast;
        EXPECT_TRUE(logged(fast ? "Wrong header, -4" : "Not enought space in buffer")) << fast;
        std::vector<std::uint8_t> codes;  // of the LCP packets the client sent
        for (const Bytes& frame : faced.sent)
            if (const auto f = ppptest::parseFrame(frame); f && f->protocol == ppptest::kLCP && f->info.size() >= 1)
                codes.push_back(f->info[0]);
        EXPECT_NE(std::find(codes.begin(), codes.end(), ppptest::kEchoRep), codes.end()) << fast;
        EXPECT_NE(std::find(codes.begin(), codes.end(), ppptest::kProtoRej), codes.end()) << fast;
    }
}

TEST(IUFrameTransport, PppChannelFindsTheFrameFaceOfANewTransport)
{
    const PppRun run = runPpp(true, false, true);
    EXPECT_EQ(run.reads.frames.back(), withFamily(2, kSmall));
    EXPECT_EQ(run.views, 1);
}

} // namespace
