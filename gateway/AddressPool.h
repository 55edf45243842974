#pragma once
// Hands out the IPv4 addresses of one resource's pool, one per session; a session that opens a
// second tunnel shares its address, which goes back when the session's last tunnel closes.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvgw {

using IPv4 = std::array<std::uint8_t, 4>;

class AddressPool {
public:
    AddressPool(IPv4 first, IPv4 last);
    // The session's address, a free one, or nullopt when the pool is used up.
    std::optional<IPv4> acquire(const std::string& sessionId);
    void release(const std::string& sessionId);
    std::size_t inUse() const { return m_bySession.size(); }

private:
    std::uint32_t m_first, m_last;
    struct Lease {
        std::uint32_t address;
        int tunnels;
    };
    std::map<std::string, Lease> m_bySession;
    std::set<std::uint32_t> m_taken;
};

std::string ipv4Text(const IPv4& a);

// The fewest prefixes (network, length) that together cover exactly first..last.
std::vector<std::pair<IPv4, int>> coveringPrefixes(IPv4 first, IPv4 last);

// The IPv6 interface identifier that goes with a tunnel's IPv4 address.
std::array<std::uint8_t, 8> interfaceIdFor(const IPv4& a);

} // namespace orvgw
