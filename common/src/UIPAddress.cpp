/*
 * Converts IPv4 addresses between dotted text and a 32-bit value, writes IPv6 bytes as eight
 * colon-separated four-digit hex groups, and turns an IPv6 mask into a prefix length. parseIPv4
 * sets ok only on success, so callers must start it at false.
 */
#include "UIPAddress.h"

#include "IUErrorLog.h"
#include "UTextScanner.h"

std::uint32_t parseIPv4(std::u16string_view text, bool& ok)
{
    UTextScanner scan(text);
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        int octet = 0;
        if (i > 0 && !scan.literal(u'.'))
            return 0;
        if (!scan.readDecimal(3, false, octet) || octet > 255)
            return 0;
        value = value << 8 | static_cast<std::uint32_t>(octet);
    }
    if (!scan.onlyBlanksLeft())
        return 0;
    ok = true;
    return value;
}

std::uint32_t parseIPv4(const char16_t* text, bool& ok)
{
    return text ? parseIPv4(std::u16string_view(text), ok) : 0;
}

UString ipv4ToString(std::uint32_t value)
{
    return UFormat(u"%d.%d.%d.%d", static_cast<int>(value >> 24), static_cast<int>((value >> 16) & 0xFF),
                   static_cast<int>((value >> 8) & 0xFF), static_cast<int>(value & 0xFF));
}

UString ipv6ToString(const UIPv6Bytes& bytes)
{
    static constexpr char16_t kDigits[] = u"0123456789abcdef";
    // Sixteen bytes give 32 digits and 7 colons, 39 units, so 40 is enough; groups are never
    // shortened.
    char16_t text[8 * 5];
    std::size_t n = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % 2 == 0)
            text[n++] = u':';
        text[n++] = kDigits[bytes[i] >> 4];
        text[n++] = kDigits[bytes[i] & 0x0F];
    }
    return UString(std::u16string_view(text, n));
}

bool mask2plen(const UIPv6Bytes* mask, int* length)
{
    if (!mask || !length) {
        ULOG(1, u"mask2plen", u"Invalid parameter");
        return false;
    }
    int sum = 0;
    bool partial = false;  // a byte below 0xFF was seen: every later byte must be 0
    // For ff ff c0 followed by zeros the sum is 8 + 8 + 2 = 18; a byte such as 0x7f has no case
    // and fails.
    for (const std::uint8_t b : *mask) {
        int ones = -1;
        switch (b) {
        case 0x00: ones = 0; break;
        case 0x80: ones = 1; break;
        case 0xC0: ones = 2; break;
        case 0xE0: ones = 3; break;
        case 0xF0: ones = 4; break;
        case 0xF8: ones = 5; break;
        case 0xFC: ones = 6; break;
        case 0xFE: ones = 7; break;
        case 0xFF: ones = 8; break;
        default: break;
        }
        if (ones < 0 || (partial && ones > 0)) {
            ULOG(1, u"mask2plen", u"Invalid byte, %u", static_cast<unsigned>(b));
            return false;
        }
        partial = partial || ones < 8;
        sum += ones;
    }
    *length = sum;
    return true;
}
