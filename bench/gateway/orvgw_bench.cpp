// The client library against an in-process orvgw on loopback, wall-clock time per operation:
// logon to PPP network phase (logon, connection parameters, TLS, tunnel request, LCP and IPCP)
// in both framings, and one ping round trip through an open tunnel. The gateway's event loop
// runs on its own thread; both sides share this machine's two cores.
//
// Target: logon to PPP up under 150 ms on loopback when idle.

#include "CurlHttpClient.h"
#include "GatewayServer.h"
#include "LinuxStreamSocket.h"
#include "PugiXmlDocument.h"
#include "UChannelChain.h"
#include "UEventHandlerImplBase.h"
#include "USocketBlocking.h"
#include "UVandrel.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Answers the client's credential request with the one user the gateway below is configured with;
// 0 means the credentials were supplied.
class Credentials : public UEventHandlerImplBase {
public:
    int getCredentials(UString& userName, UString& password) override
    {
        userName = u"bench";
        password = u"bench-password";
        return 0;
    }
};

// One gateway for the whole program, with a pool large enough for every iteration.
class Gateway {
public:
    Gateway()
    {
        // The process id keeps the CA file name apart for concurrent runs on the same machine.
        m_ca = (std::filesystem::temp_directory_path() / ("orvgw-bench-ca-" + std::to_string(::getpid()) + ".pem")).string();
        // Port 0 lets the system choose a free port; port() reads back the port actually bound.
        m_config.listenPort = 0;
        m_config.serverNames = {"127.0.0.1"};
        m_config.caOutFile = m_ca;
        m_config.users = {{"bench", "bench-password"}};
        orvgw::ResourceConfig r;
        r.name = "/Common/bench";
        r.poolFirst = {10, 64, 0, 2};
        r.poolLast = {10, 127, 255, 254};
        r.gatewayAddress = {10, 64, 0, 1};
        m_config.resources = {r};
        m_server = std::make_unique<orvgw::GatewayServer>(
            m_config, orvgw::serverContextSelfMade(m_config.serverNames, m_config.caOutFile));
        // Listening happens before the event-loop thread starts, so the port is bound and port()
        // is valid as soon as the constructor returns.
        m_server->listen();
        m_thread = std::thread([this] { m_server->run(); });

        const std::string ca = m_ca;
        // The client's HTTP, XML and socket factories are installed process-wide and given the
        // same CA path the gateway's server context was given, so the client's TLS checks accept
        // the gateway's certificate. The lambdas capture a copy of the path, not this.
        platform::setHttpClientFactory([ca] {
            platform::HttpClientOptions options;
            options.extraCaFile = ca;
            return platform::makeCurlHttpClient(options);
        });
        platform::setXmlDocumentFactory([] { return platform::makePugiXmlDocument(); });
        USocketBlocking::setDefaultSocketFactory([ca] {
            platform::StreamSocketOptions options;
            options.tls.extraCaFile = ca;
            return platform::makeLinuxStreamSocket(options);
        });
    }
    ~Gateway()
    {
        // stop has to come first: join waits for run to return, and without stop it would wait
        // forever.
        m_server->stop();
        m_thread.join();
        std::filesystem::remove(m_ca);
    }
    std::uint16_t port() const { return m_server->port(); }

private:
    std::string m_ca;
    orvgw::GatewayConfig m_config;
    std::unique_ptr<orvgw::GatewayServer> m_server;
    std::thread m_thread;
};

Gateway& gateway()
{
    // Built on the first call and shared by every benchmark after that, then destroyed at program
    // exit, which stops the thread and deletes the CA file.
    static Gateway g;
    return g;
}

// Logon, parameters and an open tunnel; null when any step failed.
std::unique_ptr<UChannelChain> connect(bool fast, UString& session)
{
    Credentials handler;
    UVandrel client(&handler, u"127.0.0.1", gateway().port(), u"", 0);
    // Each step returns nonzero on failure; the first failure ends the attempt with null.
    if (client.DoVandrelLogin(session) != 0)
        return nullptr;
    UPropertyList params;
    if (client.GetVandrelConnectionParams(u"resourcename=/Common/bench", params) != 0)
        return nullptr;
    UPropertyList p;
    p.setValue(u"TunnelHost", u"127.0.0.1");
    p.setValue(u"TunnelPort", UString::fromUtf8(std::to_string(gateway().port())));
    p.setValue(u"SessionID", session);
    p.setValue(u"FastPPPMode", fast ? u"1" : u"0");
    p.setValue(u"TunnelTypeInt", u"2");
    p.setValue(u"UseTUNPacketInfo", u"0");
    p.setValue(u"TunnelTransportEnableTls12Int", u"1");
    // Socket, TLS, HTTP and PPP emulation channels, built from the properties above; the framing
    // follows FastPPPMode.
    auto chain = std::make_unique<UChannelChain>();
    chain->BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_SSL_CHANNEL | U_ENABLE_HTTP_CHANNEL |
                             U_ENABLE_PPP_EMULATION_CHANNEL,
                         p);
    // Opening the top channel drives the whole stack up through the tunnel request and PPP
    // negotiation. On failure the chain is freed when this function returns.
    if (chain->getTopChannel()->Open() != 0)
        return nullptr;
    return chain;
}

void BM_LogonToPppUp(benchmark::State& state)
{
    // Arg(0) runs HDLC framing and Arg(1) runs fast framing.
    const bool fast = state.range(0) != 0;
    for (auto _ : state) {
        UString session;
        auto chain = connect(fast, session);
        if (!chain) {
            state.SkipWithError("connect failed");
            // Returns at the first failure instead of timing further attempts.
            return;
        }
        // Close and logout are left out of the timing, so each iteration measures only the
        // connect.
        state.PauseTiming();
        chain->getTopChannel()->Close();
        UVandrel::DoVandrelLogout(u"127.0.0.1", gateway().port(), session, 0);
        state.ResumeTiming();
    }
    state.SetLabel(fast ? "fast framing" : "HDLC framing");
}
// Wall-clock time, because much of the work runs on the gateway's thread, where this thread's CPU
// time would miss it.
BENCHMARK(BM_LogonToPppUp)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

std::uint16_t checksum(const std::uint8_t* d, std::size_t n)
{
    std::uint32_t s = 0;
    // Sums 16-bit big-endian words. An odd trailing byte is skipped, so callers pass even lengths
    // (20 and 64).
    for (std::size_t i = 0; i + 1 < n; i += 2)
        s += static_cast<std::uint32_t>(d[i] << 8 | d[i + 1]);
    // Folds the carries back in, for example 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF, whose complement
    // is 0.
    while (s >> 16)
        s = (s & 0xFFFF) + (s >> 16);
    return static_cast<std::uint16_t>(~s);
}

// An 84-byte ICMP echo request from the client's address to the gateway.
std::vector<std::uint8_t> ping(const std::string& source)
{
    std::vector<std::uint8_t> p = {0x45, 0, 0, 84, 0, 0, 0, 0, 64, 1, 0, 0, 0, 0, 0, 0, 10, 64, 0, 1, 8, 0, 0, 0};
    p.resize(84, 0x61);
    unsigned a = 0, b = 0, c = 0, d = 0;
    // If the text does not parse, the unset fields stay 0.
    std::sscanf(source.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d);
    p[12] = static_cast<std::uint8_t>(a);
    p[13] = static_cast<std::uint8_t>(b);
    p[14] = static_cast<std::uint8_t>(c);
    p[15] = static_cast<std::uint8_t>(d);
    // Each checksum is computed while its own field is still zero: first over the 20-byte header,
    // then over the 64 ICMP bytes that follow it.
    std::uint16_t h = checksum(p.data(), 20);
    p[10] = static_cast<std::uint8_t>(h >> 8);
    p[11] = static_cast<std::uint8_t>(h);
    h = checksum(p.data() + 20, 64);
    p[22] = static_cast<std::uint8_t>(h >> 8);
    p[23] = static_cast<std::uint8_t>(h);
    return p;
}

void BM_PingRoundTrip(benchmark::State& state)
{
    const bool fast = state.range(0) != 0;
    UString session;
    // One tunnel serves every iteration; its set-up is outside the timed loop.
    auto chain = connect(fast, session);
    if (!chain) {
        state.SkipWithError("connect failed");
        return;
    }
    IUChannel* top = chain->getTopChannel();
    UPropertyList negotiated;
    top->getProperties(negotiated);
    const std::vector<std::uint8_t> request = ping(negotiated.getValue(u"X-PPP-client-IPv4").toUtf8());
    unsigned char reply[2000];
    for (auto _ : state) {
        if (top->Write(request.data(), 0, static_cast<int>(request.size())) <= 0) {
            state.SkipWithError("write failed");
            break;
        }
        int n = 0;
        // Reads that return 0 hand over no packet, so the loop keeps waiting; any positive read
        // counts as the reply and is not checked.
        while (n <= 0) {
            if (top->isAvailable(1000) < 0) {
                state.SkipWithError("link gone");
                return;
            }
            n = top->Read(reply, sizeof reply);
            if (n < 0) {
                state.SkipWithError("read failed");
                return;
            }
        }
    }
    // Close and logout happen only after a clean run; the early returns leave both undone.
    top->Close();
    UVandrel::DoVandrelLogout(u"127.0.0.1", gateway().port(), session, 0);
    state.SetLabel(fast ? "fast framing" : "HDLC framing");
}
BENCHMARK(BM_PingRoundTrip)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
