#pragma once
// One cancellation per connect attempt, shared by every layer that waits on its behalf: name
// resolution, TCP connect, TLS handshake, HTTP requests, the tunnel reply and the PPP set-up.
//
// It is sticky: once cancelled it stays so, and a wait that starts afterwards ends at once, so a
// cancel that arrives just before a wait begins is never lost. A new attempt takes a new object.
//
// Waits that poll check cancelled(); waits that block in the kernel or in a library register a
// wake-up with onCancel() (close a socket, signal an eventfd, notify a condition variable).
//
// It is std::stop_source underneath; the class only adds what callers here need: a movable,
// type-erased registration, a timed wait, and wake-ups that may not take the process down.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace platform {

class Cancellation {
public:
    Cancellation() = default;
    Cancellation(const Cancellation&) = delete;
    Cancellation& operator=(const Cancellation&) = delete;

    // Ends an onCancel() subscription. Once the destructor has returned, the wake-up is not
    // running and never runs again, so what it refers to may be destroyed (unless it is this very
    // thread that runs it: then it returns at once, as std::stop_callback does).
    class Registration {
    public:
        Registration() = default;
        void reset() noexcept { m_callback.reset(); }

    private:
        friend class Cancellation;
        // A wake-up runs inside request_stop(), which must not throw; a failing one must not keep
        // the others from running either.
        struct Wake {
            std::function<void()> wake;
            void operator()() noexcept
            {
                try {
                    wake();
                } catch (...) {
                }
            }
        };
        using Callback = std::stop_callback<Wake>;
        explicit Registration(std::unique_ptr<Callback> callback) : m_callback(std::move(callback)) {}
        std::unique_ptr<Callback> m_callback;
    };

    // Marks the attempt cancelled and runs every registered wake-up once. Any thread, any number
    // of times; only the first call wakes anyone.
    void cancel() noexcept
    {
        if (!m_source.request_stop())
            return;
        // Taken and released so that a waitFor() between its check and its sleep cannot miss it.
        { std::lock_guard lock(m_mutex); }
        m_changed.notify_all();
    }

    bool cancelled() const noexcept { return m_source.stop_requested(); }

    // Runs wake when the attempt is cancelled; at once, on this thread, when it already is.
    // wake must only signal (it may run on the cancelling thread).
    [[nodiscard]] Registration onCancel(std::function<void()> wake)
    {
        return Registration(
            std::make_unique<Registration::Callback>(m_source.get_token(), Registration::Wake{std::move(wake)}));
    }

    // Sleeps until cancelled or until timeout has passed; true when cancelled.
    bool waitFor(std::chrono::milliseconds timeout) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [this] { return cancelled(); });
    }

private:
    std::stop_source m_source;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
};

using CancellationPtr = std::shared_ptr<Cancellation>;

} // namespace platform
