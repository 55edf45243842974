#pragma once
// Counts every heap allocation of the program that includes it: operator new is replaced here and
// malloc and friends are wrapped at link time (link with -Wl,--wrap=malloc -Wl,--wrap=calloc
// -Wl,--wrap=realloc). Include it in exactly one source file of the program.
//
//   allocation::g_counting = true; ...work...; allocation::g_counting = false;
//   allocation::g_allocations.load() is the number of allocations in between.

#include <atomic>
#include <cstdlib>
#include <new>

namespace allocation {

inline std::atomic<bool> g_counting{false};
inline std::atomic<long> g_allocations{0};

inline void counted() noexcept
{
    if (g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}

inline void* allocate(std::size_t size)
{
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

} // namespace allocation

extern "C" {
void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* p, std::size_t size);
void* __wrap_malloc(std::size_t size)
{
    allocation::counted();
    return __real_malloc(size);
}
void* __wrap_calloc(std::size_t count, std::size_t size)
{
    allocation::counted();
    return __real_calloc(count, size);
}
void* __wrap_realloc(void* p, std::size_t size)
{
    allocation::counted();
    return __real_realloc(p, size);
}
}

// Through malloc, so counted once there.
void* operator new(std::size_t size) { return allocation::allocate(size); }
void* operator new[](std::size_t size) { return allocation::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size ? size : 1); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
