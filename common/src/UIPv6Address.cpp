/*
 * Expands a "::" shortened IPv6 address by putting in "0000" groups until eight groups are
 * counted; text without "::" is returned unchanged and unchecked.
 */
#include "UIPv6Address.h"

#include "UException.h"

namespace {

// Counts runs of non-colon characters, so "a::b:c" has 3 and empty text has 0.
int countGroups(std::u16string_view text)
{
    int groups = 0;
    bool inGroup = false;
    for (const char16_t c : text) {
        if (c == u':')
            inGroup = false;
        else if (!inGroup) {
            inGroup = true;
            ++groups;
        }
    }
    return groups;
}

} // namespace

UString UIPv6Address::Expand(const UString& text)
{
    const int gap = text.Find(u"::");
    if (gap < 0)
        return text;
    // A second "::" (also ":::") would leave the place of the zeros ambiguous.
    if (text.Find(u"::", gap + 1) >= 0)
        U_RAISE(u"UIPv6Address::Expand", u"EXCEPTION - %s, %s", u"invalid value", text);

    const UString head = text.Left(gap);
    const UString tail = text.Mid(gap + 2);
    // For "1::2" head and tail hold 2 groups, so six "0000" groups go between them; "::" alone
    // becomes eight "0000" groups.
    const int groups = countGroups(head.view()) + countGroups(tail.view());
    if (groups > 7)
        U_RAISE(u"UIPv6Address::Expand", u"EXCEPTION - %s, %s", u"invalid value", text);

    UString result(head);
    for (int i = 0; i < 8 - groups; ++i) {
        if (!result.IsEmpty())
            result += u':';
        result += u"0000";
    }
    if (!tail.IsEmpty()) {
        result += u':';
        result += tail;
    }
    return result;
}
