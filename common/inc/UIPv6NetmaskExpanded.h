#pragma once
// An IPv6 netmask held as 16 bytes: a run of one bits from the first byte on, then zero bits.
// The prefix-length form is called the Cisco value.

#include "UIPAddress.h"

class UIPv6NetmaskExpanded {
public:
    UIPv6NetmaskExpanded() noexcept = default;
    // Taken as it stands; asCiscoValue() raises when it is not a run of one bits from the top.
    explicit UIPv6NetmaskExpanded(const UIPv6Bytes& bytes) noexcept : m_bytes(bytes) {}

    // A prefix length of up to three digits, or a mask in the eight-group form of
    // UIPv6AddressExpanded::parse; a mask that is not contiguous raises "invalid value" with the
    // text (a prefix above 128 raises from fromCiscoValue).
    static UIPv6NetmaskExpanded parse(const UString& text);
    // The n leading bits set; n above 128 raises "invalid value" with n.
    static UIPv6NetmaskExpanded fromCiscoValue(unsigned int n);
    // The prefix length (mask2plen); raises "mask2plen() failed" when the mask is not contiguous.
    unsigned int asCiscoValue() const;

    const UIPv6Bytes& bytes() const noexcept { return m_bytes; }
    // Eight groups of four lower-case digits.
    UString toString() const { return ipv6ToString(m_bytes); }

    friend bool operator==(const UIPv6NetmaskExpanded&, const UIPv6NetmaskExpanded&) noexcept = default;

private:
    UIPv6Bytes m_bytes{};
};
