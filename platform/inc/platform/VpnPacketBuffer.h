#pragma once
// The packet buffers the VPN channel hands out for the data path, and the lists the packet entries
// pass them in. A buffer's storage is fixed when it is made; its length says how much of it holds
// the packet.

#include "platform/ErrorCodes.h"
#include "platform/PlatformException.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

enum class VpnDataPathType : int {
    Send = 0,
    Receive = 1,
};

class VpnPacketBuffer {
public:
    explicit VpnPacketBuffer(std::size_t capacity) : m_bytes(capacity) {}

    std::size_t capacity() const noexcept { return m_bytes.size(); }
    std::size_t length() const noexcept { return m_length; }

    // A length beyond the capacity throws E_INVALIDARG and leaves the length as it was, so a
    // packet is never cut or read past its storage.
    void setLength(std::size_t length)
    {
        if (length > m_bytes.size())
            throw PlatformException(E_INVALIDARG_HR, u"VpnPacketBuffer: length exceeds capacity");
        m_length = length;
    }

    std::uint8_t* data() noexcept { return m_bytes.data(); }
    const std::uint8_t* data() const noexcept { return m_bytes.data(); }

private:
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_length = 0;
};

using VpnPacketBufferPtr = std::shared_ptr<VpnPacketBuffer>;

// A first-in first-out list of packet buffers. Its storage grows as needed and is kept when
// buffers are removed, so a list reused for every call does not allocate in steady state.
// Not synchronised: one packet entry uses a list at a time.
class VpnPacketBufferList {
public:
    void Append(VpnPacketBufferPtr buffer)
    {
        if (m_size == m_ring.size())
            grow();
        m_ring[(m_head + m_size) % m_ring.size()] = std::move(buffer);
        ++m_size;
    }

    // Removes and returns the first buffer; throws E_ILLEGAL_METHOD_CALL when the list is empty.
    VpnPacketBufferPtr RemoveAtBegin()
    {
        if (m_size == 0)
            throw PlatformException(E_ILLEGAL_METHOD_CALL_HR, u"VpnPacketBufferList: the list is empty");
        VpnPacketBufferPtr first = std::move(m_ring[m_head]);
        m_head = (m_head + 1) % m_ring.size();
        --m_size;
        return first;
    }

    std::size_t Size() const noexcept { return m_size; }

    // The buffer at position index (0 is the first); null past the end.
    const VpnPacketBufferPtr& at(std::size_t index) const noexcept
    {
        static const VpnPacketBufferPtr none;
        return index < m_size ? m_ring[(m_head + index) % m_ring.size()] : none;
    }

    void Clear() noexcept
    {
        while (m_size > 0) {
            m_ring[m_head].reset();
            m_head = (m_head + 1) % m_ring.size();
            --m_size;
        }
        m_head = 0;
    }

private:
    void grow()
    {
        std::vector<VpnPacketBufferPtr> bigger(m_ring.empty() ? 16 : m_ring.size() * 2);
        for (std::size_t i = 0; i < m_size; ++i)
            bigger[i] = std::move(m_ring[(m_head + i) % m_ring.size()]);
        m_ring = std::move(bigger);
        m_head = 0;
    }

    std::vector<VpnPacketBufferPtr> m_ring;
    std::size_t m_head = 0;
    std::size_t m_size = 0;
};

} // namespace platform
