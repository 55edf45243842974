/*
 * Turns a tunnel's start arguments into the three dictionaries a NetworkManager VPN service
 * reports. planFor runs planFamily once per family: it picks a single client address, chooses
 * between a full tunnel and split routes, and subtracts exclusion routes and the gateway's own
 * address from the inclusion routes using bitwise Prefix arithmetic. It then gathers DNS servers
 * and search domains. configVariant, ip4Variant and ip6Variant read only the finished IpPlan, so
 * planning and encoding are separate steps and the plan's notes can be logged before anything is
 * sent.
 */
#include "NmIpConfig.h"

#include "platform/TextUtf.h"

#include "NmLibnm.h"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace nm {

using platform::text::toUtf8;

namespace {

// Any family other than AF_INET counts as 128 bits wide, including a Prefix whose family is still
// 0.
unsigned bitsOf(int family) { return family == AF_INET ? 32 : 128; }

// Bits are counted from the top bit of byte 0; index 9, for example, is byte 1 under mask 0x40.
bool bit(const Prefix& p, unsigned index) { return (p.bytes[index / 8] >> (7 - index % 8)) & 1; }

void setBit(Prefix& p, unsigned index, bool on)
{
    const auto mask = static_cast<std::uint8_t>(1u << (7 - index % 8));
    p.bytes[index / 8] = on ? (p.bytes[index / 8] | mask) : (p.bytes[index / 8] & ~mask);
}

void clearHostBits(Prefix& p)
{
    for (unsigned i = p.length; i < bitsOf(p.family); ++i)
        setBit(p, i, false);
}

// Whether `outer` holds all of `inner`.
bool covers(const Prefix& outer, const Prefix& inner)
{
    // A length-0 prefix covers every prefix of its family, a prefix covers itself, and prefixes of
    // different families never cover each other.
    if (outer.family != inner.family || outer.length > inner.length)
        return false;
    for (unsigned i = 0; i < outer.length; ++i)
        if (bit(outer, i) != bit(inner, i))
            return false;
    return true;
}

// `from` less one prefix.
std::vector<Prefix> cutOne(const Prefix& from, const Prefix& cut)
{
    // Three cases: cut swallows from (nothing is left), the two are disjoint or of different
    // families (from is unchanged), or cut lies inside from and is carved out of it.
    if (covers(cut, from))
        return {};
    if (!covers(from, cut))
        return {from};
    // Walk down from `from` towards `cut`, keeping the sibling half at each step.
    std::vector<Prefix> out;
    Prefix walk = from;
    for (unsigned level = from.length; level < cut.length; ++level) {
        Prefix sibling = walk;
        sibling.length = level + 1;
        setBit(sibling, level, !bit(cut, level));
        // Clearing keeps each piece canonical even if from carried bits beyond its own length.
        clearHostBits(sibling);
        out.push_back(sibling);
        walk.length = level + 1;
        setBit(walk, level, bit(cut, level));
    }
    return out;
}

// Orders by family, then address bytes, then shorter length first, so after sorting a prefix
// always comes before every prefix it covers.
bool before(const Prefix& a, const Prefix& b)
{
    if (a.family != b.family)
        return a.family < b.family;
    if (a.bytes != b.bytes)
        return a.bytes < b.bytes;
    return a.length < b.length;
}

std::string shown(const platform::HostName& host) { return toUtf8(host.rawName()); }

// Any text that fails to parse as IPv6, including IPv4 text, counts as not link-local.
bool isIpv6LinkLocal(const std::string& text)
{
    in6_addr a{};
    return ::inet_pton(AF_INET6, text.c_str(), &a) == 1 && IN6_IS_ADDR_LINKLOCAL(&a);
}

// The address as inet_ntop writes it (the plug-in hands IPv6 addresses over fully expanded).
std::string canonical(int family, const std::string& text)
{
    // Uses the full width as the length, so no bits are cleared, then drops the "/length" that
    // text() appends: "fd00:0:0:0:0:0:0:1" becomes "fd00::1". Text that is not an address throws,
    // and so does IPv4 text under AF_INET6, whose width check fails.
    const std::string withPrefix = parsePrefix(text, bitsOf(family)).text();
    return withPrefix.substr(0, withPrefix.find('/'));
}

// Whether the routes take everything: a default route or its two halves.
bool takesAll(const std::vector<Prefix>& routes)
{
    bool low = false, high = false;
    for (const Prefix& r : routes) {
        if (r.length == 0)
            return true;
        if (r.length == 1)
            (bit(r, 0) ? high : low) = true;
    }
    return low && high;
}

void planFamily(int family, const std::vector<platform::HostName>& addresses,
                const std::vector<platform::VpnRoute>& inclusions, const std::vector<platform::VpnRoute>& exclusions,
                const std::string& gateway, IpFamilyPlan& plan, std::vector<std::string>& notes)
{
    const char* name = family == AF_INET ? "IPv4" : "IPv6";
    for (const platform::HostName& a : addresses) {
        const std::string text = shown(a);
        // An IPv6 link-local address is the device's own business; NetworkManager takes one address.
        if (family == AF_INET6 && isIpv6LinkLocal(text))
            continue;
        // The first non-link-local address wins and is handed over as a host prefix (/32 or /128);
        // each later one only adds a note.
        if (!plan.present) {
            plan.present = true;
            plan.address = canonical(family, text);
            plan.prefix = bitsOf(family);
        } else {
            notes.push_back(std::string("another ") + name + " address " + text + " is not handed over: one per family");
        }
    }
    // A family without an address never parses its routes, so they cannot throw.
    if (!plan.present)
        return;
    std::vector<Prefix> in, out;
    // A route address that does not parse, or a length too long for its family, throws
    // std::invalid_argument out of planFor.
    for (const platform::VpnRoute& r : inclusions)
        in.push_back(parsePrefix(shown(r.Address), r.PrefixSize));
    for (const platform::VpnRoute& r : exclusions)
        out.push_back(parsePrefix(shown(r.Address), r.PrefixSize));
    if (takesAll(in) && out.empty()) {
        // A full tunnel: NetworkManager makes the default route and keeps the gateway outside.
        plan.neverDefault = false;
        for (const Prefix& p : in)
            if (p.length > 1)
                plan.routes.push_back(p);
        return;
    }
    // Routes into the tunnel less the routes around it; the gateway's own address must never go
    // into the tunnel that runs to it.
    if (!gateway.empty()) {
        // An in6_addr is large enough for either family, so one probe serves both; a gateway of
        // the other family fails to parse and is skipped.
        in6_addr probe{};
        if (::inet_pton(family, gateway.c_str(), &probe) == 1)
            out.push_back(parsePrefix(gateway, bitsOf(family)));
    }
    plan.routes = subtract(in, out);
}

// The uint32 carries s_addr exactly as inet_pton stored it, in network byte order; text that does
// not parse adds no entry at all.
void addAddress4(GVariantBuilder* b, const char* key, const std::string& text)
{
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) == 1)
        g_variant_builder_add(b, "{sv}", key, g_variant_new_uint32(a.s_addr));
}

GVariant* bytes16(const std::uint8_t* data)
{
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, 16, 1);
}

// Unlike addAddress4, this throws on bad text, so the whole dictionary fails instead of leaving
// the address out.
GVariant* address6(const std::string& text)
{
    in6_addr a{};
    if (::inet_pton(AF_INET6, text.c_str(), &a) != 1)
        throw std::invalid_argument("not an IPv6 address: " + text);
    return bytes16(a.s6_addr);
}

GVariant* strings(const std::vector<std::string>& list)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const std::string& s : list)
        g_variant_builder_add(&b, "s", s.c_str());
    return g_variant_builder_end(&b);
}

} // namespace

std::string Prefix::text() const
{
    char buffer[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, bytes.data(), buffer, sizeof buffer);
    return std::string(buffer) + "/" + std::to_string(length);
}

Prefix parsePrefix(const std::string& address, unsigned length)
{
    Prefix p;
    // IPv4 is tried first. For an IPv4 address inet_pton writes only 4 bytes, and the other 12
    // stay zero from the value-initialised array, which comparison and sorting rely on.
    if (::inet_pton(AF_INET, address.c_str(), p.bytes.data()) == 1)
        p.family = AF_INET;
    else if (::inet_pton(AF_INET6, address.c_str(), p.bytes.data()) == 1)
        p.family = AF_INET6;
    else
        throw std::invalid_argument("not an IP address: '" + address + "'");
    // A length of 33 for IPv4 throws; a length equal to the width keeps every bit.
    if (length > bitsOf(p.family))
        throw std::invalid_argument("prefix length " + std::to_string(length) + " too long for " + address);
    p.length = length;
    clearHostBits(p);
    return p;
}

std::vector<Prefix> subtract(const std::vector<Prefix>& from, const std::vector<Prefix>& cut)
{
    std::vector<Prefix> left = from;
    for (const Prefix& c : cut) {
        std::vector<Prefix> next;
        for (const Prefix& f : left)
            for (Prefix& piece : cutOne(f, c))
                next.push_back(piece);
        left = std::move(next);
    }
    // Drop what another piece already holds, and repeats.
    std::sort(left.begin(), left.end(), before);
    std::vector<Prefix> out;
    for (const Prefix& p : left)
        if (std::none_of(out.begin(), out.end(), [&](const Prefix& kept) { return covers(kept, p); }))
            out.push_back(p);
    return out;
}

IpPlan planFor(const std::string& device, const platform::VpnStartArguments& arguments, const std::string& gateway)
{
    IpPlan plan;
    plan.device = device;
    plan.mtu = arguments.MtuSize;
    plan.gateway = gateway;
    const platform::VpnRouteAssignment& r = arguments.RouteAssignment;
    planFamily(AF_INET, arguments.AssignedClientIpv4List, r.Ipv4InclusionRoutes, r.Ipv4ExclusionRoutes, gateway,
               plan.ip4, plan.notes);
    planFamily(AF_INET6, arguments.AssignedClientIpv6List, r.Ipv6InclusionRoutes, r.Ipv6ExclusionRoutes, gateway,
               plan.ip6, plan.notes);
    // ExcludeLocalSubnets only adds a note, and only when at least one family takes the default
    // route.
    if (r.ExcludeLocalSubnets && (!plan.ip4.neverDefault || !plan.ip6.neverDefault))
        plan.notes.push_back("local subnets stay outside the tunnel through their own routes, which are more specific "
                             "than its default route");
    if (arguments.NamespaceAssignment) {
        std::vector<std::string> domains;
        for (const platform::VpnNamespaceInfo& n : arguments.NamespaceAssignment->NamespaceList) {
            std::string suffix = toUtf8(n.Namespace);
            // Leading dots are stripped: ".corp.example" becomes "corp.example". Empty suffixes
            // and repeats are dropped, and first-seen order is kept.
            while (!suffix.empty() && suffix.front() == '.')
                suffix.erase(suffix.begin());
            if (!suffix.empty() && std::find(domains.begin(), domains.end(), suffix) == domains.end())
                domains.push_back(suffix);
            for (const platform::HostName& server : n.DnsServers) {
                const std::string text = shown(server);
                in6_addr probe{};
                // Each server goes to the family whose parse succeeds; comparing canonical forms
                // means "fd00:0::1" and "fd00::1" are kept once.
                const bool four = ::inet_pton(AF_INET, text.c_str(), &probe) == 1;
                const bool six = !four && ::inet_pton(AF_INET6, text.c_str(), &probe) == 1;
                IpFamilyPlan* family = four ? &plan.ip4 : six ? &plan.ip6 : nullptr;
                if (!family) {
                    plan.notes.push_back("DNS server " + text + " is not an address");
                    continue;
                }
                const std::string value = canonical(four ? AF_INET : AF_INET6, text);
                if (std::find(family->dns.begin(), family->dns.end(), value) == family->dns.end())
                    family->dns.push_back(value);
            }
            for (const platform::HostName& proxy : n.WebProxyServers)
                plan.notes.push_back("proxy " + shown(proxy) + " is not handed over");
        }
        // The domains go with the family whose servers answer for them.
        IpFamilyPlan& owner = (plan.ip4.present && (!plan.ip4.dns.empty() || plan.ip6.dns.empty() || !plan.ip6.present))
                                  ? plan.ip4
                                  : plan.ip6;
        if (owner.present)
            owner.domains = domains;
    }
    return plan;
}

GVariant* configVariant(const IpPlan& plan)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&b, "{sv}", NM_VPN_PLUGIN_CONFIG_TUNDEV, g_variant_new_string(plan.device.c_str()));
    // An MTU of 0 is left out here and in ip4Variant.
    if (plan.mtu != 0)
        g_variant_builder_add(&b, "{sv}", NM_VPN_PLUGIN_CONFIG_MTU, g_variant_new_uint32(plan.mtu));
    g_variant_builder_add(&b, "{sv}", NM_VPN_PLUGIN_CONFIG_HAS_IP4, g_variant_new_boolean(plan.ip4.present));
    g_variant_builder_add(&b, "{sv}", NM_VPN_PLUGIN_CONFIG_HAS_IP6, g_variant_new_boolean(plan.ip6.present));
    in6_addr six{};
    if (!plan.gateway.empty()) {
        // A gateway without ':' is treated as IPv4 and silently skipped if it does not parse; one
        // with ':' is sent as 16 bytes only when it parses as IPv6.
        if (plan.gateway.find(':') == std::string::npos)
            addAddress4(&b, NM_VPN_PLUGIN_CONFIG_EXT_GATEWAY, plan.gateway);
        else if (::inet_pton(AF_INET6, plan.gateway.c_str(), &six) == 1)
            g_variant_builder_add(&b, "{sv}", NM_VPN_PLUGIN_CONFIG_EXT_GATEWAY, bytes16(six.s6_addr));
    }
    return g_variant_builder_end(&b);
}

GVariant* ip4Variant(const IpPlan& plan)
{
    const IpFamilyPlan& f = plan.ip4;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    addAddress4(&b, NM_VPN_PLUGIN_IP4_CONFIG_ADDRESS, f.address);
    g_variant_builder_add(&b, "{sv}", NM_VPN_PLUGIN_IP4_CONFIG_PREFIX, g_variant_new_uint32(f.prefix));
    g_variant_builder_add(&b, "{sv}", NM_VPN_PLUGIN_IP4_CONFIG_NEVER_DEFAULT, g_variant_new_boolean(f.neverDefault));
    GVariantBuilder routes;
    g_variant_builder_init(&routes, G_VARIANT_TYPE("aau"));
    for (const Prefix& p : f.routes) {
        std::uint32_t destination = 0;
        // The first four bytes are copied as they are, in network order; each route is sent as
        // destination, prefix length and two zeros.
        std::memcpy(&destination, p.bytes.data(), 4);
        const guint32 route[4] = {destination, p.length, 0, 0};
        g_variant_builder_add_value(&routes, g_variant_new_fixed_array(G_VARIANT_TYPE_UINT32, route, 4, sizeof(guint32)));
    }
    g_variant_builder_add(&b, "{sv}", NM_VPN_PLUGIN_IP4_CONFIG_ROUTES, g_variant_builder_end(&routes));
    GVariantBuilder dns;
    g_variant_builder_init(&dns, G_VARIANT_TYPE("au"));
    for (const std::string& s : f.dns) {
        in_addr a{};
        ::inet_pton(AF_INET, s.c_str(), &a);
        g_variant_builder_add(&dns, "u", a.s_addr);
    }
    g_variant_builder_add(&b, "{sv}", NM_VPN_PLUGIN_IP4_CONFIG_DNS, g_variant_builder_end(&dns));
    if (!f.domains.empty())
        g_variant_builder_add(&b, "{sv}", NM_VPN_PLUGIN_IP4_CONFIG_DOMAINS, strings(f.domains));
    if (plan.mtu != 0)
        g_variant_builder_add(&b, "{sv}", NM_VPN_PLUGIN_IP4_CONFIG_MTU, g_variant_new_uint32(plan.mtu));
    return g_variant_builder_end(&b);
}

GVariant* ip6Variant(const IpPlan& plan)
{
    const IpFamilyPlan& f = plan.ip6;
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    // Throws when the family has no address, since address6 rejects an empty string, so this
    // dictionary only makes sense when ip6.present is true.
    g_variant_builder_add(&b, "{sv}", NM_VPN_PLUGIN_IP6_CONFIG_ADDRESS, address6(f.address));
    g_variant_builder_add(&b, "{sv}", NM_VPN_PLUGIN_IP6_CONFIG_PREFIX, g_variant_new_uint32(f.prefix));
    g_variant_builder_add(&b, "{sv}", NM_VPN_PLUGIN_IP6_CONFIG_NEVER_DEFAULT, g_variant_new_boolean(f.neverDefault));
    GVariantBuilder routes;
    g_variant_builder_init(&routes, G_VARIANT_TYPE("a(ayuayu)"));
    static const std::uint8_t kNone[16] = {};
    // Each route is a tuple of destination bytes, prefix length, an all-zero 16-byte next hop, and
    // 0.
    for (const Prefix& p : f.routes)
        g_variant_builder_add(&routes, "(@ayu@ayu)", bytes16(p.bytes.data()), guint32{p.length}, bytes16(kNone),
                              guint32{0});
    g_variant_builder_add(&b, "{sv}", NM_VPN_PLUGIN_IP6_CONFIG_ROUTES, g_variant_builder_end(&routes));
    GVariantBuilder dns;
    g_variant_builder_init(&dns, G_VARIANT_TYPE("aay"));
    for (const std::string& s : f.dns)
        g_variant_builder_add_value(&dns, address6(s));
    g_variant_builder_add(&b, "{sv}", NM_VPN_PLUGIN_IP6_CONFIG_DNS, g_variant_builder_end(&dns));
    if (!f.domains.empty())
        g_variant_builder_add(&b, "{sv}", NM_VPN_PLUGIN_IP6_CONFIG_DOMAINS, strings(f.domains));
    return g_variant_builder_end(&b);
}

} // namespace nm
