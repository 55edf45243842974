#include "TokenCertificateStore.h"

#include "CertificateText.h"

#include "platform/ErrorCodes.h"
#include "platform/PlatformException.h"
#include "platform/TextUtf.h"
#include "platform/VpnCredential.h"

#include <libp11.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include <cstring>
#include <mutex>
#include <optional>

namespace platform {

namespace {

// Where an object is: the module, the token (label and serial) and the object's id.
struct Location {
    std::string module;
    std::string token;
    std::string serial;
    std::string id; // raw bytes
};

struct LoadedModule {
    std::string path;
    PKCS11_CTX* ctx = nullptr;
    PKCS11_SLOT* slots = nullptr;
    unsigned int slotCount = 0;

    LoadedModule() = default;
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;
    ~LoadedModule()
    {
        if (slots != nullptr)
            PKCS11_release_all_slots(ctx, slots, slotCount);
        if (ctx != nullptr) {
            PKCS11_CTX_unload(ctx);
            PKCS11_CTX_free(ctx);
        }
    }
};

// libp11 objects are not meant for unsynchronised use from several threads; everything but the
// signatures of a handshake (which libp11 serialises per key) happens under this lock.
// Never destroyed: at exit a module's own static state may already be gone, and finalising it
// then crashes. The process's end releases everything.
std::mutex& g_mutex = *new std::mutex;
std::vector<std::unique_ptr<LoadedModule>>& g_modules = *new std::vector<std::unique_ptr<LoadedModule>>;

[[noreturn]] void fail(HResult code, const std::string& message)
{
    ERR_clear_error();
    throw PlatformException(code, text::toUtf16(message));
}

// The PKCS#11 return value libp11 left on the error queue; 0 when there is none.
unsigned long lastTokenError()
{
    unsigned long found = 0;
    const int library = ERR_get_CKR_code();
    while (const unsigned long e = ERR_get_error()) {
        if (ERR_GET_LIB(e) == library)
            found = static_cast<unsigned long>(ERR_GET_REASON(e));
    }
    return found;
}

LoadedModule* loadModuleLocked(const std::string& path)
{
    for (const std::unique_ptr<LoadedModule>& m : g_modules) {
        if (m->path == path)
            return m.get();
    }
    auto module = std::make_unique<LoadedModule>();
    module->path = path;
    module->ctx = PKCS11_CTX_new();
    if (module->ctx == nullptr || PKCS11_CTX_load(module->ctx, path.c_str()) != 0) {
        if (module->ctx != nullptr) {
            PKCS11_CTX_free(module->ctx);
            module->ctx = nullptr;
        }
        ERR_clear_error();
        return nullptr;
    }
    if (PKCS11_enumerate_slots(module->ctx, &module->slots, &module->slotCount) != 0) {
        module->slots = nullptr;
        module->slotCount = 0;
    }
    ERR_clear_error();
    g_modules.push_back(std::move(module));
    return g_modules.back().get();
}

std::string trimmed(const char* text)
{
    std::string s = text != nullptr ? text : "";
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// RFC 3986 percent-encoding of everything but unreserved characters.
std::string percentEncoded(std::string_view bytes)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '.'
            || u == '_' || u == '~' || u == '/') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(hex[u >> 4]);
            out.push_back(hex[u & 0xF]);
        }
    }
    return out;
}

std::optional<std::string> percentDecoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = platform::text::hexDigitValue(text[i + 1]);
        const int low = platform::text::hexDigitValue(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

// Every byte of the id encoded, as ids are binary.
std::string encodedId(std::string_view id)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : id) {
        const auto u = static_cast<unsigned char>(c);
        out += '%';
        out += hex[u >> 4];
        out += hex[u & 0xF];
    }
    return out;
}

std::string referenceTo(const Location& where, const char* type)
{
    return "pkcs11:token=" + percentEncoded(where.token) + ";serial=" + percentEncoded(where.serial)
           + ";id=" + encodedId(where.id) + ";type=" + type + "?module-path=" + percentEncoded(where.module);
}

std::optional<Location> parseReference(std::string_view reference)
{
    if (!isTokenReference(reference))
        return std::nullopt;
    reference.remove_prefix(7);
    Location where;
    bool haveModule = false;
    bool haveId = false;
    const std::size_t query = reference.find('?');
    const std::string_view path = reference.substr(0, query);
    auto eachAttribute = [](std::string_view list, char separator, auto&& take) {
        while (!list.empty()) {
            const std::size_t end = list.find(separator);
            const std::string_view item = list.substr(0, end);
            const std::size_t equals = item.find('=');
            if (equals != std::string_view::npos)
                take(item.substr(0, equals), item.substr(equals + 1));
            if (end == std::string_view::npos)
                break;
            list.remove_prefix(end + 1);
        }
    };
    bool valid = true;
    eachAttribute(path, ';', [&](std::string_view name, std::string_view value) {
        const std::optional<std::string> decoded = percentDecoded(value);
        if (!decoded) {
            valid = false;
            return;
        }
        if (name == "token") {
            where.token = *decoded;
        } else if (name == "serial") {
            where.serial = *decoded;
        } else if (name == "id") {
            where.id = *decoded;
            haveId = true;
        }
    });
    if (query != std::string_view::npos) {
        eachAttribute(reference.substr(query + 1), '&', [&](std::string_view name, std::string_view value) {
            const std::optional<std::string> decoded = percentDecoded(value);
            if (!decoded) {
                valid = false;
                return;
            }
            if (name == "module-path") {
                where.module = *decoded;
                haveModule = true;
            }
        });
    }
    if (!valid || !haveModule || !haveId || where.id.empty())
        return std::nullopt;
    return where;
}

bool sameId(const unsigned char* id, std::size_t length, const std::string& wanted)
{
    return length == wanted.size() && length > 0 && std::memcmp(id, wanted.data(), length) == 0;
}

std::string idOf(const unsigned char* id, std::size_t length)
{
    return id != nullptr ? std::string(reinterpret_cast<const char*>(id), length) : std::string();
}

// A token's keys of one kind, private or public. Their public halves are read from the token only
// when a certificate is compared with them, and once.
class TokenKeys {
public:
    TokenKeys(PKCS11_TOKEN* token, bool privateKeys) : m_private(privateKeys)
    {
        const int rc = privateKeys ? PKCS11_enumerate_keys(token, &m_keys, &m_count)
                                   : PKCS11_enumerate_public_keys(token, &m_keys, &m_count);
        if (rc != 0) {
            m_keys = nullptr;
            m_count = 0;
        }
        m_public.resize(m_count);
        m_read.resize(m_count);
        ERR_clear_error();
    }

    // The key of the certificate: the first with its id, else the first holding its public key (a
    // card may give its key another id, or keep no public key object beside it); null for none.
    // Keys without an id are left out, as a reference names a key by its id.
    const PKCS11_KEY* keyFor(X509* certificate, const std::string& id)
    {
        for (unsigned int k = 0; k < m_count; ++k) {
            if (sameId(m_keys[k].id, m_keys[k].id_len, id))
                return &m_keys[k];
        }
        const EVP_PKEY* wanted = X509_get0_pubkey(certificate);
        for (unsigned int k = 0; k < m_count && wanted != nullptr; ++k) {
            if (m_keys[k].id_len == 0)
                continue;
            const EVP_PKEY* candidate = publicHalf(k);
            if (candidate != nullptr && EVP_PKEY_eq(wanted, candidate) == 1)
                return &m_keys[k];
        }
        ERR_clear_error();
        return nullptr;
    }

private:
    struct FreeKey {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;

    // Null when the token does not give the key's public numbers (an EC private key without its
    // point, for one).
    const EVP_PKEY* publicHalf(unsigned int k)
    {
        if (!m_read[k]) {
            m_read[k] = true;
            m_public[k].reset(m_private ? PKCS11_get_private_key(&m_keys[k]) : PKCS11_get_public_key(&m_keys[k]));
        }
        return m_public[k].get();
    }

    bool m_private;
    PKCS11_KEY* m_keys = nullptr;
    unsigned int m_count = 0;
    std::vector<KeyPtr> m_public;
    std::vector<bool> m_read;
};

// The slot whose token the location names, loading the module if needed; null when it is absent.
PKCS11_SLOT* findSlotLocked(const Location& where)
{
    LoadedModule* module = loadModuleLocked(where.module);
    if (module == nullptr)
        return nullptr;
    for (unsigned int i = 0; i < module->slotCount; ++i) {
        PKCS11_SLOT* slot = &module->slots[i];
        const PKCS11_TOKEN* token = slot->token;
        if (token != nullptr && token->initialized && trimmed(token->label) == where.token
            && trimmed(token->serialnr) == where.serial)
            return slot;
    }
    return nullptr;
}

std::string tokenName(const Location& where) { return "\"" + where.token + "\""; }

bool loggedIn(PKCS11_SLOT* slot)
{
    int state = 0;
    const bool known = PKCS11_is_logged_in(slot, 0, &state) == 0;
    ERR_clear_error();
    return known && state != 0;
}

// Logs in to the slot's token with the PIN (a reader with a PIN pad asks on its own keys);
// throws the token's refusal as UnlockKey reports it.
void loginLocked(PKCS11_SLOT* slot, const Location& where, const SecretText& pin)
{
    std::string pinText = text::toUtf8(pin.reveal());
    ERR_clear_error();
    const int rc = PKCS11_login(slot, 0, slot->token->secureLogin ? nullptr : pinText.c_str());
    OPENSSL_cleanse(pinText.data(), pinText.size());
    if (rc == 0)
        return;
    switch (lastTokenError()) {
    case CKR_PIN_LOCKED:
        fail(SCARD_W_CHV_BLOCKED_HR, "the token " + tokenName(where) + " is blocked: too many wrong PINs");
    case CKR_PIN_INCORRECT:
    case CKR_PIN_INVALID:
    case CKR_PIN_LEN_RANGE:
        fail(SCARD_W_WRONG_CHV_HR, "the token " + tokenName(where) + " refused the PIN");
    case CKR_DEVICE_REMOVED:
    case CKR_TOKEN_NOT_PRESENT:
        fail(SCARD_E_NO_SMARTCARD_HR, "the token " + tokenName(where) + " is not present");
    default:
        fail(SEC_E_NO_CREDENTIALS_HR, "cannot log in to the token " + tokenName(where));
    }
}

} // namespace

TokenKey::~TokenKey()
{
    X509_free(certificate);
    EVP_PKEY_free(key);
}

bool isTokenReference(std::string_view file) noexcept { return file.starts_with("pkcs11:"); }

std::vector<std::string> registeredTokenModules()
{
    std::vector<std::string> paths;
    CK_FUNCTION_LIST** modules = p11_kit_modules_load(nullptr, 0);
    if (modules == nullptr)
        return paths;
    for (CK_FUNCTION_LIST** m = modules; *m != nullptr; ++m) {
        char* trust = p11_kit_config_option(*m, "trust-policy");
        const bool trustPolicy = trust != nullptr && std::strcmp(trust, "yes") == 0;
        free(trust);
        if (trustPolicy)
            continue;
        if (char* file = p11_kit_module_get_filename(*m)) {
            paths.emplace_back(file);
            free(file);
        }
    }
    p11_kit_modules_release(modules);
    return paths;
}

TokenCertificateStore::TokenCertificateStore(std::vector<std::string> modules) : m_modules(std::move(modules)) {}

std::vector<CertificatePtr> TokenCertificateStore::FindAll(const CertificateQuery& query) const
{
    std::vector<CertificatePtr> found;
    std::lock_guard lock(g_mutex);
    for (const std::string& path : m_modules) {
        LoadedModule* module = loadModuleLocked(path);
        if (module == nullptr)
            continue;
        for (unsigned int s = 0; s < module->slotCount; ++s) {
            PKCS11_SLOT* slot = &module->slots[s];
            PKCS11_TOKEN* token = slot->token;
            if (token == nullptr || !token->initialized)
                continue;
            PKCS11_CERT* certs = nullptr;
            unsigned int certCount = 0;
            if (PKCS11_enumerate_certs(token, &certs, &certCount) != 0)
                certCount = 0;
            ERR_clear_error();
            // A locked token hides its private keys; a public key object then stands for its pair.
            TokenKeys privateKeys(token, true);
            TokenKeys publicKeys(token, false);

            // Until the token is unlocked in this process, using a key needs the PIN, and a key
            // kept private is hidden.
            const bool locked = token->loginRequired != 0 && !loggedIn(slot);
            Location where{path, trimmed(token->label), trimmed(token->serialnr), {}};
            for (unsigned int c = 0; c < certCount; ++c) {
                const PKCS11_CERT& cert = certs[c];
                if (cert.x509 == nullptr || cert.id_len == 0 || !validNow(cert.x509))
                    continue;
                std::shared_ptr<Certificate> entry = describeCertificate(cert.x509);
                if (!issuerMatches(*entry, query.IssuerName))
                    continue;
                where.id = idOf(cert.id, cert.id_len);
                const PKCS11_KEY* key = privateKeys.keyFor(cert.x509, where.id);
                if (key == nullptr)
                    key = publicKeys.keyFor(cert.x509, where.id);
                entry->CertificateFile = referenceTo(where, "cert");
                if (key != nullptr) {
                    Location keyAt = where;
                    keyAt.id = idOf(key->id, key->id_len);
                    entry->PrivateKeyFile = referenceTo(keyAt, "private");
                }
                entry->HasPrivateKey = key != nullptr;
                entry->KeyBehindPin = key == nullptr && locked;
                entry->IsHardwareBacked = true;
                entry->IsStronglyProtected = locked;
                entry->IsKeyBlocked = token->userPinLocked != 0;
                entry->StoreName = text::toUtf16(where.token);
                found.push_back(std::move(entry));
            }
        }
    }
    return found;
}

CertificatePtr TokenCertificateStore::UnlockKey(const CertificatePtr& certificate, const SecretText& pin) const
{
    // A key behind the PIN has no reference yet; its certificate's names the same token.
    const std::optional<Location> where
        = parseReference(certificate->KeyBehindPin ? certificate->CertificateFile : certificate->PrivateKeyFile);
    if (!where)
        return certificate;
    std::lock_guard lock(g_mutex);
    PKCS11_SLOT* slot = findSlotLocked(*where);
    if (slot == nullptr)
        fail(SCARD_E_NO_SMARTCARD_HR, "the token " + tokenName(*where) + " is not present");
    const PKCS11_TOKEN* token = slot->token;
    if (token->userPinLocked)
        fail(SCARD_W_CHV_BLOCKED_HR, "the token " + tokenName(*where) + " is blocked: too many wrong PINs");
    const bool loginHere = token->loginRequired && !loggedIn(slot);
    if (loginHere)
        loginLocked(slot, *where, pin);
    if (!certificate->KeyBehindPin)
        return certificate;

    PKCS11_CERT* certs = nullptr;
    unsigned int certCount = 0;
    if (PKCS11_enumerate_certs(slot->token, &certs, &certCount) != 0)
        certCount = 0;
    X509* x509 = nullptr;
    for (unsigned int c = 0; c < certCount && x509 == nullptr; ++c) {
        if (sameId(certs[c].id, certs[c].id_len, where->id))
            x509 = certs[c].x509;
    }
    TokenKeys privateKeys(slot->token, true);
    const PKCS11_KEY* key = x509 != nullptr ? privateKeys.keyFor(x509, where->id) : nullptr;
    if (key == nullptr) {
        // Nothing of this token is of use: it is not kept open.
        if (loginHere)
            PKCS11_logout(slot);
        fail(NTE_NO_KEY_HR, "the token " + tokenName(*where) + " holds no private key for the certificate "
                                + text::toUtf8(certificate->Subject) + " after the PIN");
    }
    auto withKey = std::make_shared<Certificate>(*certificate);
    Location keyAt = *where;
    keyAt.id = idOf(key->id, key->id_len);
    withKey->PrivateKeyFile = referenceTo(keyAt, "private");
    withKey->HasPrivateKey = true;
    withKey->KeyBehindPin = false;
    withKey->IsStronglyProtected = false;
    ERR_clear_error();
    return withKey;
}

std::shared_ptr<const TokenKey> openTokenKey(const std::string& certificateReference, const std::string& keyReference)
{
    const std::optional<Location> certAt = parseReference(certificateReference);
    const std::optional<Location> keyAt = parseReference(keyReference);
    if (!certAt || !keyAt)
        fail(SEC_E_NO_CREDENTIALS_HR, "not a usable token reference: " + keyReference);

    std::lock_guard lock(g_mutex);
    PKCS11_SLOT* slot = findSlotLocked(*keyAt);
    if (slot == nullptr)
        fail(SEC_E_NO_CREDENTIALS_HR, "the token " + tokenName(*keyAt) + " holding the client key is not present");
    PKCS11_SLOT* certSlot = findSlotLocked(*certAt);
    if (certSlot == nullptr)
        fail(SEC_E_NO_CREDENTIALS_HR,
             "the token " + tokenName(*certAt) + " holding the client certificate is not present");
    if (slot->token->loginRequired && !loggedIn(slot))
        fail(SEC_E_NO_CREDENTIALS_HR, "the token " + tokenName(*keyAt) + " is locked: no PIN was given for it");

    auto identity = std::make_shared<TokenKey>();
    identity->keyReference = keyReference;
    PKCS11_CERT* certs = nullptr;
    unsigned int certCount = 0;
    if (PKCS11_enumerate_certs(certSlot->token, &certs, &certCount) != 0)
        certCount = 0;
    for (unsigned int c = 0; c < certCount && identity->certificate == nullptr; ++c) {
        if (certs[c].x509 != nullptr && sameId(certs[c].id, certs[c].id_len, certAt->id)
            && X509_up_ref(certs[c].x509) == 1)
            identity->certificate = certs[c].x509;
    }
    if (identity->certificate == nullptr)
        fail(SEC_E_NO_CREDENTIALS_HR, "the token " + tokenName(*certAt) + " no longer holds the client certificate");
    identity->subject = text::toUtf8(describeCertificate(identity->certificate)->Subject);

    PKCS11_KEY* keys = nullptr;
    unsigned int keyCount = 0;
    if (PKCS11_enumerate_keys(slot->token, &keys, &keyCount) != 0)
        keyCount = 0;
    for (unsigned int k = 0; k < keyCount && identity->key == nullptr; ++k) {
        if (sameId(keys[k].id, keys[k].id_len, keyAt->id))
            identity->key = PKCS11_get_private_key(&keys[k]);
    }
    if (identity->key == nullptr)
        fail(SEC_E_NO_CREDENTIALS_HR, "the token " + tokenName(*keyAt) + " holds no private key for " + identity->subject);
    if (X509_check_private_key(identity->certificate, identity->key) != 1)
        fail(SEC_E_NO_CREDENTIALS_HR, "the private key on the token " + tokenName(*keyAt) + " does not belong to "
                                          + identity->subject);
    ERR_clear_error();
    return identity;
}

void unloadTokenModules()
{
    std::lock_guard lock(g_mutex);
    g_modules.clear();
}

} // namespace platform
