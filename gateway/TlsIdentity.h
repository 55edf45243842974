#pragma once
// The gateway's TLS server context: certificate and key from files, or a certificate made at
// start and signed by a CA made at the same time, whose certificate is written for clients.

#include <openssl/ssl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvgw {

struct TlsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using SslContextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// Server context from PEM files (the certificate file may hold the chain).
SslContextPtr serverContextFromFiles(const std::string& certificateFile, const std::string& keyFile);
// Server context with a fresh CA and server certificate for names (DNS names or IP literals);
// the CA certificate is written to caOutFile (PEM) when it is not empty.
SslContextPtr serverContextSelfMade(const std::vector<std::string>& names, const std::string& caOutFile);

// From now on every handshake on ctx needs a client certificate that chains to a CA of caFile
// (PEM, one or more certificates) and is meant for client authentication; a client without one
// is refused in the handshake. Throws TlsError when caFile holds no usable certificate.
void requireClientCertificates(SSL_CTX* ctx, const std::string& caFile);

} // namespace orvgw
