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
    while (m_held > 0)
        unlock();
    pthread_mutex_destroy(&m_mutex);
}

int UMutex::lock()
{
    if (!m_valid)
        return -1;
    const int rc = pthread_mutex_lock(&m_mutex);
    if (rc == 0) {
        ++m_held;
        return 0;
    }
    if (rc == EOWNERDEAD) {
        // We own it now. Unlike the original, keep counting it as held so that it is released
        // again; otherwise every later locker would wait for ever.
        pthread_mutex_consistent(&m_mutex);
        m_held = 1;
        return kAbandoned;
    }
    return -1;
}

int UMutex::unlock()
{
    if (!m_valid || pthread_mutex_unlock(&m_mutex) != 0)
        return -1;
    if (m_held > 0)
        --m_held;
    return 0;
}
