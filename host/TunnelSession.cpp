/*
 * Runs one VPN session on a single epoll loop that every descriptor and timer feeds. Connect runs
 * on a worker thread, and its outcome comes back through an eventfd. Once the tunnel is up, the
 * loop moves packets from the TUN device through the plug-in's Encapsulate into one pending byte
 * buffer and out over the transport socket, and sends received bytes through Decapsulate back to
 * the device. Keep-alives, TCP time limits, network-change and sleep notices decide when to drop
 * the socket; a doubling backoff or an immediate attempt then reconnects. stop and requestStatus
 * may be called from other threads; run blocks until the session ends, then sends the goodbye and
 * restores the channel.
 */
#include "TunnelSession.h"

#include "platform/Cancellation.h"
#include "platform/ErrorCodes.h"
#include "platform/TextUtf.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace host {

namespace {

using Clock = std::chrono::steady_clock;
using platform::text::toUtf8;

// Each epoll registration carries one of these in data.u64, which is how run's switch tells the
// sources apart. kSocket and kTun are added again each time a tunnel is adopted and removed when
// it is dropped.
enum Key : std::uint64_t {
    kStop, kStatus, kConnectDone, kSignal, kTick, kBackoff, kSocket, kTun, kControl, kNetwork, kSettle, kSleep
};

// A burst of TUN reads that goes into one Encapsulate and one TLS write.
constexpr std::size_t kBurst = 64;

// Packets cut from a device read go straight into the send list's buffers.
class PacketListSink final : public net::SegmentSink {
public:
    // Each segment call takes a fresh send buffer from the channel and appends it to the list
    // before the caller fills it, so the device's bytes land directly in the buffers Encapsulate
    // reads. It returns nullptr when the packet is longer than the buffer's capacity.
    PacketListSink(LinuxVpnChannel& channel, platform::VpnPacketBufferList& list) : m_channel(channel), m_list(list) {}
    std::uint8_t* segment(std::size_t length) override
    {
        platform::VpnPacketBufferPtr buffer = m_channel.RequestVpnPacketBuffer(platform::VpnDataPathType::Send);
        if (length > buffer->capacity())
            return nullptr;
        buffer->setLength(length);
        std::uint8_t* data = buffer->data();
        m_list.Append(std::move(buffer));
        bytes += length;
        return data;
    }
    // Sum of the lengths handed out by this sink; sendFromTun makes a new sink per round and adds
    // this to m_bytesOut.
    std::uint64_t bytes = 0;

private:
    LinuxVpnChannel& m_channel;
    platform::VpnPacketBufferList& m_list;
};
// How long a stop waits for the gateway to take the queued bytes and the goodbye.
constexpr std::chrono::milliseconds kGoodbyeLimit{2000};
// The keep-alive tick: checks for idleness and unanswered keep-alives.
constexpr std::chrono::milliseconds kTickMin{50};
// The tick period is a quarter of keepAliveInterval, clamped to these bounds. For example, 20 s
// gives 5000 ms, clamped to 1000; 120 ms gives 30 ms, raised to 50.
constexpr std::chrono::milliseconds kTickMax{1000};
// CLOCK_BOOTTIME ahead of CLOCK_MONOTONIC by this much more between two ticks: the machine slept.
constexpr std::chrono::milliseconds kSleepGap{2000};

// CLOCK_BOOTTIME keeps counting while the machine is suspended and CLOCK_MONOTONIC does not;
// checkClockJump compares the two to detect a sleep.
std::int64_t boottimeNs()
{
    timespec t{};
    ::clock_gettime(CLOCK_BOOTTIME, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Turns a failed descriptor-creating call (negative result) into an exception carrying errno's
// text.
int checked(int fd, const char* what)
{
    if (fd < 0)
        throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
    return fd;
}

// With a zero interval the timer fires once. A zero it_value would disarm a timerfd, so a first
// delay of 0 becomes 1 ms. That is why tunnelFailed's arm(0, 0) still produces one kBackoff event.
void arm(int timerFd, std::chrono::milliseconds first, std::chrono::milliseconds interval)
{
    auto toTimespec = [](std::chrono::milliseconds ms) {
        timespec t{};
        t.tv_sec = static_cast<time_t>(ms.count() / 1000);
        t.tv_nsec = static_cast<long>(ms.count() % 1000) * 1000000L;
        return t;
    };
    itimerspec value{};
    value.it_value = toTimespec(first.count() > 0 ? first : std::chrono::milliseconds(1));
    value.it_interval = toTimespec(interval);
    ::timerfd_settime(timerFd, 0, &value, nullptr);
}

// An all-zero itimerspec stops the timer.
void disarm(int timerFd)
{
    itimerspec value{};
    ::timerfd_settime(timerFd, 0, &value, nullptr);
}

// Reading the eventfd or timerfd counter resets it; without this, level-triggered epoll would
// report the descriptor again at once. The descriptors are non-blocking, so an empty counter just
// makes the read fail, and the result is ignored.
void drainCounter(int fd)
{
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(fd, &count, sizeof count);
}

// Adds one to an eventfd and so wakes the loop. Several signals before the next drain merge into
// one event.
void signalCounter(int fd)
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd, &one, sizeof one);
}

// Text for logs and failure reasons: a PlatformException's message with its cause in parentheses,
// otherwise what().
std::string describe(const std::exception& e)
{
    if (const auto* p = dynamic_cast<const platform::PlatformException*>(&e)) {
        std::string text = toUtf8(p->message());
        if (!p->cause().empty())
            text += " (" + toUtf8(p->cause()) + ")";
        return text;
    }
    return e.what();
}

} // namespace

// The eventfds, timerfds and signalfd are created here and registered under their keys. A failure
// to make them throws. The network and sleep watches are optional: if either cannot be made, this
// is logged and the session runs without it.
TunnelSession::TunnelSession(PlugInHost& plugIn, std::shared_ptr<LinuxVpnChannel> channel, SessionOptions options)
    : m_host(plugIn), m_plugIn(plugIn.plugIn()), m_channel(std::move(channel)), m_asChannel(m_channel),
      m_options(std::move(options)), m_backoff(m_options.firstBackoff)
{
    m_epoll = checked(::epoll_create1(EPOLL_CLOEXEC), "epoll");
    m_stopFd = checked(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd");
    m_statusFd = checked(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd");
    m_connectDoneFd = checked(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), "eventfd");
    m_tickFd = checked(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), "timerfd");
    m_backoffFd = checked(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), "timerfd");
    m_settleFd = checked(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC), "timerfd");
    watch(m_stopFd, kStop);
    watch(m_statusFd, kStatus);
    watch(m_connectDoneFd, kConnectDone);
    watch(m_tickFd, kTick);
    watch(m_backoffFd, kBackoff);
    watch(m_settleFd, kSettle);
    if (m_options.watchNetwork) {
        try {
            m_watch = std::make_unique<NetworkWatch>();
            watch(m_watch->fd(), kNetwork);
        } catch (const std::exception& e) {
            // The tunnel still works; only its liveness check then notices a changed network.
            log(std::string("network changes are not watched: ") + e.what());
            m_watch.reset();
        }
    }
    if (m_options.watchSleep) {
        try {
            m_sleep = std::make_unique<SleepWatch>(m_options.sleepBus);
            watch(m_sleep->fd(), kSleep);
        } catch (const std::exception& e) {
            log(std::string(e.what()) + ": a suspend is noticed by the clocks");
            m_sleep.reset();
        }
    }
    // The signalfd reports these four signals. In run, SIGUSR1 prints the status and the others
    // end the session.
    if (m_options.handleSignals) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGHUP);
        sigaddset(&set, SIGUSR1);
        m_signalFd = checked(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC), "signalfd");
        watch(m_signalFd, kSignal);
    }
    // The control descriptor is watched only when a handler is also given. It is not among the
    // descriptors the destructor closes.
    if (m_options.controlFd >= 0 && m_options.onControl)
        watch(m_options.controlFd, kControl);
}

// The connect thread is joined before anything is closed, because it writes m_outcome and
// m_connectDoneFd.
TunnelSession::~TunnelSession()
{
    joinConnect();
    for (int fd : {m_epoll, m_stopFd, m_statusFd, m_connectDoneFd, m_signalFd, m_tickFd, m_backoffFd, m_settleFd})
        if (fd >= 0)
            ::close(fd);
}

// Registers the descriptor level-triggered for input, so a handler that leaves data behind is
// called again on the next wait. epoll_ctl fails, and this throws, if the descriptor is already
// registered.
void TunnelSession::watch(int fd, std::uint64_t key)
{
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = key;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &e) != 0)
        throw std::runtime_error(std::string("epoll_ctl: ") + std::strerror(errno));
}

// Errors are ignored, and a negative descriptor is skipped, so this can be called for a socket or
// device that is already gone.
void TunnelSession::unwatch(int fd)
{
    if (fd >= 0)
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
}

// Only writes the stop eventfd; the loop thread ends run and calls shutdown.
void TunnelSession::stop() { signalCounter(m_stopFd); }

void TunnelSession::requestStatus() { signalCounter(m_statusFd); }

// Each atomic is loaded on its own, so the figures can come from slightly different moments.
SessionCounters TunnelSession::counters() const
{
    SessionCounters c;
    c.bytesOut = m_bytesOut.load();
    c.packetsOut = m_packetsOut.load();
    c.bytesIn = m_bytesIn.load();
    c.packetsIn = m_packetsIn.load();
    c.reconnects = m_reconnects.load();
    return c;
}

void TunnelSession::log(const std::string& line) const
{
    if (m_options.log)
        m_options.log(line);
}

// The previous connect thread has always finished by now: onConnectDone joined it. Its outcome is
// stored under m_outcomeMutex and signalled through m_connectDoneFd, so the result is acted on in
// the loop thread. Any exception becomes a failed outcome, and one that is not a PlatformException
// gets E_FAIL_HR.
void TunnelSession::startConnect()
{
    joinConnect();
    m_changedWhileConnecting = false;
    m_state = State::Connecting;
    // The thread uses this object, so it must finish before the object goes; joinConnect in the
    // destructor and in shutdown ensures that.
    m_connectThread = std::thread([this] {
        ConnectOutcome outcome;
        try {
            m_host.connect(m_asChannel);
            outcome.ok = true;
        } catch (const platform::PlatformException& e) {
            outcome.code = e.code();
            outcome.message = toUtf8(e.message());
            outcome.cause = toUtf8(e.cause());
        } catch (const std::exception& e) {
            outcome.code = platform::E_FAIL_HR;
            outcome.message = e.what();
        }
        {
            std::lock_guard lock(m_outcomeMutex);
            m_outcome = std::move(outcome);
        }
        signalCounter(m_connectDoneFd);
    });
}

void TunnelSession::joinConnect()
{
    if (m_connectThread.joinable())
        m_connectThread.join();
}

// Returns only after a stop request, a stopping signal, a failed first connect, a failure without
// reconnect, or too many failed reconnects; shutdown runs in every one of these cases.
SessionResult TunnelSession::run()
{
    SessionResult result;
    m_channel->setHoldNetworkOnStop(m_options.reconnect);
    // The tick fires periodically from now on, in every state; tick() itself only runs while Up.
    const std::chrono::milliseconds period = std::clamp(m_options.keepAliveInterval / 4, kTickMin, kTickMax);
    arm(m_tickFd, period, period);
    startConnect();
    std::array<epoll_event, 16> events{};
    bool finished = false;
    while (!finished) {
        // No timeout: every timed action comes from a timerfd. EINTR just waits again.
        const int n = ::epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(std::string("epoll_wait: ") + std::strerror(errno));
        }
        // Once an event sets finished, the remaining events of this batch are not handled.
        for (int i = 0; i < n && !finished; ++i) {
            switch (events[static_cast<std::size_t>(i)].data.u64) {
            case kStop:
                drainCounter(m_stopFd);
                finished = true;
                break;
            case kStatus:
                drainCounter(m_statusFd);
                printStatus();
                break;
            // All queued signals are read. Any signal other than SIGINT or SIGHUP is logged as
            // SIGTERM.
            case kSignal: {
                signalfd_siginfo info{};
                while (::read(m_signalFd, &info, sizeof info) == sizeof info) {
                    if (info.ssi_signo == SIGUSR1)
                        printStatus();
                    else {
                        log(std::string("stopping on ") + (info.ssi_signo == SIGINT    ? "SIGINT"
                                                           : info.ssi_signo == SIGHUP ? "SIGHUP"
                                                                                      : "SIGTERM"));
                        finished = true;
                    }
                }
                break;
            }
            case kConnectDone:
                drainCounter(m_connectDoneFd);
                onConnectDone(result, finished);
                break;
            // An expiry outside Waiting is ignored, for example after networkSettled or resumed
            // already started an attempt. With no route to the gateway, the timer is re-armed at
            // maxBackoff as a one-shot, and m_waitingForNetwork keeps the log line to one.
            case kBackoff:
                drainCounter(m_backoffFd);
                if (m_state == State::Waiting && !gatewayReachable()) {
                    // Attempts with no way to the gateway only fill the log: the next network
                    // change (or the longest backoff) tries again.
                    if (!m_waitingForNetwork)
                        log("no route to the gateway " + m_gateway.text() + ": waiting for the network");
                    m_waitingForNetwork = true;
                    setReason("waiting for the network: no route to the gateway");
                    arm(m_backoffFd, m_options.maxBackoff, std::chrono::milliseconds(0));
                } else if (m_state == State::Waiting) {
                    m_waitingForNetwork = false;
                    log("reconnecting");
                    m_reconnects.fetch_add(1);
                    startConnect();
                }
                break;
            case kTick:
                drainCounter(m_tickFd);
                checkClockJump();
                if (m_state == State::Up)
                    tick();
                break;
            // EPOLLOUT is only registered while writes are blocked (setBlocked), so it means room
            // to flush. Any other bit, including EPOLLERR or EPOLLHUP, goes to receive, whose read
            // then reports the error.
            case kSocket:
                if (m_state == State::Up && (events[static_cast<std::size_t>(i)].events & EPOLLOUT) != 0)
                    flush();
                if (m_state == State::Up && (events[static_cast<std::size_t>(i)].events & ~EPOLLOUT) != 0)
                    receive();
                break;
            case kTun:
                if (m_state == State::Up)
                    sendFromTun();
                break;
            case kControl:
                m_options.onControl();
                break;
            // Flags are ORed and sets are merged into m_changes until the settle timer fires;
            // networkSettled then handles them once.
            case kNetwork: {
                const NetworkChanges changes = m_watch->drain();
                if (!changes.any())
                    break;
                m_changes.links = m_changes.links || changes.links;
                m_changes.addresses = m_changes.addresses || changes.addresses;
                m_changes.routes = m_changes.routes || changes.routes;
                m_changes.rules = m_changes.rules || changes.rules;
                m_changes.overflow = m_changes.overflow || changes.overflow;
                m_changes.deletedFromTables.insert(changes.deletedFromTables.begin(), changes.deletedFromTables.end());
                m_changes.changedLinks.insert(changes.changedLinks.begin(), changes.changedLinks.end());
                // One settle delay from the first event of a burst: later events join it, and
                // a storm of them cannot put the check off for ever.
                if (!m_settling) {
                    m_settling = true;
                    arm(m_settleFd, m_options.settleDelay, std::chrono::milliseconds(0));
                }
                break;
            }
            // take() yields the sleep and wake notices in order, and each wake calls resumed. If
            // the bus breaks, the watch is removed and from then on only checkClockJump detects a
            // sleep.
            case kSleep:
                for (const bool sleeping : m_sleep->take()) {
                    if (sleeping)
                        log("the machine goes to sleep");
                    else
                        resumed("the machine woke up");
                }
                if (m_sleep->broken()) {
                    log("logind's bus connection failed: a sleep is noticed by the clocks only");
                    unwatch(m_sleep->fd());
                    m_sleep.reset();
                }
                // The clocks' jump is the same sleep.
                m_lastBootNs = boottimeNs();
                m_lastTickAt = Clock::now();
                break;
            // The settle delay is over; later network events start a new delay.
            case kSettle:
                drainCounter(m_settleFd);
                m_settling = false;
                networkSettled();
                break;
            default:
                break;
            }
        }
        // A failure inside the data path is turned into a reconnect here, out of the handlers.
        if (!finished && m_state == State::Up && m_socket == nullptr)
            tunnelFailed(m_pendingFailure, result, finished);
    }
    // The caller hears of the stop before shutdown, which can take up to twice kGoodbyeLimit plus
    // the time of Disconnect.
    if (m_options.onStopRequested)
        m_options.onStopRequested();
    shutdown(result);
    return result;
}

// Success needs the outcome ok and the channel both started and holding a transport; an ok outcome
// without them counts as a failure. A failure of the first attempt ends the run. A later failure
// reconnects at once if the network changed during the attempt, ends the run once
// maxReconnectAttempts consecutive failures are reached, and otherwise waits out the backoff.
void TunnelSession::onConnectDone(SessionResult& result, bool& finished)
{
    joinConnect();
    ConnectOutcome outcome;
    {
        std::lock_guard lock(m_outcomeMutex);
        outcome = m_outcome;
    }
    if (outcome.ok && m_channel->started() && m_channel->startedTransport()) {
        adoptTunnel();
        if (!m_everUp)
            result.connected = true;
        m_everUp = true;
        m_backoff = m_options.firstBackoff;
        m_failedAttempts = 0;
        if (m_options.onUp)
            m_options.onUp();
        return;
    }
    if (outcome.ok)
        outcome = ConnectOutcome{false, platform::E_FAIL_HR, "Connect returned without starting the tunnel", {}};
    // The channel's error message is preferred as the message. The exception's own message then
    // moves into cause when there was no cause and the two differ.
    if (!m_everUp) {
        // The first attempt decides: its failure is the run's result.
        result.code = outcome.code;
        result.raisedMessage = outcome.message;
        result.message = m_channel->errorMessage().empty() ? outcome.message : m_channel->errorMessage();
        result.cause = outcome.cause;
        if (result.cause.empty() && result.message != outcome.message)
            result.cause = outcome.message;
        finished = true;
        return;
    }
    const std::string why = outcome.message + (outcome.cause.empty() ? "" : " (" + outcome.cause + ")");
    log("reconnect failed: " + why);
    setReason("reconnect failed: " + why);
    if (m_changedWhileConnecting && gatewayReachable()) {
        // The attempt may have started on the old network; the new one gets its own at once.
        log("the network changed during the attempt: reconnecting at once");
        m_reconnects.fetch_add(1);
        startConnect();
        return;
    }
    // 0 means no limit. The count is of consecutive failures, since it is reset when a tunnel
    // comes up. For example, with a limit of 3, the first two failures back off and the third ends
    // the run.
    if (m_options.maxReconnectAttempts != 0 && ++m_failedAttempts >= m_options.maxReconnectAttempts) {
        result.failure = m_lostBecause + "; " + std::to_string(m_failedAttempts) +
                         " reconnect attempts failed, the last: " + why;
        finished = true;
        return;
    }
    armBackoff();
}

// Each arming doubles the next wait, up to maxBackoff. With firstBackoff 1000 ms and maxBackoff
// 30000 ms, the waits are 1000, 2000, 4000, 8000, 16000, 30000, 30000 ms. A successful connect and
// reconnectNow reset it to firstBackoff.
void TunnelSession::armBackoff()
{
    m_changedWhileConnecting = false;
    m_state = State::Waiting;
    log("next attempt in " + std::to_string(m_backoff.count()) + " ms");
    arm(m_backoffFd, m_backoff, std::chrono::milliseconds(0));
    m_backoff = std::min(m_backoff * 2, m_options.maxBackoff);
}

// Takes the socket and device from the started channel. When either descriptor is unusable, the
// state is still set to Up with no socket and a pending failure, so the check after the handlers
// in run sends it through tunnelFailed like any other failure.
void TunnelSession::adoptTunnel()
{
    m_socket = m_channel->startedTransport();
    m_socketFd = m_socket->nativeHandle();
    const int tun = m_channel->tunFd();
    if (m_socketFd < 0 || tun < 0) {
        m_pendingFailure = "the tunnel's socket or device is not usable";
        m_socket.reset();
        m_state = State::Up;
        return;
    }
    watch(m_socketFd, kSocket);
    // The device is re-attached only when its descriptor changed or it was never attached (MTU 0);
    // a reconnect that keeps the device keeps its TunIo state.
    if (tun != m_tunFd || m_tunIo.mtu() == 0) {
        m_tunIo.attach(tun);
        log(std::string("tunnel device offloads ") + (m_tunIo.offloads() ? "on" : "off") + ", MTU "
            + std::to_string(m_tunIo.mtu()));
    }
    m_tunFd = tun;
    watch(m_tunFd, kTun);
    m_state = State::Up;
    m_up = true;
    const Clock::time_point now = Clock::now();
    m_lastReceived = now;
    m_lastKeepAlive = now;
    m_awaitingAnswer = false;
    m_keepAlivesAllowed = true;
    watchTransport(m_socketFd);
    // Stored as atomic tick counts because status and statusLines read them from other threads.
    m_upSinceTicks = now.time_since_epoch().count();
    m_lastReceivedTicks = now.time_since_epoch().count();
    m_pathLost = false;
    m_waitingForNetwork = false;
    m_probing = false;
    m_reconnectAtOnce = false;
    setReason({});
    notePath();
    // The handshake's socket may already hold bytes of the data phase.
    receive();
}

// Removes the socket from the loop and closes it, but leaves m_state and m_tunFd alone. The
// callers set the next state, and a later adoptTunnel with the same device skips re-attaching it.
void TunnelSession::dropTunnel()
{
    unwatch(m_socketFd);
    unwatch(m_tunFd);
    m_socketFd = -1;
    if (m_socket)
        m_socket->close();
    m_socket.reset();
    clearPending();
    m_up = false;
}

// Used inside the data-path handlers. Only the first reason is kept, and m_state stays Up with a
// null socket; the check after the handlers in run then calls tunnelFailed, so reconnect decisions
// are made outside the handlers.
void TunnelSession::fail(const std::string& why)
{
    if (m_pendingFailure.empty())
        m_pendingFailure = why;
    if (m_socket) {
        unwatch(m_socketFd);
        unwatch(m_tunFd);
        m_socket->close();
        m_socket.reset();
        m_socketFd = -1;
    }
    clearPending();
    m_up = false;
}

// m_tunFd becomes -1, so the next adoptTunnel attaches whatever device the next Start makes.
void TunnelSession::deviceFailed(const std::string& why)
{
    fail("the tunnel device failed: " + why);
    m_tunFd = -1;
    // The next Start makes the device, its addresses, routes and DNS again.
    m_channel->dropNetwork();
}

// Half a TLS record means nothing to the next connection.
void TunnelSession::clearPending()
{
    m_pending.clear();
    m_pendingSent = 0;
    // A new socket starts unblocked; setBlocked would not touch epoll while there is no socket.
    m_blocked = false;
}

// The pending reason is cleared so the next failure records its own. Without reconnect, the reason
// becomes the run's failure. After a failed resume probe, the backoff timer fires on the next wait
// (arm turns 0 into 1 ms) without doubling m_backoff, and the kBackoff handler still checks that
// the gateway is reachable.
void TunnelSession::tunnelFailed(std::string why, SessionResult& result, bool& finished)
{
    m_pendingFailure.clear();
    dropTunnel();
    log("the tunnel failed: " + why);
    m_lostBecause = why;
    setReason(why);
    if (!m_options.reconnect) {
        result.failure = why;
        finished = true;
        return;
    }
    if (m_reconnectAtOnce) {
        m_reconnectAtOnce = false;
        m_state = State::Waiting;
        m_changedWhileConnecting = false;
        arm(m_backoffFd, std::chrono::milliseconds(0), std::chrono::milliseconds(0));
        return;
    }
    armBackoff();
}

// Reads while the socket reports data without waiting. Zero bytes means the gateway closed the
// connection. Every read clears m_awaitingAnswer, which is what tick's liveness check measures.
// Decapsulate splits the bytes into packets for the device and control replies, which are sent
// straight back. The device queue is flushed after each read's packets.
void TunnelSession::receive()
{
    try {
        while (m_socket && m_socket->waitReadable(0)) {
            const std::size_t n = m_socket->read(m_received.data(), m_received.capacity());
            if (n == 0) {
                fail("the gateway closed the connection");
                return;
            }
            m_received.setLength(n);
            m_lastReceived = Clock::now();
            // Relaxed is enough: this copy only feeds status readers.
            m_lastReceivedTicks.store(m_lastReceived.time_since_epoch().count(), std::memory_order_relaxed);
            m_awaitingAnswer = false;
            m_plugIn.Decapsulate(m_asChannel, m_received, m_packets, m_control);
            if (m_control.Size() > 0)
                send(m_control);
            while (m_packets.Size() > 0) {
                const platform::VpnPacketBufferPtr packet = m_packets.RemoveAtBegin();
                m_bytesIn.fetch_add(packet->length(), std::memory_order_relaxed);
                m_packetsIn.fetch_add(1, std::memory_order_relaxed);
                // A full device queue drops the packet, as a congested link would; so does a
                // packet the device refuses. Only a device that is gone ends the tunnel.
                if (const int error = m_tunIo.write(packet->data(), packet->length())) {
                    m_packets.Clear();
                    deviceFailed(std::string("writing to it failed: ") + std::strerror(error));
                    return;
                }
            }
            if (const int error = m_tunIo.flush()) {
                deviceFailed(std::string("writing to it failed: ") + std::strerror(error));
                return;
            }
        }
    } catch (const std::exception& e) {
        m_packets.Clear();
        m_control.Clear();
        fail(describe(e));
    }
}

// Collects up to kBurst packets, then passes the whole burst to one Encapsulate and one send. The
// count can overshoot, since one read may bring many packets: 60 packets followed by a read of 10
// gives 70. A full burst suggests more is waiting, so the loop goes round again, unless the socket
// is gone or blocked.
void TunnelSession::sendFromTun()
{
    try {
        for (;;) {
            // One read may bring many packets (offloads): the burst counts packets.
            std::size_t count = 0;
            // A new sink per round, so sink.bytes is only this round's bytes.
            PacketListSink sink(*m_channel, m_packets);
            while (count < kBurst) {
                const TunRead read = m_tunIo.read(sink);
                if (read.error != 0) {
                    // EBADFD after `ip link del`: the descriptor reports an error for ever.
                    deviceFailed(std::string("reading it failed: ") + std::strerror(read.error));
                    return;
                }
                if (read.empty)
                    break;
                count += read.packets;
            }
            m_bytesOut.fetch_add(sink.bytes, std::memory_order_relaxed);
            m_packetsOut.fetch_add(count, std::memory_order_relaxed);
            if (m_packets.Size() > 0) {
                m_plugIn.Encapsulate(m_asChannel, m_packets, m_frames);
                m_packets.Clear();
                send(m_frames);
            }
            if (count < kBurst || !m_socket || m_blocked)
                return;
        }
    } catch (const std::exception& e) {
        m_packets.Clear();
        m_frames.Clear();
        fail(describe(e));
    }
}

// Frames are appended whole to one byte buffer, so records go out in order and never interleave.
// The frame list is emptied even when there is no socket. The first bytes sent since the last
// receive start the deadAfter clock in tick. While blocked, bytes only queue until EPOLLOUT
// flushes them.
void TunnelSession::send(platform::VpnPacketBufferList& frames)
{
    const std::size_t before = m_pending.size();
    while (frames.Size() > 0) {
        const platform::VpnPacketBufferPtr frame = frames.RemoveAtBegin();
        m_pending.insert(m_pending.end(), frame->data(), frame->data() + frame->length());
    }
    if (m_pending.size() == before || !m_socket)
        return;
    if (!m_awaitingAnswer) {
        m_awaitingAnswer = true;
        m_awaitingSince = Clock::now();
    }
    if (!m_blocked)
        flush();
}

// writeSome returning 0 means the socket takes no more now. The loop then registers EPOLLOUT and
// stops reading the device. m_pendingSent tracks partial writes, and the buffer is cleared only
// once it has all gone out.
void TunnelSession::flush()
{
    try {
        while (m_socket && m_pendingSent < m_pending.size()) {
            const std::size_t n =
                m_socket->writeSome(m_pending.data() + m_pendingSent, m_pending.size() - m_pendingSent);
            if (n == 0) {
                setBlocked(true);
                return;
            }
            m_pendingSent += n;
        }
        m_pending.clear();
        m_pendingSent = 0;
        setBlocked(false);
    } catch (const std::exception& e) {
        fail(describe(e));
    }
}

// Used at stop to push out queued bytes before the goodbye. It polls for writability until the
// limit. It returns true only when everything was sent and the socket still exists; a write
// failure inside flush clears m_socket and so gives false.
bool TunnelSession::flushFor(std::chrono::milliseconds limit)
{
    const Clock::time_point end = Clock::now() + limit;
    while (m_socket && m_pendingSent < m_pending.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0)
            return false;
        pollfd writable{m_socketFd, POLLOUT, 0};
        if (::poll(&writable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return false;
        flush();
    }
    return m_socket != nullptr;
}

// While blocked, the socket is also watched for EPOLLOUT and the device is not watched at all, so
// packets wait in the device's queue instead of growing m_pending. The early return also avoids an
// epoll_ctl on m_socketFd when it is -1.
void TunnelSession::setBlocked(bool blocked)
{
    if (blocked == m_blocked || !m_socket)
        return;
    m_blocked = blocked;
    epoll_event e{};
    e.events = EPOLLIN | (blocked ? EPOLLOUT : 0u);
    e.data.u64 = kSocket;
    ::epoll_ctl(m_epoll, EPOLL_CTL_MOD, m_socketFd, &e);
    if (blocked)
        unwatch(m_tunFd);
    else
        watch(m_tunFd, kTun);
}

// Checks run in this order: the plug-in stopping the link, the gateway's silence, the resume
// probe, then the keep-alive. For example, with a 10 s interval and deadAfter 25 s on an idle
// link: a keep-alive goes at 10 s and starts m_awaitingSince, another goes at 20 s without moving
// it, and the tunnel fails at 25 s.
void TunnelSession::tick()
{
    const Clock::time_point now = Clock::now();
    if (!m_channel->started()) {
        // The plug-in ended the link itself (its Stop): the socket carries nothing any more.
        fail("the plug-in stopped the tunnel");
        return;
    }
    // Whatever was sent, data or keep-alive, the gateway answers within deadAfter while the path
    // lives: a live gateway answers the keep-alives sent below even to one-way traffic.
    if (m_keepAlivesAllowed && m_awaitingAnswer && now - m_awaitingSince >= m_options.deadAfter) {
        fail("the gateway did not answer keep-alives or traffic for " + std::to_string(m_options.deadAfter.count()) +
             " ms");
        return;
    }
    if (m_probing) {
        if (m_lastReceived > m_probeSince) {
            m_probing = false;
            log("the link answered after the resume");
        } else if (now - m_probeSince >= m_options.resumeProbe) {
            m_probing = false;
            m_reconnectAtOnce = true;
            fail("no answer from the gateway within " + std::to_string(m_options.resumeProbe.count()) +
                 " ms of the resume; reconnecting at once");
            return;
        }
    }
    if (!m_keepAlivesAllowed || now - m_lastReceived < m_options.keepAliveInterval ||
        now - m_lastKeepAlive < m_options.keepAliveInterval)
        return;
    sendKeepAlive();
}

// Returns true when a payload was sent, or when a failure ended the socket. It returns false when
// the gateway gives no payload; keep-alives then stay off until the next adoptTunnel, and resumed
// reconnects instead of probing.
bool TunnelSession::sendKeepAlive()
{
    m_lastKeepAlive = Clock::now();
    try {
        platform::VpnPacketBufferPtr payload;
        m_plugIn.GetKeepAlivePayload(m_asChannel, &payload);
        if (payload && payload->length() > 0) {
            m_frames.Append(std::move(payload));
            send(m_frames);
            return true;
        }
        // The gateway forbids them: the kernel's keep-alive probes and its limit on
        // unacknowledged data (watchTransport) are what watch the link now.
        if (m_keepAlivesAllowed)
            log("the gateway allows no keep-alives: TCP keep-alive watches the link");
        m_keepAlivesAllowed = false;
    } catch (const std::exception& e) {
        m_frames.Clear();
        fail(describe(e));
        return true; // the failure is the answer
    }
    return false;
}

// The first call only records the clocks. For example, if boot time advanced 62 s while the steady
// clock advanced 2 s since the last tick, slept is 60 s, which is at least kSleepGap, so resumed
// is called.
void TunnelSession::checkClockJump()
{
    const std::int64_t boot = boottimeNs();
    const Clock::time_point now = Clock::now();
    if (m_lastBootNs != 0) {
        const auto slept = std::chrono::nanoseconds(boot - m_lastBootNs) - (now - m_lastTickAt);
        if (slept >= kSleepGap)
            resumed("the machine slept for " +
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(slept).count()) + " s");
    }
    m_lastBootNs = boot;
    m_lastTickAt = now;
}

// Up: a keep-alive probes the link, and tick reconnects at once if nothing arrives within
// resumeProbe. Waiting: the backoff is skipped and Connect starts now, but only after a tunnel was
// once up and the gateway is reachable. The counter is drained so a queued expiry does not start a
// second attempt; the kBackoff handler also acts only in Waiting. Connecting: the attempt is
// marked for an immediate retry should it fail.
void TunnelSession::resumed(const std::string& why)
{
    switch (m_state) {
    case State::Up:
        if (!m_socket || m_probing)
            return;
        log(why + ": probing the link");
        m_probeSince = Clock::now();
        m_probing = true;
        if (!sendKeepAlive() && m_socket) {
            m_probing = false;
            reconnectNow(why + ", and the gateway allows no keep-alives to probe the link with");
        }
        return;
    case State::Waiting:
        if (!m_everUp || !gatewayReachable())
            return;
        disarm(m_backoffFd);
        drainCounter(m_backoffFd);
        log(why + ": reconnecting at once");
        m_waitingForNetwork = false;
        m_reconnects.fetch_add(1);
        startConnect();
        return;
    case State::Connecting:
        if (m_everUp)
            m_changedWhileConnecting = true;
        return;
    case State::Stopping:
        return;
    }
}

// TCP_USER_TIMEOUT takes milliseconds; the keep-alive options take whole seconds, at least 1. For
// example, a 10 s interval gives idle 10 s, probes every 3 s, 3 probes, and 500 ms becomes 1 s.
// The first option that fails stops the rest, because || short-circuits, and this is only logged.
void TunnelSession::watchTransport(int fd) const
{
    // A path that dies while data waits for acknowledgement ends the connection after deadAfter,
    // and an idle connection is probed, also where the gateway forbids keep-alives.
    const auto seconds = [](std::chrono::milliseconds ms) {
        return static_cast<int>(std::max<long long>(1, std::chrono::duration_cast<std::chrono::seconds>(ms).count()));
    };
    const unsigned userTimeout = static_cast<unsigned>(m_options.deadAfter.count());
    const int on = 1;
    const int idle = seconds(m_options.keepAliveInterval);
    const int interval = seconds(m_options.keepAliveInterval / 3);
    const int count = 3; // the user timeout ends it sooner when deadAfter is the shorter
    if (::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) != 0)
        log(std::string("the tunnel's socket takes no TCP time limits: ") + std::strerror(errno));
}

// Under a mutex because linkState reads the reason from other threads.
void TunnelSession::setReason(std::string reason)
{
    std::lock_guard lock(m_reasonMutex);
    m_reason = std::move(reason);
}

// Records both ends of the socket and its mark; the path is looked up only when a NetworkWatch
// exists. m_outerPath is reset first, so any failure leaves it empty, and networkSettled then
// skips its Up checks. If getsockname or getpeername fails, m_gateway keeps its earlier value.
void TunnelSession::notePath()
{
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    m_outerPath.reset();
    if (::getsockname(m_socketFd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0
        || ::getpeername(m_socketFd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return;
    m_outerLocal = IpAddress::fromSockaddr(local).value_or(IpAddress{});
    m_gateway = IpAddress::fromSockaddr(peer).value_or(IpAddress{});
    // The mark the socket carries is what decides its route.
    std::uint32_t mark = 0;
    socklen_t markLength = sizeof mark;
    m_outerMark = ::getsockopt(m_socketFd, SOL_SOCKET, SO_MARK, &mark, &markLength) == 0 ? mark : 0;
    if (!m_watch)
        return;
    try {
        m_outerPath = NetworkWatch::pathTo(m_gateway, m_outerMark);
    } catch (const std::exception& e) {
        log(std::string("the path to the gateway is not known: ") + e.what());
    }
}

// Answers true whenever it cannot tell: no watch, no known gateway, or a failed lookup. An unknown
// case therefore never holds back an attempt.
bool TunnelSession::gatewayReachable() const
{
    if (!m_watch || m_gateway.empty())
        return true; // nothing to go by: let the attempt find out
    try {
        const std::optional<RoutePath> path = NetworkWatch::pathTo(m_gateway, m_outerMark);
        return path && NetworkWatch::linkRunning(path->ifIndex);
    } catch (const std::exception&) {
        return true;
    }
}

// Takes the changes merged since the settle timer was armed. Local subnets are re-read on link or
// address changes, or on overflow, since lost events may hide either. Our routes are put back only
// when enforcement is on and routes or rules changed. The state then decides whether the tunnel
// must move.
void TunnelSession::networkSettled()
{
    const NetworkChanges changes = std::move(m_changes);
    m_changes = {};
    // Our routes first, so a reconnect below finds the table as it should be.
    const bool subnets = changes.links || changes.addresses || changes.overflow;
    const bool restore = m_options.restoreRoutes || m_channel->enforceRouteTable();
    const bool ours = restore && (changes.routes || changes.rules);
    if (subnets || ours)
        m_channel->followNetwork(subnets, ours);

    switch (m_state) {
    case State::Up: {
        // Without the path recorded at adoption, there is nothing to compare against.
        if (!m_socket || !m_outerPath)
            return;
        std::optional<RoutePath> path;
        try {
            path = NetworkWatch::pathTo(m_gateway, m_outerMark);
        } catch (const std::exception& e) {
            log(std::string("the path to the gateway cannot be checked: ") + e.what());
            return;
        }
        if (!path || !NetworkWatch::linkRunning(path->ifIndex)) {
            // The socket stays: should the same path come back soon, the reconnect below is quick,
            // and the liveness check still ends a tunnel that stays cut.
            if (!m_pathLost)
                log(!path ? "no route to the gateway " + m_gateway.text() + " any more: waiting for the network"
                          : "the link to the gateway is down: waiting for it");
            m_pathLost = true;
            setReason("waiting for the network: " + std::string(!path ? "no route to the gateway" : "its link is down"));
            return;
        }
        // The first case that holds wins. For example, a path recorded via one interface and now
        // via another, with the local address still present, gives "the route to the gateway
        // changed"; an unchanged path gives no reason, and the tunnel stays.
        std::string why;
        if (m_pathLost)
            why = "the path to the gateway is back (" + path->text() + ")";
        else if (!NetworkWatch::isLocalAddress(m_outerLocal))
            why = "the outer connection's address " + m_outerLocal.text() + " is gone (the path is now " + path->text()
                  + ")";
        // A new address beside the old one on the same path (an IPv6 privacy address, a second
        // lease) leaves the connection working: no reason to move it.
        else if (path->ifIndex != m_outerPath->ifIndex || !(path->via == m_outerPath->via))
            why = "the route to the gateway changed (" + m_outerPath->text() + " -> " + path->text() + ")";
        if (!why.empty())
            reconnectNow(why);
        return;
    }
    case State::Waiting:
        if (!m_everUp || !gatewayReachable())
            return;
        disarm(m_backoffFd);
        drainCounter(m_backoffFd);
        log("the network changed: reconnecting at once");
        m_waitingForNetwork = false;
        m_reconnects.fetch_add(1);
        startConnect();
        return;
    case State::Connecting:
        if (m_everUp)
            m_changedWhileConnecting = true;
        return;
    case State::Stopping:
        return;
    }
}

// Closes the socket and starts a new Connect at once, with the backoff reset and its timer
// stopped; startConnect moves the state to Connecting.
void TunnelSession::reconnectNow(const std::string& why)
{
    log("the network changed: " + why + "; reconnecting at once");
    dropTunnel();
    m_pendingFailure.clear();
    m_lostBecause = why;
    setReason(why);
    m_pathLost = false;
    m_backoff = m_options.firstBackoff;
    disarm(m_backoffFd);
    m_reconnects.fetch_add(1);
    log("reconnecting");
    startConnect();
}

// A Connect still running is cancelled by Disconnect, and the thread is joined. If no tunnel ever
// came up, the outcome becomes the run's result. If the connect won the race, its tunnel is then
// taken down like any other. Last, the channel's restore removes what is left.
void TunnelSession::shutdown(SessionResult& result)
{
    if (m_state == State::Connecting && m_connectThread.joinable()) {
        // A Disconnect during Connect cancels it.
        log("cancelling the connect");
        try {
            m_host.disconnect(m_asChannel);
        } catch (const std::exception& e) {
            log("disconnect: " + describe(e));
        }
        joinConnect();
        drainCounter(m_connectDoneFd);
        std::lock_guard lock(m_outcomeMutex);
        // A cancelled Connect may return quietly, without a tunnel.
        const bool tunnelStarted = m_outcome.ok && m_channel->started();
        if (!m_everUp && !tunnelStarted) {
            // The exception's code when there was one, otherwise HR_CANCELLED.
            result.code = !m_outcome.ok && m_outcome.code != 0 ? m_outcome.code : platform::HR_CANCELLED;
            result.raisedMessage = m_outcome.ok ? std::string() : m_outcome.message;
            result.message = m_channel->errorMessage();
            if (result.message.empty())
                result.message = m_outcome.ok || m_outcome.message.empty() ? "the connect was cancelled"
                                                                           : m_outcome.message;
            result.cause = m_outcome.cause;
        }
        if (tunnelStarted) {
            // The connect won the race with the cancel: take the tunnel down as usual.
            m_everUp = true;
            m_disconnectCalled = false;
        } else {
            m_disconnectCalled = true;
        }
    }
    m_state = State::Stopping;
    if (m_everUp && !m_disconnectCalled) {
        log("disconnecting");
        // The goodbye (LCP Terminate-Request) goes on the tunnel's socket, so it stays open for
        // Disconnect; queued bytes go first, since a TLS record must not be cut by another.
        if (!flushFor(kGoodbyeLimit))
            dropTunnel();
        // A gateway that takes nothing more must not hold the stop: the socket is closed under
        // the goodbye after its limit, which ends the write it blocks in.
        const std::shared_ptr<platform::StreamSocket> socket = m_socket;
        // The limit thread closes the socket copied above if Disconnect has not returned within
        // kGoodbyeLimit; cancel lets it exit early. It captures by reference, so the join must
        // come before this scope ends. After a failed flushFor, the copy is null and the thread
        // only waits.
        platform::Cancellation said;
        std::thread limit([&] {
            if (!said.waitFor(kGoodbyeLimit) && socket) {
                log("the gateway took no goodbye within " + std::to_string(kGoodbyeLimit.count()) + " ms");
                socket->close();
            }
        });
        try {
            m_host.disconnect(m_asChannel);
        } catch (const std::exception& e) {
            log("disconnect: " + describe(e));
        }
        said.cancel();
        limit.join();
    }
    dropTunnel();
    // Whatever Disconnect did not take back (a Connect that failed after Start) goes now.
    m_channel->restore();
}

// The lines come from the channel, the counters, the device and linkState. A last-receive tick
// count of 0 means nothing was ever received, and the age is then left out.
std::vector<std::string> TunnelSession::statusLines() const
{
    std::vector<std::string> out = m_channel->statusLines();
    const SessionCounters c = counters();
    char line[256];
    std::snprintf(line, sizeof line, "sent %llu bytes in %llu packets, received %llu bytes in %llu packets",
                  static_cast<unsigned long long>(c.bytesOut), static_cast<unsigned long long>(c.packetsOut),
                  static_cast<unsigned long long>(c.bytesIn), static_cast<unsigned long long>(c.packetsIn));
    out.emplace_back(line);
    out.push_back(m_tunIo.statusLine());
    const auto [link, reason] = linkState();
    std::string state = "link " + link;
    if (!reason.empty())
        state += ": " + reason;
    if (const std::int64_t ticks = m_lastReceivedTicks.load(); ticks != 0) {
        const auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(
            Clock::now() - Clock::time_point{Clock::duration(ticks)});
        std::snprintf(line, sizeof line, ", last receive %.1f s ago", static_cast<double>(ago.count()) / 1000.0);
        state += line;
    }
    out.push_back(state);
    if (m_up.load()) {
        const Clock::time_point since{Clock::duration(m_upSinceTicks.load())};
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - since).count();
        out.push_back("up for " + std::to_string(seconds) + " s, reconnects " + std::to_string(c.reconnects));
    } else {
        out.push_back("tunnel down, reconnects " + std::to_string(c.reconnects));
    }
    return out;
}

// While up: "waiting for the network" when the path is lost, otherwise "probing" once nothing has
// been received for keepAliveInterval. For example, 12 s of silence with a 10 s interval gives
// "nothing received for 12 s". While down: connecting before the first tunnel, then waiting or
// reconnecting.
std::pair<std::string, std::string> TunnelSession::linkState() const
{
    std::string reason;
    {
        std::lock_guard lock(m_reasonMutex);
        reason = m_reason;
    }
    if (m_up.load()) {
        // Read on other threads too: a probe seen a moment late is no harm.
        if (m_pathLost)
            return {"waiting for the network", reason};
        const std::int64_t ticks = m_lastReceivedTicks.load();
        const auto silent = Clock::now() - Clock::time_point{Clock::duration(ticks)};
        if (ticks != 0 && silent >= m_options.keepAliveInterval)
            return {"probing", "nothing received for " +
                                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(silent).count()) +
                                   " s"};
        return {"up", {}};
    }
    if (!m_everUp)
        return {"connecting", {}};
    if (m_waitingForNetwork)
        return {"waiting for the network", reason};
    return {"reconnecting", reason};
}

// toWall maps a steady time to wall time by subtracting its age from the system clock's now. For
// example, a tunnel up for 90 s gets a system time of now minus 90 s, so a later change of the
// wall clock moves it.
SessionStatus TunnelSession::status() const
{
    SessionStatus s;
    s.state = m_up.load() ? "up" : m_everUp ? "reconnecting" : "connecting";
    std::tie(s.link, s.reason) = linkState();
    s.counters = counters();
    const auto toWall = [](Clock::time_point t) {
        return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::system_clock::now()
                                                                                 - (Clock::now() - t));
    };
    if (m_up.load())
        s.upSince = toWall(Clock::time_point{Clock::duration(m_upSinceTicks.load())});
    if (const std::int64_t ticks = m_lastReceivedTicks.load(); ticks != 0)
        s.lastReceived = toWall(Clock::time_point{Clock::duration(ticks)});
    s.device = m_channel->deviceName();
    s.addresses = m_channel->addresses();
    s.policy = m_channel->policySlot();
    s.killSwitch = m_channel->killSwitchOn();
    s.lines = statusLines();
    return s;
}

// Lines go to the status callback when one is set, otherwise to stderr.
void TunnelSession::printStatus()
{
    for (const std::string& line : statusLines()) {
        if (m_options.status)
            m_options.status(line);
        else
            std::fprintf(stderr, "%s\n", line.c_str());
    }
}

} // namespace host
