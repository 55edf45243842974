/*
 * Leases IPv4 addresses from a first..last range to sessions, keeping a per-session tunnel count
 * so that an address returns to the free set only when its session's count reaches zero. Addresses
 * are handled as 32-bit numbers with the first octet highest, so numeric order is address order.
 * The remaining functions format an address, cut a range into CIDR prefixes and derive an IPv6
 * interface identifier from an address.
 */
#include "AddressPool.h"

namespace orvgw {

namespace {
std::uint32_t toNumber(const IPv4& a)
{
    return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) | a[3];
}
IPv4 fromNumber(std::uint32_t n)
{
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}
} // namespace

AddressPool::AddressPool(IPv4 first, IPv4 last) : m_first(toNumber(first)), m_last(toNumber(last)) {}

std::optional<IPv4> AddressPool::acquire(const std::string& sessionId)
{
    // A session that already holds a lease gets the same address back with one more tunnel
    // counted.
    if (const auto it = m_bySession.find(sessionId); it != m_bySession.end()) {
        ++it->second.tunnels;
        return fromNumber(it->second.address);
    }
    for (std::uint64_t n = m_first; n <= m_last; ++n) {
        const auto candidate = static_cast<std::uint32_t>(n);
        // insert reports whether the address was free and marks it taken in the same step.
        if (m_taken.insert(candidate).second) {
            m_bySession[sessionId] = Lease{candidate, 1};
            return fromNumber(candidate);
        }
    }
    return std::nullopt;
}

void AddressPool::release(const std::string& sessionId)
{
    const auto it = m_bySession.find(sessionId);
    // Unknown sessions are ignored; the count is decremented first, so a session with two tunnels
    // keeps its address after the first release.
    if (it == m_bySession.end() || --it->second.tunnels > 0)
        return;
    m_taken.erase(it->second.address);
    m_bySession.erase(it);
}

std::string ipv4Text(const IPv4& a)
{
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

std::vector<std::pair<IPv4, int>> coveringPrefixes(IPv4 first, IPv4 last)
{
    std::vector<std::pair<IPv4, int>> out;
    std::uint64_t from = toNumber(first);
    const std::uint64_t to = toNumber(last);
    while (from <= to) {
        int bits = 0;  // host bits of the largest block that starts at from and ends by to
        // Doubles the block while from stays aligned to it and it ends by to. Example
        // 10.0.0.1..10.0.0.6 yields .1/32, .2/31, .4/31, .6/32.
        for (std::uint64_t size = 2; bits < 32 && (from & (size - 1)) == 0 && from + size - 1 <= to; size <<= 1)
            ++bits;
        out.emplace_back(fromNumber(static_cast<std::uint32_t>(from)), 32 - bits);
        from += std::uint64_t{1} << bits;
    }
    return out;
}

std::array<std::uint8_t, 8> interfaceIdFor(const IPv4& a)
{
    // Fixed bytes followed by the last three octets; the first octet is not used.
    return {0x02, 0x00, 0x00, 0xFF, 0xFE, a[1], a[2], a[3]};
}

} // namespace orvgw
