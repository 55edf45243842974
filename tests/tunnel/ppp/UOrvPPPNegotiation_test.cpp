// The PPP channel's control-packet functions called one at a time. Every packet is handed over in
// a heap block of exactly its size, so that the address sanitizer reports any read past it.

#include "LogCapture.h"
#include "PppTestPeer.h"
#include "PppTestTransport.h"
#include "UOrvPPPEmulationChannel.h"
#include "Utf.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using namespace ppptest;

class Harness : public UOrvPPPEmulationChannel {
public:
    explicit Harness(IUChannel* transport) : UOrvPPPEmulationChannel(transport)
    {
        m_readBuffer = std::make_unique<std::uint8_t[]>(kBufferSize);
        m_writeBuffer = std::make_unique<std::uint8_t[]>(kBufferSize);
        m_controlBuffer = std::make_unique<std::uint8_t[]>(kBufferSize);
        m_replyBuffer = std::make_unique<std::uint8_t[]>(kBufferSize);
        resetLink();
    }
    using UOrvPPPEmulationChannel::AddReplyOption;
    using UOrvPPPEmulationChannel::AddRequestOption;
    using UOrvPPPEmulationChannel::NegotiateData;
    using UOrvPPPEmulationChannel::ProcessRCX;
    using UOrvPPPEmulationChannel::SendConfigRequest;
    using UOrvPPPEmulationChannel::SendEvent;
    using UOrvPPPEmulationChannel::ValidateRequest;
    using UOrvPPPEmulationChannel::m_ipcp;
    using UOrvPPPEmulationChannel::m_ipv6cp;
    using UOrvPPPEmulationChannel::m_lcp;
    using UOrvPPPEmulationChannel::m_peerMRU;
    using UOrvPPPEmulationChannel::m_phase;

    // Copies only the first m_replyLength bytes of the reply buffer, so a verdict that prepared no
    // reply gives an empty result.
    Bytes reply() const { return Bytes(m_replyBuffer.get(), m_replyBuffer.get() + m_replyLength); }
    int replyLength() const { return m_replyLength; }

    // A control packet (from its protocol field on) handed to NegotiateData in an exact block.
    int negotiate(XCP_PROTOCOL& record, const Bytes& packetFromProtocol)
    {
        // An empty packet still gets a one-byte allocation, but the length passed stays 0, so the
        // method under test is told nothing is there.
        auto block = std::make_unique<std::uint8_t[]>(packetFromProtocol.size() ? packetFromProtocol.size() : 1);
        std::copy(packetFromProtocol.begin(), packetFromProtocol.end(), block.get());
        return NegotiateData(&record, block.get(), static_cast<int>(packetFromProtocol.size()));
    }
    int validate(XCP_PROTOCOL& record, std::uint8_t id, const Bytes& options)
    {
        auto block = std::make_unique<std::uint8_t[]>(options.size() ? options.size() : 1);
        std::copy(options.begin(), options.end(), block.get());
        return ValidateRequest(&record, id, block.get(), static_cast<int>(options.size()));
    }
    int rcx(XCP_PROTOCOL& record, std::uint8_t code, const Bytes& options)
    {
        auto block = std::make_unique<std::uint8_t[]>(options.size() ? options.size() : 1);
        std::copy(options.begin(), options.end(), block.get());
        return ProcessRCX(&record, code, block.get(), static_cast<int>(options.size()));
    }
};

// Puts the protocol in front of the packet, high byte first: 0xC021 becomes C0 21, as the LCP
// packets in the malformed cases below begin.
Bytes withProtocol(std::uint16_t protocol, const Bytes& packet)
{
    Bytes out = {static_cast<std::uint8_t>(protocol >> 8), static_cast<std::uint8_t>(protocol & 0xFF)};
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

// Builds the reply the tests expect to find in the reply buffer: FF 03, then the two protocol
// bytes, then the control packet with its code, identifier and options.
Bytes replyOf(std::uint16_t protocol, std::uint8_t code, std::uint8_t id, const Bytes& options)
{
    Bytes out = {0xFF, 0x03};
    const Bytes packet = withProtocol(protocol, controlPacket(code, id, options));
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

struct Fixture {
    FramePipe pipe;
    Harness channel{&pipe};
    // Decodes every frame the channel wrote to the pipe and drops any that does not parse as a
    // frame or as a control packet, so only control packets are returned, in the order they were
    // written.
    std::vector<Control> sentControls() const
    {
        std::vector<Control> out;
        for (const Bytes& frame : pipe.written)
            if (auto f = parseFrame(frame))
                if (auto c = parseControl(*f))
                    out.push_back(*c);
        return out;
    }
};

TEST(UOrvPPPNegotiation, ValidateRequestBuildsTheRightAnswer)
{
    const Bytes mru1500 = {0x01, 0x04, 0x05, 0xDC};
    const Bytes mru1000 = {0x01, 0x04, 0x03, 0xE8};
    const Bytes magic = {0x05, 0x06, 0x11, 0x22, 0x33, 0x44};
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* name;
        Bytes options;
        int verdict;
        Bytes reply;  // empty: nothing prepared
    };
    // Verdicts as the checks below read them: 0 accepts, 1 means a Nak was prepared, 2 means a
    // Reject was prepared, and 3 marks a malformed request with no reply. The nak suggestion 05 00
    // is 1280, offered when the peer's MRU is 1000 (03 E8).
    const Case cases[] = {
        {"acceptable", join({mru1500, {0x07, 0x02}}), 0, {}},
        {"nothing requested", {}, 0, {}},
        {"unknown option rejected alone", join({mru1500, magic}), 2, replyOf(kLCP, kConfRej, 9, magic)},
        {"mru too small", mru1000, 1, replyOf(kLCP, kConfNak, 9, {0x01, 0x04, 0x05, 0x00})},
        {"reject wins over an earlier nak", join({mru1000, magic}), 2, replyOf(kLCP, kConfRej, 9, magic)},
        {"reject wins over a later nak", join({magic, mru1000}), 2, replyOf(kLCP, kConfRej, 9, magic)},
        {"option length below 2", {0x01, 0x01, 0x05}, 3, {}},
        {"option past the end", {0x01, 0x06, 0x05, 0xDC}, 3, {}},
        {"one stray byte", join({mru1500, {0x07}}), 3, {}},
        {"bad option after a nak", join({mru1000, {0x02, 0x00}}), 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        testsupport::ScopedLogCapture capture;
        EXPECT_EQ(f.channel.validate(f.channel.m_lcp, 9, c.options), c.verdict);
        // Only a Nak or a Reject leaves a prepared reply to compare; an accepted request leaves
        // nothing to check.
        if (c.verdict == 1 || c.verdict == 2) {
            EXPECT_EQ(f.channel.reply(), c.reply);
        }
        if (c.verdict == 3) {
            EXPECT_EQ(f.channel.replyLength(), 0);
            EXPECT_TRUE(capture.contains("Malformed Peer Configure Request"));
        }
        // Validation only prepares the answer in the reply buffer, so nothing may reach the
        // transport in any case.
        EXPECT_TRUE(f.pipe.written.empty());
    }
}

TEST(UOrvPPPNegotiation, NakThatDoesNotFitTheReplyBufferIsNotSent)
{
    Fixture f;
    // Thousands of two-byte MRU options, each answered with a four-byte suggestion.
    Bytes options;
    // 3000 two-byte options make a 6000-byte request, and each Nak suggestion takes four bytes, so
    // the answer would need 12000 bytes plus its header. The test expects that not to fit.
    for (int i = 0; i < 3000; ++i) {
        options.push_back(0x01);
        options.push_back(0x02);
    }
    testsupport::ScopedLogCapture capture;
    EXPECT_EQ(f.channel.validate(f.channel.m_lcp, 1, options), 3);
    EXPECT_TRUE(capture.contains("Failed to formulate Configure-Nak"));
    EXPECT_EQ(f.channel.replyLength(), 0);
}

TEST(UOrvPPPNegotiation, RefusedInterfaceIdIsNakedWithAFreshOne)
{
    Fixture f;
    // Taken before validation, so the check below can show the suggested identifier is a new value
    // and not merely our own.
    const Bytes ours = f.channel.m_ipv6cp.findOption(1)->localValue();
    const int verdict = f.channel.validate(f.channel.m_ipv6cp, 4, {0x01, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_EQ(verdict, 1);
    const Bytes reply = f.channel.reply();
    // Eighteen bytes is FF 03, the two protocol bytes, and a 14-byte packet (00 0E). That packet
    // is a four-byte header plus one 10-byte option, whose last 8 bytes are the suggested
    // identifier.
    ASSERT_EQ(reply.size(), 18u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 10), (Bytes{0xFF, 0x03, 0x80, 0x57, 0x03, 0x04, 0x00, 0x0E, 0x01, 0x0A}));
    const Bytes suggested(reply.begin() + 10, reply.end());
    EXPECT_NE(suggested, Bytes(8, 0));
    EXPECT_NE(suggested, ours);
}

TEST(UOrvPPPNegotiation, PeerAnswersUpdateOurOptions)
{
    Fixture f;
    // These pointers into the LCP record are read after later calls, so the test relies on the
    // option list not being rebuilt by them.
    XCP_OPTION* pfc = f.channel.m_lcp.findOption(7);
    XCP_OPTION* mru = f.channel.m_lcp.findOption(1);
    // Reject of PFC: left out of the next request.
    EXPECT_EQ(f.channel.rcx(f.channel.m_lcp, kConfRej, {0x07, 0x02}), 0);
    EXPECT_TRUE(pfc->isRejected());
    ASSERT_GT(f.channel.SendConfigRequest(&f.channel.m_lcp), 0);
    const auto sent = f.sentControls();
    ASSERT_EQ(sent.size(), 1u);
    const auto requested = decodeOptions(sent[0].data);
    ASSERT_TRUE(requested);
    for (const Option& o : *requested) {
        EXPECT_NE(o.type, 7);
    }

    // Nak of an option we do not know is skipped; ours is adopted.
    EXPECT_EQ(f.channel.rcx(f.channel.m_lcp, kConfNak, {0x05, 0x06, 1, 2, 3, 4, 0x01, 0x04, 0x05, 0x78}), 0);
    EXPECT_EQ(mru->localValue(), (Bytes{0x05, 0x78}));

    // A malformed answer changes nothing, not even the options before the bad one.
    testsupport::ScopedLogCapture capture;
    // The first option is well formed (MRU 1024), but the second claims 9 bytes where only 2
    // remain. The whole Nak is refused, and the MRU stays 1400.
    EXPECT_EQ(f.channel.rcx(f.channel.m_lcp, kConfNak, {0x01, 0x04, 0x04, 0x00, 0x02, 0x09}), -1);
    EXPECT_TRUE(capture.contains("Malformed Peer Configure-Nak"));
    EXPECT_EQ(mru->localValue(), (Bytes{0x05, 0x78}));

    // An Ack with a value other than ours is refused.
    EXPECT_EQ(f.channel.rcx(f.channel.m_lcp, kConfAck, {0x02, 0x06, 0, 0, 0, 1}), -1);
    EXPECT_TRUE(capture.contains("code_config_ack - Peer ack'ed value different than what we requested!"));
    EXPECT_EQ(f.channel.rcx(f.channel.m_lcp, kConfAck, {0x02, 0x06, 0, 0, 0, 0}), 0);
}

TEST(UOrvPPPNegotiation, MalformedPacketsAreRefusedWithoutReadingPastThem)
{
    struct Case {
        const char* name;
        Bytes packet;  // from the protocol field on
        int result;
        const char* logged;
        // Most cases leave LCP where it started; only the Code-Reject case moves it, to Stopped.
        int state = XCP_REQ_SENT;  // where LCP ends up
    };
    // Worked lengths: in "length 2 beyond" the length field says 10, but only 8 bytes follow the
    // protocol field. In "length 0xFFFF" it says 65535 against 4. Both are refused before any
    // option is read.
    const Case cases[] = {
        {"empty", {}, -1, "EXCEPTION - Malformed negotiotion msg"},
        {"protocol only", {0xC0, 0x21}, -1, "EXCEPTION - Malformed negotiotion msg"},
        {"three header bytes", {0xC0, 0x21, 0x01, 0x01, 0x00}, -1, "Missing Code, ID, Length."},
        {"compressed protocol, three header bytes", {0x21, 0x01, 0x01, 0x00}, -1, "Missing Code, ID, Length."},
        {"length 2 beyond", {0xC0, 0x21, 0x09, 0x01, 0x00, 0x0A, 0, 0, 0, 0}, -1,
         "Truncated negotiation message; 10 > 8."},
        {"length 0xFFFF", {0xC0, 0x21, 0x01, 0x01, 0xFF, 0xFF}, -1, "Truncated negotiation message; 65535 > 4."},
        {"length below header", {0xC0, 0x21, 0x01, 0x01, 0x00, 0x03}, -1, "Missing Code, ID, Length."},
        {"option cut by the length field", {0xC0, 0x21, 0x01, 0x01, 0x00, 0x06, 0x01, 0x04, 0x05, 0xDC}, 0,
         "Malformed Peer Configure Request"},
        {"protocol reject, one byte", {0xC0, 0x21, 0x08, 0x01, 0x00, 0x05, 0x80}, -1, "Malformed Protocol-Reject"},
        {"code reject, empty", {0xC0, 0x21, 0x07, 0x01, 0x00, 0x04}, 0, "RECEIVED Code-Reject", XCP_STOPPED},
        {"echo without magic", {0xC0, 0x21, 0x09, 0x01, 0x00, 0x04}, 0, "Echo-Request"},
        {"ack, option past the end", {0xC0, 0x21, 0x02, 0x00, 0x00, 0x06, 0x02, 0x06}, 0, "Malformed Peer Configure-Ack"},
        {"reject, zero-length option", {0xC0, 0x21, 0x04, 0x00, 0x00, 0x06, 0x07, 0x00}, 0,
         "Malformed Peer Configure-Reject"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Every case starts from Req-Sent so that each state change can be attributed to that
        // packet alone.
        f.channel.m_lcp.m_state = XCP_REQ_SENT;
        testsupport::ScopedLogCapture capture;
        EXPECT_EQ(f.channel.negotiate(f.channel.m_lcp, c.packet), c.result);
        EXPECT_TRUE(capture.contains(c.logged));
        EXPECT_EQ(f.channel.m_lcp.m_state, c.state);
    }
}

TEST(UOrvPPPNegotiation, AnswersWithTheWrongIdentifierAreIgnored)
{
    Fixture f;
    f.channel.m_lcp.m_state = XCP_REQ_SENT;
    // With identifier 4 outstanding, the Ack with 5 and the Nak and Term-Ack with 3 are all
    // mismatches.
    f.channel.m_lcp.m_identifier = 4;
    testsupport::ScopedLogCapture capture;
    EXPECT_EQ(f.channel.negotiate(f.channel.m_lcp, withProtocol(kLCP, controlPacket(kConfAck, 5, {}))), 0);
    EXPECT_TRUE(capture.contains("Configure-Ack ID does not match previous Configure-Req 5, 4"));
    EXPECT_EQ(f.channel.negotiate(f.channel.m_lcp, withProtocol(kLCP, controlPacket(kConfNak, 3, {}))), 0);
    EXPECT_TRUE(capture.contains("Configure-Nak/Rej ID does not match previous Configure-Req 3, 4"));
    EXPECT_EQ(f.channel.negotiate(f.channel.m_lcp, withProtocol(kLCP, controlPacket(kTermAck, 3, {}))), 0);
    EXPECT_TRUE(capture.contains("Term-Ack ID does not match previous Term-Req 3, 4"));
    // None of the mismatched answers moves the state or sends anything.
    EXPECT_EQ(f.channel.m_lcp.m_state, XCP_REQ_SENT);
    EXPECT_TRUE(f.pipe.written.empty());

    // Only an Ack whose identifier equals the outstanding one, 4, advances Req-Sent to Ack-Rcvd.
    EXPECT_EQ(f.channel.negotiate(f.channel.m_lcp, withProtocol(kLCP, controlPacket(kConfAck, 4, {}))), 0);
    EXPECT_EQ(f.channel.m_lcp.m_state, XCP_ACK_RCVD);
}

TEST(UOrvPPPNegotiation, ProtocolRejectOfANetworkProtocolFinishesIt)
{
    Fixture f;
    f.channel.m_lcp.m_state = XCP_OPENED;
    f.channel.m_ipv6cp.m_state = XCP_REQ_SENT;
    f.channel.m_ipv6cp.m_identifier = 3;
    // Nonzero values for the identifier and restart timer, so the checks below can show the reject
    // clears them.
    f.channel.m_ipv6cp.m_restartTimer = 12345;
    // The reject's data starts with the rejected protocol, 80 57. That protocol takes the IPv6CP
    // record to Initial and marks it finished, while LCP stays Opened.
    EXPECT_EQ(f.channel.negotiate(f.channel.m_lcp, withProtocol(kLCP, controlPacket(kProtoRej, 1, {0x80, 0x57, 1, 1}))), 0);
    EXPECT_EQ(f.channel.m_ipv6cp.m_state, XCP_INITIAL);
    EXPECT_EQ(f.channel.m_ipv6cp.m_finished, 1);
    EXPECT_EQ(f.channel.m_ipv6cp.m_identifier, 0);
    EXPECT_EQ(f.channel.m_ipv6cp.m_restartTimer, 0u);
    EXPECT_EQ(f.channel.m_lcp.m_state, XCP_OPENED);

    // A Protocol-Reject of LCP itself ends the link (RXJ-): Opened goes to Stopping.
    f.channel.m_ipcp.m_state = XCP_OPENED;
    EXPECT_LT(f.channel.negotiate(f.channel.m_lcp, withProtocol(kLCP, controlPacket(kProtoRej, 2, {0xC0, 0x21}))), 0);
    EXPECT_EQ(f.channel.m_lcp.m_state, XCP_STOPPING);
    EXPECT_EQ(f.channel.m_phase, UOrvPPPEmulationChannel::PHASE_TERMINATE);
}

TEST(UOrvPPPNegotiation, NonConvergingNaksTurnIntoARejectOfThePeersOwnValue)
{
    Fixture f;
    f.channel.m_lcp.m_state = XCP_REQ_SENT;
    const Bytes request = withProtocol(kLCP, controlPacket(kConfReq, 7, {0x01, 0x04, 0x03, 0xE8}));
    // The same request, with MRU 1000, is sent six times under the same identifier.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(f.channel.negotiate(f.channel.m_lcp, request), 0);
    const auto sent = f.sentControls();
    ASSERT_EQ(sent.size(), 6u);
    // The test expects five Naks suggesting 1280. The sixth answer gives up and rejects the option
    // with the peer's own value, 03 E8.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sent[i].code, kConfNak);
        EXPECT_EQ(sent[i].data, (Bytes{0x01, 0x04, 0x05, 0x00}));
    }
    EXPECT_EQ(sent[5].code, kConfRej);
    EXPECT_EQ(sent[5].id, 7);
    EXPECT_EQ(sent[5].data, (Bytes{0x01, 0x04, 0x03, 0xE8}));
}

TEST(UOrvPPPNegotiation, OptionWritersCheckTheirSpace)
{
    Fixture f;
    testsupport::ScopedLogCapture capture;
    // The arguments read as buffer, its free space, option type, option length and value. A length
    // of 6 needs 6 bytes, so 5 fails. A length of 1 is below the two-byte minimum. Exactly 6
    // succeeds and writes type, length and the four value bytes.
    std::uint8_t out[16] = {};
    const std::uint8_t value[4] = {1, 2, 3, 4};
    EXPECT_EQ(f.channel.AddReplyOption(out, 5, 2, 6, value), -1);
    EXPECT_TRUE(capture.contains("Write buffer is too small. Needed:6"));
    EXPECT_EQ(f.channel.AddReplyOption(out, 16, 2, 1, value), -1);
    EXPECT_TRUE(capture.contains("Option Length is less than minimum size, 1"));
    EXPECT_EQ(f.channel.AddReplyOption(out, 6, 2, 6, value), 6);
    EXPECT_EQ(Bytes(out, out + 6), (Bytes{2, 6, 1, 2, 3, 4}));

    const XCP_OPTION* accm = f.channel.m_lcp.findOption(2);
    // The request form of the option with type 2 also needs 6 bytes, so 5 fails and 6 returns the
    // bytes written.
    EXPECT_EQ(f.channel.AddRequestOption(accm, out, 5), -1);
    EXPECT_TRUE(capture.contains("Write buffer is too small. Needed: 6"));
    EXPECT_EQ(f.channel.AddRequestOption(accm, out, 6), 6);
}

TEST(UOrvPPPNegotiation, MissingOptionOrRecordIsAnError)
{
    Fixture f;
    testsupport::ScopedLogCapture capture;
    // A null entry added to the IPCP option list must make the request fail before any frame is
    // written.
    f.channel.m_ipcp.m_options.push_back(nullptr);
    EXPECT_EQ(f.channel.SendConfigRequest(&f.channel.m_ipcp), -1);
    EXPECT_TRUE(capture.contains("NULL option"));
    EXPECT_TRUE(f.pipe.written.empty());
    // A null record is refused with -1 instead of processing the event.
    EXPECT_EQ(f.channel.SendEvent(nullptr, XCP_EV_OPEN), -1);
    EXPECT_TRUE(capture.contains("Invalid Parameter"));
}

TEST(UOrvPPPNegotiation, ProtocolRejectIsCutToThePeersMru)
{
    // An unknown protocol arriving in the data path: the reject carries at most the peer's MRU.
    FramePipe pipe;
    FakeClock clock;
    pipe.clock = &clock;
    GatewayPeer peer;
    pipe.attach(peer);
    UOrvPPPEmulationChannel channel(&pipe);
    // The channel reads time from the fake clock, so only the clock decides when any timing steps
    // happen.
    channel.setTickSource([&] { return clock.now; });
    ASSERT_EQ(channel.Open(), 0);
    // Frames written while opening are counted here, so exactly one new frame, the reject, is
    // expected after the read.
    const std::size_t mark = pipe.written.size();
    // A 3000-byte payload under protocol 0x8281, which the channel does not handle.
    pipe.inbound.push_back(orvFrame(0x8281, Bytes(3000, 0x42)));
    Bytes buffer(7500);
    // The unknown frame is answered with a reject, and no data is returned to the caller, so Read
    // gives 0.
    EXPECT_EQ(channel.Read(buffer.data(), 7500), 0);
    ASSERT_EQ(pipe.written.size(), mark + 1);
    const auto frame = parseFrame(pipe.written.back());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->protocol, kLCP);
    // The reject is cut to 1500 bytes in all. Its first byte is the code, and bytes 4 and 5, after
    // the four-byte header, are the rejected protocol.
    EXPECT_EQ(frame->info.size(), 1500u);
    EXPECT_EQ(frame->info[0], kProtoRej);
    EXPECT_EQ(Bytes(frame->info.begin() + 4, frame->info.begin() + 6), (Bytes{0x82, 0x81}));
}

} // namespace
