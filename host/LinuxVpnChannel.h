#pragma once
// The VPN channel of the Linux host: what the plug-in asks of the platform, applied to this
// machine. Start makes the TUN device, its addresses, its routing table and rules (TunnelNetwork)
// and the per-link DNS; Stop takes all of it back. A Start with the same description as the
// running one (a reconnect) only takes the new socket and brings the local subnets up to date, so
// applications see a pause, not a teardown.

#include "CredentialPrompter.h"
#include "KillSwitch.h"
#include "LinkDns.h"
#include "TunDevice.h"
#include "TunnelNetwork.h"

#include "platform/VpnChannel.h"
#include "platform/VpnPacketBufferPool.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace host {

using LogSink = std::function<void(const std::string& line)>;
// Takes the network of a Start (the TUN device's name and Start's description) for another
// program to apply, such as NetworkManager. Called with the channel's lock held: it must not call
// back into the channel.
using NetworkHandoff = std::function<void(const std::string& device, const platform::VpnStartArguments& arguments)>;

class LinuxVpnChannel final : public platform::VpnChannel {
public:
    // prompter may be null: every credential request is then refused. dns may be null: the DNS
    // part of Start is logged as not applied.
    LinuxVpnChannel(std::uint64_t id, platform::VpnChannelConfiguration configuration,
                    std::shared_ptr<CredentialPrompter> prompter, std::unique_ptr<LinkDns> dns, LogSink log);
    ~LinuxVpnChannel() override;

    std::uint64_t Id() const override { return m_id; }
    std::shared_ptr<platform::VpnPlugInContext> PlugInContext() const override;
    void SetPlugInContext(std::shared_ptr<platform::VpnPlugInContext> context) override;
    std::optional<platform::VpnChannelConfiguration> Configuration() const override { return m_configuration; }
    void AssociateTransport(std::shared_ptr<platform::StreamSocket> mainOuterTunnelTransport,
                            std::shared_ptr<platform::StreamSocket> optionalOuterTunnelTransport) override;
    void Start(const platform::VpnStartArguments& arguments) override;
    void Stop() override;
    platform::VpnPickedCredential RequestCredentials(platform::VpnCredentialType type, bool isRetry,
                                                     bool isSingleSignOn, platform::CertificatePtr certificate) override;
    platform::VpnPacketBufferPtr RequestVpnPacketBuffer(platform::VpnDataPathType type) override;
    void LogDiagnosticMessage(std::u16string_view text) override;
    void SetErrorMessage(std::u16string_view text) override;

    // The process ids of the other orvvpn runs alive on the machine (RunRegistry). The first
    // Start removes the routes a killed run left behind only when it returns none: with another
    // run alive, ours and its cannot be told apart. Unset: no other run is assumed.
    void setOtherRuns(std::function<std::vector<pid_t>()> otherRuns);
    // The run's table, priority and mark, and the slots of the other live runs: the first Start
    // removes the tables and rules of every other slot, which only a run that is gone can have
    // left. Unset: slot 0, and no other live slot.
    void setPolicySlot(PolicySlot slot, std::function<std::set<unsigned>()> otherSlots);
    void setNetworkOptions(NetworkOptions options);
    // What the first Start does before it builds anything, done now: a run about to give up the
    // rights to read the run directory does it while it still can. Throws NetworkError.
    void removeLeftovers();
    // While set, Start makes and raises the TUN device but leaves its addresses, routes and DNS to
    // whoever takes the description; a changed description is handed over again with a new device.
    void setNetworkHandoff(NetworkHandoff handoff);

    // For the host's loop.
    // While set, Stop ends the tunnel but keeps the device, addresses, routes and DNS, so a
    // reconnect's Start with the same description finds them in place; restore() takes them back.
    void setHoldNetworkOnStop(bool hold);
    // The TUN descriptor while started, else -1.
    int tunFd() const;
    // The socket of the last Start (null before one).
    std::shared_ptr<platform::StreamSocket> startedTransport() const;
    // Between a Start and the next Stop.
    bool started() const;
    // Counts every Start that built the network from scratch (not a kept one).
    unsigned networkBuilds() const { return m_builds.load(); }
    std::string errorMessage() const;
    // Addresses, routes, DNS and proxy lines of the running tunnel, one per line.
    std::vector<std::string> statusLines() const;
    // The device and its addresses while the network is applied; empty otherwise.
    std::string deviceName() const;
    std::vector<std::string> addresses() const;
    // After a change of the machine's network: with subnets, the local subnets' throw routes are
    // brought up to date; with restoreRoutes, routes and rules of ours someone deleted are put
    // back. Each change is logged; a failure is logged, not thrown (the tunnel goes on).
    void followNetwork(bool subnets, bool restoreRoutes);
    // Whether the kill switch is in place now; it stays while the tunnel reconnects.
    bool killSwitchOn() const;
    // The gateway's EnforceRouteTable as the last Start gave it: routes of ours that someone
    // deletes are to be put back.
    bool enforceRouteTable() const;
    // The run's table, priority and mark while the network is applied.
    std::optional<PolicySlot> policySlot() const;
    // Takes back whatever is still applied; for the end of a run that did not go through Stop.
    void restore() noexcept;
    // For a device that failed under a running tunnel: takes everything back as restore() does,
    // and says so, so the next Start builds the network anew rather than keep a dead device.
    void dropNetwork() noexcept;

    // Packet buffers before a Start (and after one without a largest frame): large enough for any
    // IP packet the TUN device hands out or takes. A Start sizes them to its largest frame.
    static constexpr std::size_t kDefaultPacketCapacity = 65535;
    static std::size_t packetCapacityFor(const platform::VpnStartArguments& arguments);
    // The capacity of the buffers RequestVpnPacketBuffer hands out now.
    std::size_t packetCapacity() const;

private:
    struct Applied;

    // keepKillSwitch: the network is taken back to be made again; no packet may leave meanwhile.
    void restoreLocked(bool keepKillSwitch = false) noexcept;
    void updateKillSwitch(const platform::VpnStartArguments& arguments);
    void removeLeftoversLocked();
    void log(const std::string& line) const;

    const std::uint64_t m_id;
    const platform::VpnChannelConfiguration m_configuration;
    const std::shared_ptr<CredentialPrompter> m_prompter;
    const LogSink m_log;

    mutable std::mutex m_mutex; // guards the members below
    std::shared_ptr<platform::VpnPlugInContext> m_context;
    std::shared_ptr<platform::StreamSocket> m_transport;
    std::unique_ptr<LinkDns> m_dns;
    std::unique_ptr<Applied> m_applied;
    std::function<std::vector<pid_t>()> m_otherRuns;
    PolicySlot m_slot;
    std::function<std::set<unsigned>()> m_otherSlots;
    NetworkOptions m_networkOptions;
    NetworkHandoff m_handoff;
    KillSwitch m_killSwitch;
    // Asked for, by the user or the gateway, but the tunnel is split: said in the status.
    bool m_killSwitchSplit = false;
    bool m_enforceRouteTable = false;
    bool m_leftoversChecked = false;
    bool m_running = false;
    bool m_hold = false;
    std::string m_errorMessage;

    std::atomic<unsigned> m_builds{0};
    std::shared_ptr<platform::VpnPacketBufferPool> m_sendPool;
    std::shared_ptr<platform::VpnPacketBufferPool> m_receivePool;
};

} // namespace host
