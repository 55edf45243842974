/*
 * Stands in for a transport with two in-memory packet queues. Ingress packets are put in by
 * putIngressPacket and taken by Read. Egress packets are put in by Write and writeGathered and
 * taken by getEgressPacket, peekEgressLength and dropEgressPacket. m_queueMutex guards the queues,
 * the partly read ingress packet, both spare pools and the boundary setting. Emptied packets go
 * back to a pool per direction, so later packets reuse their buffers.
 */
#include "UPacketMemoryBufChannel.h"

#include "IUErrorLog.h"
#include "UConvert.h"


namespace {

// Read by both setProperties overloads and reported by getProperties.
constexpr char16_t kPreserveKey[] = u"MemoryBufChannelPreserverPacketsBoundary";

} // namespace

UPacketMemoryBufChannel::~UPacketMemoryBufChannel()
{
    // Taken so no other thread is inside a queue while it is cleared.
    std::lock_guard lock(m_queueMutex);
    clearQueues();
}

void UPacketMemoryBufChannel::Queue::push(UAutoRefPtr<UXBuf> packet)
{
    const int count = size();
    const int capacity = static_cast<int>(m_slots.size());
    // An empty ring gets 16 slots and a full one doubles. For example, a full 16-slot ring copies
    // its packets from m_head on into slots 0 to 15 of a 32-slot ring.
    if (count == capacity) {
        // Full: unroll into a ring twice the size (a power of two, so positions wrap with a mask).
        std::vector<UAutoRefPtr<UXBuf>> slots(static_cast<std::size_t>(capacity > 0 ? 2 * capacity : 16));
        for (int i = 0; i < count; ++i)
            slots[static_cast<std::size_t>(i)] = std::move(m_slots[static_cast<std::size_t>((m_head + i) & (capacity - 1))]);
        m_slots.swap(slots);
        m_head = 0;
    }
    // The new packet goes count slots after the head, wrapped by the mask.
    m_slots[static_cast<std::size_t>((m_head + count) & (static_cast<int>(m_slots.size()) - 1))] = std::move(packet);
    setCount(count + 1);
}

UAutoRefPtr<UXBuf> UPacketMemoryBufChannel::Queue::pop() noexcept
{
    // Every caller here checks that the queue is not empty before popping.
    UAutoRefPtr<UXBuf> packet = std::move(front());
    m_head = (m_head + 1) & (static_cast<int>(m_slots.size()) - 1);
    setCount(size() - 1);
    return packet;
}

void UPacketMemoryBufChannel::Queue::clear() noexcept
{
    while (size() > 0)
        pop();
    // An emptied queue starts again at slot 0.
    m_head = 0;
}

void* UPacketMemoryBufChannel::ownFace(UChannelFace face)
{
    return face == UChannelFace::GatherWriter ? static_cast<IUGatherWriter*>(this) : nullptr;
}

UAutoRefPtr<UXBuf> UPacketMemoryBufChannel::newPacket(Spare& spare, const std::uint8_t* head, int headLength,
                                                      const std::uint8_t* body, int bodyLength)
{
    const long long length = static_cast<long long>(headLength) + bodyLength;
    // The capacity only grows, doubling until the packet fits; with 1024 and a 3000-byte packet it
    // becomes 4096. Packets over kMaxPooledCapacity leave it unchanged.
    if (length > spare.chunkCapacity && length <= kMaxPooledCapacity) {
        // One capacity for every packet up to the largest seen: pooled chunks fit whatever comes.
        while (spare.chunkCapacity < length)
            spare.chunkCapacity *= 2;
        // Doubling can overshoot the limit, so the capacity is pulled back to it.
        if (spare.chunkCapacity > kMaxPooledCapacity)
            spare.chunkCapacity = kMaxPooledCapacity;
    }
    UAutoRefPtr<UXBuf> packet;
    // A pooled packet is reused before a new one is created.
    if (!spare.pool.empty()) {
        packet = std::move(spare.pool.back());
        spare.pool.pop_back();
    } else {
        packet = UXBuf::create();
    }
    packet->copyBufsToTail(head, headLength, body, bodyLength, spare.chunkCapacity);
    return packet;
}

void UPacketMemoryBufChannel::recycle(Spare& spare, UAutoRefPtr<UXBuf>& packet) noexcept
{
    // Only an emptied packet held by nobody else goes to the pool; any other one, or one past
    // kPoolLimit, is released.
    if (!packet || packet->refCount() != 1 || packet->getTotalLength() != 0 ||
        static_cast<int>(spare.pool.size()) >= kPoolLimit) {
        packet.reset();
        return;
    }
    if (spare.pool.capacity() == 0)
        spare.pool.reserve(kPoolLimit);  // once: the pool never allocates again
    spare.pool.push_back(std::move(packet));
}

void UPacketMemoryBufChannel::clearQueues() noexcept
{
    m_egress.clear();
    m_ingress.clear();
    // A partly read ingress packet is dropped along with the queues.
    m_current.reset();
}

int UPacketMemoryBufChannel::Open()
{
    std::lock_guard lock(m_queueMutex);
    // A second Open keeps the queued packets.
    if (!m_bOpen) {
        clearQueues();
        m_bOpen = 1;
    }
    return 0;
}

int UPacketMemoryBufChannel::Close()
{
    std::lock_guard lock(m_queueMutex);
    clearQueues();
    m_bOpen = 0;
    return 0;
}

int UPacketMemoryBufChannel::Read(UAutoRefPtr<UXBuf>& buffer, int)
{
    std::unique_lock lock(m_queueMutex);
    if (m_ingress.empty()) {
        // Unlocked before logging, so the log line is not written under the queue lock.
        lock.unlock();
        ULOG(2, u"UPacketMemoryBufChannel::Read()", u"buffer is empty, exit");
        return 0;
    }
    buffer = m_ingress.pop();
    // The packet is handed to the caller and never comes back to a pool.
    return buffer->getTotalLength();
}

int UPacketMemoryBufChannel::Read(unsigned char* data, int length)
{
    std::lock_guard lock(m_queueMutex);
    // A finished packet is recycled before the next one is taken.
    if (!m_current || m_current->getTotalLength() == 0) {
        recycle(m_ingressSpare, m_current);
        if (m_ingress.empty())
            return 0;
        m_current = m_ingress.pop();
    }
    const int n = m_current->extractToBuf(data, length);
    const int rest = m_current->getTotalLength();
    // For example, a 1500-byte packet read with length 1000 returns 1000. With boundaries kept,
    // the other 500 bytes are dropped; otherwise they wait for the next Read.
    if (rest > 0 && m_preserveBoundaries) {
        ULOG(2, u"UPacketMemoryBufChannel::Read()", u"incomplete read of a packet, dropped bytes, %d", rest);
        m_current.reset();
    } else if (rest == 0) {
        recycle(m_ingressSpare, m_current);
    }
    return n;
}

int UPacketMemoryBufChannel::Write(UAutoRefPtr<UXBuf>& buffer)
{
    const UXBuf& source = *buffer;  // a null reference raises "pointer is NULL"
    // The caller's packet is copied span by span and left as it was.
    UAutoRefPtr<UXBuf> copy = UXBuf::create();
    source.forEachSpan([&](std::span<const std::uint8_t> bytes) {
        copy->copyBufToTail(bytes.data(), static_cast<int>(bytes.size()));
    });
    const int length = copy->getTotalLength();
    // The copy is made before locking, so the lock covers only the push.
    std::lock_guard lock(m_queueMutex);
    m_egress.push(std::move(copy));
    return length;
}

int UPacketMemoryBufChannel::Write(const unsigned char* data, int offset, int length)
{
    // Straight into one new packet: one copy on the way in.
    std::lock_guard lock(m_queueMutex);
    m_egress.push(newPacket(m_egressSpare, data ? data + offset : nullptr, length, nullptr, 0));
    // Returns the length asked for, not the length of the packet made.
    return length;
}

int UPacketMemoryBufChannel::writeGathered(const std::uint8_t* head, int headLength, const std::uint8_t* body,
                                            int bodyLength)
{
    std::lock_guard lock(m_queueMutex);
    UAutoRefPtr<UXBuf> packet = newPacket(m_egressSpare, head, headLength, body, bodyLength);
    const int length = packet->getTotalLength();
    m_egress.push(std::move(packet));
    return length;
}

int UPacketMemoryBufChannel::isAvailable(int)
{
    if (!m_bOpen) {
        ULOG(48, u"UPacketMemoryBufChannel::isAvailable()", u"is not open");
        return -1;
    }
    std::lock_guard lock(m_queueMutex);
    // Counts the unread rest of a partly read packet as well as queued packets.
    return (m_current && m_current->getTotalLength() > 0) || !m_ingress.empty() ? 1 : 0;
}

int UPacketMemoryBufChannel::setProperties(UPropertyList& properties)
{
    // Configuring the channel: what is not a number keeps the default, boundaries kept.
    const int value = properties.getInt(kPreserveKey, 1);
    std::lock_guard lock(m_queueMutex);
    // Only a value of 1 keeps the boundaries.
    m_preserveBoundaries = value == 1 ? 1 : 0;
    return 0;  // no transport to forward to
}

int UPacketMemoryBufChannel::setProperties(UPropertyList& properties, int mode)
{
    // Mode 1 is treated as configuring the channel directly.
    if (mode == 1)
        return setProperties(properties);
    // Passed down from above: only a key that is there changes the setting, and there anything
    // but 1 turns the boundaries off.
    if (properties.contains(kPreserveKey)) {
        const int value = properties.getInt(kPreserveKey, 0);
        std::lock_guard lock(m_queueMutex);
        m_preserveBoundaries = value == 1 ? 1 : 0;
    }
    return 0;
}

int UPacketMemoryBufChannel::getProperties(UPropertyList& properties)
{
    int preserve = 0;
    {
        std::lock_guard lock(m_queueMutex);
        preserve = m_preserveBoundaries;
    }
    properties.setValue(kPreserveKey, UFormat(u"%u", static_cast<unsigned>(preserve)));
    // The property is set even though -1 is returned.
    return -1;  // there is no transport to forward to
}

void UPacketMemoryBufChannel::putIngressPacket(const unsigned char* data, int length)
{
    std::lock_guard lock(m_queueMutex);
    m_ingress.push(newPacket(m_ingressSpare, data, length, nullptr, 0));
}

int UPacketMemoryBufChannel::getEgressPacket(unsigned char* out, int maxLength)
{
    std::lock_guard lock(m_queueMutex);
    if (m_egress.empty())
        return 0;
    const int length = m_egress.front()->getTotalLength();
    // An empty packet is taken off the queue whatever out and maxLength are.
    if (length > 0 && (!out || maxLength < length)) {
        // Never cut: the caller learns the size and may come back with a larger buffer.
        ULOG(2, u"UPacketMemoryBufChannel::getEgressPacket()", u"buffer too small for the packet, left queued, %d, %d",
             maxLength, length);
        return length;
    }
    UAutoRefPtr<UXBuf> packet = m_egress.pop();
    const int n = length > 0 ? packet->extractToBuf(out, length) : 0;
    // The packet was emptied by extractToBuf, so it can go back to the pool.
    recycle(m_egressSpare, packet);
    return n;
}

int UPacketMemoryBufChannel::peekEgressLength() const
{
    std::lock_guard lock(m_queueMutex);
    return m_egress.empty() ? 0 : m_egress.front()->getTotalLength();
}

int UPacketMemoryBufChannel::dropEgressPacket()
{
    std::lock_guard lock(m_queueMutex);
    if (m_egress.empty())
        return 0;
    UAutoRefPtr<UXBuf> packet = m_egress.pop();
    const int length = packet->getTotalLength();
    // The length is read before recycle, which only pools a packet that is already empty.
    recycle(m_egressSpare, packet);
    return length;
}
