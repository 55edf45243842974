#pragma once
// Client certificates kept as PEM files in one directory (the directory is a setting).
//
// Every regular file whose first PEM object is a certificate is an entry. Its private key is taken
// from the same file, or from "<stem>.key" or "<stem>-key.pem" beside it; a key that does not
// belong to the certificate does not count. An encrypted key counts as strongly protected (it
// needs a passphrase); it cannot be matched against the certificate before it is unlocked.
// Certificates outside their validity period are skipped. There are no hardware tokens here, so a
// hardware-only search finds nothing.

#include "platform/Certificate.h"

#include <string>

namespace platform {

class SoftwareCertificateStore : public CertificateStore {
public:
    explicit SoftwareCertificateStore(std::string directory);

    // Sorted by file name. A directory that does not exist holds no certificates; one that cannot
    // be listed throws E_FAIL with the reason. An empty IssuerName matches every issuer.
    std::vector<CertificatePtr> FindAll(const CertificateQuery& query) const override;

    const std::string& directory() const noexcept { return m_directory; }

private:
    std::string m_directory;
};

} // namespace platform
