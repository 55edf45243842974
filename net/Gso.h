#pragma once
// TUN offloads without I/O: a device with IFF_VNET_HDR hands out one virtio-net header and up to
// 64 KiB of TCP (or UDP) payload at a time, which is cut here into packets the tunnel can carry;
// the other way, in-order TCP segments of one flow are merged into one such large packet so the
// kernel takes a burst in one write.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace net {

// The header the kernel puts before every packet on a device opened with IFF_VNET_HDR (host order).
struct VirtioNetHeader {
    std::uint8_t flags = 0;
    std::uint8_t gsoType = 0;
    std::uint16_t hdrLen = 0;
    std::uint16_t gsoSize = 0;
    std::uint16_t csumStart = 0;
    std::uint16_t csumOffset = 0;

    static constexpr std::size_t kSize = 10;
    static constexpr std::uint8_t kNeedsCsum = 1;
    static constexpr std::uint8_t kGsoNone = 0;
    static constexpr std::uint8_t kGsoTcpV4 = 1;
    static constexpr std::uint8_t kGsoUdp = 3;  // UFO: never offered, refused
    static constexpr std::uint8_t kGsoTcpV6 = 4;
    static constexpr std::uint8_t kGsoUdpL4 = 5;
    static constexpr std::uint8_t kGsoEcn = 0x80;

    static VirtioNetHeader read(const std::uint8_t* from) noexcept;
    void write(std::uint8_t* to) const noexcept;
};

// The largest frame a device read returns: the header and an IPv6 packet of 64 KiB payload.
inline constexpr std::size_t kMaxVirtioFrame = VirtioNetHeader::kSize + 40 + 65535;

enum class GsoStatus {
    Ok,
    Truncated,    // shorter than its headers say
    Malformed,    // headers that contradict each other or the offload type
    Unsupported,  // an offload type or IP layout this code does not cut (ECN, UFO, IPv6 extensions)
    TooLarge,     // a segment or plain packet that cannot fit the MTU
    NoBuffer,     // the sink had no room
};
const char* describe(GsoStatus status) noexcept;

// Where cut packets go: returns room for `length` bytes (owned by the sink, which keeps the
// length), or nullptr to stop.
class SegmentSink {
public:
    virtual std::uint8_t* segment(std::size_t length) = 0;

protected:
    ~SegmentSink() = default;
};

// Cuts one frame (virtio-net header + packet) into packets of at most `mtu` bytes with their IP and
// TCP/UDP headers and checksums fixed; a plain packet asking for its checksum gets it completed.
// `segments` counts the packets handed to the sink, also when the result is not Ok.
GsoStatus splitFrame(std::span<const std::uint8_t> frame, std::size_t mtu, SegmentSink& sink,
                     std::size_t& segments);

// The Internet checksum's folded one's complement sum (not inverted) of `data`, added to `initial`.
std::uint16_t onesComplementSum(std::span<const std::uint8_t> data, std::uint32_t initial = 0) noexcept;

// Merges in-order TCP segments of a flow into frames for a device opened with IFF_VNET_HDR. Fed one
// batch of packets, it holds them (copied) until the caller writes frames() and clear()s it. Its
// buffers are made once; a batch reuses them.
class TcpCoalescer {
public:
    explicit TcpCoalescer(std::size_t slots = 8);

    // Takes a copy of one IP packet; false when every slot is taken (write, clear, add again) or
    // the packet is larger than a slot.
    bool add(std::span<const std::uint8_t> packet);

    std::size_t size() const noexcept { return m_used; }
    // The i-th frame to write, virtio-net header first. Valid until the next add() or clear().
    std::span<const std::uint8_t> frame(std::size_t i);
    // Packets merged into the i-th frame (1: written as it came).
    std::size_t segmentsOf(std::size_t i) const { return m_slots[i].segments; }
    void clear() noexcept;

private:
    struct Flow {
        std::uint8_t version = 0;
        std::uint8_t src[16]{};
        std::uint8_t dst[16]{};
        std::uint16_t srcPort = 0;
        std::uint16_t dstPort = 0;
        bool operator==(const Flow&) const = default;
    };
    struct Slot {
        // Virtio-net header room, then the packet; left uninitialised so that pages a batch never
        // reaches are never made resident.
        std::unique_ptr<std::uint8_t[]> bytes;
        std::size_t length = 0;           // of the packet
        bool mergeable = false;           // a TCP item still open for the next segment
        bool finished = false;            // header and checksum fields written for the merge
        Flow flow;
        std::size_t ipLen = 0;
        std::size_t tcpLen = 0;
        std::uint32_t nextSeq = 0;
        std::uint16_t nextId = 0;
        std::size_t gsoSize = 0;
        std::size_t segments = 0;
    };
    void closeFlow(const Flow& flow) noexcept;
    void finish(Slot& slot) noexcept;

    std::vector<Slot> m_slots;
    std::size_t m_used = 0;
};

} // namespace net
