// Cutting TUN offload frames into MTU-sized packets and merging TCP segments back into them.
#include "Gso.h"

#include <algorithm>
#include <functional>

// Packets are described by designated initializers naming only what differs from the default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using net::GsoStatus;
using net::VirtioNetHeader;

// These are TCP flag bits as they sit in byte 13 of the TCP header.
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

// These helpers read and write big-endian (network order) 16- and 32-bit fields.
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t{get16(p)} << 16 | get16(p + 2); }
void put16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v)
{
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}

// IPv4 gives IHL times 4 bytes, and anything else is taken as a bare 40-byte IPv6 header with no
// extension headers.
std::size_t ipHeaderLength(const Bytes& p) { return (p[0] >> 4) == 4 ? std::size_t{p[0] & 0x0fu} * 4 : 40; }

// The sum covers the source and destination addresses (8 bytes from offset 12 for IPv4, 32 bytes
// from offset 8 for IPv6), plus the protocol and the L4 length. It is left unfolded so callers can
// pass it as the starting sum.
std::uint32_t pseudo(const Bytes& p, std::uint8_t protocol, std::size_t length)
{
    const bool v4 = (p[0] >> 4) == 4;
    std::uint32_t sum = net::onesComplementSum({p.data() + (v4 ? 12 : 8), v4 ? 8u : 32u});
    return sum + protocol + static_cast<std::uint32_t>(length);
}

// True when the packet's L4 checksum (and IPv4 header checksum) verify.
bool checksumsValid(const Bytes& p)
{
    const std::size_t ihl = ipHeaderLength(p);
    const bool v4 = (p[0] >> 4) == 4;
    // Summing a header that includes a correct checksum gives 0xffff. The same rule is used for
    // the L4 part below, seeded with the pseudo-header.
    if (v4 && net::onesComplementSum({p.data(), ihl}) != 0xffff)
        return false;
    const std::uint8_t protocol = v4 ? p[9] : p[6];
    return net::onesComplementSum({p.data() + ihl, p.size() - ihl}, pseudo(p, protocol, p.size() - ihl)) == 0xffff;
}

// The defaults describe an IPv4 TCP ACK with 1000 payload bytes. Tests name only the fields that
// differ from these.
struct Shape {
    int version = 4;
    std::uint8_t protocol = 6;
    std::uint32_t seq = 1000;
    std::uint8_t flags = kAck;
    Bytes options;
    std::size_t payload = 1000;
    std::size_t payloadOffset = 0;  // where in the stream the payload starts: its bytes follow it
    std::uint16_t id = 7;
    std::uint16_t sport = 40000;
    std::uint16_t dport = 5001;
    bool df = true;
};

// A TCP or UDP packet with valid checksums; payload byte i of the stream is (i * 7) & 0xff.
Bytes packet(const Shape& s)
{
    // The TCP header length includes the options, which must be a multiple of 4 bytes so that the
    // data offset written below stays exact.
    const std::size_t ihl = s.version == 4 ? 20 : 40;
    const std::size_t l4h = s.protocol == 6 ? 20 + s.options.size() : 8;
    Bytes p(ihl + l4h + s.payload, 0);
    if (s.version == 4) {
        p[0] = 0x45;
        put16(&p[2], static_cast<std::uint16_t>(p.size()));
        put16(&p[4], s.id);
        p[6] = s.df ? 0x40 : 0;
        p[8] = 64;
        p[9] = s.protocol;
        const std::uint8_t addresses[] = {10, 0, 0, 1, 10, 0, 0, 2};
        std::memcpy(&p[12], addresses, 8);
        // The header checksum field is still zero here, because the vector was zero-filled. The
        // sum is taken over the header and stored complemented.
        put16(&p[10], static_cast<std::uint16_t>(~net::onesComplementSum({p.data(), 20})));
    } else {
        p[0] = 0x60;
        put16(&p[4], static_cast<std::uint16_t>(p.size() - 40));
        p[6] = s.protocol;
        p[7] = 64;
        p[8] = 0xfd;
        p[23] = 1;
        p[24] = 0xfd;
        p[39] = 2;
    }
    std::uint8_t* l4 = &p[ihl];
    put16(l4, s.sport);
    put16(l4 + 2, s.dport);
    if (s.protocol == 6) {
        put32(l4 + 4, s.seq);
        put32(l4 + 8, 5);
        // The data offset is counted in 32-bit words in the high nibble. A bare header gives 5
        // (0x50); with the 12 bytes of kTimestamps it gives 8 (0x80).
        l4[12] = static_cast<std::uint8_t>((l4h / 4) << 4);
        l4[13] = s.flags;
        put16(l4 + 14, 502);
        if (!s.options.empty())
            std::memcpy(l4 + 20, s.options.data(), s.options.size());
    } else {
        put16(l4 + 4, static_cast<std::uint16_t>(8 + s.payload));
    }
    for (std::size_t i = 0; i < s.payload; ++i)
        p[ihl + l4h + i] = static_cast<std::uint8_t>((s.payloadOffset + i) * 7);
    const std::size_t field = s.protocol == 6 ? 16 : 6;
    // The checksum field is still zero while the sum is taken, so the stored complement makes the
    // verify sum come out to 0xffff.
    std::uint16_t sum = static_cast<std::uint16_t>(~net::onesComplementSum({l4, p.size() - ihl}, pseudo(p, s.protocol, p.size() - ihl)));
    // In UDP a zero checksum means "no checksum", so a computed zero is sent as its equivalent
    // 0xffff.
    if (sum == 0 && s.protocol == 17)
        sum = 0xffff;
    put16(l4 + field, sum);
    return p;
}

// The frame a device with offloads hands out: the L4 checksum field holds the pseudo-header's sum.
Bytes gsoFrame(const Bytes& p, std::uint8_t gsoType, std::uint16_t gsoSize)
{
    const std::size_t ihl = ipHeaderLength(p);
    const std::uint8_t protocol = (p[0] >> 4) == 4 ? p[9] : p[6];
    const std::size_t field = protocol == 6 ? 16 : 6;
    Bytes frame(VirtioNetHeader::kSize);
    VirtioNetHeader h;
    h.flags = VirtioNetHeader::kNeedsCsum;
    h.gsoType = gsoType;
    h.gsoSize = gsoSize;
    h.csumStart = static_cast<std::uint16_t>(ihl);
    h.csumOffset = static_cast<std::uint16_t>(field);
    h.hdrLen = static_cast<std::uint16_t>(ihl + (protocol == 6 ? (p[ihl + 12] >> 4) * 4 : 8));
    h.write(frame.data());
    frame.insert(frame.end(), p.begin(), p.end());
    std::uint8_t* l4 = frame.data() + VirtioNetHeader::kSize + ihl;
    // With an empty span, onesComplementSum only folds the pseudo-header seed. It stores that
    // partial sum uncomplemented for the receiver to finish over the L4 bytes.
    put16(l4 + field, net::onesComplementSum({}, pseudo(p, protocol, p.size() - ihl)));
    return frame;
}

// Each segment is allocated as a new packet filled with 0xee, so any byte the splitter fails to
// write stands out. Once limit packets exist, the sink returns nullptr to act as a full buffer.
class Collect final : public net::SegmentSink {
public:
    std::uint8_t* segment(std::size_t length) override
    {
        if (packets.size() == limit)
            return nullptr;
        packets.emplace_back(length, 0xee);
        return packets.back().data();
    }
    std::vector<Bytes> packets;
    std::size_t limit = SIZE_MAX;
};

// These are twelve bytes of TCP options, which keep the TCP header at 32 bytes, a multiple of 4.
const Bytes kTimestamps = {1, 1, 8, 10, 0, 0, 0, 9, 0, 0, 0, 3};

struct SplitCase {
    std::string name;
    int version;
    std::uint8_t protocol;
    Bytes options;
    std::size_t payload;
    std::uint16_t gsoSize;
    std::size_t mtu;
    std::uint8_t flags;
    std::size_t wantSegments;
};

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, SegmentsCarryThePayloadInOrderWithTheirHeadersAndChecksumsFixed)
{
    const SplitCase& c = GetParam();
    // The sequence starts 4096 below 2^32, and the IPv4 id starts at 0xfffe. Later segments
    // therefore wrap both fields, and the expected values wrap the same way through the casts.
    Shape shape{.version = c.version, .protocol = c.protocol, .seq = 0xfffff000, .flags = c.flags, .options = c.options,
              .payload = c.payload, .id = 0xfffe};
    const Bytes big = packet(shape);
    const std::uint8_t type = c.protocol == 17 ? VirtioNetHeader::kGsoUdpL4
                              : c.version == 4 ? VirtioNetHeader::kGsoTcpV4 : VirtioNetHeader::kGsoTcpV6;
    Collect sink;
    std::size_t segments = 0;
    // The expected count is the ceiling of payload over the per-segment size. tcp4_largest cuts
    // 65495 bytes into min(1360, 1400-40) = 1360 per segment, which needs 49.
    // tcp4_gso_larger_than_mtu cuts 2920 bytes at min(1460, 1000-40) = 960, which needs 4.
    ASSERT_EQ(net::splitFrame(gsoFrame(big, type, c.gsoSize), c.mtu, sink, segments), GsoStatus::Ok);
    ASSERT_EQ(segments, c.wantSegments);
    ASSERT_EQ(sink.packets.size(), c.wantSegments);

    const std::size_t ihl = c.version == 4 ? 20 : 40;
    const std::size_t headers = ihl + (c.protocol == 6 ? 20 + c.options.size() : 8);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < segments; ++i) {
        SCOPED_TRACE("segment " + std::to_string(i));
        const Bytes& s = sink.packets[i];
        const bool first = i == 0, last = i + 1 == segments;
        EXPECT_LE(s.size(), c.mtu);
        EXPECT_TRUE(checksumsValid(s));
        if (c.version == 4) {
            EXPECT_EQ(get16(&s[2]), s.size());
            EXPECT_EQ(get16(&s[4]), static_cast<std::uint16_t>(0xfffe + i));
        } else {
            EXPECT_EQ(get16(&s[4]), s.size() - 40);
        }
        const std::uint8_t* l4 = &s[ihl];
        if (c.protocol == 6) {
            // Each segment's sequence is the start plus the payload bytes already taken, modulo
            // 2^32.
            EXPECT_EQ(get32(l4 + 4), static_cast<std::uint32_t>(0xfffff000 + offset));
            // FIN and PSH may appear only on the last segment, and CWR only on the first.
            // Otherwise they would be repeated across the cut.
            EXPECT_EQ(l4[13] & (kFin | kPsh), last ? c.flags & (kFin | kPsh) : 0);
            EXPECT_EQ(l4[13] & kCwr, first ? c.flags & kCwr : 0);
            EXPECT_EQ(Bytes(l4 + 20, l4 + 20 + c.options.size()), c.options);
        } else {
            EXPECT_EQ(get16(l4 + 4), s.size() - ihl);
        }
        const std::size_t length = s.size() - headers;
        // Every segment except the last carries exactly the smaller of the GSO size and what the
        // MTU leaves after the headers.
        EXPECT_TRUE(last || length == std::min<std::size_t>(c.gsoSize, c.mtu - headers));
        EXPECT_TRUE(std::equal(s.begin() + static_cast<long>(headers), s.end(), big.begin() + static_cast<long>(headers + offset)));
        offset += length;
    }
    EXPECT_EQ(offset, c.payload);
}

// The test name comes from each case's name field, so gtest reports a failure under that case.
INSTANTIATE_TEST_SUITE_P(
    Gso, Split,
    ::testing::Values(
        SplitCase{"tcp4_even", 4, 6, {}, 1460 * 4, 1460, 1500, kAck, 4},
        SplitCase{"tcp4_short_last_fin_psh", 4, 6, {}, 1460 * 3 + 17, 1460, 1500, kAck | kPsh | kFin, 4},
        SplitCase{"tcp4_timestamps_cwr", 4, 6, kTimestamps, 1448 * 2 + 1, 1448, 1500, kAck | kCwr | kPsh, 3},
        SplitCase{"tcp6_timestamps", 6, 6, kTimestamps, 1428 * 45, 1428, 1500, kAck | kPsh, 45},
        SplitCase{"tcp6_one_segment", 6, 6, {}, 100, 1440, 1500, kAck | kPsh, 1},
        SplitCase{"tcp4_gso_larger_than_mtu_is_cut_smaller", 4, 6, {}, 1460 * 2, 1460, 1000, kAck, 4},
        SplitCase{"tcp4_largest", 4, 6, {}, 65535 - 40, 1360, 1400, kAck, 49},
        SplitCase{"udp4", 4, 17, {}, 1200 * 3 + 5, 1200, 1400, 0, 4},
        SplitCase{"udp6", 6, 17, {}, 1000 * 2, 1000, 1280, 0, 2}),
    [](const auto& info) { return info.param.name; });

TEST(Gso, APlainPacketIsCopiedAndItsChecksumCompletedWhenAsked)
{
    for (const std::uint8_t protocol : {std::uint8_t{6}, std::uint8_t{17}}) {
        for (const int version : {4, 6}) {
            SCOPED_TRACE("protocol " + std::to_string(protocol) + " IPv" + std::to_string(version));
            // The designated initializer names only version, protocol, flags and payload. The
            // remaining fields keep Shape's defaults.
            const Bytes p = packet({.version = version, .protocol = protocol, .flags = kAck | kPsh, .payload = 333});
            ASSERT_TRUE(checksumsValid(p));
            // As the kernel hands it out with TUN_F_CSUM: the pseudo-header's sum in the field.
            Bytes partial = gsoFrame(p, VirtioNetHeader::kGsoNone, 0);
            Collect sink;
            std::size_t segments = 0;
            // GSO type none with the needs-checksum flag set: the single copy must equal the
            // original packet, so the splitter has completed the checksum.
            ASSERT_EQ(net::splitFrame(partial, 1500, sink, segments), GsoStatus::Ok);
            ASSERT_EQ(segments, 1u);
            EXPECT_EQ(sink.packets[0], p);

            // No flag: the packet goes as it came, checksum untouched.
            partial[0] = 0;
            Collect untouched;
            ASSERT_EQ(net::splitFrame(partial, 1500, untouched, segments), GsoStatus::Ok);
            EXPECT_EQ(untouched.packets[0], Bytes(partial.begin() + VirtioNetHeader::kSize, partial.end()));
            // The field still holds the pseudo-header's partial sum, so this copy differs from the
            // fully checksummed packet.
            EXPECT_NE(untouched.packets[0], p);
        }
    }
}

struct BadCase {
    std::string name;
    GsoStatus want;
    // The damaged frame is expected to return the status in want.
    std::function<void(Bytes&)> damage;  // applied to a valid TCPv4 GSO frame
    std::size_t mtu = 1500;
};

TEST(Gso, BadFramesAreRefusedWithoutReadingPastThem)
{
    // The TCPv4 packet is 4040 bytes long: a 20-byte IP header, a 20-byte TCP header and 4000
    // payload bytes. The offsets in the cases are measured against this layout.
    const Bytes tcp4 = packet({.payload = 4000});
    const Bytes tcp6 = packet({.version = 6, .payload = 4000});
    auto setHeader = [](Bytes& f, auto change) {
        VirtioNetHeader h = VirtioNetHeader::read(f.data());
        change(h);
        h.write(f.data());
    };
    // Offsets are counted from the IP header. At +12 the frame is cut inside the 20-byte IPv4
    // header, and at +30 it is cut inside TCP, which ends at +40. Cutting at +40 leaves the
    // headers and no payload. Byte +32 is TCP's data offset, where 0x40 gives 16 bytes (below the
    // 20-byte minimum). 0xf0 gives 60 bytes, which do not fit in a frame cut at +70.
    const std::vector<BadCase> cases = {
        {"empty", GsoStatus::Truncated, [](Bytes& f) { f.clear(); }},
        {"header only", GsoStatus::Truncated, [](Bytes& f) { f.resize(VirtioNetHeader::kSize); }},
        {"ip cut", GsoStatus::Truncated, [](Bytes& f) { f.resize(VirtioNetHeader::kSize + 12); }},
        {"tcp cut", GsoStatus::Truncated, [](Bytes& f) { f.resize(VirtioNetHeader::kSize + 30); }},
        {"no payload", GsoStatus::Malformed, [](Bytes& f) { f.resize(VirtioNetHeader::kSize + 40); }},
        {"gso size 0", GsoStatus::Malformed, [&](Bytes& f) { setHeader(f, [](auto& h) { h.gsoSize = 0; }); }},
        {"ecn", GsoStatus::Unsupported, [&](Bytes& f) { setHeader(f, [](auto& h) { h.gsoType |= 0x80; }); }},
        {"ufo", GsoStatus::Unsupported, [&](Bytes& f) { setHeader(f, [](auto& h) { h.gsoType = VirtioNetHeader::kGsoUdp; }); }},
        {"tcp6 type on ipv4", GsoStatus::Malformed, [&](Bytes& f) { setHeader(f, [](auto& h) { h.gsoType = VirtioNetHeader::kGsoTcpV6; }); }},
        {"udp type on tcp", GsoStatus::Malformed, [&](Bytes& f) { setHeader(f, [](auto& h) { h.gsoType = VirtioNetHeader::kGsoUdpL4; }); }},
        {"ip version 5", GsoStatus::Malformed, [](Bytes& f) { f[VirtioNetHeader::kSize] = 0x55; }},
        {"ihl 4", GsoStatus::Malformed, [](Bytes& f) { f[VirtioNetHeader::kSize] = 0x44; }},
        {"ihl past the end", GsoStatus::Truncated,
         [](Bytes& f) { f[VirtioNetHeader::kSize] = 0x4f; f.resize(VirtioNetHeader::kSize + 50); }},
        {"fragment", GsoStatus::Malformed, [](Bytes& f) { f[VirtioNetHeader::kSize + 6] = 0x20; }},
        {"tcp offset 4", GsoStatus::Malformed, [](Bytes& f) { f[VirtioNetHeader::kSize + 32] = 0x40; }},
        {"tcp offset past the end", GsoStatus::Truncated,
         [](Bytes& f) { f[VirtioNetHeader::kSize + 32] = 0xf0; f.resize(VirtioNetHeader::kSize + 70); }},
        {"mtu below the headers", GsoStatus::TooLarge, [](Bytes&) {}, 40},
        {"plain packet over the mtu", GsoStatus::TooLarge, [&](Bytes& f) { setHeader(f, [](auto& h) { h.gsoType = 0; }); }, 1000},
        {"checksum start past the end", GsoStatus::Malformed,
         [&](Bytes& f) { setHeader(f, [](auto& h) { h.gsoType = 0; h.csumStart = 5000; }); }, 9000},
        {"checksum field past the end", GsoStatus::Malformed,
         [&](Bytes& f) { setHeader(f, [](auto& h) { h.gsoType = 0; h.csumOffset = 4019; }); }, 9000},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes frame = gsoFrame(tcp4, VirtioNetHeader::kGsoTcpV4, 1460);
        c.damage(frame);
        // Exactly as long as it claims: a sanitizer sees a read past it.
        Bytes exact(frame);
        Collect sink;
        std::size_t segments = 0;
        EXPECT_EQ(net::splitFrame(exact, c.mtu, sink, segments), c.want);
    }
    // IPv6 with an extension header between it and TCP is left alone.
    Bytes frame = gsoFrame(tcp6, VirtioNetHeader::kGsoTcpV6, 1440);
    // Byte 6 of the IPv6 header is the next header. Setting it to 0 says a hop-by-hop options
    // header follows instead of TCP.
    frame[VirtioNetHeader::kSize + 6] = 0;
    Collect sink;
    std::size_t segments = 0;
    EXPECT_EQ(net::splitFrame(frame, 1500, sink, segments), GsoStatus::Unsupported);
    // A UDP datagram larger than the MTU cannot be cut smaller.
    EXPECT_EQ(net::splitFrame(gsoFrame(packet({.protocol = 17, .payload = 3000}), VirtioNetHeader::kGsoUdpL4, 1500), 1400,
                              sink, segments),
              GsoStatus::TooLarge);
    // A sink out of room stops the cut where it is.
    Collect full;
    full.limit = 2;
    // A GSO size of 1000 asks for four segments, but the sink has room for only two. The call
    // stops there and reports the two it wrote.
    EXPECT_EQ(net::splitFrame(gsoFrame(tcp4, VirtioNetHeader::kGsoTcpV4, 1000), 1500, full, segments), GsoStatus::NoBuffer);
    EXPECT_EQ(segments, 2u);
    // Every prefix of a valid frame: no read past it, whatever the verdict.
    const Bytes whole = gsoFrame(tcp6, VirtioNetHeader::kGsoTcpV6, 1000);
    // A step of 7 covers prefix lengths from 0 up to the whole frame. Every truncation point falls
    // inside some header or payload.
    for (std::size_t n = 0; n <= whole.size(); n += 7) {
        Bytes prefix(whole.begin(), whole.begin() + static_cast<long>(n));
        Collect any;
        (void)net::splitFrame(prefix, 1500, any, segments);
        for (const Bytes& s : any.packets)
            EXPECT_LE(s.size(), 1500u);
    }
}

// Coalescing: packets fed in, frames out; splitting each frame again must give back the packets.
struct CoalesceCase {
    std::string name;
    std::vector<Shape> packets;
    std::vector<std::size_t> wantSegments;  // per frame, in order
    // An optional edit applied to packet i after it is built. For IPv4 it is followed by a
    // checksum refresh, except in the damaged-checksum case.
    std::function<void(Bytes&, std::size_t)> damage = nullptr;
};

// Index i starts at sequence 1000 + 1000·i, at stream offset 1000·i, with IPv4 id 100 + i.
// Consecutive full 1000-byte indexes are therefore contiguous. A differing sport makes a separate
// flow.
Shape seg(std::uint32_t index, std::size_t payload = 1000, std::uint8_t flags = kAck, int version = 4, std::uint16_t sport = 40000)
{
    return Shape{.version = version, .seq = 1000 + index * 1000, .flags = flags, .options = kTimestamps,
                .payload = payload, .payloadOffset = index * 1000, .id = static_cast<std::uint16_t>(100 + index),
                .sport = sport};
}

TEST(Gso, InOrderSegmentsOfAFlowAreMergedAndCutBackToTheSamePackets)
{
    const std::vector<CoalesceCase> cases = {
        {"three in order", {seg(0), seg(1), seg(2)}, {3}},
        {"ipv6 in order, short last", {seg(0, 1000, kAck, 6), seg(1, 1000, kAck, 6), seg(2, 10, kAck | kPsh, 6)}, {3}},
        {"a gap", {seg(0), seg(2), seg(3)}, {1, 2}},
        {"a retransmission", {seg(0), seg(1), seg(1)}, {2, 1}},
        {"two flows interleaved", {seg(0), seg(0, 1000, kAck, 4, 1), seg(1), seg(1, 1000, kAck, 4, 1)}, {2, 2}},
        {"push ends the merge", {seg(0), seg(1, 1000, kAck | kPsh), seg(2)}, {2, 1}},
        {"a short segment ends the merge", {seg(0), seg(1, 500), seg(2)}, {2, 1}},
        {"a larger segment is not merged", {seg(0, 500), seg(1, 1000)}, {1, 1}},
        {"fin is never merged", {seg(0), seg(1, 1000, kAck | kFin), seg(2)}, {1, 1, 1}},
        {"syn is never merged", {seg(0, 1000, kSyn | kAck), seg(1)}, {1, 1}},
        {"ack only", {seg(0, 0), seg(0, 0)}, {1, 1}},
        {"different ip families", {seg(0), seg(1, 1000, kAck, 6)}, {1, 1}},
        {"udp passes", {seg(0), Shape{.protocol = 17, .payload = 100}, seg(1)}, {2, 1}},
        {"changed timestamps", {seg(0), seg(1), seg(2)}, {2, 1}, [](Bytes& p, std::size_t i) {
             if (i == 2)
                 p[20 + 20 + 7] = 10;
         }},
        {"a damaged checksum", {seg(0), seg(1), seg(2)}, {1, 1, 1}, [](Bytes& p, std::size_t i) {
             if (i == 1)
                 p[60] ^= 1;
         }},
        {"an ipv4 id out of step", {seg(0), seg(1), seg(2)}, {2, 1}, [](Bytes& p, std::size_t i) {
             if (i == 2)
                 put16(&p[4], 9);
         }},
    };
    for (const CoalesceCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> in;
        for (std::size_t i = 0; i < c.packets.size(); ++i) {
            in.push_back(packet(c.packets[i]));
            if (c.damage) {
                c.damage(in.back(), i);
                const std::size_t ihl = ipHeaderLength(in.back());
                // After an edit, the IPv4 header and TCP checksums are recomputed, so the edited
                // rule is the only difference between packets.
                if (c.name != "a damaged checksum" && (in.back()[0] >> 4) == 4) {
                    // Keep the edit's checksums right: only the rule under test differs.
                    Shape s = c.packets[i];
                    // Each field is zeroed before summing because the sum covers the field itself.
                    put16(&in.back()[10], 0);
                    put16(&in.back()[10], static_cast<std::uint16_t>(~net::onesComplementSum({in.back().data(), ihl})));
                    put16(&in.back()[ihl + 16], 0);
                    put16(&in.back()[ihl + 16], static_cast<std::uint16_t>(~net::onesComplementSum(
                                                     {in.back().data() + ihl, in.back().size() - ihl},
                                                     pseudo(in.back(), 6, in.back().size() - ihl))));
                    (void)s;
                }
            }
        }
        net::TcpCoalescer coalescer;
        for (const Bytes& p : in)
            ASSERT_TRUE(coalescer.add(p));
        // size() counts frames held. Each frame holds one packet or a merged run of packets.
        ASSERT_EQ(coalescer.size(), c.wantSegments.size());
        std::vector<Bytes> out;
        for (std::size_t i = 0; i < coalescer.size(); ++i) {
            EXPECT_EQ(coalescer.segmentsOf(i), c.wantSegments[i]) << "frame " << i;
            const auto frame = coalescer.frame(i);
            const VirtioNetHeader h = VirtioNetHeader::read(frame.data());
            // A frame holding one packet carries no GSO type and no checksum request. A merged
            // frame carries the GSO type matching its IP version and asks for the TCP checksum at
            // L4 offset 16.
            if (c.wantSegments[i] == 1) {
                EXPECT_EQ(h.gsoType, VirtioNetHeader::kGsoNone);
                EXPECT_EQ(h.flags, 0);
            } else {
                EXPECT_EQ(h.gsoType, (frame[VirtioNetHeader::kSize] >> 4) == 4 ? VirtioNetHeader::kGsoTcpV4
                                                                                : VirtioNetHeader::kGsoTcpV6);
                EXPECT_EQ(h.flags, VirtioNetHeader::kNeedsCsum);
                EXPECT_EQ(h.csumOffset, 16);
            }
            Collect sink;
            std::size_t segments = 0;
            // Every packet here is at most 1072 bytes, so an MTU of 1500 cuts each frame at the
            // original packet boundaries.
            ASSERT_EQ(net::splitFrame(frame, 1500, sink, segments), GsoStatus::Ok);
            out.insert(out.end(), sink.packets.begin(), sink.packets.end());
        }
        // Order within a flow is kept; merged packets come back byte for byte.
        ASSERT_EQ(out.size(), in.size());
        // Frames of different flows may come out in a different order than the input. Sorting
        // compares the two as multisets of byte-identical packets.
        std::vector<Bytes> sortedIn = in, sortedOut = out;
        std::sort(sortedIn.begin(), sortedIn.end());
        std::sort(sortedOut.begin(), sortedOut.end());
        EXPECT_EQ(sortedOut, sortedIn);
    }
}

TEST(Gso, AFullCoalescerRefusesUntilClearedAndReusesItsSlots)
{
    // The coalescer is built with room for two frames.
    net::TcpCoalescer coalescer(2);
    EXPECT_TRUE(coalescer.add(packet(seg(0, 1000, kAck, 4, 1))));
    EXPECT_TRUE(coalescer.add(packet(seg(0, 1000, kAck, 4, 2))));
    EXPECT_TRUE(coalescer.add(packet(seg(1, 1000, kAck, 4, 2))));  // merges: no slot needed
    // A third flow needs a new frame, but both are taken, so add refuses it.
    EXPECT_FALSE(coalescer.add(packet(seg(0, 1000, kAck, 4, 3))));
    EXPECT_EQ(coalescer.size(), 2u);
    // 70000 bytes is more than an IPv4 total length field can express, and add refuses it.
    EXPECT_FALSE(coalescer.add(Bytes(70000, 0x45)));
    coalescer.clear();
    EXPECT_EQ(coalescer.size(), 0u);
    const Bytes p = packet(seg(0, 1000, kAck, 4, 3));
    ASSERT_TRUE(coalescer.add(p));
    const auto frame = coalescer.frame(0);
    // A lone packet's frame is the virtio header followed by the packet, unchanged.
    EXPECT_EQ(Bytes(frame.begin() + VirtioNetHeader::kSize, frame.end()), p);
}

} // namespace
