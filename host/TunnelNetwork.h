#pragma once
// Applies what Start describes (client addresses and the four route lists) to a TUN link, and
// takes it back. Every route added carries kRouteProtocol, so that what a killed run left behind
// can be found and removed by the next start.

#include "Netlink.h"

#include "platform/VpnChannel.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

class TunnelNetwork {
public:
    // Our mark on every route (rtm_protocol); outside the values iproute2 and routing daemons use.
    static constexpr std::uint8_t kRouteProtocol = 173;

    explicit TunnelNetwork(int tunIfIndex) : m_tunIfIndex(tunIfIndex) {}
    ~TunnelNetwork() { restore(); }
    TunnelNetwork(const TunnelNetwork&) = delete;
    TunnelNetwork& operator=(const TunnelNetwork&) = delete;

    // Deletes every route in any table that carries kRouteProtocol; returns how many.
    static std::size_t removeLeftovers();

    // Adds the client addresses to the TUN link, keeps the gateways, the exclusion routes and
    // (with ExcludeLocalSubnets) the local subnets of the other links on their current path, and
    // routes the inclusion routes into the TUN link. On failure everything added so far is
    // removed again and NetworkError names the address or route and the reason.
    void apply(const platform::VpnStartArguments& arguments, const std::vector<std::string>& gatewayAddresses);

    // Removes exactly what apply added, newest first. Safe to call more than once.
    void restore() noexcept;

private:
    struct Subnet {
        NlAddrPtr address; // network address with its prefix length
        std::string text;
    };
    struct Path {
        int ifIndex = 0;
        NlAddrPtr gateway; // null when on-link
    };

    void addAddress(NetlinkSocket& socket, const Subnet& address);
    // Returns false when the kernel already holds a route for exactly that destination.
    bool addRoute(NetlinkSocket& socket, const Subnet& destination, const Path* path, bool intoTunnel);
    static bool lookupPath(NetlinkSocket& socket, const nl_addr* destination, Path& path);

    int m_tunIfIndex;
    std::vector<RoutePtr> m_routes;
    std::vector<AddrPtr> m_addresses;
};

} // namespace host
