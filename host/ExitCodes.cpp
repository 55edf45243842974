/*
 * Turns the error Connect raised into one exit status and holds every exit code with its meaning
 * for help text. exitCodeForConnectError checks the error text before the code, and exitCodes()
 * exposes the table.
 */
#include "ExitCodes.h"

#include "platform/ErrorCodes.h"

#include <array>

namespace host {

namespace {

// The codes Connect raises for its specific endings.
constexpr platform::HResult kAccessDenied = platform::hresultFromWin32(5);
constexpr platform::HResult kClientCertRequired = static_cast<platform::HResult>(0x80072F0Cu);
constexpr platform::HResult kServerUnreachable = platform::hresultFromWin32(platform::WIN32_ERROR_HOST_UNREACHABLE);
constexpr platform::HResult kHostNotFound = platform::hresultFromWin32(platform::WIN32_WSAHOST_NOT_FOUND);

// The text of Connect's catch-all ending.
constexpr std::u16string_view kConnectFailedText = u"Error: Failed to establish VPN connection";

// Kept in numeric order as the header promises; a new ExitCode needs its entry placed here in that
// order.
constexpr std::array kExitCodes = {
    ExitCodeInfo{ExitCode::Success, "connected, then disconnected on request"},
    ExitCodeInfo{ExitCode::ConnectFailed, "the connection failed for another reason"},
    ExitCodeInfo{ExitCode::Usage, "wrong command line or profile, or the profile runs already"},
    ExitCodeInfo{ExitCode::InvalidCredentials, "the gateway refused the credentials"},
    ExitCodeInfo{ExitCode::ClientCertificateRequired, "no usable client certificate"},
    ExitCodeInfo{ExitCode::CardBlocked, "the smart card is blocked (too many PIN attempts)"},
    ExitCodeInfo{ExitCode::ServerUnreachable, "no gateway could be reached"},
    ExitCodeInfo{ExitCode::ServerNameUnresolved, "the gateway's name could not be resolved"},
    ExitCodeInfo{ExitCode::Cancelled, "cancelled by the user"},
    ExitCodeInfo{ExitCode::TunnelLost, "the tunnel was lost and could not be re-established"},
};

} // namespace

std::span<const ExitCodeInfo> exitCodes() noexcept { return kExitCodes; }

ExitCode exitCodeForConnectError(platform::HResult code, std::u16string_view errorText) noexcept
{
    // The text is checked first, so the catch-all ending maps to ConnectFailed even when its code
    // equals one of the specific codes below.
    if (errorText == kConnectFailedText)
        return ExitCode::ConnectFailed;
    switch (code) {
    case kAccessDenied:
        return ExitCode::InvalidCredentials;
    case kClientCertRequired:
        return ExitCode::ClientCertificateRequired;
    case platform::SCARD_W_CHV_BLOCKED_HR:
        return ExitCode::CardBlocked;
    case kServerUnreachable:
        return ExitCode::ServerUnreachable;
    case kHostNotFound:
        return ExitCode::ServerNameUnresolved;
    case platform::HR_CANCELLED:
        return ExitCode::Cancelled;
    // Any unlisted code, zero included, gives ConnectFailed, so a raised error never yields
    // Success.
    default:
        return ExitCode::ConnectFailed;
    }
}

} // namespace host
