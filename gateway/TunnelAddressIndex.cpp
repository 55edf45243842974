/*
 * Keeps, for each raw client address, the tunnels that hold it in the order they were added. add
 * skips a tunnel already listed, remove erases an address once its list is empty, and owner
 * returns the last tunnel added.
 */
#include "TunnelAddressIndex.h"

#include <algorithm>

namespace orvgw {

void TunnelAddressIndex::add(std::uint64_t tunnel, const std::vector<std::string>& keys)
{
    for (const std::string& key : keys) {
        std::vector<std::uint64_t>& holders = m_owners[key];
        if (std::find(holders.begin(), holders.end(), tunnel) == holders.end())
            holders.push_back(tunnel);
    }
}

void TunnelAddressIndex::remove(std::uint64_t tunnel, const std::vector<std::string>& keys)
{
    for (const std::string& key : keys) {
        const auto it = m_owners.find(key);
        if (it == m_owners.end())
            continue;
        std::erase(it->second, tunnel);
        if (it->second.empty())
            m_owners.erase(it);
    }
}

std::optional<std::uint64_t> TunnelAddressIndex::owner(const std::string& key) const
{
    const auto it = m_owners.find(key);
    if (it == m_owners.end())
        return std::nullopt;
    // An entry is never empty here, because remove erases an address as soon as its last tunnel
    // goes, so back() is valid.
    return it->second.back();
}

} // namespace orvgw
