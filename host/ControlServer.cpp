/*
 * Serves the control socket's one-line requests from the caller's event loop without ever
 * blocking. The constructor binds and listens, then registers the listener and a timerfd in one
 * epoll set. Each serve() call drains the ready events: it accepts clients, reads a client's line
 * until a newline or the peer's close, passes it to the handler and writes the answer back. Each
 * client lives in m_clients under a key that is also its epoll data. After every batch the timer
 * is set to the earliest client deadline, and clients past it are closed.
 */
#include "ControlServer.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace host {

namespace {

// Epoll data for the two fixed descriptors; client keys start at 2 (m_nextKey), so they never
// collide with these.
enum : std::uint64_t { kListener = 0, kTimer = 1 };

std::string failure(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// Tags the descriptor's events with key, which is how serve() tells the listener, the timer and
// each client apart.
void epollControl(int epoll, int op, int fd, std::uint32_t events, std::uint64_t key)
{
    epoll_event e{};
    e.events = events;
    e.data.u64 = key;
    if (::epoll_ctl(epoll, op, fd, &e) != 0)
        throw std::runtime_error(failure("epoll_ctl", errno));
}

// Root, or the user this run belongs to.
bool mayAsk(int fd, std::string& refusal)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        refusal = failure("cannot tell who asks", errno);
        return false;
    }
    // Compares against the effective uid; a peer with any other uid gets the refusal line and
    // never reaches the handler.
    if (peer.uid == 0 || peer.uid == ::geteuid())
        return true;
    refusal = "permission denied: only root and the run's own user may ask it";
    return false;
}

} // namespace

ControlServer::ControlServer(std::string path, Handler handler, Limits limits)
    : m_path(std::move(path)), m_handler(std::move(handler)), m_limits(limits)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path plus its terminating NUL must fit in sun_path, which is what the memcpy below
    // copies.
    if (m_path.empty() || m_path.size() >= sizeof address.sun_path)
        throw std::runtime_error("the control socket's path " + m_path + " is too long for a Unix socket");
    std::memcpy(address.sun_path, m_path.c_str(), m_path.size() + 1);
    try {
        // All three descriptors are created before a single check; the catch below closes
        // whichever of them were opened.
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        m_timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        if (m_epoll < 0 || m_listener < 0 || m_timer < 0)
            throw std::runtime_error(failure("cannot make the control socket", errno));
        if (::bind(m_listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error(failure("cannot make the control socket " + m_path, errno));
        // The directory is private already; the socket is made so before anyone can connect.
        struct stat bound{};
        // The stat records the device and inode so the destructor removes only this socket file;
        // the listen backlog equals maxClients.
        if (::chmod(m_path.c_str(), 0600) != 0 || ::stat(m_path.c_str(), &bound) != 0 ||
            ::listen(m_listener, static_cast<int>(m_limits.maxClients)) != 0) {
            // errno is saved first because unlink may overwrite it.
            const int error = errno;
            ::unlink(m_path.c_str());
            throw std::runtime_error(failure("cannot make the control socket " + m_path, error));
        }
        m_device = bound.st_dev;
        m_inode = bound.st_ino;
        epollControl(m_epoll, EPOLL_CTL_ADD, m_listener, EPOLLIN, kListener);
        epollControl(m_epoll, EPOLL_CTL_ADD, m_timer, EPOLLIN, kTimer);
    } catch (...) {
        for (int fd : {m_epoll, m_listener, m_timer})
            if (fd >= 0)
                ::close(fd);
        throw;
    }
}

ControlServer::~ControlServer()
{
    for (auto& [key, client] : m_clients)
        ::close(client.fd);
    struct stat named{};
    // If the path now names another file, for example one made by another run, it is left in
    // place.
    if (::stat(m_path.c_str(), &named) == 0 && named.st_dev == m_device && named.st_ino == m_inode)
        ::unlink(m_path.c_str());
    for (int fd : {m_listener, m_timer, m_epoll})
        ::close(fd);
}

void ControlServer::serve()
{
    std::array<epoll_event, 16> events{};
    // A zero timeout returns at once. Up to 16 events are taken per call; the rest stay ready for
    // the next call because the registrations are level-triggered.
    const int n = ::epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), 0);
    for (int i = 0; i < n; ++i) {
        const epoll_event& e = events[static_cast<std::size_t>(i)];
        if (e.data.u64 == kListener) {
            accept();
            continue;
        }
        if (e.data.u64 == kTimer) {
            std::uint64_t expirations = 0;
            // Reading the expiration count clears the timerfd's readiness; the count itself is not
            // used.
            [[maybe_unused]] const auto r = ::read(m_timer, &expirations, sizeof expirations);
            dropOverdue();
            continue;
        }
        // A client dropped earlier in this batch has no entry any more.
        const auto found = m_clients.find(e.data.u64);
        if (found == m_clients.end())
            continue;
        Client& client = found->second;
        // A client is registered for EPOLLIN until it is answered and for EPOLLOUT after that, so
        // the answered flag decides between reading and writing.
        if (!client.answered)
            readFrom(found->first, client);
        else if (writeTo(client))
            drop(found->first);
    }
    // The timer is re-armed after every batch so it follows the earliest remaining deadline, or is
    // disarmed when no client is left.
    armTimer();
}

void ControlServer::accept()
{
    for (;;) {
        // The listener is non-blocking, so this loop ends once accept4 fails with EAGAIN after the
        // backlog is empty.
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        // At the limit the client gets one best-effort busy line and is closed without ever being
        // tracked.
        if (m_clients.size() >= m_limits.maxClients) {
            const std::string busy = control::errorAnswer("busy: too many requests at once") + "\n";
            [[maybe_unused]] const auto n = ::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            continue;
        }
        const std::uint64_t key = m_nextKey++;
        Client& client = m_clients[key];
        client.fd = fd;
        client.deadline = Clock::now() + m_limits.deadline;
        epollControl(m_epoll, EPOLL_CTL_ADD, fd, EPOLLIN, key);
        std::string refusal;
        // A refused client is answered without its request being read; if the refusal cannot be
        // sent at once, the client waits for EPOLLOUT.
        if (!mayAsk(fd, refusal)) {
            answer(client, control::errorAnswer(refusal));
            if (writeTo(client))
                drop(key);
            else
                epollControl(m_epoll, EPOLL_CTL_MOD, fd, EPOLLOUT, key);
        }
    }
}

void ControlServer::readFrom(std::uint64_t key, Client& client)
{
    for (;;) {
        char buffer[control::kMaxRequest + 1];
        // Limits the buffer to kMaxRequest + 1 bytes; the one extra byte reveals an overlong line.
        // For example, with 4096 bytes buffered and no newline, room is 1, and that byte makes the
        // size 4097, which selects the too-long answer.
        const std::size_t room = control::kMaxRequest + 1 - client.in.size();
        const ssize_t n = ::recv(client.fd, buffer, std::min(room, sizeof buffer), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // A read error, or the peer closing before sending any byte, drops the client with no
        // answer.
        if (n < 0 || (n == 0 && client.in.empty())) {
            drop(key);
            return;
        }
        const std::size_t before = client.in.size();
        client.in.append(buffer, static_cast<std::size_t>(n));
        // The search starts at before because the earlier bytes held no newline.
        const std::size_t end = client.in.find('\n', before);
        // A line ended by the client closing its side counts as a line.
        if (end == std::string::npos && n > 0) {
            if (client.in.size() <= control::kMaxRequest)
                continue;
            answer(client, control::errorAnswer("request too long: at most " + std::to_string(control::kMaxRequest) +
                                                " bytes"));
        } else {
            // When the peer closed after a partial line, end is npos and the whole buffer is used.
            // Bytes after a newline are ignored, and a CRLF line end is accepted.
            std::string line = client.in.substr(0, end);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            std::string reply;
            try {
                const control::Request request = control::readRequest(line);
                // An unknown request never reaches the handler. Exceptions from the handler also
                // become error lines, so none of them escapes serve().
                reply = request.kind == control::RequestKind::Unknown
                            ? control::errorAnswer("unknown request \"" + request.name +
                                                   "\": the requests are status and disconnect")
                            : m_handler(request);
            } catch (const control::ProtocolError& e) {
                reply = control::errorAnswer(e.what());
            } catch (const std::exception& e) {
                reply = control::errorAnswer(std::string("the run could not answer: ") + e.what());
            }
            answer(client, std::move(reply));
        }
        // Sends at once if the socket has room; otherwise the registration switches to EPOLLOUT
        // and later serve() calls finish the answer.
        if (writeTo(client))
            drop(key);
        else
            epollControl(m_epoll, EPOLL_CTL_MOD, client.fd, EPOLLOUT, key);
        return;
    }
}

void ControlServer::answer(Client& client, std::string line)
{
    // Each client gets exactly one answer; the added newline ends the line the client reads.
    client.out = std::move(line) + "\n";
    client.sent = 0;
    client.answered = true;
}

bool ControlServer::writeTo(Client& client)
{
    while (client.sent < client.out.size()) {
        const ssize_t n =
            ::send(client.fd, client.out.data() + client.sent, client.out.size() - client.sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN returns false, so the rest waits for EPOLLOUT. Any other error counts as done,
        // and the caller drops the client. MSG_NOSIGNAL makes a closed peer produce EPIPE instead
        // of SIGPIPE.
        if (n < 0)
            return errno != EAGAIN && errno != EWOULDBLOCK;
        client.sent += static_cast<std::size_t>(n);
    }
    return true;
}

void ControlServer::drop(std::uint64_t key)
{
    const auto found = m_clients.find(key);
    // A key already dropped, for example by an earlier event in the same batch, is a no-op.
    if (found == m_clients.end())
        return;
    ::close(found->second.fd);
    m_clients.erase(found);
}

void ControlServer::dropOverdue()
{
    const Clock::time_point now = Clock::now();
    // The deadline covers the whole exchange, reading and writing alike; an overdue client is
    // closed without an answer.
    std::erase_if(m_clients, [now](const auto& entry) {
        if (entry.second.deadline > now)
            return false;
        ::close(entry.second.fd);
        return true;
    });
}

void ControlServer::armTimer()
{
    itimerspec value{};
    if (!m_clients.empty()) {
        // TFD_TIMER_ABSTIME on CLOCK_MONOTONIC takes the time_point as an absolute time. For
        // example, a deadline 12.5 s after the clock's epoch gives tv_sec 12 and tv_nsec
        // 500000000.
        Clock::time_point first = Clock::time_point::max();
        for (const auto& [key, client] : m_clients)
            first = std::min(first, client.deadline);
        // steady_clock is CLOCK_MONOTONIC.
        const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(first.time_since_epoch()).count();
        value.it_value.tv_sec = static_cast<time_t>(since / 1000000000);
        value.it_value.tv_nsec = static_cast<long>(since % 1000000000);
        // An all-zero it_value disarms a timerfd, so a deadline at exactly zero becomes 1 ns. With
        // no clients the value stays zero and the timer is disarmed.
        if (value.it_value.tv_sec == 0 && value.it_value.tv_nsec == 0)
            value.it_value.tv_nsec = 1;
    }
    ::timerfd_settime(m_timer, TFD_TIMER_ABSTIME, &value, nullptr);
}

} // namespace host
