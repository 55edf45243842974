#pragma once
// The kill switch: an nftables table of the run's own ("inet orvvpn_<slot>") whose output and
// forward chains stop every packet that would leave by an interface other than the tunnel
// device (a local sender gets a reset or "prohibited" at once; forwarded packets are dropped).
// What still passes:
//   - loopback;
//   - packets that carry one of our firewall marks (the outer connections, which must reach the
//     gateway over the uplink; any run's, as the routing rules let any of them pass);
//   - DHCPv4 and DHCPv6 client requests, and IPv6 router solicitation and neighbour discovery, so
//     the uplink keeps its addresses and neighbours;
//   - the allowed subnets (local subnets when local subnet access is allowed, the gateway's
//     exclusions), except DNS: a query on port 53 that does not go into the tunnel is stopped.
// The table is written in one nftables transaction (the old one, if any, goes in the same one),
// so it is either there in full or not at all. It stays while the host reconnects; the owner
// removes it on a clean exit, and a later start removes the tables of slots no live run holds.

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace host {

class KillSwitchError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct KillSwitchRules {
    unsigned slot = 0;
    // The tunnel device; packets leaving by it always pass.
    std::string tunnelDevice;
    // Any packet whose mark & markMask == mark passes.
    std::uint32_t mark = 0;
    std::uint32_t markMask = 0xffffffff;
    // Subnets that may be reached outside the tunnel ("192.168.1.0/24", "fd00::/64").
    std::vector<std::string> allowed;
    friend bool operator==(const KillSwitchRules&, const KillSwitchRules&) = default;
};

// "orvvpn_3"
std::string killSwitchTableName(unsigned slot);

// The nftables commands that replace the slot's table with the rules; throws KillSwitchError for
// a device name or subnet that is not one.
std::string killSwitchRuleset(const KillSwitchRules& rules);

class KillSwitch {
public:
    KillSwitch() = default;
    ~KillSwitch() { remove(); }
    KillSwitch(const KillSwitch&) = delete;
    KillSwitch& operator=(const KillSwitch&) = delete;

    // Puts the rules in place, replacing the table this object (or a dead run of the slot) made.
    // On failure the table is as before and KillSwitchError names the step and nftables' reason.
    void apply(const KillSwitchRules& rules);
    // Removes the table. Safe to call more than once.
    void remove() noexcept;
    bool active() const { return m_active; }
    const KillSwitchRules& rules() const { return m_rules; }

    // Deletes the kill-switch tables of every slot not in liveSlots; returns their names.
    static std::vector<std::string> removeLeftovers(const std::set<unsigned>& liveSlots);

private:
    KillSwitchRules m_rules;
    bool m_active = false;
};

} // namespace host
