#pragma once
// Applies what Start describes (client addresses and the four route lists) to a TUN link, and
// takes it back. Routing is by policy: the tunnel's routes live in a table of the run's own, and a
// rule sends every packet that does not carry one of our firewall marks to that table before main
// is consulted. The outer connections carry the run's mark, so they follow the live main table
// over whatever uplink exists now. Exclusions and the local subnets are throw routes in our table
// (back to the rules after ours); a family a full tunnel does not carry is unreachable there.
// Every route and rule carries kRouteProtocol, and the table and priority are the run's slot's, so
// what a killed run left behind can be told from what a live run holds.

#include "Netlink.h"

#include "platform/VpnChannel.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace host {

// The table, rule priority and firewall mark of one run, from a small slot number that the live
// runs share out among themselves (RunRegistry).
struct PolicySlot {
    static constexpr unsigned kSlots = 64;
    static constexpr std::uint32_t kTableBase = 17300;
    static constexpr std::uint32_t kPriorityBase = 5730;
    // "OR" in the upper half; the lower half tells the runs apart. Every rule of ours lets any
    // of our marks pass, so one run's outer connection never goes into another run's tunnel.
    static constexpr std::uint32_t kMarkBase = 0x4f520000;
    static constexpr std::uint32_t kMarkMask = 0xffff0000;

    unsigned slot = 0;
    std::uint32_t table() const { return kTableBase + slot; }
    std::uint32_t priority() const { return kPriorityBase + slot; }
    std::uint32_t mark() const { return kMarkBase | slot; }
    // "0x4f520000"
    std::string markText() const;
};

struct NetworkOptions {
    // In a full tunnel, let the family the tunnel does not carry go out as before instead of
    // blocking it.
    bool allowOtherFamily = false;
    // For a router (orvgw's IP side): the inclusion routes go into the main table, with no rule,
    // no table of our own and nothing blocked; they go with the device however the program ends.
    bool mainTable = false;
    // The user asks for the kill switch (LinuxVpnChannel applies it; see KillSwitch.h).
    bool killSwitch = false;
};

class TunnelNetwork {
public:
    // Our mark on every route and rule (rtm_protocol); outside the values iproute2 and routing
    // daemons use.
    static constexpr std::uint8_t kRouteProtocol = 173;

    explicit TunnelNetwork(int tunIfIndex, PolicySlot slot = {}) : m_tunIfIndex(tunIfIndex), m_slot(slot) {}
    ~TunnelNetwork() { restore(); }
    TunnelNetwork(const TunnelNetwork&) = delete;
    TunnelNetwork& operator=(const TunnelNetwork&) = delete;

    // Deletes what runs that are gone left behind: the rules and table routes of every slot not in
    // liveSlots, and, with unowned, routes of kRouteProtocol in any other table (an older run's,
    // which no slot tells apart). Returns how many routes and rules went.
    static std::size_t removeLeftovers(const std::set<unsigned>& liveSlots, bool unowned);

    // Checks that the slot's table, priority and mark are free, then adds the client addresses,
    // fills the table and adds the rules. On failure everything added so far is removed again and
    // NetworkError names the step and the reason.
    void apply(const platform::VpnStartArguments& arguments, const NetworkOptions& options = {});

    // Reads the local subnets again and brings the table in line (ExcludeLocalSubnets); for a
    // change of links or addresses. Returns one line per route added or removed.
    std::vector<std::string> refresh();

    // Puts back the routes and rules of ours that someone else deleted; for a run that enforces
    // its routing. Returns one line per route or rule put back.
    std::vector<std::string> restoreMissing();

    // Removes exactly what apply added. Safe to call more than once.
    void restore() noexcept;

    const PolicySlot& slot() const { return m_slot; }
    // The families blocked because the full tunnel does not carry them ("IPv6"); empty for none.
    std::vector<std::string> blockedFamilies() const;
    // Whether the tunnel takes all traffic of a family (a full tunnel), and the subnets that still
    // go around it (exclusions and, as last read, the local subnets): for the kill switch.
    bool fullTunnel() const { return m_fullTunnel; }
    std::vector<std::string> aroundTunnel() const;
    // The same read from Start's description alone, for a network applied by someone else: a full
    // tunnel, and its exclusions (local subnets are not read). Throws NetworkError for a bad route.
    static bool takesAllTraffic(const platform::VpnStartArguments& arguments);
    static std::vector<std::string> exclusionsOf(const platform::VpnStartArguments& arguments);

private:
    enum class Kind { Tunnel, Throw, Unreachable };
    struct Entry {
        NlAddrPtr destination; // network address with its prefix length
        Kind kind = Kind::Tunnel;
        std::string text;
    };

    std::vector<Entry> wanted(const std::vector<Entry>& localSubnets) const;
    std::vector<Entry> localSubnets(NetlinkSocket& socket);
    void checkFree(NetlinkSocket& socket) const;
    void addAddress(NetlinkSocket& socket, const Entry& address);
    void addRoute(NetlinkSocket& socket, const Entry& entry);
    void addRules(NetlinkSocket& socket);
    void addRule(NetlinkSocket& socket, int family);
    std::vector<std::string> reconcile(NetlinkSocket& socket, std::vector<Entry> target);

    std::uint32_t table() const;

    int m_tunIfIndex;
    PolicySlot m_slot;
    bool m_mainTable = false;
    bool m_excludeLocalSubnets = false;
    bool m_fullTunnel = false;
    std::vector<std::string> m_localSubnets; // as last read
    std::vector<Entry> m_inclusions;
    std::vector<Entry> m_exclusions;
    std::vector<int> m_blocked; // families
    std::vector<RoutePtr> m_routes;
    std::vector<int> m_ruleFamilies;
    std::vector<AddrPtr> m_addresses;
};

} // namespace host
