#pragma once

#include "UString.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

// A manual-reset event, created non-signalled.
class UEvent {
public:
    static constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

    UEvent() = default;
    UEvent(const UEvent&) = delete;
    UEvent& operator=(const UEvent&) = delete;

    void Set();
    void Reset();
    bool IsSet() const;
    // True when signalled within timeoutMs (kInfinite: no limit).
    bool Wait(std::uint32_t timeoutMs = kInfinite) const;

    UString m_name;

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_signalled = false;
};
