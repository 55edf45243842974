#include "UPacketMemoryBufChannel.h"

#include "IUErrorLog.h"
#include "UConvert.h"

#include <algorithm>

namespace {

constexpr char16_t kPreserveKey[] = u"MemoryBufChannelPreserverPacketsBoundary";

} // namespace

UPacketMemoryBufChannel::~UPacketMemoryBufChannel()
{
    std::lock_guard lock(m_queueMutex);
    clearQueues();
}

void UPacketMemoryBufChannel::clearQueues() noexcept
{
    m_egress.clear();
    m_ingress.clear();
    m_current.reset();
}

int UPacketMemoryBufChannel::Open()
{
    std::lock_guard lock(m_queueMutex);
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
        lock.unlock();
        ULOG(2, u"UPacketMemoryBufChannel::Read()", u"buffer is empty, exit");
        return 0;
    }
    buffer = std::move(m_ingress.front());
    m_ingress.pop_front();
    return buffer->getTotalLength();
}

int UPacketMemoryBufChannel::Read(unsigned char* data, int length)
{
    std::lock_guard lock(m_queueMutex);
    if (!m_current || m_current->getTotalLength() == 0) {
        m_current.reset();
        if (m_ingress.empty())
            return 0;
        m_current = std::move(m_ingress.front());
        m_ingress.pop_front();
    }
    const int n = m_current->extractToBuf(data, length);
    const int rest = m_current->getTotalLength();
    if (rest > 0 && m_preserveBoundaries) {
        ULOG(2, u"UPacketMemoryBufChannel::Read()", u"incomplete read of a packet, dropped bytes, %d", rest);
        m_current.reset();
    }
    return n;
}

int UPacketMemoryBufChannel::Write(UAutoRefPtr<UXBuf>& buffer)
{
    const UXBuf& source = *buffer;  // a null reference raises "pointer is NULL"
    UAutoRefPtr<UXBuf> copy = UXBuf::create();
    source.forEachSpan([&](std::span<const std::uint8_t> bytes) {
        copy->copyBufToTail(bytes.data(), static_cast<int>(bytes.size()));
    });
    const int length = copy->getTotalLength();
    std::lock_guard lock(m_queueMutex);
    m_egress.push_back(std::move(copy));
    return length;
}

int UPacketMemoryBufChannel::Write(const unsigned char* data, int offset, int length)
{
    // Straight into one new packet: one copy on the way in.
    UAutoRefPtr<UXBuf> packet = UXBuf::create();
    packet->copyBufToTail(data ? data + offset : nullptr, length);
    std::lock_guard lock(m_queueMutex);
    m_egress.push_back(packet);
    return length;
}

int UPacketMemoryBufChannel::writeGathered(const std::uint8_t* head, int headLength, const std::uint8_t* body,
                                            int bodyLength)
{
    UAutoRefPtr<UXBuf> packet = UXBuf::create();
    packet->copyBufsToTail(head, headLength, body, bodyLength);
    const int length = packet->getTotalLength();
    std::lock_guard lock(m_queueMutex);
    m_egress.push_back(std::move(packet));
    return length;
}

int UPacketMemoryBufChannel::isAvailable(int)
{
    if (!m_bOpen) {
        ULOG(48, u"UPacketMemoryBufChannel::isAvailable()", u"is not open");
        return -1;
    }
    std::lock_guard lock(m_queueMutex);
    return (m_current && m_current->getTotalLength() > 0) || !m_ingress.empty() ? 1 : 0;
}

int UPacketMemoryBufChannel::setProperties(UPropertyList& properties)
{
    int value = 1;
    if (properties.contains(kPreserveKey) && !scanDecimal(properties.getValue(kPreserveKey).view(), value))
        value = 1;
    std::lock_guard lock(m_queueMutex);
    m_preserveBoundaries = value == 1 ? 1 : 0;
    return 0;  // no transport to forward to
}

int UPacketMemoryBufChannel::setProperties(UPropertyList& properties, int mode)
{
    if (mode == 1)
        return setProperties(properties);
    if (properties.contains(kPreserveKey)) {
        int value = 0;
        if (!scanDecimal(properties.getValue(kPreserveKey).view(), value))
            value = 0;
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
    return -1;  // there is no transport to forward to
}

void UPacketMemoryBufChannel::putIngressPacket(const unsigned char* data, int length)
{
    UAutoRefPtr<UXBuf> packet = UXBuf::create();
    packet->copyBufToTail(data, length);
    std::lock_guard lock(m_queueMutex);
    m_ingress.push_back(std::move(packet));
}

int UPacketMemoryBufChannel::getEgressPacket(unsigned char* out, int maxLength)
{
    UAutoRefPtr<UXBuf> packet;
    {
        std::lock_guard lock(m_queueMutex);
        if (m_egress.empty())
            return 0;
        packet = std::move(m_egress.front());
        m_egress.pop_front();
    }
    const int length = packet->getTotalLength();
    const int n = packet->extractToBuf(out, std::min(maxLength, length));
    if (n < length)
        ULOG(2, u"UPacketMemoryBufChannel::getEgressPacket()", u"incomplete read of a packet, %d, %d", n, length);
    return n;
}
