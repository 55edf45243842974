// A connection's output buffer: bytes come out in order however they are taken, a drained buffer
// gives back what a download made it grow to, and a busy one that never drains stays bounded.

#include "OutputBuffer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using orvgw::OutputBuffer;

std::string pattern(std::size_t n, std::size_t from = 0)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (from + i) % 26);
    return s;
}

// Takes up to chunk bytes at a time until empty; what came out.
std::string drain(OutputBuffer& b, std::size_t chunk)
{
    std::string out;
    while (!b.empty()) {
        const std::size_t n = std::min(chunk, b.pending());
        out.append(b.data(), n);
        b.consumed(n);
    }
    return out;
}

TEST(OutputBuffer, ADrainedPeakIsGivenBack)
{
    struct Case {
        std::size_t peak;
        std::size_t chunk;  // what the socket takes per write
    };
    for (const Case c : {Case{1 << 20, 16384}, Case{1 << 20, 1 << 20}, Case{300000, 7}, Case{100, 3}}) {
        SCOPED_TRACE(testing::Message() << c.peak << " bytes taken " << c.chunk << " at a time");
        OutputBuffer b;
        b.tail() += pattern(c.peak);
        ASSERT_EQ(drain(b, c.chunk), pattern(c.peak));
        EXPECT_TRUE(b.empty());
        EXPECT_LE(b.capacity(), OutputBuffer::kKeptCapacity);
        // Still usable afterwards.
        b.tail() += "next";
        EXPECT_EQ(drain(b, 2), "next");
    }
}

TEST(OutputBuffer, SmallRepliesKeepTheirCapacity)
{
    OutputBuffer b;
    b.tail() += pattern(4000);
    const std::size_t grown = b.capacity();
    drain(b, 1000);
    EXPECT_EQ(b.capacity(), grown) << "a small buffer is kept for the next reply";
}

TEST(OutputBuffer, ABusyBufferThatNeverDrainsStaysBounded)
{
    // The writer adds as much as the socket takes, with some always left over: the sent front must
    // be dropped, or the buffer would hold everything ever sent.
    OutputBuffer b;
    std::string sent;
    std::size_t added = 0;
    b.tail() += pattern(5000);
    added += 5000;
    for (int round = 0; round < 2000; ++round) {
        b.tail() += pattern(3000, added);
        added += 3000;
        const std::size_t n = 3000;
        sent.append(b.data(), n);
        b.consumed(n);
        ASSERT_FALSE(b.empty());
        ASSERT_LE(b.capacity(), 4 * OutputBuffer::kCompactAfter) << "round " << round;
    }
    sent += drain(b, 4096);
    EXPECT_EQ(sent, pattern(added));
}

TEST(OutputBuffer, ClearDropsWhatWaitsAndItsMemory)
{
    OutputBuffer b;
    b.tail() += pattern(1 << 20);
    b.consumed(10);
    b.clear();
    EXPECT_TRUE(b.empty());
    EXPECT_LE(b.capacity(), OutputBuffer::kKeptCapacity);
}

} // namespace
