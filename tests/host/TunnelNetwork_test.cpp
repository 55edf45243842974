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
#include <map>
#include <set>
#include <string>
#include <vector>

using host::TunDevice;
using host::TunnelNetwork;

namespace {

// Wraps ASCII test text as a HostName by way of UTF-16, the form VpnStartArguments holds addresses
// in.
platform::HostName hostName(const std::string& text) { return platform::HostName(platform::text::toUtf16(text)); }

// Builds one VpnRoute from address text and a prefix length; the prefix is cast to std::uint8_t
// without a range check, so the bad-prefix case later (33) reaches TunnelNetwork unchanged.
platform::VpnRoute route(const std::string& address, int prefix)
{
    return platform::VpnRoute{hostName(address), static_cast<std::uint8_t>(prefix)};
}

// One route as text: destination, type, protocol, table, link name, gateway and metric.
std::string describeRoute(rtnl_route* route, nl_cache* links)
{
    // Starts as "-" and is reused for each next hop; it is sized IFNAMSIZ + 1 and passed with
    // sizeof, so rtnl_link_i2name cannot write past it.
    char name[IFNAMSIZ + 1] = "-";
    // The type, protocol and table are printed as bare numbers, so expectations read "type 1" for
    // RTN_UNICAST and "type 9" for RTN_THROW from linux/rtnetlink.h, and "table 254" for the main
    // table.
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
    // A fresh netlink socket and fresh caches on each call, so every snapshot shows the kernel's
    // state at that moment rather than a cached earlier view.
    host::NetlinkSocket socket;
    nl_cache* links = nullptr;
    nl_cache* routes = nullptr;
    EXPECT_EQ(rtnl_link_alloc_cache(socket.get(), AF_UNSPEC, &links), 0);
    // AF_UNSPEC with flags 0 fills one cache with IPv4 and IPv6 routes from all tables, so a route
    // in table 17300 shows up next to those of main.
    EXPECT_EQ(rtnl_route_alloc_cache(socket.get(), AF_UNSPEC, 0, &routes), 0);
    std::set<std::string> out;
    // Results go into a std::set, so tests compare whole tables without regard to the kernel's
    // dump order, and two routes that print the same collapse into one entry.
    for (nl_object* o = nl_cache_get_first(routes); o; o = nl_cache_get_next(o)) {
        auto* r = reinterpret_cast<rtnl_route*>(o);
        // A negative protocol, the default, keeps every route; passing kRouteProtocol keeps only
        // routes tagged with that protocol, which the tests treat as the tunnel's own.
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
    // The address cache holds every link's addresses in both families; the loop keeps only those
    // whose ifindex matches.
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
    // AF_UNSPEC lets nl_addr_parse pick the family from the text, so IPv4 and IPv6 destinations go
    // through the same path.
    EXPECT_EQ(nl_addr_parse(destination.c_str(), AF_UNSPEC, &address), 0);
    rtnl_route* found = nullptr;
    std::string text = "unreachable";
    // Only a unicast answer counts as a path; a throw, unreachable or other route type, or a
    // failed lookup, leaves the text "unreachable".
    if (rtnl_route_lookup(socket.get(), address, &found) == 0 && found && rtnl_route_get_type(found) == RTN_UNICAST) {
        // Only the first next hop is described; none of the routes these tests make has more than
        // one.
        rtnl_nexthop* hop = rtnl_route_nexthop_n(found, 0);
        char name[IFNAMSIZ + 1] = "?";
        rtnl_link_i2name(links, rtnl_route_nh_get_ifindex(hop), name, sizeof name);
        text = name;
        if (nl_addr* gateway = rtnl_route_nh_get_gateway(hop))
            text += " via " + host::addressText(gateway);
    }
    // The looked-up route is released only when the lookup handed one back, while the parsed
    // address and link cache are freed on every path.
    if (found)
        rtnl_route_put(found);
    nl_addr_put(address);
    nl_cache_free(links);
    return text;
}

// A command's standard output.
std::string output(const std::string& command)
{
    std::string text;
    // Runs the command through the shell, so command strings may chain with ";" or "&&"; if popen
    // fails the result is empty text.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        // fgets reads at most 511 bytes at a time, but the pieces are appended in order, so longer
        // output comes back whole.
        while (fgets(buffer, sizeof buffer, pipe))
            text += buffer;
        pclose(pipe);
    }
    return text;
}

// What `ip route get` says for a packet with the given mark ("dev v0 via 192.0.2.1", "dev orv0"),
// or "unreachable" when the lookup fails.
std::string markedPath(const std::string& destination, std::uint32_t mark)
{
    // The destination is pasted into the command unquoted, so callers may append extra arguments
    // such as "oif v0" after the address; stderr is discarded, so a failed lookup gives empty
    // text.
    const std::string text = output("ip route get " + destination + " mark " + std::to_string(mark) + " 2>/dev/null");
    if (text.empty())
        return "unreachable";
    auto field = [&text](const std::string& name) {
        const auto at = text.find(" " + name + " ");
        if (at == std::string::npos)
            return std::string();
        // Skips the name and the spaces on both sides of it: for "via", at plus 3 plus 2 is the
        // first character of the gateway.
        const auto start = at + name.size() + 2;
        return text.substr(start, text.find(' ', start) - start);
    };
    std::string path = "dev " + field("dev");
    if (const std::string via = field("via"); !via.empty())
        path += " via " + via;
    return path;
}

// Every routing rule of both families, as `ip rule` prints them.
std::string rules() { return output("ip rule show; ip -6 rule show"); }

// Strips "/32" or "/128" from a path's gateway for readable expectations.
std::string hostOnly(std::string text)
{
    for (const char* suffix : {"/32", "/128"}) {
        auto at = text.rfind(suffix);
        // The length test keeps a "/32" in the middle of the text, such as one inside a longer
        // "/320", from being cut.
        if (at != std::string::npos && at + std::strlen(suffix) == text.size())
            text.erase(at);
    }
    return text;
}

// Each test runs in a fresh network namespace built in SetUp; the fixture keeps the TUN device and
// the route and rule snapshots that restore is compared against.
class TunnelNetworkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP in SetUp skips the test body too, so on an unprivileged machine the suite
        // reports skipped tests instead of failures.
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root (CAP_NET_ADMIN) to make a private network namespace and a TUN device";
        // unshare moves this process into a new, empty namespace; the std::system commands below
        // run in children that inherit it, so every "ip" call sees only this test's links.
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "cannot make a private network namespace: " << std::strerror(errno);
        // Checked after the unshare; TunDevice::open needs this node.
        if (access("/dev/net/tun", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no /dev/net/tun on this machine";
        // The namespace's "machine": an uplink v0 with default routes in both families, and a
        // second link v1 with its own subnets.
        for (const char* command : {
                 // link-local addresses in place at once, not while a test compares tables
                 "sysctl -qw net.ipv6.conf.default.accept_dad=0",
                 "sysctl -qw net.ipv6.conf.all.accept_dad=0",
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
        // Move-assigns a newly opened device into the fixture; tests that loop close it at the end
        // of each pass and call openTun again.
        tun = TunDevice::open();
        tun.configure(mtu);
        // Taken after configure, so the routes the kernel adds for the TUN link itself are part of
        // the baseline and restore must leave them exactly as found.
        before = routeTable();
        rulesBefore = rules();
    }

    // Starts closed; openTun opens it.
    TunDevice tun;
    // Every route in the namespace right after openTun, in describeRoute's text.
    std::set<std::string> before;
    // The ip rule output of both families right after openTun.
    std::string rulesBefore;
};

// The routes and addresses a full tunnel in both families is given, used as the base that most
// tests then vary.
platform::VpnStartArguments fullTunnel()
{
    platform::VpnStartArguments arguments;
    // One IPv4 client address; the tests expect it to land on the TUN link as a /32.
    arguments.AssignedClientIpv4List = {hostName("10.8.0.5")};
    // A link-local and a global IPv6 address; the tests expect them as /64 and /128.
    arguments.AssignedClientIpv6List = {hostName("fe80::5"), hostName("2001:db8:99::5")};
    auto& routes = arguments.RouteAssignment;
    routes.Ipv4InclusionRoutes = {route("128.0.0.0", 1), route("0.0.0.0", 1)};
    // IPv6 text is given fully expanded with leading zeros so parsing, not just the short form, is
    // exercised; it reads back as "::/1" and "8000::/1".
    routes.Ipv6InclusionRoutes = {route("0000:0000:0000:0000:0000:0000:0000:0000", 1),
                                  route("8000:0000:0000:0000:0000:0000:0000:0000", 1)};
    // These exclusions become throw routes (type 9) in the tunnel's table, sending lookups on to
    // main.
    routes.Ipv4ExclusionRoutes = {route("203.0.113.0", 24)};
    routes.Ipv6ExclusionRoutes = {route("2001:0db8:0077:0000:0000:0000:0000:0000", 48)};
    // The same value openTun gives configure by default.
    arguments.MtuSize = 1400;
    return arguments;
}

// Checks the MTU, the up flag, the name, non-blocking mode and that close() removes the link from
// the kernel.
TEST_F(TunnelNetworkTest, TunDeviceHasTheMtuIsUpAndNonBlockingAndGoesAwayOnClose)
{
    struct Case {
        std::uint32_t requested;
        unsigned expected;
    };
    // 0: no MTU was negotiated.
    for (const Case& c : {Case{1400, 1400}, Case{1280, 1280}, Case{9000, 9000}, Case{0, TunDevice::kDefaultMtu}}) {
        // Labels failures with the requested MTU, since all four cases share one test.
        SCOPED_TRACE(c.requested);
        // The kernel replaces "%d" with a free number, so only the "orv" prefix is checked; rfind
        // with position 0 is true only for a match at the start.
        TunDevice device = TunDevice::open("orv%d");
        ASSERT_TRUE(device.isOpen());
        EXPECT_EQ(device.name().rfind("orv", 0), 0u) << device.name();
        // Non-blocking matters for the poll-then-read loop in packetThroughTun, which must not
        // hang on read.
        EXPECT_NE(fcntl(device.fd(), F_GETFL) & O_NONBLOCK, 0);
        device.configure(c.requested);

        host::NetlinkSocket socket;
        rtnl_link* link = nullptr;
        // Reads the link back from the kernel rather than trusting the device object's own view.
        ASSERT_EQ(rtnl_link_get_kernel(socket.get(), device.ifIndex(), nullptr, &link), 0);
        EXPECT_EQ(rtnl_link_get_mtu(link), c.expected);
        EXPECT_NE(rtnl_link_get_flags(link) & IFF_UP, 0u);
        EXPECT_EQ(std::string(rtnl_link_get_name(link)), device.name());
        rtnl_link_put(link);

        // Saved before close(), since close() removes the link the index names.
        int index = device.ifIndex();
        device.close();
        link = nullptr;
        // A negative return means the kernel no longer knows the index; link is put only if a
        // lookup filled it in.
        EXPECT_LT(rtnl_link_get_kernel(socket.get(), index, nullptr, &link), 0) << "the device outlived close()";
        if (link)
            rtnl_link_put(link);
    }
}

TEST_F(TunnelNetworkTest, FullTunnelBothFamiliesAppliedAndRestoredExactly)
{
    // With the default MTU of 1400, matching fullTunnel().
    openTun();
    TunnelNetwork network(tun.ifIndex());
    network.apply(fullTunnel());

    // Both IPv6 addresses are set, link-local with /64 and global with /128, besides the IPv4 /32.
    EXPECT_EQ(addressesOf(tun.ifIndex()), (std::set<std::string>{"10.8.0.5/32", "fe80::5/64", "2001:db8:99::5/128"}));

    // Everything in the run's own table; main is untouched, no gateway is pinned anywhere.
    const std::string t = tun.name();
    // Every route of the run shares protocol 173 and table 17300; IPv4 metrics read 0 and IPv6
    // ones 1024, the kernel's default IPv6 metric.
    const std::string p = " proto 173 table 17300 metric ";
    // Besides the inclusions and the two exclusions as throws, fe80::/10 and ff00::/8 are thrown
    // to main, so link-local and multicast traffic keep their own links.
    std::set<std::string> expected = {
        "0.0.0.0/1 type 1" + p + "0 dev " + t,
        "128.0.0.0/1 type 1" + p + "0 dev " + t,
        "::/1 type 1" + p + "1024 dev " + t,
        "8000::/1 type 1" + p + "1024 dev " + t,
        "203.0.113.0/24 type 9" + p + "0",
        "2001:db8:77::/48 type 9" + p + "1024",
        "fe80::/10 type 9" + p + "1024",
        "ff00::/8 type 9" + p + "1024",
    };
    // Filtered by protocol, so the kernel's routes for the links are left out of the comparison.
    std::set<std::string> ours = routeTable(TunnelNetwork::kRouteProtocol);
    // The kernel gives IPv6 routes without a device the loopback one.
    std::set<std::string> withoutLo;
    // Copies each route by value so " dev lo" can be cut from the copy before it is compared.
    for (std::string route : ours) {
        if (auto at = route.find(" dev lo"); at != std::string::npos)
            route.erase(at);
        withoutLo.insert(route);
    }
    EXPECT_EQ(withoutLo, expected);
    // Kept only as context printed when the rule checks below fail.
    const std::string rulesNow = rules();
    for (const char* family : {"ip rule show", "ip -6 rule show"}) {
        // Filters each family's rules by priority, so only the one rule the tunnel adds has to
        // match.
        const std::string shown = output(std::string(family) + " priority 5730");
        // Traffic without the mark in its upper 16 bits looks up table 17300; marked traffic skips
        // the rule and falls through to main, which is how outer connections leave by the uplink.
        EXPECT_NE(shown.find("not from all fwmark 0x4f520000/0xffff0000 lookup 17300 proto 173"), std::string::npos)
            << family << ":\n" << rulesNow;
    }

    // One destination with its expected path for ordinary traffic (mark 0) and for traffic
    // carrying the run's mark.
    struct Probe {
        const char* destination;
        std::string unmarked; // the path of ordinary traffic
        std::string marked;   // the path of the outer connections
    };
    // The mark of a default-constructed PolicySlot, the slot a TunnelNetwork built from an ifindex
    // alone is expected to use.
    const std::uint32_t mark = host::PolicySlot{}.mark();
    for (const Probe& probe : {
             Probe{"8.8.8.8", "dev " + t, "dev v0 via 192.0.2.1"},
             Probe{"2001:4860::1", "dev " + t, "dev v0 via 2001:db8:1::1"},
             Probe{"fd00::1", "dev " + t, "dev v0 via 2001:db8:1::1"},
             // the gateway has no route of its own: only its mark keeps it out of the tunnel
             Probe{"198.18.0.1", "dev " + t, "dev v0 via 192.0.2.1"},
             Probe{"2001:db8:5::1", "dev " + t, "dev v0 via 2001:db8:1::1"},
             // exclusions leave our table for main
             Probe{"203.0.113.9", "dev v0 via 192.0.2.1", "dev v0 via 192.0.2.1"},
             Probe{"2001:db8:77:1::9", "dev v0 via 2001:db8:1::1", "dev v0 via 2001:db8:1::1"},
             // without ExcludeLocalSubnets the LAN is reached through the tunnel only
             Probe{"192.0.2.77", "dev " + t, "dev v0"},
             // link-local stays on its link
             Probe{"fe80::77 oif v0", "dev v0", "dev v0"},
         }) {
        // Mark 0 is the path of ordinary traffic.
        EXPECT_EQ(markedPath(probe.destination, 0), probe.unmarked) << probe.destination;
        // With the mark, the tunnel's rule does not match and main decides.
        EXPECT_EQ(markedPath(probe.destination, mark), probe.marked) << probe.destination << " marked";
    }

    // Must bring back the route table, the rules and the TUN link's addresses exactly as openTun
    // recorded them.
    network.restore();
    EXPECT_EQ(routeTable(), before);
    EXPECT_EQ(rules(), rulesBefore);
    EXPECT_TRUE(addressesOf(tun.ifIndex()).empty());
    // A second restore with nothing left to undo must change nothing and not fail.
    network.restore(); // twice is harmless
    EXPECT_EQ(routeTable(), before);
    EXPECT_EQ(rules(), rulesBefore);
}

// Changes made in main while the tunnel is up must not pull ordinary traffic out of it, yet the
// marked outer connections must follow the new default route.
TEST_F(TunnelNetworkTest, TheUplinkCanChangeUnderTheTunnelWithoutTakingTrafficOutOfIt)
{
    // Applies the standard full tunnel; the changes to main come after.
    openTun();
    TunnelNetwork network(tun.ifIndex());
    network.apply(fullTunnel());
    const std::uint32_t mark = host::PolicySlot{}.mark();
    // A more specific route on the uplink, as DHCP's classless static routes push: ordinary
    // traffic stays in the tunnel, in both families.
    ASSERT_EQ(std::system("ip route add 8.8.8.0/24 via 192.0.2.1 dev v0"), 0);
    // 2001:4860::/32 in main is more specific than ::/1, but the unmarked rule consults table
    // 17300 first, so the tunnel's /1 still wins.
    ASSERT_EQ(std::system("ip -6 route add 2001:4860::/32 via 2001:db8:1::1 dev v0"), 0);
    // Mark 0: ordinary traffic, expected in the tunnel despite the new /24 in main.
    EXPECT_EQ(markedPath("8.8.8.8", 0), "dev " + tun.name());
    EXPECT_EQ(markedPath("2001:4860::8888", 0), "dev " + tun.name());

    // Another router takes the uplink's default: the outer connections follow it at once.
    ASSERT_EQ(std::system("ip route replace default via 192.0.2.2 dev v0"), 0);
    // The replacement happens only in main; the tunnel's table holds no gateway, so nothing of the
    // tunnel's has to change for marked traffic to follow.
    ASSERT_EQ(std::system("ip -6 route replace default via 2001:db8:1::2 dev v0"), 0);
    // Marked lookups reach main and see the new router at once.
    EXPECT_EQ(markedPath("198.18.0.1", mark), "dev v0 via 192.0.2.2");
    EXPECT_EQ(markedPath("2001:db8:5::1", mark), "dev v0 via 2001:db8:1::2");
    // Unmarked traffic still goes into the tunnel after the change.
    EXPECT_EQ(markedPath("198.18.0.1", 0), "dev " + tun.name());
    // Only the rules are compared after restore, since the test itself changed main's routes.
    network.restore();
    EXPECT_EQ(rules(), rulesBefore);
}

// The error a UDP send to destination gets at once ("" when it was sent).
std::string sendError(const std::string& destination)
{
    // Only IPv6 destinations are handled; port 9 is an arbitrary target, since only whether the
    // send is refused matters.
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(9);
    // A "%link" suffix names the scope for link-local or multicast addresses; without it the scope
    // id stays 0.
    const auto percent = destination.find('%');
    if (percent != std::string::npos)
    {
        host::NetlinkSocket socket;
        nl_cache* links = nullptr;
        EXPECT_EQ(rtnl_link_alloc_cache(socket.get(), AF_UNSPEC, &links), 0);
        // Turns the link name after "%" into its ifindex for sin6_scope_id; "ff02::1%v0" sends on
        // v0.
        to.sin6_scope_id = static_cast<std::uint32_t>(rtnl_link_name2i(links, destination.substr(percent + 1).c_str()));
        nl_cache_free(links);
    }
    // substr(0, npos) is the whole text when there is no "%".
    EXPECT_EQ(inet_pton(AF_INET6, destination.substr(0, percent).c_str(), &to.sin6_addr), 1);
    const int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    const char payload[] = "leak?";
    // A UDP send that the routing lookup rejects fails right away, so the result comes back
    // without waiting on any reply.
    const bool sent = sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) >= 0;
    // errno is saved before close, which could change it.
    const int error = errno;
    close(fd);
    // Empty means the kernel accepted the datagram; otherwise the strerror text, compared against
    // strerror(EHOSTUNREACH) by the callers.
    return sent ? std::string() : std::strerror(error);
}

// With a gateway that carries only IPv4, a full tunnel must block IPv6 unless allowOtherFamily is
// set, and a split tunnel blocks nothing.
TEST_F(TunnelNetworkTest, AFullTunnelBlocksTheFamilyItDoesNotCarryUnlessAllowed)
{
    // IPv4 only, as a gateway without IPv6 gives it; the uplink has an IPv6 default route.
    platform::VpnStartArguments arguments = fullTunnel();
    // Removing every IPv6 address and route makes the tunnel carry IPv4 only, while the
    // namespace's IPv6 default via v0 stays.
    arguments.AssignedClientIpv6List.clear();
    arguments.RouteAssignment.Ipv6InclusionRoutes.clear();
    arguments.RouteAssignment.Ipv6ExclusionRoutes.clear();
    // Runs the blocked case first; each pass opens its own TUN and closes it at the end, so the
    // second pass starts from a fresh device.
    for (bool allow : {false, true}) {
        SCOPED_TRACE(allow);
        // Re-records the route and rule baseline for this pass.
        openTun();
        TunnelNetwork network(tun.ifIndex());
        host::NetworkOptions options;
        options.allowOtherFamily = allow;
        network.apply(arguments, options);
        // The blocked families are reported by name; with allowOtherFamily nothing is listed.
        EXPECT_EQ(network.blockedFamilies(), allow ? std::vector<std::string>{} : std::vector<std::string>{"IPv6"});
        if (allow) {
            // Allowed, IPv6 keeps using the uplink's default route.
            EXPECT_EQ(markedPath("2001:db8::1", 0), "dev v0 via 2001:db8:1::1");
            EXPECT_EQ(sendError("2001:db8::1"), "");
        } else {
            // An immediate error, not a time-out.
            EXPECT_EQ(output("ip -6 route get 2001:db8::1 2>&1"), "RTNETLINK answers: No route to host\n");
            // Blocking gives an immediate EHOSTUNREACH to the sender.
            EXPECT_EQ(sendError("2001:db8::1"), std::strerror(EHOSTUNREACH));
            // Even the other link's directly attached subnet is blocked, because
            // ExcludeLocalSubnets is off.
            EXPECT_EQ(sendError("2001:db8:2::77"), std::strerror(EHOSTUNREACH)) << "the LAN is not excluded here";
        }
        // Link-local, loopback and multicast are left alone.
        EXPECT_EQ(markedPath("fe80::1 oif v0", 0), "dev v0");
        // Loopback stays reachable in both passes.
        EXPECT_EQ(sendError("::1"), "");
        // Multicast on v0 still sends.
        EXPECT_EQ(sendError("ff02::1%v0"), "");
        // IPv4 goes into the tunnel whether IPv6 is blocked or not.
        EXPECT_EQ(markedPath("8.8.8.8", 0), "dev " + tun.name());
        network.restore();
        EXPECT_EQ(routeTable(), before);
        // Closed so the next pass's openTun makes a new device.
        tun.close();
    }

    // A split tunnel blocks nothing.
    openTun();
    // Reuses the IPv4-only arguments with a narrower inclusion.
    TunnelNetwork split(tun.ifIndex());
    platform::VpnStartArguments splitArguments = arguments;
    splitArguments.RouteAssignment.Ipv4InclusionRoutes = {route("10.0.0.0", 8)};
    split.apply(splitArguments);
    // A tunnel that does not take all of a family's traffic blocks no family.
    EXPECT_TRUE(split.blockedFamilies().empty());
    EXPECT_EQ(markedPath("2001:db8::1", 0), "dev v0 via 2001:db8:1::1");
    EXPECT_EQ(markedPath("8.8.8.8", 0), "dev v0 via 192.0.2.1");
    EXPECT_EQ(markedPath("10.1.2.3", 0), "dev " + tun.name());
}

// Sends one UDP datagram to `destination` and returns the first IP packet read from the TUN
// descriptor whose destination it is (other traffic of the link is passed over), or "" at the
// deadline.
std::string packetThroughTun(int tunFd, const std::string& destination)
{
    // The family is picked from the text: any ":" means IPv6.
    int family = destination.find(':') == std::string::npos ? AF_INET : AF_INET6;
    sockaddr_storage to{};
    socklen_t length = 0;
    // The destination address in network byte order, to match against the destination field of
    // each packet read.
    unsigned char want[16];
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&to);
        in->sin_family = AF_INET;
        in->sin_port = htons(9);
        EXPECT_EQ(inet_pton(AF_INET, destination.c_str(), &in->sin_addr), 1);
        // Only 4 of the 16 bytes are used for IPv4.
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
    // The socket is closed right after the send; the datagram has already been handed to routing.
    int sender = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(sender, 0);
    const char payload[] = "through the tunnel";
    EXPECT_EQ(sendto(sender, payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&to), length),
              static_cast<ssize_t>(sizeof payload))
        << std::strerror(errno);
    close(sender);

    // Ten seconds in all, however many unrelated packets are read and passed over on the way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // revents starts at 0; poll fills it in.
        pollfd ready{tunFd, POLLIN, 0};
        // The time left, recomputed each pass, so the wait shrinks as packets come and go.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamped to 0 so a deadline just passed gives a non-blocking poll instead of a negative
        // timeout, which would wait forever; a timeout or error ends the search.
        if (poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0)
            break;
        unsigned char packet[2048];
        // A 2048-byte buffer fits the MTUs these tests use.
        ssize_t got = read(tunFd, packet, sizeof packet);
        // A failed or empty read, such as EAGAIN on the non-blocking descriptor, just loops back
        // to poll.
        if (got <= 0)
            continue;
        // Without packet information the first byte is the IP header's version.
        int version = packet[0] >> 4;
        // The IPv4 destination is at bytes 16 to 19 of the header, after a check that at least the
        // 20-byte base header arrived.
        if (version == 4 && family == AF_INET && got >= 20 && std::memcmp(packet + 16, want, 4) == 0)
            return std::string(reinterpret_cast<char*>(packet), static_cast<std::size_t>(got));
        // The IPv6 destination follows the 8 fixed bytes and the 16-byte source, at offset 24; the
        // 40-byte fixed header must be there.
        if (version == 6 && family == AF_INET6 && got >= 40 && std::memcmp(packet + 24, want, 16) == 0)
            return std::string(reinterpret_cast<char*>(packet), static_cast<std::size_t>(got));
    }
    // Empty means nothing for this destination came within the deadline.
    return {};
}

TEST_F(TunnelNetworkTest, PacketsRoutedIntoTheTunnelArriveOnTheDescriptorAsBareIpPackets)
{
    // Uses the full tunnel, so both test destinations fall in one of the /1 inclusions.
    openTun();
    TunnelNetwork network(tun.ifIndex());
    network.apply(fullTunnel());
    struct Case {
        const char* destination;
        const char* source;
        int version;
    };
    // One destination per family, each paired with the client address the kernel should pick as
    // its source.
    for (const Case& c : {Case{"8.8.8.8", "10.8.0.5", 4}, Case{"2001:4860::8", "2001:db8:99::5", 6}}) {
        SCOPED_TRACE(c.destination);
        // Reads from the device's own descriptor, the same one an application would use to carry
        // packets.
        std::string packet = packetThroughTun(tun.fd(), c.destination);
        ASSERT_FALSE(packet.empty()) << "nothing for " << c.destination << " came out of the TUN device";
        EXPECT_EQ(packet[0] >> 4, c.version);
        // The client address is the packet's source.
        char text[INET6_ADDRSTRLEN] = {};
        // The source address sits at offset 12 in an IPv4 header and offset 8 in an IPv6 header.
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
    // The fourth case gives the same address twice and an upper-case spelling; each must be set
    // once. The third gives the full form and expects the short one.
    const std::vector<Case> cases = {
        {{"10.8.0.5"}, {}, {"10.8.0.5/32"}},
        {{}, {"fe80::5", "2001:db8:99::5"}, {"fe80::5/64", "2001:db8:99::5/128"}},
        {{}, {"2001:0db8:0099:0000:0000:0000:0000:0005"}, {"2001:db8:99::5/128"}},
        {{"10.8.0.5", "10.8.0.5"}, {"fe80::5", "FE80::5"}, {"10.8.0.5/32", "fe80::5/64"}},
        // Two link-local addresses share a prefix but are two addresses.
        {{}, {"fe80::5", "fe80::6"}, {"fe80::5/64", "fe80::6/64"}},
    };
    // One device for all cases; each case applies and restores in turn on it.
    openTun();
    for (const Case& c : cases) {
        platform::VpnStartArguments arguments;
        for (const std::string& text : c.ipv4)
            arguments.AssignedClientIpv4List.push_back(hostName(text));
        for (const std::string& text : c.ipv6)
            arguments.AssignedClientIpv6List.push_back(hostName(text));
        // A new TunnelNetwork per case, each restored before the next applies.
        TunnelNetwork network(tun.ifIndex());
        // No routes at all, only addresses, with default options.
        network.apply(arguments, {});
        EXPECT_EQ(addressesOf(tun.ifIndex()), c.expected);
        network.restore();
        EXPECT_TRUE(addressesOf(tun.ifIndex()).empty());
        EXPECT_EQ(routeTable(), before);
    }
}

// Local subnets of the other link must keep their paths with ExcludeLocalSubnets and go into the
// tunnel without it; refresh must follow address changes.
TEST_F(TunnelNetworkTest, ExcludeLocalSubnetsKeepsTheOtherLinksSubnetsOutsideInBothFamilies)
{
    // A local subnet without a route of its own, so only our route can keep it on v1.
    ASSERT_EQ(std::system("ip addr add 100.64.7.10/24 dev v1 noprefixroute"), 0);
    // noprefixroute keeps the kernel from adding a connected route, so before the tunnel
    // 2001:db8:3::/64 is reached by the default route.
    ASSERT_EQ(std::system("ip -6 addr add 2001:db8:3::10/64 dev v1 nodad noprefixroute"), 0);

    for (bool exclude : {true, false}) {
        SCOPED_TRACE(exclude);
        // Paths are recorded before the TUN is opened, to compare against once the tunnel is up.
        std::map<std::string, std::string> pathsBefore;
        for (const char* destination : {"192.0.2.77", "2001:db8:2::77", "100.64.7.20", "2001:db8:3::20"})
            pathsBefore[destination] = hostOnly(pathTo(destination));
        // v1's subnet is reached directly by its connected route, with no gateway.
        EXPECT_EQ(pathsBefore["2001:db8:2::77"], "v1");
        openTun();
        platform::VpnStartArguments arguments = fullTunnel();
        // Inclusions more specific than the local subnets: only ExcludeLocalSubnets keeps those out.
        arguments.RouteAssignment.Ipv4InclusionRoutes.push_back(route("192.0.2.0", 25));
        // A /80 inside 2001:db8:2::/64, more specific than the local subnet.
        arguments.RouteAssignment.Ipv6InclusionRoutes.push_back(route("2001:0db8:0002:0000:0000:0000:0000:0000", 80));
        // The only option that differs between the two passes.
        arguments.RouteAssignment.ExcludeLocalSubnets = exclude;
        TunnelNetwork network(tun.ifIndex());
        network.apply(arguments);

        // The TUN link's name, expected as the path of tunneled destinations.
        const std::string t = tun.name();
        // Excluded, a local subnet goes as it went before the tunnel (100.64.7.0/24 has no route
        // of its own: by the default route); otherwise into the tunnel.
        for (const char* destination : {"192.0.2.77", "2001:db8:2::77", "100.64.7.20", "2001:db8:3::20"})
            EXPECT_EQ(hostOnly(pathTo(destination)), exclude ? pathsBefore.at(destination) : t) << destination;
        // Outside the local subnets nothing changes.
        EXPECT_EQ(pathTo("8.8.8.8"), t);
        // The rest of a local subnet: reached directly, or through the tunnel only.
        EXPECT_EQ(pathTo("192.0.2.200"), exclude ? "v0" : t);

        // The subnets follow the links' addresses at each refresh.
        ASSERT_EQ(std::system("ip addr add 100.64.9.10/24 dev v1 noprefixroute"), 0);
        ASSERT_EQ(std::system("ip addr del 100.64.7.10/24 dev v1"), 0);
        // refresh reports what it changed; the test expects two entries when excluding, matching
        // the one subnet that appeared and the one that went, and none without exclusion.
        const std::vector<std::string> changes = network.refresh();
        // Without exclusion there are no subnet routes to track, so nothing changes.
        EXPECT_EQ(changes.size(), exclude ? 2u : 0u);
        // The new subnet has no connected route either, so excluded it reaches main and its
        // default route.
        EXPECT_EQ(hostOnly(pathTo("100.64.9.20")), exclude ? "v0 via 192.0.2.1" : t);
        // Once its address is gone, the old subnet falls back into the tunnel in both passes.
        EXPECT_EQ(pathTo("100.64.7.20"), t);
        // Restores the starting addresses for the next pass.
        ASSERT_EQ(std::system("ip addr add 100.64.7.10/24 dev v1 noprefixroute"), 0);
        ASSERT_EQ(std::system("ip addr del 100.64.9.10/24 dev v1"), 0);

        // Restore must also take away the subnet routes refresh put in.
        network.restore();
        EXPECT_EQ(routeTable(), before);
        // Closed so the next pass's openTun records a new baseline.
        tun.close();
    }
}

// Duplicates, an inclusion equal to or inside an exclusion, an inclusion of the gateway, and an
// exclusion with nowhere to go must all apply.
TEST_F(TunnelNetworkTest, RouteListsThatOverlapStillApply)
{
    struct Case {
        const char* name;
        std::function<void(platform::VpnStartArguments&)> change;
        const char* beforeApply; // a command that shapes the namespace first, or nullptr
        const char* destination;
        std::string expectedPath; // "tun" for the TUN link
    };
    // The last case deletes main's IPv4 default route and nothing puts it back, so it must stay
    // last or it would change the earlier cases' paths.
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
        {"an inclusion inside an exclusion stays in the tunnel, as the more specific route",
         [](auto& a) { a.RouteAssignment.Ipv4InclusionRoutes.push_back(route("203.0.113.128", 25)); }, nullptr,
         "203.0.113.200", "tun"},
        {"an inclusion of the gateway itself does not take its marked connection into the tunnel",
         [](auto& a) { a.RouteAssignment.Ipv6InclusionRoutes.push_back(route("2001:0db8:0005:0000:0000:0000:0000:0001", 128)); },
         nullptr, "2001:db8:5::1", "marked: dev v0 via 2001:db8:1::1"},
        {"an exclusion without any route outside is not sent into the tunnel",
         [](auto&) {}, "ip route del default", "203.0.113.9", "unreachable"},
    };
    // Each case gets its own TUN device, tunnel and baseline.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs before openTun, so the change is part of the baseline restore is checked against.
        if (c.beforeApply) {
            ASSERT_EQ(std::system(c.beforeApply), 0) << c.beforeApply;
        }
        // Records the baseline after any beforeApply change.
        openTun();
        platform::VpnStartArguments arguments = fullTunnel();
        c.change(arguments);
        TunnelNetwork network(tun.ifIndex());
        network.apply(arguments);
        // "marked: " is 8 characters; substr(8) leaves the expected path of marked traffic, such
        // as "dev v0 via 2001:db8:1::1".
        if (c.expectedPath.rfind("marked: ", 0) == 0)
            EXPECT_EQ(markedPath(c.destination, host::PolicySlot{}.mark()), c.expectedPath.substr(8));
        else
            EXPECT_EQ(hostOnly(pathTo(c.destination)), c.expectedPath == "tun" ? tun.name() : c.expectedPath);
        // Whatever the case added, the /1 inclusions still take ordinary traffic into the tunnel.
        EXPECT_EQ(pathTo("8.8.8.8"), tun.name());
        // The baseline, not the case's own change, is what restore must bring back.
        network.restore();
        EXPECT_EQ(routeTable(), before);
        // The next case opens a new device.
        tun.close();
    }
}

// Each bad input or clash must make apply throw NetworkError with a message naming the cause, and
// leave routes, rules and addresses as they were.
TEST_F(TunnelNetworkTest, FailureNamesTheCauseAndLeavesNothingBehind)
{
    struct Case {
        const char* name;
        std::function<void(platform::VpnStartArguments&)> change;
        const char* setUp;    // makes the clash, or nullptr
        const char* tearDown; // takes it away again
        std::vector<std::string> expectedInMessage;
    };
    // The first three cases are bad input; the last four set up something that holds the rule
    // priority 5730, table 17300 or mark 0x4f520000 before apply.
    const std::vector<Case> cases = {
        {"bad IPv6 client address",
         [](auto& a) { a.AssignedClientIpv6List.push_back(hostName("2001:db8::zz")); }, nullptr, nullptr,
         {"invalid IPv6 client address '2001:db8::zz'"}},
        {"prefix longer than the address",
         [](auto& a) { a.RouteAssignment.Ipv4ExclusionRoutes.push_back(route("10.0.0.0", 33)); }, nullptr, nullptr,
         {"invalid IPv4 exclusion route '10.0.0.0/33'"}},
        {"IPv6 text in an IPv4 list",
         [](auto& a) { a.RouteAssignment.Ipv4InclusionRoutes.push_back(route("2001:db8::", 32)); }, nullptr, nullptr,
         {"invalid IPv4 inclusion route '2001:db8::/32'"}},
        // Someone else's rules and tables are never touched.
        {"another rule at our priority", [](auto&) {}, "ip rule add priority 5730 lookup 100",
         "ip rule del priority 5730", {"routing rule priority 5730 is in use", "nothing was changed"}},
        {"another rule for our table", [](auto&) {}, "ip -6 rule add priority 100 lookup 17300",
         "ip -6 rule del priority 100", {"routing table 17300 is in use (by the rule at priority 100)"}},
        {"a route in our table", [](auto&) {}, "ip route add 10.9.0.0/16 dev v0 table 17300",
         "ip route flush table 17300", {"routing table 17300 is in use (it holds 10.9.0.0/16)"}},
        {"another rule for our mark", [](auto&) {}, "ip rule add priority 200 fwmark 0x4f520000 lookup main",
         "ip rule del priority 200", {"firewall mark 0x4f520000 is in use (by the rule at priority 200)"}},
    };
    // One device for all cases; a failed apply must leave its addresses empty.
    openTun();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setUp) {
            ASSERT_EQ(std::system(c.setUp), 0) << c.setUp;
        }
        // Taken after setUp, so the clash itself counts as the state apply must leave alone.
        const std::set<std::string> routesThen = routeTable();
        const std::string rulesThen = rules();
        platform::VpnStartArguments arguments = fullTunnel();
        c.change(arguments);
        TunnelNetwork network(tun.ifIndex());
        // Any exception other than NetworkError escapes the try and fails the test.
        try {
            network.apply(arguments);
            ADD_FAILURE() << "apply succeeded";
        } catch (const host::NetworkError& error) {
            for (const std::string& part : c.expectedInMessage)
                EXPECT_NE(std::string(error.what()).find(part), std::string::npos) << error.what();
        }
        // Whatever apply did before failing must be gone again.
        EXPECT_EQ(routeTable(), routesThen);
        EXPECT_EQ(rules(), rulesThen);
        EXPECT_TRUE(addressesOf(tun.ifIndex()).empty());
        // Removes the clash so the next case starts from the baseline, which the two checks below
        // confirm.
        if (c.tearDown) {
            ASSERT_EQ(std::system(c.tearDown), 0) << c.tearDown;
        }
        EXPECT_EQ(routeTable(), before);
        EXPECT_EQ(rules(), rulesBefore);
    }
}

TEST_F(TunnelNetworkTest, AFailureAfterRoutesWereAddedTakesThemAllBackAndNamesTheStep)
{
    // One device; its IPv6 is turned off next.
    openTun();
    // The IPv6 routes into a link without IPv6 fail, after the IPv4 address and routes are in.
    ASSERT_EQ(std::system(("sysctl -qw net.ipv6.conf." + tun.name() + ".disable_ipv6=1").c_str()), 0);
    // IPv6 routes stay in the arguments, so the failure comes when routes are added into a link
    // without IPv6.
    platform::VpnStartArguments arguments = fullTunnel();
    // Without IPv6 client addresses, address setup cannot be the step that fails.
    arguments.AssignedClientIpv6List.clear();
    TunnelNetwork network(tun.ifIndex());
    // Adds the IPv4 address and routes first, then fails on the first IPv6 route and must roll
    // back.
    try {
        network.apply(arguments);
        ADD_FAILURE() << "apply succeeded";
    } catch (const host::NetworkError& error) {
        EXPECT_NE(std::string(error.what()).find("cannot add route ::/1 dev " + tun.name() + " table 17300: "),
                  std::string::npos)
            << error.what();
    }
    // Nothing added before the failing step may remain.
    EXPECT_EQ(routeTable(), before);
    EXPECT_EQ(rules(), rulesBefore);
    EXPECT_TRUE(addressesOf(tun.ifIndex()).empty());
}

// Runs a tunnel in a child process that then dies without restoring, as a killed run does.
void runAndDie(unsigned slot)
{
    // The child shares the test's namespace, so what it leaves behind is visible to the parent.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // Only the child runs this block; status stays 1 unless apply returns.
    if (child == 0) {
        int status = 1;
        try {
            TunDevice device = TunDevice::open();
            device.configure(1400);
            // Allocated with new and never deleted, so the TunnelNetwork's destructor never runs;
            // the TunDevice local is destroyed at the end of the try block.
            auto* network = new TunnelNetwork(device.ifIndex(), host::PolicySlot{slot});
            network->apply(fullTunnel());
            status = 0;
        } catch (...) {
        }
        // _exit leaves without running static destructors or atexit handlers, so the child's copy
        // of the test framework does nothing further.
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A non-zero exit means open, configure or apply threw, so there is nothing for the leftover
    // checks to find.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the killed run did not apply";
}

// Runs in slots 0 and 1 die without restoring; removeLeftovers must take only what live slots do
// not hold.
TEST_F(TunnelNetworkTest, LeftoversOfAKilledRunAreRemovedAndThoseOfALiveSlotKept)
{
    // Opened and closed right away: only to record what the namespace looks like with no device.
    openTun();
    // Closed so the killed runs make their own devices.
    tun.close();
    const std::set<std::string> clean = routeTable();
    const std::string cleanRules = rules();
    // The device goes with the run, and the routes into it; the throw routes and the rules stay.
    runAndDie(0);
    // Slot 1 uses priority 5731 and table 17301, as the checks below show.
    runAndDie(1);
    // An older run's route in main, which no slot tells apart.
    ASSERT_EQ(std::system("ip route add 203.0.113.0/24 via 192.0.2.1 proto 173"), 0);
    // 9 = two runs of 4 throw routes each, left after their devices took the 4 device routes with
    // them, plus the route added in main.
    EXPECT_EQ(routeTable(TunnelNetwork::kRouteProtocol).size(), 9u);
    // The dead runs' rules are still there.
    EXPECT_NE(rules(), cleanRules);

    // Slot 1 belongs to a live run: its table and rules stay, and so does the unowned route.
    EXPECT_EQ(TunnelNetwork::removeLeftovers({1}, false), 6u);
    // Slot 0 lost its 4 throw routes and its IPv4 and IPv6 rules (6 in all); 5 remain, slot 1's 4
    // routes and the route in main.
    EXPECT_EQ(routeTable(TunnelNetwork::kRouteProtocol).size(), 5u);
    // Slot 0's rule is gone.
    EXPECT_EQ(output("ip rule show priority 5730"), "");
    // Slot 1's rules, both families, are kept.
    EXPECT_NE(output("ip rule show priority 5731").find("lookup 17301"), std::string::npos);
    EXPECT_NE(output("ip -6 rule show priority 5731").find("lookup 17301"), std::string::npos);

    // No live slot and true as the second argument: slot 1's 4 routes and 2 rules plus the unowned
    // route in main, 7 in all.
    EXPECT_EQ(TunnelNetwork::removeLeftovers({}, true), 7u);
    EXPECT_EQ(routeTable(), clean);
    EXPECT_EQ(rules(), cleanRules);
    // A second call finds nothing to remove.
    EXPECT_EQ(TunnelNetwork::removeLeftovers({}, true), 0u);

    // And a new run starts from the clean table.
    openTun();
    // After cleanup, a run in the default slot applies without clashing.
    TunnelNetwork network(tun.ifIndex());
    network.apply(fullTunnel());
    // A full tunnel's 8 routes, none left over from the killed runs.
    EXPECT_EQ(routeTable(TunnelNetwork::kRouteProtocol).size(), 8u);
    network.restore();
    EXPECT_EQ(routeTable(), before);
}

// With mainTable set, routes go into main (table 254), no rule is added and no family is blocked.
TEST_F(TunnelNetworkTest, ARouterPutsItsRoutesIntoMainWithNoRuleAndNothingBlocked)
{
    openTun();
    platform::VpnStartArguments arguments;
    arguments.AssignedClientIpv4List = {hostName("10.10.0.1")};
    arguments.RouteAssignment.Ipv4InclusionRoutes = {route("10.10.0.0", 24)};
    TunnelNetwork network(tun.ifIndex());
    host::NetworkOptions options;
    // Puts the routes into the main table instead of the tunnel's own table.
    options.mainTable = true;
    network.apply(arguments, options);
    // The inclusion lands in table 254 as the only route tagged with the tunnel's protocol.
    EXPECT_EQ(routeTable(TunnelNetwork::kRouteProtocol),
              (std::set<std::string>{"10.10.0.0/24 type 1 proto 173 table 254 metric 0 dev " + tun.name()}));
    // No policy rule at any priority.
    EXPECT_EQ(rules(), rulesBefore);
    // IPv6 is untouched: no IPv6 routes were given and nothing blocks it.
    EXPECT_EQ(markedPath("2001:db8::1", 0), "dev v0 via 2001:db8:1::1");
    network.restore();
    EXPECT_EQ(routeTable(), before);
}

} // namespace

// restoreMissing must put back only the run's own routes and rules that were deleted, report each
// one, and leave anything else in the table alone.
TEST_F(TunnelNetworkTest, RoutesAndRulesSomeoneDeletesArePutBackAndNothingElse)
{
    openTun();
    TunnelNetwork network(tun.ifIndex());
    network.apply(fullTunnel());
    // The run's routes and the rules right after apply: what restoreMissing must return to.
    const std::set<std::string> applied = routeTable(TunnelNetwork::kRouteProtocol);
    const std::string rulesApplied = rules();
    // On an untouched state it reports nothing.
    EXPECT_TRUE(network.restoreMissing().empty()) << "nothing was deleted, nothing is put back";

    struct Case {
        const char* name;
        const char* command;
        std::size_t putBack;
    };
    // Each case deletes one or two of the run's entries; putBack is how many restoreMissing must
    // report.
    const Case cases[] = {
        {"a route into the tunnel", "ip route del 0.0.0.0/1 table 17300", 1},
        {"an IPv6 route into the tunnel and a throw route",
         "ip -6 route del 8000::/1 table 17300 && ip route del throw 203.0.113.0/24 table 17300", 2},
        {"the IPv4 rule", "ip rule del priority 5730", 1},
        {"the IPv6 rule and an IPv6 throw route",
         "ip -6 rule del priority 5730 && ip -6 route del throw 2001:db8:77::/48 table 17300", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(std::system(c.command), 0) << c.command;
        // Guards that the command really changed something before restoreMissing is checked.
        EXPECT_TRUE(routeTable(TunnelNetwork::kRouteProtocol) != applied || rules() != rulesApplied);
        // Exactly the deleted entries are put back and reported.
        EXPECT_EQ(network.restoreMissing().size(), c.putBack);
        EXPECT_EQ(routeTable(TunnelNetwork::kRouteProtocol), applied);
        EXPECT_EQ(rules(), rulesApplied);
    }
    // A route of someone else's in our table is not ours to judge.
    ASSERT_EQ(std::system("ip route add 100.64.0.0/10 dev v1 table 17300"), 0);
    // A foreign route in table 17300 is neither removed nor reported.
    EXPECT_TRUE(network.restoreMissing().empty());
    ASSERT_EQ(std::system("ip route del 100.64.0.0/10 dev v1 table 17300"), 0);

    // What was put back goes with the rest.
    network.restore();
    // Restore takes entries put back by restoreMissing along with the rest.
    EXPECT_EQ(routeTable(), before);
    EXPECT_EQ(rules(), rulesBefore);
}
