/*
 * Owns one heap block of bytes and its size. The constructor and malloc() allocate, free()
 * releases, and a move hands the block over, leaving the source null with size 0. A failed
 * allocation raises a UException with the size and errno.
 */
#include "AutoMemory.h"

#include "UException.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

AutoMemory::AutoMemory(int size)
{
    // A size of zero or less leaves the object empty, with null data and size 0, and raises
    // nothing.
    if (size <= 0)
        return;
    m_data = static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(size), 1));
    if (!m_data)
        throw UException(u"AutoMemory::AutoMemory(%d) - malloc error = %d", size, errno);
    m_size = size;
}

AutoMemory::~AutoMemory() { free(); }

AutoMemory::AutoMemory(AutoMemory&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0))
{
}

AutoMemory& AutoMemory::operator=(AutoMemory&& other) noexcept
{
    if (this != &other) {
        free();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

void AutoMemory::malloc(int size, bool zeroFill)
{
    // The old block is released first, so a failed or empty request leaves the object empty rather
    // than holding the old block.
    free();
    if (size <= 0)
        return;
    const auto n = static_cast<std::size_t>(size);
    m_data = static_cast<std::uint8_t*>(zeroFill ? std::calloc(n, 1) : std::malloc(n));
    if (!m_data)
        throw UException(u"AutoMemory::malloc(%d) - malloc error = %d", size, errno);
    m_size = size;
}

void AutoMemory::free() noexcept
{
    std::free(m_data);
    m_data = nullptr;
    m_size = 0;
}
