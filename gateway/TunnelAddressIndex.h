#pragma once
// Which tunnel owns each client address, for packets coming from the TUN device. Tunnels of one
// session share its addresses: the newest holds them, and when it closes the next newest takes
// them over. Every operation is logarithmic in the number of addresses, so closing all tunnels at
// once costs no more than opening them did.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace orvgw {

class TunnelAddressIndex {
public:
    // keys: the client addresses, raw 4 or 16 bytes each.
    void add(std::uint64_t tunnel, const std::vector<std::string>& keys);
    void remove(std::uint64_t tunnel, const std::vector<std::string>& keys);
    std::optional<std::uint64_t> owner(const std::string& key) const;
    // Addresses with at least one tunnel.
    std::size_t size() const { return m_owners.size(); }

private:
    // Per address the tunnels holding it, oldest first; only a session's own few.
    std::map<std::string, std::vector<std::uint64_t>, std::less<>> m_owners;
};

} // namespace orvgw
