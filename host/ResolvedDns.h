#pragma once
// Split DNS through systemd-resolved: the tunnel link gets the DNS servers of Start's name spaces
// and their names as routing domains, over D-Bus (org.freedesktop.resolve1).

#include "LinkDns.h"

#include "platform/VpnChannel.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace host {

// What the DNS part of Start's arguments asks of one link, in resolved's terms.
struct DnsPlan {
    // Address literals in their usual form, in the order given, without repeats.
    std::vector<std::string> ipv4Servers;
    std::vector<std::string> ipv6Servers;
    // Routing-only domains (resolved's "~name"), without the "~"; "." stands for every name.
    std::vector<std::string> routingDomains;
    // The link is the default route for names no other link claims; "." is then a routing domain.
    bool defaultRoute = false;
    // What has no home on a Linux link (web proxies, the auto-config URI, name exclusions resolved
    // cannot express) and what was rejected, one line each.
    std::vector<std::string> notes;

    bool hasServers() const noexcept { return !ipv4Servers.empty() || !ipv6Servers.empty(); }

    friend bool operator==(const DnsPlan&, const DnsPlan&) = default;
};

// The rules, without a bus: servers are gathered from every name space that has some; the names of
// those name spaces become routing domains; a name space without DNS servers is an exclusion. A
// tunnel that takes a whole address family (by one default route or by prefixes that together
// cover it), or a name space ".", makes the link the default route when there are servers.
DnsPlan planDns(const platform::VpnStartArguments& arguments);

// "servers 10.0.0.53 fd00::53; routing domains ~corp.example ~.; default route yes": for the
// log and the status output.
std::string describe(const DnsPlan& plan);

class ResolvedDns final : public LinkDns {
public:
    // Talks to resolved on the system bus.
    ResolvedDns() = default;
    // Talks to whatever owns org.freedesktop.resolve1 on the bus at that D-Bus address.
    explicit ResolvedDns(std::string busAddress) : m_busAddress(std::move(busAddress)) {}
    ~ResolvedDns() override { revert(); }
    ResolvedDns(const ResolvedDns&) = delete;
    ResolvedDns& operator=(const ResolvedDns&) = delete;

    // Sets the link's servers, routing domains and default-route flag. Returns the plan's notes and
    // one line for each part resolved did not take (or one line for all when it cannot be reached).
    std::vector<std::string> apply(int ifIndex, const platform::VpnStartArguments& arguments) override;

    // Hands the link back to resolved's own configuration (RevertLink), if apply set anything.
    void revert() noexcept override;

    // The plan of the last apply (empty before it and after revert).
    DnsPlan plan() const;

private:
    void revertLocked() noexcept;

    std::optional<std::string> m_busAddress;
    mutable std::mutex m_mutex;
    int m_appliedIfIndex = 0; // the link resolved holds settings of ours for; 0 for none
    DnsPlan m_plan;
};

} // namespace host
