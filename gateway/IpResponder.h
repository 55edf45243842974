#pragma once
// The IP side of the gateway without a TUN device: answers ICMP echo, ICMPv6 echo and UDP echo
// (port 7) sent through the tunnel, to any unicast destination. Everything else is counted and
// dropped.

#include <cstdint>
#include <optional>
#include <vector>

namespace orvgw {

class IpResponder {
public:
    static constexpr std::uint16_t kEchoPort = 7;

    // The reply to one IP packet (IPv4 or IPv6 by its version nibble), or nullopt.
    std::optional<std::vector<std::uint8_t>> answer(const std::uint8_t* packet, std::size_t length);

    int answered() const { return m_answered; }
    int ignored() const { return m_ignored; }

private:
    std::optional<std::vector<std::uint8_t>> answer4(const std::uint8_t* packet, std::size_t length);
    std::optional<std::vector<std::uint8_t>> answer6(const std::uint8_t* packet, std::size_t length);

    int m_answered = 0;
    int m_ignored = 0;
};

// The Internet checksum (RFC 1071) over the bytes, continuing from sum.
std::uint16_t internetChecksum(const std::uint8_t* data, std::size_t length, std::uint32_t sum = 0);

} // namespace orvgw
