#pragma once
// Bottom of the tunnel stack when the host owns the outer socket: two in-memory packet queues.
// Ingress: blocks received from the network, put by the host, read by the channels above.
// Egress: packets written by the channels above, fetched by the host and sent.
// One queued UXBuf is one packet. The queues are under a lock of their own: the host may put and
// fetch packets on one thread while the stack reads and writes on another, and Close (which
// empties them) may come from any thread.
// As an IUGatherWriter it makes one packet of two parts with no joining copy.

#include "IUChannelImpl.h"
#include "IUGatherWriter.h"

#include <deque>
#include <mutex>

class UPacketMemoryBufChannel : public IUChannelImpl, public IUGatherWriter {
public:
    UPacketMemoryBufChannel() : IUChannelImpl(nullptr) {}
    ~UPacketMemoryBufChannel() override;

    int getType() override { return U_CHANNEL_PACKET_MEMORY; }
    int Open() override;
    int Close() override;
    // Hands over the oldest ingress packet (maxLength is not used); 0 when there is none.
    int Read(UAutoRefPtr<UXBuf>& buffer, int maxLength) override;
    // Reads from the current ingress packet; with boundaries kept, what does not fit is dropped.
    int Read(unsigned char* data, int length) override;
    // Queues a copy of the buffer as one egress packet; the caller's buffer is left as it was.
    int Write(UAutoRefPtr<UXBuf>& buffer) override;
    int Write(const unsigned char* data, int offset, int length) override;
    // One egress packet of head then body, as Write of the joined bytes.
    int writeGathered(const std::uint8_t* head, int headLength, const std::uint8_t* body, int bodyLength) override;
    int isAvailable(int timeoutMs) override;
    int isConnected() override { return 1; }
    int setProperties(UPropertyList& properties, int mode) override;
    int setProperties(UPropertyList& properties) override;
    int getProperties(UPropertyList& properties) override;

    void putIngressPacket(const unsigned char* data, int length);
    // Copies the oldest egress packet (truncated to maxLength, the rest lost); 0 when none.
    int getEgressPacket(unsigned char* out, int maxLength);

    int egressCount() const
    {
        std::lock_guard lock(m_queueMutex);
        return static_cast<int>(m_egress.size());
    }
    int ingressCount() const
    {
        std::lock_guard lock(m_queueMutex);
        return static_cast<int>(m_ingress.size());
    }

private:
    void clearQueues() noexcept;  // with m_queueMutex held

    mutable std::mutex m_queueMutex;  // guards the queues, m_current and m_preserveBoundaries
    std::deque<UAutoRefPtr<UXBuf>> m_egress;
    std::deque<UAutoRefPtr<UXBuf>> m_ingress;
    UAutoRefPtr<UXBuf> m_current;
    int m_preserveBoundaries = 1;
};
