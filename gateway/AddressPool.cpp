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
    if (const auto it = m_bySession.find(sessionId); it != m_bySession.end()) {
        ++it->second.tunnels;
        return fromNumber(it->second.address);
    }
    for (std::uint64_t n = m_first; n <= m_last; ++n) {
        const auto candidate = static_cast<std::uint32_t>(n);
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
    if (it == m_bySession.end() || --it->second.tunnels > 0)
        return;
    m_taken.erase(it->second.address);
    m_bySession.erase(it);
}

std::string ipv4Text(const IPv4& a)
{
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

} // namespace orvgw
