#pragma once
// Catches code that asks for a passphrase on the terminal (OpenSSL's default password callback
// reads /dev/tty and, without one, standard input). For the life of the object standard input is a
// pipe that stays open and empty, so such a read blocks instead of meeting end of input, and
// runFinishes tells whether a body ended on its own.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <utility>

namespace testsupport {

class StdinTrap {
public:
    StdinTrap()
    {
        if (::pipe2(m_pipe, O_CLOEXEC) != 0 || (m_saved = ::dup(0)) < 0 || ::dup2(m_pipe[0], 0) < 0)
            throw std::runtime_error("cannot replace standard input");
    }
    ~StdinTrap()
    {
        release();
        ::dup2(m_saved, 0);
        ::close(m_saved);
        ::close(m_pipe[0]);
    }
    StdinTrap(const StdinTrap&) = delete;
    StdinTrap& operator=(const StdinTrap&) = delete;

    // Runs body on a thread of its own. False when it was still waiting after guard, which for a
    // body that has nothing to wait for means it was reading standard input; the read is then
    // answered with an empty line so the thread can end.
    template <class Body>
    bool runFinishes(Body&& body, std::chrono::milliseconds guard)
    {
        std::future<void> done = std::async(std::launch::async, std::forward<Body>(body));
        if (done.wait_for(guard) == std::future_status::ready) {
            done.get();
            return true;
        }
        release();
        done.get();
        return false;
    }

private:
    void release()
    {
        if (m_pipe[1] < 0)
            return;
        [[maybe_unused]] const ssize_t ignored = ::write(m_pipe[1], "\n", 1);
        ::close(m_pipe[1]);
        m_pipe[1] = -1;
    }

    int m_pipe[2] = {-1, -1};
    int m_saved = -1;
};

} // namespace testsupport
