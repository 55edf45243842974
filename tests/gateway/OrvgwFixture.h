/*
 * Shared fixture for tests that run the real client library against an in-process orvgw, plus
 * hand-built ICMP packets whose checksums are computed here independently. SetUp configures two
 * users and two resources, a split-tunnelled main one with a two-address pool and a fast-framed
 * IPv6 one, and gives gateway and client the same signing key. startGateway runs the gateway with
 * a clock a test can push forward and one TLS identity kept across restarts. Tests then log on,
 * fetch a resource's parameters, build the tunnel chain, open its top channel and exchange packets
 * through roundTrip and nextPacket.
 */
#pragma once
// The fixture of the tests that run the client library against orvgw in-process: the gateway on
// its own event loop thread, the real client (UVandrel over libcurl, the tunnel stack over a real
// TLS socket), and IP packets built and checked with checksums written here again, so that the
// gateway's own are checked.

#include "GatewayClientSetup.h"
#include "GatewayServer.h"
#include "LogCapture.h"
#include "RunningGateway.h"
#include "UChannelChain.h"
#include "UEventHandlerImplBase.h"
#include "USignature.h"
#include "USocketBlocking.h"
#include "UVandrel.h"
#include "Utf.h"
#include "WaitFor.h"
#include "platform/ErrorCodes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>


namespace {

using namespace std::chrono_literals;
using testsupport::waitFor;
using Bytes = std::vector<std::uint8_t>;

constexpr int kInvalidSession = static_cast<int>(0xC0000520u);
// Names of the two resources SetUp configures; tests pass one as the resourcename when fetching
// parameters.
constexpr const char* kMain = "/Common/na_main";
constexpr const char* kFast = "/Common/na_fast";

// The checksum of RFC 1071, written here again so that the gateway's own is checked.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0)
{
    // Adds the bytes as big-endian 16-bit words, an even index being the high byte, so an odd
    // trailing byte is padded with zero; then folds carries back in and complements. Bytes 00 01
    // FF FF sum to 0x10000, fold to 0x0001, and give 0xFFFE. The sum argument seeds a
    // pseudo-header total.
    for (std::size_t i = 0; i < n; ++i)
        sum += (i % 2 == 0) ? std::uint32_t{p[i]} << 8 : p[i];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// Totals a pseudo-header as a checksum seed: each address as 16-bit words, so addressLength must
// be even, plus protocol and payload length, left unfolded for checksum to fold.
std::uint32_t pseudoSum(const std::uint8_t* src, const std::uint8_t* dst, std::size_t addressLength,
                        std::uint8_t protocol, std::size_t length)
{
    std::uint32_t sum = 0;
    for (const std::uint8_t* a : {src, dst})
        for (std::size_t i = 0; i < addressLength; i += 2)
            sum += std::uint32_t{a[i]} << 8 | a[i + 1];
    return sum + protocol + static_cast<std::uint32_t>(length);
}

Bytes icmpEcho4(const std::array<std::uint8_t, 4>& src, const std::array<std::uint8_t, 4>& dst, std::uint16_t sequence)
{
    Bytes p(28 + 12);
    // A 20-byte IPv4 header, version 4 with five 32-bit words, TTL 64 and protocol 1 (ICMP); the
    // total length, 40, fits in its low byte alone.
    p[0] = 0x45;
    p[3] = static_cast<std::uint8_t>(p.size());
    p[8] = 64;
    p[9] = 1;
    std::copy(src.begin(), src.end(), p.begin() + 12);
    std::copy(dst.begin(), dst.end(), p.begin() + 16);
    // The header checksum is taken while its own field, bytes 10 and 11, is still zero; it covers
    // only the 20 header bytes.
    const std::uint16_t h = checksum(p.data(), 20);
    p[10] = static_cast<std::uint8_t>(h >> 8);
    p[11] = static_cast<std::uint8_t>(h);
    // ICMP echo request with identifier 0x1234 and the given sequence, followed by 12 letters of
    // payload starting from 'c' at offset 28.
    p[20] = 8;
    p[24] = 0x12;
    p[25] = 0x34;
    p[26] = static_cast<std::uint8_t>(sequence >> 8);
    p[27] = static_cast<std::uint8_t>(sequence);
    for (std::size_t i = 28; i < p.size(); ++i)
        p[i] = static_cast<std::uint8_t>('a' + i % 26);
    // The ICMP checksum covers the 20 ICMP bytes only and is taken last, with its field at bytes
    // 22 and 23 still zero.
    const std::uint16_t c = checksum(p.data() + 20, p.size() - 20);
    p[22] = static_cast<std::uint8_t>(c >> 8);
    p[23] = static_cast<std::uint8_t>(c);
    return p;
}

[[maybe_unused]] Bytes icmpEcho6(const Bytes& src, const Bytes& dst, std::uint16_t sequence)
{
    // A 40-byte IPv6 header, an 8-byte echo header and 10 payload bytes; src and dst are expected
    // to hold 16 bytes each.
    Bytes p(40 + 8 + 10);
    p[0] = 0x60;
    // Payload length 18, next header 58 (ICMPv6), hop limit 64.
    p[5] = 18;
    p[6] = 58;
    p[7] = 64;
    std::copy(src.begin(), src.end(), p.begin() + 8);
    std::copy(dst.begin(), dst.end(), p.begin() + 24);
    p[40] = 128;
    p[44] = 0x56;
    p[45] = 0x78;
    p[46] = static_cast<std::uint8_t>(sequence >> 8);
    p[47] = static_cast<std::uint8_t>(sequence);
    for (std::size_t i = 48; i < p.size(); ++i)
        p[i] = static_cast<std::uint8_t>(i);
    // Unlike the IPv4 one, the ICMPv6 checksum includes a pseudo-header of both addresses, next
    // header 58 and the 18-byte length.
    const std::uint16_t c = checksum(p.data() + 40, 18, pseudoSum(p.data() + 8, p.data() + 24, 16, 58, 18));
    p[42] = static_cast<std::uint8_t>(c >> 8);
    p[43] = static_cast<std::uint8_t>(c);
    return p;
}

[[maybe_unused]] Bytes v6(const char* text)
{
    Bytes out(16);
    // A text that does not parse fails the calling test.
    EXPECT_EQ(inet_pton(AF_INET6, text, out.data()), 1) << text;
    return out;
}

// Answers the credential prompt, counting each call; with cancel set it returns 2 and fills
// nothing, otherwise it gives the current user and secret.
class Credentials : public UEventHandlerImplBase {
public:
    int getCredentials(UString& userName, UString& password) override
    {
        ++calls;
        if (cancel)
            return 2;
        userName = user;
        password = secret;
        return 0;
    }
    UString user = u"alice";
    // Same as alice's configured password, which SetUp gives as UTF-8 bytes; the space, '&', '='
    // and non-ASCII letter have to survive the logon form's encoding.
    UString secret = u"pa ss&w=rd\u00e9";
    bool cancel = false;
    int calls = 0;
};

std::array<std::uint8_t, 64> testKey()
{
    // A fixed 64-byte key, byte i being i*7+3 kept to 8 bits (byte 40 is 283, stored as 27), so
    // gateway and client get the same one.
    std::array<std::uint8_t, 64> key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return key;
}

class Orvgw : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvgw-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_config.listenAddress = "127.0.0.1";
        m_config.listenPort = 0;
        m_config.serverNames = {"localhost", "127.0.0.1"};
        m_config.caOutFile = (m_dir / "ca.pem").string();
        // Sessions last ten minutes on the gateway's clock, which m_clockOffsetMs can push past.
        m_config.sessionLifetimeSeconds = 600;
        m_config.users = {{"alice", "pa ss&w=rd\xc3\xa9"}, {"bob", "builder"}};
        const auto key = testKey();
        m_config.signingKey.assign(key.begin(), key.end());

        orvgw::ResourceConfig main;
        main.name = kMain;
        main.caption = "Main network";
        main.poolFirst = {10, 10, 0, 2};
        main.poolLast = {10, 10, 0, 3};
        main.gatewayAddress = {10, 10, 0, 1};
        main.splitTunnelling = true;
        main.routes = "10.10.0.0/255.255.255.0 10.20.0.0/255.255.0.0";
        main.dns = "10.10.0.53,10.10.0.54";
        main.dnsSuffix = "corp.example";
        orvgw::ResourceConfig fast;
        fast.name = kFast;
        fast.caption = "Fast & IPv6";
        fast.poolFirst = {10, 30, 0, 10};
        fast.poolLast = {10, 30, 0, 20};
        fast.gatewayAddress = {10, 30, 0, 1};
        fast.fastFraming = true;
        fast.ipv6 = true;
        fast.ipv6Prefix = "fd00:30::";
        fast.routes6 = "fd00:30::/64";
        fast.dns6 = "fd00:30::53";
        m_config.resources = {main, fast};

        m_client.emplace(m_config.caOutFile);
        // The client's signature key is the same key as the gateway's signingKey; TearDown resets
        // it.
        setSignatureKey(testKey());
    }

    void TearDown() override
    {
        // Torn down in reverse of setup: the gateway, then the client setup and signature key,
        // then the directory.
        stopGateway();
        m_client.reset();
        resetSignatureKey();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    void startGateway()
    {
        orvgw::ServerOptions options;
        // Steady-clock milliseconds plus m_clockOffsetMs; a test moves the gateway's time forward
        // by raising the offset.
        options.clock = [this] {
            return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now().time_since_epoch())
                                                  .count()) +
                   m_clockOffsetMs.load();
        };
        options.log = m_gatewayLog.sink();
        // One identity per test, so that a restarted gateway is trusted as the first one was.
        if (!m_tls)
            m_tls = orvgw::serverContextSelfMade(m_config.serverNames, m_config.caOutFile);
        // The server's SslContextPtr frees the context on destruction, so an extra reference keeps
        // m_tls alive for the next startGateway.
        SSL_CTX_up_ref(m_tls.get());
        m_server = std::make_unique<gwtest::RunningGateway>(
            m_config, orvgw::SslContextPtr(m_tls.get(), SSL_CTX_free), options);
    }
    void stopGateway() { m_server.reset(); }

    std::uint16_t port() const { return m_server->port(); }

    // Logs on as the handler's user; the status, and the session id through sessionId.
    int logon(Credentials& handler, UString& sessionId)
    {
        UVandrel client(&handler, u"127.0.0.1", port(), u"", 0);
        return client.DoVandrelLogin(sessionId);
    }
    UString logonOrFail()
    {
        Credentials handler;
        UString session;
        EXPECT_EQ(logon(handler, session), 0);
        EXPECT_FALSE(session.IsEmpty());
        return session;
    }
    UPropertyList parameters(const UString& session, const char* resource)
    {
        UPropertyList params;
        // Fetches the named resource's settings with the session; a nonzero status fails the test,
        // but params is still returned.
        EXPECT_EQ(UVandrel::GetVandrelConnectionParams(u"127.0.0.1", port(), session,
                                                       UString::fromUtf8(std::string("resourcename=") + resource),
                                                       params, 0),
                  0);
        return params;
    }

    // The tunnel stack as the plug-in builds it, over a real TLS socket.
    std::unique_ptr<UChannelChain> tunnel(const UString& session, bool fast, bool ipv6)
    {
        UPropertyList p;
        p.setValue(u"TunnelHost", u"127.0.0.1");
        p.setValue(u"TunnelPort", UString::fromUtf8(std::to_string(port())));
        p.setValue(u"SessionID", session);
        // Fast framing is asked for only when the test targets the fast resource; NegotiateIPCPv6
        // is added only for IPv6.
        p.setValue(u"FastPPPMode", fast ? u"1" : u"0");
        p.setValue(u"TunnelTypeInt", u"2");
        p.setValue(u"UseTUNPacketInfo", u"0");
        p.setValue(u"TunnelKeepAliveRequests", u"1");
        p.setValue(u"TunnelTransportEnableTls12Int", u"1");
        if (ipv6)
            p.setValue(u"NegotiateIPCPv6", u"1");
        p.setValue(u"UserAgent", UVandrel::kUserAgent);
        auto chain = std::make_unique<UChannelChain>();
        chain->BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_SSL_CHANNEL | U_ENABLE_HTTP_CHANNEL |
                                 U_ENABLE_PPP_EMULATION_CHANNEL,
                             p);
        return chain;
    }

    static IUChannel* httpChannel(UChannelChain& chain)
    {
        // Returns the first channel in the chain whose type is 3, or null if there is none.
        for (int i = 0; i < chain.getChannelCount(); ++i)
            if (chain.getChannel(i)->getType() == 3)
                return chain.getChannel(i);
        return nullptr;
    }

    // Sends packet through the open stack and waits for an IP packet back.
    static std::optional<Bytes> roundTrip(IUChannel& top, const Bytes& packet)
    {
        // A write that sends nothing returns at once rather than waiting out the read deadline.
        if (top.Write(packet.data(), 0, static_cast<int>(packet.size())) <= 0)
            return std::nullopt;
        return nextPacket(top);
    }

    // The next IP packet from the open stack; nullopt when the link is gone or nothing comes.
    static std::optional<Bytes> nextPacket(IUChannel& top)
    {
        // Polls in 100 ms steps for up to 10 s; an empty poll or an empty read just loops, so only
        // a dead link or the deadline ends it empty.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        unsigned char buffer[8000];
        while (std::chrono::steady_clock::now() < deadline) {
            const int available = top.isAvailable(100);
            if (available < 0)
                return std::nullopt;  // the link is gone
            if (available == 0)
                continue;
            const int n = top.Read(buffer, sizeof buffer);
            if (n < 0)
                return std::nullopt;
            if (n > 0)
                return Bytes(buffer, buffer + n);
        }
        return std::nullopt;
    }

    bool gatewayLogged(const std::string& text) const { return m_gatewayLog.contains(text); }
    std::vector<std::string> gatewayLog() const { return m_gatewayLog.lines(); }

    std::filesystem::path m_dir;
    orvgw::GatewayConfig m_config;
    // Empty until the first startGateway makes the identity; kept across stopGateway so a
    // restarted gateway presents the same certificate.
    orvgw::SslContextPtr m_tls{nullptr, SSL_CTX_free};
    // Declared before the server, so the server goes first.
    gwtest::GatewayLog m_gatewayLog;
    std::unique_ptr<gwtest::RunningGateway> m_server;
    // Atomic because the gateway's event loop thread reads it through the clock while the test
    // thread changes it.
    std::atomic<std::uint64_t> m_clockOffsetMs{0};
    testsupport::ScopedLogCapture m_clientLog;

private:
    // Built in SetUp with the gateway's CA file and released in TearDown after the gateway stops.
    std::optional<testsupport::GatewayClientSetup> m_client;
};

} // namespace
