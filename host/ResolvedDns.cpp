/*
 * Turns the name spaces and routes in Start's arguments into a DnsPlan, then puts that plan on one
 * link through systemd-resolved over D-Bus. planDns needs no bus. It normalises each name space
 * with domainOf, pools the server literals, and uses coversAll to test whether the inclusion
 * routes span a whole address family. Anything it cannot express becomes a note.
 * ResolvedDns::apply holds m_mutex and, once its checks pass, sends SetLinkDNS, SetLinkDomains and
 * SetLinkDefaultRoute through call, in that order. It records in m_appliedIfIndex the link that
 * holds our settings, so revertLocked knows whether a RevertLink is due.
 */
#include "ResolvedDns.h"

#include "platform/TextUtf.h"

#include <systemd/sd-bus.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>

namespace host {

namespace {

// Every method call is built from these three: the bus name, the object path and the interface.
constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kObject = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
// A resolved that hangs must not hold up the tunnel for sd-bus's default of 25 s.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

// Gateway texts end up in log lines: no control characters.
std::string printable(std::string text)
{
    // The cast to unsigned char keeps bytes of 0x80 and above unchanged, so UTF-8 text survives;
    // only C0 controls and DEL become '?'.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return text;
}

// Each item gets the prefix and items are split by single spaces. For example, {"a","b"} with "~"
// gives "~a ~b", and an empty list gives "".
std::string joined(const std::vector<std::string>& items, const char* prefix = "")
{
    std::string out;
    for (const std::string& item : items) {
        if (!out.empty())
            out += ' ';
        out += prefix;
        out += item;
    }
    return out;
}

// The linear search keeps first-seen order, which the plan's lists promise ("in the order given,
// without repeats").
void addOnce(std::vector<std::string>& list, const std::string& item)
{
    if (std::find(list.begin(), list.end(), item) == list.end())
        list.push_back(item);
}

// A name space as a domain resolved accepts: lower case, no leading or trailing dot, letters,
// digits, '-' and '_' in labels of 1 to 63 bytes. "." stays "."; anything else gives nullopt.
std::optional<std::string> domainOf(std::string name)
{
    if (name == ".")
        return name;
    // One dot is stripped at each end, so ".Corp.Example." becomes "corp.example" below. A name
    // with two trailing dots keeps one and fails on its empty last label.
    if (!name.empty() && name.front() == '.')
        name.erase(0, 1);
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    // The 253-byte limit applies to the name after those dots are gone.
    if (name.empty() || name.size() > 253)
        return std::nullopt;
    // label counts the bytes of the current label. A dot met while it is 0 means an empty label,
    // as in "a..b".
    std::size_t label = 0;
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c == '.') {
            if (label == 0)
                return std::nullopt;
            label = 0;
            continue;
        }
        // Because of short-circuiting, ++label runs only for an allowed byte. The 64th byte of a
        // label makes it 64 > 63 and rejects the name.
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') || ++label > 63)
            return std::nullopt;
    }
    if (label == 0)
        return std::nullopt;
    return name;
}

// True when `name` is `domain` or lies below it.
bool within(const std::string& name, const std::string& domain)
{
    // "." contains every name.
    if (domain == "." || name == domain)
        return true;
    // The suffix must start at a label boundary. "a.corp.example" lies within "corp.example", but
    // "xcorp.example" does not, because the byte before the suffix is 'x' and not '.'.
    return name.size() > domain.size() && name.compare(name.size() - domain.size(), domain.size(), domain) == 0
           && name[name.size() - domain.size() - 1] == '.';
}

// IPv4 uses only the first 4 of the 16 bytes. prefix is set only by takesWholeFamily and stays 0
// elsewhere.
struct Address {
    int family = AF_UNSPEC;
    std::array<unsigned char, 16> bytes{};
    unsigned prefix = 0;
};

// IPv4 syntax is tried first. A host name, or an address with a zone or a prefix, gives nullopt.
std::optional<Address> parseAddress(const std::string& text)
{
    Address a;
    if (inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1)
        a.family = AF_INET;
    else if (inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1)
        a.family = AF_INET6;
    else
        return std::nullopt;
    return a;
}

// The canonical text lets spellings such as "fd00:0::53" and "fd00::53" meet as one entry in
// addOnce.
std::string addressText(const Address& a)
{
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(a.family, a.bytes.data(), text, sizeof text);
    return text;
}

// Bits count from the top bit of byte 0. For example, n = 9 reads byte 1 shifted right by 6.
bool bitOf(const Address& a, unsigned n) { return (a.bytes[n / 8] >> (7 - n % 8)) & 1; }

// True when `outer` contains `inner` (outer's prefix no longer than inner's, same leading bits).
bool contains(const Address& outer, const Address& inner)
{
    // A shorter prefix is the wider network, so a longer outer prefix cannot contain a shorter
    // inner one.
    if (outer.prefix > inner.prefix)
        return false;
    for (unsigned n = 0; n < outer.prefix; ++n)
        if (bitOf(outer, n) != bitOf(inner, n))
            return false;
    return true;
}

// True when the union of `routes` covers all of `space`. A half that holds no route stops the
// walk at once, so it visits at most a few nodes per route and prefix bit.
bool coversAll(const std::vector<Address>& routes, const Address& space, unsigned width)
{
    bool somethingInside = false;
    for (const Address& r : routes) {
        if (contains(r, space))
            return true;
        somethingInside = somethingInside || contains(space, r);
    }
    // The space is uncovered when no route covers it and none lies inside it, or when it is a
    // single address that no route covers.
    if (!somethingInside || space.prefix >= width)
        return false;
    Address low = space;
    low.prefix = space.prefix + 1;
    Address high = low;
    high.bytes[space.prefix / 8] = static_cast<unsigned char>(high.bytes[space.prefix / 8] | (0x80 >> (space.prefix % 8)));
    return coversAll(routes, low, width) && coversAll(routes, high, width);
}

// Routes that are not a literal of this family, or whose prefix exceeds 32 or 128, are dropped.
// The walk starts from the all-zero /0 network.
bool takesWholeFamily(const std::vector<platform::VpnRoute>& inclusions, int family)
{
    std::vector<Address> routes;
    const unsigned width = family == AF_INET ? 32 : 128;
    for (const platform::VpnRoute& route : inclusions) {
        std::optional<Address> a = parseAddress(platform::text::toUtf8(route.Address.rawName()));
        if (a && a->family == family && route.PrefixSize <= width) {
            a->prefix = route.PrefixSize;
            routes.push_back(*a);
        }
    }
    Address everything;
    everything.family = family;
    return coversAll(routes, everything, width);
}

// A proxy or auto-config address may carry a user and password; they stay out of the log.
std::string withoutUserInfo(std::string text)
{
    const std::size_t scheme = text.find("://");
    const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t end = text.find_first_of("/?#", start);
    const std::size_t at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at != std::string::npos && at >= start && (end == std::string::npos || at < end))
        text.erase(start, at + 1 - start);
    return text;
}

std::string proxyNote(const std::string& name, const std::vector<platform::HostName>& proxies)
{
    std::vector<std::string> texts;
    for (const platform::HostName& proxy : proxies)
        texts.push_back(printable(withoutUserInfo(platform::text::toUtf8(proxy.rawName()))));
    // The plug-in marks "no proxy for these names" with the single address 0.0.0.0.
    if (texts == std::vector<std::string>{"0.0.0.0"})
        return "Proxy: names in " + name + " bypass the web proxy (not applied: Linux has no system-wide proxy setting)";
    return "Proxy: names in " + name + " use web proxy " + joined(texts)
           + " (not applied: Linux has no system-wide proxy setting)";
}

} // namespace

DnsPlan planDns(const platform::VpnStartArguments& arguments)
{
    DnsPlan plan;
    // Without a namespace assignment the plan stays empty: no servers, no domains and no notes.
    if (!arguments.NamespaceAssignment)
        return plan;
    const platform::VpnNamespaceAssignment& assignment = *arguments.NamespaceAssignment;

    std::vector<std::string> exclusions;
    for (const platform::VpnNamespaceInfo& info : assignment.NamespaceList) {
        // raw is used only in notes. The domain is derived separately from the same text,
        // unsanitised, and is either valid or nullopt.
        const std::string raw = printable(platform::text::toUtf8(info.Namespace));
        const std::optional<std::string> domain = domainOf(platform::text::toUtf8(info.Namespace));
        if (!info.WebProxyServers.empty())
            plan.notes.push_back(proxyNote(domain ? *domain : "'" + raw + "'", info.WebProxyServers));
        // A name space without servers counts as an exclusion. Exclusions are only reported below,
        // never applied.
        if (info.DnsServers.empty()) {
            if (domain)
                addOnce(exclusions, *domain);
            else
                plan.notes.push_back("DNS: exclude name space '" + raw + "' ignored: not a domain name");
            continue;
        }
        // Servers from all name spaces go into one pair of lists; a server named by several name
        // spaces appears once.
        bool anyServer = false;
        for (const platform::HostName& server : info.DnsServers) {
            const std::string text = platform::text::toUtf8(server.rawName());
            const std::optional<Address> address = parseAddress(text);
            if (!address) {
                plan.notes.push_back("DNS: server '" + printable(text) + "' ignored: not an IP address");
                continue;
            }
            anyServer = true;
            // Servers are added before the name space's own name is checked, so a name space
            // rejected below still contributes its servers to the link.
            addOnce(address->family == AF_INET ? plan.ipv4Servers : plan.ipv6Servers, addressText(*address));
        }
        if (!anyServer)
            plan.notes.push_back("DNS: name space '" + raw + "' not applied: none of its servers is an IP address");
        else if (!domain)
            plan.notes.push_back("DNS: name space '" + raw + "' not applied: not a domain name");
        else
            addOnce(plan.routingDomains, *domain);
    }

    const platform::VpnRouteAssignment& routes = arguments.RouteAssignment;
    const bool fullTunnel
        = takesWholeFamily(routes.Ipv4InclusionRoutes, AF_INET) || takesWholeFamily(routes.Ipv6InclusionRoutes, AF_INET6);
    // Without servers, "." is never added, so a full tunnel alone does not make the link a default
    // route.
    if (plan.hasServers() && fullTunnel)
        addOnce(plan.routingDomains, ".");
    // The flag follows the presence of ".", whether it came from the full tunnel or from a name
    // space named ".".
    plan.defaultRoute = std::find(plan.routingDomains.begin(), plan.routingDomains.end(), ".") != plan.routingDomains.end();

    // The servers are cleared, so hasServers() is false and apply sets nothing on the link; the
    // notes still go out.
    if (plan.hasServers() && plan.routingDomains.empty()) {
        // Without a routing domain and outside a full tunnel no query would ever reach them.
        std::vector<std::string> servers = plan.ipv4Servers;
        servers.insert(servers.end(), plan.ipv6Servers.begin(), plan.ipv6Servers.end());
        plan.notes.push_back("DNS: servers " + joined(servers) + " not applied: no name space routes names to them");
        plan.ipv4Servers.clear();
        plan.ipv6Servers.clear();
    }

    // resolved can route a name to a link but cannot keep a name away from one.
    for (const std::string& name : exclusions) {
        // The check takes the first routing domain that contains the exclusion. For example,
        // excluding "hr.corp.example" while "corp.example" or "." routes to the tunnel yields a
        // note.
        const auto claim = std::find_if(plan.routingDomains.begin(), plan.routingDomains.end(),
                                        [&](const std::string& d) { return within(name, d); });
        if (claim != plan.routingDomains.end())
            plan.notes.push_back("DNS: exclusion of " + name + " not applied: routing domain ~" + *claim
                                 + " sends its names to the tunnel's servers");
    }

    // The auto-config URI is reported with its user info removed and controls replaced; it is
    // never applied.
    if (assignment.ProxyAutoConfigUri)
        plan.notes.push_back("Proxy: auto-config URI " + printable(withoutUserInfo(platform::text::toUtf8(*assignment.ProxyAutoConfigUri)))
                             + " (not applied: Linux has no system-wide proxy setting)");
    return plan;
}

// With no servers and no domains this gives "servers none; routing domains none; default route
// no".
std::string describe(const DnsPlan& plan)
{
    std::vector<std::string> servers = plan.ipv4Servers;
    servers.insert(servers.end(), plan.ipv6Servers.begin(), plan.ipv6Servers.end());
    return "servers " + (servers.empty() ? std::string("none") : joined(servers)) + "; routing domains "
           + (plan.routingDomains.empty() ? std::string("none") : joined(plan.routingDomains, "~")) + "; default route "
           + (plan.defaultRoute ? "yes" : "no");
}

namespace {

struct BusDeleter {
    // This flushes queued messages before closing and dropping the connection. unique_ptr never
    // calls it with null.
    void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

struct MessageDeleter {
    void operator()(sd_bus_message* m) const noexcept { sd_bus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageDeleter>;

// A failed connection or call, as one readable cause.
struct BusError {
    std::string text;
    // When this is set, apply stops sending further steps.
    bool unreachable = false; // resolved is not there at all: no further call can succeed
};

// sd-bus returns failures as negative errno values, so the sign is flipped before strerror.
std::string errnoText(int negativeErrno) { return std::strerror(-negativeErrno); }

// On success it returns nullopt and out owns the connection. Every failure here counts as
// unreachable.
std::optional<BusError> openBus(const std::optional<std::string>& address, BusPtr& out)
{
    sd_bus* bus = nullptr;
    int r = 0;
    // Without an address it uses the system bus. With one, it builds a client connection to that
    // address step by step, stopping at the first negative result.
    if (!address) {
        r = sd_bus_open_system(&bus);
    } else {
        r = sd_bus_new(&bus);
        if (r >= 0)
            r = sd_bus_set_address(bus, address->c_str());
        if (r >= 0)
            r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0)
            r = sd_bus_start(bus);
    }
    // out takes the bus even on failure, so a half-set-up bus from sd_bus_new is still released.
    out.reset(bus);
    if (r < 0)
        return BusError{"cannot connect to the " + std::string(address ? "D-Bus" : "system") + " bus: " + errnoText(r),
                        true};
    return std::nullopt;
}

// Link indexes name links of one network namespace only. resolved serving another namespace (the
// machine's, while we run in a private one) would take our index for one of its own links.
bool servesAnotherNamespace(sd_bus* bus)
{
    sd_bus_creds* creds = nullptr;
    // Failing to read the owner returns false, leaving the first call to report the missing
    // service.
    if (sd_bus_get_name_creds(bus, kService, SD_BUS_CREDS_PID, &creds) < 0)
        return false; // no owner: the first call says so
    pid_t pid = 0;
    const int r = sd_bus_creds_get_pid(creds, &pid);
    sd_bus_creds_unref(creds);
    struct stat theirs{};
    struct stat ours{};
    // Unreadable (not root, or the process is gone): nothing to tell, so nothing is withheld.
    if (r < 0 || ::stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &theirs) != 0
        || ::stat("/proc/thread-self/ns/net", &ours) != 0)
        return false;
    // Two processes share a network namespace when the ns/net links name the same device and
    // inode.
    return theirs.st_dev != ours.st_dev || theirs.st_ino != ours.st_ino;
}

// Builds the call with `fill`, sends it and waits for the reply.
template <typename Fill>
std::optional<BusError> call(sd_bus* bus, const char* method, Fill fill)
{
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus, &raw, kService, kObject, kManager, method);
    // The message is owned at once, so every return path releases it. fill runs only if creation
    // succeeded.
    MessagePtr message(raw);
    if (r >= 0)
        r = fill(message.get());
    if (r < 0)
        return BusError{std::string(method) + " could not be built: " + errnoText(r), false};
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The reply has no content the caller uses and is released unread. The 5 s timeout replaces
    // sd-bus's default.
    r = sd_bus_call(bus, message.get(), kCallTimeoutUsec, &error, &reply);
    sd_bus_message_unref(reply);
    if (r >= 0) {
        sd_bus_error_free(&error);
        return std::nullopt;
    }
    BusError failure;
    // A D-Bus error means resolved or the bus answered. Only missing-service, no-owner, no-reply,
    // timeout and disconnect errors mark resolved as unreachable.
    if (sd_bus_error_is_set(&error)) {
        failure.text = std::string(method) + " refused: " + error.name + (error.message ? ": " + std::string(error.message) : "");
        failure.unreachable = sd_bus_error_has_names(&error, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER,
                                                     SD_BUS_ERROR_NO_REPLY, SD_BUS_ERROR_TIMEOUT, SD_BUS_ERROR_DISCONNECTED);
    } else {
        // A local failure with no D-Bus error, such as a broken connection, is treated as
        // unreachable.
        failure.text = std::string(method) + " failed: " + errnoText(r);
        failure.unreachable = true;
    }
    sd_bus_error_free(&error);
    // The whole text is sanitised, since the error name and message come from the remote side.
    failure.text = printable(failure.text);
    return failure;
}

// This builds the "ia(iay)" body: the link index, then one (family, address bytes) record per
// server, IPv4 servers before IPv6.
int appendServers(sd_bus_message* m, int ifIndex, const DnsPlan& plan)
{
    int r = sd_bus_message_append(m, "i", ifIndex);
    if (r >= 0)
        r = sd_bus_message_open_container(m, 'a', "(iay)");
    for (const auto* list : {&plan.ipv4Servers, &plan.ipv6Servers}) {
        for (const std::string& text : *list) {
            const std::optional<Address> a = parseAddress(text);
            // A failure from the previous record, or an entry that no longer parses, ends the
            // message with a negative code before anything more is appended.
            if (r < 0 || !a)
                return r < 0 ? r : -EINVAL;
            // Only the family's own bytes go into the array: 4 for IPv4 and 16 for IPv6.
            const std::size_t size = a->family == AF_INET ? 4 : 16;
            r = sd_bus_message_open_container(m, 'r', "iay");
            if (r >= 0)
                r = sd_bus_message_append(m, "i", a->family);
            if (r >= 0)
                r = sd_bus_message_append_array(m, 'y', a->bytes.data(), size);
            if (r >= 0)
                r = sd_bus_message_close_container(m);
        }
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
}

// This builds "ia(sb)": each routing domain with its flag set to true, which resolved reads as
// routing-only ("~name").
int appendDomains(sd_bus_message* m, int ifIndex, const DnsPlan& plan)
{
    int r = sd_bus_message_append(m, "i", ifIndex);
    if (r >= 0)
        r = sd_bus_message_open_container(m, 'a', "(sb)");
    for (const std::string& domain : plan.routingDomains)
        if (r >= 0)
            r = sd_bus_message_append(m, "(sb)", domain.c_str(), 1);
    return r < 0 ? r : sd_bus_message_close_container(m);
}

std::string linkName(int ifIndex)
{
    char name[IF_NAMESIZE] = {};
    // If the index no longer names an interface, the text falls back to "link 7" for index 7.
    return if_indextoname(static_cast<unsigned>(ifIndex), name) ? std::string(name) : "link " + std::to_string(ifIndex);
}

} // namespace

// All steps run under m_mutex, so revert and plan() never see a half-applied state.
std::vector<std::string> ResolvedDns::apply(int ifIndex, const platform::VpnStartArguments& arguments)
{
    std::lock_guard lock(m_mutex);
    DnsPlan plan = planDns(arguments);
    // Settings of an earlier apply must not outlive it: another link, or nothing to set now.
    if (m_appliedIfIndex != 0 && (m_appliedIfIndex != ifIndex || !plan.hasServers()))
        revertLocked();
    // The plan is stored even when nothing reaches resolved, so plan() shows what was asked.
    m_plan = std::move(plan);
    std::vector<std::string> lines = m_plan.notes;
    if (!m_plan.hasServers())
        return lines;

    const std::string link = linkName(ifIndex);
    BusPtr bus;
    // Each apply opens its own connection, and the connection closes when bus goes out of scope.
    std::optional<BusError> failure = openBus(m_busAddress, bus);
    if (failure) {
        lines.push_back("DNS not applied to " + link + " (" + describe(m_plan) + "): " + failure->text);
        return lines;
    }
    if (servesAnotherNamespace(bus.get())) {
        lines.push_back("DNS not applied to " + link + " (" + describe(m_plan)
                        + "): systemd-resolved runs in another network namespace");
        return lines;
    }

    std::vector<std::string> servers = m_plan.ipv4Servers;
    servers.insert(servers.end(), m_plan.ipv6Servers.begin(), m_plan.ipv6Servers.end());
    struct Step {
        const char* method;
        std::string what;
        std::function<int(sd_bus_message*)> fill;
    };
    // The flag is taken from the plan before the steps are built, so the step's text and the value
    // sent always agree.
    const int defaultRoute = m_plan.defaultRoute ? 1 : 0;
    // The order here is the order of the calls: servers, then routing domains, then the
    // default-route flag.
    const Step steps[] = {
        {"SetLinkDNS", "DNS servers " + joined(servers), [&](sd_bus_message* m) { return appendServers(m, ifIndex, m_plan); }},
        {"SetLinkDomains", "DNS routing domains " + joined(m_plan.routingDomains, "~"),
         [&](sd_bus_message* m) { return appendDomains(m, ifIndex, m_plan); }},
        {"SetLinkDefaultRoute", std::string("DNS default route ") + (defaultRoute ? "yes" : "no"),
         [&](sd_bus_message* m) { return sd_bus_message_append(m, "ib", ifIndex, defaultRoute); }},
    };
    bool anyApplied = false;
    for (auto step = std::begin(steps); step != std::end(steps); ++step) {
        failure = call(bus.get(), step->method, step->fill);
        if (!failure) {
            anyApplied = true;
            // The index is recorded after the first success, so revert sends RevertLink even when
            // later steps fail.
            m_appliedIfIndex = ifIndex;
            continue;
        }
        // When resolved is unreachable before anything took effect, one line stands for all three
        // steps.
        if (failure->unreachable && !anyApplied) {
            lines.push_back("DNS not applied to " + link + " (" + describe(m_plan)
                            + "): systemd-resolved is not reachable: " + failure->text);
            return lines;
        }
        lines.push_back(step->what + " not applied to " + link + ": " + failure->text);
        // The remaining steps are reported unsent, which avoids waiting for a timeout on each one.
        if (failure->unreachable) {
            // Gone half way: the rest would only wait for their timeouts.
            while (++step != std::end(steps))
                lines.push_back(step->what + " not applied to " + link + ": systemd-resolved is not reachable");
            return lines;
        }
    }
    return lines;
}

void ResolvedDns::revert() noexcept
{
    std::lock_guard lock(m_mutex);
    revertLocked();
}

// The plan is cleared on every call. The index is zeroed before the bus is touched, so a failed
// RevertLink is not tried again.
void ResolvedDns::revertLocked() noexcept
{
    m_plan = DnsPlan{};
    const int ifIndex = m_appliedIfIndex;
    if (ifIndex == 0)
        return;
    m_appliedIfIndex = 0;
    // The try block keeps a throw from string building or allocation inside this noexcept
    // function.
    try {
        BusPtr bus;
        // openBus returns nullopt on success, so the call goes out only on a working connection.
        // Its result is not checked.
        if (!openBus(m_busAddress, bus))
            call(bus.get(), "RevertLink", [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", ifIndex); });
        // A refused revert leaves nothing for long: resolved drops a link's settings when the
        // link goes, and the TUN link goes with the tunnel.
    } catch (...) {
    }
}

// plan() returns a copy taken under the lock, so callers never read m_plan while apply is writing
// it.
DnsPlan ResolvedDns::plan() const
{
    std::lock_guard lock(m_mutex);
    return m_plan;
}

} // namespace host
