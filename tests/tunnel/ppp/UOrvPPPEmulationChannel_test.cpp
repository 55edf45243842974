// The PPP channel against the independent gateway peer, over an in-memory frame pipe with a fake
// clock: negotiation, data path, keep-alive, timers and the peer's misbehaviour.

#include "LogCapture.h"
#include "PppTestPeer.h"
#include "PppTestTransport.h"
#include "UEncoding.h"
#include "ULogBudget.h"
#include "UOrvPPPEmulationChannel.h"
#include "Utf.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using namespace ppptest;

// Builds a test IPv4 packet: `size` bytes of `fill`, with 0x45 as the first byte so the version
// nibble reads 4. It carries no valid header beyond that byte, which is enough for the channel to
// pick the protocol when no family prefix is used.
Bytes ipv4Packet(std::size_t size, std::uint8_t fill = 0x5A)
{
    Bytes p(size, fill);
    p[0] = 0x45;
    return p;
}

// Same as ipv4Packet but with first byte 0x60, so the version nibble reads 6.
Bytes ipv6Packet(std::size_t size, std::uint8_t fill = 0x6B)
{
    Bytes p(size, fill);
    p[0] = 0x60;
    return p;
}

// Puts a four-byte big-endian address-family prefix before the packet, the form the channel takes
// and gives back when the prefix is on. For example, family 2 gives 00 00 00 02 and family 23
// gives 00 00 00 17; the loop shifts by 24, 16, 8 and 0.
Bytes withPrefix(std::uint32_t family, const Bytes& packet)
{
    Bytes out(packet.size() + 4);
    for (int i = 0; i < 4; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(family >> (24 - 8 * i));
    std::copy(packet.begin(), packet.end(), out.begin() + 4);
    return out;
}

// Encodes the bytes as base64 text through the library's UString encoder and returns it as UTF-8,
// the form the IPCPV6_IFACEID property takes.
std::string base64(const Bytes& b)
{
    UString text;
    base64Encode(b.data(), static_cast<int>(b.size()), text);
    return text.toUtf8();
}

// A channel over a pipe to a peer, with the clock under the test's control.
struct Link {
    // Properties are set only when a test asks for a non-default value: IPv6 negotiation on, the
    // family prefix off, or a configured interface id. Otherwise the channel's own defaults apply.
    explicit Link(PeerConfig config = {}, bool ipv6 = false, bool prefix = true, Bytes interfaceId = {})
        : peer(std::move(config)), channel(&pipe)
    {
        // Starting at 5000 keeps real tick values apart from the 0 that lastEchoReplyTick reports
        // before any reply.
        clock.now = 5000;
        pipe.clock = &clock;
        // The pipe carries what the channel writes to the peer. The peer's answers queue in
        // pipe.inbound, where read and drain look for them.
        pipe.attach(peer);
        channel.setTickSource([this] { return clock.now; });
        UPropertyList properties;
        if (ipv6)
            properties.setValue(u"NegotiateIPCPv6", u"1");
        if (!prefix)
            properties.setValue(u"UseTUNPacketInfo", u"0");
        if (!interfaceId.empty())
            properties.setValue(u"IPCPV6_IFACEID", UString::fromUtf8(base64(interfaceId)));
        channel.setProperties(properties);
    }

    // Fetches the whole property list on each call, so the value reflects the channel's state
    // after everything done so far.
    UString property(const char16_t* key)
    {
        UPropertyList properties;
        channel.getProperties(properties);
        return properties.getValue(key);
    }

    // Always writes the whole buffer from offset 0; the result is the channel's Write result,
    // which is the size of the frame it sent or a negative error.
    int write(const Bytes& bytes) { return channel.Write(bytes.data(), 0, static_cast<int>(bytes.size())); }

    // Reads until something other than a consumed control packet comes out (or nothing is left).
    int read(Bytes& out, int capacity = 7500)
    {
        // The buffer is refilled to full capacity on each call, so a shorter earlier result does
        // not shrink the room given to the channel.
        out.assign(static_cast<std::size_t>(capacity), 0);
        int r = 0;
        // A result of 0 means a control frame was consumed with no data for the caller. The loop
        // keeps going while frames are queued, so the caller gets the next data packet or error.
        do {
            r = channel.Read(out.data(), capacity);
        } while (r == 0 && !pipe.inbound.empty());
        // The buffer ends up holding exactly the delivered bytes, or nothing when the read failed
        // or nothing was left.
        out.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
        return r;
    }

    // Processes every queued frame; the results of the reads.
    std::vector<int> drain()
    {
        // Each Read result is kept in order, so tests can check how each queued frame was handled
        // (0 consumed, negative error, positive data).
        std::vector<int> results;
        Bytes buffer(7500);
        while (!pipe.inbound.empty()) {
            const std::size_t before = pipe.inbound.size();
            results.push_back(channel.Read(buffer.data(), static_cast<int>(buffer.size())));
            // When a Read takes nothing from the queue, looping again would spin forever, so
            // draining stops there and leaves the remaining frames queued.
            if (pipe.inbound.size() == before)
                break;  // the channel no longer reads (link down)
        }
        return results;
    }

    // Frames the client wrote after the given index, as parsed frames.
    std::vector<Frame> writtenSince(std::size_t index)
    {
        // Frames that parseFrame cannot parse are skipped, so positions in the result need not
        // match positions in pipe.written.
        std::vector<Frame> frames;
        for (std::size_t i = index; i < pipe.written.size(); ++i)
            if (auto f = parseFrame(pipe.written[i]))
                frames.push_back(*f);
        return frames;
    }

    // Declared before the channel so clock, peer and pipe are constructed before it and destroyed
    // after it; the channel holds the pipe's address and the tick lambda reads the clock.
    FakeClock clock;
    GatewayPeer peer;
    FramePipe pipe;
    UOrvPPPEmulationChannel channel;
};

// A data field that does not decode counts as having no options, so hasOption then answers false
// rather than failing.
std::vector<Option> optionsOf(const Control& c) { return decodeOptions(c.data).value_or(std::vector<Option>{}); }

bool hasOption(const Control& c, std::uint8_t type)
{
    for (const Option& o : optionsOf(c))
        if (o.type == type)
            return true;
    return false;
}

// --- negotiation ---

TEST(UOrvPPPEmulationChannel, NegotiatesLcpIpcpAndIpv6cpToTheNetworkPhase)
{
    // This id is set both as the peer's expected client id and as the channel's configured id. The
    // client link-local address checked below is these eight bytes after fe80::.
    const Bytes ourId = {0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
    PeerConfig config;
    config.clientInterfaceId = ourId;
    Link link(config, true, true, ourId);
    // Open returns only after negotiation has finished, so the phase and the peer's layer states
    // can be checked straight away.
    ASSERT_EQ(link.channel.Open(), 0);
    EXPECT_EQ(link.channel.isOpen(), 1);
    EXPECT_EQ(link.channel.phase(), UOrvPPPEmulationChannel::PHASE_NETWORK);
    EXPECT_TRUE(link.peer.lcpOpen());
    EXPECT_TRUE(link.peer.ipcpOpen());
    EXPECT_TRUE(link.peer.ipv6cpOpen());

    // The client asked for 0.0.0.0 first and took the address the gateway offered by Nak.
    const auto ipcpRequests = link.peer.controls(kIPCP, kConfReq);
    ASSERT_GE(ipcpRequests.size(), 2u);
    EXPECT_EQ(optionsOf(ipcpRequests.front()).at(0).value, (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(optionsOf(ipcpRequests.back()).at(0).value, (Bytes{10, 0, 0, 2}));
    // LCP: ACCM, PFC and ACFC always; the MRU only once it differs from 1500.
    const auto lcpRequest = link.peer.controls(kLCP, kConfReq).at(0);
    // LCP option types: 1 is the MRU, 2 the ACCM, 7 protocol-field compression and 8
    // address-and-control-field compression.
    EXPECT_FALSE(hasOption(lcpRequest, 1));
    EXPECT_TRUE(hasOption(lcpRequest, 2));
    EXPECT_TRUE(hasOption(lcpRequest, 7));
    EXPECT_TRUE(hasOption(lcpRequest, 8));

    EXPECT_EQ(u8(link.property(u"X-PPP-client-IPv4")), "10.0.0.2");
    EXPECT_EQ(u8(link.property(u"X-PPP-server-IPv4")), "10.0.0.1");
    EXPECT_EQ(u8(link.property(u"X-PPP-client-IPv6-LL")), "fe80::0211:22ff:fe33:4455");
    // The server address comes from the peer's own default interface id, which the client learned
    // from the gateway's request.
    EXPECT_EQ(u8(link.property(u"X-PPP-server-IPv6-LL")), "fe80::02aa:bbff:fecc:ddee");
    EXPECT_EQ(u8(link.property(u"LCP_PEERMRU")), "1500");
    EXPECT_EQ(u8(link.property(u"LCP_LOCAL_MRU")), "1500");
    EXPECT_EQ(u8(link.property(u"NegotiateIPCPv6")), "1");
}

TEST(UOrvPPPEmulationChannel, UnconfiguredInterfaceIdIsTakenFromTheGatewaysNak)
{
    // IPv6 negotiation is on but no id is configured, so the first IPV6CP request carries eight
    // zero bytes and the client takes the id from the gateway's Nak.
    Link link({}, true);
    ASSERT_EQ(link.channel.Open(), 0);
    const auto requests = link.peer.controls(kIPV6CP, kConfReq);
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(optionsOf(requests.front()).at(0).value, Bytes(8, 0));
    EXPECT_EQ(u8(link.property(u"X-PPP-client-IPv6-LL")), "fe80::0211:22ff:fe33:4455");
}

TEST(UOrvPPPEmulationChannel, GatewayUsingOurInterfaceIdIsOfferedAFreshOne)
{
    const Bytes ourId = {0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
    PeerConfig config;
    config.clientInterfaceId = ourId;
    // With both ends on the same id, the client must Nak the gateway's request exactly once with a
    // new id that is neither its own nor all zeros, and the gateway then uses that id.
    config.gatewayInterfaceId = ourId;  // a clash the client must resolve
    Link link(config, true, true, ourId);
    ASSERT_EQ(link.channel.Open(), 0);
    const Bytes gatewayId = link.peer.gatewayInterfaceIdInUse();
    EXPECT_NE(gatewayId, ourId);
    EXPECT_NE(gatewayId, Bytes(8, 0));
    const auto naks = link.peer.controls(kIPV6CP, kConfNak);
    ASSERT_EQ(naks.size(), 1u);
    EXPECT_EQ(optionsOf(naks[0]).at(0).value, gatewayId);
    EXPECT_TRUE(link.peer.ipv6cpOpen());
}

TEST(UOrvPPPEmulationChannel, WithoutIpv6TheGatewaysIpv6cpIsProtocolRejected)
{
    Link link;  // NegotiateIPCPv6 absent
    ASSERT_EQ(link.channel.Open(), 0);
    // The peer received no IPV6CP packet at all from the client.
    EXPECT_TRUE(link.peer.controls(kIPV6CP).empty());
    EXPECT_EQ(u8(link.property(u"NegotiateIPCPv6")), "0");
    EXPECT_EQ(u8(link.property(u"X-PPP-client-IPv6-LL")), "");

    const std::size_t mark = link.pipe.written.size();
    // A hand-built IPV6CP Configure-Request with id 7 and option 1 (eight bytes), sent raw so it
    // bypasses the peer's own negotiation logic.
    const Bytes request = controlPacket(kConfReq, 7, encodeOptions({{1, {1, 2, 3, 4, 5, 6, 7, 8}}}));
    link.peer.sendRaw(orvFrame(kIPV6CP, request));
    // One Read consumes the frame and returns 0; the client's only output is the reject checked
    // below.
    EXPECT_EQ(link.drain(), std::vector<int>{0});
    const auto sent = link.writtenSince(mark);
    ASSERT_EQ(sent.size(), 1u);
    const auto reject = parseControl(sent[0]);
    ASSERT_TRUE(reject);
    EXPECT_EQ(reject->protocol, kLCP);
    EXPECT_EQ(reject->code, kProtoRej);
    // A Protocol-Reject's data is the rejected protocol number (0x8057 for IPV6CP) followed by the
    // whole rejected packet.
    Bytes expected = {0x80, 0x57};
    expected.insert(expected.end(), request.begin(), request.end());
    EXPECT_EQ(reject->data, expected);
}

TEST(UOrvPPPEmulationChannel, GatewayIpv6cpProtocolRejectFinishesIpv6cp)
{
    PeerConfig config;
    // The gateway answers our IPV6CP with a Protocol-Reject. IPCP must still open, and no IPv6
    // link-local address is set.
    config.protocolRejectIPV6CP = true;
    Link link(config, true);
    ASSERT_EQ(link.channel.Open(), 0);
    EXPECT_TRUE(link.peer.ipcpOpen());
    EXPECT_EQ(u8(link.property(u"X-PPP-client-IPv6-LL")), "");
    // Finished: no further IPV6CP requests, also not when time passes.
    const std::size_t before = link.peer.controls(kIPV6CP, kConfReq).size();
    // Twenty seconds pass and one read gives the channel's timers a chance to run; no new IPV6CP
    // request may appear.
    link.clock.now += 20000;
    Bytes buffer;
    link.read(buffer);
    EXPECT_EQ(link.peer.controls(kIPV6CP, kConfReq).size(), before);
}

TEST(UOrvPPPEmulationChannel, RejectedFieldCompressionIsLeftOutAndFramesStayUncompressed)
{
    PeerConfig config;
    config.rejectCompression = true;
    Link link(config);
    ASSERT_EQ(link.channel.Open(), 0);
    const auto requests = link.peer.controls(kLCP, kConfReq);
    ASSERT_GE(requests.size(), 2u);
    // The first request still offers compression, and the request after the gateway's reject
    // leaves out both options 7 and 8.
    EXPECT_TRUE(hasOption(requests.front(), 7));
    EXPECT_FALSE(hasOption(requests.back(), 7));
    EXPECT_FALSE(hasOption(requests.back(), 8));

    // A 1500-byte packet is one frame of 1500 + 4 + 2 + 2 bytes; 1501 bytes is refused.
    const std::size_t mark = link.pipe.written.size();
    // 1500 bytes plus the 4-byte prefix go in. Out comes 4 header + FF 03 + 00 21 + 1500 = 1508
    // bytes. The header's length 0x05E0 = 1504 counts everything after the header.
    EXPECT_EQ(link.write(withPrefix(2, ipv4Packet(1500))), 1508);
    ASSERT_EQ(link.pipe.written.size(), mark + 1);
    const Bytes& frame = link.pipe.written.back();
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 8), (Bytes{0xC7, 0x00, 0x05, 0xE0, 0xFF, 0x03, 0x00, 0x21}));
    // 1501 bytes exceeds the gateway's default 1500-byte MRU, so it is refused before anything is
    // written.
    EXPECT_EQ(link.write(withPrefix(2, ipv4Packet(1501))), -1);
    EXPECT_EQ(link.pipe.written.size(), mark + 1);
}

TEST(UOrvPPPEmulationChannel, GatewayMruLimitsWhatWeSend)
{
    PeerConfig config;
    config.gatewayMru = 1400;
    Link link(config);
    ASSERT_EQ(link.channel.Open(), 0);
    EXPECT_EQ(u8(link.property(u"LCP_PEERMRU")), "1400");
    EXPECT_GT(link.write(withPrefix(2, ipv4Packet(1400))), 0);
    testsupport::ScopedLogCapture capture;
    EXPECT_EQ(link.write(withPrefix(2, ipv4Packet(1401))), -1);
    // The logged 1405 is the caller's input count: the 1401-byte packet plus its 4-byte prefix.
    EXPECT_TRUE(capture.contains("Input buffer count bigger than maximum transmit size, 1405"));
}

TEST(UOrvPPPEmulationChannel, GatewayMruBelowTheMinimumIsNakedUp)
{
    PeerConfig config;
    // An MRU of 1000 is below what the client accepts. It Naks once with option 1, length 4, value
    // 0x0500 = 1280, and the gateway then uses 1280.
    config.gatewayMru = 1000;
    Link link(config);
    ASSERT_EQ(link.channel.Open(), 0);
    std::vector<Control> naks;
    for (const Bytes& frame : link.pipe.written)
        if (auto f = parseFrame(frame); f && f->protocol == kLCP)
            if (auto c = parseControl(*f); c && c->code == kConfNak)
                naks.push_back(*c);
    ASSERT_EQ(naks.size(), 1u);
    EXPECT_EQ(naks[0].data, (Bytes{0x01, 0x04, 0x05, 0x00}));
    EXPECT_EQ(link.peer.gatewayMruInUse(), 1280);
    EXPECT_EQ(u8(link.property(u"LCP_PEERMRU")), "1280");
}

TEST(UOrvPPPEmulationChannel, GatewayNakOfOurMruIsAdoptedAndRequested)
{
    PeerConfig config;
    // The gateway Naks the client's MRU down to 1400. The first request has no MRU option, and the
    // last carries 0x0578 = 1400.
    config.nakClientMru = 1400;
    Link link(config);
    ASSERT_EQ(link.channel.Open(), 0);
    const auto requests = link.peer.controls(kLCP, kConfReq);
    ASSERT_GE(requests.size(), 2u);
    EXPECT_FALSE(hasOption(requests.front(), 1));
    const auto last = optionsOf(requests.back());
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(last[0].type, 1);
    EXPECT_EQ(last[0].value, (Bytes{0x05, 0x78}));
    EXPECT_EQ(u8(link.property(u"LCP_LOCAL_MRU")), "1400");
}

// --- data path ---

TEST(UOrvPPPEmulationChannel, CarriesIpv4AndIpv6BothWays)
{
    // Each of the four combinations of family prefix on/off and IPv4/IPv6 runs on a fresh link
    // with IPv6 negotiation on.
    struct Case {
        bool prefix;
        bool v6;
    };
    for (const Case c : {Case{true, false}, Case{true, true}, Case{false, false}, Case{false, true}}) {
        SCOPED_TRACE(testing::Message() << "prefix " << c.prefix << " v6 " << c.v6);
        Link link({}, true, c.prefix);
        ASSERT_EQ(link.channel.Open(), 0);
        const Bytes packet = c.v6 ? ipv6Packet(300) : ipv4Packet(60);
        const std::uint32_t family = c.v6 ? 23 : 2;
        const Bytes outgoing = c.prefix ? withPrefix(family, packet) : packet;

        ASSERT_GT(link.write(outgoing), 0);
        const auto data = link.peer.data();
        ASSERT_EQ(data.size(), 1u);
        EXPECT_EQ(data[0].protocol, c.v6 ? kIPv6 : kIPv4);
        // Both compressions are negotiated, so data frames carry no FF 03 and a one-byte protocol
        // field.
        EXPECT_FALSE(data[0].addressControl);  // both compressions are in use
        EXPECT_TRUE(data[0].shortProtocol);
        EXPECT_EQ(data[0].info, packet);

        link.peer.sendIp(c.v6 ? kIPv6 : kIPv4, packet);
        Bytes in;
        // The read returns exactly what was written: the packet with its prefix rebuilt when the
        // prefix is on, the bare packet when it is off.
        ASSERT_EQ(link.read(in), static_cast<int>(outgoing.size()));
        EXPECT_EQ(in, outgoing);
    }
}

TEST(UOrvPPPEmulationChannel, CompressedFrameOfASmallPacketIsExact)
{
    Link link;
    ASSERT_EQ(link.channel.Open(), 0);
    const Bytes packet = ipv4Packet(20);
    // 20 + 4 prefix bytes go in. The frame is 4 header + one protocol byte 0x21 + 20 = 25 bytes,
    // and its length field 0x15 = 21 counts the protocol byte and the packet.
    ASSERT_EQ(link.write(withPrefix(2, packet)), 25);
    Bytes expected = {0xC7, 0x00, 0x00, 0x15, 0x21};
    expected.insert(expected.end(), packet.begin(), packet.end());
    EXPECT_EQ(link.pipe.written.back(), expected);
}

TEST(UOrvPPPEmulationChannel, PrefixDecidesTheProtocolAndZeroIsRefused)
{
    Link link;
    ASSERT_EQ(link.channel.Open(), 0);
    // Family 23 goes out as IPv6 whatever the packet's first byte says.
    ASSERT_GT(link.write(withPrefix(23, ipv4Packet(40))), 0);
    EXPECT_EQ(link.peer.data().back().protocol, kIPv6);

    testsupport::ScopedLogCapture capture;
    const std::size_t mark = link.pipe.written.size();
    // Family 0 is refused. A buffer holding only the four prefix bytes is refused with its own
    // message. Neither writes a frame.
    EXPECT_EQ(link.write(withPrefix(0, ipv4Packet(40))), -1);
    EXPECT_TRUE(capture.contains("Failed to identify address family"));
    EXPECT_EQ(link.write({0, 0, 0, 2}), -1);
    EXPECT_TRUE(capture.contains("a_count less than address prefix, ignore"));
    EXPECT_EQ(link.pipe.written.size(), mark);
}

TEST(UOrvPPPEmulationChannel, WithoutPrefixTheVersionNibbleDecides)
{
    // With the prefix off, a version nibble of 5 matches neither IPv4 nor IPv6, so the write is
    // refused.
    Link link({}, false, false);
    ASSERT_EQ(link.channel.Open(), 0);
    Bytes odd = ipv4Packet(40);
    odd[0] = 0x55;
    testsupport::ScopedLogCapture capture;
    EXPECT_EQ(link.write(odd), -1);
    EXPECT_TRUE(capture.contains("Failed to identify address family"));
}

TEST(UOrvPPPEmulationChannel, ReadIntoTooSmallBufferFailsAndLosesOnlyThatPacket)
{
    Link link;
    ASSERT_EQ(link.channel.Open(), 0);
    link.peer.sendIp(kIPv4, ipv4Packet(100));
    link.peer.sendIp(kIPv4, ipv4Packet(50, 0x11));
    testsupport::ScopedLogCapture capture;
    // The first packet needs 100 + 4 = 104 bytes. Read into 103 fails with -1 and logs the size
    // needed, and that packet is gone; the next read gets the second packet.
    Bytes small(103);
    EXPECT_EQ(link.channel.Read(small.data(), static_cast<int>(small.size())), -1);
    EXPECT_TRUE(capture.contains("Buffer not big enough. Needs: 104"));
    Bytes in;
    EXPECT_EQ(link.read(in), 54);
    EXPECT_EQ(in, withPrefix(2, ipv4Packet(50, 0x11)));
}

TEST(UOrvPPPEmulationChannel, FittingReadDropsWhatDoesNotFitAndTellsItsSize)
{
    Link link;
    ASSERT_EQ(link.channel.Open(), 0);
    link.peer.sendIp(kIPv4, ipv4Packet(100));
    link.peer.sendIp(kIPv4, ipv4Packet(50, 0x11));
    testsupport::ScopedLogCapture capture;
    Bytes small(103, 0xEE);
    // Unlike Read, readFitting reports the needed size (104) as its result, copies nothing, logs
    // nothing and leaves no error. The packet is still dropped, as the next call shows.
    EXPECT_EQ(link.channel.readFitting(small.data(), static_cast<int>(small.size())), 104);
    EXPECT_EQ(small, Bytes(103, 0xEE)) << "nothing copied";
    EXPECT_FALSE(capture.contains("Buffer not big enough"));
    EXPECT_EQ(link.channel.getLastError(), 0);
    // The next packet fits and comes whole; a buffer of exactly its size is enough.
    Bytes exact(54);
    // 50 + 4 = 54 bytes fit exactly into a 54-byte buffer.
    EXPECT_EQ(link.channel.readFitting(exact.data(), static_cast<int>(exact.size())), 54);
    EXPECT_EQ(exact, withPrefix(2, ipv4Packet(50, 0x11)));
}

TEST(UOrvPPPEmulationChannel, DataFunctionsNeedTheNetworkPhase)
{
    // Without Open the link is not in the network phase, so data reads, writes and the keep-alive
    // code 0 all return -2 and set the error text.
    Link link;
    Bytes buffer(100);
    EXPECT_EQ(link.channel.Read(buffer.data(), 100), -2);
    EXPECT_EQ(link.write(withPrefix(2, ipv4Packet(40))), -2);
    EXPECT_EQ(link.channel.IOControl(0, nullptr, nullptr, nullptr), -2);
    EXPECT_EQ(u8(link.channel.getLastErrorText()), "EXCEPTION - Link is not network phase");
    // Other control codes belong to the transport.
    EXPECT_EQ(link.channel.IOControl(7, nullptr, nullptr, nullptr), 1007);
    EXPECT_TRUE(link.pipe.written.empty());
}

// --- keep-alive and echoes ---

TEST(UOrvPPPEmulationChannel, KeepAliveSendsAnEchoRequestAndTheReplyIsConsumed)
{
    Link link;
    ASSERT_EQ(link.channel.Open(), 0);
    const std::size_t mark = link.pipe.written.size();
    // Code 0 sends one Echo-Request and returns its frame size. That is 4 header + FF 03 + C0 21 +
    // code, id, two length bytes + 4-byte magic number = 16. LCP keeps the full address/control
    // and protocol fields despite compression.
    EXPECT_EQ(link.channel.IOControl(0, nullptr, nullptr, nullptr), 16);
    ASSERT_EQ(link.pipe.written.size(), mark + 1);
    const Bytes& echo = link.pipe.written.back();
    EXPECT_EQ(Bytes(echo.begin(), echo.begin() + 9), (Bytes{0xC7, 0x00, 0x00, 0x0C, 0xFF, 0x03, 0xC0, 0x21, 0x09}));
    // The id byte between the two compared ranges is skipped; the length is 8 and the magic number
    // is all zeros.
    EXPECT_EQ(Bytes(echo.begin() + 10, echo.end()), (Bytes{0x00, 0x08, 0, 0, 0, 0}));

    testsupport::ScopedLogCapture capture;
    // The peer's Echo-Reply carries the matching id and is consumed without a warning. A later
    // reply with id 0x77 is logged as not matching.
    EXPECT_EQ(link.drain(), std::vector<int>{0});  // the gateway's Echo-Reply
    EXPECT_FALSE(capture.contains("Echo-Reply ID does not match"));
    link.peer.sendControl(kLCP, kEchoRep, 0x77, {0, 0, 0, 0});
    link.drain();
    EXPECT_TRUE(capture.contains("Echo-Reply ID does not match previous Echo-Req"));
}

TEST(UOrvPPPEmulationChannel, RecordsWhenThePeerLastAnsweredAnEchoAndLastSentAnything)
{
    Link link;
    ASSERT_EQ(link.channel.Open(), 0);
    // The negotiation frames were read at this tick, so the receive tick already equals it while
    // no echo has been answered.
    const std::uint32_t openedAt = link.clock.now;
    EXPECT_EQ(link.channel.lastEchoReplyTick(), 0u);
    EXPECT_EQ(link.channel.lastReceiveTick(), openedAt);  // the negotiation's frames

    // Our keep-alive, answered 300 ms later.
    link.clock.now += 1000;
    // The Echo-Request goes out at openedAt + 1000 and its reply is read at openedAt + 1300. Both
    // recorded ticks come from the tick source at the moment of reading.
    ASSERT_GT(link.channel.IOControl(0, nullptr, nullptr, nullptr), 0);
    link.clock.now += 300;
    link.drain();
    EXPECT_EQ(link.channel.lastEchoReplyTick(), openedAt + 1300);
    EXPECT_EQ(link.channel.lastReceiveTick(), openedAt + 1300);
    EXPECT_EQ(u8(link.property(u"LastEchoReplyTick")), std::to_string(openedAt + 1300));

    // A reply to no request of ours and plain data: the peer is alive, but no echo was answered.
    link.clock.now += 5000;
    // The unmatched reply and the data are read at openedAt + 6300. Only lastReceiveTick moves to
    // that tick, and the echo tick stays at openedAt + 1300.
    link.peer.sendControl(kLCP, kEchoRep, 0x77, {0, 0, 0, 0});
    link.peer.sendIp(kIPv4, ipv4Packet(20));
    Bytes in;
    EXPECT_EQ(link.read(in), 24);
    EXPECT_EQ(link.channel.lastEchoReplyTick(), openedAt + 1300);
    EXPECT_EQ(link.channel.lastReceiveTick(), openedAt + 6300);
    EXPECT_EQ(u8(link.property(u"LastReceiveTick")), std::to_string(openedAt + 6300));
}

TEST(UOrvPPPEmulationChannel, EchoRequestIsAnsweredButDiscardRequestIsNot)
{
    Link link;
    ASSERT_EQ(link.channel.Open(), 0);
    std::size_t mark = link.pipe.written.size();
    // sendEchoRequest returns the id it used, which the reply must repeat.
    const std::uint8_t id = link.peer.sendEchoRequest();
    EXPECT_EQ(link.drain(), std::vector<int>{0});
    auto sent = link.writtenSince(mark);
    ASSERT_EQ(sent.size(), 1u);
    const auto reply = parseControl(sent[0]);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, kEchoRep);
    EXPECT_EQ(reply->id, id);
    EXPECT_EQ(reply->data, (Bytes{0, 0, 0, 0}));  // our magic number, not the request's data

    mark = link.pipe.written.size();
    // A Discard-Request is consumed (result 0) and gets no answer at all.
    link.peer.sendControl(kLCP, kDiscardReq, 0x21, {0, 0, 0, 0, 'x'});
    EXPECT_EQ(link.drain(), std::vector<int>{0});
    EXPECT_EQ(link.pipe.written.size(), mark);
}

// --- timers ---

TEST(UOrvPPPEmulationChannel, UnansweredRequestsFollowTheBackoffAndFailAfterFortySeconds)
{
    PeerConfig config;
    config.silent = true;
    Link link(config);
    // The start is 9000 ms before the 32-bit tick counter wraps, so the retries cross the wrap.
    link.clock.now = 0xFFFFFFFFu - 9000;  // the tick counter wraps during the attempt
    const std::uint64_t start = link.clock.now;
    testsupport::ScopedLogCapture capture;
    EXPECT_EQ(link.channel.Open(), -1);

    std::vector<std::uint64_t> offsets;
    // Masking to 32 bits turns wrapped times back into offsets from the start. The expected gaps
    // 2, 4, 8, 8, 8, 8 s show the interval doubling until it is capped at 8 s.
    for (const auto& r : link.peer.received())
        offsets.push_back(((r.at - start) & 0xFFFFFFFFu));
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 2000, 6000, 14000, 22000, 30000, 38000}));
    for (const auto& request : link.peer.controls(kLCP))
        EXPECT_EQ(request.code, kConfReq);
    // Unsigned 32-bit subtraction gives the right elapsed time across the wrap; the attempt gives
    // up between 40 and 41 seconds.
    const std::uint32_t elapsed = link.clock.now - static_cast<std::uint32_t>(start);
    EXPECT_GE(elapsed, 40000u);
    EXPECT_LE(elapsed, 41000u);
    EXPECT_TRUE(capture.contains("Maximum Connection Timeout Reached"));
    EXPECT_TRUE(capture.contains("beginConnection() error"));
    // Kept as the channel's own last error (code -1, so getLastErrorText asks the transport).
    EXPECT_EQ(link.channel.m_error, -1);
    EXPECT_NE(u8(link.channel.m_errorText).find("Maximum Connection Timeout Reached"), std::string::npos);
    EXPECT_EQ(link.channel.isOpen(), 0);
    // A failed Open shuts the transport down once with argument 2 and closes it once.
    EXPECT_EQ(link.pipe.shutdowns, 1);
    EXPECT_EQ(link.pipe.lastShutdown, 2);
    EXPECT_EQ(link.pipe.closes, 1);
}

TEST(UOrvPPPEmulationChannel, IpcpLeftUnansweredTimesOutAfterLcpCameUp)
{
    PeerConfig config;
    // The peer answers LCP but not IPCP, so Open still fails even though LCP is open.
    config.answerIPCP = false;
    Link link(config);
    EXPECT_EQ(link.channel.Open(), -1);
    EXPECT_TRUE(link.peer.lcpOpen());
    // IPCP restarted 2, 4 and then 8 seconds apart.
    const auto times = link.peer.timesOf(kIPCP, kConfReq);
    ASSERT_GE(times.size(), 4u);
    EXPECT_EQ(times[1] - times[0], 2000u);
    EXPECT_EQ(times[2] - times[1], 4000u);
    EXPECT_EQ(times[3] - times[2], 8000u);
}

TEST(UOrvPPPEmulationChannel, OpenTwiceIsRefusedAndReopenStartsAfresh)
{
    Link link;
    ASSERT_EQ(link.channel.Open(), 0);
    // A second Open on an open channel is refused without disturbing the link.
    EXPECT_EQ(link.channel.Open(), -1);
    EXPECT_EQ(link.channel.Close(), 0);
    EXPECT_EQ(link.channel.phase(), UOrvPPPEmulationChannel::PHASE_DEAD);
    EXPECT_EQ(link.pipe.shutdowns, 1);
    EXPECT_EQ(link.write(withPrefix(2, ipv4Packet(40))), -2);

    // The peer starts over as well; the link comes up again in a new attempt.
    link.peer.restart();
    link.pipe.inbound.clear();
    link.channel.setCancellation(std::make_shared<platform::Cancellation>());
    EXPECT_EQ(link.channel.Open(), 0);
    EXPECT_EQ(u8(link.property(u"X-PPP-client-IPv4")), "10.0.0.2");
}

TEST(UOrvPPPEmulationChannel, CloseInTheNetworkPhaseSendsTerminateRequestAndWaitsBoundedForTheAck)
{
    struct Case {
        const char* name;
        bool peerAcks;
    };
    for (const Case& c : {Case{"peer acknowledges", true}, Case{"peer never answers", false}}) {
        SCOPED_TRACE(c.name);
        Link link({}, true);
        ASSERT_EQ(link.channel.Open(), 0);
        // The peer goes silent only after Open, so negotiation works and only the Terminate
        // exchange is affected.
        link.peer.config().silent = !c.peerAcks;
        const std::size_t mark = link.pipe.written.size();
        const std::uint32_t start = link.clock.now;
        testsupport::ScopedLogCapture capture;
        EXPECT_EQ(link.channel.Close(), 0);
        // Elapsed fake time during Close. The bounds below show the wait ends within one poll step
        // after kTerminateWaitMs when no Ack comes.
        const std::uint32_t waited = link.clock.now - start;

        // Exactly one Terminate-Request, on LCP, and nothing after it.
        const auto sent = link.writtenSince(mark);
        ASSERT_EQ(sent.size(), 1u);
        const auto request = parseControl(sent[0]);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->protocol, kLCP);
        EXPECT_EQ(request->code, kTermReq);
        EXPECT_TRUE(request->data.empty());
        // The transport is closed only after the exchange.
        EXPECT_EQ(link.pipe.closes, 1);
        EXPECT_EQ(link.pipe.shutdowns, 1);
        if (c.peerAcks) {
            EXPECT_FALSE(link.peer.lcpOpen());
            EXPECT_TRUE(capture.contains("Terminate-Ack received"));
            EXPECT_LT(waited, static_cast<std::uint32_t>(UOrvPPPEmulationChannel::kTerminateWaitMs));
        } else {
            EXPECT_TRUE(capture.contains("no Terminate-Ack, closing anyway"));
            EXPECT_GE(waited, static_cast<std::uint32_t>(UOrvPPPEmulationChannel::kTerminateWaitMs));
            EXPECT_LE(waited, static_cast<std::uint32_t>(UOrvPPPEmulationChannel::kTerminateWaitMs +
                                                         UOrvPPPEmulationChannel::kTerminatePollMs));
        }
        EXPECT_EQ(link.channel.phase(), UOrvPPPEmulationChannel::PHASE_DEAD);
        EXPECT_EQ(link.write(withPrefix(2, ipv4Packet(40))), -2);
        EXPECT_EQ(link.channel.IOControl(0, nullptr, nullptr, nullptr), -2);
    }
}

TEST(UOrvPPPEmulationChannel, CloseOfALinkThatIsNotUpSendsNothing)
{
    // A never-opened channel sends no Terminate-Request, but Close still closes the transport
    // once.
    Link link;
    EXPECT_EQ(link.channel.Close(), 0);
    EXPECT_TRUE(link.pipe.written.empty());
    EXPECT_EQ(link.pipe.closes, 1);
}

TEST(UOrvPPPEmulationChannel, CancelBeforeOpenIsKeptUntilANewAttempt)
{
    struct Case {
        const char* name;
        void (*cancel)(UOrvPPPEmulationChannel&);
    };
    // Two ways to cancel before Open: Close itself, or cancelling the channel's Cancellation
    // object. Both must block every later Open until a new Cancellation is set.
    const Case cases[] = {
        {"Close", [](UOrvPPPEmulationChannel& c) { c.Close(); }},
        {"cancel()", [](UOrvPPPEmulationChannel& c) { c.getCancellation()->cancel(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        c.cancel(link.channel);
        testsupport::ScopedLogCapture capture;
        EXPECT_EQ(link.channel.Open(), -1);
        EXPECT_TRUE(capture.contains("requested to stop. abort"));
        EXPECT_TRUE(link.pipe.written.empty());  // not a single Configure-Request
        EXPECT_EQ(link.pipe.opens, 0);           // nothing below was opened either
        EXPECT_EQ(link.channel.Open(), -1);      // sticky

        link.channel.setCancellation(std::make_shared<platform::Cancellation>());
        EXPECT_EQ(link.channel.Open(), 0);
    }
}

TEST(UOrvPPPEmulationChannel, OpenWithoutTransportFails)
{
    // With no transport, Open fails and logs, setProperties returns -1, but getProperties still
    // works and reports the default MRU of 1500.
    UOrvPPPEmulationChannel channel(nullptr);
    testsupport::ScopedLogCapture capture;
    EXPECT_EQ(channel.Open(), -1);
    EXPECT_TRUE(capture.contains("m_iTransport is NULL"));
    UPropertyList properties;
    EXPECT_EQ(channel.setProperties(properties), -1);
    EXPECT_EQ(channel.getProperties(properties), 0);
    EXPECT_EQ(u8(properties.getValue(u"LCP_PEERMRU")), "1500");
}

// --- misbehaving gateway ---

TEST(UOrvPPPEmulationChannel, CodeRejectTakesTheLinkDownWithATerminateRequest)
{
    PeerConfig config;
    // The gateway answers our Echo-Request with a Code-Reject instead of an Echo-Reply.
    config.codeRejectEcho = true;
    Link link(config);
    ASSERT_EQ(link.channel.Open(), 0);
    const std::size_t mark = link.pipe.written.size();
    ASSERT_GT(link.channel.IOControl(0, nullptr, nullptr, nullptr), 0);
    const auto results = link.drain();
    ASSERT_EQ(results.size(), 1u);
    // Reading the Code-Reject returns a negative result and moves the link to the terminate phase.
    EXPECT_LT(results[0], 0);
    EXPECT_EQ(link.channel.phase(), UOrvPPPEmulationChannel::PHASE_TERMINATE);

    // Starting one past the mark skips our own Echo-Request, leaving only the Terminate-Request.
    const auto sent = link.writtenSince(mark + 1);
    ASSERT_EQ(sent.size(), 1u);
    const auto terminate = parseControl(sent[0]);
    ASSERT_TRUE(terminate);
    EXPECT_EQ(terminate->protocol, kLCP);
    EXPECT_EQ(terminate->code, kTermReq);
    EXPECT_TRUE(terminate->data.empty());

    Bytes buffer(100);
    EXPECT_EQ(link.channel.Read(buffer.data(), 100), -2);
    EXPECT_EQ(link.write(withPrefix(2, ipv4Packet(40))), -2);
    EXPECT_EQ(link.channel.IOControl(0, nullptr, nullptr, nullptr), -2);
}

TEST(UOrvPPPEmulationChannel, GatewayTerminateIsAcknowledgedAndEndsTheLink)
{
    Link link({}, true);
    ASSERT_EQ(link.channel.Open(), 0);
    const std::size_t mark = link.pipe.written.size();
    // A Terminate-Request from the gateway with id 0x33. The client must acknowledge it with the
    // same id, take IPCP and IPV6CP down and end in the dead phase.
    link.peer.sendControl(kLCP, kTermReq, 0x33, {});
    testsupport::ScopedLogCapture capture;
    const auto results = link.drain();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_LT(results[0], 0);  // the network layers went down
    EXPECT_TRUE(capture.contains("IPCP down"));
    EXPECT_TRUE(capture.contains("IPV6CP down"));
    const auto sent = link.writtenSince(mark);
    ASSERT_EQ(sent.size(), 1u);
    const auto ack = parseControl(sent[0]);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->code, kTermAck);
    EXPECT_EQ(ack->id, 0x33);
    EXPECT_EQ(link.channel.phase(), UOrvPPPEmulationChannel::PHASE_DEAD);
    EXPECT_EQ(link.write(withPrefix(2, ipv4Packet(40))), -2);
}

TEST(UOrvPPPEmulationChannel, LcpRenegotiationWhileDataFlowsIsAnsweredAndReported)
{
    Link link;
    ASSERT_EQ(link.channel.Open(), 0);
    ASSERT_GT(link.write(withPrefix(2, ipv4Packet(40))), 0);
    const std::size_t mark = link.pipe.written.size();
    // The gateway restarts LCP while the link is up. The first read reports an error, and the
    // client answers with its own Configure-Request and an Ack of the gateway's.
    link.peer.renegotiateLcp();
    const auto results = link.drain();
    ASSERT_FALSE(results.empty());
    EXPECT_LT(results[0], 0);
    // The gateway got our fresh request and its own request acknowledged.
    std::vector<std::uint8_t> codes;
    for (const Frame& f : link.writtenSince(mark))
        if (auto c = parseControl(f); c && c->protocol == kLCP)
            codes.push_back(c->code);
    EXPECT_NE(std::find(codes.begin(), codes.end(), kConfReq), codes.end());
    EXPECT_NE(std::find(codes.begin(), codes.end(), kConfAck), codes.end());
    EXPECT_NE(link.channel.phase(), UOrvPPPEmulationChannel::PHASE_NETWORK);
    EXPECT_EQ(link.write(withPrefix(2, ipv4Packet(40))), -2);
}

TEST(UOrvPPPEmulationChannel, IpcpRenegotiationWhileDataFlowsCompletes)
{
    Link link;
    ASSERT_EQ(link.channel.Open(), 0);
    // A restarted IPCP first makes the read return -1. The link then returns to the network phase
    // with the same address, and data flows again.
    link.peer.renegotiateIpcp();
    const auto results = link.drain();
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(results[0], -1);  // "IPCP down"
    EXPECT_TRUE(link.peer.ipcpOpen());
    EXPECT_EQ(link.channel.phase(), UOrvPPPEmulationChannel::PHASE_NETWORK);
    EXPECT_EQ(u8(link.property(u"X-PPP-client-IPv4")), "10.0.0.2");
    ASSERT_GT(link.write(withPrefix(2, ipv4Packet(40))), 0);
    link.peer.sendIp(kIPv4, ipv4Packet(30));
    Bytes in;
    EXPECT_EQ(link.read(in), 34);
}

// Frames that the reader must drop or refuse, fed in while the link is up.
TEST(UOrvPPPEmulationChannel, MalformedFramesGiveTheirDocumentedResults)
{
    struct Case {
        const char* name;
        Bytes frame;
        int result;
        const char* logged;
        bool answered;
    };
    const Bytes echo = controlPacket(kEchoReq, 5, {0, 0, 0, 0});
    auto lcp = [](const Bytes& packet) { return orvFrame(kLCP, packet); };
    // controlPacket gives code, id, 2-byte length and data, so this echo is 8 bytes. Raising the
    // length byte by 2 claims 10, which the log reports as "10 > 8".
    Bytes truncated = echo;
    truncated[3] += 2;
    // Two bytes past the declared length; the packet is trimmed to 8 and still answered.
    Bytes trimmed = echo;
    trimmed.push_back(0xAA);
    trimmed.push_back(0xBB);
    Bytes shortLength = echo;
    // A length of 2 is below the 4-byte code, id and length header.
    shortLength[3] = 2;
    // Each case gives the Read result, a log text that must appear, and whether the client writes
    // anything in answer. The echo with trailing bytes gets an Echo-Reply, and the unknown
    // protocol gets a Protocol-Reject.
    const Case cases[] = {
        {"four bytes", {0xC7, 0x00, 0x00, 0x00}, 0, "Not enough bytes reads, 4", false},
        {"no marker", {0xC8, 0x00, 0x00, 0x04, 0xFF, 0x03, 0xC0, 0x21}, 0, "Buffer does not have Orv Framing", false},
        {"no protocol", {0xC7, 0x00, 0x00, 0x01, 0x21}, 0, "Buffer not big enough to determine its protocol", false},
        {"address only", {0xC7, 0x00, 0x00, 0x03, 0xFF, 0x03, 0xC0}, 0,
         "Buffer not big enough to determine its protocol", false},
        {"lcp too short", lcp({0x09}), -1, "EXCEPTION - Malformed negotiotion msg", false},
        {"no header", lcp({0x09, 0x01, 0x00}), -1, "Malformed negotiotion msg.  Missing Code, ID, Length.", false},
        {"length beyond data", lcp(truncated), -1, "Truncated negotiation message; 10 > 8.", false},
        {"length below header", lcp(shortLength), -1, "Missing Code, ID, Length.", false},
        {"data beyond length", lcp(trimmed), 0, "Trimmed negotiation message; 8 < 10.", true},
        {"protocol reject without protocol", lcp(controlPacket(kProtoRej, 3, {0x80})), -1,
         "Malformed Protocol-Reject", false},
        {"unknown code", lcp(controlPacket(12, 3, {})), 0, "RECEIVED Unknown Code ************** 12", false},
        {"malformed request", lcp(controlPacket(kConfReq, 3, {0x01, 0x01})), 0, "Malformed Peer Configure Request",
         false},
        {"request option past the end", lcp(controlPacket(kConfReq, 3, {0x01, 0x05, 0x05, 0xDC})), 0,
         "Malformed Peer Configure Request", false},
        {"ack of another request", lcp(controlPacket(kConfAck, 0x99, {})), 0,
         "Configure-Ack ID does not match previous Configure-Req", false},
        {"unknown protocol", orvFrame(0x8281, controlPacket(kConfReq, 1, {})), 0, "Unknown protocol", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh link per case, so no case sees state left by another.
        Link link;
        ASSERT_EQ(link.channel.Open(), 0);
        const std::size_t mark = link.pipe.written.size();
        // Pushed straight into the inbound queue, bypassing the peer, so the bytes reach the
        // channel exactly as built.
        link.pipe.inbound.push_back(c.frame);
        testsupport::ScopedLogCapture capture;
        Bytes buffer(7500);
        EXPECT_EQ(link.channel.Read(buffer.data(), 7500), c.result);
        EXPECT_TRUE(capture.contains(c.logged));
        EXPECT_EQ(link.pipe.written.size() > mark, c.answered);
        // The link is still usable afterwards.
        link.peer.sendIp(kIPv4, ipv4Packet(20));
        Bytes in;
        // A 20-byte packet comes back with its 4-byte prefix: 24.
        EXPECT_EQ(link.read(in), 24);
    }
}

TEST(UOrvPPPEmulationChannel, FloodOfMalformedFramesWritesABoundedNumberOfLines)
{
    Link link;
    ASSERT_EQ(link.channel.Open(), 0);
    const Bytes kinds[] = {
        {0xC8, 0x00, 0x00, 0x04, 0xFF, 0x03, 0xC0, 0x21},     // no marker
        {0xC7, 0x00, 0x00, 0x01, 0x21},                        // no protocol
        orvFrame(kLCP, {0x09}),                                // negotiation message too short
        orvFrame(kLCP, controlPacket(12, 3, {})),              // unknown code
        orvFrame(0x8281, controlPacket(kConfReq, 1, {})),      // unknown protocol
    };
    // 400 rounds of 5 kinds put 2000 faulty frames in the queue before a single drain.
    constexpr int kPerKind = 400;
    testsupport::ScopedLogCapture capture(95);
    for (int i = 0; i < kPerKind; ++i)
        for (const Bytes& frame : kinds)
            link.pipe.inbound.push_back(frame);
    link.drain();
    const auto lines = capture.lines();
    // About ten call sites take part, each with its own budget; unlimited it would be over 4000.
    EXPECT_LE(lines.size(), 20u * ulog::LineBudget::kLinesPerWindow);
    EXPECT_TRUE(capture.contains("Buffer does not have Orv Framing"));
    EXPECT_TRUE(capture.contains("RECEIVED Unknown Code"));
    // Still usable afterwards.
    link.peer.sendIp(kIPv4, ipv4Packet(20));
    Bytes in;
    EXPECT_EQ(link.read(in), 24);
}

TEST(UOrvPPPEmulationChannel, MissingAddressControlIsDroppedOnlyWithoutAcfc)
{
    // This IPv4 frame lacks the address and control bytes, as the expected log line below
    // confirms.
    const Bytes bare = orvFrame(kIPv4, ipv4Packet(20), true, true);
    {
        Link link;
        ASSERT_EQ(link.channel.Open(), 0);
        link.pipe.inbound.push_back(bare);
        Bytes in;
        // With ACFC negotiated the frame is accepted and delivered as 20 + 4 bytes.
        EXPECT_EQ(link.read(in), 24);
    }
    PeerConfig config;
    config.rejectCompression = true;
    Link link(config);
    ASSERT_EQ(link.channel.Open(), 0);
    link.pipe.inbound.push_back(bare);
    testsupport::ScopedLogCapture capture;
    Bytes buffer(7500);
    // With compression rejected, ACFC is off, so the frame is dropped with result 0 and a log
    // line.
    EXPECT_EQ(link.channel.Read(buffer.data(), 7500), 0);
    EXPECT_TRUE(capture.contains("Missing Address Control Fields and ACFC is not enabled!  Drop frame."));
}

TEST(UOrvPPPEmulationChannel, OversizedTrafficIsRefusedCleanly)
{
    PeerConfig config;
    config.gatewayMru = 16384;  // allowed, but more than a frame buffer carries
    Link link(config);
    ASSERT_EQ(link.channel.Open(), 0);
    // The gateway's 16384 is accepted but the channel limits what it sends to 7492.
    EXPECT_EQ(u8(link.property(u"LCP_PEERMRU")), "7492");
    EXPECT_GT(link.write(withPrefix(2, ipv4Packet(7492))), 0);
    EXPECT_EQ(link.peer.data().back().info.size(), 7492u);
    testsupport::ScopedLogCapture capture;
    EXPECT_EQ(link.write(withPrefix(2, ipv4Packet(7493))), -1);
    // The logged 7497 is 7493 plus the 4-byte prefix.
    EXPECT_TRUE(capture.contains("Input buffer count bigger than maximum transmit size, 7497"));
    // A frame the transport cannot hand over in one piece.
    link.pipe.inbound.push_back(orvFrame(kIPv4, ipv4Packet(7600)));
    Bytes buffer(7500);
    // A frame with a 7600-byte packet is refused with -1 on a 7500-byte read.
    EXPECT_EQ(link.channel.Read(buffer.data(), 7500), -1);
    // The largest frame that fits is delivered.
    link.peer.sendIp(kIPv4, ipv4Packet(7495));
    Bytes in;
    // A 7495-byte packet arrives whole as 7499 bytes with its prefix, read into a 7600-byte
    // buffer.
    EXPECT_EQ(link.read(in, 7600), 7499);
}

TEST(UOrvPPPEmulationChannel, GatewayNakAboveWhatWeCanReceiveIsTakenDown)
{
    PeerConfig config;
    config.nakClientMru = 9000;
    Link link(config);
    ASSERT_EQ(link.channel.Open(), 0);
    const auto last = optionsOf(link.peer.controls(kLCP, kConfReq).back());
    ASSERT_FALSE(last.empty());
    // 0x1D44 = 7492: the Nak's 9000 is capped at what the client can receive.
    EXPECT_EQ(last[0].value, (Bytes{0x1D, 0x44}));  // 7492
    EXPECT_EQ(u8(link.property(u"LCP_LOCAL_MRU")), "7492");
}

TEST(UOrvPPPEmulationChannel, DataBeforeTheNetworkPhaseIsDroppedNotRejected)
{
    // The gateway sends an IPv4 packet as soon as its IPCP is up, while our IPV6CP still negotiates.
    PeerConfig config;
    // The gateway sends an IPv4 packet once its IPCP is up, before the client has reached the
    // network phase.
    config.greetWithIpv4 = true;
    Link link(config, true);
    testsupport::ScopedLogCapture capture;
    ASSERT_EQ(link.channel.Open(), 0);
    EXPECT_TRUE(capture.contains("data frame before the network phase dropped"));
    // The early data frame is dropped, and none of the client's LCP frames during Open is a
    // Protocol-Reject.
    for (const Bytes& frame : link.pipe.written) {
        if (auto f = parseFrame(frame); f && f->protocol == kLCP) {
            EXPECT_NE(parseControl(*f)->code, kProtoRej);
        }
    }
}

} // namespace
