#pragma once
// Password checks, a hash of tens of milliseconds each, on a thread of their own, so that the event
// loop keeps moving the tunnels' data meanwhile. Results wait until the loop collects them.

#include "WebPortal.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace orvgw {

class PasswordWorker {
public:
    struct Result {
        std::uint64_t connection;
        PasswordCheck check;
        bool matched;
    };

    // wake: called on the worker's thread after each result, to wake the loop.
    explicit PasswordWorker(std::function<void()> wake);
    // Joins the thread; checks not yet run are dropped.
    ~PasswordWorker();
    PasswordWorker(const PasswordWorker&) = delete;
    PasswordWorker& operator=(const PasswordWorker&) = delete;

    void submit(std::uint64_t connection, PasswordCheck check);
    // The results since the last call, in the order they were submitted.
    std::vector<Result> collect();

private:
    void run();

    std::function<void()> m_wake;
    std::mutex m_mutex;
    std::condition_variable m_work;
    std::deque<std::pair<std::uint64_t, PasswordCheck>> m_queue;
    std::vector<Result> m_results;
    bool m_stopping = false;
    std::thread m_thread;  // last: starts once everything above exists
};

} // namespace orvgw
