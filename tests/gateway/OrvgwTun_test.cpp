// orvgw with its TUN IP side, the real client through it. Each test runs in a network namespace
// of its own (the gateway's), with a second one behind a veth pair standing in for a network the
// gateway routes to: pings to the gateway's own tunnel address are answered by its kernel, pings
// to the far network come back through forwarding, and a client's packets with a source address
// not its own go nowhere.

#include "OrvgwFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

namespace {

std::string firstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

class OrvgwTun : public Orvgw {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root (CAP_NET_ADMIN) for a private network namespace and a TUN device";
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "cannot make a private network namespace: " << std::strerror(errno);
        if (access("/dev/net/tun", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no /dev/net/tun on this machine";
        // The far network's namespace, held by a descriptor: made by a thread of its own so that
        // this one stays in the gateway's.
        std::thread([this] {
            if (unshare(CLONE_NEWNET) == 0)
                m_far = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        }).join();
        ASSERT_GE(m_far, 0) << std::strerror(errno);
        const std::string far = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(m_far);
        for (const std::string& command : {
                 std::string("ip link set lo up"),
                 "ip link add v0 type veth peer name v1 netns " + far,
                 std::string("ip link set v0 up"),
                 std::string("ip addr add 192.0.2.1/24 dev v0"),
                 std::string("ip -6 addr add 2001:db8:2::1/64 dev v0 nodad"),
                 "nsenter --net=" + far +
                     " sh -c 'ip link set lo up && ip link set v1 up && ip addr add 192.0.2.2/24 dev v1 &&"
                     " ip -6 addr add 2001:db8:2::2/64 dev v1 nodad && ip route add 10.30.0.0/24 via 192.0.2.1 &&"
                     " ip -6 route add fd00:30::/64 via 2001:db8:2::1'",
             })
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        Orvgw::SetUp();
        m_fixtureSetUp = true;
        m_config.ipSide.tun = true;
        m_config.ipSide.tunName = "orvgw%d";
        m_config.ipSide.forwarding = true;
    }

    void TearDown() override
    {
        if (m_fixtureSetUp)
            Orvgw::TearDown();
        if (m_far >= 0)
            ::close(m_far);
    }

    // A tunnel of a session of its own on the IPv4 and IPv6 resource; its client addresses.
    struct Client {
        UString session;
        std::unique_ptr<UChannelChain> chain;
        std::array<std::uint8_t, 4> v4{};
        Bytes v6;
    };
    Client connect(const char16_t* user, const char16_t* password)
    {
        Client c;
        Credentials handler;
        handler.user = user;
        handler.secret = password;
        EXPECT_EQ(logon(handler, c.session), 0);
        parameters(c.session, kFast);
        c.chain = tunnel(c.session, true, true);
        EXPECT_EQ(c.chain->getTopChannel()->Open(), 0) << u8(c.chain->getTopChannel()->getLastErrorText());
        UPropertyList negotiated;
        c.chain->getTopChannel()->getProperties(negotiated);
        c.v4 = orvgw::parseIPv4(u8(negotiated.getValue(u"X-VPN-client-IP"))).value_or(std::array<std::uint8_t, 4>{});
        c.v6 = v6(u8(negotiated.getValue(u"X-VPN-client-IPv6")).c_str());
        return c;
    }

    int m_far = -1;
    bool m_fixtureSetUp = false;
};

TEST_F(OrvgwTun, TunnelsReachTheGatewayAndTheFarNetworkAndRepliesFindTheirTunnel)
{
    const std::string forwarding4 = firstLine("/proc/sys/net/ipv4/ip_forward");
    const std::string forwarding6 = firstLine("/proc/sys/net/ipv6/conf/all/forwarding");
    startGateway();
    const std::string tun = m_server->tunName();
    ASSERT_FALSE(tun.empty());
    EXPECT_NE(if_nametoindex(tun.c_str()), 0u);
    EXPECT_EQ(firstLine("/proc/sys/net/ipv4/ip_forward"), "1");
    EXPECT_EQ(firstLine("/proc/sys/net/ipv6/conf/all/forwarding"), "1");

    // Two sessions, two addresses: each reply has to go back into the right tunnel.
    Client clients[] = {connect(u"alice", u"pa ss&w=rd\u00e9"), connect(u"bob", u"builder")};
    ASSERT_NE(clients[0].v4, clients[1].v4);
    struct Probe {
        const char* target;
        int ttl;  // 64 from the gateway's kernel itself, one less from the far side through it
    };
    const Probe probes[] = {{"10.30.0.1", 64}, {"192.0.2.2", 63}, {"fd00:30::200:ff:fe1e:1", 64}, {"2001:db8:2::2", 63}};
    std::uint16_t sequence = 1;
    for (Client& client : clients) {
        IUChannel& top = *client.chain->getTopChannel();
        for (const Probe& probe : probes) {
            SCOPED_TRACE(probe.target);
            const bool ipv4 = std::strchr(probe.target, ':') == nullptr;
            const Bytes request = ipv4 ? icmpEcho4(client.v4, *orvgw::parseIPv4(probe.target), sequence)
                                       : icmpEcho6(client.v6, v6(probe.target), sequence);
            ++sequence;
            const auto reply = roundTrip(top, request);
            ASSERT_TRUE(reply) << "no echo reply";
            ASSERT_EQ(reply->size(), request.size());
            if (ipv4) {
                EXPECT_EQ((*reply)[20], 0) << "not an Echo Reply";
                EXPECT_EQ(checksum(reply->data(), 20), 0);
                EXPECT_EQ((*reply)[8], probe.ttl);
                EXPECT_TRUE(std::equal(reply->begin() + 12, reply->begin() + 16, request.begin() + 16));
                EXPECT_TRUE(std::equal(reply->begin() + 16, reply->begin() + 20, client.v4.begin()));
                EXPECT_TRUE(std::equal(reply->begin() + 24, reply->end(), request.begin() + 24));
            } else {
                EXPECT_EQ((*reply)[40], 129) << "not an Echo Reply";
                EXPECT_EQ((*reply)[7], probe.ttl);
                EXPECT_TRUE(std::equal(reply->begin() + 8, reply->begin() + 24, request.begin() + 24));
                EXPECT_TRUE(std::equal(reply->begin() + 24, reply->begin() + 40, client.v6.begin()));
                EXPECT_TRUE(std::equal(reply->begin() + 44, reply->end(), request.begin() + 44));
            }
        }
    }
    EXPECT_EQ(m_server->spoofedPackets(), 0);

    // Another source address, in the pool or not, in either family: dropped and counted, never
    // answered; the tunnel itself goes on.
    IUChannel& top = *clients[0].chain->getTopChannel();
    const std::array<std::uint8_t, 4> others[] = {clients[1].v4, {10, 30, 0, 99}, {192, 0, 2, 2}};
    for (const auto& other : others) {
        const Bytes spoofed = icmpEcho4(other, {192, 0, 2, 2}, 900);
        ASSERT_GT(top.Write(spoofed.data(), 0, static_cast<int>(spoofed.size())), 0);
    }
    const Bytes spoofed6 = icmpEcho6(clients[1].v6, v6("2001:db8:2::2"), 901);
    ASSERT_GT(top.Write(spoofed6.data(), 0, static_cast<int>(spoofed6.size())), 0);
    EXPECT_TRUE(waitFor([&] { return m_server->spoofedPackets() == 4; })) << m_server->spoofedPackets();
    const auto reply = roundTrip(top, icmpEcho4(clients[0].v4, {192, 0, 2, 2}, 902));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[26] << 8 | (*reply)[27], 902) << "the reply to a spoofed packet came through";
    // Nor did a reply to a spoofed packet reach the other client.
    const auto other = roundTrip(*clients[1].chain->getTopChannel(), icmpEcho4(clients[1].v4, {10, 30, 0, 1}, 903));
    ASSERT_TRUE(other);
    EXPECT_EQ((*other)[26] << 8 | (*other)[27], 903);

    // Stopped: the device is gone and forwarding is as it was.
    for (Client& client : clients)
        client.chain->getTopChannel()->Close();
    stopGateway();
    EXPECT_EQ(if_nametoindex(tun.c_str()), 0u);
    EXPECT_EQ(firstLine("/proc/sys/net/ipv4/ip_forward"), forwarding4);
    EXPECT_EQ(firstLine("/proc/sys/net/ipv6/conf/all/forwarding"), forwarding6);
}

// A session's second tunnel shares its address: the replies go to the newer one while it is open,
// and back to the first when it closes.
TEST_F(OrvgwTun, ASecondTunnelOfTheSessionTakesTheRepliesAndGivesThemBack)
{
    startGateway();
    Client first = connect(u"alice", u"pa ss&w=rd\u00e9");
    auto second = tunnel(first.session, true, true);
    ASSERT_EQ(second->getTopChannel()->Open(), 0);
    ASSERT_TRUE(waitFor([&] { return m_server->openTunnels() == 2; }));
    const std::array<std::uint8_t, 4> far{192, 0, 2, 2};
    auto reply = roundTrip(*second->getTopChannel(), icmpEcho4(first.v4, far, 1));
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)[26] << 8 | (*reply)[27], 1);
    second->getTopChannel()->Close();
    ASSERT_TRUE(waitFor([&] { return m_server->openTunnels() == 1; }));
    reply = roundTrip(*first.chain->getTopChannel(), icmpEcho4(first.v4, far, 2));
    ASSERT_TRUE(reply) << "the first tunnel lost its replies";
    EXPECT_EQ((*reply)[26] << 8 | (*reply)[27], 2);
}

std::size_t openDescriptors()
{
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

TEST_F(OrvgwTun, ServerRefusesToStartWithoutItsTunDeviceAndLeavesNothingOpen)
{
    m_config.ipSide.tunName = "orvgw-name-far-too-long%d";
    const std::size_t before = openDescriptors();
    EXPECT_THROW(startGateway(), std::runtime_error);
    EXPECT_EQ(openDescriptors(), before);
}

} // namespace
