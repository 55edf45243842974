#pragma once
// "FastPPPMode" says which frame syntax the tunnel uses; the plug-in, the HTTP channel and both
// framing channels read it, and all of them through here so that they agree.

#include "UPropertyList.h"

#include <climits>
#include <optional>

// The value: a number from 0 up, fast framing when not 0. Nothing when the key is absent or its
// value is bad; a minus sign is bad, so "-1", which a layer above passes down for "no value",
// changes nothing in any layer.
inline std::optional<int> fastPPPMode(const UPropertyList& properties)
{
    return properties.getInt(u"FastPPPMode", 0, INT_MAX);
}
