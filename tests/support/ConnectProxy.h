/*
 * Runs an HTTP CONNECT proxy on a loopback port the kernel picks. The constructor binds the socket
 * and starts an accept thread, which starts one thread per client. Each client thread reads the
 * request head, records its target under the mutex, resolves the host (checking the aliases
 * first), connects and relays bytes. An eventfd is the shared stop signal: every poll also watches
 * it, so a single write in the destructor wakes the accept loop and all client threads at once.
 * The listening socket and eventfd are closed only after all those threads are joined.
 */
#pragma once
// A plain HTTP CONNECT proxy on loopback for tests: it records each CONNECT target, opens the
// tunnel to it and relays bytes both ways until either side closes.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class ConnectProxy {
public:
    // aliases: names the proxy resolves itself (name -> address), for names no resolver knows.
    explicit ConnectProxy(std::map<std::string, std::string> aliases = {}) : m_aliases(std::move(aliases))
    {
        m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The zeroed address has port 0, so the kernel picks a free port; getsockname then writes
        // the chosen port back into address.
        if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listenFd, 16) != 0 ||
            ::getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("ConnectProxy: cannot listen");
        m_port = ntohs(address.sin_port);
        m_wakeFd = ::eventfd(0, EFD_CLOEXEC);
        // Started last, because acceptLoop polls m_listenFd and m_wakeFd straight away.
        m_acceptThread = std::thread([this] { acceptLoop(); });
    }
    ~ConnectProxy()
    {
        m_stopping = true;
        const std::uint64_t one = 1;
        // The eventfd is never read back, so its counter stays non-zero and every later poll on it
        // reports readable; this one write stops every thread.
        [[maybe_unused]] ssize_t n = ::write(m_wakeFd, &one, sizeof one);
        // The accept thread is joined first, so no thread is added to m_threads while the loop
        // below goes through it.
        m_acceptThread.join();
        for (std::thread& t : m_threads)
            t.join();
        ::close(m_listenFd);
        ::close(m_wakeFd);
    }
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t port() const { return m_port; }
    // The targets of the CONNECT requests, in order ("host:port").
    std::vector<std::string> targets() const
    {
        std::lock_guard lock(m_mutex);
        return m_targets;
    }

private:
    // Waits until fd is readable; false when the proxy stops.
    bool waitReadable(int fd) const
    {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0) {
        }
        // Returns false whenever the wake fd has any event, even if fd is also readable, so
        // stopping wins over pending data.
        return fds[1].revents == 0;
    }

    void acceptLoop()
    {
        while (waitReadable(m_listenFd)) {
            const int client = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            // The destructor reads m_threads only after this thread has been joined.
            std::lock_guard lock(m_mutex);
            m_threads.emplace_back([this, client] {
                serve(client);
                ::close(client);
            });
        }
    }

    void serve(int client)
    {
        std::string head;
        char c = 0;
        // Reads one byte at a time so that no byte after the blank line is taken; those bytes
        // belong to the tunnel. The head is capped at 4096 bytes.
        while (head.size() < 4096 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
            if (!waitReadable(client) || ::recv(client, &c, 1, 0) != 1)
                return;
            head.push_back(c);
        }
        if (head.rfind("CONNECT ", 0) != 0)
            return;
        // For example, "CONNECT example.test:443 HTTP/1.1" gives "example.test:443". The target is
        // recorded before resolving, so failed tunnels appear in targets() too.
        const std::string target = head.substr(8, head.find(' ', 8) - 8);
        {
            std::lock_guard lock(m_mutex);
            m_targets.push_back(target);
        }
        // Splits at the last colon, so "[::1]:8443" gives host "[::1]", which the next step strips
        // to "::1".
        const std::size_t colon = target.rfind(':');
        std::string host = target.substr(0, colon);
        if (host.size() > 1 && host.front() == '[')
            host = host.substr(1, host.size() - 2);
        // Only the host is replaced; the port is still taken from the target.
        if (const auto alias = m_aliases.find(host); alias != m_aliases.end())
            host = alias->second;
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* ai = nullptr;
        // The port is passed as the service, so getaddrinfo fills it into ai_addr. Only the first
        // result is tried.
        if (::getaddrinfo(host.c_str(), target.substr(colon + 1).c_str(), &hints, &ai) != 0) {
            send(client, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
            return;
        }
        const int upstream = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool connected = upstream >= 0 && ::connect(upstream, ai->ai_addr, ai->ai_addrlen) == 0;
        ::freeaddrinfo(ai);
        if (!connected) {
            if (upstream >= 0)
                ::close(upstream);
            send(client, "HTTP/1.1 502 Bad Gateway\r\n\r\n");
            return;
        }
        // Sent only after connect succeeds, so the client writes tunnel data only once upstream
        // exists.
        send(client, "HTTP/1.1 200 Connection established\r\n\r\n");
        relay(client, upstream);
        ::close(upstream);
    }

    void relay(int a, int b)
    {
        char buffer[16384];
        for (;;) {
            // Returns on end of stream or error from either side, a failed send, or the stop
            // signal; serve closes both sockets after it returns.
            pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0)
                continue;
            if (fds[2].revents)
                return;
            for (int i = 0; i < 2; ++i) {
                if (!fds[i].revents)
                    continue;
                const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    return;
                // The helper blocks until all n bytes are written, so one slow side stalls both
                // directions.
                if (!send(fds[1 - i].fd, std::string(buffer, static_cast<std::size_t>(n))))
                    return;
            }
        }
    }

    static bool send(int fd, const std::string& data)
    {
        for (std::size_t sent = 0; sent < data.size();) {
            // ::send may write fewer bytes than asked, hence the loop. MSG_NOSIGNAL makes a closed
            // peer produce an error instead of SIGPIPE.
            const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Const, so client threads read it without the mutex.
    const std::map<std::string, std::string> m_aliases;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    // Guards m_targets and m_threads; it is mutable so that targets() can lock it.
    mutable std::mutex m_mutex;
    std::vector<std::string> m_targets;
    std::vector<std::thread> m_threads;
    std::thread m_acceptThread;
};

} // namespace testsupport
