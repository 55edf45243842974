/*
 * Runs posted work items one by one, in posting order, on a single worker thread that post()
 * starts on first use. One mutex guards the queue, the running count and the stop flag. m_wake
 * wakes the worker and m_idle wakes drain(). On destruction the worker keeps taking items until
 * the queue is empty, then returns and is joined.
 */
#include "BackgroundRunner.h"

#include <utility>

namespace OrvVpnPluginAppBg {

BackgroundRunner& BackgroundRunner::instance()
{
    static BackgroundRunner runner;
    return runner;
}

BackgroundRunner::~BackgroundRunner()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

void BackgroundRunner::post(std::function<void()> work)
{
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(work));
        if (!m_worker.joinable())
            m_worker = std::thread([this] { run(); });
    }
    m_wake.notify_one();
}

void BackgroundRunner::drain()
{
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_queue.empty() && m_running == 0; });
}

std::size_t BackgroundRunner::pending() const
{
    std::lock_guard lock(m_mutex);
    return m_queue.size() + m_running;
}

void BackgroundRunner::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty())
            return;  // stopping, and everything has run
        std::function<void()> work = std::move(m_queue.front());
        m_queue.pop_front();
        ++m_running;
        // The lock is released while the item runs so that post(), pending() and drain() are not
        // blocked. m_running keeps the item counted meanwhile, so drain() still waits for it.
        lock.unlock();
        try {
            work();
        } catch (...) {
        }
        // The callable is destroyed before relocking, so its captures are released outside the
        // lock.
        work = nullptr;
        lock.lock();
        --m_running;
        if (m_queue.empty() && m_running == 0)
            m_idle.notify_all();
    }
}

} // namespace OrvVpnPluginAppBg
