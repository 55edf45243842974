#pragma once
// Client certificates and where they are found. The software store (platform/linux) reads PEM
// files; the token store reaches smart cards and other hardware tokens, whose keys never leave the
// device.

#include "platform/ProcessFactory.h"

#include <memory>
#include <string>
#include <vector>

namespace platform {

struct Certificate {
    // Common names (the full distinguished name when there is no common name).
    std::u16string Subject;
    std::u16string Issuer;
    // The issuer's full distinguished name, RFC 2253 form.
    std::u16string IssuerDistinguishedName;
    // SHA-1 of the DER encoding, lower-case hex: identifies the certificate in logs and settings.
    std::string Thumbprint;
    // What the TLS layers load: the certificate as a PEM file, and its private key as a PEM file
    // (for a hardware token, "pkcs11:" references to the token's objects). The key is empty when
    // there is none.
    std::string CertificateFile;
    std::string PrivateKeyFile;
    bool HasPrivateKey = false;
    // No key was seen for it, but its token shows its private keys only after the PIN: the key may
    // be there. HasPrivateKey is false and the key file empty; UnlockKey looks for the key.
    bool KeyBehindPin = false;
    // The key needs the user's consent or a passphrase before each use (an encrypted key file), or
    // its token needs the PIN (it is not unlocked in this process).
    bool IsStronglyProtected = false;
    // The key lives on a smart card or similar token.
    bool IsHardwareBacked = false;
    // The token refuses every PIN: too many wrong ones were given.
    bool IsKeyBlocked = false;
    // Where the certificate was found, for listings ("software", or the token's label).
    std::u16string StoreName;
};

using CertificatePtr = std::shared_ptr<const Certificate>;

struct CertificateQuery {
    // Matched against the issuer's common name or full distinguished name, ignoring ASCII case.
    std::u16string IssuerName;
    // Only certificates whose key is on a hardware token.
    bool HardwareOnly = false;
};

class SecretText;

// What a TLS handshake presents: a client certificate with its private key, as PEM files. The
// certificate file may carry the intermediate CA certificates after the leaf. An empty key file
// means the certificate file holds the key as well. A key file starting "pkcs11:" names a key on a
// hardware token (the certificate file then names the token's certificate the same way): the TLS
// layers sign through the token, which must have been unlocked in this process.
struct ClientCertificate {
    std::string certFile;
    std::string keyFile;
    std::string keyPassword; // secret: never logged
};

class CertificateStore {
public:
    virtual ~CertificateStore() = default;

    // Every certificate that matches and is valid now, in a stable order. Failures to read one
    // entry skip that entry; throws platform::PlatformException only when the store itself fails.
    virtual std::vector<CertificatePtr> FindAll(const CertificateQuery& query) const = 0;

    // Opens a hardware-backed certificate's key with the user's PIN for the TLS handshakes of this
    // process; the token stays unlocked until the process ends. Answers the certificate to present:
    // the one given, or for a KeyBehindPin one, its entry with the key the unlocked token shows.
    // Throws PlatformException: SCARD_W_WRONG_CHV_HR for a PIN the token refused,
    // SCARD_W_CHV_BLOCKED_HR when the token is blocked, SCARD_E_NO_SMARTCARD_HR when it is gone,
    // NTE_NO_KEY_HR when the PIN shows no key for the certificate (a token opened for it is locked
    // again). Keys that need no PIN (software ones, a token without login) are left as they are; so
    // does a store without tokens.
    virtual CertificatePtr UnlockKey(const CertificatePtr& certificate, const SecretText& pin) const
    {
        (void)pin;
        return certificate;
    }
};

// The store Connect searches for a client certificate. The host installs one bound to its
// settings; tests install fakes.
inline ProcessFactory<CertificateStore>::Function setCertificateStoreFactory(ProcessFactory<CertificateStore>::Function factory)
{
    return ProcessFactory<CertificateStore>::install(std::move(factory));
}

// A store from the installed factory; throws PlatformException when none is installed.
inline std::unique_ptr<CertificateStore> createCertificateStore()
{
    return ProcessFactory<CertificateStore>::create(u"no certificate store is installed");
}

} // namespace platform
