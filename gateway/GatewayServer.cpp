/*
 * Runs a TLS server on an epoll loop, on the thread that calls run(). listen() binds every
 * configured address, acceptAll() makes a Connection for each socket, and pump() drives the
 * handshake, reads and flushes on each readiness event. A connection moves from Handshake to
 * Request and then to Reply or Tunnel. A complete HTTP request goes to the portal; logon password
 * checks run in a PasswordWorker, which wakes the loop through an eventfd, and a granted tunnel
 * request passes all later bytes to a TunnelSession. With a tun device, packets read from it reach
 * the tunnel that owns their destination address through m_byAddress. tick() every kTickMs drives
 * tunnel timers and closes idle, slow or orphaned connections.
 */
#include "GatewayServer.h"

#include "HttpMessage.h"
#include "OutputBuffer.h"
#include "TunnelSession.h"

#include <openssl/err.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace orvgw {

namespace {

// Listener i has the id kListenerTag | i; connections count up from 3.
constexpr std::uint64_t kListenerTag = std::uint64_t{1} << 63;
// Epoll data value of the eventfd that stop(), requestStatus() and the password worker write to.
constexpr std::uint64_t kWakeId = 1;
// Epoll data value of the tun device descriptor.
constexpr std::uint64_t kTunId = 2;
constexpr int kTunReadsPerEvent = 64;  // then the tunnels' sockets get their turn
// Period of tick(), and also the longest that epoll_wait blocks.
constexpr int kTickMs = 200;
// How long listeners stay out of the epoll set after accept runs out of descriptors or memory.
constexpr int kAcceptPauseMs = 100;
// Bytes asked of one SSL_read; the buffer lives on the stack in pump().
constexpr std::size_t kReadChunk = 16384;
constexpr int kReadsPerEvent = 32;  // then other connections get their turn
// A client that sends but does not read is not read from while this much waits for it.
constexpr std::size_t kMaxPendingOutput = 1 << 20;

// Reads errno when called, so it must be built before any other call can change errno.
std::runtime_error systemError(const std::string& what)
{
    return std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

// One accepted socket. It owns the descriptor and the SSL object, and both are released when the
// map entry is erased in close().
struct GatewayServer::Connection {
    enum class State { Handshake, Request, Reply, Tunnel };

    std::uint64_t id = 0;
    int fd = -1;
    SSL* ssl = nullptr;
    State state = State::Handshake;
    HttpRequestReader reader;
    OutputBuffer out;
    // Once the output is sent, the TLS session is shut down and the connection is marked dead.
    bool closeAfterFlush = false;
    // Marks the connection for removal; whoever notices the flag calls close(id), since the
    // Connection cannot remove itself from the map.
    bool dead = false;
    bool wantWrite = false;
    bool ending = false;   // a Terminate-Request has been sent from our side
    bool stalled = false;  // a fault holds the reply back until the client gives up
    // The epoll events currently registered, so that updateInterest() calls epoll_ctl only when
    // they change.
    std::uint32_t interest = 0;
    // Time of the last read or handshake progress, for the idle and handshake timeouts in tick().
    std::uint64_t lastActivity = 0;
    std::uint64_t handshakeDone = 0;  // the request header's deadline counts from here
    std::unique_ptr<TunnelSession> tunnel;

    // The stall-tunnel fault: nothing more is read, so the client's writes back up.
    bool readingHeld() const { return tunnel && tunnel->stalled(); }

    // The SSL object is freed before the descriptor it uses is closed.
    ~Connection()
    {
        if (ssl != nullptr)
            SSL_free(ssl);
        if (fd >= 0)
            ::close(fd);
    }
};

// A configured client CA file makes client certificates mandatory. The password worker's callback
// writes to the eventfd so that a blocked epoll_wait returns and run() collects the results.
GatewayServer::GatewayServer(const GatewayConfig& config, SslContextPtr tls, ServerOptions options)
    : m_config(config), m_tls(std::move(tls)), m_options(std::move(options)),
      m_clock(m_options.clock ? m_options.clock : steadyMilliClock()), m_portal(config, m_clock, m_options.log)
{
    if (!m_config.clientCaFile.empty())
        requireClientCertificates(m_tls.get(), m_config.clientCaFile);
    m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
    m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_epoll < 0 || m_wake < 0)
        throw systemError("epoll");
    epoll_event e{};
    e.events = EPOLLIN;
    e.data.u64 = kWakeId;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &e) != 0)
        throw systemError("epoll_ctl");
    m_passwords = std::make_unique<PasswordWorker>([this] {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
    });
    if (m_config.ipSide.tun) {
        try {
            m_tun = std::make_unique<TunIpSide>(m_config, m_options.log);
            // The tun device is registered for EPOLLIN with the same event struct, now tagged
            // kTunId.
            e.data.u64 = kTunId;
            if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_tun->fd(), &e) != 0)
                throw systemError("epoll_ctl");
        } catch (...) {
            // No destructor runs for a constructor that throws.
            m_tun.reset();
            m_passwords.reset();
            ::close(m_wake);
            ::close(m_epoll);
            throw;
        }
    }
}

// Connections go before the tun device and the listeners, so each SSL object and socket is
// released first; epoll is closed last, after every descriptor in it.
GatewayServer::~GatewayServer()
{
    m_passwords.reset();  // before the wake-up descriptor it writes to
    m_connections.clear();
    m_tun.reset();
    for (const int fd : m_listeners)
        ::close(fd);
    if (m_wake >= 0)
        ::close(m_wake);
    if (m_epoll >= 0)
        ::close(m_epoll);
}

void GatewayServer::log(const std::string& line) const
{
    if (m_options.log)
        m_options.log(line);
}

// Looks only at the oldest queued OpenSSL error: a missing certificate has its own message,
// otherwise the verification result is reported. When neither applies, nothing is logged.
void GatewayServer::logRefusedClient(SSL* ssl) const
{
    const unsigned long error = ERR_peek_error();
    if (ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE) {
        log("refused a client without a certificate");
        return;
    }
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK)
        log(std::string("refused a client certificate: ") + X509_verify_cert_error_string(verify));
}

void GatewayServer::listen()
{
    // The main address comes first and then moreListen; each must be a numeric IPv4 or IPv6
    // address, otherwise listen() throws.
    std::vector<ListenAddress> all{{m_config.listenAddress, m_config.listenPort}};
    all.insert(all.end(), m_config.moreListen.begin(), m_config.moreListen.end());
    for (const ListenAddress& where : all) {
        sockaddr_storage address{};
        socklen_t length = 0;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        if (inet_pton(AF_INET, where.address.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(where.port);
            length = sizeof *v4;
        } else if (inet_pton(AF_INET6, where.address.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(where.port);
            length = sizeof *v6;
        } else {
            throw std::runtime_error("listen address is not an IP address: " + where.address);
        }
        const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            throw systemError("socket");
        m_listeners.push_back(fd);  // closed by the destructor from here on
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // "::" means IPv6 only, so that a second listen element can take 0.0.0.0 on the same port.
        if (address.ss_family == AF_INET6)
            ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
            throw systemError("bind " + where.address + ":" + std::to_string(where.port));
        if (::listen(fd, 512) != 0)
            throw systemError("listen");
        // With port 0 the kernel picks a port, and m_ports records the port actually bound.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw systemError("getsockname");
        m_ports.push_back(ntohs(address.ss_family == AF_INET ? v4->sin_port : v6->sin6_port));
        epoll_event e{};
        e.events = EPOLLIN;
        // The data value carries the index into m_listeners, which run() uses to find the
        // descriptor again.
        e.data.u64 = kListenerTag | (m_listeners.size() - 1);
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &e) != 0)
            throw systemError("epoll_ctl");
    }
}

// May be called from another thread; the eventfd write wakes epoll_wait, so the loop sees the flag
// without waiting out its timeout.
void GatewayServer::stop()
{
    m_stopping = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
}

// The status is logged by run() after the current batch of events.
void GatewayServer::requestStatus()
{
    m_statusWanted = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
}

// buffered adds up buffer capacities, not pending bytes, so it shows the memory held.
void GatewayServer::logStatus()
{
    std::size_t tunnels = 0, buffered = 0;
    for (const auto& [id, c] : m_connections) {
        tunnels += c->tunnel ? 1 : 0;
        buffered += c->out.capacity();
    }
    log("status: " + std::to_string(m_portal.sessions().liveSessions()) + " sessions, " + std::to_string(tunnels) +
        " tunnels, " + std::to_string(m_connections.size()) + " connections (" + std::to_string(m_handshakes) +
        " in the TLS handshake), " + std::to_string(m_bytesIn) + " bytes in, " + std::to_string(m_bytesOut) +
        " bytes out, " + std::to_string(buffered) + " bytes of output buffers, " + std::to_string(m_refusedTotal) +
        " connections refused over a limit");
}

void GatewayServer::run()
{
    // A client that goes away must not kill the server through SIGPIPE on this thread.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    // At most 256 events are taken per wait; any others are reported by the next wait.
    std::vector<epoll_event> events(256);
    m_lastTick = now();
    while (!m_stopping) {
        // While accepting is paused, the wait ends no later than the resume time: resuming in 30
        // ms gives a timeout of 30.
        int timeout = kTickMs;
        if (m_acceptPaused) {
            const std::uint64_t t = now();
            const std::uint64_t left = m_acceptResumeAt > t ? m_acceptResumeAt - t : 0;
            timeout = static_cast<int>(std::min<std::uint64_t>(left, kTickMs));
        }
        const int n = ::epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), timeout);
        // On EINTR, n is negative, so no events are handled and the loop goes round again.
        if (n < 0 && errno != EINTR)
            throw systemError("epoll_wait");
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
            if (id & kListenerTag) {
                acceptAll(m_listeners[id & ~kListenerTag]);
            } else if (id == kTunId) {
                readTun();
            } else if (id == kWakeId) {
                // Reading the eventfd resets its counter, so it stops being readable until the
                // next write.
                std::uint64_t value;
                [[maybe_unused]] const ssize_t r = ::read(m_wake, &value, sizeof value);
            } else if (const auto it = m_connections.find(id); it != m_connections.end()) {
                onEvent(*it->second, events[static_cast<std::size_t>(i)].events);
                if (it->second->dead)
                    close(id);
            }
        }
        for (PasswordWorker::Result& result : m_passwords->collect())
            finishLogon(result);
        if (m_statusWanted.exchange(false))
            logStatus();
        if (m_acceptPaused && now() >= m_acceptResumeAt)
            resumeAccepting();
        // Measured against the last tick, so tick() runs about every kTickMs however often events
        // arrive.
        if (now() - m_lastTick >= static_cast<std::uint64_t>(kTickMs))
            tick();
    }
    // Tunnels get a Terminate-Request on the way out, as far as the socket takes it at once.
    for (auto& [id, c] : m_connections)
        if (c->tunnel) {
            c->tunnel->terminate(now(), c->out.tail());
            flush(*c);
        }
    // The ids are collected first because close() erases from m_connections.
    std::vector<std::uint64_t> ids;
    for (const auto& [id, c] : m_connections)
        ids.push_back(id);
    for (std::uint64_t id : ids)
        close(id);
    m_portal.saveSessions();
}

// Called after a connection is accepted, so the new one is not yet counted: with a limit of 100
// and 100 open, it is refused. Only the first refusal of a run is logged, and the end of the run
// is logged on the next check that passes; m_refusedTotal keeps counting across runs.
bool GatewayServer::overLimit()
{
    const Limits& limits = m_config.limits;
    const bool connections = m_connections.size() >= limits.connections;
    const bool handshakes = m_handshakes >= static_cast<int>(limits.handshakes);
    if (!connections && !handshakes) {
        if (m_limitRefusals > 0)
            log("taking connections again after refusing " + std::to_string(m_limitRefusals) + " over a limit");
        m_limitRefusals = 0;
        return false;
    }
    if (m_limitRefusals++ == 0)
        log(connections ? "refusing connections: " + std::to_string(m_connections.size()) + " open, the limit"
                        : "refusing connections: " + std::to_string(m_handshakes) +
                              " TLS handshakes in progress, the limit");
    ++m_refusedTotal;
    return true;
}

// Accepts until the queue is empty or a failure stops it.
void GatewayServer::acceptAll(int listener)
{
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            // The connection stays queued: taking the listener again at once would fail the same way.
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
                pauseAccepting(error);
                return;
            }
            // Any other outcome ends a run of resource refusals, so the next shortage is logged
            // again.
            endRefusals();
            if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR && error != ECONNABORTED)
                log(std::string("accept failed: ") + std::strerror(error));
            return;
        }
        endRefusals();
        if (overLimit()) {
            // Taken off the queue and closed: a flood must not fill the backlog for everyone else.
            ::close(fd);
            continue;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_unique<Connection>();
        c->id = m_nextId++;
        c->fd = fd;
        c->lastActivity = now();
        c->ssl = SSL_new(m_tls.get());
        // On the failure paths below, c goes out of scope and its destructor frees the SSL object
        // and closes the socket.
        if (c->ssl == nullptr || SSL_set_fd(c->ssl, fd) != 1) {
            log("cannot start TLS on a new connection");
            continue;  // the Connection closes the descriptor
        }
        SSL_set_accept_state(c->ssl);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = c->id;
        c->interest = EPOLLIN;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &e) != 0) {
            log(std::string("epoll_ctl: ") + std::strerror(errno));
            continue;
        }
        m_connections.emplace(c->id, std::move(c));
        // Only registered connections count as handshaking; pump() or close() decrements the count
        // again.
        ++m_handshakes;
    }
}

// The listeners are removed from epoll only on the first pause; later calls just move the resume
// time 100 ms on. Only the first refused try of a run is logged.
void GatewayServer::pauseAccepting(int error)
{
    if (m_refusedAccepts++ == 0)
        log(std::string("not accepting connections for a moment: ") + std::strerror(error) + " (" +
            std::to_string(m_connections.size()) + " open)");
    if (!m_acceptPaused)
        for (const int fd : m_listeners)
            ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    m_acceptPaused = true;
    m_acceptResumeAt = now() + kAcceptPauseMs;
}

// Re-adding a listener that is already registered (EEXIST) counts as success. On any other failure
// accepting stays paused and is tried again after kAcceptPauseMs. Once resumed, each listener is
// drained at once, because connections queued during the pause may not produce a new event.
void GatewayServer::resumeAccepting()
{
    for (std::size_t i = 0; i < m_listeners.size(); ++i) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = kListenerTag | i;
        if (::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_listeners[i], &e) != 0 && errno != EEXIST) {
            m_acceptResumeAt = now() + kAcceptPauseMs;  // tried again after another pause
            return;
        }
    }
    m_acceptPaused = false;
    for (const int fd : m_listeners)
        acceptAll(fd);
}

void GatewayServer::endRefusals()
{
    if (m_refusedAccepts == 0)
        return;
    log("accepting connections again after " + std::to_string(m_refusedAccepts) +
        (m_refusedAccepts == 1 ? " refused try" : " refused tries"));
    m_refusedAccepts = 0;
}

// run() closes the connection after this returns, because dead is set.
void GatewayServer::onEvent(Connection& c, std::uint32_t events)
{
    if (events & (EPOLLERR | EPOLLHUP)) {
        // Still read what is there: the peer's last bytes (a Terminate-Request) may be in it.
        pump(c);
        c.dead = true;
        return;
    }
    pump(c);
}

void GatewayServer::pump(Connection& c)
{
    // SSL_accept makes progress without blocking; a wanted read or write only changes which
    // readiness wakes the connection next.
    if (c.state == Connection::State::Handshake) {
        ERR_clear_error();
        const int r = SSL_accept(c.ssl);
        if (r != 1) {
            const int error = SSL_get_error(c.ssl, r);
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
                c.wantWrite = error == SSL_ERROR_WANT_WRITE;
                updateInterest(c);
                return;
            }
            if (!m_config.clientCaFile.empty())
                logRefusedClient(c.ssl);
            c.dead = true;
            return;
        }
        // After the handshake the same call goes on to read, since the client's request may
        // already be buffered. The header timeout counts from handshakeDone.
        c.state = Connection::State::Request;
        --m_handshakes;
        c.lastActivity = now();
        c.handshakeDone = c.lastActivity;
    }
    if (!c.out.empty()) {
        flush(c);  // room first: reading may be held back by what waits to be sent
        if (c.dead)
            return;
    }
    char buffer[kReadChunk];
    // At most 32 reads of 16 KiB, 512 KiB in all, per event. Reading stops early when the
    // connection dies, when a fault holds reading, or when 1 MiB of output waits for the client.
    for (int i = 0; i < kReadsPerEvent && !c.dead && !c.readingHeld() && c.out.pending() < kMaxPendingOutput;
         ++i) {
        ERR_clear_error();
        const int r = SSL_read(c.ssl, buffer, sizeof buffer);
        if (r > 0) {
            m_bytesIn += static_cast<std::size_t>(r);
            c.lastActivity = now();
            dispatch(c, buffer, static_cast<std::size_t>(r));
            continue;
        }
        const int error = SSL_get_error(c.ssl, r);
        // No more decrypted data is there for now.
        if (error == SSL_ERROR_WANT_READ)
            break;
        if (error == SSL_ERROR_WANT_WRITE) {
            c.wantWrite = true;
            break;
        }
        // Closed by the peer or broken: a tunnel's last replies cannot be delivered any more.
        c.dead = true;
        return;
    }
    // Sends what dispatch queued and brings the epoll interest up to date.
    flush(c);
}

void GatewayServer::dispatch(Connection& c, const char* data, std::size_t n)
{
    switch (c.state) {
    case Connection::State::Handshake:
    case Connection::State::Reply:
        return;  // nothing more is read from a connection whose reply is on its way
    case Connection::State::Tunnel: {
        // TunnelSession keeps a running spoofed count; only the increase from this chunk is added
        // to the server's total.
        const int spoofedBefore = c.tunnel->spoofed();
        if (!c.tunnel->feed(reinterpret_cast<const std::uint8_t*>(data), n, now(), c.out.tail()))
            c.closeAfterFlush = true;
        m_spoofed += c.tunnel->spoofed() - spoofedBefore;
        // The session asked for the connection to be cut: queued output is dropped and the
        // connection dies without a TLS shutdown.
        if (c.tunnel->dropNow()) {
            c.out.clear();
            c.dead = true;
        }
        return;
    }
    case Connection::State::Request:
        switch (c.reader.feed(data, n)) {
        case HttpRequestReader::State::NeedMore:
            return;
        // A malformed request gets a 400 and the connection closes after it is sent.
        case HttpRequestReader::State::Bad:
            log("bad request: " + c.reader.error());
            c.out.tail() += HttpReply::error(400).text();
            c.state = Connection::State::Reply;
            c.closeAfterFlush = true;
            return;
        case HttpRequestReader::State::Complete:
            handleRequest(c);
            return;
        }
    }
}

void GatewayServer::handleRequest(Connection& c)
{
    const HttpRequest& request = c.reader.request();
    ++m_webRequests;
    if (!m_portal.isTunnelRequest(request)) {
        // The path only: queries carry session ids and signed client data.
        log(request.method + " " + request.path());
        // A logon whose password must be checked goes to the worker under this connection's id;
        // its reply is written later by finishLogon().
        if (m_portal.isLogon(request)) {
            auto start = m_portal.beginLogon(request);
            c.state = Connection::State::Reply;
            if (auto* check = std::get_if<PasswordCheck>(&start)) {
                c.stalled = true;  // the reply waits for the check, without an idle cut
                m_passwords->submit(c.id, std::move(*check));
                return;
            }
            c.out.tail() += std::get<HttpReply>(start).text();
            c.closeAfterFlush = true;
            return;
        }
        const HttpReply reply = m_portal.handle(request);
        c.state = Connection::State::Reply;
        // Drop closes at once with no reply, Send queues the reply, and any other delivery holds
        // the connection open without an answer and without the idle timeout.
        if (reply.delivery == HttpReply::Delivery::Drop) {
            c.dead = true;
        } else if (reply.delivery == HttpReply::Delivery::Send) {
            c.out.tail() += reply.text();
            c.closeAfterFlush = true;
        } else {
            c.stalled = true;
        }
        return;
    }
    log("GET /myvpn");
    if (m_config.faults.stallPath == request.path()) {
        log("fault: no reply to /myvpn");
        c.state = Connection::State::Reply;
        c.stalled = true;
        return;
    }
    TunnelAdmission admission = m_portal.admitTunnel(request);
    // The admission reply is queued whether or not the tunnel is granted.
    c.out.tail() += admission.replyText;
    if (!admission.grant) {
        c.state = Connection::State::Reply;
        c.closeAfterFlush = true;
        return;
    }
    c.state = Connection::State::Tunnel;
    TunnelSession::PacketSink network;
    // Without a tun device the session gets no network sink.
    if (m_tun)
        network = [this](const std::uint8_t* packet, std::size_t length) { toTun(packet, length); };
    c.tunnel = std::make_unique<TunnelSession>(std::move(*admission.grant), m_config.faults, m_options.log,
                                               std::move(network),
                                               TcpPorts{m_config.ipSide.tcpSinkPort, m_config.ipSide.tcpSourcePort});
    if (m_tun)
        m_byAddress.add(c.id, addressKeys(c.tunnel->grant()));  // a second tunnel of the session takes them over
    ++m_openTunnels;
    // The session's first output follows the admission reply in the same buffer.
    c.tunnel->start(now(), c.out.tail());
    // Bytes that arrived after the request header already belong to the tunnel, so they are fed to
    // it before the reader is replaced.
    const std::string early = c.reader.leftover();
    c.reader = HttpRequestReader();  // the request is done with: an idle tunnel keeps none of it
    if (!early.empty())
        dispatch(c, early.data(), early.size());
}

// Results are matched to connections by id. run() checks dead only after onEvent, so a connection
// that fails in the flush here is closed at once rather than at the next tick.
void GatewayServer::finishLogon(PasswordWorker::Result& result)
{
    const auto it = m_connections.find(result.connection);
    if (it == m_connections.end())
        return;  // the client went away meanwhile: no ticket for nobody
    Connection& c = *it->second;
    c.stalled = false;
    c.lastActivity = now();
    c.out.tail() += m_portal.finishLogon(result.check, result.matched).text();
    c.closeAfterFlush = true;
    flush(c);
    if (c.dead)
        close(result.connection);
}

// Each SSL_write offers at most 1 MiB, and writing goes on until the buffer is empty or TLS would
// block; any other error kills the connection.
void GatewayServer::flush(Connection& c)
{
    c.wantWrite = false;
    while (!c.out.empty()) {
        ERR_clear_error();
        const int r =
            SSL_write(c.ssl, c.out.data(), static_cast<int>(std::min<std::size_t>(c.out.pending(), 1 << 20)));
        if (r > 0) {
            m_bytesOut += static_cast<std::size_t>(r);
            c.out.consumed(static_cast<std::size_t>(r));
            continue;
        }
        const int error = SSL_get_error(c.ssl, r);
        if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) {
            c.wantWrite = error == SSL_ERROR_WANT_WRITE;
            break;
        }
        c.dead = true;
        return;
    }
    if (c.out.empty()) {
        // The result of SSL_shutdown is not waited for: one close_notify attempt is made, and then
        // the connection is dropped.
        if (c.closeAfterFlush) {
            ERR_clear_error();
            SSL_shutdown(c.ssl);
            c.dead = true;
            return;
        }
    }
    updateInterest(c);
}

// EPOLLIN is wanted unless 1 MiB or more waits to be sent or a fault holds reading; EPOLLOUT is
// wanted while output waits or TLS asked to write. With 2 MiB pending only EPOLLOUT remains. A
// failed epoll_ctl kills the connection.
void GatewayServer::updateInterest(Connection& c)
{
    const std::size_t pending = c.out.pending();
    const std::uint32_t wanted = (pending < kMaxPendingOutput && !c.readingHeld() ? EPOLLIN : 0u) |
                                 (c.wantWrite || pending > 0 ? EPOLLOUT : 0u);
    if (wanted == c.interest)
        return;
    epoll_event e{};
    e.events = wanted;
    e.data.u64 = c.id;
    if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, c.fd, &e) == 0)
        c.interest = wanted;
    else
        c.dead = true;
}

// A tunnel's addresses are unregistered and the portal is told before the Connection is destroyed,
// while its grant is still reachable.
void GatewayServer::close(std::uint64_t id)
{
    const auto it = m_connections.find(id);
    if (it == m_connections.end())
        return;
    if (it->second->tunnel) {
        if (m_tun)
            m_byAddress.remove(id, addressKeys(it->second->tunnel->grant()));
        m_portal.tunnelClosed(it->second->tunnel->grant());
        --m_openTunnels;
        log("tunnel closed");
    }
    if (it->second->state == Connection::State::Handshake)
        --m_handshakes;
    m_connections.erase(it);  // closing the descriptor also takes it out of the epoll set
}

void GatewayServer::tick()
{
    const std::uint64_t t = now();
    m_lastTick = t;
    std::vector<std::uint64_t> dead;
    // Tunnels are exempt from the web timeouts; the other states are checked in order: handshake
    // timeout, then idle timeout, then the request-header deadline.
    for (auto& [id, cp] : m_connections) {
        Connection& c = *cp;
        if (c.state == Connection::State::Tunnel) {
            // Checked on every tick; ending makes sure the Terminate-Request is sent only once.
            if (!c.ending && m_portal.sessions().find(c.tunnel->grant().sessionId) == nullptr) {
                c.ending = true;
                // Logged out, expired or revoked: the link is ended from our side.
                log("tunnel ended: its session is gone");
                c.tunnel->terminate(t, c.out.tail());
            }
            // A tunnel whose session gives up is closed once its last output is sent.
            if (!c.tunnel->tick(t, c.out.tail()))
                c.closeAfterFlush = true;
            flush(c);
        } else if (c.state == Connection::State::Handshake &&
                   t - c.lastActivity >= std::uint64_t{m_config.limits.handshakeTimeoutSeconds} * 1000) {
            c.dead = true;  // a stalled handshake holds a slot of the handshake limit
        } else if (!c.stalled && t - c.lastActivity >= m_options.idleWebTimeoutMs) {
            c.dead = true;
        } else if (c.state == Connection::State::Request && !c.reader.headComplete() &&
                   t - c.handshakeDone >= std::uint64_t{m_config.headerTimeoutSeconds} * 1000) {
            log("closed a connection whose request header took longer than " +
                std::to_string(m_config.headerTimeoutSeconds) + " s");
            c.dead = true;
        }
        if (c.dead)
            dead.push_back(id);
    }
    // Closed after the loop, because close() erases from the map being iterated.
    for (std::uint64_t id : dead)
        close(id);
}

std::string GatewayServer::tunName() const { return m_tun ? m_tun->name() : std::string(); }

// Keys are raw network-order address bytes, matching what readTun() takes from packet headers.
// With IPv6 there are also the link-local address fe80::/64 plus the client's interface identifier
// (identifier 00…01 gives fe80::1) and the global address when one is given and parses.
std::vector<std::string> GatewayServer::addressKeys(const TunnelGrant& grant)
{
    std::vector<std::string> keys{std::string(grant.clientAddress.begin(), grant.clientAddress.end())};
    if (!grant.ipv6)
        return keys;
    std::string linkLocal(16, '\0');
    linkLocal[0] = '\xFE';
    linkLocal[1] = '\x80';
    std::copy(grant.clientInterfaceId.begin(), grant.clientInterfaceId.end(), linkLocal.begin() + 8);
    keys.push_back(linkLocal);
    std::string global(16, '\0');
    if (!grant.clientIPv6.empty() && inet_pton(AF_INET6, grant.clientIPv6.c_str(), global.data()) == 1)
        keys.push_back(global);
    return keys;
}

// Packets the tun device does not take are counted, not queued.
void GatewayServer::toTun(const std::uint8_t* packet, std::size_t length)
{
    if (!m_tun->write(packet, length))
        ++m_undeliverable;
}

void GatewayServer::readTun()
{
    std::vector<std::uint64_t> touched;
    std::uint8_t packet[65536];
    // At most 64 packets are read per event, so the connection sockets get their turn.
    for (int i = 0; i < kTunReadsPerEvent; ++i) {
        const std::size_t n = m_tun->read(packet, sizeof packet);
        if (n == 0)
            break;
        std::string key;
        // The key is the destination address: bytes 16-19 of an IPv4 header or bytes 24-39 of an
        // IPv6 header. Shorter packets and packets with other versions get an empty key.
        if ((packet[0] >> 4) == 4 && n >= 20)
            key.assign(reinterpret_cast<const char*>(packet + 16), 4);
        else if ((packet[0] >> 4) == 6 && n >= 40)
            key.assign(reinterpret_cast<const char*>(packet + 24), 16);
        const auto owner = m_byAddress.owner(key);
        const auto it = owner ? m_connections.find(*owner) : m_connections.end();
        // A client that does not read gets no more than its connections' limit queued: the rest is
        // dropped here, as a router would.
        Connection* c = it == m_connections.end() ? nullptr : it->second.get();
        // Packets for no owner, for a dead or backed-up connection, or refused by the session are
        // dropped and counted.
        if (c == nullptr || c->dead || c->out.pending() >= kMaxPendingOutput ||
            !c->tunnel->deliver(packet, n, c->out.tail())) {
            ++m_undeliverable;
            continue;
        }
        // Each connection is flushed once after the batch, not once per packet.
        if (std::find(touched.begin(), touched.end(), it->first) == touched.end())
            touched.push_back(it->first);
    }
    for (const std::uint64_t id : touched) {
        const auto it = m_connections.find(id);
        if (it == m_connections.end())
            continue;
        flush(*it->second);
        if (it->second->dead)
            close(id);
    }
}

} // namespace orvgw
