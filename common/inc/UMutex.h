#pragma once

#include "UObject.h"

#include <pthread.h>

#include <atomic>

// A recursive mutex with the owner-died report of the original platform: lock() returns 0, or 128
// when the previous owner ended while holding it (the caller then owns it and the state it guards
// may be inconsistent), or -1 when the mutex could not be made.
class UMutex : public UObject {
public:
    static constexpr int kAbandoned = 128;

    UMutex();
    ~UMutex() override;
    UMutex(const UMutex&) = delete;
    UMutex& operator=(const UMutex&) = delete;

    int lock();
    // 0 when released, -1 when the caller did not hold it.
    int unlock();
    bool isHeld() const noexcept { return m_held.load() != 0; }

private:
    pthread_mutex_t m_mutex;
    bool m_valid = false;
    std::atomic<int> m_held{0};      // lock depth of the owner
    std::atomic<pthread_t> m_owner{}; // meaningful while m_held > 0
};
