// The TUN device and the tunnel's addresses and routes, read back from the kernel. Each test runs
// in a network namespace of its own with a veth pair standing in for the machine's uplink.

#include "Netlink.h"
#include "TunDevice.h"
#include "TunnelNetwork.h"

#include "platform/TextUtf.h"

#include <gtest/gtest.h>

#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>

#include <fcntl.h>
#include <arpa/inet.h>
#include <linux/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

using host::TunDevice;
using host::TunnelNetwork;

namespace {

platform::HostName hostName(const std::string& text) { return platform::HostName(platform::text::toUtf16(text)); }

platform::VpnRoute route(const std::string& address, int prefix)
{
    return platform::VpnRoute{hostName(address), static_cast<std::uint8_t>(prefix)};
}

// One route as text: destination, type, protocol, table, link name, gateway and metric.
std::string describeRoute(rtnl_route* route, nl_cache* links)
{
    char name[IFNAMSIZ + 1] = "-";
    std::string text = host::addressText(rtnl_route_get_dst(route));
    text += " type " + std::to_string(rtnl_route_get_type(route));
    text += " proto " + std::to_string(rtnl_route_get_protocol(route));
    text += " table " + std::to_string(rtnl_route_get_table(route));
    text += " metric " + std::to_string(rtnl_route_get_priority(route));
    for (int n = 0; n < rtnl_route_get_nnexthops(route); ++n) {
        rtnl_nexthop* hop = rtnl_route_nexthop_n(route, n);
        rtnl_link_i2name(links, rtnl_route_nh_get_ifindex(hop), name, sizeof name);
        text += std::string(" dev ") + name;
        if (nl_addr* gateway = rtnl_route_nh_get_gateway(hop))
            text += " via " + host::addressText(gateway);
    }
    return text;
}

// Every route of every table, both families, as the kernel reports it.
std::set<std::string> routeTable(int protocol = -1)
{
    host::NetlinkSocket socket;
    nl_cache* links = nullptr;
    nl_cache* routes = nullptr;
    EXPECT_EQ(rtnl_link_alloc_cache(socket.get(), AF_UNSPEC, &links), 0);
    EXPECT_EQ(rtnl_route_alloc_cache(socket.get(), AF_UNSPEC, 0, &routes), 0);
    std::set<std::string> out;
    for (nl_object* o = nl_cache_get_first(routes); o; o = nl_cache_get_next(o)) {
        auto* r = reinterpret_cast<rtnl_route*>(o);
        if (protocol < 0 || rtnl_route_get_protocol(r) == protocol)
            out.insert(describeRoute(r, links));
    }
    nl_cache_free(routes);
    nl_cache_free(links);
    return out;
}

// The addresses on one link, with their prefix lengths.
std::set<std::string> addressesOf(int ifIndex)
{
    host::NetlinkSocket socket;
    nl_cache* cache = nullptr;
    EXPECT_EQ(rtnl_addr_alloc_cache(socket.get(), &cache), 0);
    std::set<std::string> out;
    for (nl_object* o = nl_cache_get_first(cache); o; o = nl_cache_get_next(o)) {
        auto* a = reinterpret_cast<rtnl_addr*>(o);
        if (rtnl_addr_get_ifindex(a) == ifIndex)
            out.insert(host::addressText(rtnl_addr_get_local(a)));
    }
    nl_cache_free(cache);
    return out;
}

// The link and next hop the kernel picks for a destination now: "v0 via 192.0.2.1", "orv0".
std::string pathTo(const std::string& destination)
{
    host::NetlinkSocket socket;
    nl_cache* links = nullptr;
    EXPECT_EQ(rtnl_link_alloc_cache(socket.get(), AF_UNSPEC, &links), 0);
    nl_addr* address = nullptr;
    EXPECT_EQ(nl_addr_parse(destination.c_str(), AF_UNSPEC, &address), 0);
    rtnl_route* found = nullptr;
    std::string text = "unreachable";
    if (rtnl_route_lookup(socket.get(), address, &found) == 0 && found && rtnl_route_get_type(found) == RTN_UNICAST) {
        rtnl_nexthop* hop = rtnl_route_nexthop_n(found, 0);
        char name[IFNAMSIZ + 1] = "?";
        rtnl_link_i2name(links, rtnl_route_nh_get_ifindex(hop), name, sizeof name);
        text = name;
        if (nl_addr* gateway = rtnl_route_nh_get_gateway(hop))
            text += " via " + host::addressText(gateway);
    }
    if (found)
        rtnl_route_put(found);
    nl_addr_put(address);
    nl_cache_free(links);
    return text;
}

// Strips "/32" or "/128" from a path's gateway for readable expectations.
std::string hostOnly(std::string text)
{
    for (const char* suffix : {"/32", "/128"}) {
        auto at = text.rfind(suffix);
        if (at != std::string::npos && at + std::strlen(suffix) == text.size())
            text.erase(at);
    }
    return text;
}

class TunnelNetworkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root (CAP_NET_ADMIN) to make a private network namespace and a TUN device";
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "cannot make a private network namespace: " << std::strerror(errno);
        if (access("/dev/net/tun", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no /dev/net/tun on this machine";
        // The namespace's "machine": an uplink v0 with default routes in both families, and a
        // second link v1 with its own subnets.
        for (const char* command : {
                 "ip link set lo up",
                 "ip link add v0 type veth peer name v1",
                 "ip link set v0 up",
                 "ip link set v1 up",
                 "ip addr add 192.0.2.10/24 dev v0",
                 "ip -6 addr add 2001:db8:1::10/64 dev v0 nodad",
                 "ip addr add 198.51.100.10/24 dev v1",
                 "ip -6 addr add 2001:db8:2::10/64 dev v1 nodad",
                 "ip route add default via 192.0.2.1",
                 "ip -6 route add default via 2001:db8:1::1",
             })
            ASSERT_EQ(std::system(command), 0) << command;
    }

    // Opens and configures the TUN device; the route table is then the one restore must return to.
    void openTun(std::uint32_t mtu = 1400)
    {
        tun = TunDevice::open();
        tun.configure(mtu);
        before = routeTable();
    }

    TunDevice tun;
    std::set<std::string> before;
};

platform::VpnStartArguments fullTunnel()
{
    platform::VpnStartArguments arguments;
    arguments.AssignedClientIpv4List = {hostName("10.8.0.5")};
    arguments.AssignedClientIpv6List = {hostName("fe80::5"), hostName("2001:db8:99::5")};
    auto& routes = arguments.RouteAssignment;
    routes.Ipv4InclusionRoutes = {route("128.0.0.0", 1), route("0.0.0.0", 1)};
    routes.Ipv6InclusionRoutes = {route("0000:0000:0000:0000:0000:0000:0000:0000", 1),
                                  route("8000:0000:0000:0000:0000:0000:0000:0000", 1)};
    routes.Ipv4ExclusionRoutes = {route("203.0.113.0", 24)};
    routes.Ipv6ExclusionRoutes = {route("2001:0db8:0077:0000:0000:0000:0000:0000", 48)};
    arguments.MtuSize = 1400;
    return arguments;
}

const std::vector<std::string> kGateways = {"198.18.0.1", "2001:db8:5::1"};

TEST_F(TunnelNetworkTest, TunDeviceHasTheMtuIsUpAndNonBlockingAndGoesAwayOnClose)
{
    struct Case {
        std::uint32_t requested;
        unsigned expected;
    };
    // 0: no MTU was negotiated.
    for (const Case& c : {Case{1400, 1400}, Case{1280, 1280}, Case{9000, 9000}, Case{0, TunDevice::kDefaultMtu}}) {
        SCOPED_TRACE(c.requested);
        TunDevice device = TunDevice::open("orv%d");
        ASSERT_TRUE(device.isOpen());
        EXPECT_EQ(device.name().rfind("orv", 0), 0u) << device.name();
        EXPECT_NE(fcntl(device.fd(), F_GETFL) & O_NONBLOCK, 0);
        device.configure(c.requested);

        host::NetlinkSocket socket;
        rtnl_link* link = nullptr;
        ASSERT_EQ(rtnl_link_get_kernel(socket.get(), device.ifIndex(), nullptr, &link), 0);
        EXPECT_EQ(rtnl_link_get_mtu(link), c.expected);
        EXPECT_NE(rtnl_link_get_flags(link) & IFF_UP, 0u);
        EXPECT_EQ(std::string(rtnl_link_get_name(link)), device.name());
        rtnl_link_put(link);

        int index = device.ifIndex();
        device.close();
        link = nullptr;
        EXPECT_LT(rtnl_link_get_kernel(socket.get(), index, nullptr, &link), 0) << "the device outlived close()";
        if (link)
            rtnl_link_put(link);
    }
}

TEST_F(TunnelNetworkTest, FullTunnelBothFamiliesAppliedAndRestoredExactly)
{
    openTun();
    TunnelNetwork network(tun.ifIndex());
    network.apply(fullTunnel(), kGateways);

    EXPECT_EQ(addressesOf(tun.ifIndex()), (std::set<std::string>{"10.8.0.5/32", "fe80::5/64", "2001:db8:99::5/128"}));

    const std::string t = tun.name();
    const std::string p = " type 1 proto 173 table 254 metric ";
    std::set<std::string> expected = {
        "0.0.0.0/1" + p + "0 dev " + t,
        "128.0.0.0/1" + p + "0 dev " + t,
        "::/1" + p + "1024 dev " + t,
        "8000::/1" + p + "1024 dev " + t,
        "203.0.113.0/24" + p + "0 dev v0 via 192.0.2.1/32",
        "2001:db8:77::/48" + p + "1024 dev v0 via 2001:db8:1::1/128",
        "198.18.0.1/32" + p + "0 dev v0 via 192.0.2.1/32",
        "2001:db8:5::1/128" + p + "1024 dev v0 via 2001:db8:1::1/128",
    };
    EXPECT_EQ(routeTable(TunnelNetwork::kRouteProtocol), expected);

    struct Probe {
        const char* destination;
        std::string path;
    };
    for (const Probe& probe : {Probe{"8.8.8.8", t}, Probe{"200.1.2.3", t}, Probe{"2001:4860::1", t},
                               Probe{"fd00::1", t},
                               // the gateway itself and the exclusions keep the old path
                               Probe{"198.18.0.1", "v0 via 192.0.2.1"}, Probe{"203.0.113.9", "v0 via 192.0.2.1"},
                               Probe{"2001:db8:5::1", "v0 via 2001:db8:1::1"},
                               Probe{"2001:db8:77:1::9", "v0 via 2001:db8:1::1"},
                               // the local subnets are more specific than the halves anyway
                               Probe{"192.0.2.77", "v0"}}) {
        EXPECT_EQ(hostOnly(pathTo(probe.destination)), probe.path) << probe.destination;
    }

    network.restore();
    EXPECT_EQ(routeTable(), before);
    EXPECT_TRUE(addressesOf(tun.ifIndex()).empty());
    network.restore(); // twice is harmless
    EXPECT_EQ(routeTable(), before);
}

// Sends one UDP datagram to `destination` and returns the first IP packet read from the TUN
// descriptor whose destination it is (other traffic of the link is passed over), or "" at the
// deadline.
std::string packetThroughTun(int tunFd, const std::string& destination)
{
    int family = destination.find(':') == std::string::npos ? AF_INET : AF_INET6;
    sockaddr_storage to{};
    socklen_t length = 0;
    unsigned char want[16];
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&to);
        in->sin_family = AF_INET;
        in->sin_port = htons(9);
        EXPECT_EQ(inet_pton(AF_INET, destination.c_str(), &in->sin_addr), 1);
        std::memcpy(want, &in->sin_addr, 4);
        length = sizeof *in;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(9);
        EXPECT_EQ(inet_pton(AF_INET6, destination.c_str(), &in6->sin6_addr), 1);
        std::memcpy(want, &in6->sin6_addr, 16);
        length = sizeof *in6;
    }
    int sender = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(sender, 0);
    const char payload[] = "through the tunnel";
    EXPECT_EQ(sendto(sender, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), length),
              static_cast<ssize_t>(sizeof payload))
        << std::strerror(errno);
    close(sender);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{tunFd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0)
            break;
        unsigned char packet[2048];
        ssize_t got = read(tunFd, packet, sizeof packet);
        if (got <= 0)
            continue;
        // Without packet information the first byte is the IP header's version.
        int version = packet[0] >> 4;
        if (version == 4 && family == AF_INET && got >= 20 && std::memcmp(packet + 16, want, 4) == 0)
            return std::string(reinterpret_cast<char*>(packet), static_cast<std::size_t>(got));
        if (version == 6 && family == AF_INET6 && got >= 40 && std::memcmp(packet + 24, want, 16) == 0)
            return std::string(reinterpret_cast<char*>(packet), static_cast<std::size_t>(got));
    }
    return {};
}

TEST_F(TunnelNetworkTest, PacketsRoutedIntoTheTunnelArriveOnTheDescriptorAsBareIpPackets)
{
    openTun();
    TunnelNetwork network(tun.ifIndex());
    network.apply(fullTunnel(), kGateways);
    struct Case {
        const char* destination;
        const char* source;
        int version;
    };
    for (const Case& c : {Case{"8.8.8.8", "10.8.0.5", 4}, Case{"2001:4860::8", "2001:db8:99::5", 6}}) {
        SCOPED_TRACE(c.destination);
        std::string packet = packetThroughTun(tun.fd(), c.destination);
        ASSERT_FALSE(packet.empty()) << "nothing for " << c.destination << " came out of the TUN device";
        EXPECT_EQ(packet[0] >> 4, c.version);
        // The client address is the packet's source.
        char text[INET6_ADDRSTRLEN] = {};
        const void* source = c.version == 4 ? packet.data() + 12 : packet.data() + 8;
        inet_ntop(c.version == 4 ? AF_INET : AF_INET6, source, text, sizeof text);
        EXPECT_STREQ(text, c.source);
    }
}

TEST_F(TunnelNetworkTest, ClientAddressesAsStartGivesThem)
{
    struct Case {
        std::vector<std::string> ipv4;
        std::vector<std::string> ipv6;
        std::set<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{"10.8.0.5"}, {}, {"10.8.0.5/32"}},
        {{}, {"fe80::5", "2001:db8:99::5"}, {"fe80::5/64", "2001:db8:99::5/128"}},
        {{}, {"2001:0db8:0099:0000:0000:0000:0000:0005"}, {"2001:db8:99::5/128"}},
        {{"10.8.0.5", "10.8.0.5"}, {"fe80::5", "FE80::5"}, {"10.8.0.5/32", "fe80::5/64"}},
        // Two link-local addresses share a prefix but are two addresses.
        {{}, {"fe80::5", "fe80::6"}, {"fe80::5/64", "fe80::6/64"}},
    };
    openTun();
    for (const Case& c : cases) {
        platform::VpnStartArguments arguments;
        for (const std::string& text : c.ipv4)
            arguments.AssignedClientIpv4List.push_back(hostName(text));
        for (const std::string& text : c.ipv6)
            arguments.AssignedClientIpv6List.push_back(hostName(text));
        TunnelNetwork network(tun.ifIndex());
        network.apply(arguments, {});
        EXPECT_EQ(addressesOf(tun.ifIndex()), c.expected);
        network.restore();
        EXPECT_TRUE(addressesOf(tun.ifIndex()).empty());
        EXPECT_EQ(routeTable(), before);
    }
}

TEST_F(TunnelNetworkTest, ExcludeLocalSubnetsKeepsTheOtherLinksSubnetsOutsideInBothFamilies)
{
    // A local subnet without a route of its own, so only our route can keep it on v1.
    ASSERT_EQ(std::system("ip addr add 100.64.7.10/24 dev v1 noprefixroute"), 0);
    ASSERT_EQ(std::system("ip -6 addr add 2001:db8:3::10/64 dev v1 nodad noprefixroute"), 0);

    for (bool exclude : {true, false}) {
        SCOPED_TRACE(exclude);
        openTun();
        platform::VpnStartArguments arguments = fullTunnel();
        // Inclusions more specific than the local subnets: only ExcludeLocalSubnets keeps those out.
        arguments.RouteAssignment.Ipv4InclusionRoutes.push_back(route("192.0.2.0", 25));
        arguments.RouteAssignment.Ipv6InclusionRoutes.push_back(route("2001:0db8:0002:0000:0000:0000:0000:0000", 80));
        arguments.RouteAssignment.ExcludeLocalSubnets = exclude;
        TunnelNetwork network(tun.ifIndex());
        network.apply(arguments, kGateways);

        const std::string t = tun.name();
        struct Probe {
            const char* destination;
            std::string whenExcluded;
        };
        for (const Probe& probe : {Probe{"192.0.2.77", "v0"}, Probe{"2001:db8:2::77", "v1"},
                                   Probe{"100.64.7.20", "v1"}, Probe{"2001:db8:3::20", "v1"}}) {
            EXPECT_EQ(hostOnly(pathTo(probe.destination)), exclude ? probe.whenExcluded : t) << probe.destination;
        }
        // Outside the local subnets nothing changes.
        EXPECT_EQ(pathTo("8.8.8.8"), t);
        EXPECT_EQ(pathTo("192.0.2.200"), "v0"); // /25 covers .0-.127 only

        network.restore();
        EXPECT_EQ(routeTable(), before);
        tun.close();
    }
}

TEST_F(TunnelNetworkTest, RouteListsThatOverlapStillApply)
{
    struct Case {
        const char* name;
        std::function<void(platform::VpnStartArguments&)> change;
        const char* beforeApply; // a command that shapes the namespace first, or nullptr
        const char* destination;
        std::string expectedPath; // "tun" for the TUN link
    };
    const std::vector<Case> cases = {
        {"the same inclusion twice",
         [](auto& a) {
             a.RouteAssignment.Ipv4InclusionRoutes.push_back(route("10.0.0.0", 8));
             a.RouteAssignment.Ipv4InclusionRoutes.push_back(route("10.0.0.0", 8));
         },
         nullptr, "10.1.2.3", "tun"},
        {"an inclusion that is also an exclusion stays outside",
         [](auto& a) { a.RouteAssignment.Ipv4InclusionRoutes.push_back(route("203.0.113.0", 24)); }, nullptr,
         "203.0.113.9", "v0 via 192.0.2.1"},
        {"an inclusion of the gateway itself does not route the tunnel into itself",
         [](auto& a) { a.RouteAssignment.Ipv6InclusionRoutes.push_back(route("2001:0db8:0005:0000:0000:0000:0000:0001", 128)); },
         nullptr, "2001:db8:5::1", "v0 via 2001:db8:1::1"},
        {"an exclusion without any route outside is not sent into the tunnel",
         [](auto&) {}, "ip route del default", "203.0.113.9", "unreachable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.beforeApply) {
            ASSERT_EQ(std::system(c.beforeApply), 0) << c.beforeApply;
        }
        openTun();
        platform::VpnStartArguments arguments = fullTunnel();
        c.change(arguments);
        TunnelNetwork network(tun.ifIndex());
        network.apply(arguments, kGateways);
        EXPECT_EQ(hostOnly(pathTo(c.destination)), c.expectedPath == "tun" ? tun.name() : c.expectedPath);
        EXPECT_EQ(pathTo("8.8.8.8"), tun.name());
        network.restore();
        EXPECT_EQ(routeTable(), before);
        tun.close();
    }
}

TEST_F(TunnelNetworkTest, FailureNamesTheCauseAndLeavesNothingBehind)
{
    struct Case {
        const char* name;
        std::function<void(platform::VpnStartArguments&)> change;
        std::vector<std::string> gateways;
        std::vector<std::string> expectedInMessage;
    };
    const std::vector<Case> cases = {
        // Fails on the last route, after addresses and routes were added.
        {"inclusion clashes with an existing route",
         [](auto& a) { a.RouteAssignment.Ipv4InclusionRoutes.push_back(route("192.0.2.0", 24)); },
         kGateways,
         {"cannot add route 192.0.2.0/24 dev orv", "File exists"}},
        {"bad IPv6 client address",
         [](auto& a) { a.AssignedClientIpv6List.push_back(hostName("2001:db8::zz")); },
         kGateways,
         {"invalid IPv6 client address '2001:db8::zz'"}},
        {"prefix longer than the address",
         [](auto& a) { a.RouteAssignment.Ipv4ExclusionRoutes.push_back(route("10.0.0.0", 33)); },
         kGateways,
         {"invalid IPv4 exclusion route '10.0.0.0/33'"}},
        {"IPv6 text in an IPv4 list",
         [](auto& a) { a.RouteAssignment.Ipv4InclusionRoutes.push_back(route("2001:db8::", 32)); },
         kGateways,
         {"invalid IPv4 inclusion route '2001:db8::/32'"}},
        {"bad gateway", [](auto&) {}, {"gateway.example"}, {"invalid gateway address 'gateway.example'"}},
    };
    openTun();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::VpnStartArguments arguments = fullTunnel();
        c.change(arguments);
        TunnelNetwork network(tun.ifIndex());
        try {
            network.apply(arguments, c.gateways);
            ADD_FAILURE() << "apply succeeded";
        } catch (const host::NetworkError& error) {
            for (const std::string& part : c.expectedInMessage)
                EXPECT_NE(std::string(error.what()).find(part), std::string::npos) << error.what();
        }
        EXPECT_EQ(routeTable(), before);
        EXPECT_TRUE(addressesOf(tun.ifIndex()).empty());
    }
}

TEST_F(TunnelNetworkTest, LeftoversOfAKilledRunAreRemoved)
{
    openTun();
    tun.close();
    const std::set<std::string> clean = routeTable();
    // A run that dies without restoring: its TUN device goes away with it, the routes it put on
    // the uplink stay.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = 1;
        try {
            TunDevice device = TunDevice::open();
            device.configure(1400);
            auto* network = new TunnelNetwork(device.ifIndex());
            network->apply(fullTunnel(), kGateways);
            status = 0;
        } catch (...) {
        }
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the killed run did not apply";
    EXPECT_EQ(routeTable(TunnelNetwork::kRouteProtocol).size(), 4u);
    EXPECT_NE(routeTable(), clean);

    EXPECT_EQ(TunnelNetwork::removeLeftovers(), 4u);
    EXPECT_EQ(routeTable(), clean);
    EXPECT_EQ(TunnelNetwork::removeLeftovers(), 0u);

    // And a new run starts from the clean table.
    openTun();
    TunnelNetwork network(tun.ifIndex());
    network.apply(fullTunnel(), kGateways);
    EXPECT_EQ(routeTable(TunnelNetwork::kRouteProtocol).size(), 8u);
    network.restore();
    EXPECT_EQ(routeTable(), before);
}

} // namespace
