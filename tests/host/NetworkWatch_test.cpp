// The network watch: the changes it reports, and the paths it looks up with and without a mark.
// Each test runs in a network namespace of its own with a veth pair as the machine's links.

#include "NetworkWatch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

using host::IpAddress;
using host::NetworkChanges;
using host::NetworkWatch;
using host::RoutePath;

namespace {

IpAddress address(const std::string& text)
{
    IpAddress out;
    out.family = text.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    // EXPECT rather than ASSERT, because an ASSERT cannot return from a function with a value. A
    // bad literal is still recorded as a failure, with the offending text.
    EXPECT_EQ(::inet_pton(out.family, text.c_str(), out.bytes), 1) << text;
    return out;
}

// The text form used by the table of expected paths. An empty optional prints as "no route", so a
// missing path compares like any other string.
std::string describe(const std::optional<RoutePath>& path) { return path ? path->text() : "no route"; }

// The ASSERT returns only from this helper. The calling test goes on with the failure recorded,
// and the failing command is shown.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

class NetworkWatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The root check comes first, so a machine without privileges skips with a clear reason
        // instead of failing at unshare.
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root (CAP_NET_ADMIN) to make a private network namespace";
        // Moves the calling thread into a fresh network namespace holding only a loopback link.
        // Every link, address and route below exists only there and is gone when the process ends.
        if (::unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "cannot make a private network namespace: " << std::strerror(errno);
        // DAD is switched off both by sysctl and by nodad, so IPv6 addresses are usable at once
        // rather than tentative. v0 carries both default routes; v1 is a second link for the
        // marked table and for change events.
        for (const char* command : {
                 "sysctl -qw net.ipv6.conf.default.accept_dad=0",
                 "sysctl -qw net.ipv6.conf.all.accept_dad=0",
                 "ip link set lo up",
                 "ip link add v0 type veth peer name p0",
                 "ip link add v1 type veth peer name p1",
                 "ip link set p0 up",
                 "ip link set p1 up",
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

    // Gathers what the watch reports until `enough` holds, with a generous deadline.
    static NetworkChanges gather(NetworkWatch& watch, const std::function<bool(const NetworkChanges&)>& enough)
    {
        // Flags are ORed and index sets are merged, because one change may arrive spread over
        // several drains.
        NetworkChanges all;
        // The 200 ms poll timeout lets the loop re-check the 20 s deadline even when the watch
        // stays silent.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!enough(all) && std::chrono::steady_clock::now() < end) {
            pollfd readable{watch.fd(), POLLIN, 0};
            // A timeout or a poll error just loops back to the deadline check; drain is called
            // only when the descriptor is readable.
            if (::poll(&readable, 1, 200) <= 0)
                continue;
            const NetworkChanges some = watch.drain();
            all.links = all.links || some.links;
            all.addresses = all.addresses || some.addresses;
            all.routes = all.routes || some.routes;
            all.rules = all.rules || some.rules;
            all.overflow = all.overflow || some.overflow;
            all.deletedFromTables.insert(some.deletedFromTables.begin(), some.deletedFromTables.end());
            all.changedLinks.insert(some.changedLinks.begin(), some.changedLinks.end());
        }
        return all;
    }
};

TEST_F(NetworkWatchTest, EachKindOfChangeIsReportedAndNothingWhenNothingChanged)
{
    // The watch is made before any command runs, so each change below happens after it began
    // listening.
    NetworkWatch watch;
    // Nothing has changed since the watch began: a drain finds nothing and does not block.
    EXPECT_FALSE(watch.drain().any());

    // The index is read before the link goes down; the down case and the linkRunning checks use
    // it.
    const int v1 = static_cast<int>(::if_nametoindex("v1"));
    struct Case {
        const char* name;
        std::string command;
        std::function<bool(const NetworkChanges&)> seen;
    };
    // The cases run in order on one watch, and each gather starts from an empty NetworkChanges, so
    // a case sees only what arrives after its own command. The table-100 route is added and
    // deleted in one command, so deletedFromTables must hold 100 from the deletion.
    const Case cases[] = {
        {"an IPv4 address added", "ip addr add 100.64.7.10/24 dev v1",
         [](const NetworkChanges& c) { return c.addresses; }},
        {"an IPv6 address removed", "ip -6 addr del 2001:db8:2::10/64 dev v1",
         [](const NetworkChanges& c) { return c.addresses; }},
        {"a route deleted from table 100", "ip route add 203.0.113.0/24 dev v1 table 100 && "
                                           "ip route del 203.0.113.0/24 dev v1 table 100",
         [](const NetworkChanges& c) { return c.routes && c.deletedFromTables.contains(100); }},
        {"an IPv6 route added", "ip -6 route add 2001:db8:77::/48 via 2001:db8:1::1",
         [](const NetworkChanges& c) { return c.routes; }},
        {"a rule added", "ip rule add fwmark 0x10 lookup 100 priority 100",
         [](const NetworkChanges& c) { return c.rules; }},
        {"an IPv6 rule added", "ip -6 rule add fwmark 0x10 lookup 100 priority 100",
         [](const NetworkChanges& c) { return c.rules; }},
        {"a link down", "ip link set v1 down",
         [v1](const NetworkChanges& c) { return c.links && c.changedLinks.contains(v1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(c.command);
        // gather returns as soon as the case's predicate holds, so a case that passes takes only
        // as long as the kernel takes to report.
        const NetworkChanges changes = gather(watch, c.seen);
        EXPECT_TRUE(c.seen(changes));
        // overflow would mean the watch lost events. No case here makes enough changes to cause
        // that.
        EXPECT_FALSE(changes.overflow);
    }
    // v1 was set down by the last case, so it must not count as running; v0 is untouched and up.
    EXPECT_FALSE(NetworkWatch::linkRunning(v1));
    EXPECT_TRUE(NetworkWatch::linkRunning(static_cast<int>(::if_nametoindex("v0"))));
    // A link whose peer is down has no carrier: not running either.
    run("ip link set v1 up && ip link set p1 down");
    EXPECT_FALSE(NetworkWatch::linkRunning(v1));
    // An index no link has gives false rather than an error.
    EXPECT_FALSE(NetworkWatch::linkRunning(999999));
}

TEST_F(NetworkWatchTest, APathIsLookedUpAsPacketsWithTheMarkWouldTakeIt)
{
    // Marked packets have a table of their own, by the second link.
    for (const char* command : {
             "ip rule add fwmark 0x4f520000/0xffff0000 lookup 100 priority 100",
             "ip -6 rule add fwmark 0x4f520000/0xffff0000 lookup 100 priority 100",
             "ip route add default via 198.51.100.1 table 100",
             "ip -6 route add default via 2001:db8:2::1 table 100",
             "ip route add unreachable 203.0.113.0/24 table 100",
         })
        run(command);
    struct Case {
        const char* destination;
        std::uint32_t mark;
        const char* path;
    };
    const Case cases[] = {
        {"8.8.8.8", 0, "dev v0 src 192.0.2.10 via 192.0.2.1"},
        {"8.8.8.8", 0x4f520003, "dev v1 src 198.51.100.10 via 198.51.100.1"},
        {"2001:4860::8888", 0, "dev v0 src 2001:db8:1::10 via 2001:db8:1::1"},
        {"2001:4860::8888", 0x4f520000, "dev v1 src 2001:db8:2::10 via 2001:db8:2::1"},
        // On the link: no next hop.
        {"192.0.2.1", 0, "dev v0 src 192.0.2.10"},
        // A mark outside the rule's mask is not ours.
        {"8.8.8.8", 0x10, "dev v0 src 192.0.2.10 via 192.0.2.1"},
        {"203.0.113.5", 0x4f520000, "no route"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.destination) + " mark " + std::to_string(c.mark));
        // Each lookup runs with its case's mark, so the same destination can resolve by the main
        // table or by table 100.
        EXPECT_EQ(describe(NetworkWatch::pathTo(address(c.destination), c.mark)), c.path);
    }
    // The machine's own addresses, and others.
    EXPECT_TRUE(NetworkWatch::isLocalAddress(address("192.0.2.10")));
    EXPECT_TRUE(NetworkWatch::isLocalAddress(address("2001:db8:2::10")));
    EXPECT_FALSE(NetworkWatch::isLocalAddress(address("192.0.2.11")));
    EXPECT_FALSE(NetworkWatch::isLocalAddress(address("2001:db8:2::11")));
    // A default-constructed IpAddress is not taken as one of the machine's addresses.
    EXPECT_FALSE(NetworkWatch::isLocalAddress(IpAddress{}));
    // After the address is removed it no longer counts as local, so the answer is read fresh from
    // the kernel each time and not cached.
    run("ip addr del 198.51.100.10/24 dev v1");
    EXPECT_FALSE(NetworkWatch::isLocalAddress(address("198.51.100.10")));

    // With the uplink's routes gone, there is no path at all.
    run("ip route del default via 192.0.2.1");
    // With v0's IPv4 default route gone and no rule for an unmarked packet, the main table has no
    // path to 8.8.8.8.
    EXPECT_EQ(describe(NetworkWatch::pathTo(address("8.8.8.8"), 0)), "no route");
    // An address with no family set gives no route rather than an error.
    EXPECT_EQ(describe(NetworkWatch::pathTo(IpAddress{}, 0)), "no route");
}

TEST(IpAddress, ASocketsAddressIsReadAsThePeerItTalksTo)
{
    sockaddr_storage storage{};
    // sockaddr_storage is large enough for any family. It is written through the IPv6 view, as a
    // dual-stack socket would fill it.
    auto& six = reinterpret_cast<sockaddr_in6&>(storage);
    six.sin6_family = AF_INET6;
    ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:192.0.2.1", &six.sin6_addr), 1);
    // A dual-stack socket's v4-mapped peer is the IPv4 address a route lookup needs.
    const std::optional<IpAddress> mapped = IpAddress::fromSockaddr(storage);
    ASSERT_TRUE(mapped.has_value());
    // The v4-mapped form is unwrapped: the result carries AF_INET and the four IPv4 bytes, not the
    // IPv6 form.
    EXPECT_EQ(mapped->family, AF_INET);
    EXPECT_EQ(mapped->text(), "192.0.2.1");
    ASSERT_EQ(::inet_pton(AF_INET6, "2001:db8::1", &six.sin6_addr), 1);
    EXPECT_EQ(IpAddress::fromSockaddr(storage)->text(), "2001:db8::1");
    // A mapped IPv4 address and a real IPv6 address compare unequal, so families are part of the
    // comparison.
    EXPECT_FALSE(*mapped == *IpAddress::fromSockaddr(storage));
    storage.ss_family = AF_UNIX;
    // Families other than IPv4 and IPv6 yield an empty optional.
    EXPECT_FALSE(IpAddress::fromSockaddr(storage).has_value());
}

} // namespace
