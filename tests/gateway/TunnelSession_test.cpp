// One tunnel's life inside the gateway without sockets, in fast framing so the bytes are easy to
// read: the link comes up, a ping is answered, the gateway's keep-alive echoes start on a silent
// link and end it when nothing answers, and the drop fault cuts the link at the first packet.

#include "IpResponder.h"
#include "TunnelSession.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orvgw::Bytes;
using namespace orvgw::ppp;

// Builds a fast-framing frame. It starts with 0xC7 and a zero, then a big-endian 16-bit length,
// then FF 03 (the PPP address and control bytes), the protocol and the info. The length counts
// from the FF byte on. For the 28-byte ping that is 4 + 28 = 32, so the frame is 36 bytes, which
// is the same 4 + length step that frames() takes.
Bytes orv(std::uint16_t protocol, const Bytes& info)
{
    const std::size_t length = 4 + info.size();
    Bytes out = {0xC7, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0xFF, 0x03,
                 static_cast<std::uint8_t>(protocol >> 8), static_cast<std::uint8_t>(protocol)};
    out.insert(out.end(), info.begin(), info.end());
    return out;
}

// The control packet's own length counts its 4-byte header plus data. Only the low byte is written
// and the high byte stays 0, so data must stay under 252 bytes. An empty Configure-Request has
// length 4.
Bytes control(std::uint16_t protocol, std::uint8_t code, std::uint8_t id, const Bytes& data)
{
    Bytes p = {code, id, 0, static_cast<std::uint8_t>(data.size() + 4)};
    p.insert(p.end(), data.begin(), data.end());
    return orv(protocol, p);
}

struct Seen {
    std::uint16_t protocol;
    Bytes info;
};

// Cuts the gateway's output (fast framing) into frames.
std::vector<Seen> frames(std::string& out)
{
    // Each frame's info starts at offset 8, after the protocol, and the next frame starts 4 +
    // length bytes on. A tail shorter than an 8-byte header stops the loop, and the expectation
    // below then fails.
    std::vector<Seen> seen;
    std::size_t pos = 0;
    while (pos + 8 <= out.size()) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(out.data() + pos);
        const std::size_t length = (std::size_t{p[2]} << 8) | p[3];
        seen.push_back({static_cast<std::uint16_t>(p[6] << 8 | p[7]), Bytes(p + 8, p + 4 + length)});
        pos += 4 + length;
    }
    EXPECT_EQ(pos, out.size()) << "whole frames only";
    // Clearing the buffer means each call sees only what the gateway wrote since the previous
    // call.
    out.clear();
    return seen;
}

class Tunnel : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_resource.name = "/r";
        m_resource.gatewayAddress = {10, 9, 0, 1};
        // The tests move m_now in steps of 1999 and 2000 against these 2 seconds, so m_now counts
        // milliseconds.
        m_resource.keepAliveSeconds = 2;
    }

    // With m_toNetwork set, the client's IP packets land in m_network. Otherwise the sink stays
    // empty and the responder answers them. start writes the gateway's opening frames into m_out.
    void make()
    {
        orvgw::TunnelGrant grant;
        grant.sessionId = "s";
        grant.resource = &m_resource;
        grant.fastFraming = true;
        grant.clientAddress = {10, 9, 0, 5};
        orvgw::TunnelSession::PacketSink network;
        if (m_toNetwork)
            network = [this](const std::uint8_t* p, std::size_t n) { m_network.emplace_back(p, p + n); };
        m_tunnel = std::make_unique<orvgw::TunnelSession>(grant, m_faults, nullptr, network);
        m_tunnel->start(m_now, m_out);
    }
    void send(const Bytes& frame)
    {
        // m_alive keeps only the last feed's result; false means that frame ended the tunnel.
        m_alive = m_tunnel->feed(frame.data(), frame.size(), m_now, m_out);
    }
    // Answers whatever the gateway asked until IPCP is open.
    void bringUp()
    {
        // The client opens with an empty LCP Configure-Request. Each round then acks every
        // Configure-Request the gateway sent, echoing its options, which are the info after the
        // 4-byte header. The client's own IPCP request goes out once, as soon as LCP is open. The
        // assertion checks that three rounds were enough.
        send(control(kLcp, ConfReq, 1, {}));
        bool askedIpcp = false;
        for (int round = 0; round < 3; ++round) {
            for (const Seen& s : frames(m_out))
                if (s.info[0] == ConfReq)
                    send(control(s.protocol, ConfAck, s.info[1], Bytes(s.info.begin() + 4, s.info.end())));
            if (m_tunnel->ppp().lcpOpen() && !askedIpcp) {
                askedIpcp = true;
                // IPCP option 3, length 6, asks for the granted address 10.9.0.5.
                send(control(kIpcp, ConfReq, 2, {3, 6, 10, 9, 0, 5}));
            }
        }
        ASSERT_TRUE(m_tunnel->ppp().ipcpOpen());
        // Discards what negotiation left, so each test starts reading from an empty output.
        frames(m_out);
    }

    orvgw::ResourceConfig m_resource;
    orvgw::Faults m_faults;
    std::unique_ptr<orvgw::TunnelSession> m_tunnel;
    std::string m_out;
    std::uint64_t m_now = 10'000;
    bool m_alive = true;
    bool m_toNetwork = false;  // the TUN side instead of the responder
    std::vector<Bytes> m_network;
};

Bytes ping()
{
    Bytes p = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 1, 0, 0, 10, 9, 0, 5, 10, 9, 0, 1, 8, 0, 0, 0, 0, 1, 0, 1};
    // Each checksum is computed while its own field is still 0. The header's goes big-endian into
    // bytes 10–11, and the ICMP part's into bytes 22–23.
    const std::uint16_t h = orvgw::internetChecksum(p.data(), 20);
    p[10] = static_cast<std::uint8_t>(h >> 8);
    p[11] = static_cast<std::uint8_t>(h);
    const std::uint16_t c = orvgw::internetChecksum(p.data() + 20, 8);
    p[22] = static_cast<std::uint8_t>(c >> 8);
    p[23] = static_cast<std::uint8_t>(c);
    return p;
}

TEST_F(Tunnel, AnswersAPingOnceUp)
{
    make();
    bringUp();
    send(orv(kIpv4, ping()));
    const auto out = frames(m_out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].protocol, kIpv4);
    // Byte 20 is the first byte after the 20-byte IP header, the ICMP type.
    EXPECT_EQ(out[0].info[20], 0) << "Echo Reply";
    EXPECT_EQ(m_tunnel->responder().answered(), 1);
    EXPECT_TRUE(m_alive);
}

TEST_F(Tunnel, KeepAliveEchoesOnASilentLinkEndItWhenUnanswered)
{
    make();
    bringUp();
    // 1999 ms of silence is one millisecond short of the 2-second keep-alive, so no echo is sent
    // yet.
    m_now += 1999;
    EXPECT_TRUE(m_tunnel->tick(m_now, m_out));
    EXPECT_TRUE(frames(m_out).empty()) << "not silent long enough";
    int echoes = 0;
    bool alive = true;
    // Steps of 2000 ms with no answer. Ten rounds only bound the loop: the gateway is expected to
    // give up after exactly 3 Echo-Requests, when tick returns false.
    for (int i = 0; i < 10 && alive; ++i) {
        m_now += 2000;
        alive = m_tunnel->tick(m_now, m_out);
        for (const Seen& s : frames(m_out))
            echoes += s.protocol == kLcp && s.info[0] == EchoReq;
    }
    EXPECT_FALSE(alive);
    EXPECT_EQ(echoes, 3);
}

TEST_F(Tunnel, AnyFrameFromTheClientKeepsTheLinkAlive)
{
    make();
    bringUp();
    for (int i = 0; i < 10; ++i) {
        m_now += 2000;
        ASSERT_TRUE(m_tunnel->tick(m_now, m_out)) << "round " << i;
        for (const Seen& s : frames(m_out))
            if (s.protocol == kLcp && s.info[0] == EchoReq)
                send(control(kLcp, EchoRep, s.info[1], {0, 0, 0, 0}));
    }
    EXPECT_GT(m_tunnel->ppp().echoRepliesSeen(), 0);
}

TEST_F(Tunnel, DropFaultCutsAtTheFirstPacketWithoutAReply)
{
    // The fault leaves negotiation alone. dropNow turns true at the first IP packet, and that
    // packet gets no reply.
    m_faults.dropTunnel = true;
    make();
    bringUp();
    EXPECT_FALSE(m_tunnel->dropNow());
    send(orv(kIpv4, ping()));
    EXPECT_FALSE(m_alive);
    EXPECT_TRUE(m_tunnel->dropNow());
    EXPECT_TRUE(frames(m_out).empty());
}

TEST_F(Tunnel, ClientTerminateEndsIt)
{
    make();
    bringUp();
    // A Terminate-Request ends the tunnel at once, and the only frame written is the
    // Terminate-Ack.
    send(control(kLcp, TermReq, 7, {}));
    EXPECT_FALSE(m_alive);
    const auto out = frames(m_out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].info[0], TermAck);
}

// With a network behind it, the client's packets go there unanswered, but only those from its own
// address; the network's packets go to the client once IPCP is open.
TEST_F(Tunnel, NetworkGetsOnlyTheClientsOwnPackets)
{
    m_toNetwork = true;
    make();
    const Bytes early = ping();
    // deliver refuses packets from the network and writes nothing while IPCP is closed.
    EXPECT_FALSE(m_tunnel->deliver(early.data(), early.size(), m_out)) << "IPCP is not open yet";
    bringUp();
    send(orv(kIpv4, ping()));
    EXPECT_TRUE(frames(m_out).empty()) << "the responder is not asked";
    ASSERT_EQ(m_network.size(), 1u);
    // Forwarded byte for byte, not rewritten.
    EXPECT_EQ(m_network[0], ping());

    struct Case {
        const char* name;
        std::uint16_t protocol;
        Bytes packet;
    };
    Bytes otherSource = ping();
    // Byte 15 is the last byte of the IPv4 source address.
    otherSource[15] = 6;  // 10.9.0.6, in the pool but not this client's
    // An IPv6 header: version 6, next header 58 (ICMPv6), hop limit 64, zero-padded to 48 bytes.
    // Its source is fe80:: with an all-zero interface identifier.
    Bytes v6 = {0x60, 0, 0, 0, 0, 0, 58, 64};
    v6.resize(48);
    v6[8] = 0xFE;
    v6[9] = 0x80;  // fe80::, not the client's interface identifier
    const Bytes whole = ping();
    const Case spoofed[] = {{"OtherSource", kIpv4, otherSource},
                            {"Ipv6InAnIpv4Frame", kIpv4, v6},
                            {"Truncated", kIpv4, Bytes(whole.begin(), whole.begin() + 12)}};
    for (const Case& c : spoofed) {
        SCOPED_TRACE(c.name);
        send(orv(c.protocol, c.packet));
    }
    EXPECT_EQ(m_network.size(), 1u);
    // All three are counted as spoofed, none reaches the network, and the tunnel stays up.
    EXPECT_EQ(m_tunnel->spoofed(), 3);
    EXPECT_TRUE(m_alive);

    Bytes reply = ping();
    // Swapping source and destination gives a packet from the gateway to the client. The header
    // checksum stays valid because swapping 16-bit words does not change their one's-complement
    // sum.
    std::swap_ranges(reply.begin() + 12, reply.begin() + 16, reply.begin() + 16);
    ASSERT_TRUE(m_tunnel->deliver(reply.data(), reply.size(), m_out));
    const auto out = frames(m_out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].protocol, kIpv4);
    EXPECT_EQ(out[0].info, reply);
}

} // namespace
