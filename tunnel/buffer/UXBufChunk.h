#pragma once
// One reference-counted block of a UXBuf: the held bytes lie between offset and end.

#include "AutoMemory.h"
#include "IAutoRef.h"

#include <cstdint>
#include <span>

class UXBufChunk : public IAutoRef<UXBufChunk> {
public:
    // Copies length (>= 1) bytes into a new block of max(length, capacity) bytes; the room past
    // the copied bytes is left uninitialised.
    UXBufChunk(const void* data, int length, int capacity);
    ~UXBufChunk() override;

    // end = offset + n; requires n >= 0 and offset + n <= capacity.
    void trimTo(int n);
    // offset = n; requires 0 <= n <= end.
    void setOffset(int n);

    int offset() const noexcept { return m_offset; }
    int end() const noexcept { return m_end; }
    int capacity() const noexcept { return m_capacity; }
    // Bytes held (end - offset, never negative).
    int length() const noexcept { return m_end > m_offset ? m_end - m_offset : 0; }
    // Free room after end.
    int room() const noexcept { return m_capacity - m_end; }

    // The held bytes.
    std::span<const std::uint8_t> bytes() const noexcept
    {
        return {m_storage.get() + m_offset, static_cast<std::size_t>(length())};
    }
    // Start of the block; writers fill [end, capacity) and then trimTo.
    std::uint8_t* storage() noexcept { return m_storage.get(); }

private:
    AutoMemory m_storage;
    int m_offset = 0;
    int m_end = 0;
    int m_capacity = 0;
};
