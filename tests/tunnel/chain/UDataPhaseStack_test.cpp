// The data phase through the whole stack the plug-in builds: PPP -> Orv frame packetizer -> HTTP
// -> TLS -> packet queues, negotiated with the test gateway peer, in both framings.

#include "DataPhaseStack.h"
#include "IUGatherWriter.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using datapath::Bytes;
using datapath::DataPhaseStack;
using namespace ppptest;

constexpr int kMru = 1500;

Bytes ipPacket(bool v6, int size, std::uint32_t seed)
{
    Bytes p(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i)
        p[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seed * 31 + static_cast<std::uint32_t>(i) * 7);
    p[0] = v6 ? 0x60 : 0x45;
    return p;
}

Bytes withFamily(bool v6, const Bytes& p)
{
    Bytes out = {0, 0, 0, static_cast<std::uint8_t>(v6 ? 23 : 2)};
    out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Every IP packet the top hands out until the queues run dry (control packets answered on the way).
std::vector<Bytes> readAll(IUChannel& top)
{
    std::vector<Bytes> packets;
    Bytes buffer(7500);
    for (int i = 0; i < 100000 && top.isAvailable(0) > 0; ++i) {
        const int n = top.Read(buffer.data(), static_cast<int>(buffer.size()));
        if (n < 0) {
            ADD_FAILURE() << "Read failed: " << n;
            break;
        }
        if (n > 0)
            packets.emplace_back(buffer.begin(), buffer.begin() + n);
    }
    return packets;
}

class UDataPhaseStack : public testing::TestWithParam<bool> {};

TEST_P(UDataPhaseStack, CarriesEveryPacketSizeBothWays)
{
    const bool fast = GetParam();
    DataPhaseStack s(fast);
    ASSERT_TRUE(s.open());
    EXPECT_NE(s.wire.request.find(fast ? "&hdlc_framing=no" : "&hdlc_framing=yes"), std::string::npos);
    EXPECT_TRUE(s.peer.lcpOpen() && s.peer.ipcpOpen() && s.peer.ipv6cpOpen());

    // The packet queues' gathered write is found through HTTP and TLS.
    UChannelFacePath path;
    EXPECT_EQ(s.packetizer().getTransport()->findFace(UChannelFace::GatherWriter, path),
              static_cast<IUGatherWriter*>(&s.memory));
    EXPECT_EQ(path.count, 2);

    std::uint64_t httpSentBefore = 0, tlsSentBefore = 0, unused = 0;
    s.chain.getChannel(1)->getStatistics(&unused, &httpSentBefore);
    s.chain.getChannel(0)->getStatistics(&unused, &tlsSentBefore);
    const std::size_t dataBefore = s.peer.data().size();

    // Client to gateway: every size from 1 to the MRU, IPv4 and IPv6 in turn.
    std::vector<Bytes> sent;
    for (int size = 1; size <= kMru; ++size) {
        for (const bool v6 : {false, true}) {
            const Bytes p = ipPacket(v6, size, static_cast<std::uint32_t>(size));
            const Bytes framed = withFamily(v6, p);
            ASSERT_GT(s.top().Write(framed.data(), 0, static_cast<int>(framed.size())), 0) << size;
            ASSERT_TRUE(s.toPeer()) << "one whole frame per egress packet, size " << size;
            sent.push_back(p);
        }
    }
    const std::vector<Frame> data = s.peer.data();
    ASSERT_EQ(data.size() - dataBefore, sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(data[dataBefore + i].protocol, i % 2 ? kIPv6 : kIPv4) << i;
        ASSERT_EQ(data[dataBefore + i].info, sent[i]) << i;
    }
    // What went through the faces counts in the layers it skipped.
    std::uint64_t httpSent = 0, tlsSent = 0;
    s.chain.getChannel(1)->getStatistics(&unused, &httpSent);
    s.chain.getChannel(0)->getStatistics(&unused, &tlsSent);
    EXPECT_EQ(httpSent - httpSentBefore, s.egressBytes);
    EXPECT_EQ(tlsSent - tlsSentBefore, s.egressBytes);

    // Gateway to client, one ingress block per frame, then as a stream cut into arbitrary blocks.
    std::mt19937 rng(fast ? 1 : 2);
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "cut blocks" : "one block per frame");
        std::vector<Bytes> expected;
        for (int size = 1; size <= kMru; size += cut ? 7 : 1) {
            const bool v6 = (size + cut) % 2 == 1;
            const Bytes p = ipPacket(v6, size, static_cast<std::uint32_t>(size) + 5);
            s.peer.sendIp(v6 ? kIPv6 : kIPv4, p);
            expected.push_back(withFamily(v6, p));
        }
        if (cut) {
            Bytes stream;
            for (const Bytes& b : s.toClient)
                stream.insert(stream.end(), b.begin(), b.end());
            s.toClient.clear();
            for (std::size_t at = 0; at < stream.size();) {
                const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + rng() % 3000);
                s.memory.putIngressPacket(stream.data() + at, static_cast<int>(n));
                at += n;
            }
        } else {
            s.fromPeer();
        }
        EXPECT_EQ(readAll(s.top()), expected);
    }
    EXPECT_EQ(s.packetizer().badFcsFrames(), 0u);
}

TEST_P(UDataPhaseStack, AnswersEchoesAndSendsKeepAlivesThroughTheQueues)
{
    const bool fast = GetParam();
    DataPhaseStack s(fast);
    ASSERT_TRUE(s.open());
    const std::size_t echoesBefore = s.peer.controls(kLCP, kEchoReq).size();
    EXPECT_GT(s.top().IOControl(0, nullptr, nullptr, nullptr), 0);
    ASSERT_TRUE(s.toPeer());
    EXPECT_EQ(s.peer.controls(kLCP, kEchoReq).size(), echoesBefore + 1);

    const std::uint8_t id = s.peer.sendEchoRequest();
    const Bytes p = ipPacket(false, 60, 9);
    s.peer.sendIp(kIPv4, p);
    s.fromPeer();
    EXPECT_EQ(readAll(s.top()), std::vector<Bytes>{withFamily(false, p)});
    ASSERT_TRUE(s.toPeer());
    const auto replies = s.peer.controls(kLCP, kEchoRep);
    ASSERT_FALSE(replies.empty());
    EXPECT_EQ(replies.back().id, id);
}

// A block cut short, and bytes that do not belong to any frame, never come out as a packet.
TEST(UDataPhaseStackHdlc, FragmentsOfFramesAreDroppedNotHandedUp)
{
    testsupport::ScopedLogCapture capture(2);
    DataPhaseStack s(false);
    ASSERT_TRUE(s.open());
    const Bytes a = ipPacket(false, 200, 1), b = ipPacket(false, 300, 2), c = ipPacket(true, 100, 3);
    for (const Bytes* p : {&a, &b, &c})
        s.peer.sendIp((*p)[0] == 0x60 ? kIPv6 : kIPv4, *p);
    ASSERT_EQ(s.toClient.size(), 3u);
    const Bytes& wireB = s.toClient[1];
    // a whole; b's first half then c's second half as one frame; c whole after it.
    Bytes forged(wireB.begin(), wireB.begin() + static_cast<std::ptrdiff_t>(wireB.size() / 2));
    forged.insert(forged.end(), s.toClient[2].begin() + static_cast<std::ptrdiff_t>(s.toClient[2].size() / 2),
                  s.toClient[2].end());
    s.memory.putIngressPacket(s.toClient[0].data(), static_cast<int>(s.toClient[0].size()));
    s.memory.putIngressPacket(forged.data(), static_cast<int>(forged.size()));
    s.memory.putIngressPacket(s.toClient[2].data(), static_cast<int>(s.toClient[2].size()));
    s.toClient.clear();
    EXPECT_EQ(readAll(s.top()), (std::vector<Bytes>{withFamily(false, a), withFamily(true, c)}));
    EXPECT_EQ(s.packetizer().badFcsFrames(), 1u);
    EXPECT_TRUE(capture.contains("HDLC frame with a wrong FCS dropped, 1 in all"));
}

INSTANTIATE_TEST_SUITE_P(Framings, UDataPhaseStack, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Fast" : "Hdlc"; });

} // namespace
