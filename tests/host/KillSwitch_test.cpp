// The kill switch's nftables table: the text it generates, what it lets out and what it drops
// (seen by a sender as EPERM, so no timing is involved), its removal, and what a dead run left.
// The kernel-facing tests run in a network namespace of their own and skip when not root.

#include "KillSwitch.h"
#include "LinuxVpnChannel.h"
#include "TunDevice.h"

#include "platform/PlatformException.h"
#include "platform/TextUtf.h"

#pragma push_macro("_GNU_SOURCE")
#undef _GNU_SOURCE
#include <nftables/libnftables.h>
#pragma pop_macro("_GNU_SOURCE")

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using host::KillSwitch;
using host::KillSwitchError;
using host::KillSwitchRules;

namespace {

// The ruleset accepts packets whose mark, masked, equals kMark. For example, kMark | 7 masked
// gives 0x4f520000 and passes, while 0x1234 masked gives 0 and is dropped.
constexpr std::uint32_t kMark = 0x4f520000;
constexpr std::uint32_t kMask = 0xffff0000;

// The slot picks the table's name, orvvpn_<slot>; slot 3 gives inet orvvpn_3 in the first test.
KillSwitchRules rulesOf(std::vector<std::string> allowed, unsigned slot = 0, std::string device = "orv0")
{
    KillSwitchRules rules;
    rules.slot = slot;
    rules.tunnelDevice = std::move(device);
    rules.mark = kMark;
    rules.markMask = kMask;
    rules.allowed = std::move(allowed);
    return rules;
}

// Runs a shell command and returns its standard output, or an empty string when popen fails; used
// to read nft and ip state.
std::string output(const std::string& command)
{
    std::string text;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (fgets(buffer, sizeof buffer, pipe))
            text += buffer;
        pclose(pipe);
    }
    return text;
}

// The lines of one chain of the generated text, trimmed.
std::vector<std::string> chainLines(const std::string& ruleset, const std::string& chain)
{
    std::vector<std::string> out;
    const auto start = ruleset.find("chain " + chain + " {");
    if (start == std::string::npos)
        return out;
    const auto end = ruleset.find("\n\t}\n", start);
    std::size_t at = ruleset.find('\n', start) + 1;
    while (at < end) {
        std::size_t next = ruleset.find('\n', at);
        std::string line = ruleset.substr(at, next - at);
        line.erase(0, line.find_first_not_of('\t'));
        if (!line.empty())
            out.push_back(line);
        at = next + 1;
    }
    return out;
}

// Returns -1 when the line is absent, so an EXPECT_GT(at, last) check also fails for a missing
// line.
int indexOf(const std::vector<std::string>& lines, const std::string& line)
{
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == line)
            return static_cast<int>(i);
    return -1;
}

TEST(KillSwitchRuleset, WhatPassesAndInWhichOrder)
{
    struct Case {
        const char* name;
        std::vector<std::string> allowed;
        // Lines of the output chain that must be there, in this order.
        std::vector<std::string> ordered;
        // Lines that must not be there.
        std::vector<std::string> absent;
    };
    const std::string device = "oifname \"orv0\" accept";
    const std::string mark = "meta mark & 0xffff0000 == 0x4f520000 accept";
    // Each case gives the allowed subnets, the output-chain lines that must appear in that order,
    // and fragments that must not appear anywhere in the text.
    const std::vector<Case> cases = {
        {"IPv4-only full tunnel, no local subnets",
         {},
         {"oifname \"lo\" accept", device, mark, "udp sport 68 udp dport 67 accept", "udp dport 53 counter reject with icmpx admin-prohibited",
          "tcp dport 53 counter reject with tcp reset", "meta l4proto tcp counter reject with tcp reset",
          "counter reject with icmpx admin-prohibited"},
         {"ip daddr", "ip6 daddr"}},
        {"IPv6 neighbour discovery and DHCPv6 on the uplink",
         {},
         {mark, "udp sport 546 udp dport 547 accept",
          "icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } ip6 hoplimit 255 accept",
          "counter reject with icmpx admin-prohibited"},
         {}},
        {"local subnets allowed, host bits cleared, duplicates once",
         {"198.51.100.10/24", "198.51.100.0/24", "2001:db8:2::10/64", "203.0.113.0/24"},
         {"udp dport 53 counter reject with icmpx admin-prohibited", "tcp dport 53 counter reject with tcp reset",
          "ip daddr { 198.51.100.0/24, 203.0.113.0/24 } accept", "ip6 daddr { 2001:db8:2::/64 } accept",
          "counter reject with icmpx admin-prohibited"},
         {}},
        {"DNS is dropped before any subnet is allowed",
         {"10.0.0.0/8"},
         {device, "udp dport 53 counter reject with icmpx admin-prohibited", "ip daddr { 10.0.0.0/8 } accept"},
         {"ip6 daddr"}},
        {"a fully written IPv6 exclusion",
         {"2001:0db8:0077:0000:0000:0000:0000:0000/48"},
         {"ip6 daddr { 2001:db8:77::/48 } accept"},
         {"ip daddr"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses slot 3, so every text must name table inet orvvpn_3.
        const std::string text = host::killSwitchRuleset(rulesOf(c.allowed, 3));
        // rfind at position 0 is a prefix check. Because the table is added before it is deleted,
        // the delete has a table to remove whether or not one existed.
        EXPECT_EQ(text.rfind("add table inet orvvpn_3\ndelete table inet orvvpn_3\ntable inet orvvpn_3 {\n", 0), 0u)
            << text;
        const std::vector<std::string> out = chainLines(text, "output");
        ASSERT_FALSE(out.empty()) << text;
        // The chain's first line is its base-chain header, which drops whatever no rule accepts.
        EXPECT_EQ(out.front(), "type filter hook output priority filter; policy drop;");
        // last holds the highest index matched so far, so each expected line must come after the
        // one before it. A missing line (-1) or a line out of order fails the check.
        int last = -1;
        for (const std::string& line : c.ordered) {
            const int at = indexOf(out, line);
            EXPECT_GT(at, last) << "missing or out of order: " << line << "\n" << text;
            last = std::max(last, at);
        }
        for (const std::string& fragment : c.absent)
            EXPECT_EQ(text.find(fragment), std::string::npos) << fragment << "\n" << text;
        // Forwarded packets: only the tunnel and the allowed subnets, never loopback, marks or DHCP.
        const std::vector<std::string> forward = chainLines(text, "forward");
        ASSERT_FALSE(forward.empty()) << text;
        EXPECT_EQ(forward.front(), "type filter hook forward priority filter; policy drop;");
        EXPECT_GE(indexOf(forward, device), 0);
        // In the forward chain the tunnel's accept must come before the DNS drop, so DNS forwarded
        // into the tunnel still passes.
        EXPECT_LT(indexOf(forward, device), indexOf(forward, "udp dport 53 counter drop"));
        for (const std::string& notForwarded : {mark, std::string("oifname \"lo\" accept"),
                                                std::string("udp sport 68 udp dport 67 accept")})
            EXPECT_EQ(indexOf(forward, notForwarded), -1) << notForwarded;
        // Forwarded packets end in a silent drop, where output ends in a reject.
        EXPECT_EQ(forward.back(), "counter drop");
    }
}

TEST(KillSwitchRuleset, BadInputIsRefusedNamingIt)
{
    struct Case {
        const char* name;
        KillSwitchRules rules;
        const char* says;
    };
    // The long device name has 17 characters, more than a Linux interface name may hold. The quote
    // and the smuggled case would otherwise break out of a string or a set in the generated text.
    // Every message must quote the offending value.
    const std::vector<Case> cases = {
        {"no device", rulesOf({}, 0, ""), "'' is not a network device name"},
        {"device name too long", rulesOf({}, 0, "orv0123456789abcd"), "is not a network device name"},
        {"quote in the device name", rulesOf({}, 0, "orv\" accept"), "is not a network device name"},
        {"subnet not an address", rulesOf({"gateway/24"}), "'gateway/24' is not a subnet"},
        {"prefix too long", rulesOf({"10.0.0.0/33"}), "'10.0.0.0/33' is not a subnet"},
        {"IPv6 prefix too long", rulesOf({"fd00::/129"}), "'fd00::/129' is not a subnet"},
        {"empty prefix", rulesOf({"10.0.0.0/"}), "'10.0.0.0/' is not a subnet"},
        {"a rule smuggled in", rulesOf({"10.0.0.0/8 } accept"}), "is not a subnet"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A throw of any other type escapes the catch and fails the test.
        try {
            host::killSwitchRuleset(c.rules);
            ADD_FAILURE() << "accepted";
        } catch (const KillSwitchError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

// SetUp moves the whole test process into a new network namespace. The ip and nft commands it
// starts, its sockets and the TUN device all live there, and a later test's SetUp makes a fresh
// one.
class KillSwitchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root (CAP_NET_ADMIN) to make a private network namespace and nftables tables";
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "cannot make a private network namespace: " << std::strerror(errno);
        if (access("/dev/net/tun", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no /dev/net/tun on this machine";
        // An uplink v0 with default routes, a second link v1 with a LAN, and the TUN device with
        // a network routed into it.
        for (const char* command : {
                 "sysctl -qw net.ipv6.conf.default.accept_dad=0",
                 "sysctl -qw net.ipv6.conf.all.accept_dad=0",
                 "ip link set lo up",
                 "ip link add v0 type veth peer name v1",
                 "ip link set v0 up",
                 "ip link set v1 up",
                 "ip addr add 192.0.2.10/24 dev v0",
                 "ip -6 addr add 2001:db8:1::10/64 dev v0 nodad",
                 "ip addr add 198.51.100.10/24 dev v1",
                 "ip route add default via 192.0.2.1",
                 "ip -6 route add default via 2001:db8:1::1",
                 // the neighbours answer nothing; a static entry spares the sends a resolution
                 "ip neigh add 192.0.2.1 lladdr 02:00:00:00:00:01 dev v0",
                 "ip -6 neigh add 2001:db8:1::1 lladdr 02:00:00:00:00:01 dev v0",
                 "ip neigh add 198.51.100.20 lladdr 02:00:00:00:00:02 dev v1",
             })
            ASSERT_EQ(std::system(command), 0) << command;
        tun = host::TunDevice::open();
        tun.configure(1400);
        ASSERT_EQ(std::system(("ip route add 10.99.0.0/16 dev " + tun.name()).c_str()), 0);
    }

    host::TunDevice tun;
};

// 0 when one UDP datagram to address:port could be sent, else the errno (EPERM: dropped on output).
int sendUdp(const std::string& address, int port, std::uint32_t mark = 0, int fromPort = 0)
{
    // A colon in the address is taken to mean IPv6.
    const int family = address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    // SO_MARK tags the datagram with the mark the kill switch matches; setting it needs
    // CAP_NET_ADMIN, which the fixture's root check assures.
    if (mark != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    sockaddr_storage to{};
    socklen_t length = 0;
    if (family == AF_INET) {
        auto* four = reinterpret_cast<sockaddr_in*>(&to);
        four->sin_family = AF_INET;
        four->sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &four->sin_addr);
        length = sizeof *four;
        // Binding the source port lets a case send from port 68, as a DHCP client does; only the
        // IPv4 branch uses fromPort.
        if (fromPort != 0) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_port = htons(static_cast<std::uint16_t>(fromPort));
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
    } else {
        auto* six = reinterpret_cast<sockaddr_in6*>(&to);
        six->sin6_family = AF_INET6;
        six->sin6_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET6, address.c_str(), &six->sin6_addr);
        length = sizeof *six;
    }
    const char byte = 'x';
    // A single byte is enough: the verdict is taken on output, and the sender sees it as sendto's
    // errno.
    const int result = ::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), length) == 1 ? 0 : errno;
    ::close(fd);
    return result;
}

// The errno of a TCP connect to address:port (IPv4); bounded by a generous send timeout.
int connectTcp(const std::string& address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    // On Linux a blocking connect is bounded by SO_SNDTIMEO, so a dropped SYN ends after 30 s
    // instead of the kernel's much longer retry period.
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    // A reject with a TCP reset shows here as ECONNREFUSED.
    const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
    ::close(fd);
    return result;
}

// One datagram and whether it must pass. A blocked send must fail with EPERM exactly, so any other
// error still fails the test.
struct Send {
    const char* what;
    const char* address;
    int port;
    std::uint32_t mark;
    int fromPort;
    bool passes;
};

void expectSends(const std::vector<Send>& sends)
{
    for (const Send& s : sends) {
        SCOPED_TRACE(s.what);
        const int result = sendUdp(s.address, s.port, s.mark, s.fromPort);
        if (s.passes)
            EXPECT_EQ(result, 0) << std::strerror(result);
        else
            EXPECT_EQ(result, EPERM) << (result == 0 ? "sent" : std::strerror(result));
    }
}

TEST_F(KillSwitchTest, OnlyTheTunnelLoopbackMarksDhcpAndAllowedSubnetsGetOut)
{
    // Before any kill switch, both uplink sends must pass; this proves the namespace's routes and
    // neighbour entries work.
    const std::vector<Send> before = {
        {"the uplink, unmarked", "192.0.2.1", 9, 0, 0, true},
        {"IPv6 by the uplink", "2001:db8:1::1", 9, 0, 0, true},
    };
    expectSends(before);
    {
        // The inner scope ends the object's life, so the final checks show that its destructor
        // removes the table.
        KillSwitch killSwitch;
        killSwitch.apply(rulesOf({"198.51.100.0/24"}, 0, tun.name()));
        EXPECT_TRUE(killSwitch.active());
        EXPECT_NE(output("nft list tables").find("table inet orvvpn_0"), std::string::npos);
        // DNS into the tunnel passes because the device accept comes before the DNS reject. DNS to
        // the allowed LAN is refused because the DNS reject comes before the subnet accept. Port
        // 67 passes only from source port 68.
        expectSends({
            {"the uplink, unmarked", "192.0.2.1", 9, 0, 0, false},
            {"a global IPv6 address by the uplink", "2001:db8:1::1", 9, 0, 0, false},
            {"the outer connection's mark", "192.0.2.1", 443, kMark, 0, true},
            {"another run's mark", "192.0.2.1", 443, kMark | 7, 0, true},
            {"a mark that is not ours", "192.0.2.1", 443, 0x1234, 0, false},
            {"loopback", "127.0.0.1", 9, 0, 0, true},
            {"into the tunnel", "10.99.0.1", 9, 0, 0, true},
            {"DNS into the tunnel", "10.99.0.53", 53, 0, 0, true},
            {"DNS to the uplink's resolver", "192.0.2.1", 53, 0, 0, false},
            {"the allowed LAN", "198.51.100.20", 9, 0, 0, true},
            {"DNS to a resolver on the allowed LAN", "198.51.100.20", 53, 0, 0, false},
            {"a DHCP client request", "192.0.2.1", 67, 0, 68, true},
            {"port 67 from another port", "192.0.2.1", 67, 0, 0, false},
        });
        // TCP is refused at once with a reset, not left to time out.
        EXPECT_EQ(connectTcp("192.0.2.1", 80), ECONNREFUSED);
        // Port 53 over TCP gets the TCP reset rule and is refused at once.
        EXPECT_EQ(connectTcp("192.0.2.1", 53), ECONNREFUSED);
        // Brought up to date in place: the LAN is no longer allowed.
        killSwitch.apply(rulesOf({}, 0, tun.name()));
        expectSends({{"the LAN once no longer allowed", "198.51.100.20", 9, 0, 0, false}});
        killSwitch.remove();
        EXPECT_FALSE(killSwitch.active());
        EXPECT_EQ(output("nft list tables").find("orvvpn_0"), std::string::npos);
        expectSends(before);
        // Applied again and not removed, so only the destructor can take this table away.
        killSwitch.apply(rulesOf({}, 0, tun.name()));
    }
    EXPECT_EQ(output("nft list tables").find("orvvpn_0"), std::string::npos) << "gone with the object";
    expectSends(before);
}

TEST_F(KillSwitchTest, AFailureLeavesTheTableAsItWasAndNamesTheStep)
{
    // Another program owns a table of our name (nftables' owner flag): nothing of ours can replace
    // it, so the apply fails as a whole.
    nft_ctx* other = nft_ctx_new(NFT_CTX_DEFAULT);
    // Ownership lasts while this context is open, which is why it is freed only at the end of the
    // test.
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(nft_run_cmd_from_buffer(other, "table inet orvvpn_4 {\n flags owner\n chain keep {\n }\n}\n"), 0);
    KillSwitch killSwitch;
    try {
        killSwitch.apply(rulesOf({}, 4, tun.name()));
        ADD_FAILURE() << "applied over another's table";
    } catch (const KillSwitchError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("kill switch: cannot add table inet orvvpn_4: "), std::string::npos) << what;
        EXPECT_NE(what.find("Operation not permitted"), std::string::npos) << what;
    }
    EXPECT_FALSE(killSwitch.active());
    // The table still has the other program's chain and no output hook, so the failed apply
    // changed nothing in it.
    const std::string listed = output("nft list table inet orvvpn_4");
    EXPECT_NE(listed.find("chain keep"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("hook output"), std::string::npos) << "half applied:\n" << listed;
    expectSends({{"nothing blocked", "192.0.2.1", 9, 0, 0, true}});
    nft_ctx_free(other);
}

TEST_F(KillSwitchTest, LeftoversOfSlotsNoLiveRunHoldsAreRemovedAndNothingElse)
{
    // These tables must survive: one not of the inet family, one whose suffix is not a slot
    // number, and one of another name.
    ASSERT_EQ(std::system("nft add table inet filter && nft add table ip orvvpn_1 && nft add table inet orvvpn_x"), 0);
    KillSwitch one;
    KillSwitch two;
    KillSwitch five;
    one.apply(rulesOf({}, 1, tun.name()));
    two.apply(rulesOf({}, 2, tun.name()));
    five.apply(rulesOf({}, 5, tun.name()));
    // Slot 2 is the only live one, so the inet tables of slots 1 and 5 are removed. The returned
    // names take the form "family name".
    const std::vector<std::string> removed = KillSwitch::removeLeftovers({2});
    EXPECT_EQ(removed, (std::vector<std::string>{"inet orvvpn_1", "inet orvvpn_5"}));
    const std::string listed = output("nft list tables");
    for (const char* kept : {"table inet orvvpn_2", "table inet filter", "table ip orvvpn_1", "table inet orvvpn_x"})
        EXPECT_NE(listed.find(kept), std::string::npos) << kept << " in\n" << listed;
    for (const char* gone : {"table inet orvvpn_1\n", "table inet orvvpn_5"})
        EXPECT_EQ(listed.find(gone), std::string::npos) << gone << " in\n" << listed;
    // The table of slot 2 still blocks the uplink, so removing the other slots' tables did not
    // lift it.
    expectSends({{"slot 2's table still blocks", "192.0.2.1", 9, 0, 0, false}});
}

// Converts UTF-8 text to a platform HostName through UTF-16.
platform::HostName hostName(const std::string& text) { return platform::HostName(platform::text::toUtf16(text)); }

// A full IPv4 tunnel (or a split one) that keeps the local subnets outside.
platform::VpnStartArguments tunnelOf(const std::string& address, bool full)
{
    platform::VpnStartArguments arguments;
    arguments.AssignedClientIpv4List = {hostName(address)};
    auto& routes = arguments.RouteAssignment.Ipv4InclusionRoutes;
    // The two /1 routes together cover all of IPv4, which is what makes the tunnel full; a single
    // /16 makes it split.
    if (full)
        routes = {{hostName("0.0.0.0"), 1}, {hostName("128.0.0.0"), 1}};
    else
        routes = {{hostName("10.20.0.0"), 16}};
    arguments.RouteAssignment.ExcludeLocalSubnets = true;
    arguments.MtuSize = 1400;
    return arguments;
}

std::string statusText(const host::LinuxVpnChannel& channel)
{
    std::string text;
    for (const std::string& line : channel.statusLines())
        text += line + "\n";
    return text;
}

bool hasTable() { return output("nft list tables").find("table inet orvvpn_0") != std::string::npos; }

class KillSwitchChannelTest : public KillSwitchTest {
protected:
    // The log callback appends every line the channel logs to log, where the tests look for why
    // the kill switch came on. asked goes in as the kill-switch network option.
    std::shared_ptr<host::LinuxVpnChannel> makeChannel(bool asked)
    {
        auto channel = std::make_shared<host::LinuxVpnChannel>(
            7, platform::VpnChannelConfiguration{}, nullptr, nullptr,
            [this](const std::string& line) { log += line + "\n"; });
        host::NetworkOptions options;
        options.killSwitch = asked;
        channel->setNetworkOptions(options);
        return channel;
    }

    std::string log;
};

// The gateway's EnforceStoneWall turns it on; it stays through a held Stop, a failed device and a
// rebuilt network, follows the new device, and goes with restore().
TEST_F(KillSwitchChannelTest, TheGatewayTurnsItOnAndItStaysUntilTheRunEnds)
{
    // Not asked for here, so only the gateway's EnforceStoneWall can turn it on.
    auto channel = makeChannel(false);
    platform::VpnStartArguments arguments = tunnelOf("10.10.0.2", true);
    arguments.Linux.EnforceStoneWall = true;
    arguments.Linux.EnforceRouteTable = true;
    channel->Start(arguments);
    EXPECT_TRUE(channel->killSwitchOn());
    EXPECT_TRUE(channel->enforceRouteTable());
    ASSERT_TRUE(hasTable());
    const std::string device = channel->deviceName();
    EXPECT_NE(output("nft list table inet orvvpn_0").find("oifname \"" + device + "\" accept"), std::string::npos);
    const std::string status = statusText(*channel);
    EXPECT_NE(status.find("kill switch on (nftables table inet orvvpn_0): nothing leaves but by " + device), std::string::npos)
        << status;
    EXPECT_NE(status.find(", 192.0.2.0/24"), std::string::npos) << "the local subnet allowed:\n" << status;
    EXPECT_NE(status.find("DNS outside the tunnel: dropped"), std::string::npos) << status;
    EXPECT_NE(log.find("kill switch on (the gateway enforces it)"), std::string::npos) << log;
    expectSends({{"into the full tunnel", "203.0.113.1", 9, 0, 0, true},
                 {"the LAN", "192.0.2.1", 9, 0, 0, true},
                 {"DNS to the LAN", "192.0.2.1", 53, 0, 0, false}});

    // A held Stop keeps the network, and with it the table.
    channel->setHoldNetworkOnStop(true);
    channel->Stop();
    EXPECT_TRUE(hasTable()) << "gone while reconnecting";
    // The device goes but the kill switch stays, so nothing leaks while the network is rebuilt.
    channel->dropNetwork();
    EXPECT_EQ(channel->deviceName(), "");
    EXPECT_TRUE(channel->killSwitchOn()) << "gone with a failed device";
    EXPECT_TRUE(hasTable());
    channel->Stop();
    EXPECT_TRUE(hasTable()) << "gone on the Stop after a failed device";
    // No device and no routes now: the kill switch alone keeps it in.
    expectSends({{"with the network gone", "203.0.113.1", 9, 0, 0, false}});

    // The new Start brings a new device, and the table is rebuilt to accept that device's name.
    channel->Start(arguments);
    EXPECT_NE(output("nft list table inet orvvpn_0").find("oifname \"" + channel->deviceName() + "\" accept"),
              std::string::npos);
    // A description without it (the gateway turned it off) takes it away at the next Start.
    platform::VpnStartArguments relaxed = tunnelOf("10.10.0.3", true);
    // relaxed has no EnforceStoneWall, and the channel was not asked, so this Start turns off both
    // the kill switch and the route-table enforcement.
    channel->Start(relaxed);
    EXPECT_FALSE(channel->killSwitchOn());
    EXPECT_FALSE(hasTable());
    EXPECT_FALSE(channel->enforceRouteTable());
    EXPECT_NE(statusText(*channel).find("kill switch off\n"), std::string::npos) << statusText(*channel);

    channel->Start(arguments);
    EXPECT_TRUE(hasTable());
    // restore() ends the run: the table goes and the uplink is open again.
    channel->restore();
    EXPECT_FALSE(channel->killSwitchOn());
    EXPECT_FALSE(hasTable());
    expectSends({{"after the run", "203.0.113.1", 9, 0, 0, true}});
}

TEST_F(KillSwitchChannelTest, ASplitTunnelHasNoneEvenWhenAskedAndAClearStopTakesItAway)
{
    auto split = makeChannel(true);
    // A split tunnel gets no kill switch even though one was asked for.
    split->Start(tunnelOf("10.20.0.5", false));
    EXPECT_FALSE(split->killSwitchOn());
    EXPECT_FALSE(hasTable());
    EXPECT_NE(statusText(*split).find("kill switch off: the tunnel is split"), std::string::npos) << statusText(*split);
    split->Stop();

    auto full = makeChannel(true);
    full->Start(tunnelOf("10.10.0.2", true));
    EXPECT_TRUE(full->killSwitchOn());
    EXPECT_NE(log.find("kill switch on (asked for)"), std::string::npos) << log;
    // This Stop does not hold the network, so the table goes with it.
    full->Stop();
    EXPECT_FALSE(hasTable()) << "a Stop that does not hold the network ends it";
}

// With the network handed to another program (NetworkManager), the channel still owns the kill
// switch: read from the description, kept through a held Stop and the same network started again,
// and gone at the end of the run.
TEST_F(KillSwitchChannelTest, AHandedOverNetworkHasTheSameKillSwitch)
{
    auto channel = makeChannel(false);
    unsigned handed = 0;
    // The handoff only counts its calls; the channel does not build the network itself.
    channel->setNetworkHandoff([&handed](const std::string&, const platform::VpnStartArguments&) { ++handed; });
    platform::VpnStartArguments arguments = tunnelOf("10.10.0.2", true);
    arguments.RouteAssignment.Ipv4ExclusionRoutes = {{hostName("198.51.100.0"), 24}};
    arguments.Linux.EnforceStoneWall = true;
    channel->Start(arguments);
    EXPECT_EQ(handed, 1u);
    ASSERT_TRUE(channel->killSwitchOn());
    const std::string table = output("nft list table inet orvvpn_0");
    EXPECT_NE(table.find("oifname \"" + channel->deviceName() + "\" accept"), std::string::npos) << table;
    // The exclusion route is allowed in the table, so traffic to that subnet stays outside the
    // tunnel.
    EXPECT_NE(table.find("198.51.100.0/24"), std::string::npos) << "the exclusion let through:\n" << table;
    EXPECT_EQ(output("ip route show proto 173 table all"), "") << "the routes are not ours to make";

    channel->setHoldNetworkOnStop(true);
    channel->Stop();
    EXPECT_TRUE(hasTable()) << "gone while reconnecting";
    // The same arguments again: the handoff is not called a second time, and the table stays.
    channel->Start(arguments);
    EXPECT_EQ(handed, 1u) << "the same network is not handed over again";
    EXPECT_TRUE(hasTable());

    // The gateway turns it off and makes the tunnel split: none, as without a handoff.
    channel->Start(tunnelOf("10.20.0.5", false));
    EXPECT_FALSE(channel->killSwitchOn());
    EXPECT_FALSE(hasTable());
    channel->Start(arguments);
    EXPECT_TRUE(hasTable());
    channel->restore();
    EXPECT_FALSE(hasTable());
}

// An nftables failure fails the Start naming the step, and takes the network it made back.
TEST_F(KillSwitchChannelTest, AFailedKillSwitchFailsTheStartAndLeavesNoNetwork)
{
    auto channel = makeChannel(true);
    // The first Start removes what dead runs left; the table below is made after it.
    channel->Start(tunnelOf("10.20.0.5", false));
    channel->Stop();
    nft_ctx* other = nft_ctx_new(NFT_CTX_DEFAULT);
    ASSERT_NE(other, nullptr);
    // An owned table of slot 0's name makes the channel's own table impossible to build.
    ASSERT_EQ(nft_run_cmd_from_buffer(other, "table inet orvvpn_0 {\n flags owner\n}\n"), 0);
    // Taken before the failing Start, so the check below shows that any policy rules it added were
    // taken back.
    const std::string rulesBefore = output("ip rule show; ip -6 rule show");
    try {
        channel->Start(tunnelOf("10.10.0.2", true));
        ADD_FAILURE() << "started without its kill switch";
    } catch (const platform::PlatformException& e) {
        const std::string what = platform::text::toUtf8(e.message());
        EXPECT_NE(what.find("kill switch: cannot add table inet orvvpn_0: "), std::string::npos) << what;
    }
    EXPECT_FALSE(channel->started());
    EXPECT_FALSE(channel->killSwitchOn());
    EXPECT_EQ(channel->deviceName(), "");
    // A count of one is the fixture's TUN device; the channel's own device was removed again.
    EXPECT_EQ(output("ip -o link show | grep -c ' orv' || true"), "1\n") << "only the test's own device";
    EXPECT_EQ(output("ip route show proto 173 table all"), "");
    EXPECT_EQ(output("ip rule show; ip -6 rule show"), rulesBefore);
    nft_ctx_free(other);
}

} // namespace
