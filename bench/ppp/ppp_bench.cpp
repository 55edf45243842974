// The PPP data path: a 1,400-byte IPv4 packet written into the PPP channel, framed, looped back
// and read out as an IP packet again. Next to it, the same frames through the framing layer
// alone, so the cost the PPP layer adds can be read off directly (items = packets).
//
//   Pipe*       PPP channel over a transport that keeps whole Orv frames
//   Fast*, Hdlc* PPP channel over the Orv frame packetizer over a byte loop (fast or HDLC framing)
//   Framing*    the packetizer alone, fed the frames the PPP channel produces
//   *Memory     the same over the production bottom, the in-memory packet queues, with the host's
//               part of the round trip: each egress packet fetched and put back as ingress
//   *Stack      the stack the plug-in builds (PPP, Orv packetizer, HTTP, TLS, packet queues), set
//               up with the test gateway and then run over the queues as *Memory
#include "DataPhaseStack.h"
#include "IUChannelImpl.h"
#include "UOrvFramePacketizerChannel.h"
#include "UOrvPPPEmulationChannel.h"
#include "UPacketMemoryBufChannel.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kPacket = 1400;
constexpr int kBatch = 64;  // distinct packets per iteration

// IPv4 packets with random payload, each behind the 4-byte address-family prefix (2).
std::vector<Bytes> packets()
{
    std::mt19937 rng(1400);
    std::vector<Bytes> out(kBatch);
    for (Bytes& p : out) {
        p.resize(4 + kPacket);
        for (auto& b : p)
            b = static_cast<std::uint8_t>(rng());
        p[0] = p[1] = p[2] = 0;
        p[3] = 2;
        p[4] = 0x45;
    }
    return out;
}

// Answers the client's negotiation just enough to bring the link up: acknowledges every
// Configure-Request (after offering 10.0.0.2 to an IPCP request for 0.0.0.0) and sends one
// request of its own per protocol. Then keeps whole frames: Write queues, Read takes.
class LoopTransport : public IUChannelImpl {
public:
    int getType() override { return 90; }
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
        if (m_frames.empty())
            return 0;
        const Bytes& f = m_frames.front();
        const int n = static_cast<int>(f.size());
        if (n > length)
            return -1;
        std::memcpy(data, f.data(), f.size());
        m_frames.pop_front();
        return n;
    }
    int Write(const unsigned char* data, int offset, int length) override
    {
        const unsigned char* f = data + offset;
        if (m_negotiating && length >= 12 && f[4] == 0xFF && f[5] == 0x03 && f[8] == 1)
            answer(f, length);
        else
            m_frames.emplace_back(f, f + length);
        return length;
    }
    int isAvailable(int) override { return m_frames.empty() ? 0 : 1; }
    void negotiationDone() { m_negotiating = false; }

private:
    void send(const Bytes& ppp)
    {
        Bytes frame = {0xC7, 0x00, static_cast<std::uint8_t>(ppp.size() >> 8), static_cast<std::uint8_t>(ppp.size())};
        frame.insert(frame.end(), ppp.begin(), ppp.end());
        m_frames.push_back(std::move(frame));
    }
    void answer(const unsigned char* f, int length)
    {
        Bytes request(f + 4, f + length);  // FF 03 protocol code id length options
        const std::uint16_t protocol = static_cast<std::uint16_t>((request[2] << 8) | request[3]);
        const bool ipcp = protocol == 0x8021;
        const bool unassigned = ipcp && request.size() >= 14 && request[8] == 3 && request[10] == 0 &&
                                request[11] == 0 && request[12] == 0 && request[13] == 0;
        if (unassigned) {
            send({0xFF, 0x03, 0x80, 0x21, 3, request[5], 0, 10, 3, 6, 10, 0, 0, 2});
        } else {
            Bytes ack = request;
            ack[4] = 2;
            send(ack);
        }
        if (protocol == 0xC021 && !m_sentLcp) {
            m_sentLcp = true;
            send({0xFF, 0x03, 0xC0, 0x21, 1, 0x51, 0, 4});
        }
        if (ipcp && !m_sentIpcp) {
            m_sentIpcp = true;
            send({0xFF, 0x03, 0x80, 0x21, 1, 0x52, 0, 10, 3, 6, 10, 0, 0, 1});
        }
    }

    std::deque<Bytes> m_frames;
    bool m_negotiating = true;
    bool m_sentLcp = false;
    bool m_sentIpcp = false;
};

// A byte stream looped back on itself, for the packetizer.
class ByteLoop : public IUChannelImpl {
public:
    int getType() override { return 91; }
    int Open() override
    {
        m_bOpen = 1;
        return 0;
    }
    using IUChannelImpl::Read;
    using IUChannelImpl::Write;
    int Read(unsigned char* data, int length) override
    {
        const int n = std::min(length, static_cast<int>(m_bytes.size() - m_pos));
        std::memcpy(data, m_bytes.data() + m_pos, static_cast<std::size_t>(n));
        m_pos += static_cast<std::size_t>(n);
        if (m_pos == m_bytes.size()) {
            m_bytes.clear();
            m_pos = 0;
        }
        return n;
    }
    int Write(const unsigned char* data, int offset, int length) override
    {
        m_bytes.insert(m_bytes.end(), data + offset, data + offset + length);
        return length;
    }
    int isAvailable(int) override { return m_pos < m_bytes.size() ? 1 : 0; }

private:
    Bytes m_bytes;
    std::size_t m_pos = 0;
};

// Nothing to do between write and read: the loop transports turn around by themselves.
struct NoHost {
    bool operator()() const { return true; }
};

// The host's side over the packet queues: sends the egress packet, receives the same bytes.
class PacketHost {
public:
    explicit PacketHost(UPacketMemoryBufChannel& queues) : m_queues(queues), m_packet(8000) {}
    bool operator()()
    {
        const int n = m_queues.getEgressPacket(m_packet.data(), static_cast<int>(m_packet.size()));
        if (n <= 0)
            return false;
        m_queues.putIngressPacket(m_packet.data(), n);
        return true;
    }

private:
    UPacketMemoryBufChannel& m_queues;
    Bytes m_packet;
};

void setThroughput(benchmark::State& state)
{
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch * kPacket);
}

// Brings a PPP channel up over the loop transport; false when negotiation failed.
bool openLink(UOrvPPPEmulationChannel& ppp, LoopTransport& loop)
{
    if (ppp.Open() != 0)
        return false;
    loop.negotiationDone();
    return true;
}

// Reads until one IP packet comes out (a transport may need more than one read per frame).
int readPacket(IUChannel& channel, Bytes& out)
{
    for (int tries = 0; tries < 4; ++tries) {
        const int n = channel.Read(out.data(), static_cast<int>(out.size()));
        if (n != 0)
            return n;
    }
    return 0;
}

template <class Host = NoHost>
void roundTrips(benchmark::State& state, UOrvPPPEmulationChannel& ppp, Host host = {})
{
    const std::vector<Bytes> in = packets();
    Bytes out(7500);
    for (auto _ : state) {
        for (const Bytes& p : in) {
            if (ppp.Write(p.data(), 0, static_cast<int>(p.size())) <= 0 || !host() ||
                readPacket(ppp, out) != static_cast<int>(p.size())) {
                state.SkipWithError("round trip failed");
                return;
            }
        }
        benchmark::ClobberMemory();
    }
    setThroughput(state);
}

void BM_PppPipe(benchmark::State& state)
{
    LoopTransport loop;
    UOrvPPPEmulationChannel ppp(&loop);
    if (!openLink(ppp, loop)) {
        state.SkipWithError("negotiation failed");
        return;
    }
    roundTrips(state, ppp);
}
BENCHMARK(BM_PppPipe);

template <class Host = NoHost>
void pppOverPacketizer(benchmark::State& state, bool fast, IUChannel& bottom, Host host = {})
{
    // Declared first so that it outlives the PPP channel, which closes its transport.
    UOrvFramePacketizerChannel packetizer(&bottom);
    LoopTransport loop;
    UOrvPPPEmulationChannel ppp(&loop);
    if (!openLink(ppp, loop)) {
        state.SkipWithError("negotiation failed");
        return;
    }
    // As the plug-in does after set-up: a different bottom under the negotiated link.
    UPropertyList properties;
    properties.setValue(u"FastPPPMode", fast ? u"1" : u"0");
    packetizer.setProperties(properties);
    packetizer.Open();
    ppp.setTransport(&packetizer);
    roundTrips(state, ppp, host);
}

void BM_PppFast(benchmark::State& state)
{
    ByteLoop bytes;
    pppOverPacketizer(state, true, bytes);
}
BENCHMARK(BM_PppFast);

void BM_PppHdlc(benchmark::State& state)
{
    ByteLoop bytes;
    pppOverPacketizer(state, false, bytes);
}
BENCHMARK(BM_PppHdlc);

void pppOverPacketQueues(benchmark::State& state, bool fast)
{
    UPacketMemoryBufChannel queues;
    pppOverPacketizer(state, fast, queues, PacketHost(queues));
}

void BM_PppFastMemory(benchmark::State& state) { pppOverPacketQueues(state, true); }
BENCHMARK(BM_PppFastMemory);

void BM_PppHdlcMemory(benchmark::State& state) { pppOverPacketQueues(state, false); }
BENCHMARK(BM_PppHdlcMemory);

void pppOverTheRealStack(benchmark::State& state, bool fast)
{
    datapath::DataPhaseStack stack(fast);
    if (!stack.open(false)) {
        state.SkipWithError("set-up failed");
        return;
    }
    roundTrips(state, stack.ppp(), PacketHost(stack.memory));
}

void BM_PppFastStack(benchmark::State& state) { pppOverTheRealStack(state, true); }
BENCHMARK(BM_PppFastStack);

void BM_PppHdlcStack(benchmark::State& state) { pppOverTheRealStack(state, false); }
BENCHMARK(BM_PppHdlcStack);

// The frames the PPP channel writes for these packets (both compressions in use): C7 00 length
// 21, then the packet.
std::vector<Bytes> orvFrames()
{
    std::vector<Bytes> frames;
    for (const Bytes& p : packets()) {
        const std::size_t ppp = 1 + kPacket;
        Bytes f = {0xC7, 0x00, static_cast<std::uint8_t>(ppp >> 8), static_cast<std::uint8_t>(ppp), 0x21};
        f.insert(f.end(), p.begin() + 4, p.end());
        frames.push_back(std::move(f));
    }
    return frames;
}

template <class Host = NoHost>
void framingAlone(benchmark::State& state, IUChannel& channel, Host host = {})
{
    const std::vector<Bytes> in = orvFrames();
    Bytes out(7500);
    for (auto _ : state) {
        for (const Bytes& f : in) {
            if (channel.Write(f.data(), 0, static_cast<int>(f.size())) <= 0 || !host() ||
                readPacket(channel, out) != static_cast<int>(f.size())) {
                state.SkipWithError("round trip failed");
                return;
            }
        }
        benchmark::ClobberMemory();
    }
    setThroughput(state);
}

void BM_FramingPipe(benchmark::State& state)
{
    LoopTransport loop;
    loop.negotiationDone();
    loop.Open();
    framingAlone(state, loop);
}
BENCHMARK(BM_FramingPipe);

template <class Host = NoHost>
void framingPacketizer(benchmark::State& state, bool fast, IUChannel& bottom, Host host = {})
{
    UOrvFramePacketizerChannel packetizer(&bottom);
    UPropertyList properties;
    properties.setValue(u"FastPPPMode", fast ? u"1" : u"0");
    packetizer.setProperties(properties);
    packetizer.Open();
    framingAlone(state, packetizer, host);
}

void BM_FramingFast(benchmark::State& state)
{
    ByteLoop bytes;
    framingPacketizer(state, true, bytes);
}
BENCHMARK(BM_FramingFast);

void BM_FramingHdlc(benchmark::State& state)
{
    ByteLoop bytes;
    framingPacketizer(state, false, bytes);
}
BENCHMARK(BM_FramingHdlc);

void framingOverPacketQueues(benchmark::State& state, bool fast)
{
    UPacketMemoryBufChannel queues;
    framingPacketizer(state, fast, queues, PacketHost(queues));
}

void BM_FramingFastMemory(benchmark::State& state) { framingOverPacketQueues(state, true); }
BENCHMARK(BM_FramingFastMemory);

void BM_FramingHdlcMemory(benchmark::State& state) { framingOverPacketQueues(state, false); }
BENCHMARK(BM_FramingHdlcMemory);

} // namespace
