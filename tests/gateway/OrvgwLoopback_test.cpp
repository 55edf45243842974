// The client library against orvgw on loopback: the gateway runs in-process on its own event
// loop thread; the client is the real one (UVandrel over libcurl, the tunnel stack over a real
// TLS socket). Logon, resources, parameters, the tunnel to the network phase in both framings,
// pings through it, logout and expiry.

#include "OrvgwFixture.h"

#include <gtest/gtest.h>

namespace {

// --- logon -----------------------------------------------------------------------------------

struct LogonCase {
    // Each row's name becomes the suffix of its test's name through the lambda at the end of
    // INSTANTIATE_TEST_SUITE_P, so names must be unique and usable as gtest names.
    const char* name;
    // Copied into m_config.prelogon before startGateway, so it sets how the gateway started for
    // this row takes logons.
    bool prelogon;
    const char16_t* user;
    const char16_t* password;
    // Handed to the Credentials handler; the Cancelled row sets it with an empty password and
    // expects -2003.
    bool cancel;
    bool wrongKey;  // the client signs with another key than the gateway's
    // The value logon must return; zero also means a non-empty session that can fetch the resource
    // list, and any other value means an empty session.
    int expected;
};

class OrvgwLogon : public Orvgw, public ::testing::WithParamInterface<LogonCase> {};

TEST_P(OrvgwLogon, GivesTheClientsResult)
{
    const LogonCase& c = GetParam();
    m_config.prelogon = c.prelogon;
    startGateway();
    // The key is changed after startGateway: one bit of byte 10 of testKey is flipped and passed
    // to setSignatureKey. The PrelogonBadSignature row expects -2001 from this.
    if (c.wrongKey) {
        auto key = testKey();
        key[10] ^= 0x01;
        setSignatureKey(key);
    }
    Credentials handler;
    handler.user = c.user;
    handler.secret = c.password;
    handler.cancel = c.cancel;
    UString session;
    EXPECT_EQ(logon(handler, session), c.expected);
    // Ties the session to the result both ways: empty exactly when the logon failed.
    EXPECT_EQ(session.IsEmpty(), c.expected != 0) << u8(session);
    if (c.expected == 0) {
        EXPECT_TRUE(m_clientLog.contains("Logon is successfull"));
        UPropertyList list;
        // A follow-up request with the new session proves the gateway accepted it, not only that
        // the client thought so.
        EXPECT_EQ(UVandrel::GetVandrelFavList(u"127.0.0.1", port(), session, list, 0), 0);
    }
    // The password never reaches the gateway's log, and what the client sent cannot forge lines.
    for (const std::string& line : gatewayLog()) {
        // "builder" is the password in several rows, so every row checks that no gateway log line
        // carries it, whether the logon succeeded or not.
        EXPECT_EQ(line.find("builder"), std::string::npos) << line;
        // The UserNameWithLineBreak row puts a newline and a made-up log entry into the user name;
        // no gateway line may hold CR or LF, so that text can never stand as a line of its own.
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    }
}

// The first password holds a space, & and = and a non-ASCII letter, and must arrive intact to
// succeed; WrongPassword is the same string without the last letter and is refused with -2002.
INSTANTIATE_TEST_SUITE_P(
    Variants, OrvgwLogon,
    ::testing::Values(LogonCase{"Right", false, u"alice", u"pa ss&w=rd\u00e9", false, false, 0},
                      LogonCase{"RightSecondUser", false, u"bob", u"builder", false, false, 0},
                      LogonCase{"WrongPassword", false, u"alice", u"pa ss&w=rd", false, false, -2002},
                      LogonCase{"PasswordOfAnotherUser", false, u"alice", u"builder", false, false, -2002},
                      LogonCase{"UnknownUser", false, u"mallory", u"builder", false, false, -2002},
                      LogonCase{"UserNameWithLineBreak", false, u"alice\nuser \"root\" logged on", u"x", false, false,
                                -2002},
                      LogonCase{"Cancelled", false, u"alice", u"", true, false, -2003},
                      LogonCase{"PrelogonRight", true, u"bob", u"builder", false, false, 0},
                      LogonCase{"PrelogonWrongPassword", true, u"bob", u"Builder", false, false, -2002},
                      LogonCase{"PrelogonBadSignature", true, u"bob", u"builder", false, true, -2001}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Orvgw, PrelogonTokenServesOneLogonOnly)
{
    m_config.prelogon = true;
    startGateway();
    // No credentials handler: only the token and prelogon data calls are made on this client.
    UVandrel client(nullptr, u"127.0.0.1", port(), u"", 0);
    UString token;
    ASSERT_EQ(client.getVandrelToken(token), 0);
    ASSERT_FALSE(token.IsEmpty());
    // The signed value is built once from the default agent information and the token, then sent
    // twice.
    const UString value = UVandrel::buildPreInspection(UVandrel::defaultAgentInfo(), token);
    UString clientData, user, password;
    ASSERT_EQ(client.sendPrelogonClientData(clientData, value, user, password), 0);
    EXPECT_FALSE(clientData.IsEmpty());
    // The same signed value again: the token is used up.
    UString again;
    // The result code of the second send is not checked; only the empty client data shows the
    // refusal.
    client.sendPrelogonClientData(again, value, user, password);
    EXPECT_TRUE(again.IsEmpty()) << u8(again);
}

// --- resources and parameters ----------------------------------------------------------------

TEST_F(Orvgw, ResourceListAndParametersAsConfigured)
{
    startGateway();
    const UString session = logonOrFail();
    UPropertyList list;
    ASSERT_EQ(UVandrel::GetVandrelFavList(u"127.0.0.1", port(), session, list, 0), 0);
    // Compared as one string, so the order of the entries, their indexes and the closing favCount
    // must all match the configuration exactly.
    EXPECT_EQ(u8(list.toString()), "favName0=/Common/na_main\n"
                                   "favParams0=resourcename=/Common/na_main\n"
                                   "favCaption0=Main network\n"
                                   "favName1=/Common/na_fast\n"
                                   "favParams1=resourcename=/Common/na_fast\n"
                                   "favCaption1=Fast & IPv6\n"
                                   "favCount=2\n");

    // One resource and the parameters expected for it, as key and UTF-8 text; keys not listed are
    // not checked.
    struct Expect {
        const char* resource;
        std::vector<std::pair<const char16_t*, const char*>> values;
    };
    const Expect table[] = {
        {kMain,
         {{u"DNS", "10.10.0.53 10.10.0.54"}, {u"DNS0", "10.10.0.54"}, {u"DNS1", "10.10.0.53"},
          {u"DNSSuffix", "corp.example"}, {u"SplitTunneling", "1"}, {u"UseDefaultGateway", "0"},
          {u"LAN", "10.10.0.0/255.255.255.0 10.20.0.0/255.255.0.0"}, {u"IPv4", "1"}, {u"IPv6", "0"},
          {u"fastpppmode", "0"}, {u"EnforceStoneWall", "no"}, {u"EnforceRouteTable", "no"}}},
        {kFast,
         {{u"SplitTunneling", "0"}, {u"UseDefaultGateway", "1"}, {u"IPv6", "1"}, {u"IPv6_LAN", "fd00:30::/64"},
          {u"IPv6_DNS", "fd00:30::53"}, {u"fastpppmode", "1"}}},
    };
    for (const Expect& e : table) {
        SCOPED_TRACE(e.resource);
        // The parameters helper fetches the values for the resource selected by e.resource on this
        // session.
        const UPropertyList params = parameters(session, e.resource);
        for (const auto& [key, value] : e.values)
            EXPECT_EQ(u8(params.getValue(key)), value) << u8(UString(key));
    }
    // A resource that is not configured.
    UPropertyList none;
    // An unconfigured resource name gives a nonzero result even with a valid session.
    EXPECT_NE(UVandrel::GetVandrelConnectionParams(u"127.0.0.1", port(), session, u"resourcename=/Common/none", none, 0), 0);
}

// --- the tunnel ------------------------------------------------------------------------------

struct TunnelCase {
    const char* name;
    const char* resource;
    bool fast;  // the framing the client asks for; the gateway follows the request
    bool ipv6;
    // The pool address the gateway must hand out for this resource, compared as text with the
    // negotiated properties.
    const char* clientIPv4;
};

class OrvgwTunnel : public Orvgw, public ::testing::WithParamInterface<TunnelCase> {};

TEST_P(OrvgwTunnel, ReachesTheNetworkPhaseWithThePoolAddressAndAnswersPings)
{
    const TunnelCase& c = GetParam();
    startGateway();
    const UString session = logonOrFail();
    const UPropertyList params = parameters(session, c.resource);
    // Confirms from the parameters that the resource offers IPv6 exactly when the case asks for
    // it, before the tunnel is built with the same flag.
    ASSERT_EQ(u8(params.getValue(u"IPv6")), c.ipv6 ? "1" : "0");

    // The two flags are the framing and the IPv6 request; the chain's top channel is what Open,
    // Write and the round trips work on.
    auto chain = tunnel(session, c.fast, c.ipv6);
    IUChannel* top = chain->getTopChannel();
    ASSERT_EQ(top->Open(), 0) << u8(top->getLastErrorText());
    UPropertyList negotiated;
    top->getProperties(negotiated);
    // Both property names must carry the same pool address.
    EXPECT_EQ(u8(negotiated.getValue(u"X-PPP-client-IPv4")), c.clientIPv4);
    EXPECT_EQ(u8(negotiated.getValue(u"X-VPN-client-IP")), c.clientIPv4);
    // openTunnels counts on the gateway's side, so the client's Open and the server's state are
    // both checked.
    EXPECT_TRUE(waitFor([&] { return m_server->openTunnels() == 1; }));
    // The client logs its framing choice: fast framing shows as hdlc_framing=no.
    EXPECT_TRUE(m_clientLog.contains(c.fast ? "hdlc_framing=no" : "hdlc_framing=yes"));

    const auto client = *orvgw::parseIPv4(c.clientIPv4);
    for (const char* target : {"10.10.0.1", "10.20.7.9"}) {
        SCOPED_TRACE(target);
        const auto destination = *orvgw::parseIPv4(target);
        const Bytes request = icmpEcho4(client, destination, 7);
        const auto reply = roundTrip(*top, request);
        ASSERT_TRUE(reply) << "no echo reply";
        ASSERT_EQ(reply->size(), request.size());
        // Byte 20 is the ICMP type right after a 20-byte IPv4 header with no options; type 0 is
        // Echo Reply.
        EXPECT_EQ((*reply)[20], 0) << "not an Echo Reply";
        // Summing a header together with its stored checksum gives zero when the checksum is
        // right, the same rule tcpOf uses.
        EXPECT_EQ(checksum(reply->data(), 20), 0) << "IPv4 header checksum";
        EXPECT_EQ(checksum(reply->data() + 20, reply->size() - 20), 0) << "ICMP checksum";
        // Bytes 12 to 15 are the source and 16 to 19 the destination: the reply must come from the
        // pinged address back to the client.
        EXPECT_TRUE(std::equal(reply->begin() + 12, reply->begin() + 16, destination.begin()));
        EXPECT_TRUE(std::equal(reply->begin() + 16, reply->begin() + 20, client.begin()));
        // From byte 24 on (past ICMP type, code and checksum) the reply must repeat the request,
        // so identifier, sequence and payload come back unchanged.
        EXPECT_TRUE(std::equal(reply->begin() + 24, reply->end(), request.begin() + 24)) << "identifier, sequence, data";
    }

    if (c.ipv6) {
        // The global address and the link-local one share their last 64 bits; the link-local is
        // compared as the text the client reports, with every group written in four digits.
        EXPECT_EQ(u8(negotiated.getValue(u"X-VPN-client-IPv6")), "fd00:30::200:ff:fe1e:a");
        const UString linkLocal = negotiated.getValue(u"X-PPP-client-IPv6-LL");
        EXPECT_EQ(u8(linkLocal), "fe80::0200:00ff:fe1e:000a");
        const Bytes source = v6("fd00:30::200:ff:fe1e:a");
        const Bytes destination = v6("fd00:30::1");
        const Bytes request = icmpEcho6(source, destination, 9);
        const auto reply = roundTrip(*top, request);
        ASSERT_TRUE(reply) << "no ICMPv6 echo reply";
        ASSERT_EQ(reply->size(), request.size());
        // Byte 40 follows the fixed 40-byte IPv6 header; ICMPv6 type 129 is Echo Reply.
        EXPECT_EQ((*reply)[40], 129);
        // ICMPv6 checksums cover a pseudo-header: the 16-byte source at offset 8, the destination
        // at 24, next header 58 and the ICMPv6 length.
        EXPECT_EQ(checksum(reply->data() + 40, reply->size() - 40,
                           pseudoSum(reply->data() + 8, reply->data() + 24, 16, 58, reply->size() - 40)),
                  0);
        // The reply's source must be the pinged address and its destination the client's address.
        EXPECT_TRUE(std::equal(destination.begin(), destination.end(), reply->begin() + 8));
        EXPECT_TRUE(std::equal(source.begin(), source.end(), reply->begin() + 24));
    } else {
        // Without IPv6 the link-local property must be absent, read as an empty string.
        EXPECT_TRUE(u8(negotiated.getValue(u"X-PPP-client-IPv6-LL")).empty());
    }

    // The keep-alive of the client is answered.
    EXPECT_GT(top->IOControl(0, nullptr, nullptr, nullptr), 0);
    top->Close();
    // Closing from the client must also end the tunnel on the gateway, bringing its count back to
    // zero.
    EXPECT_TRUE(waitFor([&] { return m_server->openTunnels() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Framings, OrvgwTunnel,
                         ::testing::Values(TunnelCase{"Hdlc", kMain, false, false, "10.10.0.2"},
                                           TunnelCase{"Fast", kMain, true, false, "10.10.0.2"},
                                           TunnelCase{"HdlcWithIPv6", kFast, false, true, "10.30.0.10"},
                                           TunnelCase{"FastWithIPv6", kFast, true, true, "10.30.0.10"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Orvgw, TwoSessionsGetDifferentAddressesAndAFullPoolIsRefused)
{
    startGateway();
    std::vector<std::unique_ptr<UChannelChain>> open;
    std::vector<std::string> addresses;
    for (int i = 0; i < 2; ++i) {
        const UString session = logonOrFail();
        parameters(session, kMain);
        open.push_back(tunnel(session, false, false));
        // Each of the two sessions opens its own tunnel and keeps it open in the vector, so both
        // addresses stay taken.
        ASSERT_EQ(open.back()->getTopChannel()->Open(), 0);
        UPropertyList negotiated;
        open.back()->getTopChannel()->getProperties(negotiated);
        addresses.push_back(u8(negotiated.getValue(u"X-PPP-client-IPv4")));
    }
    // Addresses are handed out in order, the first free one first.
    EXPECT_EQ(addresses, (std::vector<std::string>{"10.10.0.2", "10.10.0.3"}));

    const UString third = logonOrFail();
    parameters(third, kMain);
    auto refused = tunnel(third, false, false);
    EXPECT_NE(refused->getTopChannel()->Open(), 0);
    // With the pool full the refusal comes as HTTP status 503 on the tunnel request, not from the
    // link negotiation.
    EXPECT_EQ(httpChannel(*refused)->getLastError(), 503);

    // An address comes back when its tunnel closes.
    open.front()->getTopChannel()->Close();
    EXPECT_TRUE(waitFor([&] { return m_server->openTunnels() == 1; }));
    // The third session is used again after its refusal: a refused tunnel request does not end the
    // session.
    auto next = tunnel(third, false, false);
    ASSERT_EQ(next->getTopChannel()->Open(), 0);
    UPropertyList negotiated;
    next->getTopChannel()->getProperties(negotiated);
    EXPECT_EQ(u8(negotiated.getValue(u"X-PPP-client-IPv4")), "10.10.0.2");
}

// --- TCP through the tunnel -----------------------------------------------------------------

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kAck = 0x10;

// The parts of a received segment the test checks: sequence and acknowledgement numbers, the flags
// byte and the payload.
struct TcpSeen {
    std::uint32_t seq, ack;
    std::uint8_t flags;
    Bytes data;
};

// A segment from port 45000 of src to port of dst, with the checksums.
Bytes tcp4(const std::array<std::uint8_t, 4>& src, const std::array<std::uint8_t, 4>& dst, std::uint16_t port,
           std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, std::uint16_t window, const Bytes& data = {})
{
    Bytes p(40);
    // A 20-byte IPv4 header with no options, TTL 64 and protocol 6; the total length goes
    // big-endian into bytes 2 and 3, e.g. 1000 bytes of data give 1040, so 0x04 and 0x10.
    p[0] = 0x45;
    p[2] = static_cast<std::uint8_t>((40 + data.size()) >> 8);
    p[3] = static_cast<std::uint8_t>(40 + data.size());
    p[8] = 64;
    p[9] = 6;
    std::copy(src.begin(), src.end(), p.begin() + 12);
    std::copy(dst.begin(), dst.end(), p.begin() + 16);
    // The header checksum is taken while bytes 10 and 11 are still zero, then stored there.
    const std::uint16_t h = checksum(p.data(), 20);
    p[10] = static_cast<std::uint8_t>(h >> 8);
    p[11] = static_cast<std::uint8_t>(h);
    // The TCP header as four big-endian words: ports, sequence, acknowledgement, and data offset 5
    // (0x50 in the top byte, so no options) with flags and window; urgent pointer and checksum
    // stay zero.
    const std::uint32_t fields[] = {std::uint32_t{45000} << 16 | port, seq, ack,
                                    std::uint32_t{0x50} << 24 | std::uint32_t{flags} << 16 | window};
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t b = 0; b < 4; ++b)
            p[20 + 4 * i + b] = static_cast<std::uint8_t>(fields[i] >> (24 - 8 * b));
    p.insert(p.end(), data.begin(), data.end());
    const std::size_t length = p.size() - 20;
    // The TCP checksum covers the segment and its data plus the pseudo-header, and is computed
    // while bytes 36 and 37 are still zero.
    const std::uint16_t c = checksum(p.data() + 20, length, pseudoSum(p.data() + 12, p.data() + 16, 4, 6, length));
    p[36] = static_cast<std::uint8_t>(c >> 8);
    p[37] = static_cast<std::uint8_t>(c);
    return p;
}

// A sound TCP segment over IPv4, taken apart; nullopt for anything else.
std::optional<TcpSeen> tcpOf(const std::optional<Bytes>& p)
{
    // Any header other than 0x45 (options present or not IPv4), a protocol other than TCP, or a
    // bad header checksum gives nullopt, and a missing packet passes straight through as nullopt.
    if (!p || p->size() < 40 || (*p)[0] != 0x45 || (*p)[9] != 6 || checksum(p->data(), 20) != 0)
        return std::nullopt;
    const std::size_t length = p->size() - 20;
    if (checksum(p->data() + 20, length, pseudoSum(p->data() + 12, p->data() + 16, 4, 6, length)) != 0)
        return std::nullopt;
    auto get32 = [&](std::size_t at) {
        return std::uint32_t{(*p)[at]} << 24 | std::uint32_t{(*p)[at + 1]} << 16 | std::uint32_t{(*p)[at + 2]} << 8 |
               (*p)[at + 3];
    };
    // The data offset is the high nibble of byte 32 in 4-byte words, so TCP options are skipped:
    // 0x50 puts the data at byte 40. Byte 33 holds the flags.
    const std::size_t offset = 20 + std::size_t{static_cast<std::size_t>((*p)[32] >> 4)} * 4;
    return TcpSeen{get32(24), get32(28), (*p)[33], Bytes(p->begin() + static_cast<std::ptrdiff_t>(offset), p->end())};
}

// The chargen pattern: 72 printable characters a line, each line starting one further on, CR LF.
std::uint8_t chargenAt(std::uint64_t n)
{
    const std::uint64_t column = n % 74;
    return column == 72 ? '\r' : column == 73 ? '\n' : static_cast<std::uint8_t>(0x20 + (n / 74 + column) % 95);
}

// A userspace client's throughput probe against the responder's TCP sink and source, on the real
// client stack: every byte sent is acknowledged, every byte received is the pattern, both close.
TEST_F(Orvgw, TcpSinkAndSourceThroughTheTunnel)
{
    startGateway();
    const UString session = logonOrFail();
    parameters(session, kMain);
    auto chain = tunnel(session, true, false);
    IUChannel& top = *chain->getTopChannel();
    ASSERT_EQ(top.Open(), 0) << u8(top.getLastErrorText());
    // The client address is kMain's first pool address, which the tunnel test shows this session
    // gets.
    const std::array<std::uint8_t, 4> client{10, 10, 0, 2}, gateway{10, 10, 0, 1};
    // Plain writes are used for segments that expect no reply, such as the last ACK of a
    // handshake.
    auto write = [&](const Bytes& packet) { return top.Write(packet.data(), 0, static_cast<int>(packet.size())) > 0; };

    // The sink: 64 segments of 1000 bytes, each acknowledged in full.
    std::uint32_t seq = 0xFFFFF000u;  // across the wrap
    // Port 9 is the sink. The SYN must be answered by SYN|ACK acknowledging seq+1.
    auto seen = tcpOf(roundTrip(top, tcp4(client, gateway, 9, seq, 0, kSyn, 65535)));
    ASSERT_TRUE(seen);
    ASSERT_EQ(seen->flags, kSyn | kAck);
    EXPECT_EQ(seen->ack, seq + 1);
    ++seq;
    // The gateway's initial sequence plus one: every later segment acknowledges it, since the sink
    // sends no data.
    const std::uint32_t sink = seen->seq + 1;
    ASSERT_TRUE(write(tcp4(client, gateway, 9, seq, sink, kAck, 65535)));
    for (int i = 0; i < 64; ++i) {
        const Bytes data(1000, static_cast<std::uint8_t>('A' + i % 26));
        // Each 1000-byte segment must be acknowledged in full by its own reply. Sequence numbers
        // wrap on the fifth segment: after all 64 the value is 0xFFFFF001 + 64000 mod 2^32, which
        // is 59905.
        seen = tcpOf(roundTrip(top, tcp4(client, gateway, 9, seq, sink, kAck, 65535, data)));
        seq += 1000;
        ASSERT_TRUE(seen) << i;
        ASSERT_EQ(seen->ack, seq) << i;
    }
    // The close is answered by one segment carrying both FIN and ACK, acknowledging the client's
    // FIN as seq+1.
    seen = tcpOf(roundTrip(top, tcp4(client, gateway, 9, seq, sink, kAck | kFin, 65535)));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->flags, kAck | kFin);
    EXPECT_EQ(seen->ack, seq + 1);
    // The last ACK counts the gateway's FIN as one sequence number, hence sink+1.
    ASSERT_TRUE(write(tcp4(client, gateway, 9, seq + 1, sink + 1, kAck, 65535)));

    // The source: 100000 bytes through a window of 8000, acknowledged as they come.
    seq = 5000;
    // Port 19 is the source, opened with an 8000-byte window that every later ACK repeats.
    seen = tcpOf(roundTrip(top, tcp4(client, gateway, 19, seq, 0, kSyn, 8000)));
    ASSERT_TRUE(seen);
    ASSERT_EQ(seen->flags, kSyn | kAck);
    ++seq;
    std::uint32_t next = seen->seq + 1;
    Bytes received;
    ASSERT_TRUE(write(tcp4(client, gateway, 19, seq, next, kAck, 8000)));
    // Every segment must start exactly at next, so nothing is lost, repeated or out of order, and
    // is acknowledged at once. The last segment can take the total past 100000; the pattern check
    // covers every byte received.
    while (received.size() < 100000) {
        seen = tcpOf(nextPacket(top));
        ASSERT_TRUE(seen) << "after " << received.size() << " bytes";
        ASSERT_EQ(seen->seq, next) << "after " << received.size() << " bytes";
        ASSERT_FALSE(seen->data.empty());
        received.insert(received.end(), seen->data.begin(), seen->data.end());
        next += static_cast<std::uint32_t>(seen->data.size());
        ASSERT_TRUE(write(tcp4(client, gateway, 19, seq, next, kAck, 8000)));
    }
    for (std::size_t i = 0; i < received.size(); ++i)
        ASSERT_EQ(received[i], chargenAt(i)) << "at " << i;
    // Closing: what was on its way still arrives in order, then the source's FIN.
    ASSERT_TRUE(write(tcp4(client, gateway, 19, seq, next, kAck | kFin, 8000)));
    // Data already sent may arrive after the client's FIN; each segment, the FIN one included,
    // must continue from next, and the loop ends at the first segment with FIN set.
    for (;;) {
        seen = tcpOf(nextPacket(top));
        ASSERT_TRUE(seen);
        ASSERT_EQ(seen->seq, next);
        next += static_cast<std::uint32_t>(seen->data.size());
        if (seen->flags & kFin)
            break;
    }
    EXPECT_EQ(seen->ack, seq + 1);
    // The gateway's FIN takes one sequence number past its data, so it is acknowledged as next+1.
    ASSERT_TRUE(write(tcp4(client, gateway, 19, seq + 1, next + 1, kAck, 8000)));
    top.Close();
}

// --- sessions that end -----------------------------------------------------------------------

TEST_F(Orvgw, UnknownSessionIsRefusedOnTheTunnelRequest)
{
    startGateway();
    // A session string the gateway never issued: no logon happens before the tunnel request.
    auto chain = tunnel(u"0123456789abcdef0123456789abcdef", false, false);
    EXPECT_NE(chain->getTopChannel()->Open(), 0);
    // The HTTP channel is checked for presence before its error is read below.
    ASSERT_NE(httpChannel(*chain), nullptr);
    EXPECT_EQ(httpChannel(*chain)->getLastError(), kInvalidSession);
    EXPECT_EQ(m_server->openTunnels(), 0);
}

TEST_F(Orvgw, LogoutEndsTheSessionAndItsTunnel)
{
    startGateway();
    const UString session = logonOrFail();
    parameters(session, kMain);
    auto chain = tunnel(session, false, false);
    ASSERT_EQ(chain->getTopChannel()->Open(), 0);
    ASSERT_TRUE(waitFor([&] { return m_server->openTunnels() == 1; }));

    // Only the logout call is made; the gateway itself must end the tunnel that is still open.
    EXPECT_EQ(UVandrel::DoVandrelLogout(u"127.0.0.1", port(), session, 0), 0);
    // The gateway ends the open tunnel from its side...
    EXPECT_TRUE(waitFor([&] { return m_server->openTunnels() == 0; }));
    EXPECT_TRUE(gatewayLogged("its session is gone"));
    // ...and the session is of no use any more.
    UPropertyList list;
    EXPECT_NE(UVandrel::GetVandrelFavList(u"127.0.0.1", port(), session, list, 0), 0);
    auto again = tunnel(session, false, false);
    EXPECT_NE(again->getTopChannel()->Open(), 0);
    // The refusal of a logged-out session reads the same as for an unknown one.
    EXPECT_EQ(httpChannel(*again)->getLastError(), kInvalidSession);
}

// True configures a sessions file for the gateway; false keeps sessions only in memory.
class OrvgwRestart : public Orvgw, public ::testing::WithParamInterface<bool> {};

TEST_P(OrvgwRestart, SessionOutlivesARestartOnlyWhenSessionsPersist)
{
    const bool persist = GetParam();
    // The path lives in the fixture's directory and is set in the configuration only when
    // persisting.
    const std::filesystem::path file = m_dir / "sessions.xml";
    if (persist)
        m_config.sessionsFile = file.string();
    startGateway();
    const UString session = logonOrFail();
    parameters(session, kFast);
    // A second session is logged out before the stop, so the restarted gateway must refuse it
    // whether sessions persist or not.
    const UString ended = logonOrFail();
    ASSERT_EQ(UVandrel::DoVandrelLogout(u"127.0.0.1", port(), ended, 0), 0);
    stopGateway();
    if (persist) {
        ASSERT_TRUE(std::filesystem::exists(file));
        // Only owner read and write may be set on the sessions file, with every other permission
        // bit clear.
        EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    startGateway();  // a new process as far as the sessions go: nothing is kept in memory
    UPropertyList list;
    // Refused by the gateway (a redirect to the logon page), not by TLS: the identity is the same.
    EXPECT_EQ(UVandrel::GetVandrelFavList(u"127.0.0.1", port(), session, list, 0), persist ? 0 : -1);
    EXPECT_NE(UVandrel::GetVandrelFavList(u"127.0.0.1", port(), ended, list, 0), 0) << "a logged-out session";
    // The tunnel is asked for with fast framing over the session kept across the restart.
    auto chain = tunnel(session, true, false);
    const int opened = chain->getTopChannel()->Open();
    if (persist) {
        ASSERT_EQ(opened, 0);
        UPropertyList negotiated;
        chain->getTopChannel()->getProperties(negotiated);
        EXPECT_EQ(u8(negotiated.getValue(u"X-PPP-client-IPv4")), "10.30.0.10") << "the resource chosen before";
    } else {
        EXPECT_NE(opened, 0);
        EXPECT_EQ(httpChannel(*chain)->getLastError(), kInvalidSession);
    }
}

// The Bool parameter gets a readable name in the test's name.
INSTANTIATE_TEST_SUITE_P(Sessions, OrvgwRestart, ::testing::Bool(),
                         [](const auto& info) { return info.param ? std::string("Persist") : std::string("InMemory"); });

TEST_F(Orvgw, ExpiredSessionIsRefused)
{
    m_config.sessionLifetimeSeconds = 60;
    startGateway();
    const UString session = logonOrFail();
    UPropertyList list;
    ASSERT_EQ(UVandrel::GetVandrelFavList(u"127.0.0.1", port(), session, list, 0), 0);
    // The fixture's clock offset moves 61 s forward, one second past the 60 s lifetime, with no
    // real waiting.
    m_clockOffsetMs += 61'000;
    // An expired session is refused both for the resource list and for the tunnel request.
    EXPECT_NE(UVandrel::GetVandrelFavList(u"127.0.0.1", port(), session, list, 0), 0);
    auto chain = tunnel(session, false, false);
    EXPECT_NE(chain->getTopChannel()->Open(), 0);
    EXPECT_EQ(httpChannel(*chain)->getLastError(), kInvalidSession);
}

// --- faults on demand ----------------------------------------------------------------------------

// Platform failures reach the caller as their HRESULT with the top bit set.
constexpr int platformStatus(platform::HResult hr)
{
    // ORs in the top bit and reads the result as int, so any status is negative: a value of 5
    // becomes 0x80000005, which is -2147483643; a value that already has the top bit is unchanged.
    return static_cast<int>(static_cast<std::uint32_t>(hr) | 0x80000000u);
}
constexpr int kTimedOut = platformStatus(platform::HR_TIMED_OUT);

// One fault: its name and value go to faults.set, step is the client call that must see it,
// expected its result.
struct WebFault {
    const char* name;
    const char* fault;
    const char* value;
    enum class Step { Logon, ResourceList, Parameters } step;
    int expected;
};

class OrvgwWebFaults : public Orvgw, public ::testing::WithParamInterface<WebFault> {};

TEST_P(OrvgwWebFaults, GiveTheClientsDocumentedResult)
{
    const WebFault& c = GetParam();
    // set must accept the name and value, or the row stops here.
    ASSERT_TRUE(m_config.faults.set(c.fault, c.value));
    // The client gives up on a silent gateway after a second.
    platform::setHttpClientFactory([ca = m_config.caOutFile] {
        platform::HttpClientOptions options;
        options.extraCaFile = ca;
        options.connectTimeoutMs = 5000;
        options.idleTimeoutMs = 1000;
        return platform::makeCurlHttpClient(options);
    });
    startGateway();
    Credentials handler;
    UString session;
    // For the Logon step the logon result is the one compared; later steps need the logon to
    // succeed first.
    const int logonStatus = logon(handler, session);
    int status = logonStatus;
    if (c.step != WebFault::Step::Logon) {
        ASSERT_EQ(logonStatus, 0);
        UPropertyList list;
        status = c.step == WebFault::Step::ResourceList
                     ? UVandrel::GetVandrelFavList(u"127.0.0.1", port(), session, list, 0)
                     : UVandrel::GetVandrelConnectionParams(u"127.0.0.1", port(), session,
                                                            u"resourcename=/Common/na_fast", list, 0);
        if (c.step == WebFault::Step::Parameters) {
            // The tag scanner reads what it finds: the framing tag, last, was cut off.
            EXPECT_EQ(u8(list.getValue(u"fastpppmode")), "0");
            EXPECT_EQ(u8(list.getValue(u"SplitTunneling")), "0") << "read from the first half";
        }
    }
    // MalformedParameters expects 0: a damaged parameters reply still gives success, with the
    // values read so far.
    EXPECT_EQ(status, c.expected);
    // Every fault row must leave a gateway log line containing "fault: ".
    EXPECT_TRUE(gatewayLogged("fault: "));
}

// A stall gives -2001 on the logon pages but the platform timeout on the resource list, so the
// result depends on which client call waited.
INSTANTIATE_TEST_SUITE_P(
    Faults, OrvgwWebFaults,
    ::testing::Values(WebFault{"RefuseLogons", "refuse-logons", "yes", WebFault::Step::Logon, -2002},
                      WebFault{"DropLogon", "drop-logon", "yes", WebFault::Step::Logon,
                               platformStatus(platform::HR_CONNECTION_ABORTED)},
                      WebFault{"StallLogonPages", "stall", "/my.logon.php3", WebFault::Step::Logon, -2001},
                      WebFault{"MalformedResourceList", "malformed-xml", "yes", WebFault::Step::ResourceList,
                               platformStatus(platform::WEB_E_INVALID_XML_HR)},
                      WebFault{"MalformedParameters", "malformed-xml", "yes", WebFault::Step::Parameters, 0},
                      WebFault{"StallResourceList", "stall", "/vdesk/vpn/index.php3", WebFault::Step::ResourceList,
                               kTimedOut}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Orvgw, RejectTunnelFaultRefusesALiveSessionAsInvalid)
{
    m_config.faults.rejectTunnel = true;
    startGateway();
    const UString session = logonOrFail();
    // No parameters are fetched first: the refusal must come from the fault, not from a missing
    // resource choice.
    auto chain = tunnel(session, false, false);
    EXPECT_NE(chain->getTopChannel()->Open(), 0);
    EXPECT_EQ(httpChannel(*chain)->getLastError(), kInvalidSession);
    UPropertyList list;
    // After the refused tunnel, the same session still fetches the resource list.
    EXPECT_EQ(UVandrel::GetVandrelFavList(u"127.0.0.1", port(), session, list, 0), 0) << "the session itself lives";
}

TEST_F(Orvgw, StalledTunnelReplyKeepsTheClientWaitingUntilItStops)
{
    m_config.faults.stallPath = "/myvpn";
    startGateway();
    const UString session = logonOrFail();
    auto chain = tunnel(session, false, false);
    IUChannel* top = chain->getTopChannel();
    // Open blocks while the gateway gives no reply, so it runs on another thread while this one
    // watches the gateway's log.
    auto open = std::async(std::launch::async, [top] { return top->Open(); });
    ASSERT_TRUE(waitFor([&] { return gatewayLogged("fault: no reply to /myvpn"); }));
    // Checked only after the gateway logged the stall, so Open is known to be waiting on that
    // reply and not yet sent.
    EXPECT_EQ(open.wait_for(0s), std::future_status::timeout) << "Open ended without a reply";
    // Close from this thread is what ends the blocked Open; it must return within 10 s with a
    // nonzero result.
    top->Close();
    ASSERT_EQ(open.wait_for(10s), std::future_status::ready);
    EXPECT_NE(open.get(), 0);
    EXPECT_TRUE(m_clientLog.contains("requested to stop. abort"));
}

TEST_F(Orvgw, DropTunnelFaultCutsTheLinkAtTheFirstPacket)
{
    m_config.faults.dropTunnel = true;
    startGateway();
    const UString session = logonOrFail();
    parameters(session, kMain);
    auto chain = tunnel(session, false, false);
    IUChannel* top = chain->getTopChannel();
    // The fault leaves the negotiation alone, so Open succeeds and the cut comes only with the
    // first data packet.
    ASSERT_EQ(top->Open(), 0) << "the negotiation itself is left alone";
    const Bytes ping = icmpEcho4({10, 10, 0, 2}, {10, 10, 0, 1}, 1);
    ASSERT_GT(top->Write(ping.data(), 0, static_cast<int>(ping.size())), 0);
    EXPECT_TRUE(waitFor([&] { return m_server->openTunnels() == 0; }));
    // The client sees its link gone, and no answer ever came.
    unsigned char buffer[2000];
    int available = 0;
    // Any packet the client reads ends the wait with a positive count, which then fails the check
    // below; only a negative result from isAvailable passes.
    EXPECT_TRUE(waitFor([&] {
        available = top->isAvailable(50);
        return available < 0 || (available > 0 && top->Read(buffer, sizeof buffer) > 0);
    }));
    EXPECT_LT(available, 0);
    EXPECT_TRUE(gatewayLogged("fault: the tunnel is cut"));
}

TEST_F(Orvgw, RejectIpcpFaultLeavesTheClientWithoutAnAddress)
{
    m_config.faults.rejectIpcp = true;
    startGateway();
    const UString session = logonOrFail();
    parameters(session, kMain);
    auto chain = tunnel(session, false, false);
    IUChannel* top = chain->getTopChannel();
    // Without IPCP the Open fails, and no IPv4 address is left in the negotiated properties.
    EXPECT_NE(top->Open(), 0);
    UPropertyList negotiated;
    top->getProperties(negotiated);
    EXPECT_TRUE(negotiated.getValue(u"X-PPP-client-IPv4").IsEmpty());
}

} // namespace
