#pragma once
// One cancellation per connect attempt, shared by every layer that waits on its behalf: name
// resolution, TCP connect, TLS handshake, HTTP requests, the tunnel reply and the PPP set-up.
//
// It is sticky: once cancelled it stays so, and a wait that starts afterwards ends at once, so a
// cancel that arrives just before a wait begins is never lost. A new attempt takes a new object.
//
// Waits that poll check cancelled(); waits that block in the kernel or in a library register a
// wake-up with onCancel() (close a socket, signal an eventfd, notify a condition variable).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

class Cancellation {
public:
    Cancellation() = default;
    Cancellation(const Cancellation&) = delete;
    Cancellation& operator=(const Cancellation&) = delete;

    // Ends an onCancel() subscription. Once the destructor has returned, the wake-up is not
    // running and never runs again, so what it refers to may be destroyed.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr)), m_id(other.m_id)
        {
        }
        Registration& operator=(Registration&& other) noexcept
        {
            if (this != &other) {
                reset();
                m_owner = std::exchange(other.m_owner, nullptr);
                m_id = other.m_id;
            }
            return *this;
        }
        ~Registration() { reset(); }

        void reset() noexcept
        {
            if (m_owner)
                std::exchange(m_owner, nullptr)->unsubscribe(m_id);
        }

    private:
        friend class Cancellation;
        Registration(Cancellation* owner, std::uint64_t id) : m_owner(owner), m_id(id) {}
        Cancellation* m_owner = nullptr;
        std::uint64_t m_id = 0;
    };

    // Marks the attempt cancelled and runs every registered wake-up once. Any thread, any number
    // of times; only the first call wakes anyone.
    void cancel() noexcept
    {
        std::vector<std::function<void()>> wakes;
        {
            std::lock_guard lock(m_mutex);
            if (m_cancelled)
                return;
            m_cancelled = true;
            m_waking = std::this_thread::get_id();
            for (auto& entry : m_wakes)
                wakes.push_back(std::move(entry.second));
            m_wakes.clear();
        }
        m_changed.notify_all();
        for (auto& wake : wakes) {
            try {
                wake();
            } catch (...) {
                // A wake-up only signals; one that fails must not keep the others from running.
            }
        }
        {
            std::lock_guard lock(m_mutex);
            m_waking = std::thread::id();
        }
        m_changed.notify_all();
    }

    bool cancelled() const noexcept
    {
        std::lock_guard lock(m_mutex);
        return m_cancelled;
    }

    // Runs wake when the attempt is cancelled; at once, on this thread, when it already is.
    // wake must only signal (it may run on the cancelling thread) and must not throw.
    [[nodiscard]] Registration onCancel(std::function<void()> wake)
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_cancelled) {
                const std::uint64_t id = ++m_nextId;
                m_wakes.emplace_back(id, std::move(wake));
                return Registration(this, id);
            }
        }
        wake();
        return Registration();
    }

    // Sleeps until cancelled or until timeout has passed; true when cancelled.
    bool waitFor(std::chrono::milliseconds timeout) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [this] { return m_cancelled; });
    }

private:
    void unsubscribe(std::uint64_t id) noexcept
    {
        std::unique_lock lock(m_mutex);
        for (auto it = m_wakes.begin(); it != m_wakes.end(); ++it) {
            if (it->first == id) {
                m_wakes.erase(it);
                return;
            }
        }
        // Already taken by cancel(): wait until the wake-ups have run (unless this thread is the
        // one running them).
        if (m_waking != std::this_thread::get_id())
            m_changed.wait(lock, [this] { return m_waking == std::thread::id(); });
    }

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_cancelled = false;
    std::thread::id m_waking;
    std::uint64_t m_nextId = 0;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> m_wakes;
};

using CancellationPtr = std::shared_ptr<Cancellation>;

} // namespace platform
