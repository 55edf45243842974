#pragma once
// One tunnel from connect to disconnect: Connect on a thread of its own, then one epoll loop over
// the TUN device, the outer TLS socket, a keep-alive tick and the stop signals. When the tunnel
// fails after it was up, Connect runs again with backoff while the TUN device and its routes stay.
// The loop also watches the network (NetworkWatch): when the outer connection's path goes (its
// source address, its route to the gateway, its link down and back), it reconnects at once.

#include "LinuxVpnChannel.h"
#include "NetworkWatch.h"
#include "SleepWatch.h"
#include "PlugInHost.h"
#include "TunIo.h"

#include "platform/PlatformException.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace host {

struct SessionOptions {
    LogSink log;
    // Where the status lines go (SIGUSR1, statusLines()); empty: standard error.
    LogSink status;
    // Watch SIGINT/SIGTERM/SIGHUP (end) and SIGUSR1 (status) through a signalfd. The caller blocks them
    // in every thread first, before any thread is made.
    bool handleSignals = false;
    bool reconnect = true;
    // Reconnect attempts in a row after which a lost tunnel ends the run; 0: no limit.
    unsigned maxReconnectAttempts = 0;
    // A link that received nothing for this long gets a keep-alive (one per interval); when
    // something was sent (data or keep-alive) and nothing came back for deadAfter, the tunnel
    // counts as failed. The outer socket's TCP limits follow the same two values.
    std::chrono::milliseconds keepAliveInterval{10000};
    std::chrono::milliseconds deadAfter{15000};
    // Watch links, addresses and routes: reconnect at once when the outer connection's path
    // changes, keep the local subnets' throw routes current. A burst of changes is taken as one
    // after settleDelay.
    bool watchNetwork = true;
    std::chrono::milliseconds settleDelay{300};
    // Put back routes and rules of ours that someone deletes; needs watchNetwork. Also on,
    // whatever this says, while the gateway enforces its route table (EnforceRouteTable).
    bool restoreRoutes = false;
    // Hear logind's PrepareForSleep (on sleepBus; none: the system bus); where there is none, a
    // sleep is still seen by the jump of CLOCK_BOOTTIME against CLOCK_MONOTONIC. After a resume the
    // link is probed at once and must answer within resumeProbe, else it reconnects at once.
    bool watchSleep = true;
    std::optional<std::string> sleepBus;
    std::chrono::milliseconds resumeProbe{3000};
    std::chrono::milliseconds firstBackoff{1000};
    std::chrono::milliseconds maxBackoff{30000};
    // Called on the loop's thread each time the tunnel is up (again).
    std::function<void()> onUp;
    // Called on the loop's thread when a stop is asked for (stop(), SIGINT, SIGTERM, SIGHUP), before a
    // running Connect is cancelled: ends a prompt that would otherwise hold the Connect up.
    std::function<void()> onStopRequested;
    // Another descriptor the loop watches (the control socket's), and what is called on the
    // loop's thread when it is readable.
    int controlFd = -1;
    std::function<void()> onControl;
};

// How a run ended.
struct SessionResult {
    // The first Connect succeeded; the run then ended on a stop (or, without reconnect, a failure).
    bool connected = false;
    // The first Connect failed or was cancelled: its code, the user message and its cause.
    platform::HResult code = 0;
    // The user message (SetErrorMessage, else the raised error's text) and the raised error's text.
    std::string message;
    std::string raisedMessage;
    std::string cause;
    // Why the tunnel ended when it ended by itself (reconnect off or every attempt failed); empty
    // after a stop.
    std::string failure;
};

struct SessionCounters {
    std::uint64_t bytesOut = 0;
    std::uint64_t packetsOut = 0;
    std::uint64_t bytesIn = 0;
    std::uint64_t packetsIn = 0;
    unsigned reconnects = 0;
};

struct SessionStatus {
    // "connecting" (the first connect), "up" or "reconnecting"
    std::string state;
    // The link's state in more detail: "up", "probing" (sent, waiting for an answer),
    // "reconnecting", "waiting for the network", "connecting"; and why, when it is not up.
    std::string link;
    std::string reason;
    // When something last came from the gateway (wall clock), once something has.
    std::optional<std::chrono::system_clock::time_point> lastReceived;
    SessionCounters counters;
    // The wall-clock time the tunnel came up last, while it is up.
    std::optional<std::chrono::system_clock::time_point> upSince;
    std::string device;
    std::vector<std::string> addresses;
    // The run's table, rule priority and mark while the network is applied; the kill switch.
    std::optional<PolicySlot> policy;
    bool killSwitch = false;
    // What statusLines() says.
    std::vector<std::string> lines;
};

class TunnelSession {
public:
    TunnelSession(PlugInHost& plugIn, std::shared_ptr<LinuxVpnChannel> channel, SessionOptions options);
    ~TunnelSession();
    TunnelSession(const TunnelSession&) = delete;
    TunnelSession& operator=(const TunnelSession&) = delete;

    // Connects and carries the traffic until stop() or a stop signal; then Disconnect while the
    // socket is still open (the gateway sees the Terminate-Request; bounded when it takes
    // nothing), the logout, and the device, routes and DNS are taken back. On the calling thread.
    SessionResult run();

    // From any thread (also a signal-free caller such as a test).
    void stop();
    // Prints the status lines, as SIGUSR1 does; from any thread.
    void requestStatus();

    bool isUp() const { return m_up.load(); }
    SessionCounters counters() const;
    std::vector<std::string> statusLines() const;
    // On the loop's thread (from onControl).
    SessionStatus status() const;

private:
    enum class State { Connecting, Up, Waiting, Stopping };
    struct ConnectOutcome {
        bool ok = false;
        platform::HResult code = 0;
        std::string message;
        std::string cause;
    };

    void startConnect();
    void joinConnect();
    void onConnectDone(SessionResult& result, bool& finished);
    void tunnelFailed(std::string why, SessionResult& result, bool& finished);
    // Ends the data path after an error; the loop turns it into a reconnect.
    void fail(const std::string& why);
    // The TUN device failed (deleted, say): the data path ends as after fail, and the device and
    // everything on it is taken back, so a reconnect makes them anew.
    void deviceFailed(const std::string& why);
    void watch(int fd, std::uint64_t key);
    void unwatch(int fd);
    void adoptTunnel();
    void dropTunnel();
    void receive();
    void sendFromTun();
    void tick();
    // The outer socket's own watch: TCP_USER_TIMEOUT and keep-alive probes matching the options.
    void watchTransport(int fd) const;
    // Queues the frames for the gateway and sends what the socket takes without waiting.
    void send(platform::VpnPacketBufferList& frames);
    // Sends queued bytes until the socket takes no more; then the loop waits for it to be
    // writable and the device is not read meanwhile, so a gateway that stops reading holds
    // the data path back without stopping the loop.
    void flush();
    void setBlocked(bool blocked);
    // Sends the queued bytes, waiting for the socket up to limit; false when they did not all go
    // (or the socket failed).
    bool flushFor(std::chrono::milliseconds limit);
    void clearPending();
    void armBackoff();
    // The network changed (after the settle delay): follow it.
    void networkSettled();
    // The outer connection's address, peer, mark and path, read when the tunnel comes up.
    void notePath();
    // Drops the tunnel and connects again now, without backoff.
    void reconnectNow(const std::string& why);
    // Whether the gateway's last known address has a route (with our mark) over a running link.
    bool gatewayReachable() const;
    void setReason(std::string reason);
    // The machine woke up: probe the link now (or reconnect when it cannot be probed).
    void resumed(const std::string& why);
    void checkClockJump();
    // Sends a keep-alive now; false when the gateway allows none.
    bool sendKeepAlive();
    // The link's state and why (SessionStatus::link, reason); from any thread.
    std::pair<std::string, std::string> linkState() const;
    void shutdown(SessionResult& result);
    void printStatus();
    void log(const std::string& line) const;

    PlugInHost& m_host;
    platform::IVpnPlugIn& m_plugIn;
    std::shared_ptr<LinuxVpnChannel> m_channel;
    std::shared_ptr<platform::VpnChannel> m_asChannel;
    SessionOptions m_options;

    int m_epoll = -1;
    int m_stopFd = -1;
    int m_statusFd = -1;
    int m_connectDoneFd = -1;
    int m_signalFd = -1;
    int m_tickFd = -1;
    int m_backoffFd = -1;
    int m_settleFd = -1;
    std::unique_ptr<NetworkWatch> m_watch;
    NetworkChanges m_changes; // gathered until the settle timer fires
    bool m_settling = false;
    // The outer connection as it was when the tunnel came up.
    IpAddress m_outerLocal;
    IpAddress m_gateway; // also kept while reconnecting, for the route checks
    std::uint32_t m_outerMark = 0;
    std::optional<RoutePath> m_outerPath;
    // The path went away under the running tunnel (no route, its link down).
    std::atomic<bool> m_pathLost{false};
    // The network changed while a reconnect's Connect ran: a failed attempt is retried at once.
    bool m_changedWhileConnecting = false;
    // The backoff timer fired with no route to the gateway: waiting for the network.
    std::atomic<bool> m_waitingForNetwork{false};
    std::unique_ptr<SleepWatch> m_sleep;
    std::int64_t m_lastBootNs = 0;
    std::chrono::steady_clock::time_point m_lastTickAt;
    // A resume's probe: a keep-alive went out at m_probeSince and an answer is awaited.
    bool m_probing = false;
    std::chrono::steady_clock::time_point m_probeSince;
    // The next failure reconnects without backoff (a resume's probe went unanswered).
    bool m_reconnectAtOnce = false;
    mutable std::mutex m_reasonMutex;
    std::string m_reason;
    std::atomic<std::int64_t> m_lastReceivedTicks{0};

    State m_state = State::Connecting;
    std::thread m_connectThread;
    std::mutex m_outcomeMutex;
    ConnectOutcome m_outcome;
    std::atomic<bool> m_everUp{false};
    bool m_disconnectCalled = false;
    std::chrono::milliseconds m_backoff;

    std::shared_ptr<platform::StreamSocket> m_socket;
    int m_socketFd = -1;
    int m_tunFd = -1;
    TunIo m_tunIo;
    std::atomic<bool> m_up{false};
    std::chrono::steady_clock::time_point m_lastReceived;
    std::chrono::steady_clock::time_point m_lastKeepAlive;
    // Something was sent and nothing has come back since m_awaitingSince.
    bool m_awaitingAnswer = false;
    std::chrono::steady_clock::time_point m_awaitingSince;
    bool m_keepAlivesAllowed = true;
    std::string m_pendingFailure;
    std::string m_lostBecause;
    unsigned m_failedAttempts = 0;

    platform::VpnPacketBuffer m_received{65536};
    platform::VpnPacketBufferList m_packets;
    platform::VpnPacketBufferList m_frames;
    platform::VpnPacketBufferList m_control;
    std::vector<std::uint8_t> m_pending;  // frames for the gateway, m_pendingSent of them sent
    std::size_t m_pendingSent = 0;
    bool m_blocked = false;  // the socket takes nothing now: waiting for it to be writable

    std::atomic<std::uint64_t> m_bytesOut{0};
    std::atomic<std::uint64_t> m_packetsOut{0};
    std::atomic<std::uint64_t> m_bytesIn{0};
    std::atomic<std::uint64_t> m_packetsIn{0};
    std::atomic<unsigned> m_reconnects{0};
    std::atomic<std::int64_t> m_upSinceTicks{0};
};

} // namespace host
