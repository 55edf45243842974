#pragma once
// Client certificates on hardware tokens (smart cards, USB tokens) through their PKCS#11 modules,
// with libp11.
//
// An entry is a certificate of a token in one of the modules' slots whose key is on the same
// token: a private key with the certificate's id, else one holding the certificate's public key;
// no public key object is needed. While the token is locked and hides its private objects, a public
// key object found the same way stands for its pair; with none, the certificate's key may be behind
// the PIN (KeyBehindPin) and is looked for the same way once the PIN is given. Certificates outside
// their validity period are skipped. IsStronglyProtected says the token needs its PIN (it is not
// unlocked in this process).
// CertificateFile and PrivateKeyFile hold "pkcs11:" references (RFC 7512 syntax: token,
// serial, id, type, and the module's path) that the TLS layers hand to openTokenKey; the key never
// leaves the token, the handshake's signature is made on it.
//
// Modules are loaded once and stay loaded, and an unlocked token stays logged in, for the life of
// the process: a reconnect presents the key without asking for the PIN again.

#include "platform/Certificate.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct x509_st;
struct evp_pkey_st;

namespace platform {

// The modules registered with p11-kit, in its order; modules that serve trust policy (CA lists)
// are left out. Empty when there are none or p11-kit cannot read its configuration.
std::vector<std::string> registeredTokenModules();

class TokenCertificateStore final : public CertificateStore {
public:
    // The module files (paths, or names the dynamic loader finds) to search.
    explicit TokenCertificateStore(std::vector<std::string> modules);

    // Every token certificate whose issuer matches, with its key, without, or with its key maybe
    // behind the PIN, hardware-only or not, in module, slot and certificate order. A module that
    // cannot be loaded is skipped.
    std::vector<CertificatePtr> FindAll(const CertificateQuery& query) const override;

    // Logs in to the certificate's token with the PIN (a reader's own PIN pad when it has one). A
    // token this process has unlocked already is left as it is. A key behind the PIN is looked for
    // once the token is open; when there is none, a token opened for it is logged out again.
    CertificatePtr UnlockKey(const CertificatePtr& certificate, const SecretText& pin) const override;

    const std::vector<std::string>& modules() const noexcept { return m_modules; }

private:
    std::vector<std::string> m_modules;
};

// A certificate and its token key, ready for a TLS handshake.
struct TokenKey {
    TokenKey() = default;
    TokenKey(const TokenKey&) = delete;
    TokenKey& operator=(const TokenKey&) = delete;
    ~TokenKey();

    x509_st* certificate = nullptr;
    evp_pkey_st* key = nullptr;
    std::string subject; // for messages
    std::string keyReference;
};

bool isTokenReference(std::string_view file) noexcept;

// The certificate and key named by a store entry's references. Throws PlatformException
// (SEC_E_NO_CREDENTIALS_HR) naming the cause when the token is gone, still locked, or holds no such
// objects.
std::shared_ptr<const TokenKey> openTokenKey(const std::string& certificateReference, const std::string& keyReference);

// Logs out of every token and unloads every module. For tests that replace a module's
// configuration; nothing of a token may be in use.
void unloadTokenModules();

} // namespace platform
