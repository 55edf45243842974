#include "IpResponder.h"

#include <algorithm>
#include <cstring>

namespace orvgw {

namespace {

std::uint32_t partialSum(const std::uint8_t* data, std::size_t length, std::uint32_t sum)
{
    for (std::size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
    if (length & 1)
        sum += static_cast<std::uint32_t>(data[length - 1] << 8);
    return sum;
}

void put16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// The transport checksum with the pseudo-header of the packet's addresses.
std::uint16_t transportChecksum(const std::uint8_t* src, const std::uint8_t* dst, std::size_t addressLength,
                                std::uint8_t protocol, const std::uint8_t* segment, std::size_t length)
{
    std::uint32_t sum = partialSum(src, addressLength, 0);
    sum = partialSum(dst, addressLength, sum);
    sum += protocol;
    sum += static_cast<std::uint32_t>(length & 0xFFFF);
    sum += static_cast<std::uint32_t>(length >> 16);
    return internetChecksum(segment, length, sum);
}

} // namespace

std::uint16_t internetChecksum(const std::uint8_t* data, std::size_t length, std::uint32_t sum)
{
    sum = partialSum(data, length, sum);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

std::optional<std::vector<std::uint8_t>> IpResponder::answer(const std::uint8_t* packet, std::size_t length)
{
    std::optional<std::vector<std::uint8_t>> reply;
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
    std::vector<std::uint8_t> reply(packet, packet + total);
    std::uint8_t* r = reply.data();
    std::uint8_t* body = r + headerLength;
    const std::size_t bodyLength = total - headerLength;
    if (protocol == 1) {
        if (bodyLength < 8 || body[0] != 8 || internetChecksum(packet + headerLength, bodyLength) != 0)
            return std::nullopt;
        body[0] = 0;  // Echo Reply
        put16(body + 2, 0);
        put16(body + 2, internetChecksum(body, bodyLength));
    } else if (protocol == 17) {
        if (bodyLength < 8 || get16(body + 2) != kEchoPort || get16(body + 4) != bodyLength)
            return std::nullopt;
        const std::uint16_t sent = get16(body + 6);
        if (sent != 0 && transportChecksum(packet + 12, packet + 16, 4, 17, packet + headerLength, bodyLength) != 0)
            return std::nullopt;
        std::swap_ranges(body, body + 2, body + 2);
        put16(body + 6, 0);
        std::uint16_t sum = transportChecksum(r + 16, r + 12, 4, 17, body, bodyLength);
        put16(body + 6, sum == 0 ? 0xFFFF : sum);
    } else {
        return std::nullopt;
    }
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
        if (payload < 8 || body[0] != 128 || transportChecksum(packet + 8, packet + 24, 16, 58, packet + 40, payload) != 0)
            return std::nullopt;
        body[0] = 129;  // Echo Reply
        put16(body + 2, 0);
        put16(body + 2, transportChecksum(r + 24, r + 8, 16, 58, body, payload));
    } else if (next == 17) {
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
    std::swap_ranges(r + 8, r + 24, r + 24);
    r[7] = 64;
    return reply;
}

} // namespace orvgw
