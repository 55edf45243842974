/*
 * Converts IPv6 netmasks between text, sixteen bytes and a prefix length. parse accepts a prefix
 * number or a fully expanded mask and checks that its one bits run contiguously from the start;
 * fromCiscoValue builds the bytes and asCiscoValue counts them back through mask2plen.
 */
#include "UIPv6NetmaskExpanded.h"

#include "UConvert.h"
#include "UException.h"
#include "UIPv6AddressExpanded.h"
#include "UTextScanner.h"

UIPv6NetmaskExpanded UIPv6NetmaskExpanded::parse(const UString& text)
{
    UTextScanner scan(text.view());
    int prefix = 0;
    if (scan.readDecimal(3, true, prefix) && scan.onlyBlanksLeft())
        return fromCiscoValue(IntToBYTE(prefix));

    const UIPv6Bytes bytes = UIPv6AddressExpanded::parse(text).bytes();
    std::size_t i = 0;
    while (i < bytes.size() && bytes[i] == 0xFF)
        ++i;
    if (i < bytes.size()) {
        // Leading one bits only: ~b + 1 and ~b share no bit, computed in 8 bits.
        const std::uint8_t inverted = static_cast<std::uint8_t>(~bytes[i]);
        // Example: 0xE0 inverts to 0x1F, and 0x1F & 0x20 is 0, so it passes; 0xA0 inverts to 0x5F,
        // and 0x5F & 0x60 is 0x40, so it fails.
        bool contiguous = (inverted & static_cast<std::uint8_t>(inverted + 1)) == 0;
        for (++i; contiguous && i < bytes.size(); ++i)
            contiguous = bytes[i] == 0;
        if (!contiguous)
            U_RAISE(u"UIPv6NetmaskExpanded::parse()", u"EXCEPTION - %s, %s", u"invalid value", text);
    }
    return UIPv6NetmaskExpanded(bytes);
}

UIPv6NetmaskExpanded UIPv6NetmaskExpanded::fromCiscoValue(unsigned int n)
{
    if (n > 128)
        U_RAISE(u"UIPv6NetmaskExpanded::fromCiscoValue", u"EXCEPTION - %s, %u", u"invalid value", n);
    UIPv6Bytes bytes{};
    for (std::size_t i = 0; i < bytes.size() && n > 0; ++i) {
        const unsigned int bits = n < 8 ? n : 8;
        // 0xFF00 >> bits leaves that many ones at the top of the low byte: 3 gives 0x1FE0, stored
        // as 0xE0.
        bytes[i] = static_cast<std::uint8_t>(0xFF00u >> bits);
        n -= bits;
    }
    return UIPv6NetmaskExpanded(bytes);
}

unsigned int UIPv6NetmaskExpanded::asCiscoValue() const
{
    int length = 0;
    if (!mask2plen(&m_bytes, &length))
        U_RAISE(u"UIPv6NetmaskExpanded::asCiscoValue()", u"EXCEPTION - %s", u"mask2plen() failed");
    return static_cast<unsigned int>(length);
}
