#pragma once
// How a failure underneath the platform layer is told: the errno of a socket call, OpenSSL's
// verdict on the server certificate, or a libcurl result that carries one of those. Each failure
// gets one code from the Windows family the plug-in's result mapping knows and one short text,
// the same whether the logon (the HTTP client) or the tunnel (the stream socket) met it. Callers
// put their own context (address, URL) around the text, never a text of their own instead.

#include "platform/PlatformException.h"

#include <optional>
#include <string>

namespace platform {

struct FailureReason {
    HResult code = 0;
    std::string text;

    bool operator==(const FailureReason&) const = default;
};

// The system's text for an errno, for failures that are not the connection's (files, poll).
std::string systemErrorText(int error);

// A socket call's errno. A number without a counterpart keeps `fallback` and the system's text;
// 0 (the peer went away without an error) is a lost connection under `fallback`.
FailureReason socketFailure(int error, HResult fallback);

// A server certificate that failed verification, from its X509_V_ERR_* result.
FailureReason certificateFailure(long verifyResult);

// A name the resolver does not know.
FailureReason hostNotFound();

// A libcurl result (CURLcode), told through the errno or verification result curl keeps beside it.
// curl checks the host name itself once the chain has passed, so a refused certificate without a
// verification result of its own is a name mismatch; hostIsAddress says which kind. Empty for results that are
// not a connection's or a certificate's failure.
std::optional<FailureReason> transferFailure(int curlCode, long osErrno, long verifyResult, bool hostIsAddress);

} // namespace platform
