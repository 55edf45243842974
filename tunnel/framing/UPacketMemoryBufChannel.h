#pragma once
// Bottom of the tunnel stack when the host owns the outer socket: two in-memory packet queues.
// Ingress: blocks received from the network, put by the host, read by the channels above.
// Egress: packets written by the channels above, fetched by the host and sent.
// One queued UXBuf is one packet. The queues are under a lock of their own: the host may put and
// fetch packets on one thread while the stack reads and writes on another, and Close (which
// empties them) may come from any thread.
// As an IUGatherWriter it makes one packet of two parts with no joining copy.
//
// Steady state costs no heap allocation: a packet's UXBuf goes back to a small pool of its queue
// once its bytes have been taken, keeping its chunk, and every chunk of a queue gets the same
// capacity (the largest packet seen so far, rounded up to a power of two), so a pooled buffer fits
// any later packet. Each queue has its own: blocks read from the network are often far larger
// than the packets written, and need not make every outgoing packet take a block's memory.

#include "IUChannelImpl.h"
#include "IUGatherWriter.h"
#include "UXBuf.h"

#include <atomic>
#include <mutex>
#include <vector>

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
    // The oldest egress packet, never cut:
    //   0                 the egress queue is empty (or the packet is empty);
    //   1 to maxLength    the packet's length: copied to out and removed from the queue;
    //   above maxLength   the packet's length, when out is null or maxLength is smaller: nothing
    //                     is copied and the packet stays queued (fetch it with a larger buffer).
    int getEgressPacket(unsigned char* out, int maxLength);
    // Length of the oldest egress packet without taking it; 0 when the queue is empty.
    int peekEgressLength() const;
    // Removes the oldest egress packet unread; its length, 0 when the queue was empty.
    int dropEgressPacket();
    // Hands the egress packets to take(UXBuf& packet), oldest first, all under one lock: take
    // moves the bytes out (extractToBuf) or leaves them to be dropped. Each packet leaves the
    // queue once take returns; one for which take throws stays queued, untouched if take threw
    // before moving its bytes. take must not call back into this channel.
    template <class Take>
    void takeEgressPackets(Take&& take)
    {
        // Nothing queued costs no lock: the count is read without it. A packet being queued
        // meanwhile is taken by the next call, as one queued just after this one would be.
        if (m_egress.size() == 0)
            return;
        std::lock_guard lock(m_queueMutex);
        while (!m_egress.empty()) {
            take(*m_egress.front());
            UAutoRefPtr<UXBuf> packet = m_egress.pop();
            recycle(m_egressSpare, packet);
        }
    }

    int egressCount() const
    {
        std::lock_guard lock(m_queueMutex);
        return m_egress.size();
    }
    int ingressCount() const
    {
        std::lock_guard lock(m_queueMutex);
        return m_ingress.size();
    }

protected:
    void* ownFace(UChannelFace face) override;

private:
    static constexpr int kPoolLimit = 64;               // empty packet buffers kept for reuse
    static constexpr int kMaxPooledCapacity = 16 * 1024;  // larger packets get a chunk of their own

    // Packets in arrival order: a ring that only grows, so queuing allocates nothing once it has
    // held its most packets. Changed only under m_queueMutex; its size may be read without it.
    class Queue {
    public:
        int size() const noexcept { return m_count.load(std::memory_order_relaxed); }
        bool empty() const noexcept { return size() == 0; }
        UAutoRefPtr<UXBuf>& front() noexcept { return m_slots[static_cast<std::size_t>(m_head)]; }
        const UAutoRefPtr<UXBuf>& front() const noexcept { return m_slots[static_cast<std::size_t>(m_head)]; }
        void push(UAutoRefPtr<UXBuf> packet);
        UAutoRefPtr<UXBuf> pop() noexcept;
        void clear() noexcept;

    private:
        void setCount(int count) noexcept { m_count.store(count, std::memory_order_relaxed); }

        std::vector<UAutoRefPtr<UXBuf>> m_slots;
        int m_head = 0;
        std::atomic<int> m_count{0};  // written under the lock only: a plain store suffices
    };

    // The three below run with m_queueMutex held.
    void clearQueues() noexcept;
    // Emptied packet buffers of one queue, kept for its next packets.
    struct Spare {
        std::vector<UAutoRefPtr<UXBuf>> pool;
        int chunkCapacity = UXBuf::kMinChunkCapacity;
    };

    // An empty buffer for a packet of length bytes (from the pool when there is one), filled.
    UAutoRefPtr<UXBuf> newPacket(Spare& spare, const std::uint8_t* head, int headLength, const std::uint8_t* body,
                                 int bodyLength);
    // Keeps a packet buffer whose bytes have been taken for the next packet, when no one else holds it.
    void recycle(Spare& spare, UAutoRefPtr<UXBuf>& packet) noexcept;

    // Guards the queues, m_current, m_preserveBoundaries and the spare buffers.
    mutable std::mutex m_queueMutex;
    Queue m_egress;
    Queue m_ingress;
    UAutoRefPtr<UXBuf> m_current;
    int m_preserveBoundaries = 1;
    Spare m_egressSpare;
    Spare m_ingressSpare;
};
