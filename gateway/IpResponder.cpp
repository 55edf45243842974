/*
 * Answers IP packets arriving from a tunnel without a host network stack. respond() parses a
 * packet once and sends TCP to a small per-flow state machine in tcp(). Everything else goes to
 * answer(), which builds ICMP, ICMPv6 and UDP echo replies by copying the request and swapping its
 * addresses and ports in place. TCP segments are built from scratch by sendSegment() from a
 * connection key, and fillWindow() streams the chargen pattern on source connections as
 * acknowledgements open the window. The counters and the connection map are the state kept between
 * calls; respond() passes every packet it causes to emit in the order made, while answer() returns
 * its reply instead.
 */
#include "IpResponder.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace orvgw {

namespace {

// Adds the bytes as big-endian 16-bit words into a 32-bit running sum without folding. An odd last
// byte counts as the high byte of a zero-padded word, e.g. bytes 01 02 03 add 0x0102 + 0x0300.
// Chaining calls over several buffers only lines up when every buffer but the last has even
// length, as the 4- and 16-byte addresses do.
std::uint32_t partialSum(const std::uint8_t* data, std::size_t length, std::uint32_t sum)
{
    for (std::size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (length & 1)
        sum += static_cast<std::uint32_t>(data[length - 1] << 8);
    return sum;
}

// Big-endian store; put32 and get32 below are built from the 16-bit pair, so every header field
// written or read here is in network order.
void put16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void put32(std::uint8_t* p, std::uint32_t v)
{
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}

std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t{get16(p)} << 16 | get16(p + 2); }

// Sequence number order, modulo 2^32.
bool after(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; }

namespace tcpflag {
// Bits of the TCP flags byte at offset 13 of the header, as read by tcp() and written by
// sendSegment().
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;
}

// The transport checksum with the pseudo-header of the packet's addresses.
std::uint16_t transportChecksum(const std::uint8_t* src, const std::uint8_t* dst, std::size_t addressLength,
                                std::uint8_t protocol, const std::uint8_t* segment, std::size_t length)
{
    // The pseudo-header is summed as source, destination, the protocol as a word with a zero high
    // byte, and the length split into two 16-bit halves so that a 32-bit IPv6 length also fits;
    // the segment then continues the same sum. Verifying a received segment gives 0, and building
    // one needs its checksum field zeroed first.
    std::uint32_t sum = partialSum(src, addressLength, 0);
    sum = partialSum(dst, addressLength, sum);
    sum += protocol;
    sum += static_cast<std::uint32_t>(length & 0xFFFF);
    sum += static_cast<std::uint32_t>(length >> 16);
    return internetChecksum(segment, length, sum);
}

} // namespace

// A checked IP packet, split into what the transport needs.
struct IpDatagram {
    std::uint8_t version = 0;
    // src, dst and body point into the buffer given to parseDatagram, so an IpDatagram is only
    // valid while that buffer lives.
    const std::uint8_t* src = nullptr;
    const std::uint8_t* dst = nullptr;
    // 4 for IPv4, 16 for IPv6; also how many bytes of TcpKey's 16-byte address arrays are used.
    std::size_t addressLength = 0;
    std::uint8_t protocol = 0;
    const std::uint8_t* body = nullptr;
    // Taken from the IPv4 total length or the IPv6 payload length rather than the buffer size, so
    // trailing padding is ignored.
    std::size_t bodyLength = 0;
};

namespace {

// Only what the responder can answer: whole IPv4 packets with a sound header and IPv6 without
// extension headers, to a unicast destination.
std::optional<IpDatagram> parseDatagram(const std::uint8_t* packet, std::size_t length)
{
    IpDatagram d;
    if (length >= 20 && (packet[0] >> 4) == 4) {
        // IHL counts 32-bit words: a first byte of 0x45 gives 20 bytes, 0x4F gives 60.
        const std::size_t headerLength = std::size_t{packet[0] & 0x0Fu} * 4;
        const std::size_t total = get16(packet + 2);
        // Rejects a short IHL, a total length outside headerLength..length, a header whose
        // checksum does not sum to zero, and any fragment: the 0x3FFF mask keeps the
        // more-fragments bit and the offset and drops only DF.
        if (headerLength < 20 || total < headerLength || total > length ||
            internetChecksum(packet, headerLength) != 0 || (get16(packet + 6) & 0x3FFF) != 0)
            return std::nullopt;
        // A first octet of 224 or more covers multicast and everything above it; an all-zero
        // destination is the unspecified address.
        if (packet[16] >= 224 || (packet[16] | packet[17] | packet[18] | packet[19]) == 0)
            return std::nullopt;
        d.version = 4;
        d.src = packet + 12;
        d.dst = packet + 16;
        d.addressLength = 4;
        d.protocol = packet[9];
        d.body = packet + headerLength;
        d.bodyLength = total - headerLength;
        return d;
    }
    if (length >= 40 && (packet[0] >> 4) == 6) {
        // The payload length excludes the 40-byte fixed header.
        const std::size_t payload = get16(packet + 4);
        // Extension headers are not walked, so protocol below is whatever next-header value the
        // fixed header carries.
        if (40 + payload > length || packet[24] == 0xFF)
            return std::nullopt;
        d.version = 6;
        d.src = packet + 8;
        d.dst = packet + 24;
        d.addressLength = 16;
        d.protocol = packet[6];
        d.body = packet + 40;
        d.bodyLength = payload;
        return d;
    }
    return std::nullopt;
}

} // namespace

// Folds carries above bit 15 back in until none remain, then complements; e.g. 0x1FFFE folds to
// 0xFFFF and returns 0. Over data that contains its own correct checksum the result is 0, which is
// how callers verify.
std::uint16_t internetChecksum(const std::uint8_t* data, std::size_t length, std::uint32_t sum)
{
    sum = partialSum(data, length, sum);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// The first initial sequence number is random; later connections step from it, and
// setInitialSequence can replace it.
IpResponder::IpResponder(TcpPorts ports) : m_ports(ports), m_nextIss(std::random_device{}()) {}

void IpResponder::respond(const std::uint8_t* packet, std::size_t length, const Emit& emit)
{
    // Only parsed TCP is counted from tcp()'s result; everything else, including packets
    // parseDatagram rejects, goes to answer(), which counts it itself, so each packet bumps
    // exactly one counter.
    if (const auto d = parseDatagram(packet, length); d && d->protocol == 6) {
        ++(tcp(*d, emit) ? m_answered : m_ignored);
        return;
    }
    if (const auto reply = answer(packet, length))
        emit(reply->data(), reply->size());
}

std::optional<std::vector<std::uint8_t>> IpResponder::answer(const std::uint8_t* packet, std::size_t length)
{
    std::optional<std::vector<std::uint8_t>> reply;
    // An empty packet or any other version nibble yields no reply and is counted as ignored.
    if (length >= 1 && (packet[0] >> 4) == 4)
        reply = answer4(packet, length);
    else if (length >= 1 && (packet[0] >> 4) == 6)
        reply = answer6(packet, length);
    ++(reply ? m_answered : m_ignored);
    return reply;
}

std::optional<std::vector<std::uint8_t>> IpResponder::answer4(const std::uint8_t* packet, std::size_t length)
{
    if (length < 20)
        return std::nullopt;
    // The checks repeat parseDatagram's because answer() is also callable on its own.
    const std::size_t headerLength = std::size_t{packet[0] & 0x0Fu} * 4;
    const std::size_t total = get16(packet + 2);
    if (headerLength < 20 || total < headerLength || total > length || internetChecksum(packet, headerLength) != 0)
        return std::nullopt;
    if ((get16(packet + 6) & 0x3FFF) != 0)
        return std::nullopt;  // fragments are not reassembled
    if (packet[16] >= 224 || (packet[16] | packet[17] | packet[18] | packet[19]) == 0 ||
        std::memcmp(packet + 16, "\xFF\xFF\xFF\xFF", 4) == 0)
        return std::nullopt;  // multicast, broadcast or unspecified destination
    const std::uint8_t protocol = packet[9];
    // The reply begins as a copy of the request up to its total length, so IP options and payload
    // return unchanged and only the fields below are rewritten.
    std::vector<std::uint8_t> reply(packet, packet + total);
    std::uint8_t* r = reply.data();
    std::uint8_t* body = r + headerLength;
    const std::size_t bodyLength = total - headerLength;
    if (protocol == 1) {
        // Only type 8 with a sound ICMP checksum is answered; the check reads the original packet
        // while the edits go to the copy.
        if (bodyLength < 8 || body[0] != 8 || internetChecksum(packet + headerLength, bodyLength) != 0)
            return std::nullopt;
        body[0] = 0;  // Echo Reply
        // The checksum field is zeroed before summing so the new value covers the changed type
        // byte.
        put16(body + 2, 0);
        put16(body + 2, internetChecksum(body, bodyLength));
    } else if (protocol == 17) {
        // The UDP length must equal the IP body length exactly.
        if (bodyLength < 8 || get16(body + 2) != kEchoPort || get16(body + 4) != bodyLength)
            return std::nullopt;
        const std::uint16_t sent = get16(body + 6);
        // A zero UDP checksum over IPv4 means none was sent, so verification is skipped.
        if (sent != 0 && transportChecksum(packet + 12, packet + 16, 4, 17, packet + headerLength, bodyLength) != 0)
            return std::nullopt;
        // Swapping bytes 0-1 with 2-3 exchanges the source and destination ports.
        std::swap_ranges(body, body + 2, body + 2);
        put16(body + 6, 0);
        std::uint16_t sum = transportChecksum(r + 16, r + 12, 4, 17, body, bodyLength);
        // A computed 0 is sent as 0xFFFF, since 0 on the wire means no checksum; in ones'
        // complement both stand for the same sum.
        put16(body + 6, sum == 0 ? 0xFFFF : sum);
    } else {
        return std::nullopt;
    }
    // After the address swap the TTL is reset to 64 and the header checksum is recomputed with its
    // field zeroed first.
    std::swap_ranges(r + 12, r + 16, r + 16);
    r[8] = 64;
    put16(r + 10, 0);
    put16(r + 10, internetChecksum(r, headerLength));
    // The UDP checksum above was computed with the addresses already in reply order.
    return reply;
}

std::optional<std::vector<std::uint8_t>> IpResponder::answer6(const std::uint8_t* packet, std::size_t length)
{
    if (length < 40)
        return std::nullopt;
    const std::size_t payload = get16(packet + 4);
    if (40 + payload > length)
        return std::nullopt;
    if (packet[24] == 0xFF)
        return std::nullopt;  // multicast destination
    const std::uint8_t next = packet[6];
    std::vector<std::uint8_t> reply(packet, packet + 40 + payload);
    std::uint8_t* r = reply.data();
    std::uint8_t* body = r + 40;
    if (next == 58) {
        // Type 128 is answered with 129; unlike ICMP over IPv4, the ICMPv6 checksum covers the
        // pseudo-header, so transportChecksum both verifies and builds it, again with addresses
        // already in reply order.
        if (payload < 8 || body[0] != 128 || transportChecksum(packet + 8, packet + 24, 16, 58, packet + 40, payload) != 0)
            return std::nullopt;
        body[0] = 129;  // Echo Reply
        put16(body + 2, 0);
        put16(body + 2, transportChecksum(r + 24, r + 8, 16, 58, body, payload));
    } else if (next == 17) {
        // Over IPv6 the UDP checksum is always verified; a zero field gets no exemption.
        if (payload < 8 || get16(body + 2) != kEchoPort || get16(body + 4) != payload ||
            transportChecksum(packet + 8, packet + 24, 16, 17, packet + 40, payload) != 0)
            return std::nullopt;
        std::swap_ranges(body, body + 2, body + 2);
        put16(body + 6, 0);
        const std::uint16_t sum = transportChecksum(r + 24, r + 8, 16, 17, body, payload);
        put16(body + 6, sum == 0 ? 0xFFFF : sum);
    } else {
        return std::nullopt;
    }
    // Swaps the two 16-byte addresses and sets the hop limit to 64; IPv6 has no header checksum to
    // redo.
    std::swap_ranges(r + 8, r + 24, r + 24);
    r[7] = 64;
    return reply;
}

std::uint8_t IpResponder::chargenByte(std::uint64_t n)
{
    const std::uint64_t line = n / 74;
    const std::uint64_t column = n % 74;
    if (column == 72)
        return '\r';
    if (column == 73)
        return '\n';
    return static_cast<std::uint8_t>(' ' + (line + column) % 95);
}

// A minimal TCP endpoint for a tunnel without loss or reordering: no retransmission timer, no
// reassembly (a segment that is not the next expected one is dropped and answered with a
// duplicate ACK, so a peer with timers of its own recovers), no window scaling, and we never
// close first. A connection whose peer vanishes stays until the tunnel ends; the table is small.
bool IpResponder::tcp(const IpDatagram& d, const Emit& emit)
{
    using namespace tcpflag;
    const std::uint8_t* s = d.body;
    const std::size_t n = d.bodyLength;
    if (n < 20)
        return false;
    // Data offset is the high nibble of byte 12 in words: 0x50 gives 20, 0xA0 gives 40.
    const std::size_t offset = std::size_t{static_cast<std::uint8_t>(s[12] >> 4)} * 4;
    // A bad offset or checksum returns false, counting the segment as ignored, with no reset sent.
    if (offset < 20 || offset > n || transportChecksum(d.src, d.dst, d.addressLength, 6, s, n) != 0)
        return false;
    // TcpKey{} zero-fills, so for IPv4 the unused 12 bytes of each address array stay zero and
    // keys compare consistently.
    TcpKey key{};
    key.version = d.version;
    std::copy(d.src, d.src + d.addressLength, key.client.begin());
    std::copy(d.dst, d.dst + d.addressLength, key.local.begin());
    key.clientPort = get16(s);
    key.localPort = get16(s + 2);
    const std::uint32_t seq = get32(s + 4);
    const std::uint32_t ack = get32(s + 8);
    const std::uint8_t flags = s[13];
    const std::uint16_t window = get16(s + 14);
    const std::size_t dataLength = n - offset;
    // SYN and FIN each take one sequence number: a bare SYN has length 1, a FIN with 10 data bytes
    // 11. This is what a reset without ACK acknowledges, e.g. a stray SYN at seq 1000 gets ack
    // 1001.
    const std::uint32_t segmentLength =
        static_cast<std::uint32_t>(dataLength) + ((flags & kSyn) ? 1 : 0) + ((flags & kFin) ? 1 : 0);

    const auto it = m_connections.find(key);
    if (it == m_connections.end()) {
        // A reset for no connection gets no reply but counts as answered.
        if (flags & kRst)
            return true;
        // A port configured as 0 matches nothing.
        const bool sink = m_ports.sink != 0 && key.localPort == m_ports.sink;
        const bool source = m_ports.source != 0 && key.localPort == m_ports.source;
        // Only a pure SYN opens a connection; a SYN with ACK set falls through to the reset below.
        if ((flags & (kSyn | kAck)) == kSyn && (sink || source) && m_connections.size() < kMaxTcpConnections) {
            // Our MSS is 1460 over IPv4 and 1440 over IPv6, whose header is 20 bytes longer;
            // theirs defaults to 536 or 1220 when no MSS option is found.
            const std::uint16_t ours = d.version == 4 ? 1460 : 1440;
            std::uint16_t theirs = d.version == 4 ? 536 : 1220;  // without an MSS option
            // Kind 0 ends the options and kind 1 is a one-byte pad. A length under 2, or one past
            // the header, is stepped over one byte at a time, so the loop always advances. Only
            // kind 2 with length 4 and a nonzero value sets their MSS.
            for (std::size_t i = 20; i < offset;) {
                if (s[i] == 0)
                    break;
                if (s[i] == 1 || i + 1 >= offset || s[i + 1] < 2) {
                    ++i;
                    continue;
                }
                if (s[i] == 2 && s[i + 1] == 4 && i + 4 <= offset && get16(s + i + 2) > 0)
                    theirs = get16(s + i + 2);
                i += s[i + 1];
            }
            TcpConnection c;
            c.source = source;
            c.iss = m_nextIss;
            // Each connection takes the current value and the next advances by a fixed step, so
            // consecutive connections start apart.
            m_nextIss += 0x01000193u;
            c.irs = seq;
            // rcvNxt is one past their SYN and sndNxt one past ours; sndUna stays at iss until the
            // handshake's ACK arrives.
            c.rcvNxt = seq + 1;
            c.sndUna = c.iss;
            c.sndNxt = c.iss + 1;
            c.sndWnd = window;
            // The segment size is the smaller of the two, so it never exceeds fillWindow's
            // 1460-byte buffer.
            c.mss = std::min(ours, theirs);
            sendSegment(key, kSyn | kAck, c.iss, c.rcvNxt, nullptr, 0, ours, emit);
            m_connections.emplace(key, c);
            return true;
        }
        // A closed port, a full table or a segment of no connection: reset (RFC 9293 3.10.7.1).
        if (flags & kAck)
            sendSegment(key, kRst, ack, 0, nullptr, 0, 0, emit);
        else
            sendSegment(key, kRst | kAck, 0, seq + segmentLength, nullptr, 0, 0, emit);
        return true;
    }

    TcpConnection& c = it->second;
    if (flags & kRst) {
        // A reset exactly at rcvNxt closes the connection; one later but within kTcpWindow of it
        // draws an ACK instead, and any other is ignored.
        if (seq == c.rcvNxt)
            m_connections.erase(it);
        else if (!after(c.rcvNxt, seq) && after(c.rcvNxt + kTcpWindow, seq))
            sendSegment(key, kAck, c.sndNxt, c.rcvNxt, nullptr, 0, 0, emit);  // challenge (RFC 5961)
        return true;
    }
    if (flags & kSyn) {
        // A repeated SYN with the original sequence before the handshake completes gets the
        // SYN-ACK again; any other SYN only gets an ACK of the current state, which stays
        // unchanged.
        if (!c.established && seq == c.irs)  // our SYN-ACK did not arrive
            sendSegment(key, kSyn | kAck, c.iss, c.rcvNxt, nullptr, 0, d.version == 4 ? 1460 : 1440, emit);
        else
            sendSegment(key, kAck, c.sndNxt, c.rcvNxt, nullptr, 0, 0, emit);
        return true;
    }
    // A segment without ACK, SYN or RST is counted as ignored.
    if (!(flags & kAck))
        return false;
    if (!c.established) {
        // The first ACK must cover exactly our SYN; otherwise a reset using that ack as its
        // sequence is sent and the half-open connection stays.
        if (ack != c.iss + 1) {
            sendSegment(key, kRst, ack, 0, nullptr, 0, 0, emit);
            return true;
        }
        c.established = true;
    }
    // An ACK beyond what was sent is answered with an ACK and the segment is not processed
    // further, so its data is not taken.
    if (after(ack, c.sndNxt)) {
        sendSegment(key, kAck, c.sndNxt, c.rcvNxt, nullptr, 0, 0, emit);  // acknowledges what was never sent
        return true;
    }
    // sndUna only moves forward, so a stale ACK cannot pull it back, while the window is taken
    // from every segment that gets this far.
    if (after(ack, c.sndUna))
        c.sndUna = ack;
    c.sndWnd = window;

    bool ackOwed = false;
    // Data or a FIN always owes an ACK, so an out-of-order segment draws a duplicate ACK. Only a
    // segment starting at rcvNxt is accepted, and its bytes are counted, not stored.
    if (dataLength > 0 || (flags & kFin)) {
        ackOwed = true;
        if (seq == c.rcvNxt && !c.peerFin) {
            c.rcvNxt += static_cast<std::uint32_t>(dataLength);
            m_tcpReceived += dataLength;
            if (flags & kFin) {
                c.rcvNxt += 1;
                c.peerFin = true;
            }
        }
    }
    // finSent is only set after peerFin, so this erases the connection once sndUna reaches sndNxt,
    // which includes our FIN.
    if (c.finSent && c.sndUna == c.sndNxt) {
        // Our FIN is acknowledged and theirs came before it: the connection is over.
        if (ackOwed)
            sendSegment(key, kAck, c.sndNxt, c.rcvNxt, nullptr, 0, 0, emit);
        m_connections.erase(it);
        return true;
    }
    // Segments from fillWindow and the FIN below carry the current rcvNxt, so a bare ACK is needed
    // only when neither sent anything.
    const std::uint32_t sentBefore = c.sndNxt;
    // The source stops sending once the peer's FIN is accepted.
    if (c.source && !c.peerFin)
        fillWindow(key, c, emit);
    if (c.peerFin && !c.finSent) {
        // Their FIN is answered with ours at once; our FIN takes one sequence number.
        sendSegment(key, kFin | kAck, c.sndNxt, c.rcvNxt, nullptr, 0, 0, emit);
        c.sndNxt += 1;
        c.finSent = true;
    }
    if (ackOwed && c.sndNxt == sentBefore)
        sendSegment(key, kAck, c.sndNxt, c.rcvNxt, nullptr, 0, 0, emit);
    return true;
}

void IpResponder::fillWindow(const TcpKey& key, TcpConnection& c, const Emit& emit)
{
    // Without window scaling the peer's window is in bytes, and kTcpWindow caps what stays
    // unacknowledged.
    const std::uint32_t limit = std::min(c.sndWnd, kTcpWindow);
    std::uint8_t data[1460];
    for (;;) {
        const std::uint32_t inFlight = c.sndNxt - c.sndUna;
        if (inFlight >= limit)
            return;
        // E.g. limit 4000, mss 1460, nothing in flight: two 1460-byte segments go out, then 1080
        // bytes would be below mss with 2920 in flight, so the loop waits for an ACK. A zero
        // window sends nothing.
        const std::size_t length = std::min<std::size_t>({c.mss, sizeof data, limit - inFlight});
        // No small segments while others are unacknowledged: their ACK opens the window again.
        if (length < c.mss && inFlight > 0)
            return;
        for (std::size_t i = 0; i < length; ++i)
            data[i] = chargenByte(c.sent + i);
        sendSegment(key, tcpflag::kAck | tcpflag::kPsh, c.sndNxt, c.rcvNxt, data, length, 0, emit);
        c.sndNxt += static_cast<std::uint32_t>(length);
        c.sent += length;
        m_tcpSent += length;
    }
}

void IpResponder::sendSegment(const TcpKey& key, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack,
                              const std::uint8_t* data, std::size_t length, std::uint16_t mssOption,
                              const Emit& emit) const
{
    // The extra 4 bytes hold only the MSS option, which SYN-ACKs carry.
    const std::size_t tcpHeader = mssOption != 0 ? 24 : 20;
    const std::size_t ipHeader = key.version == 4 ? 20 : 40;
    const std::size_t addressLength = key.version == 4 ? 4 : 16;
    std::vector<std::uint8_t> p(ipHeader + tcpHeader + length);
    std::uint8_t* ip = p.data();
    std::uint8_t* src = nullptr;
    std::uint8_t* dst = nullptr;
    if (key.version == 4) {
        // 0x45 is version 4 with a 5-word header; identification stays zero.
        ip[0] = 0x45;
        put16(ip + 2, static_cast<std::uint16_t>(p.size()));
        put16(ip + 6, 0x4000);  // don't fragment
        ip[8] = 64;
        ip[9] = 6;
        src = ip + 12;
        dst = ip + 16;
    } else {
        // 0x60 is version 6 with traffic class and flow label zero; the payload length excludes
        // the 40-byte header.
        ip[0] = 0x60;
        put16(ip + 4, static_cast<std::uint16_t>(tcpHeader + length));
        ip[6] = 6;
        ip[7] = 64;
        src = ip + 8;
        dst = ip + 24;
    }
    // The client's original destination becomes our source, so replies appear to come from
    // whichever address was contacted.
    std::copy(key.local.begin(), key.local.begin() + static_cast<std::ptrdiff_t>(addressLength), src);
    std::copy(key.client.begin(), key.client.begin() + static_cast<std::ptrdiff_t>(addressLength), dst);
    std::uint8_t* t = ip + ipHeader;
    put16(t, key.localPort);
    put16(t + 2, key.clientPort);
    put32(t + 4, seq);
    put32(t + 8, ack);
    // Data offset in words in the high nibble: 20 bytes gives 0x50, 24 gives 0x60.
    t[12] = static_cast<std::uint8_t>(tcpHeader / 4 << 4);
    t[13] = flags;
    // Resets advertise a window of 0; every other segment offers kTcpWindow, since received data
    // is dropped as it arrives.
    put16(t + 14, (flags & tcpflag::kRst) ? 0 : static_cast<std::uint16_t>(kTcpWindow));
    if (mssOption != 0) {
        t[20] = 2;
        t[21] = 4;
        put16(t + 22, mssOption);
    }
    if (length > 0)
        std::memcpy(t + tcpHeader, data, length);
    // The checksum field is still zero from the vector's value-initialization when it is summed.
    put16(t + 16, transportChecksum(src, dst, addressLength, 6, t, tcpHeader + length));
    // The IPv4 header checksum comes last, after every header field is set.
    if (key.version == 4)
        put16(ip + 10, internetChecksum(ip, 20));
    emit(p.data(), p.size());
}

} // namespace orvgw
