#pragma once
// An IPv4 netmask: 32 bits in the byte order of UIPv4Address, a run of one bits from the top.
// The prefix-length form is called the Cisco value.

#include "UIPAddress.h"

#include <cstdint>

class UIPv4Netmask {
public:
    constexpr UIPv4Netmask() noexcept = default;
    // Taken as it stands; asCiscoValue() raises when it is not a run of one bits from the top.
    constexpr explicit UIPv4Netmask(std::uint32_t value) noexcept : m_value(value) {}

    // A prefix length of one or two digits, or a dotted mask; raises "invalid value" with the text
    // when it is neither or the mask is not contiguous (a prefix above 32 raises from
    // fromCiscoValue).
    static UIPv4Netmask parse(const UString& text);
    // The n most significant bits set; n above 32 raises "invalid value" with n.
    static UIPv4Netmask fromCiscoValue(unsigned int n);
    // The number of leading one bits; raises "invalid value" when a one bit follows a zero bit.
    unsigned int asCiscoValue() const;

    constexpr std::uint32_t value() const noexcept { return m_value; }
    UString toString() const { return ipv4ToString(m_value); }

    friend constexpr bool operator==(const UIPv4Netmask&, const UIPv4Netmask&) noexcept = default;

private:
    std::uint32_t m_value = 0;
};
