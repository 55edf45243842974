/*
 * Applies a plug-in's VPN Start to this machine and takes it back. Start builds an Applied record:
 * the TUN device, a TunnelNetwork for addresses, routes and rules, and per-link DNS. It keeps that
 * record unchanged when a later Start describes the same network. The kill switch is set by
 * updateKillSwitch only after the record exists, and it survives a rebuild because
 * restoreLocked(true) leaves it in place. Cleanup of earlier dead runs happens once, before the
 * first build. Every other member reads or changes the record under m_mutex.
 */
#include "LinuxVpnChannel.h"

#include "Netlink.h"

#include "platform/ErrorCodes.h"
#include "platform/PlatformException.h"
#include "platform/TextUtf.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>

namespace host {

using platform::text::toUtf8;

// What a Start put on the machine, and the description it came from.
struct LinuxVpnChannel::Applied {
    // Read by sameNetwork on the next Start and by statusLines and addresses; withoutTransports
    // drops the sockets from this copy.
    platform::VpnStartArguments description; // without the sockets
    TunDevice tun;
    // Null when the network was handed off, so every user checks it first. Resetting it is what
    // takes the routes and addresses back.
    std::unique_ptr<TunnelNetwork> network;
    // Lines from LinkDns::apply, or the note that no DNS service exists. They are logged at Start
    // and repeated in statusLines.
    std::vector<std::string> dnsNotes;
    // Set only after m_dns->apply returned, so restoreLocked reverts DNS only when apply actually
    // ran.
    bool dnsApplied = false;
};

namespace {

// Only the two transport fields are cleared; every other part of the description is copied.
platform::VpnStartArguments withoutTransports(const platform::VpnStartArguments& arguments)
{
    platform::VpnStartArguments copy = arguments;
    copy.MainOuterTunnelTransport.reset();
    copy.OptionalOuterTunnelTransport.reset();
    return copy;
}

// Whether two Starts describe the same network: then the running one is kept.
bool sameNetwork(const platform::VpnStartArguments& a, const platform::VpnStartArguments& b)
{
    // Compares address lists by raw name and in order, so the same two addresses given in swapped
    // order count as a different network and force a rebuild.
    auto names = [](const std::vector<platform::HostName>& list) {
        std::vector<std::u16string> out;
        for (const auto& h : list)
            out.push_back(h.rawName());
        return out;
    };
    // Transports are not compared, so a reconnect that brings only a new socket keeps the device
    // and routes.
    return names(a.AssignedClientIpv4List) == names(b.AssignedClientIpv4List) &&
           names(a.AssignedClientIpv6List) == names(b.AssignedClientIpv6List) &&
           a.RouteAssignment == b.RouteAssignment && a.NamespaceAssignment == b.NamespaceAssignment &&
           a.MtuSize == b.MtuSize;
}

// An address as people write it: the plug-in hands IPv6 addresses over fully expanded.
std::string shownAddress(const platform::HostName& host)
{
    // The plug-in sends IPv6 fully expanded, e.g. "fd00:0000:0000:0000:0000:0000:0000:0001";
    // inet_pton then inet_ntop turn that into "fd00::1".
    const std::string text = toUtf8(host.rawName());
    in6_addr six{};
    char shortForm[INET6_ADDRSTRLEN] = {};
    if (text.find(':') != std::string::npos && ::inet_pton(AF_INET6, text.c_str(), &six) == 1 &&
        ::inet_ntop(AF_INET6, &six, shortForm, sizeof shortForm) != nullptr)
        return shortForm;
    // IPv4 text has no ':' and comes back as given; so does colon text that inet_pton cannot
    // parse.
    return text;
}

std::string routeText(const platform::VpnRoute& route)
{
    return shownAddress(route.Address) + "/" + std::to_string(route.PrefixSize);
}

} // namespace

// Both pools start at kDefaultPacketCapacity until a Start resizes them through packetCapacityFor.
LinuxVpnChannel::LinuxVpnChannel(std::uint64_t id, platform::VpnChannelConfiguration configuration,
                                 std::shared_ptr<CredentialPrompter> prompter, std::unique_ptr<LinkDns> dns,
                                 LogSink log)
    : m_id(id), m_configuration(std::move(configuration)), m_prompter(std::move(prompter)), m_log(std::move(log)),
      m_dns(std::move(dns)), m_sendPool(std::make_shared<platform::VpnPacketBufferPool>(kDefaultPacketCapacity)),
      m_receivePool(std::make_shared<platform::VpnPacketBufferPool>(kDefaultPacketCapacity))
{
}

// Runs restoreLocked without keepKillSwitch, so destroying the channel also removes the kill
// switch.
LinuxVpnChannel::~LinuxVpnChannel() { restore(); }

std::shared_ptr<platform::VpnPlugInContext> LinuxVpnChannel::PlugInContext() const
{
    std::lock_guard lock(m_mutex);
    return m_context;
}

void LinuxVpnChannel::SetPlugInContext(std::shared_ptr<platform::VpnPlugInContext> context)
{
    std::lock_guard lock(m_mutex);
    m_context = std::move(context);
}

// Only the main transport is kept; the optional one is ignored.
void LinuxVpnChannel::AssociateTransport(std::shared_ptr<platform::StreamSocket> mainOuterTunnelTransport,
                                         std::shared_ptr<platform::StreamSocket>)
{
    std::lock_guard lock(m_mutex);
    m_transport = std::move(mainOuterTunnelTransport);
}

void LinuxVpnChannel::removeLeftovers()
{
    std::lock_guard lock(m_mutex);
    removeLeftoversLocked();
}

void LinuxVpnChannel::removeLeftoversLocked()
{
    if (m_leftoversChecked)
        return;
    // The flag is set before any work, so a later Start never repeats this cleanup, even if this
    // attempt threw.
    m_leftoversChecked = true;
    // With any other run alive, the second argument below is false, and routes outside our tables
    // are left alone because they cannot be told apart from that run's.
    const std::vector<pid_t> others = m_otherRuns ? m_otherRuns() : std::vector<pid_t>();
    if (!others.empty()) {
        std::string pids;
        for (const pid_t pid : others)
            pids += " " + std::to_string(pid);
        log("routes outside our tables that an earlier run may have left behind stay: other orvvpn runs "
            "are alive (pid" + pids + ")");
    }
    // The tables and rules of a slot no live run holds were left by a run that is gone.
    std::set<unsigned> live = m_otherSlots ? m_otherSlots() : std::set<unsigned>();
    // Our own slot is taken out of the live set. Its tables can only be left from a dead run that
    // held the same slot, so they are removed too. E.g. others {1,3}, own 3 gives live {1}.
    live.erase(m_slot.slot);
    // Errors from TunnelNetwork::removeLeftovers are not caught here; they reach Start's handler
    // or the caller of removeLeftovers().
    if (const std::size_t removed = TunnelNetwork::removeLeftovers(live, others.empty()))
        log("removed " + std::to_string(removed) + " routes an earlier run left behind");
    // Without nftables there is nothing left over, and no kill switch to ask for either.
    try {
        for (const std::string& table : KillSwitch::removeLeftovers(live))
            log("removed the kill switch (nftables table " + table + ") an earlier run left behind");
    } catch (const std::exception& e) {
        // A kill-switch cleanup failure is only logged, so Start still goes on to build.
        log(e.what());
    }
}

void LinuxVpnChannel::Start(const platform::VpnStartArguments& arguments)
{
    std::lock_guard lock(m_mutex);
    // The new socket is taken even when the network is kept; that is all a reconnect changes.
    m_transport = arguments.MainOuterTunnelTransport;
    // E.g. MTU 1400 and MaxFrameSize 1300 give 1401; MaxFrameSize 0 gives 65535.
    const std::size_t capacity = packetCapacityFor(arguments);
    m_sendPool->setCapacity(capacity);
    m_receivePool->setCapacity(capacity);
    // The kept path requires both an existing record and an equal description; otherwise
    // everything is rebuilt below.
    if (m_applied && sameNetwork(m_applied->description, arguments)) {
        log("the tunnel's network is unchanged: the device, addresses and routes stay");
        m_running = true;
        // The links may have changed while the tunnel was down.
        try {
            // A handed-off network has nothing of ours to refresh.
            if (m_applied->network)
                for (const std::string& change : m_applied->network->refresh())
                    log("local subnets changed: " + change);
        } catch (const std::exception& e) {
            log(std::string("the local subnets could not be brought up to date: ") + e.what());
        }
        m_enforceRouteTable = arguments.Linux.EnforceRouteTable;
        try {
            updateKillSwitch(arguments);
        } catch (const std::exception& e) {
            // started() reports false once the kill switch could not be brought in line, but the
            // device and routes stay.
            m_running = false;
            throw platform::PlatformException(platform::E_FAIL_HR, u"Start: " + platform::text::toUtf16(e.what()));
        }
        return;
    }
    // A kill switch in place stays until the new network replaces it.
    restoreLocked(true);
    try {
        // Skipped when the network is handed off; removeLeftovers() can still be called directly.
        if (!m_handoff)
            removeLeftoversLocked();
        auto applied = std::make_unique<Applied>();
        applied->description = withoutTransports(arguments);
        // The kernel fills in the number for "%d", giving e.g. orv0.
        applied->tun = TunDevice::open("orv%d", true);
        applied->tun.configure(arguments.MtuSize);
        // Handoff: the record stays without a network, and updateKillSwitch reads the routes from
        // the description instead.
        if (m_handoff) {
            m_handoff(applied->tun.name(), arguments);
            log("tunnel device " + applied->tun.name() + " up, MTU " + std::to_string(arguments.MtuSize) +
                "; its addresses, routes and DNS are handed over");
            m_applied = std::move(applied);
            try {
                updateKillSwitch(arguments);
            } catch (...) {
                // A kill-switch failure removes the new device; a kill switch from before stays
                // active.
                restoreLocked(true);
                throw;
            }
            m_running = true;
            // Counted only here and at the end of a full build, never on the kept path.
            ++m_builds;
            return;
        }
        // The TunnelNetwork takes the run's slot for its table, rule priority and mark.
        applied->network = std::make_unique<TunnelNetwork>(applied->tun.ifIndex(), m_slot);
        applied->network->apply(arguments, m_networkOptions);
        if (m_dns) {
            // DNS goes on after the routes; its failures come back as notes and never fail Start.
            applied->dnsNotes = m_dns->apply(applied->tun.ifIndex(), arguments);
            applied->dnsApplied = true;
        } else if (arguments.NamespaceAssignment && !arguments.NamespaceAssignment->NamespaceList.empty()) {
            applied->dnsNotes.push_back("DNS not applied: no per-link DNS service is configured");
        }
        for (const std::string& note : applied->dnsNotes)
            log(note);
        log("tunnel device " + applied->tun.name() + " up, MTU " + std::to_string(arguments.MtuSize));
        // Must be stored before updateKillSwitch, which reads the device name and the network from
        // m_applied.
        m_applied = std::move(applied);
        m_enforceRouteTable = arguments.Linux.EnforceRouteTable;
        try {
            updateKillSwitch(arguments);
        } catch (...) {
            // The network goes with the failed Start; a kill switch from before stays as it was.
            restoreLocked(true);
            throw;
        }
        m_running = true;
        ++m_builds;
    } catch (const std::exception& e) {
        // Whatever was made so far goes with `applied`; the plug-in turns this into its failure.
        throw platform::PlatformException(platform::E_FAIL_HR, u"Start: " + platform::text::toUtf16(e.what()));
    }
}

void LinuxVpnChannel::Stop()
{
    std::lock_guard lock(m_mutex);
    m_running = false;
    // With hold on, m_applied stays, so a reconnect with the same description takes the kept path
    // in Start.
    if (m_hold) {
        // Also without a network (a device that failed): the kill switch stays for the reconnect.
        if (m_applied)
            log("the tunnel stopped; its device and routes stay for a reconnect");
        return;
    }
    // Without hold, the kill switch is removed along with everything else.
    restoreLocked();
}

void LinuxVpnChannel::setOtherRuns(std::function<std::vector<pid_t>()> otherRuns)
{
    std::lock_guard lock(m_mutex);
    m_otherRuns = std::move(otherRuns);
}

void LinuxVpnChannel::setPolicySlot(PolicySlot slot, std::function<std::set<unsigned>()> otherSlots)
{
    std::lock_guard lock(m_mutex);
    m_slot = slot;
    m_otherSlots = std::move(otherSlots);
}

void LinuxVpnChannel::setNetworkOptions(NetworkOptions options)
{
    std::lock_guard lock(m_mutex);
    m_networkOptions = options;
}

void LinuxVpnChannel::setNetworkHandoff(NetworkHandoff handoff)
{
    std::lock_guard lock(m_mutex);
    m_handoff = std::move(handoff);
}

void LinuxVpnChannel::setHoldNetworkOnStop(bool hold)
{
    std::lock_guard lock(m_mutex);
    m_hold = hold;
}

void LinuxVpnChannel::followNetwork(bool subnets, bool restoreRoutes)
{
    std::lock_guard lock(m_mutex);
    // Nothing to follow for a handed-off network or before a Start.
    if (!m_applied || !m_applied->network)
        return;
    if (subnets) {
        try {
            for (const std::string& change : m_applied->network->refresh())
                log("local subnets changed: " + change);
        } catch (const std::exception& e) {
            log(std::string("the local subnets could not be brought up to date: ") + e.what());
        }
    }
    if (restoreRoutes) {
        try {
            for (const std::string& what : m_applied->network->restoreMissing())
                log("put back the " + what + ", which was deleted by someone else");
        } catch (const std::exception& e) {
            log(std::string("a deleted route of the tunnel could not be put back: ") + e.what());
        }
    }
}

void LinuxVpnChannel::restore() noexcept
{
    std::lock_guard lock(m_mutex);
    restoreLocked();
}

void LinuxVpnChannel::dropNetwork() noexcept
{
    std::lock_guard lock(m_mutex);
    // Uses keepKillSwitch, so traffic stays blocked until the next Start builds a new device.
    if (m_applied)
        log("the tunnel device " + m_applied->tun.name() + " failed: it and its network are made again on reconnect");
    restoreLocked(true);
}

void LinuxVpnChannel::updateKillSwitch(const platform::VpnStartArguments& arguments)
{
    // Wanted when the user's option or the gateway's EnforceStoneWall asks for it.
    const bool wanted = m_networkOptions.killSwitch || arguments.Linux.EnforceStoneWall;
    // A network handed over is read from the description: the same routes, applied by another.
    const bool full = m_applied->network ? m_applied->network->fullTunnel() : TunnelNetwork::takesAllTraffic(arguments);
    // E.g. wanted but split gives true: any active kill switch is removed and the reason goes to
    // the log and the status.
    m_killSwitchSplit = wanted && !full;
    if (!wanted || !full) {
        if (m_killSwitch.active()) {
            m_killSwitch.remove();
            log("kill switch off");
        }
        if (m_killSwitchSplit)
            log("no kill switch: the tunnel is split, so traffic outside it is meant to leave by the uplink");
        return;
    }
    KillSwitchRules rules;
    rules.slot = m_slot.slot;
    rules.tunnelDevice = m_applied->tun.name();
    // Uses the mark base and mask, not this slot's own mark, so packets with the mark of any run
    // pass.
    rules.mark = PolicySlot::kMarkBase;
    rules.markMask = PolicySlot::kMarkMask;
    // Our network supplies the subnets it routes around the tunnel; a handed-off one uses the
    // description's exclusions.
    rules.allowed = m_applied->network ? m_applied->network->aroundTunnel() : TunnelNetwork::exclusionsOf(arguments);
    // Identical rules leave the table untouched, so a reconnect does not rewrite nftables.
    if (m_killSwitch.active() && m_killSwitch.rules() == rules)
        return;
    // May throw KillSwitchError; every caller in Start handles it.
    m_killSwitch.apply(rules);
    std::string why = m_networkOptions.killSwitch ? "asked for" : "the gateway enforces it";
    log("kill switch on (" + why + "): nftables table inet " + killSwitchTableName(rules.slot));
}

bool LinuxVpnChannel::killSwitchOn() const
{
    std::lock_guard lock(m_mutex);
    return m_killSwitch.active();
}

bool LinuxVpnChannel::enforceRouteTable() const
{
    std::lock_guard lock(m_mutex);
    return m_enforceRouteTable;
}

std::optional<PolicySlot> LinuxVpnChannel::policySlot() const
{
    std::lock_guard lock(m_mutex);
    if (!m_applied)
        return std::nullopt;
    return m_applied->network->slot();
}

void LinuxVpnChannel::restoreLocked(bool keepKillSwitch) noexcept
{
    m_running = false;
    // With keepKillSwitch, the table stays even when no network is left behind it.
    if (!keepKillSwitch && m_killSwitch.active()) {
        m_killSwitch.remove();
        log("kill switch off");
    }
    if (!m_applied)
        return;
    // Order of teardown: DNS first, then routes and addresses, then the device.
    if (m_applied->dnsApplied && m_dns)
        m_dns->revert();
    // Recorded before the reset so the log line can still tell a network of ours from a handed-off
    // one.
    const bool ours = m_applied->network != nullptr;
    m_applied->network.reset(); // restores the routes and addresses
    const std::string name = m_applied->tun.name();
    m_applied.reset();          // closes the device
    log("tunnel device " + name + (ours ? " removed, routes restored" : " removed"));
}

platform::VpnPickedCredential LinuxVpnChannel::RequestCredentials(platform::VpnCredentialType type, bool isRetry,
                                                                  bool isSingleSignOn,
                                                                  platform::CertificatePtr certificate)
{
    // Called without m_mutex. A null prompter makes every request fail with
    // SEC_E_NO_CREDENTIALS_HR.
    if (!m_prompter)
        throw platform::PlatformException(platform::SEC_E_NO_CREDENTIALS_HR,
                                          u"the gateway asks for credentials and there is no way to ask for them");
    return m_prompter->ask(type, isRetry, isSingleSignOn, certificate);
}

platform::VpnPacketBufferPtr LinuxVpnChannel::RequestVpnPacketBuffer(platform::VpnDataPathType type)
{
    // Any type other than Send takes from the receive pool.
    return (type == platform::VpnDataPathType::Send ? m_sendPool : m_receivePool)->take();
}

std::size_t LinuxVpnChannel::packetCapacityFor(const platform::VpnStartArguments& arguments)
{
    // A pool of 64 KiB buffers pins megabytes under a burst; a frame never exceeds the largest
    // frame Start names. One byte more than the MTU: a device packet larger than the MTU (its MTU
    // raised by hand) is read cut short, and still too large, so the plug-in drops it instead of
    // sending it truncated.
    if (arguments.MaxFrameSize == 0)
        return kDefaultPacketCapacity;
    // The MTU is widened to size_t before adding one, so the sum cannot wrap.
    return std::max<std::size_t>(arguments.MaxFrameSize, std::size_t{arguments.MtuSize} + 1);
}

// Both pools always get the same capacity, so the send pool speaks for both.
std::size_t LinuxVpnChannel::packetCapacity() const { return m_sendPool->capacity(); }

void LinuxVpnChannel::LogDiagnosticMessage(std::u16string_view text)
{
    std::string line = toUtf8(text);
    // E.g. "line\r\n" becomes "line"; the log sink receives no line ends.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    log(line);
}

void LinuxVpnChannel::SetErrorMessage(std::u16string_view text)
{
    std::lock_guard lock(m_mutex);
    m_errorMessage = toUtf8(text);
}

std::string LinuxVpnChannel::errorMessage() const
{
    std::lock_guard lock(m_mutex);
    return m_errorMessage;
}

int LinuxVpnChannel::tunFd() const
{
    std::lock_guard lock(m_mutex);
    // The descriptor lives while the record does, so it stays valid through a held Stop as well.
    return m_applied ? m_applied->tun.fd() : -1;
}

std::shared_ptr<platform::StreamSocket> LinuxVpnChannel::startedTransport() const
{
    std::lock_guard lock(m_mutex);
    return m_transport;
}

bool LinuxVpnChannel::started() const
{
    std::lock_guard lock(m_mutex);
    return m_running;
}

std::vector<std::string> LinuxVpnChannel::statusLines() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    // Also covers a held Stop: the record stays and is still reported.
    if (!m_applied)
        return {"not connected"};
    const platform::VpnStartArguments& d = m_applied->description;
    std::string addresses = "device " + m_applied->tun.name() + ", MTU " + std::to_string(d.MtuSize) + ", addresses";
    // IPv4 addresses first, then IPv6, all on one line.
    for (const auto* list : {&d.AssignedClientIpv4List, &d.AssignedClientIpv6List})
        for (const platform::HostName& h : *list)
            addresses += " " + shownAddress(h);
    out.push_back(addresses);
    auto routes = [&out](const char* title, const std::vector<platform::VpnRoute>& list) {
        // A route family with no routes gets no line at all.
        if (list.empty())
            return;
        std::string line = title;
        for (const platform::VpnRoute& r : list)
            line += " " + routeText(r);
        out.push_back(line);
    };
    routes("routes into the tunnel:", d.RouteAssignment.Ipv4InclusionRoutes);
    routes("IPv6 routes into the tunnel:", d.RouteAssignment.Ipv6InclusionRoutes);
    routes("routes around the tunnel:", d.RouteAssignment.Ipv4ExclusionRoutes);
    routes("IPv6 routes around the tunnel:", d.RouteAssignment.Ipv6ExclusionRoutes);
    if (d.RouteAssignment.ExcludeLocalSubnets)
        out.push_back("local subnets stay outside the tunnel");
    // A handed-off network has no slot, blocked families or DNS notes of ours to report.
    if (!m_applied->network) {
        out.push_back("routing and DNS: handed over to the network manager");
        return out;
    }
    const PolicySlot& slot = m_applied->network->slot();
    out.push_back("routing: table " + std::to_string(slot.table()) + ", rule priority " +
                  std::to_string(slot.priority()) + " for every packet without our mark; outer connections marked " +
                  slot.markText() + " follow the main table");
    const std::vector<std::string> blocked = m_applied->network->blockedFamilies();
    for (const std::string& family : blocked)
        out.push_back(family + " blocked: the full tunnel does not carry it");
    if (m_killSwitch.active()) {
        std::string line = "kill switch on (nftables table inet " + killSwitchTableName(m_killSwitch.rules().slot)
                           + "): nothing leaves but by " + m_killSwitch.rules().tunnelDevice
                           + ", loopback, the marked outer connections, DHCP and neighbour discovery";
        for (const std::string& subnet : m_killSwitch.rules().allowed)
            line += ", " + subnet;
        out.push_back(line);
        // Describes the rules that killSwitchRuleset writes; nothing here checks them.
        out.push_back("DNS outside the tunnel: dropped (queries on port 53 leave by the tunnel or not at all)");
    } else {
        out.push_back(m_killSwitchSplit ? "kill switch off: the tunnel is split" : "kill switch off");
        out.push_back("DNS outside the tunnel: allowed where the routes send it (no kill switch)");
    }
    if (d.NamespaceAssignment) {
        for (const platform::VpnNamespaceInfo& n : d.NamespaceAssignment->NamespaceList) {
            std::string line = "name space " + toUtf8(n.Namespace) + ":";
            for (const platform::HostName& s : n.DnsServers)
                line += " dns " + shownAddress(s);
            // Proxies have no system-wide home on Linux: they are shown here only.
            for (const platform::HostName& p : n.WebProxyServers)
                line += " proxy " + toUtf8(p.rawName());
            out.push_back(line);
        }
        if (d.NamespaceAssignment->ProxyAutoConfigUri)
            out.push_back("proxy auto-configuration: " + toUtf8(*d.NamespaceAssignment->ProxyAutoConfigUri));
    }
    // DNS notes are empty for a handed-off network.
    for (const std::string& note : m_applied->dnsNotes)
        out.push_back(note);
    return out;
}

std::string LinuxVpnChannel::deviceName() const
{
    std::lock_guard lock(m_mutex);
    return m_applied ? m_applied->tun.name() : std::string();
}

std::vector<std::string> LinuxVpnChannel::addresses() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    if (m_applied)
        for (const auto* list : {&m_applied->description.AssignedClientIpv4List,
                                 &m_applied->description.AssignedClientIpv6List})
            for (const platform::HostName& h : *list)
                out.push_back(shownAddress(h));
    return out;
}

void LinuxVpnChannel::log(const std::string& line) const
{
    // With no sink set, lines are dropped.
    if (m_log)
        m_log(line);
}

} // namespace host
