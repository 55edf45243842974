#pragma once
// The compressed ("::") form of IPv6 text.

#include "UString.h"

class UIPv6Address {
public:
    // The eight-group form of text: a "::" becomes as many "0000" groups as are missing. Text
    // without "::" comes back unchanged. More than seven groups beside a "::", or a second "::",
    // raises "invalid value" with the text.
    static UString Expand(const UString& text);
};
