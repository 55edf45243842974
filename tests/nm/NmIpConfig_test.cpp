// Start's description -> what NetworkManager is told (routes less exclusions, never-default,
// DNS), and the D-Bus dictionaries made from it.

#include "NmIpConfig.h"

#include "NmLibnm.h"
#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

using platform::HostName;
using platform::VpnRoute;

// Turns prefixes into their text form and keeps their order, so EXPECT_EQ prints readable lists
// and each test also pins the order in which subtract and planFor return prefixes.
std::vector<std::string> texts(const std::vector<nm::Prefix>& list)
{
    std::vector<std::string> out;
    for (const nm::Prefix& p : list)
        out.push_back(p.text());
    return out;
}

// Splits "address/length" at the first slash, hands the address text to parsePrefix and reads the
// length with std::stoul; every literal in this file has that form.
nm::Prefix P(const std::string& text)
{
    const auto slash = text.find('/');
    return nm::parsePrefix(text.substr(0, slash), std::stoul(text.substr(slash + 1)));
}

std::vector<nm::Prefix> Ps(std::initializer_list<const char*> list)
{
    std::vector<nm::Prefix> out;
    for (const char* t : list)
        out.push_back(P(t));
    return out;
}

// Widens each char to char16_t one at a time, which converts only ASCII text faithfully; every
// address here is ASCII.
VpnRoute R(const std::string& address, std::uint8_t prefix) { return VpnRoute{HostName(std::u16string(address.begin(), address.end())), prefix}; }
HostName H(const std::string& text) { return HostName(std::u16string(text.begin(), text.end())); }

TEST(NmIpConfig, SubtractCutsExclusionsOutOfInclusions)
{
    const struct {
        std::vector<nm::Prefix> from, cut;
        std::vector<std::string> left;
    } cases[] = {
        {Ps({"10.20.0.0/16"}), {}, {"10.20.0.0/16"}},
        {Ps({"10.20.0.0/16"}), Ps({"192.0.2.0/24"}), {"10.20.0.0/16"}},
        {Ps({"10.20.0.0/16"}), Ps({"10.0.0.0/8"}), {}},
        {Ps({"10.20.0.0/22"}), Ps({"10.20.1.0/24"}), {"10.20.0.0/24", "10.20.2.0/23"}},
        {Ps({"0.0.0.0/0"}), Ps({"128.0.0.0/1"}), {"0.0.0.0/1"}},
        {Ps({"10.0.0.0/30"}), Ps({"10.0.0.1/32", "10.0.0.2/32"}), {"10.0.0.0/32", "10.0.0.3/32"}},
        // Overlapping inclusions: the larger holds the smaller.
        {Ps({"10.0.0.0/8", "10.1.0.0/16"}), {}, {"10.0.0.0/8"}},
        // Families never mix.
        {Ps({"fd00:20::/64"}), Ps({"10.0.0.0/8"}), {"fd00:20::/64"}},
        {Ps({"fd00:20::/63"}), Ps({"fd00:20::/64"}), {"fd00:20:0:1::/64"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(texts(c.from).empty() ? "" : texts(c.from).front());
        EXPECT_EQ(texts(nm::subtract(c.from, c.cut)), c.left);
    }
}

TEST(NmIpConfig, SubtractOfAHostFromEverythingLeavesOnePrefixPerBit)
{
    const auto left = nm::subtract(Ps({"0.0.0.0/0"}), Ps({"192.0.2.1/32"}));
    EXPECT_EQ(left.size(), 32u);
    // Cutting the host again from any one remainder must leave that remainder as one prefix, so no
    // remainder contains 192.0.2.1.
    for (const nm::Prefix& p : left)
        EXPECT_TRUE(nm::subtract({p}, Ps({"192.0.2.1/32"})).size() == 1) << p.text() << " holds the cut address";
}

TEST(NmIpConfig, ParsePrefixRefusesWhatIsNotAnAddress)
{
    // Three octets are not an IPv4 address, and lengths above 32 for IPv4 or above 128 for IPv6
    // are refused with std::invalid_argument.
    EXPECT_THROW(nm::parsePrefix("10.0.0", 8), std::invalid_argument);
    EXPECT_THROW(nm::parsePrefix("10.0.0.0", 33), std::invalid_argument);
    EXPECT_THROW(nm::parsePrefix("fd00::", 129), std::invalid_argument);
    EXPECT_EQ(nm::parsePrefix("10.1.2.3", 8).text(), "10.0.0.0/8");
}

platform::VpnStartArguments splitTunnel()
{
    platform::VpnStartArguments a;
    a.AssignedClientIpv4List = {H("10.10.0.2")};
    a.AssignedClientIpv6List = {H("fe80:0000:0000:0000:0200:00ff:fe0a:0002"), H("fd00:0010:0000:0000:0000:0000:0000:0002")};
    a.RouteAssignment.Ipv4InclusionRoutes = {R("10.10.0.0", 24), R("10.20.0.0", 16)};
    a.RouteAssignment.Ipv4ExclusionRoutes = {R("10.20.9.0", 24)};
    a.RouteAssignment.Ipv6InclusionRoutes = {R("fd00:10::", 64), R("fd00:20::", 64)};
    platform::VpnNamespaceAssignment names;
    names.NamespaceList.push_back({u".corp.example", {H("10.10.0.53")}, {}});
    names.NamespaceList.push_back({u"lab.example", {H("10.10.0.53"), H("fd00:10::53")}, {}});
    a.NamespaceAssignment = names;
    a.MtuSize = 1400;
    return a;
}

TEST(NmIpConfig, PlansByTunnelKind)
{
    platform::VpnStartArguments full;
    full.AssignedClientIpv4List = {H("10.10.0.7")};
    full.RouteAssignment.Ipv4InclusionRoutes = {R("0.0.0.0", 1), R("128.0.0.0", 1), R("10.30.0.0", 16)};
    platform::VpnStartArguments fullWithExclusion = full;
    fullWithExclusion.RouteAssignment.Ipv4InclusionRoutes = {R("0.0.0.0", 0)};
    fullWithExclusion.RouteAssignment.Ipv4ExclusionRoutes = {R("0.0.0.0", 1)};
    platform::VpnStartArguments gatewayInside = full;
    gatewayInside.RouteAssignment.Ipv4InclusionRoutes = {R("192.0.2.0", 30)};

    const struct {
        const char* name;
        platform::VpnStartArguments arguments;
        std::string gateway;
        bool neverDefault;
        std::vector<std::string> routes;
    } cases[] = {
        {"split, an exclusion inside an inclusion", splitTunnel(), "192.0.2.1", true,
         {"10.10.0.0/24", "10.20.0.0/21", "10.20.8.0/24", "10.20.10.0/23", "10.20.12.0/22", "10.20.16.0/20",
          "10.20.32.0/19", "10.20.64.0/18", "10.20.128.0/17"}},
        {"full: the default route is NetworkManager's", full, "192.0.2.1", false, {"10.30.0.0/16"}},
        {"full with an exclusion: routes only", fullWithExclusion, "", true, {"128.0.0.0/1"}},
        {"the gateway stays outside the tunnel", gatewayInside, "192.0.2.1", true,
         {"192.0.2.0/32", "192.0.2.2/31"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // planFor takes the tunnel device name, the start arguments and the gateway as text; the
        // gateway is empty in the everything-less-a-half case.
        const nm::IpPlan plan = nm::planFor("orv0", c.arguments, c.gateway);
        EXPECT_TRUE(plan.ip4.present);
        EXPECT_EQ(plan.ip4.neverDefault, c.neverDefault);
        EXPECT_EQ(texts(plan.ip4.routes), c.routes);
    }
}

TEST(NmIpConfig, SplitTunnelPlanHasAddressesDnsAndDomains)
{
    const nm::IpPlan plan = nm::planFor("orv3", splitTunnel(), "192.0.2.1");
    EXPECT_EQ(plan.device, "orv3");
    EXPECT_EQ(plan.mtu, 1400u);
    // Addresses are handed over as host prefixes, /32 here and /128 below, whatever the route
    // lengths are.
    EXPECT_EQ(plan.ip4.address, "10.10.0.2");
    EXPECT_EQ(plan.ip4.prefix, 32u);
    // The link-local address is skipped; the global one is written short.
    EXPECT_TRUE(plan.ip6.present);
    // The fe80 entry is passed over, and the long fd00:0010:…:0002 form from the fixture must come
    // out short.
    EXPECT_EQ(plan.ip6.address, "fd00:10::2");
    EXPECT_EQ(plan.ip6.prefix, 128u);
    EXPECT_EQ(texts(plan.ip6.routes), (std::vector<std::string>{"fd00:10::/64", "fd00:20::/64"}));
    EXPECT_EQ(plan.ip4.dns, (std::vector<std::string>{"10.10.0.53"}));
    EXPECT_EQ(plan.ip6.dns, (std::vector<std::string>{"fd00:10::53"}));
    // The leading dot of ".corp.example" is dropped and the namespace order is kept; all search
    // domains go with the IPv4 half.
    EXPECT_EQ(plan.ip4.domains, (std::vector<std::string>{"corp.example", "lab.example"}));
    EXPECT_TRUE(plan.ip6.domains.empty());
}

TEST(NmIpConfig, AFamilyWithoutAnAddressIsNotHandedOver)
{
    platform::VpnStartArguments a = splitTunnel();
    // Only a link-local IPv6 address is left, so the plan has no IPv6 address to hand over.
    a.AssignedClientIpv6List = {H("fe80::1")};
    const nm::IpPlan plan = nm::planFor("orv0", a, "");
    EXPECT_FALSE(plan.ip6.present);
    // g_variant_ref_sink takes ownership whether or not the returned variant is floating, so the
    // single g_variant_unref at the end releases it.
    GVariant* config = g_variant_ref_sink(nm::configVariant(plan));
    // Both flags start opposite to their expected values, so the checks pass only if the lookups
    // really overwrite them.
    gboolean has6 = TRUE, has4 = FALSE;
    EXPECT_TRUE(g_variant_lookup(config, NM_VPN_PLUGIN_CONFIG_HAS_IP6, "b", &has6));
    EXPECT_TRUE(g_variant_lookup(config, NM_VPN_PLUGIN_CONFIG_HAS_IP4, "b", &has4));
    EXPECT_FALSE(has6);
    EXPECT_TRUE(has4);
    g_variant_unref(config);
}

// Uses the u32 as the in_addr bytes as they stand, so the dictionaries must carry IPv4 addresses
// in network byte order for the text to match.
std::string ip4(guint32 networkOrder)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{networkOrder};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

TEST(NmIpConfig, DictionariesCarryThePlanInNetworkManagersTypes)
{
    const nm::IpPlan plan = nm::planFor("orv3", splitTunnel(), "192.0.2.1");

    GVariant* config = g_variant_ref_sink(nm::configVariant(plan));
    const char* device = nullptr;
    guint32 gateway = 0, mtu = 0;
    // "&s" borrows the string from the variant, so device is checked before config is released.
    ASSERT_TRUE(g_variant_lookup(config, NM_VPN_PLUGIN_CONFIG_TUNDEV, "&s", &device));
    EXPECT_STREQ(device, "orv3");
    ASSERT_TRUE(g_variant_lookup(config, NM_VPN_PLUGIN_CONFIG_EXT_GATEWAY, "u", &gateway));
    EXPECT_EQ(ip4(gateway), "192.0.2.1");
    ASSERT_TRUE(g_variant_lookup(config, NM_VPN_PLUGIN_CONFIG_MTU, "u", &mtu));
    EXPECT_EQ(mtu, 1400u);
    g_variant_unref(config);

    GVariant* four = g_variant_ref_sink(nm::ip4Variant(plan));
    guint32 address = 0, prefix = 0;
    gboolean neverDefault = FALSE;
    ASSERT_TRUE(g_variant_lookup(four, NM_VPN_PLUGIN_IP4_CONFIG_ADDRESS, "u", &address));
    EXPECT_EQ(ip4(address), "10.10.0.2");
    ASSERT_TRUE(g_variant_lookup(four, NM_VPN_PLUGIN_IP4_CONFIG_PREFIX, "u", &prefix));
    EXPECT_EQ(prefix, 32u);
    ASSERT_TRUE(g_variant_lookup(four, NM_VPN_PLUGIN_IP4_CONFIG_NEVER_DEFAULT, "b", &neverDefault));
    EXPECT_TRUE(neverDefault);
    // Routes are "aau", one array of u32 per route in plan order. g_variant_lookup_value returns a
    // new reference, which is released after use.
    GVariant* routes = g_variant_lookup_value(four, NM_VPN_PLUGIN_IP4_CONFIG_ROUTES, G_VARIANT_TYPE("aau"));
    ASSERT_NE(routes, nullptr);
    ASSERT_EQ(g_variant_n_children(routes), plan.ip4.routes.size());
    GVariant* first = g_variant_get_child_value(routes, 1);
    gsize n = 0;
    const auto* fields = static_cast<const guint32*>(g_variant_get_fixed_array(first, &n, sizeof(guint32)));
    // Each route carries four u32 fields; only the address in field 0 and the prefix length in
    // field 1 are checked.
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(ip4(fields[0]) + "/" + std::to_string(fields[1]), "10.20.0.0/21");
    g_variant_unref(first);
    g_variant_unref(routes);
    GVariant* dns = g_variant_lookup_value(four, NM_VPN_PLUGIN_IP4_CONFIG_DNS, G_VARIANT_TYPE("au"));
    ASSERT_NE(dns, nullptr);
    ASSERT_EQ(g_variant_n_children(dns), 1u);
    guint32 server = 0;
    g_variant_get_child(dns, 0, "u", &server);
    EXPECT_EQ(ip4(server), "10.10.0.53");
    g_variant_unref(dns);
    const char** domains = nullptr;
    // "^a&s" yields a newly allocated, NULL-terminated array of pointers into the variant. g_free
    // frees only the array, and the strings stay valid until four is released.
    ASSERT_TRUE(g_variant_lookup(four, NM_VPN_PLUGIN_IP4_CONFIG_DOMAINS, "^a&s", &domains));
    ASSERT_NE(domains, nullptr);
    EXPECT_STREQ(domains[0], "corp.example");
    EXPECT_STREQ(domains[1], "lab.example");
    EXPECT_EQ(domains[2], nullptr);
    g_free(domains);
    g_variant_unref(four);

    GVariant* six = g_variant_ref_sink(nm::ip6Variant(plan));
    // The IPv6 address is 16 raw bytes in network order, which inet_ntop renders in the same short
    // form the plan uses.
    GVariant* address6 = g_variant_lookup_value(six, NM_VPN_PLUGIN_IP6_CONFIG_ADDRESS, G_VARIANT_TYPE("ay"));
    ASSERT_NE(address6, nullptr);
    gsize length = 0;
    const auto* bytes = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(address6, &length, 1));
    ASSERT_EQ(length, 16u);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, bytes, text, sizeof text);
    EXPECT_STREQ(text, "fd00:10::2");
    g_variant_unref(address6);
    GVariant* routes6 = g_variant_lookup_value(six, NM_VPN_PLUGIN_IP6_CONFIG_ROUTES, G_VARIANT_TYPE("a(ayuayu)"));
    ASSERT_NE(routes6, nullptr);
    EXPECT_EQ(g_variant_n_children(routes6), 2u);
    g_variant_unref(routes6);
    g_variant_unref(six);
}

} // namespace
