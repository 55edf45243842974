#pragma once
// Packet buffers of one capacity, handed out again once every other holder has dropped them: a
// warm data path takes its buffers without allocating. Safe to use from any thread; a buffer may
// be dropped on any thread, also after the pool has gone.
//
// Kept buffers wait on a free list that the last holder's drop refills under the pool's lock, so
// a take and a drop cost the same whatever the number of buffers. The room for each hand-out's
// shared_ptr bookkeeping is kept on a second free list: once warm, nothing is allocated.

#include "platform/VpnPacketBuffer.h"

#include <cstddef>
#include <memory>

namespace platform {

namespace detail {
struct PacketBufferPoolState;
}

class VpnPacketBufferPool {
public:
    // Beyond this many buffers in use at once, new ones are handed out without being kept, so a
    // burst that holds on to its buffers does not keep the memory for ever.
    static constexpr std::size_t kDefaultLimit = 4096;

    explicit VpnPacketBufferPool(std::size_t capacity, std::size_t limit = kDefaultLimit);
    // Frees the waiting buffers; those still held are freed when dropped.
    ~VpnPacketBufferPool();
    VpnPacketBufferPool(const VpnPacketBufferPool&) = delete;
    VpnPacketBufferPool& operator=(const VpnPacketBufferPool&) = delete;

    // A buffer of the pool's capacity and length 0 that no one else holds.
    VpnPacketBufferPtr take();

    std::size_t capacity() const;
    // Buffers taken from now on have this capacity; the kept ones, when of another capacity, are
    // forgotten (their holders keep them for as long as they like).
    void setCapacity(std::size_t capacity);
    // How many buffers the pool keeps, held or waiting.
    std::size_t kept() const;
    // How many buffers were ever taken.
    std::size_t taken() const;

private:
    // Shared with every buffer handed out, which returns to it when dropped.
    std::shared_ptr<detail::PacketBufferPoolState> m_state;
};

} // namespace platform
