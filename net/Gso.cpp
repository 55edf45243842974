/*
 * Converts between virtio-net offload frames and plain IPv4/IPv6 packets. splitFrame reads the
 * header in front of a frame and writes segments that each fit the MTU to a SegmentSink. It
 * rewrites each segment's lengths, IPv4 IDs, TCP sequence numbers, flags and checksums.
 * TcpCoalescer works the other way: add() puts each packet in the next free fixed-size slot, or
 * appends its payload to the newest slot of the same flow when the segment follows on exactly.
 * frame(i) finishes a slot only once and writes a header that asks for resegmentation and checksum
 * completion. clear() frees every slot for the next batch. All checksums go through addUnfolded
 * and fold.
 */
#include "Gso.h"

#include <algorithm>
#include <cstring>

namespace net {

namespace {

// IP protocol numbers, then TCP flag bits as they sit in byte 13 of the TCP header.
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kFin = 0x01;
constexpr std::uint8_t kPsh = 0x08;
constexpr std::uint8_t kAck = 0x10;
constexpr std::uint8_t kCwr = 0x80;
// The largest IPv4 total length; this is also each coalescer slot's packet capacity.
constexpr std::size_t kMaxIpPacket = 65535;

// Network byte order: the first byte is the most significant.
std::uint16_t get16(const std::uint8_t* p) noexcept { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) noexcept
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) noexcept
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) noexcept
{
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}

// Adds big-endian 16-bit words into 64 bits, with an odd last byte counted as a high byte. Carries
// above 32 bits are folded back so that more sums, like a pseudo-header's, can still be added
// before the final fold.
std::uint32_t addUnfolded(std::span<const std::uint8_t> data, std::uint32_t sum) noexcept
{
    std::uint64_t wide = sum;
    std::size_t i = 0;
    for (; i + 1 < data.size(); i += 2)
        wide += get16(data.data() + i);
    if (i < data.size())
        wide += std::uint32_t{data[i]} << 8;
    while (wide >> 32)
        wide = (wide & 0xffffffffu) + (wide >> 32);
    return static_cast<std::uint32_t>(wide);
}

// End-around carry until 16 bits remain, for example 0x1fffe becomes 0xfffe + 0x1 = 0xffff.
std::uint16_t fold(std::uint32_t sum) noexcept
{
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

// The pseudo-header's sum for an L4 segment of `length` bytes; `ip` is the IP header.
std::uint32_t pseudoHeader(const std::uint8_t* ip, std::uint8_t protocol, std::size_t length) noexcept
{
    // Source and destination addresses lie next to each other: bytes 12 to 19 of an IPv4 header, 8
    // to 39 of an IPv6 header.
    const bool v4 = (ip[0] >> 4) == 4;
    const std::size_t addressLength = v4 ? 4 : 16;
    const std::uint8_t* addresses = ip + (v4 ? 12 : 8);
    std::uint32_t sum = addUnfolded({addresses, 2 * addressLength}, 0);
    sum += protocol;
    // The length is added as two 16-bit halves; below 65536 the high half adds nothing.
    sum += static_cast<std::uint32_t>(length >> 16);
    sum += static_cast<std::uint32_t>(length & 0xffff);
    return sum;
}

void setIpv4Checksum(std::uint8_t* ip, std::size_t headerLength) noexcept
{
    // The field sits inside the summed header, so it must be zero while the sum is taken.
    put16(ip + 10, 0);
    put16(ip + 10, static_cast<std::uint16_t>(~onesComplementSum({ip, headerLength})));
}

// The full L4 checksum of the segment at `l4` (the field itself zeroed first).
void setL4Checksum(std::uint8_t* ip, std::uint8_t* l4, std::size_t l4Length, std::uint8_t protocol) noexcept
{
    // The checksum lies at offset 16 of a TCP header and offset 6 of a UDP header.
    std::uint8_t* field = l4 + (protocol == kTcp ? 16 : 6);
    put16(field, 0);
    std::uint16_t sum = static_cast<std::uint16_t>(~onesComplementSum({l4, l4Length}, pseudoHeader(ip, protocol, l4Length)));
    // 0 means "no checksum" to UDP; one's complement has a second zero.
    if (sum == 0 && protocol == kUdp)
        sum = 0xffff;
    put16(field, sum);
}

struct IpLayout {
    std::size_t headerLength = 0;
    std::uint8_t protocol = 0;
    int version = 0;
};

// The IP header of `packet` when it is one this code can rewrite: IPv4 unfragmented, IPv6 without
// extension headers.
GsoStatus parseIp(std::span<const std::uint8_t> packet, IpLayout& ip) noexcept
{
    if (packet.empty())
        return GsoStatus::Truncated;
    // The version is the top nibble of the first byte; anything but 4 or 6 is Malformed.
    ip.version = packet[0] >> 4;
    if (ip.version == 4) {
        if (packet.size() < 20)
            return GsoStatus::Truncated;
        // The header length is the low nibble times 4 bytes, so 5 means 20 and 15 means 60.
        ip.headerLength = std::size_t{packet[0] & 0x0fu} * 4;
        if (ip.headerLength < 20)
            return GsoStatus::Malformed;
        if (packet.size() < ip.headerLength)
            return GsoStatus::Truncated;
        // The mask covers the more-fragments bit and the 13-bit offset, while DF is allowed.
        if ((get16(packet.data() + 6) & 0x3fff) != 0)  // MF or a fragment offset
            return GsoStatus::Malformed;
        ip.protocol = packet[9];
        return GsoStatus::Ok;
    }
    if (ip.version == 6) {
        if (packet.size() < 40)
            return GsoStatus::Truncated;
        ip.headerLength = 40;
        // The next-header byte is taken as the protocol, so an extension header shows up as some
        // other protocol and callers reject it.
        ip.protocol = packet[6];
        return GsoStatus::Ok;
    }
    return GsoStatus::Malformed;
}

GsoStatus completeChecksum(std::uint8_t* packet, std::size_t length, const VirtioNetHeader& header) noexcept
{
    // csum_start and csum_offset come from the frame header, so both positions are checked against
    // the packet before any write.
    const std::size_t start = header.csumStart;
    const std::size_t at = start + header.csumOffset;
    if (start >= length || at + 2 > length)
        return GsoStatus::Malformed;
    // The field holds the pseudo-header's sum already; the sum from csum_start on completes it.
    std::uint16_t sum = static_cast<std::uint16_t>(~onesComplementSum({packet + start, length - start}));
    // A computed 0 is written as 0xffff, its one's-complement twin, since 0 tells UDP that there
    // is no checksum.
    if (sum == 0)
        sum = 0xffff;
    put16(packet + at, sum);
    return GsoStatus::Ok;
}

} // namespace

VirtioNetHeader VirtioNetHeader::read(const std::uint8_t* from) noexcept
{
    VirtioNetHeader h;
    h.flags = from[0];
    h.gsoType = from[1];
    // Multi-byte fields are copied as raw bytes in the machine's own order, with no byte swap;
    // write() mirrors this exactly.
    std::memcpy(&h.hdrLen, from + 2, 2);
    std::memcpy(&h.gsoSize, from + 4, 2);
    std::memcpy(&h.csumStart, from + 6, 2);
    std::memcpy(&h.csumOffset, from + 8, 2);
    return h;
}

void VirtioNetHeader::write(std::uint8_t* to) const noexcept
{
    to[0] = flags;
    to[1] = gsoType;
    std::memcpy(to + 2, &hdrLen, 2);
    std::memcpy(to + 4, &gsoSize, 2);
    std::memcpy(to + 6, &csumStart, 2);
    std::memcpy(to + 8, &csumOffset, 2);
}

const char* describe(GsoStatus status) noexcept
{
    switch (status) {
    case GsoStatus::Ok: return "ok";
    case GsoStatus::Truncated: return "the packet is shorter than its headers";
    case GsoStatus::Malformed: return "the packet's headers are inconsistent";
    case GsoStatus::Unsupported: return "the offload type is not supported";
    case GsoStatus::TooLarge: return "the packet does not fit the MTU";
    case GsoStatus::NoBuffer: return "no buffer for the packet";
    }
    return "unknown";
}

std::uint16_t onesComplementSum(std::span<const std::uint8_t> data, std::uint32_t initial) noexcept
{
    return fold(addUnfolded(data, initial));
}

GsoStatus splitFrame(std::span<const std::uint8_t> frame, std::size_t mtu, SegmentSink& sink, std::size_t& segments)
{
    // `segments` counts what the sink has already received, also when a later segment fails
    // partway through.
    segments = 0;
    if (frame.size() < VirtioNetHeader::kSize)
        return GsoStatus::Truncated;
    const VirtioNetHeader header = VirtioNetHeader::read(frame.data());
    const std::span<const std::uint8_t> packet = frame.subspan(VirtioNetHeader::kSize);
    if (header.gsoType & VirtioNetHeader::kGsoEcn)
        return GsoStatus::Unsupported;

    // Without GSO the packet passes unchanged apart from an optional checksum, and it must fit the
    // MTU whole.
    if (header.gsoType == VirtioNetHeader::kGsoNone) {
        if (packet.empty())
            return GsoStatus::Truncated;
        if (packet.size() > mtu)
            return GsoStatus::TooLarge;
        std::uint8_t* out = sink.segment(packet.size());
        if (!out)
            return GsoStatus::NoBuffer;
        std::memcpy(out, packet.data(), packet.size());
        segments = 1;
        if (header.flags & VirtioNetHeader::kNeedsCsum)
            return completeChecksum(out, packet.size(), header);
        return GsoStatus::Ok;
    }

    IpLayout ip;
    if (const GsoStatus status = parseIp(packet, ip); status != GsoStatus::Ok)
        return status;
    std::uint8_t protocol = 0;
    // The TCP types must match the IP version found; UDP_L4 accepts either version.
    switch (header.gsoType) {
    case VirtioNetHeader::kGsoTcpV4:
        if (ip.version != 4)
            return GsoStatus::Malformed;
        protocol = kTcp;
        break;
    case VirtioNetHeader::kGsoTcpV6:
        if (ip.version != 6)
            return GsoStatus::Malformed;
        protocol = kTcp;
        break;
    case VirtioNetHeader::kGsoUdpL4:
        protocol = kUdp;
        break;
    default:
        return GsoStatus::Unsupported;
    }
    if (ip.protocol != protocol)
        return ip.version == 6 ? GsoStatus::Unsupported : GsoStatus::Malformed;

    std::size_t l4HeaderLength = 8;
    if (protocol == kTcp) {
        if (packet.size() < ip.headerLength + 20)
            return GsoStatus::Truncated;
        // The data offset counts 32-bit words, so 5 means 20 bytes, the smallest valid TCP header.
        l4HeaderLength = static_cast<std::size_t>(packet[ip.headerLength + 12] >> 4) * 4;
        if (l4HeaderLength < 20)
            return GsoStatus::Malformed;
    }
    const std::size_t headersLength = ip.headerLength + l4HeaderLength;
    if (packet.size() < headersLength)
        return GsoStatus::Truncated;
    // A gso_size of 0 or a packet with no payload gives nothing to cut into segments.
    if (header.gsoSize == 0 || packet.size() == headersLength)
        return GsoStatus::Malformed;
    // IPv6 may add its 40-byte header on top of a 65535-byte payload length.
    if (packet.size() > kMaxIpPacket + (ip.version == 6 ? 40 : 0))
        return GsoStatus::Malformed;
    if (mtu <= headersLength)
        return GsoStatus::TooLarge;
    std::size_t segmentSize = header.gsoSize;
    if (headersLength + segmentSize > mtu) {
        // TCP is a byte stream and takes smaller segments; a UDP datagram cannot be cut.
        if (protocol == kUdp)
            return GsoStatus::TooLarge;
        // For example, with 40 header bytes, gso_size 1448 and MTU 1400, each TCP segment carries
        // 1360 payload bytes.
        segmentSize = mtu - headersLength;
    }

    const std::uint8_t* payload = packet.data() + headersLength;
    const std::size_t payloadLength = packet.size() - headersLength;
    const std::uint16_t firstId = ip.version == 4 ? get16(packet.data() + 4) : 0;
    const std::uint32_t firstSeq = protocol == kTcp ? get32(packet.data() + ip.headerLength + 4) : 0;
    // A 3000-byte payload at 1360 bytes per segment gives three segments: 1360, 1360 and 280
    // bytes.
    for (std::size_t offset = 0; offset < payloadLength; offset += segmentSize) {
        const std::size_t length = std::min(segmentSize, payloadLength - offset);
        const bool first = offset == 0;
        const bool last = offset + length == payloadLength;
        const std::size_t total = headersLength + length;
        std::uint8_t* out = sink.segment(total);
        if (!out)
            return GsoStatus::NoBuffer;
        std::memcpy(out, packet.data(), headersLength);
        std::memcpy(out + headersLength, payload + offset, length);
        if (ip.version == 4) {
            put16(out + 2, static_cast<std::uint16_t>(total));
            // Each segment takes the next IPv4 ID after the original's, wrapping at 16 bits.
            put16(out + 4, static_cast<std::uint16_t>(firstId + segments));
            setIpv4Checksum(out, ip.headerLength);
        } else {
            // The IPv6 payload length leaves out the fixed 40-byte header.
            put16(out + 4, static_cast<std::uint16_t>(total - 40));
        }
        std::uint8_t* l4 = out + ip.headerLength;
        if (protocol == kTcp) {
            // The sequence number moves forward by the payload bytes sent so far, modulo 2^32.
            put32(l4 + 4, firstSeq + static_cast<std::uint32_t>(offset));
            // FIN and PSH stay only on the last segment, and CWR only on the first, so the
            // segments together carry each flag once.
            if (!last)
                l4[13] &= static_cast<std::uint8_t>(~(kFin | kPsh));
            if (!first)
                l4[13] &= static_cast<std::uint8_t>(~kCwr);
        } else {
            // Every UDP segment is a datagram of its own, with its length field set to match.
            put16(l4 + 4, static_cast<std::uint16_t>(8 + length));
        }
        setL4Checksum(out, l4, total - ip.headerLength, protocol);
        ++segments;
    }
    return GsoStatus::Ok;
}

TcpCoalescer::TcpCoalescer(std::size_t slots) : m_slots(slots)
{
    // Each slot's buffer holds a frame header and the largest packet, so copies and merges never
    // need a bounds check beyond the 65535 limit.
    for (Slot& slot : m_slots)
        slot.bytes.reset(new std::uint8_t[VirtioNetHeader::kSize + kMaxIpPacket]);
}

// The buffers are kept; add() reuses the slots from the first one and resets each one it takes.
void TcpCoalescer::clear() noexcept { m_used = 0; }

// Closing every open slot of the flow makes its next segment start a new slot after this packet,
// so the flow's order is kept.
void TcpCoalescer::closeFlow(const Flow& flow) noexcept
{
    for (std::size_t i = 0; i < m_used; ++i)
        if (m_slots[i].mergeable && m_slots[i].flow == flow)
            m_slots[i].mergeable = false;
}

bool TcpCoalescer::add(std::span<const std::uint8_t> packet)
{
    // false means the packet was not taken: it is too large, or every slot is in use.
    if (packet.size() > kMaxIpPacket)
        return false;

    // What the packet is: a TCP segment that can start or extend a merge, another TCP segment
    // (which ends its flow's merge, so its order is kept), or anything else.
    IpLayout ip;
    bool tcp = parseIp(packet, ip) == GsoStatus::Ok && ip.protocol == kTcp && packet.size() >= ip.headerLength + 20;
    Flow flow;
    std::size_t tcpLength = 0;
    bool candidate = false;
    if (tcp) {
        const std::uint8_t* th = packet.data() + ip.headerLength;
        tcpLength = static_cast<std::size_t>(th[12] >> 4) * 4;
        flow.version = static_cast<std::uint8_t>(ip.version);
        const std::size_t addressLength = ip.version == 4 ? 4 : 16;
        std::memcpy(flow.src, packet.data() + (ip.version == 4 ? 12 : 8), addressLength);
        std::memcpy(flow.dst, packet.data() + (ip.version == 4 ? 16 : 24), addressLength);
        flow.srcPort = get16(th);
        flow.dstPort = get16(th + 2);
        // IPv6 gives only a payload length, so 40 is added to compare with the buffer size; a
        // packet with trailing padding is not merged.
        const std::size_t declared = ip.version == 4 ? get16(packet.data() + 2) : std::size_t{get16(packet.data() + 4)} + 40;
        const std::uint8_t flags = th[13];
        candidate = tcpLength >= 20 && packet.size() > ip.headerLength + tcpLength && declared == packet.size()
                    && (ip.version == 6 || ip.headerLength == 20) && (flags & kAck)
                    && (flags & ~(kAck | kPsh)) == 0
                    // Merged segments get a checksum made afresh: a damaged one must not be hidden.
                    && onesComplementSum(packet.subspan(ip.headerLength),
                                         pseudoHeader(packet.data(), kTcp, packet.size() - ip.headerLength))
                           == 0xffff;
    }

    if (candidate) {
        const std::size_t headersLength = ip.headerLength + tcpLength;
        const std::size_t payloadLength = packet.size() - headersLength;
        const std::uint8_t* th = packet.data() + ip.headerLength;
        // Only the newest slot of the flow is tried, since appending to an older one would move
        // data ahead of packets stored after it.
        for (std::size_t i = m_used; i-- > 0;) {
            Slot& slot = m_slots[i];
            if (!slot.mergeable || !(slot.flow == flow))
                continue;
            const std::uint8_t* head = slot.bytes.get() + VirtioNetHeader::kSize;
            const std::uint8_t* headTcp = head + slot.ipLen;
            // IPv4 needs the same TOS, TTL and flags byte and the ID that follows on; IPv6 needs
            // the same version, traffic class, flow label and hop limit.
            const bool sameIp = ip.version == 4
                                    ? head[1] == packet[1] && head[8] == packet[8] && head[6] == packet[6]
                                          && get16(packet.data() + 4) == slot.nextId
                                    : get32(head) == get32(packet.data()) && head[7] == packet[7];
            // No merged segment may exceed the first one's payload, since gso_size tells how the
            // kernel cuts the packet.
            const bool fits = slot.length + payloadLength <= kMaxIpPacket && payloadLength <= slot.gsoSize;
            if (sameIp && fits && slot.tcpLen == tcpLength && get32(th + 4) == slot.nextSeq
                && std::memcmp(headTcp + 8, th + 8, 5) == 0                   // ack, data offset
                && (headTcp[13] & ~kPsh) == (th[13] & ~kPsh)
                && std::memcmp(headTcp + 14, th + 14, 2) == 0                 // window
                && std::memcmp(headTcp + 18, th + 18, tcpLength - 18) == 0) { // urgent, options
                // The payload goes after the stored bytes; only the head's headers are kept, and
                // finish() corrects their lengths.
                std::memcpy(slot.bytes.get() + VirtioNetHeader::kSize + slot.length, packet.data() + headersLength,
                            payloadLength);
                slot.length += payloadLength;
                slot.nextSeq += static_cast<std::uint32_t>(payloadLength);
                ++slot.nextId;
                ++slot.segments;
                // PSH ends a burst; a short segment is the last one a merge can describe.
                if (th[13] & kPsh) {
                    slot.bytes[VirtioNetHeader::kSize + slot.ipLen + 13] |= kPsh;
                    slot.mergeable = false;
                }
                if (payloadLength < slot.gsoSize)
                    slot.mergeable = false;
                return true;
            }
            // A segment of the flow that does not follow on closes this slot, and the packet
            // starts a new one below.
            slot.mergeable = false;
            break;
        }
    } else if (tcp) {
        closeFlow(flow);
    }

    if (m_used == m_slots.size())
        return false;
    Slot& slot = m_slots[m_used++];
    // Any packet, TCP or not, is stored whole, and only a candidate without PSH can take further
    // segments.
    std::memcpy(slot.bytes.get() + VirtioNetHeader::kSize, packet.data(), packet.size());
    slot.length = packet.size();
    slot.segments = 1;
    slot.finished = false;
    slot.mergeable = candidate && !(packet[ip.headerLength + 13] & kPsh);
    if (candidate) {
        slot.flow = flow;
        slot.ipLen = ip.headerLength;
        slot.tcpLen = tcpLength;
        // The first segment's payload length becomes the size every later merged segment must not
        // exceed.
        slot.gsoSize = packet.size() - ip.headerLength - tcpLength;
        slot.nextSeq = get32(packet.data() + ip.headerLength + 4) + static_cast<std::uint32_t>(slot.gsoSize);
        // For IPv4 the next segment must carry the following ID; IPv6 has no ID, so 0 is stored.
        slot.nextId = ip.version == 4 ? static_cast<std::uint16_t>(get16(packet.data() + 4) + 1) : 0;
    }
    return true;
}

void TcpCoalescer::finish(Slot& slot) noexcept
{
    // The finished flag makes frame() callable more than once for a slot without rewriting its
    // header or lengths.
    if (slot.finished)
        return;
    slot.finished = true;
    VirtioNetHeader header;
    std::uint8_t* packet = slot.bytes.get() + VirtioNetHeader::kSize;
    // A slot holding one packet keeps its bytes and checksum unchanged and gets a header with its
    // default values.
    if (slot.segments > 1) {
        const bool v4 = (packet[0] >> 4) == 4;
        if (v4) {
            put16(packet + 2, static_cast<std::uint16_t>(slot.length));
            setIpv4Checksum(packet, slot.ipLen);
        } else {
            put16(packet + 4, static_cast<std::uint16_t>(slot.length - 40));
        }
        header.flags = VirtioNetHeader::kNeedsCsum;
        header.gsoType = v4 ? VirtioNetHeader::kGsoTcpV4 : VirtioNetHeader::kGsoTcpV6;
        header.hdrLen = static_cast<std::uint16_t>(slot.ipLen + slot.tcpLen);
        header.gsoSize = static_cast<std::uint16_t>(slot.gsoSize);
        // csum_start points at the TCP header and csum_offset at its checksum field, 16 bytes in.
        header.csumStart = static_cast<std::uint16_t>(slot.ipLen);
        header.csumOffset = 16;
        // The kernel completes the checksum from csum_start on, starting from the pseudo-header's sum.
        put16(packet + slot.ipLen + 16, fold(pseudoHeader(packet, kTcp, slot.length - slot.ipLen)));
    }
    header.write(slot.bytes.get());
}

std::span<const std::uint8_t> TcpCoalescer::frame(std::size_t i)
{
    // at() checks the index against the number of slots.
    Slot& slot = m_slots.at(i);
    finish(slot);
    return {slot.bytes.get(), VirtioNetHeader::kSize + slot.length};
}

} // namespace net
