/*
 * Builds the platform's Start arguments for a tunnel from the gateway's tunnel properties and
 * connection parameters. configureNetwork runs its steps in a fixed order. Client addresses come
 * first, since they may switch an address family off in the context and every later step reads
 * those flags. Routes come next and may rewrite the LAN entries of the connection parameters for a
 * full tunnel. DNS and proxy name spaces follow, built from three NameSets of normalised names
 * (proxy excludes P, DNS includes I, DNS excludes E) matched against each other through inScope,
 * and MTU and frame sizes come last.
 */
#include "NetworkConfiguration.h"

#include "FastPPPMode.h"
#include "IUErrorLog.h"
#include "UConvert.h"
#include "UException.h"
#include "UIPvXSubnet.h"
#include "UOrvFramePacketizerChannel.h"
#include "UStrings.h"
#include "tunnelContext.h"

#include <algorithm>

namespace OrvVpnPluginAppBg {

namespace netcfg {

// Keeps first-added order, so the name space tables follow the order the gateway listed the names;
// a repeated text is dropped and the caller skips its log line.
bool NameSet::add(const UString& text)
{
    if (contains(text))
        return false;
    m_items.push_back(text);
    return true;
}

bool NameSet::contains(const UString& text) const
{
    return std::find(m_items.begin(), m_items.end(), text) != m_items.end();
}

// The separator goes only between entries: {".a", ".b"} gives ".a;.b", and an empty set gives an
// empty text.
UString NameSet::joined() const
{
    UString text;
    for (std::size_t i = 0; i < m_items.size(); ++i) {
        if (i != 0)
            text += u";";
        text += m_items[i];
    }
    return text;
}

// Examples: "*.Corp.Example" gives ".corp.example", "*corp.example" gives "corp.example", "*"
// gives "." and "Host.Example" gives "host.example".
UString normaliseDomain(const UString& entry)
{
    UString text = entry;
    text.MakeLower();
    if (text.GetAt(0) != u'*')
        return text;
    return text.GetLength() == 1 ? UString(u".") : text.Mid(1);
}

// Example: entry ".corp.example" matches "host.corp.example" (its last 13 characters) and
// ".corp.example" itself, while entry "corp.example" matches only "corp.example"; an undotted
// entry never covers subdomains.
bool inScope(const NameSet& set, const UString& name)
{
    const std::u16string_view nameText = name.view();
    for (const UString& entry : set.items()) {
        const std::u16string_view entryText = entry.view();
        if (equalsNoCase(entryText, nameText) || entryText == u".")
            return true;
        // The length test keeps substr from being asked for more characters than the name has, so
        // an entry longer than the name never matches.
        if (!entryText.empty() && entryText.front() == u'.' && entryText.size() <= nameText.size()
            && equalsNoCase(entryText, nameText.substr(nameText.size() - entryText.size())))
            return true;
    }
    return false;
}

// Example: a peer MRU of 1400 gives 1400 and no negotiated MRU gives 1500, each then cut to the
// largest packet the frame packetizer carries in that framing mode.
std::uint32_t mtuFor(std::uint16_t peerMru, bool fastFraming)
{
    const std::uint32_t mtu = peerMru != 0 ? peerMru : 1500u;
    return std::min(mtu, static_cast<std::uint32_t>(UOrvFramePacketizerChannel::maxPacketSize(fastFraming)));
}

} // namespace netcfg

namespace {

using netcfg::NameSet;
using netcfg::normaliseDomain;

// The step runs inside Connect and logs under its name.
constexpr const char16_t* kConnect = u"OrvVpnPluginAppBg::VpnPlugInImpl::Connect";

// An MRU outside 0..65535 cannot have been negotiated; below it counts as none.
std::uint16_t readMru(const UPropertyList& list, std::u16string_view key)
{
    // Clamping before the cast keeps it from wrapping: 70000 becomes 65535 and -5 becomes 0, not
    // their low 16 bits.
    return static_cast<std::uint16_t>(std::clamp(list.getInt(key, 0), 0, 0xFFFF));
}

// The non-empty blank-separated entries of a list value.
std::vector<UString> entriesOf(const UPropertyList& list, std::u16string_view key)
{
    // Splits on single blanks and keeps the value's order, so earlier gateway entries come first
    // in every list built from it.
    const UStrings pieces(list.getValue(key), u' ');
    std::vector<UString> entries;
    for (int i = 0; i < pieces.getCount(); ++i)
        entries.push_back(pieces.getAt(i));
    return entries;
}

// An empty address adds nothing, so the caller sees an empty list when the gateway sent no address
// for the family.
void addClientAddress(const UString& address, std::vector<platform::HostName>& list, const char16_t* logText)
{
    if (address.IsEmpty())
        return;
    ULOG(48, kConnect, u"%s %s", logText, address);
    list.emplace_back(std::u16string(address.view()));
}

// Must run before routes and name spaces, because it may clear m_ipv4Enabled or m_ipv6Enabled,
// which they test. IPv4 needs X-PPP-client-IPv4; IPv6 stays on when either the link-local PPP
// address or the VPN address is present.
void assignClientAddresses(tunnelContext& context, const UPropertyList& tunnelProperties,
                           platform::VpnStartArguments& arguments)
{
    if (context.m_ipv4Enabled) {
        context.m_ipv4Address = tunnelProperties.getValue(u"X-PPP-client-IPv4");
        addClientAddress(context.m_ipv4Address, arguments.AssignedClientIpv4List, u"Add IPv4 address");
        if (arguments.AssignedClientIpv4List.empty()) {
            ULOG(48, kConnect, u"No IPv4 adress assigned, disable IPv4.");
            context.m_ipv4Enabled = false;
        }
    }
    if (context.m_ipv6Enabled) {
        context.m_ipv6Address = tunnelProperties.getValue(u"X-PPP-client-IPv6-LL");
        addClientAddress(context.m_ipv6Address, arguments.AssignedClientIpv6List, u"Add IPv6 address");
        addClientAddress(tunnelProperties.getValue(u"X-VPN-client-IPv6"), arguments.AssignedClientIpv6List,
                         u"Add IPv6 address");
        if (arguments.AssignedClientIpv6List.empty()) {
            ULOG(48, kConnect, u"No IPv6 adress assigned, disable IPv6.");
            context.m_ipv6Enabled = false;
        }
    }
    // Checked after both families, so a gateway that sends no address for any enabled family fails
    // the connect instead of starting a tunnel without one.
    if (!context.m_ipv4Enabled && !context.m_ipv6Enabled)
        U_RAISE(kConnect, u"EXCEPTION - %s", u"Invalid configuration - either ipv4 or ipv6 must be enabled");
}

// A yes/no setting as the gateway sends it: "yes" or "1" (any letter case) is on, anything else off.
bool isOn(const UPropertyList& connectionParameters, std::u16string_view key)
{
    const UString value = connectionParameters.getValue(key);
    return value.CompareNoCase(u"yes") == 0 || value.CompareNoCase(u"1") == 0;
}

// Without split tunnelling the tunnel takes all traffic of each enabled family, whatever the
// gateway listed.
void applyFullTunnel(const tunnelContext& context, UPropertyList& connectionParameters)
{
    // A missing SplitTunneling, or any value but 1, means full tunnel; the lists are overwritten
    // in connectionParameters itself, which assignRoutes then reads.
    if (connectionParameters.getInt(u"SplitTunneling", 0) == 1)
        return;
    if (context.m_ipv4Enabled)
        connectionParameters.setValue(u"LAN", u"128.0.0.0/1 0.0.0.0/1");
    if (context.m_ipv6Enabled)
        connectionParameters.setValue(u"IPv6_LAN", u"::/1 8000::/1");
}

void addRoutes(const UPropertyList& connectionParameters, std::u16string_view key, UIPvXSubnet::Family family,
               const char16_t* logText, std::vector<platform::VpnRoute>& routes)
{
    // The parser throws for an entry that is not a subnet, which ends configureNetwork; the prefix
    // is narrowed to 8 bits, which holds IPv6's 0..128.
    for (const UString& entry : entriesOf(connectionParameters, key)) {
        const UIPvXSubnet subnet = UIPvXSubnet::parse(entry, family);
        const UString address = subnet.addressText();
        const unsigned int prefix = subnet.prefixLength();
        ULOG(48, kConnect, u"%s %s, %u", logText, address, prefix);
        routes.push_back(platform::VpnRoute{platform::HostName(std::u16string(address.view())),
                                            static_cast<std::uint8_t>(prefix)});
    }
}

platform::VpnRouteAssignment assignRoutes(const tunnelContext& context, UPropertyList& connectionParameters)
{
    platform::VpnRouteAssignment routes;
    applyFullTunnel(context, connectionParameters);

    // A missing AllowLocalSubnetAccess counts as 1, so local subnets are excluded unless the
    // gateway sends another value.
    const bool excludeLocal = connectionParameters.getInt(u"AllowLocalSubnetAccess", 1) == 1;
    ULOG(48, kConnect, u"%s %s", u"Set ExcludeLocalSubnets", excludeLocal ? u"enabled" : u"disabled");
    routes.ExcludeLocalSubnets = excludeLocal;

    using Family = UIPvXSubnet::Family;
    // A family switched off by assignClientAddresses gets no routes, even when the gateway listed
    // some.
    if (context.m_ipv4Enabled) {
        addRoutes(connectionParameters, u"LAN", Family::IPv4, u"Add include IPv4 route", routes.Ipv4InclusionRoutes);
        addRoutes(connectionParameters, u"ExcludeSubnets", Family::IPv4, u"Add exclude IPv4 route",
                  routes.Ipv4ExclusionRoutes);
    }
    if (context.m_ipv6Enabled) {
        addRoutes(connectionParameters, u"IPv6_LAN", Family::IPv6, u"Add include IPv6 route",
                  routes.Ipv6InclusionRoutes);
        addRoutes(connectionParameters, u"IPv6_ExcludeSubnets", Family::IPv6, u"Add exclude IPv6 route",
                  routes.Ipv6ExclusionRoutes);
    }
    return routes;
}

std::vector<platform::HostName> collectDnsServers(const tunnelContext& context,
                                                  const UPropertyList& connectionParameters)
{
    // IPv4 servers come before IPv6 ones and a switched-off family contributes none; the list may
    // end empty, which assignNamespaces tests.
    std::vector<platform::HostName> servers;
    const auto add = [&](std::u16string_view key, const char16_t* logText) {
        for (const UString& entry : entriesOf(connectionParameters, key)) {
            // A piece of tabs alone is trimmed to nothing: no server.
            if (entry.IsEmpty())
                continue;
            ULOG(48, kConnect, u"%s %s", logText, entry);
            servers.emplace_back(std::u16string(entry.view()));
        }
    };
    if (context.m_ipv4Enabled)
        add(u"DNS", u"Add IPv4 DNS server");
    if (context.m_ipv6Enabled)
        add(u"IPv6_DNS", u"Add IPv6 DNS server");
    return servers;
}

// What the proxy settings give: the auto-configuration URI, or the proxy server and the proxy
// exclude set P.
struct ProxySetup {
    std::optional<std::u16string> autoConfigUri;
    std::vector<platform::HostName> proxyServers;
    NameSet excluded;
};

// An auto-configuration URL wins and returns at once, so ProxyHost and ProxyExclusion are then
// ignored and P stays empty; with neither, no proxy applies.
ProxySetup configureProxy(const UPropertyList& connectionParameters)
{
    ProxySetup proxy;
    const UString autoConfigUrl = connectionParameters.getValue(u"AutoconfigUrl");
    if (!autoConfigUrl.IsEmpty()) {
        ULOG(48, kConnect, u"%s %s", u"Add proxy auto-config URI", autoConfigUrl);
        proxy.autoConfigUri = std::u16string(autoConfigUrl.view());
        return proxy;
    }
    const UString proxyHost = connectionParameters.getValue(u"ProxyHost");
    if (proxyHost.IsEmpty())
        return proxy;
    ULOG(48, kConnect, u"%s %s", u"Configure proxy server", proxyHost);
    proxy.proxyServers.emplace_back(std::u16string(proxyHost.view()));
    for (const UString& entry : entriesOf(connectionParameters, u"ProxyExclusion")) {
        const UString name = normaliseDomain(entry);
        if (!name.IsEmpty() && proxy.excluded.add(name))
            ULOG(48, kConnect, u"%s %s", u"Prepare proxy exclude namespace", name);
    }
    return proxy;
}

// The DNS include set I: the DNS suffixes (as ".suffix") and the split name spaces.
NameSet prepareDnsIncludes(const UPropertyList& connectionParameters)
{
    // Suffixes are made dotted so inScope treats them as whole-domain matches: "corp.example" and
    // "*corp.example" both give ".corp.example". A suffix of "*" would become "." and cover every
    // name, so it is refused here, while a "*" under DNS_SPLIT is kept as ".".
    NameSet includes;
    for (const UString& entry : entriesOf(connectionParameters, u"DNSSuffix")) {
        UString suffix = normaliseDomain(entry);
        if (suffix.IsEmpty())
            continue;
        if (suffix == u".") {
            ULOG(2, kConnect, u"Ignore invalid DNS suffix: '*'");
            continue;
        }
        if (suffix.GetAt(0) != u'.')
            suffix = UString(u".") + suffix.view();
        if (includes.add(suffix))
            ULOG(48, kConnect, u"%s %s", u"Prepare DNS suffix", suffix);
    }
    // Split names get no added dot, so "intranet" covers only "intranet"; one already present as a
    // suffix is not added twice.
    for (const UString& entry : entriesOf(connectionParameters, u"DNS_SPLIT")) {
        const UString name = normaliseDomain(entry);
        if (!name.IsEmpty() && includes.add(name))
            ULOG(48, kConnect, u"%s %s", u"Prepare DNS split namespace", name);
    }
    return includes;
}

// The DNS exclude set E.
NameSet prepareDnsExcludes(const UPropertyList& connectionParameters)
{
    NameSet excludes;
    for (const UString& entry : entriesOf(connectionParameters, u"ExcludeDomainNames")) {
        const UString name = normaliseDomain(entry);
        if (!name.IsEmpty() && excludes.add(name))
            ULOG(48, kConnect, u"%s %s", u"Prepare DNS exclude namespace", name);
    }
    return excludes;
}

// Everything the name space tables pick from.
struct NamespaceInputs {
    const std::vector<platform::HostName>& dnsServers;
    const std::vector<platform::HostName>& proxyServers;
    const std::vector<platform::HostName>& direct;  // bypasses the proxy
    const NameSet& proxyExcludes;                   // P
    const NameSet& dnsIncludes;                     // I
    const NameSet& dnsExcludes;                     // E
};

void addNamespace(std::vector<platform::VpnNamespaceInfo>& list, const UString& name,
                  const std::vector<platform::HostName>& dnsServers,
                  const std::vector<platform::HostName>& webProxies)
{
    list.push_back(platform::VpnNamespaceInfo{std::u16string(name.view()), dnsServers, webProxies});
}

// Decides each proxy exclude in this order: an exact DNS exclude is left to
// addDnsExcludeNamespaces; a name outside the DNS include scope gets no entry; one covered by a
// DNS exclude gets no DNS servers but still bypasses the proxy; any other resolves through the
// tunnel's DNS servers and bypasses the proxy. Example: P "wiki.corp.example", I {".corp.example"}
// and E empty take the last case.
void addProxyExcludeNamespaces(const NamespaceInputs& in, std::vector<platform::VpnNamespaceInfo>& list)
{
    if (in.proxyExcludes.empty())
        return;
    ULOG(48, kConnect, u"%s %s", u"Add proxy exclude namespaces", in.proxyExcludes.joined());
    for (const UString& p : in.proxyExcludes.items()) {
        if (in.dnsExcludes.contains(p)) {
            ULOG(48, kConnect, u"%s %s", u"Skip proxy and DNS exclude item", p);
        } else if (!netcfg::inScope(in.dnsIncludes, p)) {
            ULOG(48, kConnect, u"%s %s", u"Skip proxy exclude item (does not belong to DNS include scope)", p);
        } else if (netcfg::inScope(in.dnsExcludes, p)) {
            ULOG(48, kConnect, u"%s %s", u"Add proxy and DNS exclude namespace", p);
            addNamespace(list, p, {}, in.direct);
        } else {
            ULOG(48, kConnect, u"%s %s", u"Add proxy exclude namespace", p);
            addNamespace(list, p, in.dnsServers, in.direct);
        }
    }
}

// Each DNS include resolves through the tunnel's DNS servers; it bypasses the proxy when a proxy
// exclude covers it, else uses the proxy list, which is empty without a ProxyHost.
void addDnsIncludeNamespaces(const NamespaceInputs& in, std::vector<platform::VpnNamespaceInfo>& list)
{
    if (in.dnsIncludes.empty())
        return;
    ULOG(48, kConnect, u"%s %s", u"Add DNS include namespaces", in.dnsIncludes.joined());
    for (const UString& n : in.dnsIncludes.items()) {
        if (netcfg::inScope(in.proxyExcludes, n)) {
            ULOG(48, kConnect, u"%s %s", u"Add DNS include and proxy exclude namespace", n);
            addNamespace(list, n, in.dnsServers, in.direct);
        } else {
            ULOG(48, kConnect, u"%s %s", u"Add DNS include namespace", n);
            addNamespace(list, n, in.dnsServers, in.proxyServers);
        }
    }
}

// Each DNS exclude gets neither DNS servers nor proxies; being proxy excluded as well changes only
// the log text.
void addDnsExcludeNamespaces(const NamespaceInputs& in, std::vector<platform::VpnNamespaceInfo>& list)
{
    if (in.dnsExcludes.empty())
        return;
    ULOG(48, kConnect, u"%s %s", u"Add DNS exclude namespaces", in.dnsExcludes.joined());
    for (const UString& n : in.dnsExcludes.items()) {
        const bool proxyExcluded = netcfg::inScope(in.proxyExcludes, n);
        ULOG(48, kConnect, u"%s %s",
             proxyExcluded ? u"Add DNS and proxy exclude namespace" : u"Add DNS exclude namespace", n);
        addNamespace(list, n, {}, {});
    }
}

// Tables are built only when there are DNS servers or a proxy server, so with only an
// auto-configuration URI the assignment carries just the URI; when it would carry nothing the
// result is nullopt and Start gets no name space assignment.
std::optional<platform::VpnNamespaceAssignment> assignNamespaces(const tunnelContext& context,
                                                                 const UPropertyList& connectionParameters)
{
    const std::vector<platform::HostName> dnsServers = collectDnsServers(context, connectionParameters);
    const ProxySetup proxy = configureProxy(connectionParameters);
    const std::vector<platform::HostName> direct{platform::HostName(u"0.0.0.0")};

    platform::VpnNamespaceAssignment assignment;
    assignment.ProxyAutoConfigUri = proxy.autoConfigUri;
    if (!dnsServers.empty() || !proxy.proxyServers.empty()) {
        const NameSet dnsIncludes = prepareDnsIncludes(connectionParameters);
        const NameSet dnsExcludes = prepareDnsExcludes(connectionParameters);
        const NamespaceInputs in{dnsServers, proxy.proxyServers, direct, proxy.excluded, dnsIncludes, dnsExcludes};
        addProxyExcludeNamespaces(in, assignment.NamespaceList);
        addDnsIncludeNamespaces(in, assignment.NamespaceList);
        addDnsExcludeNamespaces(in, assignment.NamespaceList);
    }
    if (!assignment.ProxyAutoConfigUri && assignment.NamespaceList.empty()) {
        ULOG(2, kConnect, u"No namespace configuration assigned");
        return std::nullopt;
    }
    return assignment;
}

// A missing fast PPP mode counts as off. The largest frame depends on both MRUs and the framing,
// the MTU only on the peer's MRU; the warning fires only when mtuFor cut a negotiated MRU, since 0
// is never above 1500.
void assignFrameSizes(tunnelContext& context, const UPropertyList& tunnelProperties,
                      platform::VpnStartArguments& arguments)
{
    context.m_fastFraming = fastPPPMode(tunnelProperties).value_or(0) != 0;
    context.m_peerMru = readMru(tunnelProperties, u"LCP_PEERMRU");
    context.m_localMru = readMru(tunnelProperties, u"LCP_LOCAL_MRU");
    context.m_maxFrameSize = static_cast<std::uint32_t>(
        UOrvFramePacketizerChannel::maxFrameSize(context.m_localMru, context.m_peerMru, context.m_fastFraming));

    const std::uint32_t mtu = netcfg::mtuFor(context.m_peerMru, context.m_fastFraming);
    if (context.m_peerMru > mtu)
        ULOG(2, kConnect, u"Peer MRU %hu is more than a frame can carry, MTU %u", context.m_peerMru, mtu);

    ULOG(48, kConnect, u"%s %s", u"Fast framing", context.m_fastFraming ? u"enabled" : u"disabled");
    ULOG(48, kConnect, u"%s %u", u"Maximum frame size", context.m_maxFrameSize);
    ULOG(48, kConnect, u"%s %u", u"MTU", mtu);

    arguments.MtuSize = mtu;
    arguments.MaxFrameSize = context.m_maxFrameSize;
}

} // namespace

platform::VpnStartArguments configureNetwork(tunnelContext& context, UPropertyList& tunnelProperties,
                                             UPropertyList& connectionParameters)
{
    platform::VpnStartArguments arguments;
    assignClientAddresses(context, tunnelProperties, arguments);
    arguments.RouteAssignment = assignRoutes(context, connectionParameters);
    arguments.NamespaceAssignment = assignNamespaces(context, connectionParameters);
    assignFrameSizes(context, tunnelProperties, arguments);
    // Each Linux enforcement flag is on only for "yes" or "1"; a missing parameter leaves it off.
    arguments.Linux.EnforceStoneWall = isOn(connectionParameters, u"EnforceStoneWall");
    arguments.Linux.EnforceRouteTable = isOn(connectionParameters, u"EnforceRouteTable");
    ULOG(48, kConnect, u"About to call channel->Start()");

    arguments.InterfaceId = std::nullopt;
    arguments.OptimizeForLowCostNetwork = context.m_optimizeForLowCostNetwork;
    arguments.MainOuterTunnelTransport = context.m_socket;
    arguments.OptionalOuterTunnelTransport = nullptr;
    return arguments;
}

} // namespace OrvVpnPluginAppBg
