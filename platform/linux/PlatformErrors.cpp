/*
 * Turns low-level failures into FailureReason values, each an HResult code with a message: errno
 * values through socketFailure, OpenSSL certificate verification results through
 * certificateFailure, and curl result codes through transferFailure, which hands each case it
 * knows to one of those two. For curl codes outside its cases transferFailure returns no value,
 * leaving the caller to choose the reason.
 */
#include "PlatformErrors.h"

#include "platform/ErrorCodes.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

constexpr const char* kCertificateRefused = "server certificate refused: ";

// Groups verification results by cause: name mismatches, validity dates, chain trust, revocation
// and wrong purpose; any other result becomes SEC_E_CERT_UNKNOWN_HR.
HResult certificateCode(long verifyResult)
{
    switch (verifyResult) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH: return CERT_E_CN_NO_MATCH_HR;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return CERT_E_EXPIRED_HR;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED: return SEC_E_UNTRUSTED_ROOT_HR;
    case X509_V_ERR_CERT_REVOKED: return CERT_E_REVOKED_HR;
    case X509_V_ERR_INVALID_PURPOSE: return CERT_E_WRONG_USAGE_HR;
    default: return SEC_E_CERT_UNKNOWN_HR;
    }
}

} // namespace

std::string systemErrorText(int error)
{
    char buffer[256];
    // The GNU strerror_r returns the text, which need not be in buffer.
    return ::strerror_r(error, buffer, sizeof buffer);
}

FailureReason socketFailure(int error, HResult fallback)
{
    switch (error) {
    // Error 0 means no errno was kept, so the caller's fallback code is used with a generic
    // message; unlisted errors also take the fallback code but keep the system's text.
    case 0: return {fallback, "the connection was lost"};
    case ECONNREFUSED: return {HR_CONNECTION_REFUSED, "connection refused"};
    case ECONNRESET:
    case EPIPE: return {HR_CONNECTION_RESET, "connection reset"};
    case ECONNABORTED: return {HR_CONNECTION_ABORTED, "connection aborted"};
    case ETIMEDOUT: return {HR_TIMED_OUT, "connection timed out"};
    case EHOSTUNREACH: return {HR_HOST_UNREACHABLE, "host unreachable"};
    case ENETUNREACH: return {HR_NETWORK_UNREACHABLE, "network unreachable"};
    case ENETDOWN: return {HR_NETWORK_DOWN, "network down"};
    case EADDRNOTAVAIL: return {HR_ADDRESS_NOT_AVAILABLE, "address not available"};
    default: return {fallback, systemErrorText(error)};
    }
}

FailureReason certificateFailure(long verifyResult)
{
    // The message is the fixed refusal prefix followed by OpenSSL's text for the result.
    return {certificateCode(verifyResult),
            kCertificateRefused + std::string(X509_verify_cert_error_string(verifyResult))};
}

FailureReason hostNotFound() { return {HR_HOST_NOT_FOUND, "host not found"}; }

std::optional<FailureReason> transferFailure(int curlCode, long osErrno, long verifyResult, bool hostIsAddress)
{
    switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_COULDNT_RESOLVE_HOST: return hostNotFound();
    case CURLE_COULDNT_CONNECT:
        // Without an errno the failure is generic; with one, socketFailure picks the code, so
        // ECONNREFUSED gives HR_CONNECTION_REFUSED while an unlisted errno keeps
        // HR_LOCATION_UNREACHABLE.
        if (osErrno == 0)
            return FailureReason{HR_LOCATION_UNREACHABLE, "cannot connect"};
        return socketFailure(static_cast<int>(osErrno), HR_LOCATION_UNREACHABLE);
    // curl keeps no errno for these; a transfer cut short is a reset connection.
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return socketFailure(ECONNRESET, HR_CONNECTION_RESET);
    // When no chain error was recorded the refusal becomes a name mismatch: an IP address mismatch
    // if the host was given as an address, a host name mismatch otherwise.
    case CURLE_PEER_FAILED_VERIFICATION:
        // curl starts a connection's result at "unspecified" and replaces it only when OpenSSL
        // refuses the chain; its own name check leaves it so.
        if (verifyResult == X509_V_OK || verifyResult == X509_V_ERR_UNSPECIFIED)
            return certificateFailure(hostIsAddress ? X509_V_ERR_IP_ADDRESS_MISMATCH : X509_V_ERR_HOSTNAME_MISMATCH);
        return certificateFailure(verifyResult);
    default: return std::nullopt;
    }
}

} // namespace platform
