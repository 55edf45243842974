/*
 * Sets up and maintains the host side of the tunnel through rtnetlink: addresses on the TUN link,
 * routes in the slot's own table (or the main table), and one inverted fwmark rule per family that
 * sends unmarked traffic into that table. apply() parses and checks everything, then checks that
 * the slot is free, then adds the addresses, routes and rules; any failure runs restore().
 * m_addresses, m_routes and m_ruleFamilies record each successful addition, and restore() and
 * restoreMissing() work only from them. refresh() recomputes wanted() and reconcile() sends the
 * difference. removeLeftovers() deletes the rules and routes of slots that are not live, found by
 * protocol, priority and table.
 */
#include "TunnelNetwork.h"

#include "platform/TextUtf.h"

#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/route/addr.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>
#include <netlink/msg.h>

#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <net/if.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace host {

namespace {

// Any family but AF_INET is taken as IPv6 here and in familyName().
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
    // The index is printed when it names no link, for example once the device is gone.
    return if_indextoname(static_cast<unsigned>(ifIndex), name) ? std::string(name) : "link " + std::to_string(ifIndex);
}

// Each side covering the other means equal prefix lengths and equal prefix bits; host bits beyond
// the prefix are not compared.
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

NlAddrPtr subnet(const char* text, int family)
{
    nl_addr* address = nullptr;
    nl_addr_parse(text, family, &address);
    return NlAddrPtr(address);
}

// Whether the routes of one family take everything: a default route or its two halves.
bool takesAll(const std::vector<NlAddrPtr>& routes)
{
    bool low = false;
    bool high = false;
    for (const NlAddrPtr& route : routes) {
        const unsigned prefix = nl_addr_get_prefixlen(route.get());
        const auto* bytes = static_cast<const unsigned char*>(nl_addr_get_binary_addr(route.get()));
        if (prefix == 0)
            return true;
        if (prefix == 1)
            ((bytes[0] & 0x80) != 0 ? high : low) = true;
    }
    return low && high;
}

bool inOurTables(std::uint32_t table)
{
    // Slot n owns table kTableBase + n and priority kPriorityBase + n, for n below kSlots.
    return table >= PolicySlot::kTableBase && table < PolicySlot::kTableBase + PolicySlot::kSlots;
}

bool atOurPriorities(std::uint32_t priority)
{
    return priority >= PolicySlot::kPriorityBase && priority < PolicySlot::kPriorityBase + PolicySlot::kSlots;
}

std::string hex(std::uint32_t value)
{
    // "0x" and at most eight hex digits of a 32-bit value fit in 16 bytes.
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// One rule's add or delete request. libnl has no setter for the "not" of a selector, so the
// header's flags are set in the message it builds.
int sendRule(nl_sock* sock, rtnl_rule* rule, bool add, bool invert)
{
    nl_msg* message = nullptr;
    // NLM_F_EXCL makes an add fail on an identical existing rule instead of adding a second one.
    int result = add ? rtnl_rule_build_add_request(rule, NLM_F_EXCL, &message)
                     : rtnl_rule_build_delete_request(rule, 0, &message);
    if (result < 0)
        return result;
    // With FIB_RULE_INVERT the rule matches the packets its selector does not match.
    if (invert)
        static_cast<fib_rule_hdr*>(nlmsg_data(nlmsg_hdr(message)))->flags |= FIB_RULE_INVERT;
    return nl_send_sync(sock, message); // frees the message
}

RulePtr ruleOf(int family, const PolicySlot& slot)
{
    // The part shared by adds and deletes: family, the slot's priority and table, and a jump to
    // the table. addRule() adds the mark and protocol on top.
    RulePtr rule(rtnl_rule_alloc());
    rtnl_rule_set_family(rule.get(), family);
    rtnl_rule_set_prio(rule.get(), slot.priority());
    rtnl_rule_set_table(rule.get(), slot.table());
    rtnl_rule_set_action(rule.get(), FR_ACT_TO_TBL);
    return rule;
}

template <typename Visit>
void forEachRule(NetlinkSocket& socket, Visit&& visit)
{
    nl_cache* raw = nullptr;
    // The cache is freed when this function returns, so a visitor that keeps an object must take
    // its own reference first.
    socket.run("cannot list routing rules", [&](nl_sock* sock) { return rtnl_rule_alloc_cache(sock, AF_UNSPEC, &raw); });
    CachePtr cache(raw);
    for (nl_object* object = nl_cache_get_first(raw); object; object = nl_cache_get_next(object))
        visit(reinterpret_cast<rtnl_rule*>(object));
}

template <typename Visit>
void forEachRoute(NetlinkSocket& socket, Visit&& visit)
{
    nl_cache* raw = nullptr;
    // Flag 1 (ROUTE_CACHE_CONTENT) is not asked for: the cache holds every table's routes.
    socket.run("cannot list routes", [&](nl_sock* sock) { return rtnl_route_alloc_cache(sock, AF_UNSPEC, 0, &raw); });
    CachePtr cache(raw);
    for (nl_object* object = nl_cache_get_first(raw); object; object = nl_cache_get_next(object))
        visit(reinterpret_cast<rtnl_route*>(object));
}

} // namespace


std::string PolicySlot::markText() const { return hex(mark()); }

std::size_t TunnelNetwork::removeLeftovers(const std::set<unsigned>& liveSlots, bool unowned)
{
    NetlinkSocket socket;
    std::size_t removed = 0;
    // The slot number is the value minus its base. Example: with liveSlots {0, 3}, priority
    // kPriorityBase + 3 is live and left alone, and kPriorityBase + 1 is dead.
    auto deadSlot = [&](std::uint32_t value, std::uint32_t base) {
        return !liveSlots.contains(static_cast<unsigned>(value - base));
    };
    std::vector<RulePtr> rules;
    forEachRule(socket, [&](rtnl_rule* rule) {
        // Only a rule that is ours in both priority and table; another's at our priority is a
        // collision that apply() refuses, not ours to take away.
        const std::uint32_t priority = rtnl_rule_get_prio(rule);
        const std::uint32_t table = rtnl_rule_get_table(rule);
        // The table must match the priority's slot: slot n pairs priority base + n with table base
        // + n.
        if (atOurPriorities(priority) && table == priority - PolicySlot::kPriorityBase + PolicySlot::kTableBase
            && deadSlot(priority, PolicySlot::kPriorityBase)) {
            // The extra reference keeps the rule alive after the cache is freed. The rules are
            // collected first and deleted after the listing.
            nl_object_get(reinterpret_cast<nl_object*>(rule));
            rules.emplace_back(rule);
        }
    });
    for (const RulePtr& rule : rules) {
        const std::string what = "cannot remove the left-over rule at priority "
                                 + std::to_string(rtnl_rule_get_prio(rule.get()));
        // The delete request is built from the slot number recovered from the priority, in the
        // listed rule's family.
        RulePtr request = ruleOf(rtnl_rule_get_family(rule.get()),
                                 PolicySlot{rtnl_rule_get_prio(rule.get()) - PolicySlot::kPriorityBase});
        int error = socket.run(what, [&](nl_sock* sock) { return sendRule(sock, request.get(), false, false); });
        // ENOENT and ESRCH mean the rule went away meanwhile: it is neither counted nor an error.
        if (error == 0)
            ++removed;
        else if (error != ENOENT && error != ESRCH)
            throw NetworkError(what + ": " + NetlinkSocket::errnoText(error));
    }
    std::vector<RoutePtr> routes;
    forEachRoute(socket, [&](rtnl_route* route) {
        // Only routes tagged with our protocol are touched. Routes in a slot table follow that
        // slot's liveness; tagged routes in other tables go only when `unowned` is set.
        if (rtnl_route_get_protocol(route) != kRouteProtocol)
            return;
        const std::uint32_t table = rtnl_route_get_table(route);
        if (inOurTables(table) ? deadSlot(table, PolicySlot::kTableBase) : unowned) {
            nl_object_get(reinterpret_cast<nl_object*>(route));
            routes.emplace_back(route);
        }
    });
    for (const RoutePtr& route : routes) {
        const std::string what = "cannot remove left-over route " + addressText(rtnl_route_get_dst(route.get()))
                                 + " table " + std::to_string(rtnl_route_get_table(route.get()));
        int error = socket.run(what, [&](nl_sock* sock) { return rtnl_route_delete(sock, route.get(), 0); });
        if (error == 0)
            ++removed;
        else if (error != ESRCH && error != ENOENT)
            throw NetworkError(what + ": " + NetlinkSocket::errnoText(error));
    }
    return removed;
}

void TunnelNetwork::checkFree(NetlinkSocket& socket) const
{
    std::string clash;
    forEachRule(socket, [&](rtnl_rule* rule) {
        // The first clash found is the one reported.
        if (!clash.empty())
            return;
        const std::uint32_t priority = rtnl_rule_get_prio(rule);
        const std::uint32_t table = rtnl_rule_get_table(rule);
        const std::uint32_t mask = rtnl_rule_get_mask(rule);
        const std::uint32_t mark = rtnl_rule_get_mark(rule);
        // Another slot's rule is another live run's (leftovers are gone by now): it shares our
        // mark's upper half by design.
        const bool anotherRun = atOurPriorities(priority)
                                && table == priority - PolicySlot::kPriorityBase + PolicySlot::kTableBase;
        if (priority == m_slot.priority())
            clash = "routing rule priority " + std::to_string(priority) + " is in use (a rule for table "
                    + std::to_string(table) + ")";
        else if (table == m_slot.table())
            clash = "routing table " + std::to_string(table) + " is in use (by the rule at priority "
                    + std::to_string(priority) + ")";
        else if (!anotherRun && mark != 0 && ((mark ^ m_slot.mark()) & (mask != 0 ? mask : 0xffffffffu)) == 0)
            clash = "firewall mark " + m_slot.markText() + " is in use (by the rule at priority "
                    + std::to_string(priority) + ")";
    });
    if (clash.empty())
        forEachRoute(socket, [&](rtnl_route* route) {
            // Any route in our table blocks the slot, whoever added it.
            if (clash.empty() && rtnl_route_get_table(route) == m_slot.table())
                clash = "routing table " + std::to_string(m_slot.table()) + " is in use (it holds "
                        + addressText(rtnl_route_get_dst(route)) + ")";
        });
    if (!clash.empty())
        throw NetworkError(clash + ": nothing was changed; free it or stop the program that uses it");
}

void TunnelNetwork::apply(const platform::VpnStartArguments& arguments, const NetworkOptions& options)
{
    // Everything is read and checked before the first change, so a bad entry changes nothing.
    std::vector<Entry> addresses;
    // Both families are parsed into one list, and the duplicate check below runs across both.
    for (const auto& [list, family] : {std::pair{&arguments.AssignedClientIpv4List, AF_INET},
                                       std::pair{&arguments.AssignedClientIpv6List, AF_INET6}}) {
        for (const platform::HostName& host : *list) {
            NlAddrPtr address = parseAddress(utf8(host), family);
            if (!address)
                throw NetworkError(std::string("invalid ") + familyName(family) + " client address '" + utf8(host)
                                   + "'");
            // Compared in full, before the prefix is set: two link-local addresses share theirs.
            if (std::any_of(addresses.begin(), addresses.end(),
                            [&](const Entry& known) { return sameAddress(known.destination.get(), address.get()); }))
                continue;
            // The link-local address gets the link-local prefix; the others are one host each,
            // since what reaches the tunnel is decided by the inclusion routes alone.
            const auto* bytes = static_cast<const unsigned char*>(nl_addr_get_binary_addr(address.get()));
            // fe80::/10: first byte 0xfe, and the top two bits of the second byte are 10. fe80 and
            // febf qualify; fec0 (0xc0) does not.
            bool linkLocal = family == AF_INET6 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
            NlAddrPtr withPrefix(nl_addr_clone(address.get()));
            nl_addr_set_prefixlen(withPrefix.get(), linkLocal ? 64 : widthOf(family));
            addresses.push_back(Entry{std::move(withPrefix), Kind::Tunnel, utf8(host)});
        }
    }

    auto readRoutes = [](const std::vector<platform::VpnRoute>& routes, int family, const char* kind, Kind as,
                         std::vector<Entry>& out) {
        for (const platform::VpnRoute& route : routes) {
            std::string text = utf8(route.Address) + "/" + std::to_string(route.PrefixSize);
            NlAddrPtr address = parseAddress(utf8(route.Address), family);
            if (!address || route.PrefixSize > widthOf(family))
                throw NetworkError(std::string("invalid ") + familyName(family) + " " + kind + " route '" + text + "'");
            // Host bits are kept as given; same() and covers() look only at the prefix bits.
            nl_addr_set_prefixlen(address.get(), route.PrefixSize);
            out.push_back(Entry{std::move(address), as, text});
        }
    };
    const platform::VpnRouteAssignment& routes = arguments.RouteAssignment;
    std::vector<Entry> inclusions;
    std::vector<Entry> exclusions;
    readRoutes(routes.Ipv4InclusionRoutes, AF_INET, "inclusion", Kind::Tunnel, inclusions);
    readRoutes(routes.Ipv6InclusionRoutes, AF_INET6, "inclusion", Kind::Tunnel, inclusions);
    readRoutes(routes.Ipv4ExclusionRoutes, AF_INET, "exclusion", Kind::Throw, exclusions);
    readRoutes(routes.Ipv6ExclusionRoutes, AF_INET6, "exclusion", Kind::Throw, exclusions);

    // A full tunnel of one family with no route at all for the other: that family would leave by
    // the uplink beside the tunnel, so it is blocked unless the user allows it.
    std::vector<int> blocked;
    auto routesOf = [&](int family) {
        std::vector<NlAddrPtr> out;
        for (const Entry& entry : inclusions)
            if (nl_addr_get_family(entry.destination.get()) == family)
                out.emplace_back(nl_addr_clone(entry.destination.get()));
        return out;
    };
    m_fullTunnel = !options.mainTable && (takesAll(routesOf(AF_INET)) || takesAll(routesOf(AF_INET6)));
    if (!options.allowOtherFamily && !options.mainTable) {
        for (const auto& [family, other] : {std::pair{AF_INET, AF_INET6}, std::pair{AF_INET6, AF_INET}})
            if (takesAll(routesOf(family)) && routesOf(other).empty())
                blocked.push_back(other);
    }

    // Stored before any change, since wanted(), reconcile() and restore() read these members.
    m_mainTable = options.mainTable;
    m_excludeLocalSubnets = routes.ExcludeLocalSubnets && !m_mainTable;
    m_inclusions = std::move(inclusions);
    m_exclusions = std::move(exclusions);
    m_blocked = std::move(blocked);

    NetlinkSocket socket;
    // In the main table there is no slot table or rule to collide with.
    if (!m_mainTable)
        checkFree(socket);
    // Rules come last, so the table is complete before traffic is sent into it. On any failure,
    // restore() removes whatever the three lists recorded so far.
    try {
        for (const Entry& address : addresses)
            addAddress(socket, address);
        reconcile(socket, wanted(localSubnets(socket)));
        if (!m_mainTable)
            addRules(socket);
    } catch (...) {
        restore();
        throw;
    }
}

std::vector<TunnelNetwork::Entry> TunnelNetwork::localSubnets(NetlinkSocket& socket)
{
    // The networks of the addresses on the other links.
    std::vector<Entry> out;
    // Cleared even when exclusion is off, so aroundTunnel() never shows stale subnets.
    m_localSubnets.clear();
    if (!m_excludeLocalSubnets)
        return out;
    nl_cache* raw = nullptr;
    socket.run("cannot list addresses", [&](nl_sock* sock) { return rtnl_addr_alloc_cache(sock, &raw); });
    CachePtr cache(raw);
    for (nl_object* object = nl_cache_get_first(raw); object; object = nl_cache_get_next(object)) {
        auto* address = reinterpret_cast<rtnl_addr*>(object);
        const nl_addr* local = rtnl_addr_get_local(address);
        int family = rtnl_addr_get_family(address);
        // Host-scope addresses (loopback) and link-local ones have no subnet to keep.
        if (!local || rtnl_addr_get_ifindex(address) == m_tunIfIndex || (family != AF_INET && family != AF_INET6)
            || rtnl_addr_get_scope(address) != RT_SCOPE_UNIVERSE)
            continue;
        int prefix = rtnl_addr_get_prefixlen(address);
        // A /0 would throw everything out of the tunnel, and a full-width prefix is a single host
        // with no subnet.
        if (prefix <= 0 || prefix >= widthOf(family))
            continue;
        NlAddrPtr network = networkOf(local);
        nl_addr_set_prefixlen(network.get(), prefix);
        if (std::any_of(out.begin(), out.end(),
                        [&](const Entry& known) { return same(known.destination.get(), network.get()); }))
            continue;
        std::string text = addressText(network.get());
        m_localSubnets.push_back(text);
        out.push_back(Entry{std::move(network), Kind::Throw, text});
    }
    return out;
}

std::vector<TunnelNetwork::Entry> TunnelNetwork::wanted(const std::vector<Entry>& localSubnets) const
{
    std::vector<Entry> out;
    // Duplicates, as judged by same(), are ignored, so the order of the add() calls sets which
    // kind wins.
    auto add = [&out](const nl_addr* destination, Kind kind, const std::string& text) {
        for (const Entry& known : out)
            if (same(known.destination.get(), destination))
                return;
        out.push_back(Entry{NlAddrPtr(nl_addr_clone(destination)), kind, text});
    };
    auto isBlocked = [this](int family) { return std::find(m_blocked.begin(), m_blocked.end(), family) != m_blocked.end(); };
    // The main table gets only the inclusions as tunnel routes: no throws, untouched ranges or
    // unreachable defaults.
    if (m_mainTable) {
        for (const Entry& entry : m_inclusions)
            add(entry.destination.get(), Kind::Tunnel, entry.text);
        return out;
    }
    // IPv6 reaches our table when there is an IPv6 inclusion or IPv6 is blocked; only then are its
    // link-local and multicast ranges kept out. The IPv4 ranges are kept out only when IPv4 is
    // blocked.
    bool sixInTable = isBlocked(AF_INET6);
    for (const Entry& entry : m_inclusions)
        sixInTable = sixInTable || nl_addr_get_family(entry.destination.get()) == AF_INET6;

    // Earlier entries win over a later one for the same destination.
    for (const Entry& entry : m_exclusions)
        add(entry.destination.get(), Kind::Throw, entry.text);
    for (const Entry& entry : localSubnets)
        add(entry.destination.get(), Kind::Throw, entry.text);
    // Link-local and multicast stay as they were: with our table in front they would otherwise
    // go into the tunnel or be blocked with the rest.
    std::vector<std::pair<const char*, int>> untouched;
    if (sixInTable)
        untouched.insert(untouched.end(), {{"fe80::/10", AF_INET6}, {"ff00::/8", AF_INET6}});
    if (isBlocked(AF_INET))
        untouched.insert(untouched.end(),
                         {{"169.254.0.0/16", AF_INET}, {"224.0.0.0/4", AF_INET}, {"255.255.255.255/32", AF_INET}});
    for (const auto& [text, family] : untouched)
        add(subnet(text, family).get(), Kind::Throw, text);
    for (const Entry& entry : m_inclusions) {
        // Inside a local subnet the local subnet wins, however specific the inclusion is.
        bool outside = std::any_of(localSubnets.begin(), localSubnets.end(), [&](const Entry& local) {
            return covers(local.destination.get(), entry.destination.get());
        });
        for (const auto& [text, family] : untouched)
            outside = outside || covers(subnet(text, family).get(), entry.destination.get());
        if (!outside)
            add(entry.destination.get(), Kind::Tunnel, entry.text);
    }
    // A blocked family has no inclusions. Its unreachable default is added last and, as a /0,
    // applies only where no more specific route matches.
    for (const int family : m_blocked) {
        NlAddrPtr all = subnet(family == AF_INET ? "0.0.0.0/0" : "::/0", family);
        add(all.get(), Kind::Unreachable, family == AF_INET ? "0.0.0.0/0" : "::/0");
    }
    return out;
}

std::vector<std::string> TunnelNetwork::reconcile(NetlinkSocket& socket, std::vector<Entry> target)
{
    std::vector<std::string> changes;
    // A route matches an entry only when both its type and its destination agree, so changing an
    // entry's kind counts as a mismatch.
    auto matches = [](const rtnl_route* route, const Entry& entry) {
        const int type = rtnl_route_get_type(const_cast<rtnl_route*>(route));
        const int wantedType = entry.kind == Kind::Tunnel ? RTN_UNICAST
                               : entry.kind == Kind::Throw ? RTN_THROW
                                                          : RTN_UNREACHABLE;
        return type == wantedType && same(rtnl_route_get_dst(const_cast<rtnl_route*>(route)), entry.destination.get());
    };
    // Removed first: a route that changes kind is removed and added again.
    for (auto it = m_routes.begin(); it != m_routes.end();) {
        bool keep = std::any_of(target.begin(), target.end(), [&](const Entry& e) { return matches(it->get(), e); });
        if (keep) {
            ++it;
            continue;
        }
        const std::string text = addressText(rtnl_route_get_dst(it->get()));
        int error = socket.run("cannot remove route " + text,
                               [&](nl_sock* sock) { return rtnl_route_delete(sock, it->get(), 0); });
        // A route already gone counts as removed and leaves m_routes like the others.
        if (error != 0 && error != ESRCH && error != ENOENT)
            throw NetworkError("cannot remove route " + text + " table " + std::to_string(table()) + ": "
                               + NetlinkSocket::errnoText(error));
        changes.push_back("removed " + text + " from table " + std::to_string(table()));
        it = m_routes.erase(it);
    }
    // Only entries without a matching route are added; routes that are already right stay
    // untouched.
    for (const Entry& entry : target) {
        if (std::any_of(m_routes.begin(), m_routes.end(), [&](const RoutePtr& r) { return matches(r.get(), entry); }))
            continue;
        addRoute(socket, entry);
        changes.push_back("added " + addressText(entry.destination.get()) + " to table " + std::to_string(table()));
    }
    return changes;
}

// Every route this object adds goes into this table.
std::uint32_t TunnelNetwork::table() const { return m_mainTable ? RT_TABLE_MAIN : m_slot.table(); }

std::vector<std::string> TunnelNetwork::refresh()
{
    // Nothing is applied, either before apply() or after restore(), so there is nothing to
    // refresh.
    if (m_routes.empty() && m_ruleFamilies.empty())
        return {};
    NetlinkSocket socket;
    return reconcile(socket, wanted(localSubnets(socket)));
}

std::vector<std::string> TunnelNetwork::blockedFamilies() const
{
    std::vector<std::string> out;
    for (const int family : m_blocked)
        out.push_back(familyName(family));
    return out;
}

std::vector<std::string> TunnelNetwork::aroundTunnel() const
{
    // Local subnets first, then the exclusions as the user gave them.
    std::vector<std::string> out = m_localSubnets;
    for (const Entry& entry : m_exclusions)
        out.push_back(entry.text);
    return out;
}

namespace {

// Parses and checks one route list; `texts`, when given, receives each route's text form.
std::vector<NlAddrPtr> routesOf(const std::vector<platform::VpnRoute>& routes, int family, std::vector<std::string>* texts)
{
    std::vector<NlAddrPtr> out;
    for (const platform::VpnRoute& route : routes) {
        std::string text = utf8(route.Address) + "/" + std::to_string(route.PrefixSize);
        NlAddrPtr address = parseAddress(utf8(route.Address), family);
        if (!address || route.PrefixSize > widthOf(family))
            throw NetworkError(std::string("invalid ") + familyName(family) + " route '" + text + "'");
        nl_addr_set_prefixlen(address.get(), route.PrefixSize);
        out.push_back(std::move(address));
        if (texts)
            texts->push_back(std::move(text));
    }
    return out;
}

} // namespace

// Judged from the arguments alone, whatever the mainTable option; an invalid route throws
// NetworkError.
bool TunnelNetwork::takesAllTraffic(const platform::VpnStartArguments& arguments)
{
    const platform::VpnRouteAssignment& routes = arguments.RouteAssignment;
    return takesAll(routesOf(routes.Ipv4InclusionRoutes, AF_INET, nullptr))
           || takesAll(routesOf(routes.Ipv6InclusionRoutes, AF_INET6, nullptr));
}

std::vector<std::string> TunnelNetwork::exclusionsOf(const platform::VpnStartArguments& arguments)
{
    std::vector<std::string> out;
    routesOf(arguments.RouteAssignment.Ipv4ExclusionRoutes, AF_INET, &out);
    routesOf(arguments.RouteAssignment.Ipv6ExclusionRoutes, AF_INET6, &out);
    return out;
}

void TunnelNetwork::addAddress(NetlinkSocket& socket, const Entry& address)
{
    AddrPtr entry(rtnl_addr_alloc());
    int family = nl_addr_get_family(address.destination.get());
    rtnl_addr_set_ifindex(entry.get(), m_tunIfIndex);
    rtnl_addr_set_family(entry.get(), family);
    rtnl_addr_set_local(entry.get(), address.destination.get());
    rtnl_addr_set_prefixlen(entry.get(), nl_addr_get_prefixlen(address.destination.get()));
    // Nobody else is on the link to clash with; duplicate detection would only delay its use.
    if (family == AF_INET6)
        rtnl_addr_set_flags(entry.get(), IFA_F_NODAD);
    const std::string what
        = "cannot add address " + addressText(address.destination.get()) + " to " + linkName(m_tunIfIndex);
    // NLM_F_EXCL: an address already on the link fails the call, and apply() then restores.
    int error = socket.run(what, [&](nl_sock* sock) { return rtnl_addr_add(sock, entry.get(), NLM_F_EXCL); });
    if (error != 0)
        throw NetworkError(what + ": " + NetlinkSocket::errnoText(error));
    // Recorded only after the kernel accepted it, so restore() deletes just what was added.
    m_addresses.push_back(std::move(entry));
}

void TunnelNetwork::addRoute(NetlinkSocket& socket, const Entry& entry)
{
    RoutePtr route(rtnl_route_alloc());
    int family = nl_addr_get_family(entry.destination.get());
    rtnl_route_set_family(route.get(), static_cast<std::uint8_t>(family));
    rtnl_route_set_table(route.get(), table());
    rtnl_route_set_protocol(route.get(), kRouteProtocol);
    rtnl_route_set_dst(route.get(), entry.destination.get());
    rtnl_route_set_scope(route.get(), RT_SCOPE_UNIVERSE);
    std::string what = "cannot add route ";
    switch (entry.kind) {
    case Kind::Throw:
        rtnl_route_set_type(route.get(), RTN_THROW);
        what += "throw ";
        break;
    case Kind::Unreachable:
        rtnl_route_set_type(route.get(), RTN_UNREACHABLE);
        what += "unreachable ";
        break;
    case Kind::Tunnel: {
        rtnl_route_set_type(route.get(), RTN_UNICAST);
        // IPv4 tunnel routes have link scope, since they point straight at the link with no
        // gateway.
        rtnl_route_set_scope(route.get(), family == AF_INET6 ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK);
        rtnl_nexthop* hop = rtnl_route_nh_alloc();
        rtnl_route_nh_set_ifindex(hop, m_tunIfIndex);
        rtnl_route_add_nexthop(route.get(), hop);
        break;
    }
    }
    what += addressText(entry.destination.get());
    if (entry.kind == Kind::Tunnel)
        what += " dev " + linkName(m_tunIfIndex);
    what += " table " + std::to_string(table());
    int error = socket.run(what, [&](nl_sock* sock) { return rtnl_route_add(sock, route.get(), NLM_F_EXCL); });
    if (error != 0)
        throw NetworkError(what + ": " + NetlinkSocket::errnoText(error));
    // The route object is kept as sent, so reconcile(), restoreMissing() and restore() can send it
    // again.
    m_routes.push_back(std::move(route));
}

void TunnelNetwork::addRules(NetlinkSocket& socket)
{
    // Every packet without one of our marks looks at our table before main. No main lookup with
    // suppress_prefixlength in front of it: a more specific route on the uplink (DHCP's classless
    // static routes, say) would then take traffic out of a full tunnel; local subnets and
    // exclusions are throw routes in our table instead.
    for (const int family : {AF_INET, AF_INET6}) {
        addRule(socket, family);
        // Recorded per family after its rule is in place: if the IPv6 rule fails, restore() still
        // removes the IPv4 one.
        m_ruleFamilies.push_back(family);
    }
}

void TunnelNetwork::addRule(NetlinkSocket& socket, int family)
{
    RulePtr rule = ruleOf(family, m_slot);
    // With the inversion in sendRule(), the rule matches packets whose mark, under kMarkMask,
    // differs from kMarkBase.
    rtnl_rule_set_mark(rule.get(), PolicySlot::kMarkBase);
    rtnl_rule_set_mask(rule.get(), PolicySlot::kMarkMask);
    rtnl_rule_set_protocol(rule.get(), kRouteProtocol);
    const std::string what = std::string("cannot add the ") + familyName(family) + " rule 'not fwmark "
                             + hex(PolicySlot::kMarkBase) + "/" + hex(PolicySlot::kMarkMask) + " lookup "
                             + std::to_string(m_slot.table()) + "' at priority " + std::to_string(m_slot.priority());
    int error = socket.run(what, [&](nl_sock* sock) { return sendRule(sock, rule.get(), true, true); });
    if (error != 0)
        throw NetworkError(what + ": " + NetlinkSocket::errnoText(error));
}

std::vector<std::string> TunnelNetwork::restoreMissing()
{
    std::vector<std::string> restored;
    if (m_routes.empty() && m_ruleFamilies.empty())
        return restored;
    NetlinkSocket socket;
    std::vector<RoutePtr> held;
    // Only routes in our table with our protocol tag can count as still present.
    forEachRoute(socket, [&](rtnl_route* route) {
        if (rtnl_route_get_table(route) != table() || rtnl_route_get_protocol(route) != kRouteProtocol)
            return;
        nl_object_get(reinterpret_cast<nl_object*>(route));
        held.emplace_back(route);
    });
    for (const RoutePtr& ours : m_routes) {
        // A route counts as present by type and destination alone, whatever its next hop.
        const bool there = std::any_of(held.begin(), held.end(), [&](const RoutePtr& route) {
            return rtnl_route_get_type(route.get()) == rtnl_route_get_type(ours.get())
                   && same(rtnl_route_get_dst(route.get()), rtnl_route_get_dst(ours.get()));
        });
        if (there)
            continue;
        const std::string text = addressText(rtnl_route_get_dst(ours.get())) + " table " + std::to_string(table());
        // The stored route object is sent again unchanged.
        int error = socket.run("cannot put back route " + text,
                               [&](nl_sock* sock) { return rtnl_route_add(sock, ours.get(), NLM_F_EXCL); });
        // EEXIST: it came back by another hand meanwhile.
        if (error != 0 && error != EEXIST)
            throw NetworkError("cannot put back route " + text + ": " + NetlinkSocket::errnoText(error));
        restored.push_back("route " + text);
    }
    if (m_ruleFamilies.empty())
        return restored;
    std::set<int> rulesThere;
    forEachRule(socket, [&](rtnl_rule* rule) {
        // A rule counts as present by priority and table per family; its mark and inversion are
        // not checked.
        if (rtnl_rule_get_prio(rule) == m_slot.priority() && rtnl_rule_get_table(rule) == m_slot.table())
            rulesThere.insert(rtnl_rule_get_family(rule));
    });
    for (const int family : m_ruleFamilies) {
        if (rulesThere.contains(family))
            continue;
        addRule(socket, family);
        restored.push_back(std::string(familyName(family)) + " rule at priority " + std::to_string(m_slot.priority()));
    }
    return restored;
}

// Does nothing once everything is removed, so a second call is harmless.
void TunnelNetwork::restore() noexcept
{
    if (m_routes.empty() && m_addresses.empty() && m_ruleFamilies.empty())
        return;
    try {
        NetlinkSocket socket;
        // A route or address that is gone already (the link went away with it) is fine. The
        // rules go first, so no packet meets a half-emptied table.
        for (auto it = m_ruleFamilies.rbegin(); it != m_ruleFamilies.rend(); ++it) {
            RulePtr rule = ruleOf(*it, m_slot);
            socket.run("cannot remove rule", [&](nl_sock* sock) { return sendRule(sock, rule.get(), false, false); });
        }
        for (auto it = m_routes.rbegin(); it != m_routes.rend(); ++it)
            socket.run("cannot remove route", [&](nl_sock* sock) { return rtnl_route_delete(sock, it->get(), 0); });
        for (auto it = m_addresses.rbegin(); it != m_addresses.rend(); ++it)
            socket.run("cannot remove address", [&](nl_sock* sock) { return rtnl_addr_delete(sock, it->get(), 0); });
    } catch (...) {
        // Nothing better to do while tearing down; the next start's removeLeftovers() catches the rest.
    }
    // Cleared whatever happened above, so refresh() and restoreMissing() do nothing afterwards.
    m_ruleFamilies.clear();
    m_routes.clear();
    m_addresses.clear();
}

} // namespace host
