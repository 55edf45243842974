#include "platform/VpnPacketBufferPool.h"

namespace platform {

VpnPacketBufferPool::VpnPacketBufferPool(std::size_t capacity, std::size_t limit)
    : m_capacity(capacity), m_limit(limit)
{
}

VpnPacketBufferPtr VpnPacketBufferPool::take()
{
    std::lock_guard lock(m_mutex);
    ++m_taken;
    const std::size_t count = m_buffers.size();
    for (std::size_t n = 0; n < count; ++n) {
        m_cursor = m_cursor + 1 < count ? m_cursor + 1 : 0;
        // Only the pool holds it. The count is read without ordering; the copy's count update
        // orders this thread after the last holder's writes, so the buffer is touched after it.
        if (m_buffers[m_cursor].use_count() == 1) {
            VpnPacketBufferPtr buffer = m_buffers[m_cursor];
            buffer->setLength(0);
            return buffer;
        }
    }
    auto buffer = std::make_shared<VpnPacketBuffer>(m_capacity);
    if (count < m_limit) {
        m_buffers.push_back(buffer);
        m_cursor = count;
    }
    return buffer;
}

std::size_t VpnPacketBufferPool::capacity() const
{
    std::lock_guard lock(m_mutex);
    return m_capacity;
}

void VpnPacketBufferPool::setCapacity(std::size_t capacity)
{
    std::lock_guard lock(m_mutex);
    if (capacity == m_capacity)
        return; // a Start that changes nothing keeps the warm buffers
    m_capacity = capacity;
    m_buffers.clear();
    m_cursor = 0;
}

std::size_t VpnPacketBufferPool::taken() const
{
    std::lock_guard lock(m_mutex);
    return m_taken;
}

std::size_t VpnPacketBufferPool::kept() const
{
    std::lock_guard lock(m_mutex);
    return m_buffers.size();
}

} // namespace platform
