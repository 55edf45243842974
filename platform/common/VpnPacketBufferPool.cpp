#include "platform/VpnPacketBufferPool.h"

#include <cstdint>
#include <mutex>
#include <new>

namespace platform {

namespace {

// Room for one hand-out's shared_ptr control block (its deleter and allocator included).
constexpr std::size_t kBlockBytes = 128;

struct Slot {
    Slot(std::size_t capacity, std::uint64_t generation) : buffer(capacity), generation(generation) {}
    VpnPacketBuffer buffer;
    std::uint64_t generation;  // the capacity period it was made in
    Slot* next = nullptr;
};

union Block {
    Block* next;
    alignas(std::max_align_t) unsigned char bytes[kBlockBytes];
};

// Frees a singly linked list.
template <class Node>
void freeAll(Node* node) noexcept
{
    while (node != nullptr) {
        Node* next = node->next;
        delete node;
        node = next;
    }
}

} // namespace

namespace detail {

struct PacketBufferPoolState {
    PacketBufferPoolState(std::size_t capacity, std::size_t limit) : capacity(capacity), limit(limit) {}
    ~PacketBufferPoolState()
    {
        freeAll(freeSlots);
        freeAll(freeBlocks);
    }
    PacketBufferPoolState(const PacketBufferPoolState&) = delete;
    PacketBufferPoolState& operator=(const PacketBufferPoolState&) = delete;

    // Forgets the waiting slots and makes the held ones stale, so they are freed when dropped.
    Slot* retireLocked() noexcept
    {
        ++generation;
        kept = 0;
        Slot* retired = freeSlots;
        freeSlots = nullptr;
        return retired;
    }

    std::mutex mutex;
    std::size_t capacity;
    const std::size_t limit;
    std::uint64_t generation = 0;
    std::size_t kept = 0;
    std::size_t taken = 0;
    Slot* freeSlots = nullptr;
    Block* freeBlocks = nullptr;
};

} // namespace detail

namespace {

using State = detail::PacketBufferPoolState;

// Puts a dropped buffer back on the free list. The state outlives it: the allocator in the same
// control block holds a reference until the block is given back.
struct ReturnToPool {
    State* state;
    Slot* slot;

    void operator()(VpnPacketBuffer*) const noexcept
    {
        Slot* stale = nullptr;
        {
            std::lock_guard lock(state->mutex);
            if (slot->generation == state->generation) {
                slot->next = state->freeSlots;
                state->freeSlots = slot;
            } else {
                stale = slot;
            }
        }
        delete stale;
    }
};

// Gives shared_ptr its control blocks from the state's block list. A block goes back after the
// control block is destroyed, which may be after the buffer's slot is handed out again: the slot
// and the block are recycled apart for that reason.
template <class T>
struct BlockAllocator {
    using value_type = T;

    explicit BlockAllocator(std::shared_ptr<State> state) noexcept : state(std::move(state)) {}
    template <class U>
    BlockAllocator(const BlockAllocator<U>& other) noexcept : state(other.state)
    {
    }

    static constexpr bool fits = sizeof(T) <= kBlockBytes && alignof(T) <= alignof(std::max_align_t);

    T* allocate(std::size_t n)
    {
        if constexpr (fits) {
            if (n == 1) {
                {
                    std::lock_guard lock(state->mutex);
                    if (Block* block = state->freeBlocks) {
                        state->freeBlocks = block->next;
                        return reinterpret_cast<T*>(block->bytes);
                    }
                }
                return reinterpret_cast<T*>((new Block)->bytes);
            }
        }
        return std::allocator<T>().allocate(n);
    }

    void deallocate(T* p, std::size_t n) noexcept
    {
        if constexpr (fits) {
            if (n == 1) {
                auto* block = reinterpret_cast<Block*>(p);
                std::lock_guard lock(state->mutex);
                block->next = state->freeBlocks;
                state->freeBlocks = block;
                return;
            }
        }
        std::allocator<T>().deallocate(p, n);
    }

    template <class U>
    bool operator==(const BlockAllocator<U>& other) const noexcept
    {
        return state == other.state;
    }

    std::shared_ptr<State> state;
};

} // namespace

VpnPacketBufferPool::VpnPacketBufferPool(std::size_t capacity, std::size_t limit)
    : m_state(std::make_shared<State>(capacity, limit))
{
}

VpnPacketBufferPool::~VpnPacketBufferPool()
{
    Slot* retired = nullptr;
    {
        std::lock_guard lock(m_state->mutex);
        retired = m_state->retireLocked();
    }
    freeAll(retired);
}

VpnPacketBufferPtr VpnPacketBufferPool::take()
{
    Slot* slot = nullptr;
    std::size_t capacity = 0;
    std::uint64_t generation = 0;
    bool keep = false;
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->taken;
        capacity = m_state->capacity;
        generation = m_state->generation;
        slot = m_state->freeSlots;
        if (slot != nullptr) {
            m_state->freeSlots = slot->next;
        } else if (m_state->kept < m_state->limit) {
            ++m_state->kept;
            keep = true;
        }
    }
    if (slot == nullptr && !keep)
        return std::make_shared<VpnPacketBuffer>(capacity);
    if (slot == nullptr) {
        // Made outside the lock; should the capacity change meanwhile, it is stale when dropped.
        try {
            slot = new Slot(capacity, generation);
        } catch (...) {
            std::lock_guard lock(m_state->mutex);
            if (generation == m_state->generation)
                --m_state->kept;
            throw;
        }
    }
    slot->buffer.setLength(0);
    // Should the control block not be had, shared_ptr hands the slot to the deleter: it waits again.
    return VpnPacketBufferPtr(&slot->buffer, ReturnToPool{m_state.get(), slot},
                              BlockAllocator<VpnPacketBuffer>(m_state));
}

std::size_t VpnPacketBufferPool::capacity() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->capacity;
}

void VpnPacketBufferPool::setCapacity(std::size_t capacity)
{
    Slot* retired = nullptr;
    {
        std::lock_guard lock(m_state->mutex);
        if (capacity == m_state->capacity)
            return; // a Start that changes nothing keeps the warm buffers
        m_state->capacity = capacity;
        retired = m_state->retireLocked();
    }
    freeAll(retired);
}

std::size_t VpnPacketBufferPool::taken() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->taken;
}

std::size_t VpnPacketBufferPool::kept() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->kept;
}

} // namespace platform
