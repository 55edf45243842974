// The software certificate store over a directory of PEM files made at test time.

#include "SoftwareCertificateStore.h"
#include "TestTls.h"
#include "Utf.h"
#include "platform/ErrorCodes.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace platform;
using testsupport::TestPki;
using testsupport::TlsIdentity;

namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Client identities issued once per program by the test CA ("Orv Test CA").
struct Identities {
    // The expired identity's validity window lies wholly in the past and the future one's wholly
    // ahead; the validity test relies on both.
    TlsIdentity one = TestPki::instance().issue("client-one", "Client One", {});
    TlsIdentity two = TestPki::instance().issue("client-two", "Client Two", {});
    TlsIdentity expired = TestPki::instance().issue("client-old", "Client Old", {}, -10, -1);
    TlsIdentity future = TestPki::instance().issue("client-new", "Client New", {}, 1, 30);

    // A function-local static, so the four identities are issued once, on first use, and shared by
    // every test.
    static const Identities& get()
    {
        static const Identities identities;
        return identities;
    }
};

// The key of `identity` re-encoded as an encrypted PKCS#8 file.
std::string encryptedKey(const TlsIdentity& identity)
{
    // Returns an empty string if the key file cannot be opened, read or re-encoded.
    FILE* in = std::fopen(identity.keyFile.c_str(), "r");
    if (in == nullptr)
        return {};
    // No passphrase callback is given, so the key file as issued must be unencrypted.
    EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
    std::fclose(in);
    BIO* bio = BIO_new(BIO_s_mem());
    // `sizeof passphrase - 1` leaves out the terminator, so the 13 visible characters are the
    // passphrase.
    const char passphrase[] = "correct horse";
    std::string out;
    if (key != nullptr && bio != nullptr
        && PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), passphrase, sizeof passphrase - 1, nullptr,
                                         nullptr)
               == 1) {
        char* data = nullptr;
        // The pointer refers into the memory BIO's own buffer, so the bytes are copied out before
        // `BIO_free`.
        const long size = BIO_get_mem_data(bio, &data);
        out.assign(data, static_cast<std::size_t>(size));
    }
    BIO_free(bio);
    EVP_PKEY_free(key);
    return out;
}

// Gives each test its own fresh temporary directory and removes it, with everything in it,
// afterwards.
class StoreDirectory : public ::testing::Test {
protected:
    void SetUp() override
    {
        // `mkdtemp` replaces the X's in place, hence the writable `pattern.data()`; a null result
        // fails the test before any file is written.
        std::string pattern = (fs::temp_directory_path() / "orv-certs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    void put(const std::string& name, const std::string& content) const
    {
        // The temporary stream is closed at the end of the statement, so the bytes are on disk
        // before the next `find`.
        std::ofstream(m_dir / name, std::ios::binary) << content;
    }

    std::vector<CertificatePtr> find(const std::u16string& issuer, bool hardwareOnly = false) const
    {
        // A new store per call, so each search sees the directory as it stands right now.
        return SoftwareCertificateStore(m_dir.string()).FindAll(CertificateQuery{issuer, hardwareOnly});
    }

    fs::path m_dir;
};

TEST_F(StoreDirectory, IssuerMatchesByCommonNameOrDistinguishedNameIgnoringCase)
{
    const Identities& ids = Identities::get();
    put("one.pem", readFile(ids.one.certFile));
    put("one-key.pem", readFile(ids.one.keyFile));

    // The issuer matches by common name or by distinguished name, ignoring case; an empty issuer
    // matches any certificate, here the only one.
    for (const std::u16string issuer : {u"Orv Test CA", u"orv test ca", u"CN=Orv Test CA", u""}) {
        SCOPED_TRACE(u8(issuer));
        const auto found = find(issuer);
        ASSERT_EQ(found.size(), 1u);
        const Certificate& c = *found[0];
        EXPECT_EQ(u8(c.Subject), "Client One");
        EXPECT_EQ(u8(c.Issuer), "Orv Test CA");
        EXPECT_EQ(u8(c.IssuerDistinguishedName), "CN=Orv Test CA");
        // The paths handed back are full paths inside the directory, one for the certificate and
        // one for the key.
        EXPECT_EQ(c.CertificateFile, (m_dir / "one.pem").string());
        EXPECT_EQ(c.PrivateKeyFile, (m_dir / "one-key.pem").string());
        EXPECT_TRUE(c.HasPrivateKey);
        EXPECT_FALSE(c.IsStronglyProtected);
        EXPECT_FALSE(c.IsHardwareBacked);
        EXPECT_EQ(c.Thumbprint.size(), 40u);
    }
    // Near misses: a prefix, a trailing space and the subject's name. They show the match is on
    // the whole issuer string and never on the subject.
    for (const std::u16string issuer : {u"Unrelated Test CA", u"Orv Test", u"Orv Test CA ", u"Client One"}) {
        SCOPED_TRACE(u8(issuer));
        EXPECT_TRUE(find(issuer).empty());
    }
}

TEST_F(StoreDirectory, KeyIsTakenFromTheFileOrBesideItAndMustBelongToTheCertificate)
{
    const Identities& ids = Identities::get();
    const std::string certOne = readFile(ids.one.certFile);
    const std::string keyOne = readFile(ids.one.keyFile);
    const std::string keyTwo = readFile(ids.two.keyFile);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::size_t entries;
        bool hasKey;
        const char* keyFile;
        bool stronglyProtected;
    } cases[] = {
        {"no key at all", {{"c.pem", certOne}}, 1, false, "", false},
        {"key in the same file", {{"c.pem", certOne + keyOne}}, 1, true, "c.pem", false},
        {"key in stem.key", {{"c.crt", certOne}, {"c.key", keyOne}}, 1, true, "c.key", false},
        {"key in stem-key.pem", {{"c.pem", certOne}, {"c-key.pem", keyOne}}, 1, true, "c-key.pem", false},
        {"another certificate's key", {{"c.pem", certOne}, {"c-key.pem", keyTwo}}, 1, false, "", false},
        {"wrong key first, right key next", {{"c.pem", certOne + keyTwo}, {"c.key", keyOne}}, 1, true, "c.key", false},
        {"encrypted key", {{"c.pem", certOne}, {"c.key", encryptedKey(ids.one)}}, 1, true, "c.key", true},
        {"only a key file", {{"c-key.pem", keyOne}}, 0, false, "", false},
    };
    // The directory is emptied before each case, so no file from an earlier case can supply a key.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& entry : fs::directory_iterator(m_dir))
            fs::remove(entry.path());
        for (const auto& [name, content] : c.files)
            put(name, content);
        const auto found = find(u"Orv Test CA");
        ASSERT_EQ(found.size(), c.entries);
        // A key without a certificate gives no entry, so there is nothing further to check.
        if (c.entries == 0)
            continue;
        EXPECT_EQ(found[0]->HasPrivateKey, c.hasKey);
        // When no key belonging to the certificate was found, the key path is empty as well.
        EXPECT_EQ(found[0]->PrivateKeyFile, c.hasKey ? (m_dir / c.keyFile).string() : std::string());
        EXPECT_EQ(found[0]->IsStronglyProtected, c.stronglyProtected);
    }
}

TEST_F(StoreDirectory, CertificatesOutsideTheirValidityAreSkipped)
{
    const Identities& ids = Identities::get();
    put("a-expired.pem", readFile(ids.expired.certFile) + readFile(ids.expired.keyFile));
    put("b-future.pem", readFile(ids.future.certFile) + readFile(ids.future.keyFile));
    // Both certificates lie outside their validity and are dropped, even with their keys beside
    // them; only adding a valid one makes the search return anything.
    EXPECT_TRUE(find(u"Orv Test CA").empty());
    put("c-valid.pem", readFile(ids.two.certFile) + readFile(ids.two.keyFile));
    const auto found = find(u"Orv Test CA");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(u8(found[0]->Subject), "Client Two");
}

TEST_F(StoreDirectory, ResultsComeInFileNameOrderAndHardwareOnlyFindsNone)
{
    const Identities& ids = Identities::get();
    put("b.pem", readFile(ids.one.certFile) + readFile(ids.one.keyFile));
    put("a.pem", readFile(ids.two.certFile) + readFile(ids.two.keyFile));
    // A non-PEM file and a PEM block that does not decode are passed over without failing the
    // search.
    put("notes.txt", "not a certificate");
    put("garbage.pem", "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
    const auto found = find(u"Orv Test CA");
    ASSERT_EQ(found.size(), 2u);
    // "a.pem" comes first although it was written second: results follow file-name order, not the
    // order the files were written.
    EXPECT_EQ(u8(found[0]->Subject), "Client Two");
    EXPECT_EQ(u8(found[1]->Subject), "Client One");
    EXPECT_NE(found[0]->Thumbprint, found[1]->Thumbprint);

    // This store holds no hardware-backed certificates, so asking for hardware only finds none,
    // even with the match-all empty issuer.
    EXPECT_TRUE(find(u"Orv Test CA", true).empty());
    EXPECT_TRUE(find(u"", true).empty());
}

TEST_F(StoreDirectory, MissingDirectoryHoldsNothingAndAFileInsteadOfADirectoryFails)
{
    // A directory that does not exist is treated as empty, not as an error.
    EXPECT_TRUE(SoftwareCertificateStore((m_dir / "absent").string()).FindAll({u"Orv Test CA", false}).empty());
    put("plain-file", "x");
    try {
        SoftwareCertificateStore((m_dir / "plain-file").string()).FindAll({u"Orv Test CA", false});
        ADD_FAILURE() << "listing a file as a directory did not fail";
    } catch (const PlatformException& e) {
        // A path that exists but is a file cannot be listed, and that does fail, with E_FAIL_HR
        // and a message naming the directory listing.
        EXPECT_EQ(e.code(), E_FAIL_HR);
        EXPECT_NE(u8(e.message()).find("Cannot list the certificate directory"), std::string::npos);
    }
}

} // namespace
