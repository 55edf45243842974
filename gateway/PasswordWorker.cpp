/*
 * Runs password checks one at a time on a worker thread: submit queues a check for a connection,
 * run executes it with the lock released and stores the result, and collect hands the loop
 * everything stored so far.
 */
#include "PasswordWorker.h"

namespace orvgw {

PasswordWorker::PasswordWorker(std::function<void()> wake) : m_wake(std::move(wake)), m_thread([this] { run(); }) {}

PasswordWorker::~PasswordWorker()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_work.notify_one();
    m_thread.join();
}

void PasswordWorker::submit(std::uint64_t connection, PasswordCheck check)
{
    {
        std::lock_guard lock(m_mutex);
        m_queue.emplace_back(connection, std::move(check));
    }
    m_work.notify_one();
}

std::vector<PasswordWorker::Result> PasswordWorker::collect()
{
    std::lock_guard lock(m_mutex);
    return std::exchange(m_results, {});
}

void PasswordWorker::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        // A stop request wins over a nonempty queue, so pending checks are dropped rather than
        // run.
        m_work.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_stopping)
            return;
        auto [connection, check] = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        const bool matched = check.run();
        lock.lock();
        m_results.push_back({connection, std::move(check), matched});
        lock.unlock();
        m_wake();
        lock.lock();
    }
}

} // namespace orvgw
