#include "SoftTokens.h"

#include "TestTls.h"
#include "TokenCertificateStore.h"

#include <libp11.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace testsupport {

namespace {

[[noreturn]] void fail(const std::string& what)
{
    ERR_clear_error();
    throw std::runtime_error("SoftHSM2 test token: " + what);
}

// One libp11 session with the module, unloaded when it goes.
class Module {
public:
    Module()
    {
        // The code under test must not hold the module meanwhile: one of us would finalise it
        // under the other.
        platform::unloadTokenModules();
        m_ctx = PKCS11_CTX_new();
        if (m_ctx == nullptr || PKCS11_CTX_load(m_ctx, SoftTokens::modulePath().c_str()) != 0)
            fail("cannot load the module");
        enumerate();
    }
    ~Module()
    {
        release();
        PKCS11_CTX_unload(m_ctx);
        PKCS11_CTX_free(m_ctx);
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    void enumerate()
    {
        release();
        if (PKCS11_enumerate_slots(m_ctx, &m_slots, &m_count) != 0)
            fail("cannot list the slots");
    }

    PKCS11_SLOT* freeSlot()
    {
        for (unsigned int i = 0; i < m_count; ++i) {
            if (m_slots[i].token != nullptr && !m_slots[i].token->initialized)
                return &m_slots[i];
        }
        fail("no free slot");
    }

    PKCS11_SLOT* slotOf(const std::string& label)
    {
        for (unsigned int i = 0; i < m_count; ++i) {
            const PKCS11_TOKEN* token = m_slots[i].token;
            if (token != nullptr && token->initialized && label == token->label)
                return &m_slots[i];
        }
        fail("no token " + label);
    }

private:
    void release()
    {
        if (m_slots != nullptr)
            PKCS11_release_all_slots(m_ctx, m_slots, m_count);
        m_slots = nullptr;
        m_count = 0;
    }

    PKCS11_CTX* m_ctx = nullptr;
    PKCS11_SLOT* m_slots = nullptr;
    unsigned int m_count = 0;
};

constexpr const char* kSoPin = "87654321";

} // namespace

std::string SoftTokens::modulePath()
{
    // SoftHSM2 registers itself with p11-kit; the Debian locations are the fall-back.
    static const std::string path = [] {
        for (const std::string& registered : platform::registeredTokenModules()) {
            if (registered.find("libsofthsm2") != std::string::npos)
                return registered;
        }
        for (const char* candidate : {"/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"}) {
            std::error_code ec;
            if (std::filesystem::exists(candidate, ec))
                return std::string(candidate);
        }
        return std::string();
    }();
    return path;
}

SoftTokens::SoftTokens()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "orv-softhsm-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        fail("cannot make a temporary directory");
    m_directory = pattern;
    std::filesystem::create_directory(m_directory + "/tokens");
    const std::string conf = m_directory + "/softhsm2.conf";
    std::ofstream(conf) << "directories.tokendir = " << m_directory << "/tokens\n"
                        << "objectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n";
    if (const char* previous = std::getenv("SOFTHSM2_CONF")) {
        m_hadConf = true;
        m_previousConf = previous;
    }
    platform::unloadTokenModules();
    ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
}

SoftTokens::~SoftTokens()
{
    platform::unloadTokenModules();
    if (m_hadConf)
        ::setenv("SOFTHSM2_CONF", m_previousConf.c_str(), 1);
    else
        ::unsetenv("SOFTHSM2_CONF");
    std::error_code ignored;
    std::filesystem::remove_all(m_directory, ignored);
}

void SoftTokens::createToken(const std::string& label, const std::string& pin)
{
    Module module;
    PKCS11_SLOT* slot = module.freeSlot();
    // The module reads a label as 32 bytes padded with blanks; libp11 passes it on as given.
    if (label.size() > 32)
        fail("a token label has at most 32 bytes: " + label);
    std::string padded = label;
    padded.resize(32, ' ');
    if (PKCS11_init_token(slot->token, kSoPin, padded.c_str()) != 0)
        fail("cannot initialise token " + label);
    module.enumerate();
    slot = module.slotOf(label);
    if (PKCS11_open_session(slot, 1) != 0 || PKCS11_login(slot, 1, kSoPin) != 0
        || PKCS11_init_pin(slot->token, pin.c_str()) != 0)
        fail("cannot set the PIN of " + label);
}

void SoftTokens::addIdentity(const std::string& label, const std::string& pin, const Identity& identity)
{
    Module module;
    PKCS11_SLOT* slot = module.slotOf(label);
    if (PKCS11_open_session(slot, 1) != 0 || PKCS11_login(slot, 0, pin.c_str()) != 0)
        fail("cannot log in to " + label);
    unsigned char id[] = {identity.id};
    std::string keyLabel = identity.commonName;
    using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    KeyPtr publicKey(nullptr, EVP_PKEY_free);
    if (identity.keyOnToken) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        // The one key generation call of this libp11 version.
        if (PKCS11_generate_key(slot->token, EVP_PKEY_RSA, 2048, keyLabel.data(), id, sizeof id) != 0)
            fail("cannot generate a key on " + label);
#pragma GCC diagnostic pop
        PKCS11_KEY* keys = nullptr;
        unsigned int count = 0;
        if (PKCS11_enumerate_public_keys(slot->token, &keys, &count) != 0)
            fail("cannot list the public keys of " + label);
        for (unsigned int i = 0; i < count && !publicKey; ++i) {
            if (keys[i].id_len == 1 && keys[i].id[0] == identity.id)
                publicKey.reset(PKCS11_get_public_key(&keys[i]));
        }
    } else {
        EVP_PKEY* elsewhere = EVP_RSA_gen(2048);
        publicKey.reset(elsewhere);
    }
    if (!publicKey)
        fail("no public key for " + identity.commonName);

    const std::string pem = TestPki::instance().issueClientFor(identity.commonName, publicKey.get(), identity.fromOtherCa);
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    if (cert == nullptr)
        fail("cannot read the certificate back");
    const int stored = PKCS11_store_certificate(slot->token, cert, keyLabel.data(), id, sizeof id, nullptr);
    X509_free(cert);
    if (stored != 0)
        fail("cannot store the certificate on " + label);
}

} // namespace testsupport
