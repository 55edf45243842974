#pragma once
// The platform's view of a tunnel that is up: client addresses, routes, DNS and proxy name spaces,
// MTU and largest frame, made from what the gateway sent and what PPP negotiated.

#include "UPropertyList.h"
#include "UString.h"
#include "platform/VpnChannel.h"

#include <cstdint>
#include <vector>

namespace OrvVpnPluginAppBg {

class tunnelContext;

// Turns what the gateway sent and what PPP negotiated into Start's arguments (the step logged as
// "Configure the VPN tunnel"); updates the context's addresses, families, fast-framing flag, MRUs
// and largest frame. Throws UException (code -1) "Invalid configuration - either ipv4 or ipv6 must
// be enabled", and the subnet parser's exception for a route that is not a subnet.
platform::VpnStartArguments configureNetwork(tunnelContext& context, UPropertyList& tunnelProperties,
                                             UPropertyList& connectionParameters);

namespace netcfg {

// A list of distinct texts in the order they were first added.
class NameSet {
public:
    // False (and nothing changes) when the text is already there.
    bool add(const UString& text);
    bool contains(const UString& text) const;
    bool empty() const noexcept { return m_items.empty(); }
    const std::vector<UString>& items() const noexcept { return m_items; }
    // The entries joined by ";".
    UString joined() const;

private:
    std::vector<UString> m_items;
};

// Lower case; a leading "*" is dropped, and a lone "*" becomes "." (every name).
UString normaliseDomain(const UString& entry);

// True when an entry of the set is the name (any letter case), is ".", or starts with "." and
// ends the name (any letter case).
bool inScope(const NameSet& set, const UString& name);

// The MTU handed to Start: the peer's MRU, 1500 when none was negotiated, and never more than
// the framing carries within the largest frame.
std::uint32_t mtuFor(std::uint16_t peerMru, bool fastFraming);

} // namespace netcfg

} // namespace OrvVpnPluginAppBg
