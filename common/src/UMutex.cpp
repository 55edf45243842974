#include "UMutex.h"

#include <cerrno>

UMutex::UMutex()
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0)
        return;
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    m_valid = pthread_mutex_init(&m_mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
}

UMutex::~UMutex()
{
    if (!m_valid)
        return;
    // Released only by its owner: a non-owner cannot unlock it.
    while (m_held.load() > 0 && unlock() == 0) {
    }
    pthread_mutex_destroy(&m_mutex);
}

int UMutex::lock()
{
    if (!m_valid)
        return -1;
    const int rc = pthread_mutex_lock(&m_mutex);
    if (rc == 0) {
        m_owner.store(pthread_self());
        m_held.fetch_add(1);
        return 0;
    }
    if (rc == EOWNERDEAD) {
        // We own it now. Unlike the original, keep counting it as held so that it is released
        // again; otherwise every later locker would wait for ever.
        pthread_mutex_consistent(&m_mutex);
        m_owner.store(pthread_self());
        m_held.store(1);
        return kAbandoned;
    }
    return -1;
}

int UMutex::unlock()
{
    // The depth changes only while the mutex is still ours: after the release another thread may
    // already be counting its own lock.
    if (!m_valid || m_held.load() == 0 || !pthread_equal(m_owner.load(), pthread_self()))
        return -1;
    m_held.fetch_sub(1);
    if (pthread_mutex_unlock(&m_mutex) != 0) {
        m_held.fetch_add(1);
        return -1;
    }
    return 0;
}
