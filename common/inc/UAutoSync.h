#pragma once

#include "UMutex.h"

#include <mutex>

using UCriticalSection = std::recursive_mutex;

// Scope guard over a UMutex or a critical section.
class UAutoSync {
public:
    UAutoSync(UMutex* mutex, const char16_t* owner) : m_mutex(mutex), m_owner(owner)
    {
        if (m_mutex)
            m_result = m_mutex->lock();
    }
    UAutoSync(UCriticalSection& section, const char16_t* owner) : m_section(&section), m_owner(owner)
    {
        m_section->lock();
    }
    ~UAutoSync()
    {
        if (m_section)
            m_section->unlock();
        else if (m_mutex && (m_result == 0 || m_result == UMutex::kAbandoned))
            m_mutex->unlock();
    }
    UAutoSync(const UAutoSync&) = delete;
    UAutoSync& operator=(const UAutoSync&) = delete;

    // The mutex's lock() result (0, 128 abandoned, -1); 0 for a critical section.
    int result() const noexcept { return m_result; }

private:
    UMutex* m_mutex = nullptr;
    UCriticalSection* m_section = nullptr;
    // Who holds the lock, for a debugger; a pointer to the caller's literal, so taking a lock
    // never allocates.
    const char16_t* m_owner = nullptr;
    int m_result = 0;
};
