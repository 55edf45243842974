#pragma once
// Per-link DNS for the tunnel: the DNS servers and name spaces of Start applied to the TUN link
// and taken back on Stop.

#include "platform/VpnChannel.h"

#include <string>
#include <vector>

namespace host {

class LinkDns {
public:
    virtual ~LinkDns() = default;

    // Applies the DNS part of Start's arguments to the link. Never fails the tunnel: what could
    // not be applied (no resolver service, a refused call) is returned as one line each, for the
    // log and the status output.
    virtual std::vector<std::string> apply(int ifIndex, const platform::VpnStartArguments& arguments) = 0;

    // Takes back what apply set. Safe to call more than once.
    virtual void revert() noexcept = 0;
};

} // namespace host
