/*
 * Builds an address from dotted IPv4 text, raising an exception carrying the text when it does not
 * parse.
 */
#include "UIPv4Address.h"

#include "UException.h"

UIPv4Address UIPv4Address::parse(const UString& text)
{
    bool ok = false;
    const std::uint32_t value = parseIPv4(text.view(), ok);
    if (!ok)
        U_RAISE(u"UIPv4Address::parse()", u"EXCEPTION - %s, %s", u"invalid value", text);
    return UIPv4Address(value);
}
