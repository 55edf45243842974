/*
 * Builds SoftHSM2 tokens for tests. SoftTokens points SOFTHSM2_CONF at a token directory of its
 * own while it lives and restores the previous value afterwards. createToken initialises a free
 * slot with a fixed security officer PIN and then sets the user PIN. addIdentity either generates
 * an RSA key on the token through libp11, or makes one with OpenSSL and writes it through raw
 * PKCS#11 calls loaded with p11-kit. It then asks the test PKI for a client certificate for the
 * public key and stores that on the token. Each step that loads the module first unloads the copy
 * held by the code under test. Failures throw std::runtime_error.
 */
#include "SoftTokens.h"

#include "TestTls.h"
#include "TokenCertificateStore.h"

#include <libp11.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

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
    // The OpenSSL error queue is emptied so that errors left by a failed libp11 call do not show
    // up in later code that reads the queue.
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
        // The slots are listed at once, so freeSlot and slotOf work right after construction.
        enumerate();
    }
    ~Module()
    {
        // Slots are released before the context that produced them is unloaded and freed.
        release();
        PKCS11_CTX_unload(m_ctx);
        PKCS11_CTX_free(m_ctx);
    }
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    void enumerate()
    {
        // The old slot list is dropped before listing again, so a token initialised since the last
        // listing is seen with its new label and state.
        release();
        if (PKCS11_enumerate_slots(m_ctx, &m_slots, &m_count) != 0)
            fail("cannot list the slots");
    }

    PKCS11_SLOT* freeSlot()
    {
        for (unsigned int i = 0; i < m_count; ++i) {
            // A free slot holds a token that is present but not yet initialised; the first such
            // slot is used.
            if (m_slots[i].token != nullptr && !m_slots[i].token->initialized)
                return &m_slots[i];
        }
        fail("no free slot");
    }

    PKCS11_SLOT* slotOf(const std::string& label)
    {
        for (unsigned int i = 0; i < m_count; ++i) {
            const PKCS11_TOKEN* token = m_slots[i].token;
            // Only initialised tokens are matched, by exact label, and the first match wins.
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

// The security officer PIN shared by every token made here; createToken uses it to initialise the
// token and to log in and set the user PIN.
constexpr const char* kSoPin = "87654321";

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The big-endian bytes of one of the key's numbers.
std::vector<unsigned char> numberOf(const EVP_PKEY* key, const char* name)
{
    BIGNUM* n = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &n) != 1)
        fail(std::string("no ") + name + " in the key");
    // BN_num_bytes gives the minimal length, so there are no leading zero bytes. For example, the
    // public exponent 65537 becomes the 3 bytes 01 00 01.
    std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, bytes.data());
    BN_free(n);
    return bytes;
}

// Writes an RSA key made here to the token through the module itself: libp11 marks every private
// key it stores as private, and cannot leave the public key out of a pair it generates.
void writeKey(const std::string& label, const std::string& pin, const EVP_PKEY* key, unsigned char id,
              bool publicKeyObject, bool listedLocked)
{
    platform::unloadTokenModules();
    CK_FUNCTION_LIST* module = p11_kit_module_load(SoftTokens::modulePath().c_str(), 0);
    if (module == nullptr || p11_kit_module_initialize(module) != CKR_OK)
        fail("cannot load the module");
    // problem holds the first failure, so the session and the module are shut down before fail
    // throws.
    std::string problem;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_SLOT_ID slots[16];
    CK_ULONG slotCount = 16;
    std::string padded = label;
    // PKCS#11 token labels are 32 blank-padded bytes. The label is padded to compare byte for byte
    // with info.label, and a longer label is cut to its first 32 bytes.
    padded.resize(32, ' ');
    // CK_TRUE lists only slots with a token present. A failed listing counts as no slots.
    if (module->C_GetSlotList(CK_TRUE, slots, &slotCount) != CKR_OK)
        slotCount = 0;
    // The search stops at the first slot whose label matches and whose read-write session opens. A
    // match whose session fails to open is skipped and the search goes on.
    for (CK_ULONG i = 0; i < slotCount && session == CK_INVALID_HANDLE; ++i) {
        CK_TOKEN_INFO info;
        if (module->C_GetTokenInfo(slots[i], &info) == CKR_OK
            && padded.compare(0, 32, reinterpret_cast<const char*>(info.label), 32) == 0
            && module->C_OpenSession(slots[i], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
            session = CK_INVALID_HANDLE;
    }
    if (session == CK_INVALID_HANDLE) {
        problem = "no token " + label;
    } else if (module->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                               pin.size())
               != CKR_OK) {
        problem = "cannot log in to " + label;
    } else {
        std::vector<unsigned char> n = numberOf(key, OSSL_PKEY_PARAM_RSA_N);
        std::vector<unsigned char> e = numberOf(key, OSSL_PKEY_PARAM_RSA_E);
        std::vector<unsigned char> d = numberOf(key, OSSL_PKEY_PARAM_RSA_D);
        std::vector<unsigned char> p = numberOf(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
        std::vector<unsigned char> q = numberOf(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
        std::vector<unsigned char> dp = numberOf(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
        std::vector<unsigned char> dq = numberOf(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
        std::vector<unsigned char> qi = numberOf(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
        CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
        CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
        CK_KEY_TYPE rsa = CKK_RSA;
        CK_BBOOL yes = CK_TRUE;
        // CKA_PRIVATE false lets the private key be listed before login; true hides it until the
        // PIN is given.
        CK_BBOOL hidden = listedLocked ? CK_FALSE : CK_TRUE;
        CK_BBOOL no = CK_FALSE;
        // CK_ATTRIBUTE takes a non-const pointer, so const is cast away. The values all live in
        // this block and outlast both C_CreateObject calls.
        auto attribute = [](CK_ATTRIBUTE_TYPE type, auto* value, std::size_t size) {
            return CK_ATTRIBUTE{type, const_cast<void*>(static_cast<const void*>(value)), size};
        };
        auto bytes = [&](CK_ATTRIBUTE_TYPE type, const std::vector<unsigned char>& v) {
            return attribute(type, v.data(), v.size());
        };
        // The private key carries the full CRT set and shares CKA_ID with the public object.
        // CKA_SENSITIVE keeps its secret parts from being read back.
        std::vector<CK_ATTRIBUTE> privateKey = {
            attribute(CKA_CLASS, &privateClass, sizeof privateClass), attribute(CKA_KEY_TYPE, &rsa, sizeof rsa),
            attribute(CKA_TOKEN, &yes, sizeof yes), attribute(CKA_PRIVATE, &hidden, sizeof hidden),
            attribute(CKA_SENSITIVE, &yes, sizeof yes), attribute(CKA_SIGN, &yes, sizeof yes),
            attribute(CKA_ID, &id, 1), bytes(CKA_MODULUS, n), bytes(CKA_PUBLIC_EXPONENT, e),
            bytes(CKA_PRIVATE_EXPONENT, d), bytes(CKA_PRIME_1, p), bytes(CKA_PRIME_2, q), bytes(CKA_EXPONENT_1, dp),
            bytes(CKA_EXPONENT_2, dq), bytes(CKA_COEFFICIENT, qi)};
        std::vector<CK_ATTRIBUTE> publicKey = {
            attribute(CKA_CLASS, &publicClass, sizeof publicClass), attribute(CKA_KEY_TYPE, &rsa, sizeof rsa),
            attribute(CKA_TOKEN, &yes, sizeof yes), attribute(CKA_PRIVATE, &no, sizeof no),
            attribute(CKA_VERIFY, &yes, sizeof yes), attribute(CKA_ID, &id, 1), bytes(CKA_MODULUS, n),
            bytes(CKA_PUBLIC_EXPONENT, e)};
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        if (module->C_CreateObject(session, privateKey.data(), privateKey.size(), &object) != CKR_OK)
            problem = "cannot write the private key to " + label;
        else if (publicKeyObject
                 && module->C_CreateObject(session, publicKey.data(), publicKey.size(), &object) != CKR_OK)
            problem = "cannot write the public key to " + label;
        // The secret exponent and primes are overwritten before their vectors are freed.
        OPENSSL_cleanse(d.data(), d.size());
        OPENSSL_cleanse(p.data(), p.size());
        OPENSSL_cleanse(q.data(), q.size());
    }
    // The session is closed and the module finalised and released on every path, including failed
    // ones, before any pending failure is thrown.
    if (session != CK_INVALID_HANDLE)
        module->C_CloseSession(session);
    p11_kit_module_finalize(module);
    p11_kit_module_release(module);
    if (!problem.empty())
        fail(problem);
}

} // namespace

// The path is worked out once per process and cached. It is the first module registered with
// p11-kit whose path contains libsofthsm2, else the first fall-back file that exists, else empty.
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
    // This overload throws std::filesystem::error when the directory cannot be made.
    std::filesystem::create_directory(m_directory + "/tokens");
    const std::string conf = m_directory + "/softhsm2.conf";
    // The token directory lies inside m_directory, so the destructor's remove_all deletes every
    // token made here.
    std::ofstream(conf) << "directories.tokendir = " << m_directory << "/tokens\n"
                        << "objectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n";
    if (const char* previous = std::getenv("SOFTHSM2_CONF")) {
        m_hadConf = true;
        m_previousConf = previous;
    }
    // The module is unloaded before SOFTHSM2_CONF changes, so the next load reads the new
    // configuration.
    platform::unloadTokenModules();
    ::setenv("SOFTHSM2_CONF", conf.c_str(), 1);
}

SoftTokens::~SoftTokens()
{
    // No loaded copy of the module is left using the token files when the variable is restored and
    // the directory removed.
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
    // Constructing Module unloads the copy held by the code under test and lists the slots.
    Module module;
    PKCS11_SLOT* slot = module.freeSlot();
    // The module reads a label as 32 bytes padded with blanks; libp11 passes it on as given.
    if (label.size() > 32)
        fail("a token label has at most 32 bytes: " + label);
    std::string padded = label;
    padded.resize(32, ' ');
    // Once initialised, the token moves from free to labelled. The slot list is therefore read
    // again and the slot looked up by label before the PIN is set.
    if (PKCS11_init_token(slot->token, kSoPin, padded.c_str()) != 0)
        fail("cannot initialise token " + label);
    module.enumerate();
    slot = module.slotOf(label);
    // Opens a read-write session (1), logs in as security officer (1) and sets the user PIN.
    if (PKCS11_open_session(slot, 1) != 0 || PKCS11_login(slot, 1, kSoPin) != 0
        || PKCS11_init_pin(slot->token, pin.c_str()) != 0)
        fail("cannot set the PIN of " + label);
}

void SoftTokens::addIdentity(const std::string& label, const std::string& pin, const Identity& identity)
{
    // A keyId of 0 means the key uses the certificate's id. With id 1 and keyId 2, the key gets id
    // 2 and the certificate id 1, so they no longer share an id.
    unsigned char keyId[] = {identity.keyId != 0 ? identity.keyId : identity.id};
    // Only the plain case is generated on the token: a key with a public object that is hidden
    // until login. Every other case gets an OpenSSL key, which is written to the token only when
    // keyOnToken is set. Otherwise the key only serves to make the certificate.
    const bool generatedOnToken = identity.keyOnToken && identity.publicKeyObject && !identity.keyListedLocked;
    KeyPtr publicKey(nullptr, EVP_PKEY_free);
    if (!generatedOnToken) {
        publicKey.reset(EVP_RSA_gen(2048));
        if (!publicKey)
            fail("cannot make a key for " + identity.commonName);
        if (identity.keyOnToken)
            writeKey(label, pin, publicKey.get(), keyId[0], identity.publicKeyObject, identity.keyListedLocked);
    }

    // The module is opened only after writeKey, because writeKey loads, finalises and releases its
    // own copy. The login is as user (0) with the given PIN.
    Module module;
    PKCS11_SLOT* slot = module.slotOf(label);
    if (PKCS11_open_session(slot, 1) != 0 || PKCS11_login(slot, 0, pin.c_str()) != 0)
        fail("cannot log in to " + label);
    unsigned char id[] = {identity.id};
    std::string keyLabel = identity.commonName;
    if (generatedOnToken) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        // The one key generation call of this libp11 version.
        if (PKCS11_generate_key(slot->token, EVP_PKEY_RSA, 2048, keyLabel.data(), keyId, sizeof keyId) != 0)
            fail("cannot generate a key on " + label);
#pragma GCC diagnostic pop
        PKCS11_KEY* keys = nullptr;
        unsigned int count = 0;
        if (PKCS11_enumerate_public_keys(slot->token, &keys, &count) != 0)
            fail("cannot list the public keys of " + label);
        // The first public key whose one-byte id equals keyId is taken. The new EVP_PKEY is owned
        // by publicKey.
        for (unsigned int i = 0; i < count && !publicKey; ++i) {
            if (keys[i].id_len == 1 && keys[i].id[0] == keyId[0])
                publicKey.reset(PKCS11_get_public_key(&keys[i]));
        }
    }
    if (!publicKey)
        fail("no public key for " + identity.commonName);

    // The PEM returned by the test PKI is parsed back into an X509, because libp11 stores
    // certificate objects.
    const std::string pem = TestPki::instance().issueClientFor(identity.commonName, publicKey.get(), identity.fromOtherCa);
    BIO* in = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    if (cert == nullptr)
        fail("cannot read the certificate back");
    // The certificate is stored under identity.id, not keyId, and labelled with the common name.
    const int stored = PKCS11_store_certificate(slot->token, cert, keyLabel.data(), id, sizeof id, nullptr);
    X509_free(cert);
    if (stored != 0)
        fail("cannot store the certificate on " + label);
}

} // namespace testsupport
