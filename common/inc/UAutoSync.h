#pragma once

#include "UMutex.h"

#include <mutex>

using UCriticalSection = std::recursive_mutex;

// Scope guard over a UMutex or a critical section.
class UAutoSync {
public:
    // owner names the caller (a string literal); it documents the call site and is not kept.
    UAutoSync(UMutex* mutex, const char16_t* /*owner*/) : m_mutex(mutex)
    {
        if (m_mutex)
            m_result = m_mutex->lock();
    }
    UAutoSync(UCriticalSection& section, const char16_t* /*owner*/) : m_section(&section)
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
    int m_result = 0;
};
