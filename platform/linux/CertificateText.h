#pragma once
// What the certificate stores read from an X.509 certificate: its names, its thumbprint, its
// validity, and the issuer match of a query.

#include "platform/Certificate.h"

#include <memory>
#include <string_view>

struct x509_st;

namespace platform {

// A store entry with Subject, Issuer, IssuerDistinguishedName and Thumbprint filled in.
std::shared_ptr<Certificate> describeCertificate(const x509_st* certificate);

// The query's issuer name against the entry's issuer common name or full distinguished name,
// ignoring ASCII case; an empty name matches every issuer.
bool issuerMatches(const Certificate& certificate, std::u16string_view issuerName);

// Inside its validity period now.
bool validNow(const x509_st* certificate);

} // namespace platform
