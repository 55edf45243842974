#pragma once
// Tells a service manager (systemd, Type=notify) how the connection stands: ready once the tunnel
// is up, a one-line status, and stopping at the disconnect. Outside such a service (no
// NOTIFY_SOCKET) every call does nothing.

#include <string_view>

namespace host {

class Readiness {
public:
    // Whether a service manager listens (NOTIFY_SOCKET is set).
    static bool enabled() noexcept;

    // Each returns whether the manager was told; a failure to tell it is not the connection's
    // failure and is left to the caller to log. A status is one line: line breaks in it become
    // spaces, so a text from the gateway cannot add assignments of its own.
    static bool ready(std::string_view status = {}) noexcept;
    static bool status(std::string_view text) noexcept;
    static bool stopping(std::string_view status = {}) noexcept;
};

} // namespace host
