#pragma once
// What NetworkManager is told about a tunnel: Start's description turned into the Config,
// Ip4Config and Ip6Config of a VPN service. NetworkManager's VPN routes all lead into the tunnel,
// so routes around it (exclusions) are cut out of the routes into it here.

#include "platform/VpnChannel.h"

#include <glib.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace nm {

// An address with its prefix length, of one family.
struct Prefix {
    int family = 0; // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> bytes{};
    unsigned length = 0;

    // "10.20.0.0/16"; "fd00::/64"
    std::string text() const;
    friend bool operator==(const Prefix&, const Prefix&) = default;
};

// Parses an address ("10.0.0.1", "fd00::1") with the given prefix length; the host bits are
// cleared. Throws std::invalid_argument for anything else.
Prefix parsePrefix(const std::string& address, unsigned length);

// `from` less every prefix in `cut`, as the fewest prefixes in address order.
std::vector<Prefix> subtract(const std::vector<Prefix>& from, const std::vector<Prefix>& cut);

struct IpFamilyPlan {
    bool present = false;
    std::string address; // the client's address, shown form
    unsigned prefix = 0;
    std::vector<Prefix> routes;
    // Only the routes go into the tunnel; the default route stays where it is.
    bool neverDefault = true;
    std::vector<std::string> dns;
    std::vector<std::string> domains;
};

struct IpPlan {
    std::string device;
    std::uint32_t mtu = 0;
    // The gateway's outer address (the uplink peer), if known.
    std::string gateway;
    IpFamilyPlan ip4;
    IpFamilyPlan ip6;
    // What NetworkManager cannot be told, for the log.
    std::vector<std::string> notes;
};

// gateway: the outer connection's peer address, shown form ("192.0.2.1"), or empty.
IpPlan planFor(const std::string& device, const platform::VpnStartArguments& arguments, const std::string& gateway);

// The three dictionaries, floating references (a{sv}).
GVariant* configVariant(const IpPlan& plan);
GVariant* ip4Variant(const IpPlan& plan);
GVariant* ip6Variant(const IpPlan& plan);

} // namespace nm
