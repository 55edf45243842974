// The process's trust stores: one per extra CA file, a failed load tried again, and the system's
// CAs found in a hashed directory only when a chain asks for them.

#include "TestTls.h"
#include "TrustStore.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;

// Returns the first PEM certificate in the file, or null when the file cannot be opened or parsed.
X509Ptr readCertificate(const std::string& file)
{
    std::FILE* f = std::fopen(file.c_str(), "r");
    if (!f)
        return X509Ptr(nullptr, X509_free);
    X509Ptr certificate(PEM_read_X509(f, nullptr, nullptr, nullptr), X509_free);
    std::fclose(f);
    return certificate;
}

// Verifies the leaf against the store alone, with no untrusted intermediates. A missing store or
// leaf gives false.
bool verifies(X509_STORE* store, const std::string& leafFile)
{
    X509Ptr leaf = readCertificate(leafFile);
    if (!store || !leaf)
        return false;
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    const bool ok = X509_STORE_CTX_init(context, store, leaf.get(), nullptr) == 1 && X509_verify_cert(context) == 1;
    X509_STORE_CTX_free(context);
    return ok;
}

// The wrapper frees with X509_STORE_free. The sharing check below relies on two calls for the same
// file returning the same pointer.
StorePtr trustStore(const std::string& extraCaFile, std::string& reason)
{
    return StorePtr(platform::sharedTrustStore(extraCaFile, reason), X509_STORE_free);
}

TEST(TrustStore, OneStorePerExtraFileAndAFailedLoadIsTriedAgain)
{
    const auto& pki = testsupport::TestPki::instance();
    const std::string lateFile = pki.directory() + "/trust-store-late-ca.pem";
    // The file is removed so the first load fails. Creating it afterwards shows that the failure
    // is not remembered for that path.
    std::filesystem::remove(lateFile);

    std::string reason;
    EXPECT_EQ(trustStore(lateFile, reason), nullptr);
    EXPECT_NE(reason.find("cannot load the CA file " + lateFile), std::string::npos) << reason;

    std::filesystem::copy_file(pki.caFile(), lateFile);
    reason.clear();
    const StorePtr first = trustStore(lateFile, reason);
    ASSERT_NE(first, nullptr) << reason;
    EXPECT_TRUE(verifies(first.get(), pki.server().certFile));
    EXPECT_FALSE(verifies(first.get(), pki.otherClient().certFile)) << "only the extra file's CA was added";

    const StorePtr again = trustStore(lateFile, reason);
    EXPECT_EQ(again.get(), first.get()) << "loaded once, shared";
    const StorePtr other = trustStore(pki.otherCaFile(), reason);
    ASSERT_NE(other, nullptr) << reason;
    EXPECT_NE(other.get(), first.get());
    EXPECT_TRUE(verifies(other.get(), pki.otherClient().certFile));
    EXPECT_FALSE(verifies(other.get(), pki.server().certFile));
}

TEST(TrustStore, SystemCasAreLookedUpInTheHashedDirectory)
{
    const auto& pki = testsupport::TestPki::instance();
    const std::filesystem::path dir = std::filesystem::path(pki.directory()) / "system-cas";
    std::filesystem::create_directories(dir);
    X509Ptr ca = readCertificate(pki.caFile());
    ASSERT_NE(ca, nullptr);
    char name[32];
    // The name is the CA subject hash as eight hex digits plus ".0", the form that a hashed
    // directory lookup expects.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca.get()));
    std::filesystem::copy_file(pki.caFile(), dir / name, std::filesystem::copy_options::overwrite_existing);
    ::setenv(X509_get_default_cert_dir_env(), dir.c_str(), 1);
    ::unsetenv(X509_get_default_cert_file_env());

    std::string reason;
    // An empty extra file asks for system CAs only. The certificate file variable was unset above,
    // so only the directory can supply them.
    const StorePtr store = trustStore("", reason);
    ::unsetenv(X509_get_default_cert_dir_env());
    // The directory variable is already unset, yet verification below still finds the CA, so the
    // store keeps the directory it was given.
    ASSERT_NE(store, nullptr) << reason;
    EXPECT_TRUE(verifies(store.get(), pki.server().certFile));
    EXPECT_FALSE(verifies(store.get(), pki.otherClient().certFile));
}

} // namespace
