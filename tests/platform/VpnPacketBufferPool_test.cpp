// The packet-buffer pool both channels hand their buffers out of.

#include "platform/VpnPacketBufferPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using platform::VpnPacketBufferPool;
using platform::VpnPacketBufferPtr;

// take hands out an empty buffer with the pool's capacity. kept counts the buffers the pool has
// made and keeps for reuse, and taken counts every take.
TEST(VpnPacketBufferPool, BuffersHaveThePoolsCapacityAndComeBackOnlyWhenDropped)
{
    VpnPacketBufferPool pool(1500);
    EXPECT_EQ(pool.capacity(), 1500u);

    VpnPacketBufferPtr first = pool.take();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->capacity(), 1500u);
    EXPECT_EQ(first->length(), 0u);
    first->setLength(1400);

    // Held: the next take must not hand it out again.
    VpnPacketBufferPtr second = pool.take();
    // A buffer still held is never handed out again, so the second take makes a new buffer and
    // kept rises to 2.
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(pool.kept(), 2u);

    // Dropped: handed out again, emptied, and nothing new is kept.
    platform::VpnPacketBuffer* const firstAddress = first.get();
    first.reset();
    // The dropped buffer is the next one handed out, with its length reset from 1400 to 0, and no
    // third buffer is made.
    VpnPacketBufferPtr again = pool.take();
    EXPECT_EQ(again.get(), firstAddress);
    EXPECT_EQ(again->length(), 0u);
    EXPECT_EQ(pool.kept(), 2u);
    EXPECT_EQ(pool.taken(), 3u);
}

TEST(VpnPacketBufferPool, NewCapacityForgetsTheKeptBuffersButNotTheirHolders)
{
    VpnPacketBufferPool pool(512);
    VpnPacketBufferPtr held = pool.take();
    held->setLength(512);
    { VpnPacketBufferPtr dropped = pool.take(); }

    const std::size_t keptBefore = pool.kept();
    // Setting the capacity the pool already has keeps its buffers. A new capacity discards all
    // kept buffers, while taken keeps counting.
    pool.setCapacity(pool.capacity());
    EXPECT_EQ(pool.kept(), keptBefore) << "the same capacity keeps the warm buffers";
    pool.setCapacity(9000);
    EXPECT_EQ(pool.capacity(), 9000u);
    EXPECT_EQ(pool.kept(), 0u);
    EXPECT_EQ(pool.taken(), 2u) << "the count goes on across capacities";
    // Each take after the change makes a buffer of the new capacity; the buffer still held keeps
    // its old capacity and length.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(pool.take()->capacity(), 9000u);
    // The buffer taken before is its holder's, untouched.
    EXPECT_EQ(held->capacity(), 512u);
    EXPECT_EQ(held->length(), 512u);
}

TEST(VpnPacketBufferPool, BuffersBeyondTheLimitAreHandedOutButNotKept)
{
    // The second argument limits the kept buffers to 2: all five takes get distinct buffers, but
    // only two are kept.
    VpnPacketBufferPool pool(64, 2);
    std::vector<VpnPacketBufferPtr> held;
    for (int i = 0; i < 5; ++i)
        held.push_back(pool.take());
    EXPECT_EQ(pool.kept(), 2u);
    std::set<platform::VpnPacketBuffer*> distinct;
    for (const VpnPacketBufferPtr& buffer : held)
        distinct.insert(buffer.get());
    EXPECT_EQ(distinct.size(), 5u);

    // Once all are dropped, the kept two serve a steady one-at-a-time use.
    held.clear();
    std::set<platform::VpnPacketBuffer*> reused;
    // Each temporary is dropped at the end of its statement, so every take can reuse a kept buffer
    // and at most two addresses appear.
    for (int i = 0; i < 6; ++i)
        reused.insert(pool.take().get());
    EXPECT_EQ(pool.kept(), 2u);
    EXPECT_LE(reused.size(), 2u);
}

TEST(VpnPacketBufferPool, ABufferHeldAcrossACapacityChangeIsNotHandedOutAgain)
{
    VpnPacketBufferPool pool(512);
    VpnPacketBufferPtr old = pool.take();
    pool.setCapacity(9000);
    // Dropped after the change, the 512-byte buffer is not taken back. The three later takes all
    // get 9000-byte buffers, and kept counts only those three.
    old.reset();

    // The old buffer's memory may be reused for a new one: its capacity tells them apart.
    std::vector<VpnPacketBufferPtr> fresh;
    for (int i = 0; i < 3; ++i) {
        fresh.push_back(pool.take());
        EXPECT_EQ(fresh.back()->capacity(), 9000u);
    }
    EXPECT_EQ(pool.kept(), 3u);
}

TEST(VpnPacketBufferPool, ABufferDroppedOnAnotherThreadComesBack)
{
    VpnPacketBufferPool pool(256);
    VpnPacketBufferPtr buffer = pool.take();
    std::memset(buffer->data(), 0x5A, 256);
    buffer->setLength(256);
    platform::VpnPacketBuffer* const address = buffer.get();
    // The buffer is moved into the thread and dropped there; the next take on this thread gets the
    // same buffer back, emptied.
    std::thread([held = std::move(buffer)]() mutable { held.reset(); }).join();

    VpnPacketBufferPtr again = pool.take();
    EXPECT_EQ(again.get(), address);
    EXPECT_EQ(again->length(), 0u);
    EXPECT_EQ(pool.kept(), 1u);
}

TEST(VpnPacketBufferPool, BuffersMayOutliveTheirPool)
{
    std::vector<VpnPacketBufferPtr> held;
    {
        VpnPacketBufferPool pool(128);
        for (int i = 0; i < 3; ++i)
            held.push_back(pool.take());
        // Of the three buffers taken, the last goes back into the pool before the pool is
        // destroyed; the other two are still held.
        held.pop_back(); // one waits in the pool when it goes
    }
    // The held buffers stay writable to their full capacity after the pool is gone.
    for (const VpnPacketBufferPtr& buffer : held) {
        std::memset(buffer->data(), 1, buffer->capacity());
        buffer->setLength(buffer->capacity());
        EXPECT_EQ(buffer->length(), 128u);
    }
    // Dropped with the pool gone: the sanitisers see a use after free or a leak if this goes wrong.
    std::thread([&] { held.clear(); }).join();
}

TEST(VpnPacketBufferPool, ABufferHasOneHolderAtATimeAcrossThreads)
{
    VpnPacketBufferPool pool(16);
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread writes its own mark into two buffers it holds at once and checks that both
        // still carry it, so a buffer given to two holders shows up as a clash.
        threads.emplace_back([&, t] {
            const auto mark = static_cast<std::uint8_t>(t + 1);
            for (int i = 0; i < kRounds; ++i) {
                VpnPacketBufferPtr a = pool.take();
                VpnPacketBufferPtr b = pool.take();
                std::memset(a->data(), mark, 16);
                std::memset(b->data(), mark, 16);
                a->setLength(16);
                b->setLength(16);
                // Another holder would have written its own mark meanwhile.
                for (int k = 0; k < 16; ++k)
                    if (a->data()[k] != mark || b->data()[k] != mark)
                        clashes.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(clashes.load(), 0);
    // At most two buffers per thread are held at any moment, so the pool should never need more
    // than eight.
    EXPECT_LE(pool.kept(), static_cast<std::size_t>(2 * kThreads));
}

TEST(VpnPacketBufferPool, BuffersTakenOnOneThreadAndDroppedOnAnotherAreReused)
{
    // The packet path's shape: one thread fills buffers, another consumes and drops them.
    VpnPacketBufferPool pool(64);
    constexpr int kPackets = 5000;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<VpnPacketBufferPtr> queue;
    bool done = false;
    std::atomic<int> corrupt{0};
    // Waits until a buffer is queued or the producer is done, then checks that every byte matches
    // the first one. The buffer is dropped outside the lock at the end of each pass.
    std::thread consumer([&] {
        for (;;) {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return done || !queue.empty(); });
            // An empty queue here means done is set, so the consumer stops only after every queued
            // buffer has been checked.
            if (queue.empty())
                return;
            VpnPacketBufferPtr buffer = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            const std::uint8_t mark = buffer->data()[0];
            for (std::size_t k = 0; k < buffer->length(); ++k)
                if (buffer->data()[k] != mark)
                    corrupt.fetch_add(1);
        }
    });
    for (int i = 0; i < kPackets; ++i) {
        VpnPacketBufferPtr buffer = pool.take();
        // A reused buffer must come back with length 0.
        ASSERT_EQ(buffer->length(), 0u);
        // i & 0xFF gives each packet a mark from 0 to 255, which fills all 64 bytes.
        std::memset(buffer->data(), i & 0xFF, 64);
        buffer->setLength(64);
        std::lock_guard lock(mutex);
        queue.push_back(std::move(buffer));
        changed.notify_one();
    }
    {
        std::lock_guard lock(mutex);
        done = true;
        changed.notify_one();
    }
    consumer.join();
    EXPECT_EQ(corrupt.load(), 0);
    EXPECT_EQ(pool.taken(), static_cast<std::size_t>(kPackets));
    // Fewer buffers kept than packets sent shows that dropped buffers were taken again.
    EXPECT_LT(pool.kept(), static_cast<std::size_t>(kPackets)) << "dropped buffers were never reused";
}

} // namespace
