#pragma once
// `orvvpn certificates`: what the client-certificate stores hold, so a user can see why a
// certificate is or is not picked.

#include "platform/Certificate.h"

#include <iosfwd>
#include <string>

namespace host {

// Lists every certificate of the store, hardware tokens first, grouped by issuer: subject, where
// it is (the token's label, or "software"), whether its key is there and protected, and its
// thumbprint and files. With an issuer, says which one a connect for that issuer would pick, or
// why none. Returns the exit status: 0, or 1 when the store cannot be read (the reason on err).
int listCertificates(const platform::CertificateStore& store, const std::string& issuer, std::ostream& out,
                     std::ostream& err);

// The stores the plug-in searches, from the same settings (ORVVPN_CERT_DIR, ORVVPN_PKCS11_MODULE).
int runCertificates(const std::string& issuer, std::ostream& out, std::ostream& err);

} // namespace host
