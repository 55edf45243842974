// Packet buffers from the recording channel, passed through packet lists as the packet path does,
// cost no heap allocation once warm: every operator new of this program is counted.

#include "RecordingVpnChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

void* allocate(std::size_t size)
{
    if (g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

} // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace platform;

// One round of Encapsulate's shape: 64 packets in, a buffer requested and appended per packet,
// then everything taken off again.
void round(fake::RecordingVpnChannel& channel, VpnPacketBufferList& in, VpnPacketBufferList& out)
{
    for (int i = 0; i < 64; ++i) {
        const VpnDataPathType type = i % 4 ? VpnDataPathType::Send : VpnDataPathType::Receive;
        VpnPacketBufferPtr buffer = channel.RequestVpnPacketBuffer(type);
        buffer->setLength(1400);
        in.Append(std::move(buffer));
    }
    while (in.Size() > 0)
        out.Append(in.RemoveAtBegin());
    out.Clear();
}

TEST(PacketBufferAllocation, SteadyStateRequestsAndListsDoNotAllocate)
{
    fake::RecordingVpnChannel channel;
    VpnPacketBufferList in;
    VpnPacketBufferList out;
    for (int warm = 0; warm < 3; ++warm)
        round(channel, in, out);

    g_allocations = 0;
    g_counting = true;
    for (int i = 0; i < 200; ++i)
        round(channel, in, out);
    g_counting = false;
    EXPECT_EQ(g_allocations.load(), 0) << "allocations in 12,800 buffer requests";
    EXPECT_EQ(channel.packetBufferRequests(VpnDataPathType::Send)
                  + channel.packetBufferRequests(VpnDataPathType::Receive),
              203u * 64u);
}

TEST(PacketBufferAllocation, CountingSeesAFreshBuffer)
{
    // Shows the counter works: a channel's first buffer needs the heap.
    fake::RecordingVpnChannel channel;
    g_allocations = 0;
    g_counting = true;
    VpnPacketBufferPtr buffer = channel.RequestVpnPacketBuffer(VpnDataPathType::Send);
    g_counting = false;
    EXPECT_GT(g_allocations.load(), 0);
}

} // namespace
