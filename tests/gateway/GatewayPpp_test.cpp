// The gateway's PPP end on its own, fed frames by hand: what it answers to each kind of
// Configure-Request, how it assigns addresses, echoes, rejects and terminates, and how it
// retransmits. Frames are Orv frames, as the gateway's framing hands them over.

#include "GatewayPpp.h"
#include "TunnelFraming.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orvgw::Bytes;
using orvgw::GatewayPpp;
using namespace orvgw::ppp;

// One control packet as the tests compare it: protocol, code, identifier and the bytes after the
// 4-byte control header. The defaulted == lets EXPECT_EQ compare whole packets, and the same
// struct holds delivered IP packets with code and id left at zero.
struct Packet {
    std::uint16_t protocol;
    std::uint8_t code;
    std::uint8_t id;
    Bytes data;
    bool operator==(const Packet&) const = default;
};

// Lets gtest print a Packet when an expectation fails. It prints in hex and switches back to
// decimal at the end, so later output on the same stream is not left in hex.
std::ostream& operator<<(std::ostream& os, const Packet& p)
{
    os << std::hex << "{" << p.protocol << " code " << int(p.code) << " id " << int(p.id) << " [";
    for (std::uint8_t b : p.data)
        os << " " << int(b);
    return os << " ]}" << std::dec;
}

// Builds an Orv frame: 0xC7, 0x00, a big-endian length of the PPP part, then the PPP part. The
// compressed form drops the FF 03 address and control bytes and the high protocol byte, so it only
// fits protocols whose high byte is zero. For example, kIpv4 compressed with 4 packet bytes gives
// a PPP part of {0x21, ...} of length 5, so the frame starts C7 00 00 05.
Bytes frame(std::uint16_t protocol, const Bytes& info, bool compressed = false)
{
    Bytes ppp;
    if (!compressed)
        ppp = {0xFF, 0x03, static_cast<std::uint8_t>(protocol >> 8)};
    ppp.push_back(static_cast<std::uint8_t>(protocol));
    ppp.insert(ppp.end(), info.begin(), info.end());
    // The Orv length counts only the PPP bytes and not this 4-byte header; take() checks the same
    // relation on outgoing frames.
    Bytes out = {0xC7, 0x00, static_cast<std::uint8_t>(ppp.size() >> 8), static_cast<std::uint8_t>(ppp.size())};
    out.insert(out.end(), ppp.begin(), ppp.end());
    return out;
}

// The control length includes the 4-byte code/id/length header itself, so empty data gives a
// length of 4.
Bytes control(std::uint8_t code, std::uint8_t id, const Bytes& data)
{
    Bytes p = {code, id, static_cast<std::uint8_t>((data.size() + 4) >> 8), static_cast<std::uint8_t>(data.size() + 4)};
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

const std::array<std::uint8_t, 4> kGateway{10, 1, 0, 1};
const std::array<std::uint8_t, 4> kClient{10, 1, 0, 7};
const std::array<std::uint8_t, 8> kGatewayIid{2, 0, 0, 0xFF, 0xFE, 0, 0, 1};
const std::array<std::uint8_t, 8> kClientIid{2, 0, 0, 0xFF, 0xFE, 0, 0, 7};

// One GatewayPpp with fixed settings. Every frame it sends lands in sent and every IP packet it
// delivers lands in ip. now is the clock handed to start, receive and tick, and tests advance it
// by hand.
class Link {
public:
    // restartMs 1000 makes a retransmission due exactly 1000 ms after a send. maxConfigure 3 ends
    // the link after three unanswered requests. maxNak 2 turns the third Nak in a row into a
    // Reject. Passing ipv6 false withholds IPV6CP.
    explicit Link(orvgw::PppFaults faults = {}, bool ipv6 = true)
    {
        orvgw::PppSettings s;
        s.gatewayAddress = kGateway;
        s.clientAddress = kClient;
        s.ipv6 = ipv6;
        s.gatewayInterfaceId = kGatewayIid;
        s.clientInterfaceId = kClientIid;
        s.restartMs = 1000;
        s.maxConfigure = 3;
        s.maxNak = 2;
        // Both callbacks capture this, so they write into this Link's sent and ip vectors.
        ppp = std::make_unique<GatewayPpp>(
            s, [this](const Bytes& f) { sent.push_back(f); },
            [this](std::uint16_t protocol, const std::uint8_t* p, std::size_t n) {
                ip.push_back({protocol, 0, 0, Bytes(p, p + n)});
            },
            nullptr, faults);
    }

    // Wraps a control packet in an uncompressed frame and hands it to the gateway at the current
    // time.
    void give(std::uint16_t protocol, std::uint8_t code, std::uint8_t id, const Bytes& data)
    {
        const Bytes f = frame(protocol, control(code, id, data));
        ppp->receive(f.data(), f.size(), now);
    }
    // Everything sent since the last call, parsed (the gateway never compresses).
    std::vector<Packet> take()
    {
        std::vector<Packet> out;
        for (const Bytes& f : sent) {
            EXPECT_GE(f.size(), 12u);
            EXPECT_EQ(f[0], 0xC7);
            EXPECT_EQ(((f[2] << 8) | f[3]) + 4u, f.size()) << "Orv length";
            EXPECT_EQ(f[4], 0xFF);
            EXPECT_EQ(f[5], 0x03);
            const std::uint16_t protocol = static_cast<std::uint16_t>(f[6] << 8 | f[7]);
            const std::size_t length = (f[10] << 8) | f[11];
            EXPECT_EQ(length, f.size() - 8) << "control length";
            out.push_back({protocol, f[8], f[9], Bytes(f.begin() + 12, f.end())});
        }
        sent.clear();
        return out;
    }
    // Brings LCP to Opened with an empty client request; returns the gateway's NCP requests.
    std::vector<Packet> openLcp()
    {
        ppp->start(now);
        const std::vector<Packet> ours = take();
        EXPECT_EQ(ours.size(), 1u);
        give(kLcp, ConfReq, 1, {});
        give(kLcp, ConfAck, ours.at(0).id, ours.at(0).data);
        EXPECT_TRUE(ppp->lcpOpen());
        std::vector<Packet> all = take();
        return {all.begin() + 1, all.end()};  // after our Ack of the client's request
    }

    std::unique_ptr<GatewayPpp> ppp;
    std::vector<Bytes> sent;
    std::vector<Packet> ip;
    std::uint64_t now = 1000;
};

// The initial request carries only option 1 (MRU), length 4, value 0x05DC = 1500. LCP is Opened
// only once both the gateway's request and the client's have been acknowledged.
TEST(GatewayPpp, StartsWithItsMruAndOpensLcpBothWays)
{
    Link link;
    link.ppp->start(link.now);
    const auto first = link.take();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].protocol, kLcp);
    EXPECT_EQ(first[0].code, ConfReq);
    EXPECT_EQ(first[0].data, (Bytes{1, 4, 0x05, 0xDC}));

    link.give(kLcp, ConfAck, first[0].id, first[0].data);
    EXPECT_FALSE(link.ppp->lcpOpen()) << "only one direction is agreed";
    // The options are ACCM (type 2, length 6, all zero), PFC (7) and ACFC (8). Acking PFC and ACFC
    // is what makes clientUsesPfc and clientUsesAcfc true.
    link.give(kLcp, ConfReq, 5, {2, 6, 0, 0, 0, 0, 7, 2, 8, 2});
    EXPECT_TRUE(link.ppp->lcpOpen());
    EXPECT_TRUE(link.ppp->clientUsesPfc());
    EXPECT_TRUE(link.ppp->clientUsesAcfc());
    const auto after = link.take();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0], (Packet{kLcp, ConfAck, 5, {2, 6, 0, 0, 0, 0, 7, 2, 8, 2}}));
    // Opening LCP immediately starts both NCPs. IPCP asks for option 3 with the gateway's own
    // address, and IPV6CP sends option 1, length 10, with the gateway's interface identifier.
    EXPECT_EQ(after[1], (Packet{kIpcp, ConfReq, after[1].id, {3, 6, 10, 1, 0, 1}}));
    EXPECT_EQ(after[2].protocol, kIpv6cp);
    EXPECT_EQ(after[2].data, (Bytes{1, 10, 2, 0, 0, 0xFF, 0xFE, 0, 0, 1}));
}

// One table row: the options sent in a Configure-Request with id 0x33, and the code and option
// bytes expected back under the same id.
struct RequestCase {
    const char* name;
    std::uint16_t protocol;
    Bytes options;
    std::uint8_t answer;  // 0: nothing at all
    Bytes answered;
};

class GatewayPppRequests : public ::testing::TestWithParam<RequestCase> {};

TEST_P(GatewayPppRequests, AreAnsweredFromTheGatewaysSide)
{
    const RequestCase& c = GetParam();
    Link link;
    // NCP requests need LCP Opened first, since before that the gateway discards them silently.
    if (c.protocol == kLcp) {
        link.ppp->start(link.now);  // LCP requests are judged while the link is being established
        link.take();
    } else {
        link.openLcp();
    }
    link.give(c.protocol, ConfReq, 0x33, c.options);
    const auto answers = link.take();
    // For a malformed request the gateway sends nothing, and the test requires its dropped-frame
    // counter to have moved.
    if (c.answer == 0) {
        EXPECT_TRUE(answers.empty());
        EXPECT_GT(link.ppp->framesDropped(), 0);
        return;
    }
    ASSERT_FALSE(answers.empty());
    // Only the first packet sent is compared. An Ack, Nak or Reject echoes the request's
    // identifier.
    EXPECT_EQ(answers[0], (Packet{c.protocol, c.answer, 0x33, c.answered}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, GatewayPppRequests,
    ::testing::Values(
        RequestCase{"LcpAccmPfcAcfcMagicAcked", kLcp, {2, 6, 0, 0, 0, 0, 5, 6, 1, 2, 3, 4, 7, 2, 8, 2}, ConfAck,
                    {2, 6, 0, 0, 0, 0, 5, 6, 1, 2, 3, 4, 7, 2, 8, 2}},
        RequestCase{"LcpGoodMruAcked", kLcp, {1, 4, 0x05, 0x00}, ConfAck, {1, 4, 0x05, 0x00}},
        RequestCase{"LcpTinyMruNaked", kLcp, {1, 4, 0x00, 0x40, 7, 2}, ConfNak, {1, 4, 0x05, 0xDC}},
        RequestCase{"LcpAuthenticationRejected", kLcp, {3, 4, 0xC0, 0x23, 7, 2}, ConfRej, {3, 4, 0xC0, 0x23}},
        RequestCase{"LcpRejectBeforeNak", kLcp, {1, 4, 0, 0x40, 13, 3, 6}, ConfRej, {13, 3, 6}},
        RequestCase{"LcpPfcWithDataRejected", kLcp, {7, 3, 1}, ConfRej, {7, 3, 1}},
        RequestCase{"LcpOptionOverrunsPacketDropped", kLcp, {2, 9, 0, 0}, 0, {}},
        RequestCase{"LcpOptionLengthOneDropped", kLcp, {7, 1}, 0, {}},
        RequestCase{"IpcpUnspecifiedAddressNaked", kIpcp, {3, 6, 0, 0, 0, 0}, ConfNak, {3, 6, 10, 1, 0, 7}},
        RequestCase{"IpcpOtherAddressNaked", kIpcp, {3, 6, 192, 168, 1, 1}, ConfNak, {3, 6, 10, 1, 0, 7}},
        RequestCase{"IpcpPoolAddressAcked", kIpcp, {3, 6, 10, 1, 0, 7}, ConfAck, {3, 6, 10, 1, 0, 7}},
        RequestCase{"IpcpDnsRejected", kIpcp, {3, 6, 0, 0, 0, 0, 129, 6, 0, 0, 0, 0}, ConfRej, {129, 6, 0, 0, 0, 0}},
        RequestCase{"IpcpShortAddressRejected", kIpcp, {3, 4, 10, 1}, ConfRej, {3, 4, 10, 1}},
        RequestCase{"Ipv6cpZeroIdentifierNaked", kIpv6cp, {1, 10, 0, 0, 0, 0, 0, 0, 0, 0}, ConfNak,
                    {1, 10, 2, 0, 0, 0xFF, 0xFE, 0, 0, 7}},
        RequestCase{"Ipv6cpGatewaysIdentifierNaked", kIpv6cp, {1, 10, 2, 0, 0, 0xFF, 0xFE, 0, 0, 1}, ConfNak,
                    {1, 10, 2, 0, 0, 0xFF, 0xFE, 0, 0, 7}},
        RequestCase{"Ipv6cpOwnIdentifierAcked", kIpv6cp, {1, 10, 9, 8, 7, 6, 5, 4, 3, 2}, ConfAck,
                    {1, 10, 9, 8, 7, 6, 5, 4, 3, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GatewayPpp, NcpsOpenOnlyAfterLcpAndCarryIpBothWays)
{
    Link link;
    link.ppp->start(link.now);
    link.take();
    // Before LCP is open, IPCP is silently discarded.
    link.give(kIpcp, ConfReq, 1, {3, 6, 10, 1, 0, 7});
    EXPECT_TRUE(link.take().empty());

    // A second, separate Link is used, so the discarded IPCP request above cannot affect this one.
    Link open;
    const auto ncp = open.openLcp();
    ASSERT_EQ(ncp.size(), 2u);
    open.give(kIpcp, ConfReq, 2, {3, 6, 10, 1, 0, 7});
    open.give(kIpcp, ConfAck, ncp[0].id, ncp[0].data);
    // IPCP opens once the client's request is Acked and the gateway's own is Acked back; IPV6CP
    // was never answered, so it stays closed.
    EXPECT_TRUE(open.ppp->ipcpOpen());
    EXPECT_FALSE(open.ppp->ipv6cpOpen());
    open.take();

    // Data: a compressed frame is understood; IPv6 before IPV6CP is open is dropped.
    const Bytes packet = {0x45, 0, 0, 20};
    // Only the protocol byte 0x21 is present, and it is still delivered. The IPv6 frame that
    // follows must not be, hence exactly one entry in ip.
    const Bytes compressed = frame(kIpv4, packet, true);
    open.ppp->receive(compressed.data(), compressed.size(), open.now);
    const Bytes early6 = frame(kIpv6, {0x60, 0, 0, 0});
    open.ppp->receive(early6.data(), early6.size(), open.now);
    ASSERT_EQ(open.ip.size(), 1u);
    EXPECT_EQ(open.ip[0].protocol, kIpv4);
    EXPECT_EQ(open.ip[0].data, packet);

    EXPECT_TRUE(open.ppp->sendIp(kIpv4, packet.data(), packet.size()));
    EXPECT_FALSE(open.ppp->sendIp(kIpv6, packet.data(), packet.size())) << "IPV6CP is not open";
    ASSERT_EQ(open.sent.size(), 1u);
    // The Orv length 8 is FF 03, two protocol bytes and the four packet bytes. The gateway frames
    // uncompressed even for data.
    EXPECT_EQ(open.sent[0], (Bytes{0xC7, 0, 0, 8, 0xFF, 0x03, 0x00, 0x21, 0x45, 0, 0, 20}));
}

TEST(GatewayPpp, EchoesProtocolRejectsAndTermination)
{
    Link link;
    link.openLcp();
    // Four inputs produce three outputs. The echo comes back with the same id and data.
    // Discard-Request gets no answer. The unknown protocol 0xC025 gets a Protocol-Reject whose
    // data starts with that protocol number. The unknown code gets a Code-Reject carrying the
    // whole rejected packet: code, id, length 6 and data.
    link.give(kLcp, EchoReq, 9, {0, 0, 0, 0, 'h', 'i'});
    link.give(kLcp, DiscardReq, 10, {0, 0, 0, 0});
    link.give(0xC025, 1, 1, {});  // an unknown protocol (Link Quality Report)
    link.give(kLcp, 0x77, 4, {1, 2});  // an unknown code
    auto out = link.take();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], (Packet{kLcp, EchoRep, 9, {0, 0, 0, 0, 'h', 'i'}}));
    EXPECT_EQ(out[1].code, ProtRej);
    EXPECT_EQ(Bytes(out[1].data.begin(), out[1].data.begin() + 2), (Bytes{0xC0, 0x25}));
    EXPECT_EQ(out[2].code, CodeRej);
    EXPECT_EQ(out[2].data, (Bytes{0x77, 4, 0, 6, 1, 2}));
    EXPECT_EQ(link.ppp->echoesAnswered(), 1);

    // A client Terminate-Request is acknowledged with its id, and the link is finished and no
    // longer open at once.
    link.give(kLcp, TermReq, 12, {});
    out = link.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Packet{kLcp, TermAck, 12, {}}));
    EXPECT_TRUE(link.ppp->finished());
    EXPECT_FALSE(link.ppp->lcpOpen());
}

TEST(GatewayPpp, FaultsChangeTheAnswers)
{
    // The three PppFaults flags are positional. The first makes Echo-Requests go unanswered.
    Link deaf(orvgw::PppFaults{true, false, false});
    deaf.openLcp();
    deaf.give(kLcp, EchoReq, 9, {0, 0, 0, 0});
    EXPECT_TRUE(deaf.take().empty());

    // The second flag leaves out IPCP entirely: no request of its own, and a client IPCP request
    // is Protocol-Rejected.
    Link noIpcp(orvgw::PppFaults{false, true, false});
    const auto ncp = noIpcp.openLcp();
    for (const Packet& p : ncp)
        EXPECT_NE(p.protocol, kIpcp) << "no IPCP request of its own";
    noIpcp.give(kIpcp, ConfReq, 3, {3, 6, 0, 0, 0, 0});
    const auto out = noIpcp.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].code, ProtRej);

    // The third flag leaves the client's LCP request unanswered.
    Link silent(orvgw::PppFaults{false, false, true});
    silent.ppp->start(silent.now);
    silent.give(kLcp, ConfReq, 1, {});
    EXPECT_TRUE(silent.take().empty());
}

TEST(GatewayPpp, IPv6NotGrantedIsProtocolRejected)
{
    // With ipv6 false only the IPCP request goes out, and a client IPV6CP request is
    // Protocol-Rejected with 0x8057, the IPV6CP protocol number, at the start of its data.
    Link link({}, false);
    const auto ncp = link.openLcp();
    ASSERT_EQ(ncp.size(), 1u);
    link.give(kIpv6cp, ConfReq, 3, {1, 10, 9, 8, 7, 6, 5, 4, 3, 2});
    const auto out = link.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].code, ProtRej);
    EXPECT_EQ(Bytes(out[0].data.begin(), out[0].data.begin() + 2), (Bytes{0x80, 0x57}));
}

TEST(GatewayPpp, NaksTurnIntoARejectWhenTheClientDoesNotConverge)
{
    Link link;
    link.openLcp();
    std::vector<std::uint8_t> codes;
    // The same unacceptable address is offered three times. With maxNak 2 the first two answers
    // are Naks and the third is a Reject.
    for (std::uint8_t id = 1; id <= 3; ++id) {
        link.give(kIpcp, ConfReq, id, {3, 6, 0, 0, 0, 0});
        const auto out = link.take();
        ASSERT_FALSE(out.empty());
        codes.push_back(out.back().code);
    }
    EXPECT_EQ(codes, (std::vector<std::uint8_t>{ConfNak, ConfNak, ConfRej}));
}

TEST(GatewayPpp, RetransmitsUnansweredRequestsThenGivesUp)
{
    Link link;
    link.ppp->start(link.now);
    const auto first = link.take();
    ASSERT_EQ(first.size(), 1u);
    // At 999 ms nothing is due; tick still returns true because the link is alive. At exactly 1000
    // ms the request is resent.
    link.now += 999;
    EXPECT_TRUE(link.ppp->tick(link.now));
    EXPECT_TRUE(link.take().empty()) << "not yet due";
    link.now += 1;
    EXPECT_TRUE(link.ppp->tick(link.now));
    const auto second = link.take();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(second[0].id, first[0].id) << "a retransmission gets a fresh identifier";
    // An Ack of the superseded request does not count.
    link.give(kLcp, ConfAck, first[0].id, first[0].data);
    link.give(kLcp, ConfReq, 1, {});
    EXPECT_FALSE(link.ppp->lcpOpen());
    link.take();
    // The third request goes out at the next timeout. At the one after, all three (maxConfigure)
    // are spent, so tick returns false and the link is finished.
    link.now += 1000;
    EXPECT_TRUE(link.ppp->tick(link.now));
    link.now += 1000;
    EXPECT_FALSE(link.ppp->tick(link.now)) << "three requests unanswered";
    EXPECT_TRUE(link.ppp->finished());
}

TEST(GatewayPpp, TerminateFromTheGatewayEndsOnAckOrTimeout)
{
    // The gateway's Terminate-Request does not end the link by itself. It finishes on a
    // Terminate-Ack with the same id or after one restart interval of 1000 ms.
    for (const bool acked : {true, false}) {
        SCOPED_TRACE(acked ? "acked" : "timed out");
        Link link;
        link.openLcp();
        link.ppp->terminate(link.now);
        const auto out = link.take();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].code, TermReq);
        EXPECT_FALSE(link.ppp->finished());
        if (acked) {
            link.give(kLcp, TermAck, out[0].id, {});
        } else {
            link.now += 1000;
            link.ppp->tick(link.now);
        }
        EXPECT_TRUE(link.ppp->finished());
    }
}

// --- framing of the stream ---------------------------------------------------------------------

TEST(TunnelFraming, HdlcFramesSurviveAnySplitAndBadOnesAreDropped)
{
    // false selects the HDLC-like byte stream. The 300 bytes of 0x7E and the 0x7D 0x11 0x13
    // payload exercise escaping of the flag, escape, XON and XOFF bytes.
    const orvgw::TunnelFraming encoder(false);
    const std::vector<Bytes> frames = {frame(kLcp, control(ConfReq, 1, {2, 6, 0, 0, 0, 0})),
                                       frame(kIpv4, Bytes(300, 0x7E)), frame(kIpv4, {0x7D, 0x11, 0x13, 0})};
    std::string stream;
    for (const Bytes& f : frames)
        encoder.encode(f, stream);
    std::string corrupt;
    encoder.encode(frames[0], corrupt);
    corrupt[corrupt.size() / 2] ^= 0x01;  // FCS no longer matches

    // Pieces of 1 byte, 7 bytes and the whole stream all go through the same decoder path. Leading
    // noise and the corrupted copy come first, and the test requires exactly one bad frame, so the
    // noise is not counted as one.
    for (std::size_t step : {std::size_t{1}, std::size_t{7}, stream.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(step));
        orvgw::TunnelFraming decoder(false);
        std::vector<Bytes> got;
        const std::string all = "noise" + corrupt + stream;
        for (std::size_t at = 0; at < all.size(); at += step) {
            const std::string piece = all.substr(at, step);
            ASSERT_TRUE(decoder.feed(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size(),
                                     [&](const std::uint8_t* p, std::size_t n) { got.emplace_back(p, p + n); }));
        }
        EXPECT_EQ(got, frames);
        EXPECT_EQ(decoder.badFrames(), 1);
    }
}

TEST(TunnelFraming, FastFramesPassAndAStreamOutOfStepCloses)
{
    // true selects the fast mode, where a frame is written as is: encode copies it unchanged.
    orvgw::TunnelFraming fast(true);
    const Bytes f = frame(kIpv4, {1, 2, 3});
    std::string stream;
    fast.encode(f, stream);
    EXPECT_EQ(stream, std::string(f.begin(), f.end()));
    std::vector<Bytes> got;
    const auto collect = [&](const std::uint8_t* p, std::size_t n) { got.emplace_back(p, p + n); };
    // A partial frame is held back until the Orv length says it is complete.
    ASSERT_TRUE(fast.feed(f.data(), 3, collect));
    EXPECT_TRUE(got.empty());
    ASSERT_TRUE(fast.feed(f.data() + 3, f.size() - 3, collect));
    EXPECT_EQ(got, std::vector<Bytes>{f});
    // A frame as large as the largest MRU the gateway agrees to.
    const Bytes jumbo = frame(kIpv4, Bytes(16384, 0x45));
    got.clear();
    ASSERT_TRUE(fast.feed(jumbo.data(), jumbo.size(), collect));
    EXPECT_EQ(got, std::vector<Bytes>{jumbo});
    // These bytes do not start with 0xC7, so feed returns false and leaves an error message.
    const Bytes garbage = {0x45, 0x00, 0x00, 0x10};
    EXPECT_FALSE(fast.feed(garbage.data(), garbage.size(), collect));
    EXPECT_FALSE(fast.error().empty());
}

} // namespace
