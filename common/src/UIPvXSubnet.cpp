/*
 * Holds an IPv4 or an IPv6 subnet tagged by family, built from "address/mask" text where the mask
 * may be a prefix number or a full mask. Each constructor fills only its own family's address and
 * mask. The family-specific getters raise an exception for the other family, while the text and
 * prefix methods pick the right pair themselves.
 */
#include "UIPvXSubnet.h"

#include "UException.h"
#include "UIPv6Address.h"
#include "UStrings.h"

UIPvXSubnet::UIPvXSubnet(const UIPv4Address& address, const UIPv4Netmask& mask) noexcept
    : m_family(Family::IPv4), m_ipv4Address(address), m_ipv4Netmask(mask)
{
}

UIPvXSubnet::UIPvXSubnet(const UIPv6AddressExpanded& address, const UIPv6NetmaskExpanded& mask) noexcept
    : m_family(Family::IPv6), m_ipv6Address(address), m_ipv6Netmask(mask)
{
}

UIPvXSubnet UIPvXSubnet::parse(const UString& text, Family family)
{
    // Anything other than exactly two pieces around "/" is rejected.
    const UStrings pieces(text, u'/');
    if (pieces.getCount() != 2)
        U_RAISE(u"UIPvXSubnet::parse()", u"EXCEPTION - %s, %s", u"invalid subnet", text);
    // Address before mask, so the first bad piece is the one reported.
    if (family == Family::IPv4) {
        const UIPv4Address address = UIPv4Address::parse(pieces.getAt(0));
        return UIPvXSubnet(address, UIPv4Netmask::parse(pieces.getAt(1)));
    }
    // Both pieces pass through Expand so "::" shorthand works; a prefix number has no "::" and
    // passes unchanged.
    const UIPv6AddressExpanded address = UIPv6AddressExpanded::parse(UIPv6Address::Expand(pieces.getAt(0)));
    return UIPvXSubnet(address, UIPv6NetmaskExpanded::parse(UIPv6Address::Expand(pieces.getAt(1))));
}

void UIPvXSubnet::raiseWrongFamily(const char16_t* function) const
{
    // The mask as text, not the prefix length: a mask made from raw bits may not have one.
    U_RAISE(function, u"EXCEPTION - %s, %s", u"invalid subnet", UFormat(u"%s/%s", addressText(), maskText()));
}

const UIPv4Address& UIPvXSubnet::ipv4Address() const
{
    if (m_family != Family::IPv4)
        raiseWrongFamily(u"UIPvXSubnet::ipv4Address()");
    return m_ipv4Address;
}

const UIPv4Netmask& UIPvXSubnet::ipv4Netmask() const
{
    if (m_family != Family::IPv4)
        raiseWrongFamily(u"UIPvXSubnet::ipv4Netmask()");
    return m_ipv4Netmask;
}

const UIPv6AddressExpanded& UIPvXSubnet::ipv6Address() const
{
    if (m_family != Family::IPv6)
        raiseWrongFamily(u"UIPvXSubnet::ipv6Address()");
    return m_ipv6Address;
}

const UIPv6NetmaskExpanded& UIPvXSubnet::ipv6Netmask() const
{
    if (m_family != Family::IPv6)
        raiseWrongFamily(u"UIPvXSubnet::ipv6Netmask()");
    return m_ipv6Netmask;
}

UString UIPvXSubnet::addressText() const
{
    return isIPv4() ? m_ipv4Address.toString() : m_ipv6Address.toString();
}

UString UIPvXSubnet::maskText() const
{
    return isIPv4() ? m_ipv4Netmask.toString() : m_ipv6Netmask.toString();
}

unsigned int UIPvXSubnet::prefixLength() const
{
    // Raises for a mask whose ones are not contiguous, so toString raises too where maskText would
    // not.
    return isIPv4() ? m_ipv4Netmask.asCiscoValue() : m_ipv6Netmask.asCiscoValue();
}

UString UIPvXSubnet::toString() const
{
    return UFormat(u"%s/%u", addressText(), prefixLength());
}
