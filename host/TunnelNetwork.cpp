#include "TunnelNetwork.h"

#include "platform/TextUtf.h"

#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/route/addr.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>

#include <linux/if_addr.h>
#include <net/if.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace host {

namespace {

int widthOf(int family) { return family == AF_INET ? 32 : 128; }

const char* familyName(int family) { return family == AF_INET ? "IPv4" : "IPv6"; }

std::string utf8(const platform::HostName& host) { return platform::text::toUtf8(host.rawName()); }

// True when `inner` lies inside `outer` (same family, outer's prefix covers inner).
bool covers(const nl_addr* outer, const nl_addr* inner)
{
    if (nl_addr_get_family(outer) != nl_addr_get_family(inner)
        || nl_addr_get_prefixlen(outer) > nl_addr_get_prefixlen(inner))
        return false;
    const auto* a = static_cast<const unsigned char*>(nl_addr_get_binary_addr(outer));
    const auto* b = static_cast<const unsigned char*>(nl_addr_get_binary_addr(inner));
    unsigned bits = nl_addr_get_prefixlen(outer);
    unsigned bytes = bits / 8;
    if (std::memcmp(a, b, bytes) != 0)
        return false;
    if (bits % 8 == 0)
        return true;
    auto mask = static_cast<unsigned char>(0xff << (8 - bits % 8));
    return (a[bytes] & mask) == (b[bytes] & mask);
}

std::string linkName(int ifIndex)
{
    char name[IF_NAMESIZE] = {};
    return if_indextoname(static_cast<unsigned>(ifIndex), name) ? std::string(name) : "link " + std::to_string(ifIndex);
}

bool same(const nl_addr* a, const nl_addr* b) { return covers(a, b) && covers(b, a); }

// The same address, whatever the prefix lengths.
bool sameAddress(const nl_addr* a, const nl_addr* b)
{
    return nl_addr_get_family(a) == nl_addr_get_family(b) && nl_addr_get_len(a) == nl_addr_get_len(b)
           && std::memcmp(nl_addr_get_binary_addr(a), nl_addr_get_binary_addr(b), nl_addr_get_len(a)) == 0;
}

// The network an interface address belongs to: the address with the host bits cleared.
NlAddrPtr networkOf(const nl_addr* address)
{
    NlAddrPtr network(nl_addr_clone(address));
    auto* bytes = static_cast<unsigned char*>(nl_addr_get_binary_addr(network.get()));
    unsigned bits = nl_addr_get_prefixlen(address);
    for (unsigned i = 0; i < nl_addr_get_len(network.get()); ++i) {
        if (bits >= 8) {
            bits -= 8;
            continue;
        }
        bytes[i] &= static_cast<unsigned char>(0xff << (8 - bits));
        bits = 0;
    }
    return network;
}

void append(std::vector<std::pair<NlAddrPtr, std::string>>& into, NlAddrPtr address, std::string text)
{
    for (const auto& known : into)
        if (same(known.first.get(), address.get()))
            return;
    into.emplace_back(std::move(address), std::move(text));
}

} // namespace

std::size_t TunnelNetwork::removeLeftovers()
{
    NetlinkSocket socket;
    nl_cache* raw = nullptr;
    socket.run("cannot list routes", [&](nl_sock* sock) { return rtnl_route_alloc_cache(sock, AF_UNSPEC, 0, &raw); });
    CachePtr cache(raw);
    std::size_t removed = 0;
    for (nl_object* object = nl_cache_get_first(raw); object; object = nl_cache_get_next(object)) {
        auto* route = reinterpret_cast<rtnl_route*>(object);
        if (rtnl_route_get_protocol(route) != kRouteProtocol)
            continue;
        const std::string what = "cannot remove left-over route " + addressText(rtnl_route_get_dst(route));
        int error = socket.run(what, [&](nl_sock* sock) { return rtnl_route_delete(sock, route, 0); });
        if (error == 0)
            ++removed;
        else if (error != ESRCH && error != ENOENT)
            throw NetworkError(what + ": " + NetlinkSocket::errnoText(error));
    }
    return removed;
}

void TunnelNetwork::apply(const platform::VpnStartArguments& arguments,
                          const std::vector<std::string>& gatewayAddresses)
{
    using Entries = std::vector<std::pair<NlAddrPtr, std::string>>;
    // Everything is read and checked before the first change, so a bad entry changes nothing.
    Entries addresses;
    for (const auto& [list, family] : {std::pair{&arguments.AssignedClientIpv4List, AF_INET},
                                       std::pair{&arguments.AssignedClientIpv6List, AF_INET6}}) {
        for (const platform::HostName& host : *list) {
            NlAddrPtr address = parseAddress(utf8(host), family);
            if (!address)
                throw NetworkError(std::string("invalid ") + familyName(family) + " client address '" + utf8(host)
                                   + "'");
            // Compared in full, before the prefix is set: two link-local addresses share theirs.
            if (std::any_of(addresses.begin(), addresses.end(),
                            [&](const auto& known) { return sameAddress(known.first.get(), address.get()); }))
                continue;
            // The link-local address gets the link-local prefix; the others are one host each,
            // since what reaches the tunnel is decided by the inclusion routes alone.
            const auto* bytes = static_cast<const unsigned char*>(nl_addr_get_binary_addr(address.get()));
            bool linkLocal = family == AF_INET6 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
            NlAddrPtr withPrefix(nl_addr_clone(address.get()));
            nl_addr_set_prefixlen(withPrefix.get(), linkLocal ? 64 : widthOf(family));
            addresses.emplace_back(std::move(withPrefix), utf8(host));
        }
    }

    auto readRoutes = [](const std::vector<platform::VpnRoute>& routes, int family, const char* kind) {
        Entries out;
        for (const platform::VpnRoute& route : routes) {
            std::string text = utf8(route.Address) + "/" + std::to_string(route.PrefixSize);
            NlAddrPtr address = parseAddress(utf8(route.Address), family);
            if (!address || route.PrefixSize > widthOf(family))
                throw NetworkError(std::string("invalid ") + familyName(family) + " " + kind + " route '" + text + "'");
            nl_addr_set_prefixlen(address.get(), route.PrefixSize);
            append(out, std::move(address), text);
        }
        return out;
    };
    const platform::VpnRouteAssignment& routes = arguments.RouteAssignment;
    Entries inclusions = readRoutes(routes.Ipv4InclusionRoutes, AF_INET, "inclusion");
    for (auto& entry : readRoutes(routes.Ipv6InclusionRoutes, AF_INET6, "inclusion"))
        inclusions.push_back(std::move(entry));
    Entries exclusions = readRoutes(routes.Ipv4ExclusionRoutes, AF_INET, "exclusion");
    for (auto& entry : readRoutes(routes.Ipv6ExclusionRoutes, AF_INET6, "exclusion"))
        exclusions.push_back(std::move(entry));

    Entries gateways;
    for (const std::string& text : gatewayAddresses) {
        NlAddrPtr address = parseAddress(text, AF_INET);
        if (!address)
            address = parseAddress(text, AF_INET6);
        if (!address)
            throw NetworkError("invalid gateway address '" + text + "'");
        nl_addr_set_prefixlen(address.get(), widthOf(nl_addr_get_family(address.get())));
        append(gateways, std::move(address), text);
    }

    NetlinkSocket socket;
    try {
        // Local subnets: the networks of the addresses on the other links, on-link there.
        std::vector<std::pair<Subnet, int>> localSubnets;
        if (routes.ExcludeLocalSubnets) {
            nl_cache* raw = nullptr;
            socket.run("cannot list addresses", [&](nl_sock* sock) { return rtnl_addr_alloc_cache(sock, &raw); });
            CachePtr cache(raw);
            Entries seen;
            for (nl_object* object = nl_cache_get_first(raw); object; object = nl_cache_get_next(object)) {
                auto* address = reinterpret_cast<rtnl_addr*>(object);
                const nl_addr* local = rtnl_addr_get_local(address);
                int family = rtnl_addr_get_family(address);
                // Host-scope addresses (loopback) and link-local ones have no subnet to keep.
                if (!local || rtnl_addr_get_ifindex(address) == m_tunIfIndex
                    || (family != AF_INET && family != AF_INET6) || rtnl_addr_get_scope(address) != RT_SCOPE_UNIVERSE)
                    continue;
                int prefix = rtnl_addr_get_prefixlen(address);
                if (prefix <= 0 || prefix >= widthOf(family))
                    continue;
                NlAddrPtr network = networkOf(local);
                nl_addr_set_prefixlen(network.get(), prefix);
                std::string text = addressText(network.get());
                if (std::any_of(seen.begin(), seen.end(),
                                [&](const auto& known) { return same(known.first.get(), network.get()); }))
                    continue;
                seen.emplace_back(NlAddrPtr(nl_addr_clone(network.get())), text);
                localSubnets.push_back({Subnet{std::move(network), text}, rtnl_addr_get_ifindex(address)});
            }
        }

        // The paths around the tunnel are read before any route of ours exists.
        std::vector<std::pair<Subnet, Path>> kept;
        std::vector<Subnet> unreachable;
        for (auto& [address, text] : gateways) {
            Path path;
            // A gateway without a unicast route (say, this machine itself) has no path to keep.
            if (lookupPath(socket, address.get(), path))
                kept.push_back({Subnet{std::move(address), text}, std::move(path)});
        }
        for (auto& [address, text] : exclusions) {
            Path path;
            if (lookupPath(socket, address.get(), path))
                kept.push_back({Subnet{std::move(address), text}, std::move(path)});
            else
                unreachable.push_back(Subnet{std::move(address), text});
        }

        for (auto& [address, text] : addresses)
            addAddress(socket, Subnet{std::move(address), text});
        for (auto& [subnet, path] : kept)
            addRoute(socket, subnet, &path, false);
        // An excluded subnet with no route outside stays out of the tunnel all the same.
        for (const Subnet& subnet : unreachable)
            addRoute(socket, subnet, nullptr, false);
        for (auto& [subnet, ifIndex] : localSubnets) {
            Path path{ifIndex, nullptr};
            addRoute(socket, subnet, &path, false);
        }

        auto keptOutside = [&](const nl_addr* destination) {
            for (const auto& entry : kept)
                if (same(entry.first.address.get(), destination))
                    return true;
            for (const Subnet& subnet : unreachable)
                if (same(subnet.address.get(), destination))
                    return true;
            // Inside a local subnet the local subnet wins, however specific the inclusion is.
            for (const auto& entry : localSubnets)
                if (covers(entry.first.address.get(), destination))
                    return true;
            return false;
        };
        for (auto& [address, text] : inclusions) {
            if (keptOutside(address.get()))
                continue;
            addRoute(socket, Subnet{std::move(address), text}, nullptr, true);
        }
    } catch (...) {
        restore();
        throw;
    }
}

bool TunnelNetwork::lookupPath(NetlinkSocket& socket, const nl_addr* destination, Path& path)
{
    NlAddrPtr host(nl_addr_clone(destination));
    nl_addr_set_prefixlen(host.get(), widthOf(nl_addr_get_family(host.get())));
    rtnl_route* raw = nullptr;
    int error = socket.run("cannot look up the route to " + addressText(destination),
                           [&](nl_sock* sock) { return rtnl_route_lookup(sock, host.get(), &raw); });
    RoutePtr found(raw);
    if (error != 0 || !found)
        return false;
    int type = rtnl_route_get_type(found.get());
    if ((type != RTN_UNICAST && type != RTN_BROADCAST) || rtnl_route_get_nnexthops(found.get()) < 1)
        return false;
    rtnl_nexthop* hop = rtnl_route_nexthop_n(found.get(), 0);
    path.ifIndex = rtnl_route_nh_get_ifindex(hop);
    const nl_addr* gateway = rtnl_route_nh_get_gateway(hop);
    path.gateway.reset(gateway && type == RTN_UNICAST ? nl_addr_clone(gateway) : nullptr);
    return path.ifIndex > 0;
}

void TunnelNetwork::addAddress(NetlinkSocket& socket, const Subnet& address)
{
    AddrPtr entry(rtnl_addr_alloc());
    int family = nl_addr_get_family(address.address.get());
    rtnl_addr_set_ifindex(entry.get(), m_tunIfIndex);
    rtnl_addr_set_family(entry.get(), family);
    rtnl_addr_set_local(entry.get(), address.address.get());
    rtnl_addr_set_prefixlen(entry.get(), nl_addr_get_prefixlen(address.address.get()));
    // Nobody else is on the link to clash with; duplicate detection would only delay its use.
    if (family == AF_INET6)
        rtnl_addr_set_flags(entry.get(), IFA_F_NODAD);
    const std::string what
        = "cannot add address " + addressText(address.address.get()) + " to " + linkName(m_tunIfIndex);
    int error = socket.run(what, [&](nl_sock* sock) { return rtnl_addr_add(sock, entry.get(), NLM_F_EXCL); });
    if (error != 0)
        throw NetworkError(what + ": " + NetlinkSocket::errnoText(error));
    m_addresses.push_back(std::move(entry));
}

bool TunnelNetwork::addRoute(NetlinkSocket& socket, const Subnet& destination, const Path* path, bool intoTunnel)
{
    RoutePtr route(rtnl_route_alloc());
    int family = nl_addr_get_family(destination.address.get());
    rtnl_route_set_family(route.get(), static_cast<std::uint8_t>(family));
    rtnl_route_set_table(route.get(), RT_TABLE_MAIN);
    rtnl_route_set_protocol(route.get(), kRouteProtocol);
    rtnl_route_set_dst(route.get(), destination.address.get());
    std::string what = "cannot add route " + addressText(destination.address.get());
    int ifIndex = intoTunnel ? m_tunIfIndex : (path ? path->ifIndex : 0);
    if (ifIndex == 0) {
        rtnl_route_set_type(route.get(), RTN_THROW);
        rtnl_route_set_scope(route.get(), RT_SCOPE_UNIVERSE);
        what += " (no route outside the tunnel)";
    } else {
        rtnl_route_set_type(route.get(), RTN_UNICAST);
        const nl_addr* gateway = intoTunnel ? nullptr : path->gateway.get();
        rtnl_route_set_scope(route.get(),
                             gateway || family == AF_INET6 ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
        rtnl_nexthop* hop = rtnl_route_nh_alloc();
        rtnl_route_nh_set_ifindex(hop, ifIndex);
        if (gateway) {
            rtnl_route_nh_set_gateway(hop, const_cast<nl_addr*>(gateway));
            what += " via " + addressText(gateway);
        }
        rtnl_route_add_nexthop(route.get(), hop);
        what += " dev " + linkName(ifIndex);
    }
    int error = socket.run(what, [&](nl_sock* sock) { return rtnl_route_add(sock, route.get(), NLM_F_EXCL); });
    // A route outside the tunnel that is already there for that very destination is someone
    // else's and already does the job; it stays as it is and is not ours to remove.
    if (error == EEXIST && !intoTunnel)
        return false;
    if (error != 0)
        throw NetworkError(what + ": " + NetlinkSocket::errnoText(error));
    m_routes.push_back(std::move(route));
    return true;
}

void TunnelNetwork::restore() noexcept
{
    if (m_routes.empty() && m_addresses.empty())
        return;
    try {
        NetlinkSocket socket;
        // A route or address that is gone already (the link went away with it) is fine.
        for (auto it = m_routes.rbegin(); it != m_routes.rend(); ++it)
            socket.run("cannot remove route", [&](nl_sock* sock) { return rtnl_route_delete(sock, it->get(), 0); });
        for (auto it = m_addresses.rbegin(); it != m_addresses.rend(); ++it)
            socket.run("cannot remove address", [&](nl_sock* sock) { return rtnl_addr_delete(sock, it->get(), 0); });
    } catch (...) {
        // Nothing better to do while tearing down; the next start's removeLeftovers() catches routes.
    }
    m_routes.clear();
    m_addresses.clear();
}

} // namespace host
