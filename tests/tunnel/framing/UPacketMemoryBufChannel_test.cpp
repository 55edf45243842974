/*
 * Tests UPacketMemoryBufChannel, which holds two in-memory packet queues. Egress packets enter
 * through Write and writeGathered and leave through getEgressPacket; ingress packets enter through
 * putIngressPacket and leave through Read. The tests check that each write becomes one whole
 * packet, and that getEgressPacket never splits a packet but reports the size it needs. They also
 * check that reused packet buffers carry exactly their new bytes. The
 * MemoryBufChannelPreserverPacketsBoundary property decides whether a short Read drops the rest of
 * a packet or leaves it for the next Read, and the tests pin down how each form of setProperties
 * reads it. Open, Close, isAvailable and the log lines caught by ScopedLogCapture are checked as
 * well.
 */
#include "LogCapture.h"
#include "UPacketMemoryBufChannel.h"
#include "UException.h"
#include "Utf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

// n bytes counting up from first and wrapping at 256, since the values are unsigned char; for
// example, bytes(3, 254) gives 254, 255, 0.
std::vector<unsigned char> bytes(int n, int first = 0)
{
    std::vector<unsigned char> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), static_cast<unsigned char>(first));
    return v;
}

TEST(UPacketMemoryBufChannel, EachWriteIsOneEgressPacket)
{
    UPacketMemoryBufChannel channel;
    const auto a = bytes(100), b = bytes(200, 7);
    // Write takes an offset, here 0, and returns the number of bytes queued.
    EXPECT_EQ(channel.Write(a.data(), 0, 100), 100);
    UAutoRefPtr<UXBuf> buffer = UXBuf::create();
    buffer->copyBufToTail(b.data(), 200);
    EXPECT_EQ(channel.Write(buffer), 200);
    EXPECT_EQ(buffer->getTotalLength(), 200);  // the caller's buffer is left as it was

    unsigned char out[1500];
    // Each getEgressPacket call returns one packet's length, in queue order; 0 means the queue is
    // empty.
    ASSERT_EQ(channel.getEgressPacket(out, sizeof out), 100);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), out));
    ASSERT_EQ(channel.getEgressPacket(out, sizeof out), 200);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), out));
    EXPECT_EQ(channel.getEgressPacket(out, sizeof out), 0);
}

TEST(UPacketMemoryBufChannel, GatheredWriteIsOneEgressPacketOfTheJoinedBytes)
{
    const struct {
        int head;
        int body;
    } cases[] = {{5, 1400}, {4, 0}, {0, 7}, {1500, 1500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.head << " + " << c.body);
        const auto head = bytes(c.head, 1), body = bytes(c.body, 9);
        std::vector<unsigned char> joined(head);
        joined.insert(joined.end(), body.begin(), body.end());
        UPacketMemoryBufChannel channel;
        // The same bytes are queued once by Write and once gathered, so both packets must come out
        // equal to joined.
        EXPECT_EQ(channel.Write(joined.data(), 0, static_cast<int>(joined.size())), c.head + c.body);
        EXPECT_EQ(channel.writeGathered(head.data(), c.head, body.data(), c.body), c.head + c.body);
        EXPECT_EQ(channel.egressCount(), 2);
        std::vector<unsigned char> out[2];
        for (auto& o : out) {
            o.assign(4000, 0);
            o.resize(static_cast<std::size_t>(channel.getEgressPacket(o.data(), 4000)));
        }
        EXPECT_EQ(out[0], joined);
        EXPECT_EQ(out[1], joined);
    }

    // As Write of bad arguments: raised, nothing queued.
    UPacketMemoryBufChannel channel;
    const auto head = bytes(5);
    // A null body with a positive length is refused with UException before anything is queued.
    EXPECT_THROW(channel.writeGathered(head.data(), 5, nullptr, 3), UException);
    EXPECT_EQ(channel.egressCount(), 0);
}

// Too small a buffer never cuts a packet: the result is the size needed, the packet stays queued.
TEST(UPacketMemoryBufChannel, EgressPacketIsNeverCut)
{
    struct Case {
        const char* name;
        int packet;
        bool nullOut;
        int capacity;
        int result;
        bool fetched;  // copied and removed from the queue
    } cases[] = {
        {"room for more", 100, false, 150, 100, true},
        {"exact fit", 100, false, 100, 100, true},
        {"one byte short", 100, false, 99, 100, false},
        {"half", 100, false, 50, 100, false},
        {"no room", 100, false, 0, 100, false},
        {"negative room", 100, false, -1, 100, false},
        {"asking the size", 3000, true, 0, 3000, false},
        {"null buffer with a capacity", 10, true, 100, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Captures log output so the too-small-buffer warning can be matched exactly.
        testsupport::ScopedLogCapture capture(2);
        UPacketMemoryBufChannel channel;
        const auto a = bytes(c.packet, 1), b = bytes(5, 10);
        channel.Write(a.data(), 0, c.packet);
        channel.Write(b.data(), 0, 5);
        // The buffer is one byte longer than the capacity and filled with 0xEE, so a write past
        // the packet, or a copy made when the packet was refused, would show.
        std::vector<unsigned char> out(static_cast<std::size_t>(std::max(c.capacity, 0)) + 1, 0xEE);
        // The result is the packet size whether or not the packet was copied: 100 for a capacity
        // of 99, 0 or -1, and 3000 for a null buffer.
        EXPECT_EQ(channel.getEgressPacket(c.nullOut ? nullptr : out.data(), c.capacity), c.result);
        // A refused call leaves both packets queued; a fetched one leaves only the 5-byte packet.
        EXPECT_EQ(channel.egressCount(), c.fetched ? 1 : 2);
        if (c.fetched) {
            EXPECT_TRUE(std::equal(a.begin(), a.end(), out.begin()));
            EXPECT_EQ(out[static_cast<std::size_t>(c.packet)], 0xEE) << "nothing written past the packet";
            EXPECT_TRUE(capture.lines().empty());
        } else {
            EXPECT_EQ(out, std::vector<unsigned char>(out.size(), 0xEE)) << "nothing copied";
            // The warning gives the capacity and then the packet size, for example "-1, 100".
            EXPECT_TRUE(capture.contains("buffer too small for the packet, left queued, " + std::to_string(c.capacity) +
                                         ", " + std::to_string(c.packet) + "\n"));
            // Whole with a buffer of the size reported.
            std::vector<unsigned char> whole(static_cast<std::size_t>(c.result));
            ASSERT_EQ(channel.getEgressPacket(whole.data(), c.result), c.packet);
            EXPECT_EQ(whole, a);
        }
        // The 5-byte packet behind it must still come out whole and in order after the refusals.
        unsigned char rest[5];
        EXPECT_EQ(channel.getEgressPacket(rest, 5), 5);
        EXPECT_TRUE(std::equal(b.begin(), b.end(), rest));
        EXPECT_EQ(channel.getEgressPacket(nullptr, 0), 0);  // empty queue
    }
}

// Packet buffers are reused once their bytes are taken; a reused one must carry exactly its new
// packet, whatever the sizes before it, and one handed out to a reader is never reused under it.
TEST(UPacketMemoryBufChannel, ReusedPacketBuffersCarryExactlyTheirPacket)
{
    UPacketMemoryBufChannel channel;
    channel.Open();
    std::mt19937 rng(7);
    std::vector<std::vector<unsigned char>> expectedEgress, expectedIngress;
    std::size_t egressDone = 0, ingressDone = 0;
    std::vector<unsigned char> out(20000);
    // 3000 rounds mix egress and ingress writes, so buffers of many sizes are freed and reused.
    for (int round = 0; round < 3000; ++round) {
        // Sizes across the chunk capacities, now and then larger than any pooled chunk.
        const int size = round % 97 == 0 ? 17000 + round % 5 : static_cast<int>(rng() % 3100) + 1;
        const auto packet = bytes(size, round);
        // A head of 0 to 5 bytes, clamped to the packet size, with the rest of the packet as the
        // body.
        const int headLength = static_cast<int>(rng() % 6);
        if (rng() % 2) {
            channel.writeGathered(packet.data(), std::min(headLength, size), packet.data() + std::min(headLength, size),
                                  size - std::min(headLength, size));
            expectedEgress.push_back(packet);
        } else {
            channel.putIngressPacket(packet.data(), size);
            expectedIngress.push_back(packet);
        }
        // Drain at varying depths, so that buffers go back to the pool in varying order.
        while (channel.egressCount() > static_cast<int>(rng() % 4)) {
            const int n = channel.getEgressPacket(out.data(), static_cast<int>(out.size()));
            // Each packet must come out in order and exactly as written, with n taken from the
            // call's result.
            ASSERT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + n), expectedEgress[egressDone++]) << round;
        }
        while (channel.ingressCount() > static_cast<int>(rng() % 4)) {
            const int n = channel.Read(out.data(), static_cast<int>(out.size()));
            ASSERT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + n), expectedIngress[ingressDone++]) << round;
        }
    }

    // Handed over: stays the reader's, unchanged by the packets that follow.
    while (channel.ingressCount() > 0)
        channel.Read(out.data(), static_cast<int>(out.size()));
    while (channel.egressCount() > 0)
        channel.getEgressPacket(out.data(), static_cast<int>(out.size()));
    const auto mine = bytes(700, 3);
    channel.putIngressPacket(mine.data(), 700);
    UAutoRefPtr<UXBuf> held;
    // The buffer taken here is held through the ten rounds below, in which 700-byte packets of the
    // same size pass through both queues.
    ASSERT_EQ(channel.Read(held, 0), 700);
    for (int i = 0; i < 10; ++i) {
        const auto other = bytes(700, 100 + i);
        channel.putIngressPacket(other.data(), 700);
        channel.Write(other.data(), 0, 700);
        ASSERT_EQ(channel.Read(out.data(), 700), 700);
        ASSERT_EQ(channel.getEgressPacket(out.data(), 700), 700);
    }
    std::vector<unsigned char> heldBytes(700);
    ASSERT_EQ(held->extractToBuf(heldBytes.data(), 700), 700);
    // The held bytes must still be the ones first put in, not those of a later packet.
    EXPECT_EQ(heldBytes, mine);
}

TEST(UPacketMemoryBufChannel, KeptBoundariesDropTheRestOfAPacket)
{
    testsupport::ScopedLogCapture capture(2);
    UPacketMemoryBufChannel channel;
    UPropertyList props;
    channel.setProperties(props);  // absent: boundaries kept
    channel.Open();
    const auto first = bytes(30), second = bytes(5, 100);
    channel.putIngressPacket(first.data(), 30);
    channel.putIngressPacket(second.data(), 5);
    unsigned char out[10];
    // A 10-byte Read of the 30-byte packet returns 10 and logs the 20 bytes left over, which are
    // dropped; the next Read starts on the second packet.
    EXPECT_EQ(channel.Read(out, 10), 10);
    EXPECT_TRUE(capture.contains("incomplete read of a packet, dropped bytes, 20\n"));
    EXPECT_EQ(channel.Read(out, 10), 5);
    EXPECT_EQ(out[0], 100);
    // Returns 0 once the ingress queue is empty.
    EXPECT_EQ(channel.Read(out, 10), 0);
}

TEST(UPacketMemoryBufChannel, UnkeptBoundariesReadAPacketInPieces)
{
    UPacketMemoryBufChannel channel;
    UPropertyList props;
    // Setting the property to 0 turns boundaries off.
    props.setValue(u"MemoryBufChannelPreserverPacketsBoundary", u"0");
    channel.setProperties(props);
    const auto packet = bytes(30);
    channel.putIngressPacket(packet.data(), 30);
    unsigned char out[10];
    // Three 10-byte Reads take the 30-byte packet in order, starting at bytes 0, 10 and 20.
    for (int piece = 0; piece < 3; ++piece) {
        ASSERT_EQ(channel.Read(out, 10), 10);
        EXPECT_EQ(out[0], piece * 10);
    }
    EXPECT_EQ(channel.Read(out, 10), 0);
    UPropertyList published;
    // getProperties returns -1 here, yet it still fills in the current setting as "0".
    EXPECT_EQ(channel.getProperties(published), -1);
    EXPECT_EQ(u8(published.getValue(u"MemoryBufChannelPreserverPacketsBoundary")), "0");
}

TEST(UPacketMemoryBufChannel, PropertyReadingRules)
{
    struct Case {
        const char16_t* value;  // null: key absent
        // mode is passed as setProperties' second argument; before and after are the published
        // setting, with 1 meaning boundaries are kept.
        int mode;
        int before;
        int after;
    } cases[] = {
        {nullptr, 1, 0, 1},   // absent counts as 1
        {u"junk", 1, 0, 1},   // unparsable counts as 1
        {u"2", 1, 1, 0},      // only exactly 1 keeps boundaries
        {nullptr, 0, 0, 0},   // other modes: only a present key changes it
        {u"junk", 0, 1, 0},   // ... and there unparsable counts as 0
        {u"1", 0, 0, 1},
    };
    for (const Case& c : cases) {
        UPacketMemoryBufChannel channel;
        UPropertyList setup;
        setup.setValue(u"MemoryBufChannelPreserverPacketsBoundary", c.before ? u"1" : u"0");
        // The one-argument form sets the starting value.
        channel.setProperties(setup);
        UPropertyList props;
        if (c.value)
            props.setValue(u"MemoryBufChannelPreserverPacketsBoundary", c.value);
        // setProperties returns 0 in every case, even for an unparsable value.
        EXPECT_EQ(channel.setProperties(props, c.mode), 0);
        UPropertyList published;
        channel.getProperties(published);
        EXPECT_EQ(u8(published.getValue(u"MemoryBufChannelPreserverPacketsBoundary")), c.after ? "1" : "0")
            << (c.value ? u8(c.value) : "absent") << " mode " << c.mode;
    }
}

// Both forms read the value by the same number rule; they differ only in what a missing or bad value
// does: configuring the channel it keeps the default (boundaries kept), passed down from above a
// missing key changes nothing and a bad value turns them off.
TEST(UPacketMemoryBufChannel, BothPropertyFormsReadAValueAlike)
{
    // Unchanged means the result equals the starting setting; Swapped means it is the opposite of
    // it.
    enum class Boundaries { Kept, Dropped, Unchanged, Swapped };
    struct Case {
        const char16_t* value;  // null: key absent
        Boundaries configured;  // setProperties(props), setProperties(props, 1)
        Boundaries passedDown;  // setProperties(props, 0), and any mode but 1
    };
    using B = Boundaries;
    // Leading spaces, leading zeros and a plus sign still read as 1, while a value past the 32-bit
    // range is not wrapped around to 1.
    const Case cases[] = {
        {u"1", B::Kept, B::Kept},
        {u" 1 ", B::Kept, B::Kept},
        {u"01", B::Kept, B::Kept},
        {u"+1", B::Kept, B::Kept},
        {u"0", B::Dropped, B::Dropped},
        {u"2", B::Dropped, B::Dropped},
        {u"-1", B::Dropped, B::Dropped},
        {u"yes", B::Kept, B::Dropped},
        {u"", B::Kept, B::Dropped},
        {u"1x", B::Kept, B::Dropped},
        {u"4294967297", B::Kept, B::Dropped},
        {nullptr, B::Kept, B::Unchanged},
    };
    const char16_t* const key = u"MemoryBufChannelPreserverPacketsBoundary";
    // The setting after the form read the value, having been kept or not before.
    auto keptAfter = [&](const char16_t* value, int mode, bool before) {
        UPacketMemoryBufChannel channel;
        UPropertyList setup;
        setup.setValue(key, before ? u"1" : u"0");
        channel.setProperties(setup);
        UPropertyList props;
        if (value)
            props.setValue(key, value);
        // A negative mode selects the one-argument form of setProperties.
        EXPECT_EQ(mode < 0 ? channel.setProperties(props) : channel.setProperties(props, mode), 0);
        UPropertyList published;
        channel.getProperties(published);
        return u8(published.getValue(key)) == "1";
    };
    // Runs the form from both starting settings. The same result both times means the value
    // decided it; a result equal to the start means the form left the setting alone.
    auto outcome = [&](const char16_t* value, int mode) {
        const bool fromKept = keptAfter(value, mode, true);
        const bool fromDropped = keptAfter(value, mode, false);
        if (fromKept == fromDropped)
            return fromKept ? B::Kept : B::Dropped;
        return fromKept ? B::Unchanged : B::Swapped;
    };
    for (const Case& c : cases) {
        const std::string value = c.value ? "\"" + u8(c.value) + "\"" : "absent";
        // The one-argument form and mode 1 must behave alike.
        for (const int mode : {-1, 1})
            EXPECT_EQ(outcome(c.value, mode), c.configured) << value << ", mode " << mode;
        // Modes 0 and 2 must behave alike, so a mode other than 1 is handled as passed down.
        for (const int mode : {0, 2})
            EXPECT_EQ(outcome(c.value, mode), c.passedDown) << value << ", mode " << mode;
    }
}

TEST(UPacketMemoryBufChannel, AvailabilityAndOpenCloseSemantics)
{
    // Captures log lines so the not-open and empty-buffer messages can be matched.
    testsupport::ScopedLogCapture capture(48);
    UPacketMemoryBufChannel channel;
    // isAvailable gives -1 while closed, 0 when open with nothing to read, and 1 with a packet
    // queued.
    EXPECT_EQ(channel.isAvailable(0), -1);
    EXPECT_TRUE(capture.contains("is not open"));
    const auto p = bytes(8);
    channel.putIngressPacket(p.data(), 8);  // allowed while closed
    channel.Open();                          // closed -> open empties the queues
    EXPECT_EQ(channel.isAvailable(0), 0);
    channel.putIngressPacket(p.data(), 8);
    channel.Write(p.data(), 0, 8);
    EXPECT_EQ(channel.isAvailable(0), 1);
    channel.Open();  // already open: queues kept
    EXPECT_EQ(channel.ingressCount(), 1);
    EXPECT_EQ(channel.egressCount(), 1);
    UAutoRefPtr<UXBuf> packet;
    // The one ingress packet is taken; a second Read on the empty queue returns 0 and logs.
    EXPECT_EQ(channel.Read(packet, 0), 8);
    EXPECT_EQ(channel.isAvailable(0), 0);
    EXPECT_EQ(channel.Read(packet, 0), 0);
    EXPECT_TRUE(capture.contains("buffer is empty, exit"));
    channel.Close();
    // Close empties the egress queue.
    EXPECT_EQ(channel.egressCount(), 0);
    // isConnected stays 1 after Close, and getType reports 15.
    EXPECT_EQ(channel.isConnected(), 1);
    EXPECT_EQ(channel.getType(), 15);
}

TEST(UPacketMemoryBufChannel, WriteOfANullBufferRaises)
{
    testsupport::ScopedLogCapture capture(1);
    UPacketMemoryBufChannel channel;
    UAutoRefPtr<UXBuf> none;
    // A null UXBuf is refused with UException, and nothing is queued.
    EXPECT_THROW(channel.Write(none), UException);
    EXPECT_EQ(channel.egressCount(), 0);
}

} // namespace
