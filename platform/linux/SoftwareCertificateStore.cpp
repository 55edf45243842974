#include "SoftwareCertificateStore.h"

#include "CertificateText.h"

#include "platform/ErrorCodes.h"
#include "platform/PlatformException.h"
#include "platform/TextUtf.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

namespace platform {

namespace {

namespace fs = std::filesystem;

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;
using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Certificate files are small; anything larger is not one of ours.
constexpr std::uintmax_t kMaxFileSize = 1u << 20;

std::optional<std::string> readSmallFile(const fs::path& path)
{
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > kMaxFileSize || ec)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return std::nullopt;
    return text;
}

// A key prompt must never block: without a passphrase an encrypted key simply does not load.
int noPassphrase(char*, int, int, void*) { return 0; }

X509Ptr firstCertificate(const std::string& pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio)
        return X509Ptr(nullptr, X509_free);
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr), X509_free);
}

bool holdsEncryptedKey(const std::string& pem)
{
    return pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos
           || (pem.find("PRIVATE KEY-----") != std::string::npos
               && pem.find("Proc-Type: 4,ENCRYPTED") != std::string::npos);
}

bool holdsKey(const std::string& pem) { return pem.find("PRIVATE KEY-----") != std::string::npos; }

struct KeyFinding {
    std::string file;
    bool encrypted = false;
};

// The first candidate file that holds the certificate's key.
std::optional<KeyFinding> findKey(X509* cert, const fs::path& certFile, const std::string& certPem)
{
    const fs::path dir = certFile.parent_path();
    const std::string stem = certFile.stem().string();
    const std::vector<fs::path> candidates = {certFile, dir / (stem + ".key"), dir / (stem + "-key.pem")};
    for (const fs::path& candidate : candidates) {
        const std::optional<std::string> pem
            = candidate == certFile ? std::optional(certPem) : readSmallFile(candidate);
        if (!pem || !holdsKey(*pem))
            continue;
        if (holdsEncryptedKey(*pem))
            return KeyFinding{candidate.string(), true};
        BioPtr bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
        if (!bio)
            continue;
        KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr), EVP_PKEY_free);
        if (key && X509_check_private_key(cert, key.get()) == 1)
            return KeyFinding{candidate.string(), false};
    }
    return std::nullopt;
}

} // namespace

SoftwareCertificateStore::SoftwareCertificateStore(std::string directory) : m_directory(std::move(directory)) {}

std::vector<CertificatePtr> SoftwareCertificateStore::FindAll(const CertificateQuery& query) const
{
    std::vector<CertificatePtr> found;
    if (query.HardwareOnly)
        return found;

    std::error_code ec;
    std::vector<fs::path> files;
    fs::directory_iterator it(m_directory, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory)
            return found;
        throw PlatformException(E_FAIL_HR, text::toUtf16("Cannot list the certificate directory " + m_directory
                                                         + ": " + ec.message()));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec)
            break;
        files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());

    for (const fs::path& file : files) {
        const std::optional<std::string> pem = readSmallFile(file);
        if (!pem || pem->find("-----BEGIN CERTIFICATE-----") == std::string::npos)
            continue;
        X509Ptr cert = firstCertificate(*pem);
        if (!cert || !validNow(cert.get()))
            continue;

        std::shared_ptr<Certificate> entry = describeCertificate(cert.get());
        if (!issuerMatches(*entry, query.IssuerName))
            continue;
        entry->StoreName = u"software";
        entry->CertificateFile = file.string();
        if (const std::optional<KeyFinding> key = findKey(cert.get(), file, *pem)) {
            entry->PrivateKeyFile = key->file;
            entry->HasPrivateKey = true;
            entry->IsStronglyProtected = key->encrypted;
        }
        found.push_back(std::move(entry));
    }
    return found;
}

} // namespace platform
