// The network configuration handed to the platform channel's Start: client addresses, routes,
// DNS and proxy name spaces, frame sizes, and the log lines that tell an operator what was set.

#include "NetworkConfiguration.h"

#include "LogCapture.h"
#include "UException.h"
#include "UOrvFramePacketizerChannel.h"
#include "tunnelContext.h"
#include "platform/StreamSocket.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Google Test finds these PrintTo overloads by argument-dependent lookup in namespace platform.
// Failed comparisons then show host names as readable UTF-8 instead of raw object bytes.
void PrintTo(const HostName& h, std::ostream* os)
{
    *os << UString(h.rawName()).toUtf8();
}

// The prefix goes through int because a std::uint8_t streamed directly would print as a character
// rather than a number.
void PrintTo(const VpnRoute& r, std::ostream* os)
{
    *os << UString(r.Address.rawName()).toUtf8() << "/" << int(r.PrefixSize);
}

// Each name space prints with its DNS and proxy lists, so a mismatched VpnNamespaceAssignment
// shows which entry and which list differ.
void PrintTo(const VpnNamespaceInfo& n, std::ostream* os)
{
    *os << "{" << UString(n.Namespace).toUtf8() << " dns:";
    for (const HostName& h : n.DnsServers)
        *os << " " << UString(h.rawName()).toUtf8();
    *os << " proxies:";
    for (const HostName& h : n.WebProxyServers)
        *os << " " << UString(h.rawName()).toUtf8();
    *os << "}";
}

} // namespace platform

namespace {

using OrvVpnPluginAppBg::configureNetwork;
using OrvVpnPluginAppBg::tunnelContext;
using platform::HostName;
using platform::VpnNamespaceAssignment;
using platform::VpnNamespaceInfo;
using platform::VpnRoute;
using platform::VpnRouteAssignment;

using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;
using Hosts = std::vector<HostName>;

// Keys are set in the order the pairs are given. Every table below builds both the tunnel and the
// gateway parameters through this helper.
UPropertyList listOf(const Pairs& pairs)
{
    UPropertyList list;
    for (const auto& [key, value] : pairs)
        list.setValue(UString(std::u16string_view(key)), UString(std::u16string_view(value)));
    return list;
}

// An empty initializer list gives an empty Hosts, which compares equal to the {} used for "no
// servers" in the case tables.
Hosts hosts(std::initializer_list<const char16_t*> names)
{
    Hosts list;
    for (const char16_t* name : names)
        list.emplace_back(name);
    return list;
}

// The prefix is a std::uint8_t, so table literals such as 8 or 128 fit directly.
VpnRoute route(const char16_t* address, std::uint8_t prefix)
{
    return VpnRoute{HostName(address), prefix};
}

// A log line is matched on priority and message only; the text between them in the captured line
// is ignored.
struct LogLine {
    int priority;
    std::string message;
};

// Each test gets its own capture. Lines accumulate across the cases of a loop, so every loop
// clears the log before its next case.
class NetworkConfigurationTest : public ::testing::Test {
protected:
    // The message of the first line of that priority that ends with it, as a line index; -1 if none.
    int lineOf(const LogLine& wanted, int from = 0) const
    {
        // A snapshot of the captured lines is taken, so the search runs on a stable copy.
        const std::vector<std::string> lines = m_capture.lines();
        // Captured lines have the form "<priority>, …, <message>\n". For example, {48, "MTU 1400"}
        // matches a line that starts with "48, " and ends with ", MTU 1400\n".
        const std::string prefix = std::to_string(wanted.priority) + ", ";
        const std::string suffix = ", " + wanted.message + "\n";
        // from lets LogsEveryStepInOrder resume the search after the previous match, so the
        // expected lines must appear in sequence.
        for (int i = from; i < static_cast<int>(lines.size()); ++i) {
            const std::string& line = lines[static_cast<std::size_t>(i)];
            // rfind(prefix, 0) == 0 is a starts-with test. The size check keeps line.size() -
            // suffix.size() from wrapping below zero on short lines.
            if (line.rfind(prefix, 0) == 0 && line.size() >= suffix.size()
                && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0)
                return i;
        }
        // -1 doubles as "not found" for logged() and for the order check's ASSERT_GE.
        return -1;
    }
    // Only presence is checked here; any position in the log counts.
    bool logged(const LogLine& wanted) const { return lineOf(wanted) >= 0; }

    // The capture lives as long as the fixture, so everything configureNetwork logs during the
    // test lands in m_capture.
    testsupport::ScopedLogCapture m_capture{95};
};

// A context whose gateway enabled the given families.
std::unique_ptr<tunnelContext> contextWith(bool ipv4, bool ipv6)
{
    // Only the two family flags are set; every other context field keeps its default. This is why
    // MRU and socket fields start empty unless a test sets them.
    auto context = std::make_unique<tunnelContext>();
    // These flags stand for what the gateway enabled. configureNetwork can turn them off when PPP
    // supplied no address for that family.
    context->m_ipv4Enabled = ipv4;
    context->m_ipv6Enabled = ipv6;
    return context;
}

// What PPP brings back for a link with both families.
const Pairs kBothAddresses = {{u"X-PPP-client-IPv4", u"10.1.2.3"}, {u"X-PPP-client-IPv6-LL", u"fe80::1"}};

// --- client addresses ------------------------------------------------------------------------

TEST_F(NetworkConfigurationTest, ClientAddressesComeFromTheEnabledFamiliesOnly)
{
    // Each case gives the gateway's flags and the PPP pairs, then the expected Start address
    // lists, the flags afterwards and the addresses stored in the context.
    struct Case {
        const char* name;
        bool ipv4;
        bool ipv6;
        Pairs tunnel;
        Hosts ipv4List;
        Hosts ipv6List;
        bool ipv4After;
        bool ipv6After;
        std::u16string ipv4Address;
        std::u16string ipv6Address;
    } cases[] = {
        {"IPv4 only", true, false, {{u"X-PPP-client-IPv4", u"10.1.2.3"}, {u"X-PPP-client-IPv6-LL", u"fe80::1"}},
         hosts({u"10.1.2.3"}), {}, true, false, u"10.1.2.3", u""},
        {"both, link-local then the global address", true, true,
         {{u"X-PPP-client-IPv4", u"10.1.2.3"}, {u"X-PPP-client-IPv6-LL", u"fe80::1"},
          {u"X-VPN-client-IPv6", u"2001:db8::5"}},
         hosts({u"10.1.2.3"}), hosts({u"fe80::1", u"2001:db8::5"}), true, true, u"10.1.2.3", u"fe80::1"},
        {"no IPv4 address disables IPv4", true, true, {{u"X-PPP-client-IPv6-LL", u"fe80::1"}}, {},
         hosts({u"fe80::1"}), false, true, u"", u"fe80::1"},
        {"no IPv6 address disables IPv6", true, true, {{u"X-PPP-client-IPv4", u"10.1.2.3"}}, hosts({u"10.1.2.3"}), {},
         true, false, u"10.1.2.3", u""},
        {"IPv4 off: its address is not taken", false, true,
         {{u"X-PPP-client-IPv4", u"10.1.2.3"}, {u"X-VPN-client-IPv6", u"2001:db8::5"}}, {}, hosts({u"2001:db8::5"}),
         false, true, u"", u""},
    };
    // One context per case, because configureNetwork changes the flags and addresses it is given.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = contextWith(c.ipv4, c.ipv6);
        UPropertyList tunnel = listOf(c.tunnel);
        UPropertyList parameters;
        // Empty parameters leave routes and name spaces at their defaults. Only the address step
        // matters for this table.
        const platform::VpnStartArguments arguments = configureNetwork(*context, tunnel, parameters);
        // In the "both" case the IPv6 list holds the link-local address first and the X-VPN global
        // address second, in that order.
        EXPECT_EQ(arguments.AssignedClientIpv4List, c.ipv4List);
        EXPECT_EQ(arguments.AssignedClientIpv6List, c.ipv6List);
        EXPECT_EQ(context->m_ipv4Enabled, c.ipv4After);
        EXPECT_EQ(context->m_ipv6Enabled, c.ipv6After);
        // The stored IPv6 address comes from the PPP link-local key. In the last case the global
        // X-VPN address reaches the Start list but m_ipv6Address stays empty.
        EXPECT_EQ(context->m_ipv4Address.view(), c.ipv4Address);
        EXPECT_EQ(context->m_ipv6Address.view(), c.ipv6Address);
        // The warning is expected only for a family that started enabled and lost it. A family the
        // gateway had already turned off produces no line.
        EXPECT_EQ(logged({48, "No IPv4 adress assigned, disable IPv4."}), c.ipv4 && !c.ipv4After);
        EXPECT_EQ(logged({48, "No IPv6 adress assigned, disable IPv6."}), c.ipv6 && !c.ipv6After);
        // Without this clear, a warning from an earlier case would satisfy logged() in a later
        // one.
        m_capture.log().clear();
    }
}

// Each case ends with no family enabled, either because the gateway enabled none or because PPP
// supplied no address for the enabled ones.
TEST_F(NetworkConfigurationTest, NoFamilyLeftIsAnInvalidConfiguration)
{
    struct Case {
        const char* name;
        bool ipv4;
        bool ipv6;
        Pairs tunnel;
    } cases[] = {
        {"both disabled by the gateway", false, false, kBothAddresses},
        {"IPv4 only, PPP gave no address", true, false, {{u"X-PPP-client-IPv6-LL", u"fe80::1"}}},
        {"IPv6 only, PPP gave no address", false, true, {{u"X-PPP-client-IPv4", u"10.1.2.3"}}},
        {"both enabled, PPP gave nothing", true, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = contextWith(c.ipv4, c.ipv6);
        UPropertyList tunnel = listOf(c.tunnel);
        // A DNS entry is present, so had configuration gone past the addresses, later steps would
        // have had input to log.
        UPropertyList parameters = listOf({{u"DNS", u"10.0.0.53"}});
        try {
            configureNetwork(*context, tunnel, parameters);
            // Reached only if configureNetwork returned normally; the catch handles the expected
            // path.
            ADD_FAILURE() << "no exception";
        } catch (const UException& e) {
            // Code -1 and the "EXCEPTION - " prefix are shared with the route errors in
            // RouteThatIsNoSubnetFailsTheConfiguration.
            EXPECT_EQ(e.code(), -1);
            EXPECT_EQ(UString(e.message()).toUtf8(),
                      "EXCEPTION - Invalid configuration - either ipv4 or ipv6 must be enabled");
        }
        // Whichever flag started true was cleared for its missing address before the throw. So
        // both read false in every case.
        EXPECT_FALSE(context->m_ipv4Enabled);
        EXPECT_FALSE(context->m_ipv6Enabled);
        // Nothing after the addresses ran.
        EXPECT_FALSE(m_capture.contains("Set ExcludeLocalSubnets"));
        m_capture.log().clear();
    }
}

// --- routes ----------------------------------------------------------------------------------

TEST_F(NetworkConfigurationTest, RoutesFollowSplitTunnellingAndTheEnabledFamilies)
{
    // expected lists IPv4 includes, IPv4 excludes, IPv6 includes and IPv6 excludes, then the
    // ExcludeLocalSubnets flag. In this table the flag is true whenever AllowLocalSubnetAccess is
    // absent and false for "0" and "2".
    struct Case {
        const char* name;
        bool ipv4;
        bool ipv6;
        Pairs parameters;
        VpnRouteAssignment expected;
    } cases[] = {
        {"full tunnel replaces LAN (IPv4 only)", true, false,
         {{u"LAN", u"10.0.0.0/8"}, {u"IPv6_LAN", u"fd00::/8"}},
         {{route(u"128.0.0.0", 1), route(u"0.0.0.0", 1)}, {}, {}, {}, true}},
        {"full tunnel ignores a LAN that is no subnet", true, false,
         {{u"SplitTunneling", u"0"}, {u"LAN", u"garbage"}},
         {{route(u"128.0.0.0", 1), route(u"0.0.0.0", 1)}, {}, {}, {}, true}},
        {"full tunnel replaces LAN and IPv6_LAN (both)", true, true,
         {{u"SplitTunneling", u"2"}, {u"LAN", u"10.0.0.0/8"}, {u"IPv6_LAN", u"fd00::/8"},
          {u"ExcludeSubnets", u"192.0.2.0/24"}},
         {{route(u"128.0.0.0", 1), route(u"0.0.0.0", 1)},
          {route(u"192.0.2.0", 24)},
          {route(u"0000:0000:0000:0000:0000:0000:0000:0000", 1), route(u"8000:0000:0000:0000:0000:0000:0000:0000", 1)},
          {},
          true}},
        {"split: one route, no exclusion list", true, false,
         {{u"SplitTunneling", u"1"}, {u"LAN", u"10.0.0.0/8"}, {u"ExcludeSubnets", u""}},
         {{route(u"10.0.0.0", 8)}, {}, {}, {}, true}},
        {"split: dotted masks, exclusions, local subnets inside", true, false,
         {{u"SplitTunneling", u"1"}, {u"LAN", u"10.0.0.0/255.0.0.0  172.16.0.0/12"},
          {u"ExcludeSubnets", u"10.1.0.0/16 10.2.0.0/255.255.0.0"}, {u"AllowLocalSubnetAccess", u"0"}},
         {{route(u"10.0.0.0", 8), route(u"172.16.0.0", 12)}, {route(u"10.1.0.0", 16), route(u"10.2.0.0", 16)}, {}, {},
          false}},
        {"AllowLocalSubnetAccess other than 1 keeps local subnets inside", true, false,
         {{u"SplitTunneling", u"1"}, {u"LAN", u"10.0.0.0/8"}, {u"AllowLocalSubnetAccess", u"2"}},
         {{route(u"10.0.0.0", 8)}, {}, {}, {}, false}},
        {"split IPv6 in the full eight-group form", true, true,
         {{u"SplitTunneling", u"1"}, {u"IPv6_LAN", u"fd00::/8 2001:DB8::/32"},
          {u"IPv6_ExcludeSubnets", u"2001:db8:1::/48"}},
         {{},
          {},
          {route(u"fd00:0000:0000:0000:0000:0000:0000:0000", 8), route(u"2001:0db8:0000:0000:0000:0000:0000:0000", 32)},
          {route(u"2001:0db8:0001:0000:0000:0000:0000:0000", 48)},
          true}},
        {"IPv6 routes are not read while IPv6 is off", true, false,
         {{u"SplitTunneling", u"1"}, {u"LAN", u"10.0.0.0/8"}, {u"IPv6_LAN", u"not a subnet"}},
         {{route(u"10.0.0.0", 8)}, {}, {}, {}, true}},
    };
    // kBothAddresses supplies both addresses, so neither family is disabled by the address step
    // and the case flags alone decide which routes appear.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = contextWith(c.ipv4, c.ipv6);
        UPropertyList tunnel = listOf(kBothAddresses);
        UPropertyList parameters = listOf(c.parameters);
        const platform::VpnStartArguments arguments = configureNetwork(*context, tunnel, parameters);
        EXPECT_EQ(arguments.RouteAssignment, c.expected);
    }
}

TEST_F(NetworkConfigurationTest, RouteThatIsNoSubnetFailsTheConfiguration)
{
    // Only route parsing fails here, since both families are on and have addresses.
    struct Case {
        const char* name;
        Pairs parameters;
        std::string message;  // after "EXCEPTION - "
    } cases[] = {
        {"IPv4 without a prefix", {{u"SplitTunneling", u"1"}, {u"LAN", u"10.0.0.0/8 10.1.0.0"}},
         "invalid subnet, 10.1.0.0"},
        {"IPv4 exclusion with two slashes", {{u"SplitTunneling", u"1"}, {u"ExcludeSubnets", u"10.0.0.0/8/9"}},
         "invalid subnet, 10.0.0.0/8/9"},
        {"IPv4 address out of range", {{u"SplitTunneling", u"1"}, {u"LAN", u"10.0.0.256/8"}},
         "invalid value, 10.0.0.256"},
        {"IPv6 without a prefix", {{u"SplitTunneling", u"1"}, {u"IPv6_LAN", u"fd00::"}}, "invalid subnet, fd00::"},
        {"IPv6 prefix too long", {{u"SplitTunneling", u"1"}, {u"IPv6_ExcludeSubnets", u"fd00::/129"}},
         "invalid value, 129"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = contextWith(true, true);
        UPropertyList tunnel = listOf(kBothAddresses);
        UPropertyList parameters = listOf(c.parameters);
        try {
            configureNetwork(*context, tunnel, parameters);
            ADD_FAILURE() << "no exception";
        } catch (const UException& e) {
            EXPECT_EQ(e.code(), -1);
            const std::string message = UString(e.message()).toUtf8();
            EXPECT_EQ(message, "EXCEPTION - " + c.message);
        }
        // A route error ends configuration before Start would be called, so its log line never
        // appears.
        EXPECT_FALSE(m_capture.contains("About to call channel->Start()"));
        m_capture.log().clear();
    }
}

// --- DNS and proxy name spaces ---------------------------------------------------------------

TEST_F(NetworkConfigurationTest, NamespacesFromDnsSuffixesSplitNamesExclusionsAndProxy)
{
    const Hosts dns = hosts({u"10.0.0.53"});
    const Hosts proxy = hosts({u"proxy.example"});
    const Hosts direct = hosts({u"0.0.0.0"});
    struct Case {
        const char* name;
        Pairs parameters;
        std::optional<VpnNamespaceAssignment> expected;
        // Every case expects its log lines to be present, but not in any order. The entries are
        // compared as a whole list, so their order and repeats matter.
        std::vector<LogLine> logs;
    } cases[] = {
        {"nothing to configure",
         {{u"DNSSuffix", u"corp.example"}, {u"ProxyExclusion", u"*.corp.example"}},
         std::nullopt,
         {{2, "No namespace configuration assigned"}}},
        {"DNS suffix and split name space, no proxy",
         {{u"DNS", u"10.0.0.53"}, {u"DNSSuffix", u"corp.example"}, {u"DNS_SPLIT", u"*.lab.example"}},
         VpnNamespaceAssignment{{{u".corp.example", dns, {}}, {u".lab.example", dns, {}}}, std::nullopt},
         {{48, "Add IPv4 DNS server 10.0.0.53"},
          {48, "Prepare DNS suffix .corp.example"},
          {48, "Prepare DNS split namespace .lab.example"},
          {48, "Add DNS include namespaces .corp.example;.lab.example"},
          {48, "Add DNS include namespace .lab.example"}}},
        {"DNS includes carry the proxy",
         {{u"DNS", u"10.0.0.53 10.0.0.54"}, {u"ProxyHost", u"proxy.example"}, {u"DNSSuffix", u"corp.example"},
          {u"DNS_SPLIT", u"*.lab.example"}},
         VpnNamespaceAssignment{{{u".corp.example", hosts({u"10.0.0.53", u"10.0.0.54"}), proxy},
                                 {u".lab.example", hosts({u"10.0.0.53", u"10.0.0.54"}), proxy}},
                                std::nullopt},
         {{48, "Configure proxy server proxy.example"}}},
        {"proxy exclusion inside the include scope",
         {{u"DNS", u"10.0.0.53"}, {u"ProxyHost", u"proxy.example"}, {u"ProxyExclusion", u"*.corp.example"},
          {u"DNSSuffix", u"corp.example"}},
         VpnNamespaceAssignment{{{u".corp.example", dns, direct}, {u".corp.example", dns, direct}}, std::nullopt},
         {{48, "Prepare proxy exclude namespace .corp.example"},
          {48, "Add proxy exclude namespaces .corp.example"},
          {48, "Add proxy exclude namespace .corp.example"},
          {48, "Add DNS include and proxy exclude namespace .corp.example"}}},
        {"proxy exclusion outside the include scope",
         {{u"DNS", u"10.0.0.53"}, {u"ProxyHost", u"proxy.example"}, {u"ProxyExclusion", u"intranet.other"},
          {u"DNSSuffix", u"corp.example"}},
         VpnNamespaceAssignment{{{u".corp.example", dns, proxy}}, std::nullopt},
         {{48, "Skip proxy exclude item (does not belong to DNS include scope) intranet.other"},
          {48, "Add DNS include namespace .corp.example"}}},
        {"every row of the proxy and exclusion tables",
         {{u"DNS", u"10.0.0.53"}, {u"ProxyHost", u"proxy.example"},
          {u"ProxyExclusion", u"other.corp.example intranet.other A.Ext.Corp.Example *.corp.example"},
          {u"DNSSuffix", u"corp.example"}, {u"ExcludeDomainNames", u"*.ext.corp.example other.corp.example x.other"}},
         VpnNamespaceAssignment{{{u"a.ext.corp.example", {}, direct},
                                 {u".corp.example", dns, direct},
                                 {u".corp.example", dns, direct},
                                 {u".ext.corp.example", {}, {}},
                                 {u"other.corp.example", {}, {}},
                                 {u"x.other", {}, {}}},
                                std::nullopt},
         {{48, "Add proxy exclude namespaces other.corp.example;intranet.other;a.ext.corp.example;.corp.example"},
          {48, "Skip proxy and DNS exclude item other.corp.example"},
          {48, "Skip proxy exclude item (does not belong to DNS include scope) intranet.other"},
          {48, "Add proxy and DNS exclude namespace a.ext.corp.example"},
          {48, "Add proxy exclude namespace .corp.example"},
          {48, "Prepare DNS exclude namespace .ext.corp.example"},
          {48, "Add DNS exclude namespaces .ext.corp.example;other.corp.example;x.other"},
          {48, "Add DNS and proxy exclude namespace .ext.corp.example"},
          {48, "Add DNS and proxy exclude namespace other.corp.example"},
          {48, "Add DNS exclude namespace x.other"}}},
        {"a lone * proxy exclusion bypasses the proxy for every include",
         {{u"DNS", u"10.0.0.53"}, {u"ProxyHost", u"proxy.example"}, {u"ProxyExclusion", u"*"},
          {u"DNSSuffix", u"corp.example"}},
         VpnNamespaceAssignment{{{u".corp.example", dns, direct}}, std::nullopt},
         {{48, "Skip proxy exclude item (does not belong to DNS include scope) ."}}},
        {"duplicates in any letter case are added once; split names get no dot",
         {{u"DNS", u"10.0.0.53"}, {u"DNSSuffix", u"Corp.Example corp.example .CORP.example"},
          {u"DNS_SPLIT", u"CORP.example *.Corp.Example"}},
         VpnNamespaceAssignment{{{u".corp.example", dns, {}}, {u"corp.example", dns, {}}}, std::nullopt},
         {{48, "Add DNS include namespaces .corp.example;corp.example"}}},
        {"DNS suffix * is ignored with a warning",
         {{u"DNS", u"10.0.0.53"}, {u"DNSSuffix", u"*"}},
         std::nullopt,
         {{2, "Ignore invalid DNS suffix: '*'"}, {2, "No namespace configuration assigned"}}},
        {"a proxy alone opens the name space work",
         {{u"ProxyHost", u"proxy.example"}, {u"DNSSuffix", u"corp.example"}},
         VpnNamespaceAssignment{{{u".corp.example", {}, proxy}}, std::nullopt},
         {}},
        {"auto-config URI wins over the proxy host",
         {{u"AutoconfigUrl", u"http://wpad.corp.example/proxy.pac"}, {u"ProxyHost", u"proxy.example"},
          {u"ProxyExclusion", u"*.corp.example"}},
         VpnNamespaceAssignment{{}, u"http://wpad.corp.example/proxy.pac"},
         {{48, "Add proxy auto-config URI http://wpad.corp.example/proxy.pac"}}},
        {"auto-config URI beside DNS includes",
         {{u"AutoconfigUrl", u"http://wpad/p.pac"}, {u"DNS", u"10.0.0.53"}, {u"DNSSuffix", u"corp.example"}},
         VpnNamespaceAssignment{{{u".corp.example", dns, {}}}, u"http://wpad/p.pac"},
         {}},
    };
    // IPv6 is off, so only the IPv4 "DNS" parameter can supply servers here.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = contextWith(true, false);
        UPropertyList tunnel = listOf(kBothAddresses);
        UPropertyList parameters = listOf(c.parameters);
        const platform::VpnStartArguments arguments = configureNetwork(*context, tunnel, parameters);
        EXPECT_EQ(arguments.NamespaceAssignment, c.expected);
        // Ties the "nothing assigned" line to the nullopt expectation in both directions. No case
        // can log it and still assign name spaces, or stay silent and assign none.
        EXPECT_EQ(logged({2, "No namespace configuration assigned"}), !c.expected.has_value());
        // The streamed text names the missing line in the failure output, since the SCOPED_TRACE
        // shows only the case.
        for (const LogLine& line : c.logs)
            EXPECT_TRUE(logged(line)) << line.priority << ", " << line.message;
        m_capture.log().clear();
    }
}

// Only the enabled families' DNS lists reach the single suffix entry, with IPv4 servers ahead of
// IPv6.
TEST_F(NetworkConfigurationTest, DnsServersComeFromTheEnabledFamilies)
{
    struct Case {
        const char* name;
        bool ipv4;
        bool ipv6;
        Hosts expected;
    } cases[] = {
        {"IPv4", true, false, hosts({u"10.0.0.53", u"10.0.0.54"})},
        {"IPv6", false, true, hosts({u"fd00::53"})},
        {"both, IPv4 first", true, true, hosts({u"10.0.0.53", u"10.0.0.54", u"fd00::53"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = contextWith(c.ipv4, c.ipv6);
        UPropertyList tunnel = listOf(kBothAddresses);
        UPropertyList parameters = listOf(
            // A piece of tabs alone is no server (it became an empty one).
            {{u"DNS", u" 10.0.0.53 \t\t 10.0.0.54 "}, {u"IPv6_DNS", u"fd00::53 \t"}, {u"DNSSuffix", u"corp.example"}});
        const platform::VpnStartArguments arguments = configureNetwork(*context, tunnel, parameters);
        ASSERT_TRUE(arguments.NamespaceAssignment.has_value());
        const VpnNamespaceAssignment expected{{{u".corp.example", c.expected, {}}}, std::nullopt};
        EXPECT_EQ(*arguments.NamespaceAssignment, expected);
        // The IPv6 server is logged only when IPv6 is enabled, matching its presence in the
        // expected list.
        EXPECT_EQ(logged({48, "Add IPv6 DNS server fd00::53"}), c.ipv6);
        m_capture.log().clear();
    }
}

TEST(NetworkConfigurationScope, EntriesCoverTheirNameAndWhatEndsInThem)
{
    using OrvVpnPluginAppBg::netcfg::NameSet;
    // An entry with a leading dot covers itself and every longer name ending in it, regardless of
    // letter case. An entry without a dot covers only that exact name. "." covers everything, and
    // an empty set covers nothing.
    struct Case {
        std::vector<const char16_t*> set;
        const char16_t* name;
        bool inScope;
    } cases[] = {
        {{u".corp.example"}, u"a.corp.example", true},
        {{u".corp.example"}, u".corp.example", true},
        {{u".corp.example"}, u"A.CORP.Example", true},
        {{u".corp.example"}, u"corp.example", false},    // shorter than the entry
        {{u".corp.example"}, u"acorp.example", false},   // same length, other text
        {{u"corp.example"}, u"corp.example", true},
        {{u"corp.example"}, u"a.corp.example", false},  // no leading dot: the name itself only
        {{u"Corp.Example"}, u"corp.example", true},
        {{u"."}, u"anything.at.all", true},
        {{u"x.other", u".lab.example"}, u"host.lab.example", true},
        {{}, u"corp.example", false},
    };
    for (const Case& c : cases) {
        NameSet set;
        for (const char16_t* entry : c.set)
            set.add(entry);
        // inScope is called directly on a NameSet, outside configureNetwork, so the table checks
        // the rule by itself.
        EXPECT_EQ(OrvVpnPluginAppBg::netcfg::inScope(set, c.name), c.inScope) << UString(c.name).toUtf8();
    }
}

TEST(NetworkConfigurationScope, DomainEntriesAreNormalised)
{
    // In the table, lowercasing applies throughout. A single leading "*" is removed ("**" keeps
    // one, "*corp" gives "corp"), a lone "*" becomes ".", a "*" inside a name stays, and an empty
    // entry stays empty.
    struct Case {
        const char16_t* entry;
        const char16_t* normalised;
    } cases[] = {
        {u"*", u"."},
        {u"*.Corp.Example", u".corp.example"},
        {u"*corp", u"corp"},
        {u"Corp.Example", u"corp.example"},
        {u".corp.example", u".corp.example"},
        {u"a*b", u"a*b"},
        {u"**", u"*"},
        {u"", u""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OrvVpnPluginAppBg::netcfg::normaliseDomain(c.entry).view(), std::u16string_view(c.normalised))
            << UString(c.entry).toUtf8();
}

// --- frame sizes and Start's other arguments -------------------------------------------------

TEST_F(NetworkConfigurationTest, FrameSizesAndMtuFitTheFraming)
{
    // The table's numbers follow a pattern. With HDLC the frame is twice the largest of 1500 and
    // the two MRUs, plus 26; fast framing adds 24 to that largest value instead. The result is
    // capped at 65535, since 2 × 40000 + 26 would wrap to 14490 in 16 bits. The MTU is the peer
    // MRU, or 1500 if none was negotiated, cut to what a capped frame carries: (65535 − 26) / 2 =
    // 32754 for HDLC and 65535 − 24 = 65511 for fast.
    struct Case {
        const char* name;
        Pairs tunnel;
        bool fast;
        std::uint16_t peerMru;
        std::uint16_t localMru;
        std::uint32_t maxFrame;
        std::uint32_t mtu;
    } cases[] = {
        {"1400/1400 HDLC: raised to 1500", {{u"LCP_PEERMRU", u"1400"}, {u"LCP_LOCAL_MRU", u"1400"}}, false, 1400,
         1400, 3026, 1400},
        {"1500/1500 fast", {{u"FastPPPMode", u"1"}, {u"LCP_PEERMRU", u"1500"}, {u"LCP_LOCAL_MRU", u"1500"}}, true,
         1500, 1500, 1524, 1500},
        {"any non-zero FastPPPMode is fast", {{u"FastPPPMode", u"2"}, {u"LCP_PEERMRU", u"1500"}}, true, 1500, 0, 1524,
         1500},
        {"nothing negotiated: MTU 1500", {}, false, 0, 0, 3026, 1500},
        {"larger local MRU sizes the frame", {{u"LCP_PEERMRU", u"1500"}, {u"LCP_LOCAL_MRU", u"4000"}}, false, 1500,
         4000, 8026, 1500},
        {"wide frame: 60026 in full", {{u"LCP_PEERMRU", u"30000"}}, false, 30000, 0, 60026, 30000},
        {"16 bits would wrap to 14490; MTU cut to what HDLC fits", {{u"LCP_PEERMRU", u"40000"}}, false, 40000, 0,
         65535, 32754},
        {"fast framing's largest MTU", {{u"FastPPPMode", u"1"}, {u"LCP_PEERMRU", u"65535"}}, true, 65535, 0, 65535,
         65511},
        {"an MRU beyond 16 bits is read as the largest",
         {{u"FastPPPMode", u"1"}, {u"LCP_PEERMRU", u"70000"}, {u"LCP_LOCAL_MRU", u"99999"}}, true, 65535, 65535,
         65535, 65511},
        {"a negative or unreadable MRU counts as none", {{u"LCP_PEERMRU", u"-5"}, {u"LCP_LOCAL_MRU", u"abc"}}, false,
         0, 0, 3026, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = contextWith(true, false);
        // The IPv4 address is added to each case so a family stays enabled and the call does not
        // throw.
        Pairs tunnelPairs = c.tunnel;
        tunnelPairs.emplace_back(u"X-PPP-client-IPv4", u"10.1.2.3");
        UPropertyList tunnel = listOf(tunnelPairs);
        UPropertyList parameters;
        const platform::VpnStartArguments arguments = configureNetwork(*context, tunnel, parameters);
        EXPECT_EQ(context->m_fastFraming, c.fast);
        EXPECT_EQ(context->m_peerMru, c.peerMru);
        EXPECT_EQ(context->m_localMru, c.localMru);
        EXPECT_EQ(context->m_maxFrameSize, c.maxFrame);
        EXPECT_EQ(arguments.MaxFrameSize, c.maxFrame);
        EXPECT_EQ(arguments.MtuSize, c.mtu);
        // The three framing lines are logged in every case, including when nothing was negotiated.
        EXPECT_TRUE(logged({48, std::string("Fast framing ") + (c.fast ? "enabled" : "disabled")}));
        EXPECT_TRUE(logged({48, "Maximum frame size " + std::to_string(c.maxFrame)}));
        EXPECT_TRUE(logged({48, "MTU " + std::to_string(c.mtu)}));
        // The warning appears exactly when the peer MRU had to be cut, as in the 40000 and 65535
        // rows.
        EXPECT_EQ(m_capture.contains("is more than a frame can carry"), c.peerMru > c.mtu);
        m_capture.log().clear();
    }
}

// Whatever was negotiated, a packet of the MTU makes a frame that the largest frame holds, so the
// packet path never drops a full-sized packet as too big.
TEST_F(NetworkConfigurationTest, MtuSizedFramesAlwaysFitTheLargestFrame)
{
    // The peer values straddle the limits from the table above (1500, 32754/32755, 65511/65512 and
    // 65535), in both framings and with small and large local MRUs.
    for (const bool fast : {false, true}) {
        for (const int peer : {0, 1, 1499, 1500, 1501, 9000, 32754, 32755, 65511, 65512, 65535}) {
            for (const int local : {0, 1500, 65535}) {
                SCOPED_TRACE(std::to_string(fast) + " " + std::to_string(peer) + " " + std::to_string(local));
                auto context = contextWith(true, false);
                UPropertyList tunnel = listOf({{u"X-PPP-client-IPv4", u"10.1.2.3"},
                                               {u"FastPPPMode", fast ? u"1" : u"0"},
                                               {u"LCP_PEERMRU", std::u16string(UFormat(u"%d", peer).view())},
                                               {u"LCP_LOCAL_MRU", std::u16string(UFormat(u"%d", local).view())}});
                UPropertyList parameters;
                const platform::VpnStartArguments arguments = configureNetwork(*context, tunnel, parameters);
                ASSERT_GT(arguments.MtuSize, 0u);
                // The MTU never exceeds the peer MRU, or 1500 when none was negotiated, and never
                // drops to zero.
                EXPECT_LE(arguments.MtuSize, static_cast<std::uint32_t>(peer == 0 ? 1500 : peer));
                EXPECT_LE(static_cast<int>(arguments.MtuSize), UOrvFramePacketizerChannel::maxPacketSize(fast));
                // The packetizer's own frame size for an MTU-sized packet must fit the frame size
                // handed to Start. That is the property the comment above this test states.
                EXPECT_LE(static_cast<std::uint32_t>(
                              UOrvFramePacketizerChannel::maxFrameSize(0, static_cast<int>(arguments.MtuSize), fast)),
                          arguments.MaxFrameSize);
            }
        }
    }
}

// Only the transport, the low-cost flag and the absent interface id and optional transport are
// checked; the rest of Start's arguments are left to other tests.
TEST_F(NetworkConfigurationTest, StartGetsTheContextsTransportAndLowCostFlag)
{
    for (const bool lowCost : {false, true}) {
        SCOPED_TRACE(lowCost);
        auto context = contextWith(true, false);
        // Aliasing pointer: only the owner is compared.
        auto owner = std::make_shared<int>(7);
        context->m_socket = std::shared_ptr<platform::StreamSocket>(owner, nullptr);
        context->m_optimizeForLowCostNetwork = lowCost;
        UPropertyList tunnel = listOf(kBothAddresses);
        UPropertyList parameters;
        const platform::VpnStartArguments arguments = configureNetwork(*context, tunnel, parameters);
        EXPECT_FALSE(arguments.InterfaceId.has_value());
        EXPECT_EQ(arguments.OptimizeForLowCostNetwork, lowCost);
        // Neither owner_before holding means both share one control block, so Start received the
        // context's socket itself.
        EXPECT_FALSE(arguments.MainOuterTunnelTransport.owner_before(owner)
                     || owner.owner_before(arguments.MainOuterTunnelTransport));
        // Three owners: the test's owner, the context's m_socket and the arguments'
        // MainOuterTunnelTransport.
        EXPECT_EQ(owner.use_count(), 3);  // owner, the context and Start's arguments
        EXPECT_EQ(arguments.OptionalOuterTunnelTransport, nullptr);
    }
}

// The operator's view: every step's line, in the algorithm's order, ending with the call to Start.
TEST_F(NetworkConfigurationTest, LogsEveryStepInOrder)
{
    // Both families, split routes with exclusions, both DNS kinds and a suffix make every step
    // write at least one line.
    auto context = contextWith(true, true);
    UPropertyList tunnel = listOf({{u"X-PPP-client-IPv4", u"10.1.2.3"}, {u"X-PPP-client-IPv6-LL", u"fe80::1"},
                                   {u"X-VPN-client-IPv6", u"2001:db8::5"}, {u"LCP_PEERMRU", u"1400"},
                                   {u"LCP_LOCAL_MRU", u"1400"}});
    UPropertyList parameters = listOf({{u"SplitTunneling", u"1"},
                                       {u"LAN", u"10.0.0.0/8"},
                                       {u"ExcludeSubnets", u"10.9.0.0/16"},
                                       {u"IPv6_LAN", u"fd00::/8"},
                                       {u"IPv6_ExcludeSubnets", u"fd00:9::/32"},
                                       {u"DNS", u"10.0.0.53"},
                                       {u"IPv6_DNS", u"fd00::53"},
                                       {u"DNSSuffix", u"corp.example"}});
    // The arguments are discarded; only the log is checked.
    configureNetwork(*context, tunnel, parameters);
    const std::vector<LogLine> expected = {
        {48, "Add IPv4 address 10.1.2.3"},
        {48, "Add IPv6 address fe80::1"},
        {48, "Add IPv6 address 2001:db8::5"},
        {48, "Set ExcludeLocalSubnets enabled"},
        {48, "Add include IPv4 route 10.0.0.0, 8"},
        {48, "Add exclude IPv4 route 10.9.0.0, 16"},
        {48, "Add include IPv6 route fd00:0000:0000:0000:0000:0000:0000:0000, 8"},
        {48, "Add exclude IPv6 route fd00:0009:0000:0000:0000:0000:0000:0000, 32"},
        {48, "Add IPv4 DNS server 10.0.0.53"},
        {48, "Add IPv6 DNS server fd00::53"},
        {48, "Prepare DNS suffix .corp.example"},
        {48, "Add DNS include namespaces .corp.example"},
        {48, "Add DNS include namespace .corp.example"},
        {48, "Fast framing disabled"},
        {48, "Maximum frame size 3026"},
        {48, "MTU 1400"},
        {48, "About to call channel->Start()"},
    };
    // Each match starts the next search after it. Other lines may fall between, but a step logged
    // earlier than expected fails the ASSERT.
    int from = 0;
    for (const LogLine& line : expected) {
        const int at = lineOf(line, from);
        ASSERT_GE(at, 0) << "missing or out of order: " << line.message;
        from = at + 1;
    }
    // With AllowLocalSubnetAccess absent, only the "enabled" form of the line may appear.
    EXPECT_FALSE(m_capture.contains("ExcludeLocalSubnets disabled"));
}

// The full tunnel also writes its routes back into the caller's parameter list, replacing what the
// gateway sent.
TEST_F(NetworkConfigurationTest, FullTunnelRewritesTheGatewaysLanParameters)
{
    auto context = contextWith(true, true);
    UPropertyList tunnel = listOf(kBothAddresses);
    UPropertyList parameters = listOf({{u"LAN", u"10.0.0.0/8"}, {u"IPv6_LAN", u"fd00::/8"}});
    configureNetwork(*context, tunnel, parameters);
    EXPECT_EQ(parameters.getValue(u"LAN").view(), u"128.0.0.0/1 0.0.0.0/1");
    // The IPv6 halves are written back in compressed form, unlike the eight-group form used in
    // RouteAssignment.
    EXPECT_EQ(parameters.getValue(u"IPv6_LAN").view(), u"::/1 8000::/1");
}

// The two settings the Linux host enforces come as the gateway writes them ("yes"/"no" or 1/0);
// only "yes" and "1" turn them on, each on its own, and no log line of the steps changes.
TEST_F(NetworkConfigurationTest, StoneWallAndRouteTableReachStartsLinuxExtension)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::u16string, std::u16string>> parameters;
        bool stoneWall;
        bool routeTable;
    };
    // As the table shows, letter case is folded ("YES" and "Yes" count). "true", "2" and empty
    // count as off.
    const std::vector<Case> cases = {
        {"missing", {}, false, false},
        {"yes and no", {{u"EnforceStoneWall", u"yes"}, {u"EnforceRouteTable", u"no"}}, true, false},
        {"1 and 0", {{u"EnforceStoneWall", u"0"}, {u"EnforceRouteTable", u"1"}}, false, true},
        {"letter case", {{u"EnforceStoneWall", u"YES"}, {u"EnforceRouteTable", u"Yes"}}, true, true},
        {"neither yes nor 1", {{u"EnforceStoneWall", u"2"}, {u"EnforceRouteTable", u"true"}}, false, false},
        {"empty", {{u"EnforceStoneWall", u""}, {u"EnforceRouteTable", u""}}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto context = contextWith(true, false);
        UPropertyList tunnel = listOf(kBothAddresses);
        UPropertyList parameters = listOf(c.parameters);
        const platform::VpnStartArguments arguments = configureNetwork(*context, tunnel, parameters);
        EXPECT_EQ(arguments.Linux.EnforceStoneWall, c.stoneWall);
        EXPECT_EQ(arguments.Linux.EnforceRouteTable, c.routeTable);
        // Neither setting adds a line of its own to the log, whatever its value.
        EXPECT_FALSE(m_capture.contains("StoneWall"));
        EXPECT_FALSE(m_capture.contains("RouteTable"));
    }
}

} // namespace
