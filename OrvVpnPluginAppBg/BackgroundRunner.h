#pragma once
// Work that must not hold up the caller but must not be lost either, such as the gateway logout
// after Disconnect. One worker thread, started on first use, runs the items in order. The queue
// is drained, never abandoned: the runner's destructor (process exit, library unload) and drain()
// wait until every posted item has run.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace OrvVpnPluginAppBg {

class BackgroundRunner {
public:
    // The process's runner.
    static BackgroundRunner& instance();

    BackgroundRunner() = default;
    ~BackgroundRunner();
    BackgroundRunner(const BackgroundRunner&) = delete;
    BackgroundRunner& operator=(const BackgroundRunner&) = delete;

    // Queues the work; it runs on the worker thread. An exception it throws is dropped.
    void post(std::function<void()> work);
    // Returns once every item posted before the call has run.
    void drain();
    // Items queued or running.
    std::size_t pending() const;

private:
    void run();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_queue;
    std::size_t m_running = 0;
    bool m_stopping = false;
    std::thread m_worker;
};

} // namespace OrvVpnPluginAppBg
