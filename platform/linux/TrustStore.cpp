#include "TrustStore.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

namespace platform {

namespace {

std::string openSslError()
{
    const unsigned long code = ERR_peek_last_error();
    char text[256] = {};
    if (code != 0)
        ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    return code != 0 ? text : "unknown error";
}

void loadSystemCas(X509_STORE* store)
{
    const char* fileFromEnvironment = std::getenv(X509_get_default_cert_file_env());
    const char* dirFromEnvironment = std::getenv(X509_get_default_cert_dir_env());
    const std::string file = fileFromEnvironment ? fileFromEnvironment : X509_get_default_cert_file();
    const std::string dir = dirFromEnvironment ? dirFromEnvironment : X509_get_default_cert_dir();
    std::error_code error;
    // The hashed directory costs nothing until a chain asks; the bundle is parsed whole.
    const bool haveDir = std::filesystem::is_directory(dir, error);
    if (haveDir)
        X509_STORE_load_path(store, dir.c_str());
    if (!haveDir || fileFromEnvironment)
        X509_STORE_load_file(store, file.c_str());
    ERR_clear_error(); // a system without CAs trusts only the extra file
}

// OpenSSL fills a certificate's cached extensions on first use, without ordering that against
// another thread already reading them: two handshakes verifying against the shared store raced
// on its CAs. Fill them while the store is still ours alone.
void fillExtensionCaches(X509_STORE* store)
{
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
        if (X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i)))
            X509_check_purpose(certificate, -1, 0);
    }
}

X509_STORE* loadStore(const std::string& extraCaFile, std::string& reason)
{
    X509_STORE* store = X509_STORE_new();
    if (!store) {
        reason = "cannot create a trust store: " + openSslError();
        return nullptr;
    }
    loadSystemCas(store);
    if (!extraCaFile.empty() && X509_STORE_load_file(store, extraCaFile.c_str()) != 1) {
        reason = "cannot load the CA file " + extraCaFile + ": " + openSslError();
        X509_STORE_free(store);
        return nullptr;
    }
    // A trusted certificate may end the chain anywhere, as curl's own store allows.
    X509_STORE_set_flags(store, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
    fillExtensionCaches(store);
    return store;
}

struct Stores {
    std::mutex mutex;
    std::map<std::string, X509_STORE*> byExtraFile;
    ~Stores()
    {
        for (auto& entry : byExtraFile)
            X509_STORE_free(entry.second);
    }
};

} // namespace

X509_STORE* sharedTrustStore(const std::string& extraCaFile, std::string& reason)
{
    static Stores stores;
    std::lock_guard lock(stores.mutex);
    X509_STORE*& store = stores.byExtraFile[extraCaFile];
    if (!store)
        store = loadStore(extraCaFile, reason);
    if (!store) {
        stores.byExtraFile.erase(extraCaFile);
        return nullptr;
    }
    X509_STORE_up_ref(store);
    return store;
}

} // namespace platform
