#pragma once
// Result codes of the plug-in's entries, shared with the gateway client: 0 success, negative
// numbers of our own, Win32 numbers, and HRESULTs (bit 31 set).

#include "platform/ErrorCodes.h"

#include <cstdint>

namespace OrvVpnPluginAppBg {

using ResultCode = std::int32_t;

constexpr ResultCode RESULT_SUCCESS = 0;
// Configuration errors and exceptions of other types.
constexpr ResultCode RESULT_GENERIC_FAILURE = -1;
// Where Connect's walk over the gateways starts: no gateway produced a code.
constexpr ResultCode RESULT_NO_RESULT = -2001;
// The logon was refused on every allowed attempt.
constexpr ResultCode RESULT_LOGON_REFUSED = -2002;
// The user cancelled the logon.
constexpr ResultCode RESULT_LOGON_CANCELLED = -2003;
// The gateway cannot be reached (Win32 ERROR_HOST_UNREACHABLE).
constexpr ResultCode RESULT_SERVER_UNREACHABLE = static_cast<ResultCode>(platform::WIN32_ERROR_HOST_UNREACHABLE);
// The gateway's host name cannot be resolved (WSAHOST_NOT_FOUND).
constexpr ResultCode RESULT_HOST_NOT_FOUND = static_cast<ResultCode>(platform::WIN32_WSAHOST_NOT_FOUND);
// A client certificate is required; also: none found, its key refused, the selection cancelled.
constexpr ResultCode RESULT_CLIENT_CERT_REQUIRED = static_cast<ResultCode>(0x80072F0Cu);
// The smart card is blocked after too many PIN attempts.
constexpr ResultCode RESULT_CARD_BLOCKED = platform::SCARD_W_CHV_BLOCKED_HR;
// The user cancelled an operation (HRESULT_FROM_WIN32(ERROR_CANCELLED)).
constexpr ResultCode RESULT_USER_CANCELLED = platform::HR_CANCELLED;

static_assert(RESULT_USER_CANCELLED == static_cast<ResultCode>(0x800704C7u));

// A platform error code caught as an exception, with bit 31 forced on.
constexpr ResultCode resultFromPlatformCode(std::int32_t code)
{
    return static_cast<ResultCode>(static_cast<std::uint32_t>(code) | 0x80000000u);
}

// The HRESULT raised to the platform when a refused logon fails Connect (E_ACCESSDENIED).
constexpr platform::HResult HR_ACCESS_DENIED = platform::hresultFromWin32(5);

} // namespace OrvVpnPluginAppBg
