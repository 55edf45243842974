/*
 * Turns an OpenSSL X.509 certificate into a store entry and answers the questions the stores ask
 * of it. describeCertificate prints the issuer and subject names in RFC 2253 form, prefers each
 * name's first common name, and adds a SHA-1 thumbprint. issuerMatches compares a query's issuer
 * with both issuer forms, and validNow checks the validity window against the current time.
 */
#include "CertificateText.h"

#include "platform/TextUtf.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <string>

namespace platform {

namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

std::string nameText(const X509_NAME* name)
{
    // The memory BIO collects the printed name; if it cannot be created or the print fails, the
    // result is an empty string rather than an exception.
    BioPtr bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0)
        return {};
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

std::string commonNameOr(const X509_NAME* name, const std::string& fallback)
{
    // A start position of -1 searches from the first entry, so only the first common name is used
    // when the name holds several.
    const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (index < 0)
        return fallback;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0)
        return fallback;
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
    OPENSSL_free(utf8);
    return text;
}

std::string thumbprint(const X509* cert)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(cert, EVP_sha1(), digest, &length) != 1)
        return {};
    static const char hex[] = "0123456789abcdef";
    std::string out;
    // Each digest byte becomes two lowercase hex digits, high nibble first: 0xA3 gives "a3", so a
    // 20-byte SHA-1 digest gives 40 characters.
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out;
}

bool equalsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b)
{
    // Only A to Z are folded, so any other letter that differs in case makes the names unequal.
    auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c; };
    return a.size() == b.size()
           && std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) { return lower(x) == lower(y); });
}

} // namespace

std::shared_ptr<Certificate> describeCertificate(const X509* cert)
{
    auto entry = std::make_shared<Certificate>();
    const X509_NAME* issuer = X509_get_issuer_name(cert);
    const std::string issuerDn = nameText(issuer);
    entry->IssuerDistinguishedName = text::toUtf16(issuerDn);
    entry->Issuer = text::toUtf16(commonNameOr(issuer, issuerDn));
    const X509_NAME* subject = X509_get_subject_name(cert);
    entry->Subject = text::toUtf16(commonNameOr(subject, nameText(subject)));
    entry->Thumbprint = thumbprint(cert);
    return entry;
}

bool issuerMatches(const Certificate& certificate, std::u16string_view issuerName)
{
    return issuerName.empty() || equalsIgnoringAsciiCase(issuerName, certificate.Issuer)
           || equalsIgnoringAsciiCase(issuerName, certificate.IssuerDistinguishedName);
}

bool validNow(const X509* cert)
{
    // X509_cmp_current_time is negative for a time before now and positive for one after; it
    // returns 0 on a bad time field, which makes the check false.
    return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 && X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
}

} // namespace platform
