#pragma once
// The Windows error numbers and HRESULTs that Linux failures are mapped onto, so that code written
// against the Windows codes (result mapping, user messages) behaves the same on Linux.

#include "platform/PlatformException.h"

#include <cstdint>

namespace platform {

// Winsock error numbers.
constexpr std::uint32_t WIN32_WSAEADDRNOTAVAIL = 10049;
constexpr std::uint32_t WIN32_WSAENETDOWN = 10050;
constexpr std::uint32_t WIN32_WSAENETUNREACH = 10051;
constexpr std::uint32_t WIN32_WSAECONNABORTED = 10053;
constexpr std::uint32_t WIN32_WSAECONNRESET = 10054;
constexpr std::uint32_t WIN32_WSAETIMEDOUT = 10060;
constexpr std::uint32_t WIN32_WSAECONNREFUSED = 10061;
constexpr std::uint32_t WIN32_WSAEHOSTUNREACH = 10065;
constexpr std::uint32_t WIN32_WSAHOST_NOT_FOUND = 11001;

// Win32 error numbers.
constexpr std::uint32_t WIN32_ERROR_OPERATION_ABORTED = 995;
constexpr std::uint32_t WIN32_ERROR_HOST_UNREACHABLE = 1232; // "The network location cannot be reached."

// HRESULT_FROM_WIN32 of the above, as the stream socket throws them.
constexpr HResult HR_CONNECTION_REFUSED = hresultFromWin32(WIN32_WSAECONNREFUSED);
constexpr HResult HR_TIMED_OUT = hresultFromWin32(WIN32_WSAETIMEDOUT);
constexpr HResult HR_HOST_UNREACHABLE = hresultFromWin32(WIN32_WSAEHOSTUNREACH);
constexpr HResult HR_NETWORK_UNREACHABLE = hresultFromWin32(WIN32_WSAENETUNREACH);
constexpr HResult HR_CONNECTION_RESET = hresultFromWin32(WIN32_WSAECONNRESET);
constexpr HResult HR_CONNECTION_ABORTED = hresultFromWin32(WIN32_WSAECONNABORTED);
constexpr HResult HR_NETWORK_DOWN = hresultFromWin32(WIN32_WSAENETDOWN);
constexpr HResult HR_ADDRESS_NOT_AVAILABLE = hresultFromWin32(WIN32_WSAEADDRNOTAVAIL);
constexpr HResult HR_HOST_NOT_FOUND = hresultFromWin32(WIN32_WSAHOST_NOT_FOUND);
constexpr HResult HR_LOCATION_UNREACHABLE = hresultFromWin32(WIN32_ERROR_HOST_UNREACHABLE);
// An operation ended because the socket was closed (possibly by another thread).
constexpr HResult HR_OPERATION_ABORTED = hresultFromWin32(WIN32_ERROR_OPERATION_ABORTED);

constexpr HResult E_INVALIDARG_HR = static_cast<HResult>(0x80070057u);
// An operation that needs a live connection was called in the wrong state.
constexpr HResult E_ILLEGAL_METHOD_CALL_HR = static_cast<HResult>(0x8000000Eu);

// TLS trust and handshake failures.
constexpr HResult SEC_E_INTERNAL_ERROR_HR = static_cast<HResult>(0x80090304u);
constexpr HResult SEC_E_UNTRUSTED_ROOT_HR = static_cast<HResult>(0x80090325u);
constexpr HResult CERT_E_EXPIRED_HR = static_cast<HResult>(0x800B0101u);
constexpr HResult CERT_E_CN_NO_MATCH_HR = static_cast<HResult>(0x800B010Fu);
constexpr HResult CERT_E_REVOKED_HR = static_cast<HResult>(0x800B010Cu);
constexpr HResult CERT_E_WRONG_USAGE_HR = static_cast<HResult>(0x800B0110u);
// Any other reason the server certificate was refused.
constexpr HResult SEC_E_CERT_UNKNOWN_HR = static_cast<HResult>(0x80090327u);
// The client certificate or its key could not be used.
constexpr HResult SEC_E_NO_CREDENTIALS_HR = static_cast<HResult>(0x8009030Eu);
// The server wants a client certificate: none was presented, or it refused the one presented.
constexpr std::uint32_t WIN32_ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED = 12044;
constexpr HResult HR_CLIENT_CERT_REQUIRED = hresultFromWin32(WIN32_ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED);

// HTTP client and XML document failures.
constexpr HResult WEB_E_INVALID_XML_HR = static_cast<HResult>(0x83750002u);
constexpr HResult WEB_E_RESOURCE_TOO_LARGE_HR = static_cast<HResult>(0x83750006u);

// Credential prompts and client certificate keys.
constexpr std::uint32_t WIN32_ERROR_CANCELLED = 1223;
constexpr std::uint32_t WIN32_ERROR_NOT_FOUND = 1168;
// The user cancelled the prompt.
constexpr HResult HR_CANCELLED = hresultFromWin32(WIN32_ERROR_CANCELLED);
// Access to a certificate's key was denied.
constexpr HResult NTE_PERM_HR = static_cast<HResult>(0x80090010u);
// The key of a certificate is not there (a token shows none for it even after the PIN).
constexpr HResult NTE_NO_KEY_HR = static_cast<HResult>(0x8009000Du);
// The smart card is blocked (too many wrong PINs).
constexpr HResult SCARD_W_CHV_BLOCKED_HR = static_cast<HResult>(0x8010006Cu);
// The smart card refused the PIN.
constexpr HResult SCARD_W_WRONG_CHV_HR = static_cast<HResult>(0x8010006Bu);
// The smart card (token) holding the key is not present.
constexpr HResult SCARD_E_NO_SMARTCARD_HR = static_cast<HResult>(0x8010000Cu);

} // namespace platform
