#pragma once
// A subnet of either family: an address and a netmask of the same family.

#include "UIPv4Address.h"
#include "UIPv4Netmask.h"
#include "UIPv6AddressExpanded.h"
#include "UIPv6NetmaskExpanded.h"

class UIPvXSubnet {
public:
    enum class Family { IPv4, IPv6 };

    UIPvXSubnet() noexcept = default;  // 0.0.0.0/0
    UIPvXSubnet(const UIPv4Address& address, const UIPv4Netmask& mask) noexcept;
    UIPvXSubnet(const UIPv6AddressExpanded& address, const UIPv6NetmaskExpanded& mask) noexcept;

    // "address/mask" of the given family; the mask is a prefix length or a mask in the family's
    // notation, IPv6 parts may use "::". Raises "invalid subnet" with the text unless the text is
    // exactly two pieces around "/"; a bad piece raises its own "invalid value".
    static UIPvXSubnet parse(const UString& text, Family family);

    Family family() const noexcept { return m_family; }
    bool isIPv4() const noexcept { return m_family == Family::IPv4; }

    // The parts of the subnet's own family; asking for the other family's raises "invalid subnet".
    const UIPv4Address& ipv4Address() const;
    const UIPv4Netmask& ipv4Netmask() const;
    const UIPv6AddressExpanded& ipv6Address() const;
    const UIPv6NetmaskExpanded& ipv6Netmask() const;

    // Dotted IPv4 text or the eight-group IPv6 text.
    UString addressText() const;
    UString maskText() const;
    unsigned int prefixLength() const;  // the mask's asCiscoValue()
    // The address, "/" and the prefix length (raises as prefixLength() does for a raw mask that is
    // not contiguous).
    UString toString() const;

    friend bool operator==(const UIPvXSubnet&, const UIPvXSubnet&) noexcept = default;

private:
    [[noreturn]] void raiseWrongFamily(const char16_t* function) const;

    Family m_family = Family::IPv4;
    UIPv4Address m_ipv4Address;
    UIPv4Netmask m_ipv4Netmask;
    UIPv6AddressExpanded m_ipv6Address;
    UIPv6NetmaskExpanded m_ipv6Netmask;
};
