#pragma once
// Packet buffers of one capacity, handed out again once every other holder has dropped them: a
// warm data path takes its buffers without allocating. Safe to use from any thread.

#include "platform/VpnPacketBuffer.h"

#include <cstddef>
#include <mutex>
#include <vector>

namespace platform {

class VpnPacketBufferPool {
public:
    // Beyond this many buffers in use at once, new ones are handed out without being kept, so a
    // burst that holds on to its buffers does not keep the memory for ever.
    static constexpr std::size_t kDefaultLimit = 4096;

    explicit VpnPacketBufferPool(std::size_t capacity, std::size_t limit = kDefaultLimit);
    VpnPacketBufferPool(const VpnPacketBufferPool&) = delete;
    VpnPacketBufferPool& operator=(const VpnPacketBufferPool&) = delete;

    // A buffer of the pool's capacity and length 0 that no one else holds.
    VpnPacketBufferPtr take();

    std::size_t capacity() const;
    // Buffers taken from now on have this capacity; the kept ones, when of another capacity, are
    // forgotten (their holders keep them for as long as they like).
    void setCapacity(std::size_t capacity);
    // How many buffers the pool keeps.
    std::size_t kept() const;
    // How many buffers were ever taken.
    std::size_t taken() const;

private:
    mutable std::mutex m_mutex;
    std::size_t m_capacity;
    const std::size_t m_limit;
    std::vector<VpnPacketBufferPtr> m_buffers;
    std::size_t m_cursor = 0;
    std::size_t m_taken = 0;  // where the last buffer was found: the next free one is usually after it
};

} // namespace platform
