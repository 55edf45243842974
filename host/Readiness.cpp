/*
 * Sends systemd notifications only when NOTIFY_SOCKET is set, each one made of an optional state
 * line followed by an optional single STATUS= line.
 */
#include "Readiness.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

namespace host {

namespace {

// Line breaks and NULs in the status become spaces so it stays one assignment. sd_notify reports
// success with a positive result, and any exception yields false.
bool notify(std::string_view state, std::string_view status) noexcept
{
    if (!Readiness::enabled())
        return false;
    try {
        std::string message(state);
        if (!status.empty()) {
            if (!message.empty())
                message += '\n';
            message += "STATUS=";
            for (const char c : status)
                message += (c == '\n' || c == '\r' || c == '\0') ? ' ' : c;
        }
        return sd_notify(0, message.c_str()) > 0;
    } catch (...) {
        return false;
    }
}

} // namespace

bool Readiness::enabled() noexcept
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
}

bool Readiness::ready(std::string_view status) noexcept { return notify("READY=1", status); }

// An empty state sends only the STATUS= line.
bool Readiness::status(std::string_view text) noexcept { return notify({}, text); }

bool Readiness::stopping(std::string_view status) noexcept { return notify("STOPPING=1", status); }

} // namespace host
