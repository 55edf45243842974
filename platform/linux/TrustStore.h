#pragma once
// The CAs this process's TLS clients trust: the system's and, optionally, one extra PEM file.
// Loaded once per extra file and shared by every TLS context (the HTTP client's and the tunnel
// socket's alike): loading trust anchors was the largest single cost of a connect.

#include <openssl/types.h>

#include <string>

namespace platform {

// A new reference to the store (the caller frees it with X509_STORE_free), or null with `reason`
// set when the extra file cannot be loaded; a failed load is tried again by the next call. The
// system's CAs come from OpenSSL's certificate directory, looked up by subject hash when a chain
// needs one, or from its bundle file when there is no such directory or SSL_CERT_FILE names one.
X509_STORE* sharedTrustStore(const std::string& extraCaFile, std::string& reason);

} // namespace platform
