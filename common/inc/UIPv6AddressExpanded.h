#pragma once
// An IPv6 address held as 16 bytes in network order, read from and printed as eight groups.

#include "UIPAddress.h"

class UIPv6AddressExpanded {
public:
    UIPv6AddressExpanded() noexcept = default;
    explicit UIPv6AddressExpanded(const UIPv6Bytes& bytes) noexcept : m_bytes(bytes) {}

    // Eight groups of one to four hexadecimal digits separated by single colons, nothing but blanks
    // after the last (see UIPv6Address::Expand for the "::" form); otherwise raises
    // "invalid value" with the text.
    static UIPv6AddressExpanded parse(const UString& text);

    const UIPv6Bytes& bytes() const noexcept { return m_bytes; }
    // Eight groups of four lower-case digits.
    UString toString() const { return ipv6ToString(m_bytes); }

    friend bool operator==(const UIPv6AddressExpanded&, const UIPv6AddressExpanded&) noexcept = default;

private:
    UIPv6Bytes m_bytes{};
};
