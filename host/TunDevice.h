#pragma once
// The tunnel's virtual link: a TUN device without packet information. With offloads (the default
// where the kernel takes them) every read and write is a virtio-net header and a packet of up to
// 64 KiB (TunIo cuts and merges); without, one bare IP packet.

#include <cstdint>
#include <string>
#include <string_view>

namespace host {

class TunDevice {
public:
    // Creates a device named after `namePattern` ("orv%d": the kernel picks the number). The
    // descriptor is non-blocking and close-on-exec. With `offloads`, they are asked for (unless
    // ORVVPN_TUN_OFFLOAD=off) and taken where the kernel agrees: see offloads(). Throws NetworkError.
    static TunDevice open(std::string_view namePattern = "orv%d", bool offloads = false);

    TunDevice() = default;
    TunDevice(TunDevice&& other) noexcept;
    TunDevice& operator=(TunDevice&& other) noexcept;
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;
    ~TunDevice() { close(); }

    // Used when the peer negotiated no MTU.
    static constexpr std::uint32_t kDefaultMtu = 1500;

    // Sets the MTU (0: kDefaultMtu) and brings the link up, without a link-local address of the
    // kernel's own making.
    void configure(std::uint32_t mtu);

    int fd() const noexcept { return m_fd; }
    const std::string& name() const noexcept { return m_name; }
    int ifIndex() const noexcept { return m_ifIndex; }
    bool isOpen() const noexcept { return m_fd >= 0; }
    // Reads and writes carry a virtio-net header (IFF_VNET_HDR with TSO taken).
    bool offloads() const noexcept { return m_offloads; }

    // Closing removes the device, and with it every address and route on it.
    void close() noexcept;

private:
    int m_fd = -1;
    int m_ifIndex = 0;
    bool m_offloads = false;
    std::string m_name;
};

} // namespace host
