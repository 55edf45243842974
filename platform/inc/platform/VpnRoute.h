#pragma once
// What the plug-in hands to VpnChannel::Start about routing and name resolution: plain values,
// applied by the host.

#include "platform/HostName.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct VpnRoute {
    HostName Address;
    std::uint8_t PrefixSize = 0;

    friend bool operator==(const VpnRoute&, const VpnRoute&) = default;
};

// Routes into the tunnel (inclusion) and around it (exclusion). An empty list is the same as a
// list that was never set.
struct VpnRouteAssignment {
    std::vector<VpnRoute> Ipv4InclusionRoutes;
    std::vector<VpnRoute> Ipv4ExclusionRoutes;
    std::vector<VpnRoute> Ipv6InclusionRoutes;
    std::vector<VpnRoute> Ipv6ExclusionRoutes;
    // Traffic to the local subnets stays outside the tunnel.
    bool ExcludeLocalSubnets = false;

    friend bool operator==(const VpnRouteAssignment&, const VpnRouteAssignment&) = default;
};

// One name space (a DNS suffix such as ".corp.example", or "." for every name) with the DNS servers
// and web proxies to use for it. An empty list means none (the platform's null).
struct VpnNamespaceInfo {
    std::u16string Namespace;
    std::vector<HostName> DnsServers;
    std::vector<HostName> WebProxyServers;

    friend bool operator==(const VpnNamespaceInfo&, const VpnNamespaceInfo&) = default;
};

struct VpnNamespaceAssignment {
    // In the order the plug-in added them.
    std::vector<VpnNamespaceInfo> NamespaceList;
    // The proxy auto-configuration URI; nullopt when none was set.
    std::optional<std::u16string> ProxyAutoConfigUri;

    friend bool operator==(const VpnNamespaceAssignment&, const VpnNamespaceAssignment&) = default;
};

} // namespace platform
