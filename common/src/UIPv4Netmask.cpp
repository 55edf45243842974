/*
 * Converts IPv4 netmasks between text, a 32-bit value and a prefix length. parse accepts either a
 * prefix number or a dotted mask, and rejects masks whose one bits do not run contiguously from
 * the top.
 */
#include "UIPv4Netmask.h"

#include "UConvert.h"
#include "UException.h"
#include "UTextScanner.h"

UIPv4Netmask UIPv4Netmask::parse(const UString& text)
{
    UString trimmed(text);
    trimmed.Trim();

    UTextScanner scan(trimmed.view());
    int prefix = 0;
    if (scan.readDecimal(2, true, prefix) && scan.onlyBlanksLeft())
        return fromCiscoValue(IntToBYTE(prefix));

    bool ok = false;
    const std::uint32_t m = parseIPv4(trimmed.view(), ok);
    if (!ok)
        U_RAISE(u"UIPv4Netmask::parse()", u"EXCEPTION - %s, %s", u"invalid value", text);
    // ~m + 1 must stay in 32 bits so that the all-zero mask wraps to 0.
    const std::uint32_t inverted = ~m;
    if ((inverted & static_cast<std::uint32_t>(inverted + 1u)) != 0)
        U_RAISE(u"UIPv4Netmask::parse()", u"EXCEPTION - %s, %s", u"invalid value", text);
    return UIPv4Netmask(m);
}

UIPv4Netmask UIPv4Netmask::fromCiscoValue(unsigned int n)
{
    if (n > 32)
        U_RAISE(u"UIPv4Netmask::fromCiscoValue", u"EXCEPTION - %s, %u", u"invalid value", n);
    // A shift by 32 is undefined, so the empty mask is spelled out.
    return UIPv4Netmask(n == 0 ? 0u : ~std::uint32_t{0} << (32 - n));
}

unsigned int UIPv4Netmask::asCiscoValue() const
{
    unsigned int ones = 0;
    // Counts the leading ones, then rejects any set bit below them; 0xFFFFFF00 gives 24.
    while (ones < 32 && (m_value & (0x80000000u >> ones)))
        ++ones;
    if (ones < 32 && (m_value << ones) != 0)
        U_RAISE(u"UIPv4Netmask::asCiscoValue()", u"EXCEPTION - %s, %s", u"invalid value", toString());
    return ones;
}
