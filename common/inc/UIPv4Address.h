#pragma once
// An IPv4 address: 32 bits, the first octet of the dotted text in the most significant byte.

#include "UIPAddress.h"

#include <cstdint>

class UIPv4Address {
public:
    constexpr UIPv4Address() noexcept = default;
    constexpr explicit UIPv4Address(std::uint32_t value) noexcept : m_value(value) {}

    // Dotted text (see parseIPv4); anything else raises "invalid value" with the text.
    static UIPv4Address parse(const UString& text);

    constexpr std::uint32_t value() const noexcept { return m_value; }
    UString toString() const { return ipv4ToString(m_value); }

    friend constexpr bool operator==(const UIPv4Address&, const UIPv4Address&) noexcept = default;

private:
    std::uint32_t m_value = 0;
};
