// The PPP channel over a real byte stream (a socket pair) with the gateway peer on its own
// thread: directly over a frame-cutting stream, and through the Orv frame packetizer in both
// framings (fast Orv frames and HDLC-like frames on the wire).

#include "LogCapture.h"
#include "PppTestPeer.h"
#include "PppTestTransport.h"
#include "UEncoding.h"
#include "UOrvFramePacketizerChannel.h"
#include "UOrvPPPEmulationChannel.h"
#include "Utf.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using namespace ppptest;
using testsupport::waitFor;

Bytes packet(std::uint8_t version, std::size_t size, std::uint8_t fill)
{
    Bytes p(size, fill);
    p[0] = static_cast<std::uint8_t>(version << 4);
    return p;
}

Bytes withPrefix(std::uint32_t family, const Bytes& p)
{
    Bytes out(p.size() + 4);
    out[3] = static_cast<std::uint8_t>(family);
    std::copy(p.begin(), p.end(), out.begin() + 4);
    return out;
}

// The next IP packet read from the channel (control packets on the way are consumed); empty when
// none comes or the read fails.
Bytes readPacket(IUChannel& channel)
{
    Bytes buffer(7500);
    for (int attempts = 0; attempts < 50; ++attempts) {
        if (channel.isAvailable(100) <= 0)
            continue;
        const int r = channel.Read(buffer.data(), static_cast<int>(buffer.size()));
        if (r > 0)
            return Bytes(buffer.begin(), buffer.begin() + r);
        if (r < 0)
            return {};
    }
    return {};
}

TEST(UOrvPPPStack, CloseFromAnotherThreadEndsASetUpInProgress)
{
    PeerConfig config;
    config.silent = true;
    GatewayPeer peer(config);
    SocketPeer wire(peer, SocketPeer::Wire::Orv);
    StreamFrameChannel transport(wire.clientFd());
    UOrvPPPEmulationChannel channel(&transport);
    // A clock that never moves: the set-up can only end because it was asked to.
    channel.setTickSource([] { return 777u; });
    testsupport::ScopedLogCapture capture;

    int openResult = 0;
    std::thread opener([&] { openResult = channel.Open(); });
    ASSERT_TRUE(waitFor([&] { return !peer.received().empty(); }));  // negotiating now
    EXPECT_EQ(channel.Close(), 0);
    opener.join();
    EXPECT_EQ(openResult, -1);
    EXPECT_TRUE(capture.contains("requested to stop. abort"));
    EXPECT_FALSE(capture.contains("Maximum Connection Timeout Reached"));
    EXPECT_EQ(channel.isOpen(), 0);
}

TEST(UOrvPPPStack, GatewayGoingQuietMidNegotiationStillMeetsTheDeadline)
{
    PeerConfig config;
    config.frameLimit = 1;  // acknowledges our first request, then nothing more
    GatewayPeer peer(config);
    SocketPeer wire(peer, SocketPeer::Wire::Orv);
    StreamFrameChannel transport(wire.clientFd());  // Read blocks until a frame comes
    UOrvPPPEmulationChannel channel(&transport);
    // Time runs twenty times faster than the real clock.
    const auto origin = std::chrono::steady_clock::now();
    channel.setTickSource([origin] {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin);
        return static_cast<std::uint32_t>(ms.count() * 20);
    });
    testsupport::ScopedLogCapture capture;

    std::atomic<bool> done{false};
    int openResult = 0;
    std::thread opener([&] {
        openResult = channel.Open();
        done = true;
    });
    const bool ended = waitFor([&] { return done.load(); });
    if (!ended)
        ::shutdown(wire.clientFd(), SHUT_RDWR);  // unblock a hung set-up so the test can end
    opener.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(openResult, -1);
    EXPECT_TRUE(capture.contains("Maximum Connection Timeout Reached"));
    EXPECT_GE(peer.controls(kLCP, kConfReq).size(), 2u);  // retransmitted while waiting
}

struct StackCase {
    const char* name;
    bool packetizer;
    SocketPeer::Wire wire;
};

class UOrvPPPStackFraming : public testing::TestWithParam<StackCase> {};

TEST_P(UOrvPPPStackFraming, NegotiatesAndCarriesIpBothWays)
{
    const StackCase& c = GetParam();
    GatewayPeer peer;
    SocketPeer wire(peer, c.wire);
    StreamFrameChannel frames(wire.clientFd());
    RawStreamChannel bytes(wire.clientFd());
    UOrvFramePacketizerChannel packetizer(&bytes);
    IUChannel* below = c.packetizer ? static_cast<IUChannel*>(&packetizer) : static_cast<IUChannel*>(&frames);
    UOrvPPPEmulationChannel channel(below);

    UPropertyList properties;
    properties.setValue(u"NegotiateIPCPv6", u"1");
    properties.setValue(u"FastPPPMode", c.wire == SocketPeer::Wire::Orv ? u"1" : u"0");
    channel.setProperties(properties);
    ASSERT_EQ(channel.Open(), 0);
    // Our last acknowledgement may still be on its way to the gateway.
    EXPECT_TRUE(waitFor([&] { return peer.lcpOpen() && peer.ipcpOpen() && peer.ipv6cpOpen(); }));
    UPropertyList negotiated;
    channel.getProperties(negotiated);
    EXPECT_EQ(u8(negotiated.getValue(u"X-PPP-client-IPv4")), "10.0.0.2");
    EXPECT_EQ(u8(negotiated.getValue(u"X-PPP-server-IPv6-LL")), "fe80::02aa:bbff:fecc:ddee");

    // Client to gateway.
    const Bytes v4 = packet(4, 1400, 0x31);
    const Bytes v6 = packet(6, 1280, 0x32);
    ASSERT_GT(channel.Write(withPrefix(2, v4).data(), 0, static_cast<int>(v4.size() + 4)), 0);
    ASSERT_GT(channel.Write(withPrefix(23, v6).data(), 0, static_cast<int>(v6.size() + 4)), 0);
    ASSERT_TRUE(waitFor([&] { return peer.data().size() == 2; }));
    const auto data = peer.data();
    EXPECT_EQ(data[0].protocol, kIPv4);
    EXPECT_EQ(data[0].info, v4);
    EXPECT_EQ(data[1].protocol, kIPv6);
    EXPECT_EQ(data[1].info, v6);

    // Gateway to client, with an echo in between.
    EXPECT_GT(channel.IOControl(0, nullptr, nullptr, nullptr), 0);
    peer.sendIp(kIPv6, v6);
    peer.sendIp(kIPv4, v4);
    EXPECT_EQ(readPacket(channel), withPrefix(23, v6));
    EXPECT_EQ(readPacket(channel), withPrefix(2, v4));
    ASSERT_TRUE(waitFor([&] { return !peer.controls(kLCP, kEchoReq).empty(); }));
    EXPECT_EQ(wire.badFcs(), 0);

    // Keep-alive from the gateway while data flows.
    const std::uint8_t id = peer.sendEchoRequest();
    peer.sendIp(kIPv4, v4);
    EXPECT_EQ(readPacket(channel), withPrefix(2, v4));
    ASSERT_TRUE(waitFor([&] { return !peer.controls(kLCP, kEchoRep).empty(); }));
    EXPECT_EQ(peer.controls(kLCP, kEchoRep).back().id, id);

    EXPECT_EQ(channel.Close(), 0);
}

INSTANTIATE_TEST_SUITE_P(Framings, UOrvPPPStackFraming,
                         testing::Values(StackCase{"OrvStream", false, SocketPeer::Wire::Orv},
                                         StackCase{"PacketizerFast", true, SocketPeer::Wire::Orv},
                                         StackCase{"PacketizerHdlc", true, SocketPeer::Wire::Hdlc}),
                         [](const testing::TestParamInfo<StackCase>& info) { return info.param.name; });

} // namespace
