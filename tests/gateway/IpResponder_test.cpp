// The gateway's built-in IP responder: which packets it answers, and that every reply is a
// well-formed packet (checksums recomputed here independently) sent back to the asker.

#include "IpResponder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Computes the Internet checksum. Bytes are paired big-endian from `from` (always even here), an
// odd last byte counts as a high byte, carries are folded back in, and the result is complemented.
// Summing a packet with its checksum in place gives 0.
std::uint16_t sum16(const Bytes& b, std::size_t from, std::size_t n, std::uint32_t sum = 0)
{
    for (std::size_t i = 0; i < n; ++i)
        sum += (i % 2 == 0) ? std::uint32_t{b[from + i]} << 8 : b[from + i];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// Sums source and destination as 16-bit words, with the destination following the source in both
// IP headers, then adds the protocol and the length. The carries are left for `sum16` to fold.
std::uint32_t pseudo(const Bytes& p, std::size_t srcAt, std::size_t addressLength, std::uint8_t protocol,
                     std::size_t length)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 2 * addressLength; i += 2)
        sum += std::uint32_t{p[srcAt + i]} << 8 | p[srcAt + i + 1];
    return sum + protocol + static_cast<std::uint32_t>(length);
}

// Writes big-endian, as all header fields are.
void put16(Bytes& p, std::size_t at, std::uint16_t v)
{
    p[at] = static_cast<std::uint8_t>(v >> 8);
    p[at + 1] = static_cast<std::uint8_t>(v);
}

// IPv4 from 10.0.0.2 to 10.9.9.9 with the given payload; checksums filled in.
Bytes ipv4(std::uint8_t protocol, Bytes payload)
{
    // The header is built with every field zero, checksum included, before anything is summed.
    Bytes p(20);
    // 0x45 means version 4 with a 5-word (20-byte) header.
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint16_t>(20 + payload.size()));
    // TTL is 5, so the "fresh TTL" check on replies needs more than a decrement of it.
    p[8] = 5;
    p[9] = protocol;
    const std::uint8_t addresses[] = {10, 0, 0, 2, 10, 9, 9, 9};
    std::copy(std::begin(addresses), std::end(addresses), p.begin() + 12);
    p.insert(p.end(), payload.begin(), payload.end());
    // The ICMP checksum sits at offset 2 of the payload and has no pseudo-header. The UDP checksum
    // at offset 6 includes one.
    if (protocol == 1)
        put16(p, 22, sum16(p, 20, payload.size()));
    if (protocol == 17)
        put16(p, 26, sum16(p, 20, payload.size(), pseudo(p, 12, 4, 17, payload.size())));
    // The header checksum is computed last, while its own field is still zero.
    put16(p, 10, sum16(p, 0, 20));
    return p;
}

// The payload length excludes the 40-byte header. The hop limit is 3.
Bytes ipv6(std::uint8_t next, Bytes payload)
{
    Bytes p(40);
    p[0] = 0x60;
    put16(p, 4, static_cast<std::uint16_t>(payload.size()));
    p[6] = next;
    p[7] = 3;
    inet_pton(AF_INET6, "fd00::2", p.data() + 8);
    inet_pton(AF_INET6, "fd00:9::9", p.data() + 24);
    p.insert(p.end(), payload.begin(), payload.end());
    // ICMPv6 keeps its checksum at payload offset 2. Every other next header is given UDP's offset
    // 6, which `tcpPacket` later overwrites.
    const std::size_t checksumAt = next == 58 ? 42 : 46;
    put16(p, checksumAt, sum16(p, 40, payload.size(), pseudo(p, 8, 16, next, payload.size())));
    return p;
}

// This is an echo request (type 8) with a zero checksum field, identifier 0x0102, sequence 5, and
// odd-length data.
const Bytes kIcmpEcho = {8, 0, 0, 0, 0x01, 0x02, 0x00, 0x05, 'p', 'i', 'n', 'g', '!'};
// UDP from port 0x9C40 to port 7. The length 13 is 8 bytes of header plus 5 of data.
const Bytes kUdpEcho = {0x9C, 0x40, 0x00, 0x07, 0x00, 0x0D, 0, 0, 'u', 'd', 'p', '!', '?'};
// ICMPv6 echo request, type 128.
const Bytes kIcmp6Echo = {128, 0, 0, 0, 0x01, 0x02, 0x00, 0x05, 'p', 'i', 'n', 'g'};

struct Case {
    const char* name;
    std::function<Bytes()> make;
    bool answered;
};

class IpResponderCases : public ::testing::TestWithParam<Case> {};

TEST_P(IpResponderCases, AnswerOrSilence)
{
    // The packet is built when the test runs, from the case's factory.
    const Bytes packet = GetParam().make();
    orvgw::IpResponder responder;
    // `answer` returns a reply, or nothing when it stays silent.
    const auto reply = responder.answer(packet.data(), packet.size());
    ASSERT_EQ(reply.has_value(), GetParam().answered);
    // Each packet is counted exactly once, either as answered or as ignored.
    EXPECT_EQ(responder.answered() + responder.ignored(), 1);
    if (!reply)
        return;
    const Bytes& r = *reply;
    // An echo keeps all of the data, so the reply has the request's length.
    ASSERT_EQ(r.size(), packet.size());
    if ((packet[0] >> 4) == 4) {
        EXPECT_EQ(sum16(r, 0, 20), 0) << "header checksum";
        // Addresses are swapped: the reply comes from the address asked and goes to the asker.
        EXPECT_TRUE(std::equal(r.begin() + 12, r.begin() + 16, packet.begin() + 16)) << "source is the asked address";
        EXPECT_TRUE(std::equal(r.begin() + 16, r.begin() + 20, packet.begin() + 12)) << "back to the asker";
        EXPECT_GT(r[8], 1) << "a fresh TTL";
        // For ICMP, the type becomes 0 (echo reply), the checksum must verify, and the identifier,
        // sequence and data from offset 24 on are unchanged.
        if (packet[9] == 1) {
            EXPECT_EQ(r[20], 0);
            EXPECT_EQ(sum16(r, 20, r.size() - 20), 0);
            EXPECT_TRUE(std::equal(r.begin() + 24, r.end(), packet.begin() + 24));
        } else {
            EXPECT_EQ(sum16(r, 20, r.size() - 20, pseudo(r, 12, 4, 17, r.size() - 20)), 0) << "UDP checksum";
            EXPECT_EQ(r[20] << 8 | r[21], 7);
            EXPECT_EQ(r[22] << 8 | r[23], 0x9C40);
            EXPECT_TRUE(std::equal(r.begin() + 28, r.end(), packet.begin() + 28));
        }
    } else {
        // For IPv6, the reply's source is the asked address and its destination is the asker.
        EXPECT_TRUE(std::equal(r.begin() + 8, r.begin() + 24, packet.begin() + 24));
        EXPECT_TRUE(std::equal(r.begin() + 24, r.begin() + 40, packet.begin() + 8));
        // The checksum is verified with the pseudo-header, using the reply's own next header
        // value.
        EXPECT_EQ(sum16(r, 40, r.size() - 40, pseudo(r, 8, 16, r[6], r.size() - 40)), 0);
        if (r[6] == 58)
            EXPECT_EQ(r[40], 129);
        else
            EXPECT_EQ(r[42] << 8 | r[43], 0x9C40);
    }
}

// Returns a copy with one byte changed. Applied to a payload before `ipv4()`, the checksums are
// still correct. Applied to a finished packet, they no longer match.
Bytes with(Bytes p, std::size_t at, std::uint8_t value)
{
    p[at] = value;
    return p;
}

// Icmp4EchoReplyIsNotAnswered carries a valid echo reply, type 0. Ipv4BadHeaderChecksum changes
// the TTL after summing. Ipv4TotalLengthBeyondPacket drops 4 bytes, so the total length overstates
// the packet. Udp4OtherPort goes to port 9. Tcp4 is a TCP packet with an all-zero 20-byte header.
// Icmp6Multicast sets the destination's first byte to 0xFF without recomputing the checksum.
INSTANTIATE_TEST_SUITE_P(
    Packets, IpResponderCases,
    ::testing::Values(
        Case{"Icmp4Echo", [] { return ipv4(1, kIcmpEcho); }, true},
        Case{"Icmp4EchoOddLength", [] { return ipv4(1, Bytes(kIcmpEcho.begin(), kIcmpEcho.end() - 1)); }, true},
        Case{"Udp4Echo", [] { return ipv4(17, kUdpEcho); }, true},
        Case{"Icmp6Echo", [] { return ipv6(58, kIcmp6Echo); }, true},
        Case{"Udp6Echo", [] { return ipv6(17, kUdpEcho); }, true},
        Case{"Icmp4EchoReplyIsNotAnswered", [] { return ipv4(1, with(kIcmpEcho, 0, 0)); }, false},
        Case{"Icmp4BadChecksum", [] { return with(ipv4(1, kIcmpEcho), 30, 'X'); }, false},
        Case{"Ipv4BadHeaderChecksum", [] { return with(ipv4(1, kIcmpEcho), 8, 9); }, false},
        Case{"Ipv4Fragment", [] { auto p = ipv4(1, kIcmpEcho); p[6] = 0x20; p[10] = p[11] = 0;
                                  // 0x20 in byte 6 is the More Fragments flag. The header checksum
                                  // is zeroed and redone, so only the flag differs.
                                  put16(p, 10, sum16(p, 0, 20)); return p; }, false},
        Case{"Ipv4Multicast", [] { auto p = ipv4(1, kIcmpEcho); p[16] = 224; p[10] = p[11] = 0;
                                   put16(p, 10, sum16(p, 0, 20)); return p; }, false},
        Case{"Ipv4TotalLengthBeyondPacket", [] { auto p = ipv4(1, kIcmpEcho); p.resize(p.size() - 4); return p; }, false},
        Case{"Ipv4Truncated", [] { return Bytes{0x45, 0, 0, 20, 0, 0}; }, false},
        Case{"Udp4OtherPort", [] { return ipv4(17, with(kUdpEcho, 3, 9)); }, false},
        Case{"Tcp4", [] { return ipv4(6, Bytes(20, 0)); }, false},
        Case{"Icmp6BadChecksum", [] { return with(ipv6(58, kIcmp6Echo), 50, 'X'); }, false},
        Case{"Icmp6Multicast", [] { auto p = ipv6(58, kIcmp6Echo); p[24] = 0xFF; return p; }, false},
        Case{"Ipv6PayloadBeyondPacket", [] { auto p = ipv6(58, kIcmp6Echo); p.resize(p.size() - 2); return p; }, false},
        Case{"NotIp", [] { return Bytes{0x00, 1, 2, 3}; }, false},
        Case{"Empty", [] { return Bytes{}; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

// --- the TCP sink and source --------------------------------------------------------------------

namespace {

// Flag bits of TCP header byte 13.
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

// Reads 32 bits big-endian.
std::uint32_t get32(const Bytes& p, std::size_t at)
{
    return std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 | std::uint32_t{p[at + 2]} << 8 | p[at + 3];
}

void put32(Bytes& p, std::size_t at, std::uint32_t v)
{
    put16(p, at, static_cast<std::uint16_t>(v >> 16));
    put16(p, at + 2, static_cast<std::uint16_t>(v));
}

// By default a segment goes from client port 40000 to port 9, the default sink.
struct Segment {
    std::uint16_t clientPort = 40000;
    std::uint16_t port = 9;
    std::uint32_t seq = 0;
    std::uint32_t ack = 0;
    std::uint8_t flags = 0;
    std::uint16_t window = 65535;
    std::uint16_t mss = 0;  // 0: no option
    Bytes data;
};

// A segment from the client (10.0.0.2 or fd00::2) to the gateway side, checksums filled in.
Bytes tcpPacket(int version, const Segment& s)
{
    // The header is 20 bytes, or 24 when a single MSS option is carried.
    Bytes t(s.mss ? 24 : 20);
    put16(t, 0, s.clientPort);
    put16(t, 2, s.port);
    put32(t, 4, s.seq);
    put32(t, 8, s.ack);
    // The data offset counts 32-bit words in the high nibble: 20 bytes gives 0x50 and 24 gives
    // 0x60.
    t[12] = static_cast<std::uint8_t>(t.size() / 4 << 4);
    t[13] = s.flags;
    put16(t, 14, s.window);
    if (s.mss) {
        // MSS option: kind 2, length 4, then the 16-bit value.
        t[20] = 2;
        t[21] = 4;
        put16(t, 22, s.mss);
    }
    t.insert(t.end(), s.data.begin(), s.data.end());
    // `ipv4`/`ipv6` supply the IP header. The IPv4 header checksum stays valid, because it covers
    // only the header.
    Bytes p = version == 4 ? ipv4(6, t) : ipv6(6, t);
    const std::size_t at = version == 4 ? 20 : 40;
    std::copy(t.begin(), t.end(), p.begin() + static_cast<std::ptrdiff_t>(at));  // undo the other protocols' checksums
    put16(p, at + 16, 0);
    // The TCP checksum at offset 16 covers the header and data, with the pseudo-header.
    put16(p, at + 16, sum16(p, at, t.size(), pseudo(p, version == 4 ? 12 : 8, version == 4 ? 4 : 16, 6, t.size())));
    return p;
}

struct Reply {
    std::uint32_t seq, ack;
    std::uint8_t flags;
    std::uint16_t window, mss;
    Bytes data;
};

// Checks that a packet is a sound TCP segment back to the client and takes it apart.
Reply parseReply(int version, const Bytes& p, const Segment& asked)
{
    // A packet shorter than the IP and TCP headers is recorded as a failure and gives an empty
    // Reply.
    const std::size_t at = version == 4 ? 20 : 40;
    EXPECT_GE(p.size(), at + 20);
    if (p.size() < at + 20)
        return {};
    const std::size_t length = p.size() - at;
    if (version == 4) {
        EXPECT_EQ(p[0], 0x45);
        EXPECT_EQ(p[9], 6);
        // The IPv4 total length must equal the bytes actually delivered.
        EXPECT_EQ(std::size_t{static_cast<std::size_t>(p[2] << 8 | p[3])}, p.size());
        EXPECT_EQ(sum16(p, 0, 20), 0) << "header checksum";
        EXPECT_EQ(sum16(p, at, length, pseudo(p, 12, 4, 6, length)), 0) << "TCP checksum";
        EXPECT_EQ((Bytes{p.begin() + 12, p.begin() + 20}), (Bytes{10, 9, 9, 9, 10, 0, 0, 2}));
    } else {
        EXPECT_EQ(p[0] >> 4, 6);
        EXPECT_EQ(p[6], 6);
        EXPECT_EQ(std::size_t{static_cast<std::size_t>(p[4] << 8 | p[5])}, length);
        EXPECT_EQ(sum16(p, at, length, pseudo(p, 8, 16, 6, length)), 0) << "TCP checksum";
        // Only identifying bytes of fd00:9::9 (source) and fd00::2 (destination) are checked.
        EXPECT_EQ(p[8], 0xFD);
        EXPECT_EQ(p[10], 0x00);
        EXPECT_EQ(p[11], 0x09) << "from the address asked";
        EXPECT_EQ(p[39], 0x02) << "back to the client";
    }
    // Ports come back swapped.
    EXPECT_EQ(p[at] << 8 | p[at + 1], asked.port);
    EXPECT_EQ(p[at + 2] << 8 | p[at + 3], asked.clientPort);
    // The MSS stays 0 unless the option is found below.
    Reply r{get32(p, at + 4), get32(p, at + 8), p[at + 13], static_cast<std::uint16_t>(p[at + 14] << 8 | p[at + 15]), 0, {}};
    const std::size_t offset = std::size_t{static_cast<std::size_t>(p[at + 12] >> 4)} * 4;
    // An MSS is recognised only as the first option in a 24-byte header.
    if (offset == 24 && p[at + 20] == 2 && p[at + 21] == 4)
        r.mss = static_cast<std::uint16_t>(p[at + 22] << 8 | p[at + 23]);
    r.data.assign(p.begin() + static_cast<std::ptrdiff_t>(at + offset), p.end());
    return r;
}

// The chargen pattern, written again: 72 printable characters a line, each line one further on.
std::uint8_t chargen(std::uint64_t n)
{
    const std::uint64_t column = n % 74;
    return column == 72 ? '\r' : column == 73 ? '\n' : static_cast<std::uint8_t>(0x20 + (n / 74 + column) % 95);
}

// The responder with what it sent for each segment given.
class Tcp {
public:
    // TcpPorts is given as {sink, source}. The default is the responder's own ports.
    explicit Tcp(int version, orvgw::TcpPorts ports = {}) : m_version(version), responder(ports) {}

    // `respond` may call back any number of times. Each packet it emits is checked and parsed
    // against the segment that caused it.
    std::vector<Reply> send(const Segment& s)
    {
        std::vector<Reply> replies;
        const Bytes p = tcpPacket(m_version, s);
        responder.respond(p.data(), p.size(), [&](const std::uint8_t* packet, std::size_t n) {
            replies.push_back(parseReply(m_version, Bytes(packet, packet + n), s));
        });
        return replies;
    }

    int m_version;
    orvgw::IpResponder responder;
};

// A `replyFlags` of 0 means no reply is expected. `replyMss` is 0 when the reply carries no
// option.
struct HandshakeCase {
    const char* name;
    int version;
    Segment segment;
    orvgw::TcpPorts ports;
    std::uint8_t replyFlags;  // 0: no reply
    std::uint32_t replySeq, replyAck;
    std::uint16_t replyMss;
};

class TcpHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(TcpHandshake, AnswersAsTcpDoes)
{
    const HandshakeCase& c = GetParam();
    Tcp tcp(c.version, c.ports);
    // A fixed initial sequence makes the SYN-ACK's sequence number predictable.
    tcp.responder.setInitialSequence(0x1000);
    const auto replies = tcp.send(c.segment);
    if (c.replyFlags == 0) {
        EXPECT_TRUE(replies.empty());
        return;
    }
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].flags, c.replyFlags);
    EXPECT_EQ(replies[0].seq, c.replySeq);
    EXPECT_EQ(replies[0].ack, c.replyAck);
    EXPECT_EQ(replies[0].mss, c.replyMss);
    EXPECT_TRUE(replies[0].data.empty());
    // Only an answered SYN leaves a connection behind. Resets leave none.
    EXPECT_EQ(tcp.responder.tcpConnections(), c.replyFlags == (kSyn | kAck) ? 1u : 0u);
}

// Builds a segment from the default client port, with the given gateway port, flags, numbers and
// optional MSS.
Segment segment(std::uint16_t port, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack = 0, std::uint16_t mss = 0)
{
    Segment s;
    s.port = port;
    s.flags = flags;
    s.seq = seq;
    s.ack = ack;
    s.mss = mss;
    return s;
}

// The SYN-ACK's MSS ignores the client's 1400: it is 1460 over IPv4 and 1440 over IPv6, which is
// 1500 less 40 and 60 bytes of headers. A SYN at 0xFFFFFFFF is acknowledged as 0, after the wrap.
// A reset to a segment with ACK takes that ack number as its sequence. Without ACK, the reset
// acknowledges the sequence plus one for the SYN or FIN. A bare RST gets no answer.
INSTANTIATE_TEST_SUITE_P(
    Segments, TcpHandshake,
    ::testing::Values(
        HandshakeCase{"SynToSink", 4, segment(9, kSyn, 500, 0, 1400), {}, kSyn | kAck, 0x1000, 501, 1460},
        HandshakeCase{"SynToSource6", 6, segment(19, kSyn, 0xFFFFFFFF), {}, kSyn | kAck, 0x1000, 0, 1440},
        HandshakeCase{"SynToClosedPort", 4, segment(80, kSyn, 500), {}, kRst | kAck, 0, 501, 0},
        HandshakeCase{"SynToSinkSwitchedOff", 4, segment(9, kSyn, 500), {0, 19}, kRst | kAck, 0, 501, 0},
        HandshakeCase{"SynToConfiguredPort", 4, segment(5001, kSyn, 7), {5001, 5002}, kSyn | kAck, 0x1000, 8, 1460},
        HandshakeCase{"AckOfNoConnection", 4, segment(9, kAck, 500, 777), {}, kRst, 777, 0, 0},
        HandshakeCase{"FinOfNoConnection6", 6, segment(9, kFin, 500), {}, kRst | kAck, 0, 501, 0},
        HandshakeCase{"SynAckIsNoOpening", 4, segment(9, kSyn | kAck, 500, 9), {}, kRst, 9, 0, 0},
        HandshakeCase{"ResetOfNoConnection", 4, segment(9, kRst, 500), {}, 0, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TcpResponder, BadChecksumIsIgnored)
{
    orvgw::IpResponder responder;
    // In an IPv4 packet, byte 36 is the first byte of the TCP checksum, at offset 20 + 16.
    Bytes p = tcpPacket(4, segment(9, kSyn, 1));
    p[36] ^= 0x01;  // the TCP checksum
    int sent = 0;
    responder.respond(p.data(), p.size(), [&](const std::uint8_t*, std::size_t) { ++sent; });
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(responder.ignored(), 1);
}

// The sink across the sequence number wrap, in both families: every in-order byte counted and
// acknowledged, out-of-order data dropped with a duplicate ACK, the close from the client's side.
TEST(TcpResponder, SinkCountsAndAcknowledgesInOrderBytesAndCloses)
{
    // The client's sequence starts at 0xFFFFF000, so the 6000 data bytes after it wrap past 2^32,
    // and so do the acknowledgements.
    for (const int version : {4, 6}) {
        SCOPED_TRACE(version);
        Tcp tcp(version);
        tcp.responder.setInitialSequence(0xFFFFFFF0u);
        std::uint32_t seq = 0xFFFFF000u;
        auto r = tcp.send(segment(9, kSyn, seq));
        ASSERT_EQ(r.size(), 1u);
        // This is the server's sequence number after its SYN. The sink sends no data, so it stays
        // fixed until its FIN.
        const std::uint32_t server = r[0].seq + 1;
        ++seq;
        // A bare ACK completes the handshake and draws no reply.
        EXPECT_TRUE(tcp.send(segment(9, kAck, seq, server)).empty()) << "nothing to say to a bare ACK";
        Segment data = segment(9, kAck, seq, server);
        for (int i = 0; i < 6; ++i) {
            data.seq = seq;
            data.data.assign(1000, static_cast<std::uint8_t>(i));
            r = tcp.send(data);
            seq += 1000;
            ASSERT_EQ(r.size(), 1u);
            EXPECT_EQ(r[0].flags, kAck);
            EXPECT_EQ(r[0].ack, seq);
            EXPECT_EQ(r[0].seq, server);
            // Each ACK advertises the fixed window kTcpWindow.
            EXPECT_EQ(r[0].window, orvgw::IpResponder::kTcpWindow);
        }
        EXPECT_EQ(tcp.responder.tcpBytesReceived(), 6000u);
        // A gap: dropped, the ACK says where the stream stands.
        data.seq = seq + 500;
        r = tcp.send(data);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].ack, seq);
        EXPECT_EQ(tcp.responder.tcpBytesReceived(), 6000u);
        // The client closes: our FIN comes with the ACK of theirs.
        r = tcp.send(segment(9, kAck | kFin, seq, server));
        ASSERT_EQ(r.size(), 1u);
        // The sink answers the client's FIN with its own FIN, at the unchanged sequence,
        // acknowledging the client's FIN as one byte.
        EXPECT_EQ(r[0].flags, kAck | kFin);
        EXPECT_EQ(r[0].ack, seq + 1);
        EXPECT_EQ(r[0].seq, server);
        EXPECT_EQ(tcp.responder.tcpConnections(), 1u);
        // The client's ACK of that FIN (server + 1) removes the connection without a reply.
        EXPECT_TRUE(tcp.send(segment(9, kAck, seq + 1, server + 1)).empty());
        EXPECT_EQ(tcp.responder.tcpConnections(), 0u);
    }
}

// The source fills the client's window in segments of the client's MSS with the chargen pattern,
// stops at a zero window, resumes on the update and closes when the client does.
TEST(TcpResponder, SourceSendsThePatternWithinTheWindow)
{
    Tcp tcp(4);
    // The initial sequence is 2048 below the wrap, so the sent data crosses 2^32 within the first
    // three segments.
    tcp.responder.setInitialSequence(0xFFFFF800u);
    // The client's MSS of 1000 caps the segment size, and the window of 3500 caps what may be
    // unacknowledged.
    Segment s = segment(19, kSyn, 100, 0, 1000);
    s.window = 3500;
    auto r = tcp.send(s);
    ASSERT_EQ(r.size(), 1u);
    const std::uint32_t iss = r[0].seq;
    std::uint32_t clientSeq = 101;

    Bytes received;
    std::uint32_t next = iss + 1;  // the next byte expected from the source
    auto take = [&](const std::vector<Reply>& replies) {
        for (const Reply& reply : replies) {
            if (reply.data.empty())
                continue;
            EXPECT_EQ(reply.seq, next);
            EXPECT_LE(reply.data.size(), 1000u) << "more than the client's MSS";
            received.insert(received.end(), reply.data.begin(), reply.data.end());
            next += static_cast<std::uint32_t>(reply.data.size());
        }
    };
    auto ack = [&](std::uint32_t acked, std::uint16_t window) {
        Segment a = segment(19, kAck, clientSeq, acked);
        a.window = window;
        return tcp.send(a);
    };

    // The handshake's ACK opens the window. 3500 bytes fit 3 full segments, and the remaining 500
    // are held back.
    r = ack(iss + 1, 3500);
    take(r);
    // 1000, 1000, 1000 and no 500-byte runt while the rest is unacknowledged.
    EXPECT_EQ(r.size(), 3u);
    EXPECT_EQ(received.size(), 3000u);
    // With 2000 acknowledged, 1000 remain in flight, leaving 2500 of the window: two full
    // segments.
    r = ack(iss + 1 + 2000, 3500);
    take(r);
    EXPECT_EQ(received.size(), 5000u) << "2000 acknowledged: two more segments fit";
    // Nothing is in flight and the window is 0, so nothing is sent.
    EXPECT_TRUE(ack(next, 0).empty()) << "a zero window";
    // Each round acknowledges everything with a 3500-byte window, so each round sends three
    // segments (3000 bytes).
    for (int round = 0; round < 40; ++round)
        take(ack(next, 3500));
    EXPECT_EQ(received.size(), 5000u + 40 * 3000u);
    // Every byte was sent once, so the byte count matches what arrived in order.
    EXPECT_EQ(tcp.responder.tcpBytesSent(), received.size());
    // The pattern is checked from stream byte 0, across the sequence wrap.
    for (std::size_t i = 0; i < received.size(); ++i)
        ASSERT_EQ(received[i], chargen(i)) << "at " << i;

    // The client closes with everything acknowledged: the source sends its FIN and no more data.
    r = tcp.send(segment(19, kAck | kFin, clientSeq, next));
    // With all data acknowledged, the source's FIN takes the next sequence number and carries no
    // data.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].flags, kAck | kFin);
    EXPECT_EQ(r[0].seq, next);
    EXPECT_EQ(r[0].ack, clientSeq + 1);
    // The client's ACK of that FIN removes the connection silently.
    EXPECT_TRUE(tcp.send(segment(19, kAck, clientSeq + 1, next + 1)).empty());
    EXPECT_EQ(tcp.responder.tcpConnections(), 0u);
}

TEST(TcpResponder, RetransmittedSynResetsAndConnectionLimit)
{
    Tcp tcp(4);
    auto first = tcp.send(segment(9, kSyn, 1000));
    // A retransmitted SYN at the same sequence gets the same SYN-ACK, with the same initial
    // sequence, and does not open a second connection.
    auto again = tcp.send(segment(9, kSyn, 1000));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].flags, kSyn | kAck) << "the SYN-ACK again";
    EXPECT_EQ(again[0].seq, first[0].seq);
    // The handshake's last ACK with a wrong number is reset.
    auto wrong = tcp.send(segment(9, kAck, 1001, first[0].seq + 7));
    ASSERT_EQ(wrong.size(), 1u);
    EXPECT_EQ(wrong[0].flags, kRst);
    // A reset at the wrong sequence number is challenged, at the right one it ends the connection.
    auto challenged = tcp.send(segment(9, kRst, 1005));
    ASSERT_EQ(challenged.size(), 1u);
    EXPECT_EQ(challenged[0].flags, kAck);
    EXPECT_EQ(challenged[0].ack, 1001u);
    // A reset at exactly 1001 ends the connection without a reply.
    EXPECT_TRUE(tcp.send(segment(9, kRst, 1001)).empty());
    EXPECT_EQ(tcp.responder.tcpConnections(), 0u);

    // The loop runs kMaxTcpConnections + 1 SYNs from distinct client ports. Only the last one,
    // beyond the limit, is refused with RST|ACK.
    for (std::size_t i = 0; i <= orvgw::IpResponder::kMaxTcpConnections; ++i) {
        Segment s = segment(9, kSyn, 1);
        s.clientPort = static_cast<std::uint16_t>(30000 + i);
        const auto r = tcp.send(s);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].flags, i < orvgw::IpResponder::kMaxTcpConnections ? kSyn | kAck : kRst | kAck) << i;
    }
    EXPECT_EQ(tcp.responder.tcpConnections(), orvgw::IpResponder::kMaxTcpConnections);
}

TEST(TcpResponder, ChargenPatternStartsEachLineOneFurther)
{
    const std::string first = " !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefg\r\n";
    ASSERT_EQ(first.size(), 74u);
    for (std::size_t i = 0; i < first.size(); ++i)
        EXPECT_EQ(orvgw::IpResponder::chargenByte(i), static_cast<std::uint8_t>(first[i])) << i;
    EXPECT_EQ(orvgw::IpResponder::chargenByte(74), '!');
    EXPECT_EQ(orvgw::IpResponder::chargenByte(74 * 95), ' ') << "the pattern repeats after 95 lines";
}

} // namespace
