// The plug-in's packet path: Encapsulate of 64 IPv4 packets of 1,400 bytes through the recording
// channel, then Decapsulate of the frames they produced, looped back as if the gateway had sent
// them (items = packets, each counted once for the round trip): received in blocks of up to 16 KB
// as the host reads them from the TLS stream, and, as the worst case, one Decapsulate per frame.
// Next to it, in the same run, the same stack driven directly over the packet queues as
// bench_ppp's *Stack figures do, and at the end the ratio of the two per packet. The counter
// allocs/packet counts every heap allocation in the timed loop.
//
//   Stack*    the stack the plug-in builds (PPP, Orv packetizer, HTTP, TLS, packet queues) set up
//             with the test gateway peer, one packet down and up at a time
//   Plugin*   VpnPlugInImpl after a real Connect against a loopback gateway

#include "BackgroundRunner.h"
#include "CountingAllocator.h"
#include "CurlHttpClient.h"
#include "DataPhaseStack.h"
#include "LinuxStreamSocket.h"
#include "OpenSslProtection.h"
#include "PugiXmlDocument.h"
#include "RecordingVpnChannel.h"
#include "SqliteLocalSettings.h"
#include "TunnelTestGateway.h"
#include "USocketBlocking.h"
#include "VpnPlugInImpl.h"

#include "platform/LocalSettings.h"
#include "platform/Protection.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::fake::RecordingVpnChannel;

constexpr int kPacket = 1400;
constexpr int kBatch = 64;

Bytes ipv4Packet(std::mt19937& rng)
{
    Bytes p(kPacket);
    for (auto& b : p)
        b = static_cast<std::uint8_t>(rng());
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>(kPacket >> 8);
    p[3] = static_cast<std::uint8_t>(kPacket & 0xFF);
    return p;
}

void setThroughput(benchmark::State& state, long allocations)
{
    const std::int64_t packets = static_cast<std::int64_t>(state.iterations()) * kBatch;
    state.SetItemsProcessed(packets);
    state.SetBytesProcessed(packets * kPacket);
    state.counters["allocs/packet"] = packets ? static_cast<double>(allocations) / static_cast<double>(packets) : 0;
}

// ---- baseline: the stack over the packet queues -------------------------------------------------

void stackRoundTrips(benchmark::State& state, bool fast)
{
    datapath::DataPhaseStack stack(fast);
    if (!stack.open(false)) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::mt19937 rng(1400);
    std::vector<Bytes> in;
    for (int i = 0; i < kBatch; ++i)
        in.push_back(ipv4Packet(rng));
    Bytes frame(8000);
    Bytes out(8000);
    allocation::g_allocations = 0;
    allocation::g_counting = true;
    for (auto _ : state) {
        for (const Bytes& p : in) {
            if (stack.top().Write(p.data(), 0, kPacket) <= 0) {
                state.SkipWithError("write failed");
                return;
            }
            const int n = stack.memory.getEgressPacket(frame.data(), static_cast<int>(frame.size()));
            stack.memory.putIngressPacket(frame.data(), n);
            if (stack.top().Read(out.data(), static_cast<int>(out.size())) != kPacket) {
                state.SkipWithError("read failed");
                return;
            }
        }
    }
    allocation::g_counting = false;
    setThroughput(state, allocation::g_allocations.load());
}

void BM_StackFast(benchmark::State& state) { stackRoundTrips(state, true); }
void BM_StackHdlc(benchmark::State& state) { stackRoundTrips(state, false); }
BENCHMARK(BM_StackFast);
BENCHMARK(BM_StackHdlc);

// ---- the plug-in --------------------------------------------------------------------------------

// The platform the plug-in needs for its Connect, pointed at loopback and a scratch settings file.
struct Platform {
    Platform()
    {
        char pattern[] = "/tmp/orv-bench-plugin-XXXXXX";
        if (::mkdtemp(pattern))
            directory = pattern;
        const std::string ca = testsupport::TestPki::instance().caFile();
        const std::string settings = directory + "/settings.db";
        platform::setHttpClientFactory([ca] {
            platform::HttpClientOptions options;
            options.extraCaFile = ca;
            return platform::makeCurlHttpClient(options);
        });
        platform::setXmlDocumentFactory([] { return platform::makePugiXmlDocument(); });
        platform::setLocalSettingsFactory([settings]() -> std::unique_ptr<platform::LocalSettings> {
            return std::make_unique<platform::SqliteLocalSettings>(settings);
        });
        platform::setProtectionFactory(
            []() -> std::unique_ptr<platform::Protection> { return std::make_unique<platform::OpenSslProtection>(); });
        USocketBlocking::setDefaultSocketFactory([ca] {
            platform::StreamSocketOptions options;
            options.tls.extraCaFile = ca;
            return platform::makeLinuxStreamSocket(options);
        });
    }
    ~Platform() { std::filesystem::remove_all(directory); }
    std::string directory;
};

// One connected plug-in per framing, kept for the whole run.
struct Session {
    explicit Session(bool fast) : gateway(fast), channel(std::make_shared<RecordingVpnChannel>())
    {
        static Platform platform;
        gateway.setPages([fast](testsupport::Pages& p) {
            p.params = testsupport::GatewayReply::ok(std::string(R"(<?xml version="1.0"?><favorite><object>
<SplitTunneling0>1</SplitTunneling0><LAN0>10.0.0.0/8</LAN0><hdlc_framing>)")
                                                     + (fast ? "NO" : "YES") + "</hdlc_framing></object></favorite>");
        });
        platform::VpnChannelConfiguration configuration;
        configuration.ServerHostNameList = {platform::HostName(u"127.0.0.1")};
        const std::string port = std::to_string(gateway.port());
        configuration.CustomField
            = u"<orv-vpn-conf><port>" + std::u16string(port.begin(), port.end()) + u"</port></orv-vpn-conf>";
        channel->setConfiguration(configuration);
        channel->scriptCredentialAnswer(RecordingVpnChannel::passwordAnswer(u"bench", u"bench"));
        try {
            plugin.Connect(channel);
            connected = channel->starts().size() == 1;
        } catch (...) {
        }
    }

    testsupport::TunnelTestGateway gateway;
    std::shared_ptr<RecordingVpnChannel> channel;
    OrvVpnPluginAppBg::VpnPlugInImpl plugin;
    bool connected = false;
};

// Ended by main before the program's statics go.
std::map<bool, std::unique_ptr<Session>> g_sessions;

Session& session(bool fast)
{
    auto& s = g_sessions[fast];
    if (!s)
        s = std::make_unique<Session>(fast);
    return *s;
}

// perFrame: one Decapsulate per frame, the worst case for the per-call cost. Otherwise the frames
// arrive as the host reads them from the TLS stream: joined into blocks of up to 16 KB (one TLS
// record), one Decapsulate per block.
void pluginRoundTrips(benchmark::State& state, bool fast, bool perFrame)
{
    Session& s = session(fast);
    if (!s.connected) {
        state.SkipWithError("connect failed");
        return;
    }
    std::mt19937 rng(1400);
    platform::VpnPacketBufferList packets;
    for (int i = 0; i < kBatch; ++i) {
        const Bytes p = ipv4Packet(rng);
        auto buffer = std::make_shared<platform::VpnPacketBuffer>(p.size());
        std::copy(p.begin(), p.end(), buffer->data());
        buffer->setLength(p.size());
        packets.Append(std::move(buffer));
    }
    platform::VpnPacketBufferList frames;
    platform::VpnPacketBufferList decapsulated;
    platform::VpnPacketBufferList control;
    // The frames as the host's TLS reads deliver them: joined into blocks of up to 16 KB (one TLS
    // record). Encapsulate makes the same frames every round, so the blocks are made once; the
    // host's own read is not the plug-in's cost.
    constexpr std::size_t kRecord = 16384;
    std::vector<platform::VpnPacketBufferPtr> blocks;
    s.plugin.Encapsulate(s.channel, packets, frames);
    for (std::size_t i = 0; i < frames.Size(); ++i) {
        const platform::VpnPacketBuffer& frame = *frames.at(i);
        if (blocks.empty() || blocks.back()->length() + frame.length() > kRecord) {
            blocks.push_back(std::make_shared<platform::VpnPacketBuffer>(kRecord));
        }
        platform::VpnPacketBuffer& block = *blocks.back();
        std::memcpy(block.data() + block.length(), frame.data(), frame.length());
        block.setLength(block.length() + frame.length());
    }
    frames.Clear();

    allocation::g_allocations = 0;
    allocation::g_counting = true;
    for (auto _ : state) {
        s.plugin.Encapsulate(s.channel, packets, frames);
        if (frames.Size() != kBatch) {
            state.SkipWithError("Encapsulate gave the wrong number of frames");
            return;
        }
        if (perFrame) {
            for (std::size_t i = 0; i < frames.Size(); ++i)
                s.plugin.Decapsulate(s.channel, *frames.at(i), decapsulated, control);
        } else {
            for (const platform::VpnPacketBufferPtr& block : blocks)
                s.plugin.Decapsulate(s.channel, *block, decapsulated, control);
        }
        if (decapsulated.Size() != kBatch || decapsulated.at(0)->length() != kPacket) {
            state.SkipWithError("Decapsulate gave the wrong packets");
            return;
        }
        frames.Clear();
        decapsulated.Clear();
        control.Clear();
    }
    allocation::g_counting = false;
    setThroughput(state, allocation::g_allocations.load());
}

void BM_PluginFast(benchmark::State& state) { pluginRoundTrips(state, true, false); }
void BM_PluginHdlc(benchmark::State& state) { pluginRoundTrips(state, false, false); }
void BM_PluginFastPerFrame(benchmark::State& state) { pluginRoundTrips(state, true, true); }
void BM_PluginHdlcPerFrame(benchmark::State& state) { pluginRoundTrips(state, false, true); }
BENCHMARK(BM_PluginFast);
BENCHMARK(BM_PluginHdlc);
BENCHMARK(BM_PluginFastPerFrame);
BENCHMARK(BM_PluginHdlcPerFrame);

// Prints the plug-in's cost per packet against the stack's, from the same run, in CPU time: both
// run on one thread, and CPU time does not count what other processes take from the machine.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.iterations > 0 && !run.error_occurred)
                m_nsPerBatch[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        for (const char* framing : {"Fast", "Hdlc"}) {
            for (const char* delivery : {"", "PerFrame"}) {
                const auto plugin = m_nsPerBatch.find(std::string("BM_Plugin") + framing + delivery);
                const auto stack = m_nsPerBatch.find(std::string("BM_Stack") + framing);
                if (plugin != m_nsPerBatch.end() && stack != m_nsPerBatch.end() && stack->second > 0)
                    std::printf("plug-in / stack per packet, %s framing, %s: %.2f\n", framing,
                                *delivery ? "one Decapsulate per frame" : "received in 16 KB blocks",
                                plugin->second / stack->second);
            }
        }
    }

private:
    std::map<std::string, double> m_nsPerBatch;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (auto& [fast, s] : g_sessions)
        s->plugin.Disconnect(s->channel);
    OrvVpnPluginAppBg::BackgroundRunner::instance().drain();
    g_sessions.clear();
    return 0;
}
