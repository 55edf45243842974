#pragma once
// The exit status of `orvvpn connect`: one per way a connect can end, so scripts and service
// managers can tell a wrong password from an unreachable gateway without reading messages.

#include "platform/PlatformException.h"

#include <span>
#include <string_view>

namespace host {

enum class ExitCode : int {
    // Connected, and disconnected on request.
    Success = 0,
    // Any other failure of the connect ("Failed to establish VPN connection").
    ConnectFailed = 1,
    // The command line or the profile is wrong, or another run has the profile.
    Usage = 2,
    // The gateway refused the user name and password on every attempt ("Invalid credentials").
    InvalidCredentials = 3,
    // No usable client certificate: none found, its key refused, or its selection cancelled.
    ClientCertificateRequired = 4,
    // The smart card is blocked after too many PIN attempts.
    CardBlocked = 5,
    // No gateway could be reached.
    ServerUnreachable = 6,
    // A gateway's host name could not be resolved.
    ServerNameUnresolved = 7,
    // The user cancelled (a prompt ended with Ctrl-C or Ctrl-D).
    Cancelled = 8,
    // The tunnel was up, was lost, and reconnecting failed on every retry.
    TunnelLost = 9,
};

constexpr int toInt(ExitCode code) noexcept { return static_cast<int>(code); }

struct ExitCodeInfo {
    ExitCode code;
    std::string_view meaning;
};

// Every exit code with its meaning, in numeric order: for --help and the documentation.
std::span<const ExitCodeInfo> exitCodes() noexcept;

// The exit code for the error Connect raised, by its code; the error text (when given) tells the
// general "Failed to establish VPN connection" apart from a specific ending that happens to share
// its code with an underlying failure. A raised error never maps to Success, whatever its code.
ExitCode exitCodeForConnectError(platform::HResult code, std::u16string_view errorText = {}) noexcept;

inline ExitCode exitCodeForConnectError(const platform::PlatformException& error) noexcept
{
    return exitCodeForConnectError(error.code(), error.message());
}

} // namespace host
