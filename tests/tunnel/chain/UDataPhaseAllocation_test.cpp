// The data phase through the whole stack allocates nothing per packet once warm: every heap
// allocation of this program is counted (CountingAllocator.h) while thousands of packets go down
// and up through PPP, the Orv frame packetizer, HTTP, TLS and the packet queues, as the host would
// move them.

#include "CountingAllocator.h"
#include "DataPhaseStack.h"

#include <gtest/gtest.h>

namespace {

using datapath::Bytes;
using datapath::DataPhaseStack;

// IPv4 and IPv6 packets behind their family prefix, of sizes across the chunk sizes, up to the MRU.
std::vector<Bytes> packets()
{
    std::vector<Bytes> out;
    int i = 0;
    for (const int size : {1, 20, 40, 64, 576, 1023, 1024, 1025, 1280, 1400, 1499, 1500, 333, 1100}) {
        for (const bool v6 : {false, true}) {
            Bytes p(4 + static_cast<std::size_t>(size), static_cast<std::uint8_t>(++i));
            p[0] = p[1] = p[2] = 0;
            p[3] = v6 ? 23 : 2;
            p[4] = v6 ? 0x60 : 0x45;
            out.push_back(std::move(p));
        }
    }
    return out;
}

class UDataPhaseAllocation : public testing::TestWithParam<bool> {};

TEST_P(UDataPhaseAllocation, SteadyStateAllocatesNothingPerPacket)
{
    const bool fast = GetParam();
    DataPhaseStack s(fast);
    ASSERT_TRUE(s.open());
    const std::vector<Bytes> in = packets();
    // The host's copy buffers, sized from the largest frame the link can produce.
    Bytes frame(static_cast<std::size_t>(UOrvFramePacketizerChannel::maxFrameSize(1500, 1500, fast)));
    Bytes packet(frame.size());
    long failures = 0;
    long moved = 0;
    // Down through the stack into the egress queue, out as the host sends it, back in as a
    // received block, and up through the stack again: the peer's frame is the client's own.
    const auto roundTrip = [&](const Bytes& p) {
        if (s.top().Write(p.data(), 0, static_cast<int>(p.size())) <= 0)
            ++failures;
        while (s.memory.egressCount() > 0) {
            const int n = s.memory.getEgressPacket(frame.data(), static_cast<int>(frame.size()));
            if (n <= 0 || n > static_cast<int>(frame.size())) {
                ++failures;
                return;
            }
            s.memory.putIngressPacket(frame.data(), n);
        }
        int got = 0;
        while (s.top().isAvailable(0) > 0)
            got = s.top().Read(packet.data(), static_cast<int>(packet.size()));
        if (got != static_cast<int>(p.size()) || !std::equal(p.begin(), p.end(), packet.begin()))
            ++failures;
        ++moved;
    };

    for (int warm = 0; warm < 3; ++warm)
        for (const Bytes& p : in)
            roundTrip(p);
    ASSERT_EQ(failures, 0);

    allocation::g_allocations = 0;
    allocation::g_counting = true;
    for (int round = 0; round < 150; ++round)
        for (const Bytes& p : in)
            roundTrip(p);
    allocation::g_counting = false;
    EXPECT_EQ(failures, 0);
    EXPECT_GE(moved, 4000);
    EXPECT_EQ(allocation::g_allocations.load(), 0) << "heap allocations over " << moved << " round trips";

    // The counting itself works: the same stack allocates while it grows its queues.
    allocation::g_allocations = 0;
    allocation::g_counting = true;
    for (int i = 0; i < 200; ++i)
        s.memory.putIngressPacket(in[0].data(), static_cast<int>(in[0].size()));
    allocation::g_counting = false;
    EXPECT_GT(allocation::g_allocations.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Framings, UDataPhaseAllocation, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Fast" : "Hdlc"; });

} // namespace
