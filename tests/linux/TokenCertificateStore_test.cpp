// Client certificates on SoftHSM2 tokens made at test time (keys generated on the token or written
// to it, certificates from the test CA): what the stores find and pick, the key of a certificate
// however the token keeps it, the PIN, a blocked token, and a signature made on the token with the
// key that never leaves it.

#include "CombinedCertificateStore.h"
#include "CredentialHandler.h"
#include "SoftTokens.h"
#include "TestTls.h"
#include "TokenCertificateStore.h"
#include "Utf.h"

#include "platform/ErrorCodes.h"
#include "platform/VpnCredential.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace {

using platform::CertificatePtr;
using testsupport::SoftTokens;
using testsupport::TestPki;

// The same label, PIN and CA name are used to build the tokens and to check StoreName and Issuer.
constexpr const char* kToken = "orv-card";
constexpr const char* kPin = "735194";
constexpr const char* kCaName = "Orv Test CA";

#ifndef ORV_LOCKING_TOKEN_MODULE
// Empty when the build does not define it, in which case ThreeWrongPinsBlockTheToken is skipped.
#define ORV_LOCKING_TOKEN_MODULE ""
#endif

// m_tokens is an optional so that it is built only after the skip check, and so that per-case
// loops can reset it and start over.
class TokenStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (SoftTokens::modulePath().empty())
            GTEST_SKIP() << "softhsm2 is not installed (scripts/bootstrap installs it)";
        m_tokens.emplace();
        m_softwareDir = m_tokens->directory() + "/software";
        std::filesystem::create_directory(m_softwareDir);
    }

    // The test CA's software client certificate, with its key, in the software directory.
    void addSoftwareClient()
    {
        // Copies the test CA's client certificate and key into the software directory as
        // client.pem and client.key.
        const testsupport::TlsIdentity& client = TestPki::instance().client();
        std::filesystem::copy_file(client.certFile, m_softwareDir + "/client.pem");
        std::filesystem::copy_file(client.keyFile, m_softwareDir + "/client.key");
    }

    // Each call builds a new store over the software directory and one token module, by default
    // the SoftHSM2 module.
    std::unique_ptr<platform::CertificateStore> stores(const std::string& module = SoftTokens::modulePath())
    {
        return platform::makeClientCertificateStore(m_softwareDir, {module});
    }

    // Returns the first entry whose Subject matches exactly, or null if none does.
    static CertificatePtr entryNamed(const std::vector<CertificatePtr>& entries, const std::u16string& subject)
    {
        for (const CertificatePtr& c : entries)
            if (c->Subject == subject)
                return c;
        return nullptr;
    }

    std::optional<SoftTokens> m_tokens;
    std::string m_softwareDir;
};

TEST_F(TokenStore, TokenCertificatesAreListedWithTheirKeysOnly)
{
    m_tokens->createToken(kToken, kPin);
    // The identity fields follow the order listed in the private-key test: name, id, other CA, key
    // on the token, and so on. Here both identities come from the test CA, and only "Card User"
    // has its key on the token.
    m_tokens->addIdentity(kToken, kPin, {"Card User", 1, false, true});
    m_tokens->addIdentity(kToken, kPin, {"Keyless Card", 2, false, false});
    addSoftwareClient();

    const std::vector<CertificatePtr> all = stores()->FindAll({});
    ASSERT_EQ(all.size(), 3u);
    const CertificatePtr card = entryNamed(all, u"Card User");
    const CertificatePtr keyless = entryNamed(all, u"Keyless Card");
    const CertificatePtr software = entryNamed(all, u"Orv Test Client");
    ASSERT_TRUE(card && keyless && software);

    EXPECT_TRUE(card->IsHardwareBacked);
    EXPECT_TRUE(card->HasPrivateKey) << "the token's public key pairs it before login";
    EXPECT_TRUE(card->IsStronglyProtected);
    EXPECT_FALSE(card->IsKeyBlocked);
    EXPECT_EQ(u8(card->StoreName), kToken);
    EXPECT_EQ(u8(card->Issuer), kCaName);
    // Both the certificate and the key are token references, and the key reference selects a
    // private key object.
    EXPECT_TRUE(platform::isTokenReference(card->CertificateFile));
    EXPECT_TRUE(platform::isTokenReference(card->PrivateKeyFile));
    EXPECT_NE(card->PrivateKeyFile.find("type=private"), std::string::npos);

    // The key was seen before login, so it is not reported as behind the PIN.
    EXPECT_FALSE(card->KeyBehindPin);

    EXPECT_TRUE(keyless->IsHardwareBacked);
    EXPECT_FALSE(keyless->HasPrivateKey);
    EXPECT_TRUE(keyless->KeyBehindPin) << "the locked token may hide its key";
    EXPECT_TRUE(keyless->PrivateKeyFile.empty());

    EXPECT_FALSE(software->IsHardwareBacked);
    EXPECT_EQ(u8(software->StoreName), "software");

    // Hardware-only leaves the software one out.
    platform::CertificateQuery hardware;
    // HardwareOnly drops the software certificate and leaves the two token entries.
    hardware.HardwareOnly = true;
    EXPECT_EQ(stores()->FindAll(hardware).size(), 2u);

    // Once the token is open, what it does not show is not there.
    ASSERT_NO_THROW(stores()->UnlockKey(card, platform::SecretText(std::u16string(UString::fromUtf8(kPin).view()))));
    const CertificatePtr keylessOpen = entryNamed(stores()->FindAll({}), u"Keyless Card");
    ASSERT_NE(keylessOpen, nullptr);
    EXPECT_FALSE(keylessOpen->HasPrivateKey);
    EXPECT_FALSE(keylessOpen->KeyBehindPin);
    EXPECT_FALSE(keylessOpen->IsStronglyProtected);
}

// expectedSmartCard is checked only when a certificate is expected.
struct PickCase {
    const char* name;
    bool cardOnToken;         // "Card User" from the test CA, key on the token
    bool keylessCardOnToken;  // "Keyless Card" from the test CA, no key on the token
    bool softwareClient;      // "Orv Test Client" from the test CA, in software
    const char* issuer;
    const char* expectedSubject; // null: none
    bool expectedSmartCard;
};

TEST_F(TokenStore, SelectionPrefersTheTokenAndSkipsCertificatesWithoutKeys)
{
    const PickCase cases[] = {
        {"token wins over software of the same issuer", true, true, true, kCaName, "Card User", true},
        {"token certificate without its key is skipped for software", false, true, true, kCaName, "Orv Test Client",
         false},
        {"only a token certificate whose key may be behind the PIN", false, true, false, kCaName, "Keyless Card",
         true},
        {"other issuer", true, false, true, "Unrelated Test CA", nullptr, false},
    };
    for (const PickCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new SoftTokens, a new token and an empty software directory, so
        // nothing carries over from the previous case.
        m_tokens.reset();
        m_tokens.emplace();
        m_softwareDir = m_tokens->directory() + "/software";
        std::filesystem::create_directory(m_softwareDir);
        m_tokens->createToken(kToken, kPin);
        if (c.keylessCardOnToken)
            m_tokens->addIdentity(kToken, kPin, {"Keyless Card", 2, false, false});
        if (c.cardOnToken)
            m_tokens->addIdentity(kToken, kPin, {"Card User", 1, false, true});
        if (c.softwareClient)
            addSoftwareClient();

        // Starts from the opposite of the expected value, so the later check shows that
        // selectCertificate set the flag rather than leaving it as it was.
        bool fromSmartCard = !c.expectedSmartCard;
        const CertificatePtr picked
            = OrvVpnPluginAppBg::selectCertificate(*stores(), UString::fromUtf8(c.issuer), fromSmartCard);
        if (c.expectedSubject == nullptr) {
            EXPECT_EQ(picked, nullptr);
        } else {
            ASSERT_NE(picked, nullptr);
            EXPECT_EQ(u8(picked->Subject), c.expectedSubject);
            EXPECT_EQ(fromSmartCard, c.expectedSmartCard);
        }
    }
}

// Signs with the token key and checks the signature with the certificate's public key.
bool signsForItsCertificate(const platform::TokenKey& identity)
{
    // sizeof includes the terminating NUL. Signing and verifying both use the same length.
    const unsigned char message[] = "handshake transcript";
    // EVP_DigestSign is called twice: first with a null buffer, which returns the maximum length,
    // then again to write the signature and set length to its real size.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sign(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t length = 0;
    if (EVP_DigestSignInit(sign.get(), nullptr, EVP_sha256(), nullptr, identity.key) != 1
        || EVP_DigestSign(sign.get(), nullptr, &length, message, sizeof message) != 1)
        return false;
    std::string signature(length, '\0');
    if (EVP_DigestSign(sign.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, message, sizeof message)
        != 1)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> verify(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // get0 returns a pointer owned by the certificate, so it is not freed here.
    EVP_PKEY* publicKey = X509_get0_pubkey(identity.certificate);
    // True only if the signature made with the token key verifies under the certificate's public
    // key, which shows the key belongs to that certificate.
    return EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, publicKey) == 1
           && EVP_DigestVerify(verify.get(), reinterpret_cast<const unsigned char*>(signature.data()), length, message,
                               sizeof message)
                  == 1;
}

// Returns the exception's code, or 0 when the unlock succeeds. On success it also hands the
// returned certificate back through unlocked when the caller asks for it.
platform::HResult unlockFailure(const platform::CertificateStore& store, const CertificatePtr& certificate,
                                const char* pin, CertificatePtr* unlocked = nullptr)
{
    try {
        const CertificatePtr answered
            = store.UnlockKey(certificate, platform::SecretText(std::u16string(UString::fromUtf8(pin).view())));
        if (unlocked != nullptr)
            *unlocked = answered;
    } catch (const platform::PlatformException& e) {
        return e.code();
    }
    return 0;
}

// keyIdInReference is the text expected in PrivateKeyFile after unlock. The id byte is
// percent-encoded, for example id 9 gives "id=%09;".
struct KeptKeyCase {
    const char* name;
    SoftTokens::Identity card;                  // "Card User"
    std::optional<SoftTokens::Identity> other;  // another certificate and key on the token
    bool listedWithKey;
    bool listedBehindPin;
    const char* keyIdInReference;               // the key's id as the reference encodes it; null: no key
};

TEST_F(TokenStore, PrivateKeyIsFoundByItsIdOrByTheCertificatesKeyWithoutAPublicKeyObject)
{
    // Identity: name, id, other CA, key on the token, public key object, key id, listed while locked.
    const KeptKeyCase cases[] = {
        {"public key object beside the private key", {"Card User", 1}, std::nullopt, true, false, "id=%01;"},
        {"private key alone, under the certificate's id", {"Card User", 1, false, true, false, 0, true}, std::nullopt,
         true, false, "id=%01;"},
        {"private key alone, under another id", {"Card User", 1, false, true, false, 9, true}, std::nullopt, true,
         false, "id=%09;"},
        {"public key object and private key under another id", {"Card User", 1, false, true, true, 9, false},
         std::nullopt, true, false, "id=%09;"},
        {"private key alone and hidden until the PIN", {"Card User", 1, false, true, false, 0, false}, std::nullopt,
         false, true, "id=%01;"},
        {"private key alone and hidden until the PIN, under another id", {"Card User", 1, false, true, false, 9, false},
         std::nullopt, false, true, "id=%09;"},
        {"only another certificate's private key", {"Card User", 1, false, false},
         SoftTokens::Identity{"Other User", 2, false, true, false, 0, true}, false, true, nullptr},
        {"only another certificate's private key, hidden until the PIN", {"Card User", 1, false, false},
         SoftTokens::Identity{"Other User", 2, false, true, false, 0, false}, false, true, nullptr},
    };
    for (const KeptKeyCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_tokens.reset();
        m_tokens.emplace();
        m_softwareDir = m_tokens->directory() + "/software";
        std::filesystem::create_directory(m_softwareDir);
        m_tokens->createToken(kToken, kPin);
        m_tokens->addIdentity(kToken, kPin, c.card);
        if (c.other)
            m_tokens->addIdentity(kToken, kPin, *c.other);

        // The same store object does both the listing and the unlock.
        const auto store = stores();
        const CertificatePtr card = entryNamed(store->FindAll({}), u"Card User");
        ASSERT_NE(card, nullptr);
        EXPECT_EQ(card->HasPrivateKey, c.listedWithKey);
        EXPECT_EQ(card->KeyBehindPin, c.listedBehindPin);
        EXPECT_TRUE(card->IsStronglyProtected);
        // PrivateKeyFile is empty exactly when the entry is listed without a key.
        EXPECT_EQ(card->PrivateKeyFile.empty(), !c.listedWithKey);

        CertificatePtr unlocked;
        const platform::HResult failure = unlockFailure(*store, card, kPin, &unlocked);
        if (c.keyIdInReference == nullptr) {
            // No key of this certificate exists even after login, so the unlock fails with
            // NTE_NO_KEY_HR and a new listing shows the token locked again.
            EXPECT_EQ(failure, platform::NTE_NO_KEY_HR);
            // The PIN was of no use: the token is locked again.
            const CertificatePtr again = entryNamed(store->FindAll({}), u"Card User");
            ASSERT_NE(again, nullptr);
            EXPECT_TRUE(again->IsStronglyProtected);
            EXPECT_TRUE(again->KeyBehindPin);
            continue;
        }
        ASSERT_EQ(failure, 0);
        ASSERT_NE(unlocked, nullptr);
        if (c.listedWithKey) {
            // When the key was visible before the PIN, unlock returns the same entry object.
            EXPECT_EQ(unlocked, card) << "a key seen before the PIN is the one presented";
        }
        EXPECT_TRUE(unlocked->HasPrivateKey);
        EXPECT_FALSE(unlocked->KeyBehindPin);
        // The certificate reference stays the same. Only the key reference gains the key's id.
        EXPECT_EQ(unlocked->CertificateFile, card->CertificateFile);
        EXPECT_NE(unlocked->PrivateKeyFile.find(c.keyIdInReference), std::string::npos) << unlocked->PrivateKeyFile;

        // The key found is the certificate's: it signs on the token.
        const std::shared_ptr<const platform::TokenKey> identity
            = platform::openTokenKey(unlocked->CertificateFile, unlocked->PrivateKeyFile);
        ASSERT_NE(identity, nullptr);
        EXPECT_TRUE(signsForItsCertificate(*identity));
    }
}

TEST_F(TokenStore, WrongPinIsRefusedAndTheRightOneOpensTheKeyOnTheToken)
{
    // A label with the reference's own separators in it.
    constexpr const char* kOddLabel = "Orv Card;id=9?x&y 100%";
    m_tokens->createToken(kOddLabel, kPin);
    m_tokens->addIdentity(kOddLabel, kPin, {"Card User", 1, false, true});
    const auto store = stores();
    const std::vector<CertificatePtr> found = store->FindAll({});
    ASSERT_EQ(found.size(), 1u);
    const CertificatePtr card = found[0];

    // Before any PIN is entered, opening the key through its reference throws.
    EXPECT_THROW(platform::openTokenKey(card->CertificateFile, card->PrivateKeyFile), platform::PlatformException)
        << "a locked token gives no key";
    EXPECT_EQ(unlockFailure(*store, card, "000000"), platform::SCARD_W_WRONG_CHV_HR);
    EXPECT_EQ(unlockFailure(*store, card, kPin), 0);

    const std::shared_ptr<const platform::TokenKey> identity
        = platform::openTokenKey(card->CertificateFile, card->PrivateKeyFile);
    ASSERT_NE(identity, nullptr);
    EXPECT_EQ(identity->subject, "Card User");
    EXPECT_TRUE(signsForItsCertificate(*identity));
    // Once the right PIN has opened the token, a wrong PIN still returns 0, because the token
    // stays open for this process.
    EXPECT_EQ(unlockFailure(*store, card, "000000"), 0) << "an unlocked token stays open for this process";
}

TEST_F(TokenStore, ThreeWrongPinsBlockTheToken)
{
    // The locking module wraps SoftHSM2. Environment variables name the wrapped module and a state
    // file inside the token directory, and they must be set before the store loads the module.
    const std::string locking = ORV_LOCKING_TOKEN_MODULE;
    if (locking.empty() || !std::filesystem::exists(locking))
        GTEST_SKIP() << "the locking test module was not built";
    m_tokens->createToken(kToken, kPin);
    m_tokens->addIdentity(kToken, kPin, {"Card User", 1, false, true});
    const std::string state = m_tokens->directory() + "/wrong-pins";
    ::setenv("ORV_TEST_WRAPPED_MODULE", SoftTokens::modulePath().c_str(), 1);
    ::setenv("ORV_TEST_PIN_STATE", state.c_str(), 1);

    const auto store = stores(locking);
    std::vector<CertificatePtr> found = store->FindAll({});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_FALSE(found[0]->IsKeyBlocked);
    EXPECT_EQ(unlockFailure(*store, found[0], "000000"), platform::SCARD_W_WRONG_CHV_HR);
    EXPECT_EQ(unlockFailure(*store, found[0], "111111"), platform::SCARD_W_WRONG_CHV_HR);
    // The third wrong PIN reports the token blocked, and the right PIN after that is refused the
    // same way.
    EXPECT_EQ(unlockFailure(*store, found[0], "222222"), platform::SCARD_W_CHV_BLOCKED_HR);
    EXPECT_EQ(unlockFailure(*store, found[0], kPin), platform::SCARD_W_CHV_BLOCKED_HR) << "blocked stays blocked";

    // A later search (the module loaded afresh) shows the token blocked.
    platform::unloadTokenModules();
    found = store->FindAll({});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(found[0]->IsKeyBlocked);
    EXPECT_EQ(unlockFailure(*store, found[0], kPin), platform::SCARD_W_CHV_BLOCKED_HR);
    platform::unloadTokenModules();
    ::unsetenv("ORV_TEST_WRAPPED_MODULE");
    ::unsetenv("ORV_TEST_PIN_STATE");
}

// Module paths are separated by colons, and empty fields are dropped: "/a.so::/b.so:" gives
// {"/a.so", "/b.so"}. An empty string gives no modules, while nullptr asks for the registered
// modules, which must exclude p11-kit-trust.
TEST(TokenModules, SettingListsModulesAndEmptyMeansNone)
{
    EXPECT_EQ(platform::tokenModulesFromSetting(""), std::vector<std::string>{});
    EXPECT_EQ(platform::tokenModulesFromSetting("/a.so"), std::vector<std::string>{"/a.so"});
    EXPECT_EQ(platform::tokenModulesFromSetting("/a.so::/b.so:"), (std::vector<std::string>{"/a.so", "/b.so"}));
    for (const std::string& registered : platform::tokenModulesFromSetting(nullptr))
        EXPECT_EQ(registered.find("p11-kit-trust"), std::string::npos) << "trust modules hold CAs, not keys";
}

} // namespace
