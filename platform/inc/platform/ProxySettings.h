#pragma once
// The one proxy setting of the process: the gateway client's HTTPS requests and the tunnel's
// stream socket go the same way. Nothing is taken from the environment (http_proxy, https_proxy,
// all_proxy): without a configured proxy every connection goes direct.

#include <cstdint>
#include <string>

namespace platform {

struct ProxySettings {
    // An HTTP proxy that accepts CONNECT; empty for a direct connection.
    std::string host;
    std::uint16_t port = 0;

    bool enabled() const noexcept { return !host.empty() && port != 0; }
};

} // namespace platform
