#pragma once
// Intrusive reference counting for shared objects (buffers, chunks, channel chains).

#include "IUErrorLog.h"
#include "UException.h"

#include <atomic>
#include <utility>

template <class T>
class IAutoRef {
public:
    IAutoRef() = default;
    IAutoRef(const IAutoRef&) = delete;
    IAutoRef& operator=(const IAutoRef&) = delete;

    virtual ~IAutoRef()
    {
        const int count = m_refCount.load(std::memory_order_relaxed);
        if (count != 0)
            ULOG(2, u"IAutoRef::~IAutoRef()", u"counter is not 0, %d", count);
    }

    int addRef() noexcept { return m_refCount.fetch_add(1, std::memory_order_relaxed) + 1; }

    // Drops one reference; the last one deletes the object. The count after the call.
    int release() noexcept
    {
        int count = m_refCount.load(std::memory_order_relaxed);
        if (count <= 0) {
            ULOG(1, u"IAutoRef::release()", u"counter is not > 0, %d", count);
            return count;
        }
        count = m_refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (count == 0)
            delete static_cast<T*>(this);  // through the full type: T may have other bases first
        else if (count < 0)
            ULOG(1, u"IAutoRef::release()", u"counter < 0, %d", count);
        return count;
    }

    int refCount() const noexcept { return m_refCount.load(std::memory_order_relaxed); }

private:
    std::atomic<int> m_refCount{0};
};

[[noreturn]] void raiseNullAutoRefPtr();

// Smart pointer over IAutoRef: taking a pointer adds a reference, dropping it releases one.
template <class T>
class UAutoRefPtr {
public:
    UAutoRefPtr() noexcept = default;
    UAutoRefPtr(T* p) noexcept : m_p(p)  // NOLINT: implicit from a new object is the point
    {
        if (m_p)
            m_p->addRef();
    }
    UAutoRefPtr(const UAutoRefPtr& other) noexcept : UAutoRefPtr(other.m_p) {}
    UAutoRefPtr(UAutoRefPtr&& other) noexcept : m_p(std::exchange(other.m_p, nullptr)) {}
    ~UAutoRefPtr() { reset(); }

    UAutoRefPtr& operator=(UAutoRefPtr other) noexcept
    {
        std::swap(m_p, other.m_p);
        return *this;
    }

    void reset() noexcept
    {
        if (T* p = std::exchange(m_p, nullptr))
            p->release();
    }

    T* get() const noexcept { return m_p; }
    T* operator->() const
    {
        if (!m_p)
            raiseNullAutoRefPtr();
        return m_p;
    }
    T& operator*() const { return *operator->(); }
    explicit operator bool() const noexcept { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};
