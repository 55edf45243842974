/*
 * A manual-reset event: Set wakes every waiter and the flag stays set until Reset, which wakes no
 * one.
 */
#include "UEvent.h"

#include <chrono>

void UEvent::Set()
{
    {
        std::lock_guard lock(m_mutex);
        m_signalled = true;
    }
    // Notified after the lock is released, so woken waiters do not block on it at once.
    m_changed.notify_all();
}

void UEvent::Reset()
{
    std::lock_guard lock(m_mutex);
    m_signalled = false;
}

bool UEvent::IsSet() const
{
    std::lock_guard lock(m_mutex);
    return m_signalled;
}

bool UEvent::Wait(std::uint32_t timeoutMs) const
{
    std::unique_lock lock(m_mutex);
    if (timeoutMs == kInfinite) {
        m_changed.wait(lock, [this] { return m_signalled; });
        return true;
    }
    // Returns the flag as seen when the wait ends, so false means the timeout passed with the
    // event still unset.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_signalled; });
}
