/*
 * Parses exactly eight colon-separated hex groups into sixteen bytes, high byte first, raising an
 * exception with the text on any other form; "::" must be expanded beforehand.
 */
#include "UIPv6AddressExpanded.h"

#include "UException.h"
#include "UTextScanner.h"

UIPv6AddressExpanded UIPv6AddressExpanded::parse(const UString& text)
{
    UTextScanner scan(text.view());
    UIPv6Bytes bytes{};
    bool ok = true;
    for (std::size_t group = 0; ok && group < 8; ++group) {
        std::uint32_t value = 0;
        ok = (group == 0 || scan.literal(u':')) && scan.readHex(4, value);
        bytes[2 * group] = static_cast<std::uint8_t>(value >> 8);
        bytes[2 * group + 1] = static_cast<std::uint8_t>(value & 0xFF);
    }
    if (!ok || !scan.onlyBlanksLeft())
        U_RAISE(u"UIPv6AddressExpanded::parse()", u"EXCEPTION - %s, %s", u"invalid value", text);
    return UIPv6AddressExpanded(bytes);
}
