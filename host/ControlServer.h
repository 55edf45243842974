#pragma once
// The listening end of a run's control socket, served from the run's own event loop: fd() is an
// epoll descriptor that becomes readable when serve() has work, and serve() never blocks. Each
// connection carries one request line and gets one answer line, then it is closed. Only root and
// the run's own user are answered; a client that does not send its line and take the answer
// within the deadline is dropped, so a slow or silent client never holds the loop.

#include "ControlProtocol.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace host {

class ControlServer {
public:
    // Returns the answer line to a request; runs on the thread that calls serve().
    using Handler = std::function<std::string(const control::Request&)>;
    struct Limits {
        std::chrono::milliseconds deadline{5000};
        std::size_t maxClients = 16;
    };

    // Binds path (mode 0600; a file of that name must not exist) and listens. Throws
    // std::runtime_error saying why when it cannot.
    ControlServer(std::string path, Handler handler, Limits limits);
    ControlServer(std::string path, Handler handler) : ControlServer(std::move(path), std::move(handler), Limits{}) {}
    // Closes every connection and removes the socket file while it is still the one bound here.
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    int fd() const { return m_epoll; }
    const std::string& path() const { return m_path; }
    // Accepts, reads, answers and drops whatever is ready now.
    void serve();

private:
    using Clock = std::chrono::steady_clock;
    struct Client {
        int fd = -1;
        std::string in;
        std::string out;
        std::size_t sent = 0;
        bool answered = false;
        Clock::time_point deadline;
    };

    void accept();
    void readFrom(std::uint64_t key, Client& client);
    void answer(Client& client, std::string line);
    // Sends what the socket takes; true when the client is done with (answered or failed).
    bool writeTo(Client& client);
    void drop(std::uint64_t key);
    void dropOverdue();
    void armTimer();

    std::string m_path;
    Handler m_handler;
    Limits m_limits;
    int m_epoll = -1;
    int m_listener = -1;
    int m_timer = -1;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    std::uint64_t m_nextKey = 2;
    std::map<std::uint64_t, Client> m_clients;
};

} // namespace host
