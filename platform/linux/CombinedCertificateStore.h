#pragma once
// The client-certificate stores of this machine as one: hardware tokens first, then the software
// directory, in that order within every search.

#include "platform/Certificate.h"

#include <memory>
#include <string>
#include <vector>

namespace platform {

class CombinedCertificateStore final : public CertificateStore {
public:
    explicit CombinedCertificateStore(std::vector<std::unique_ptr<CertificateStore>> stores);

    // The stores' entries one store after the other. A store that fails as a whole is left out
    // when another one answers; when all fail, the first failure is thrown.
    std::vector<CertificatePtr> FindAll(const CertificateQuery& query) const override;
    // Each store opens the keys it holds and leaves the others alone.
    CertificatePtr UnlockKey(const CertificatePtr& certificate, const SecretText& pin) const override;

private:
    std::vector<std::unique_ptr<CertificateStore>> m_stores;
};

// The PKCS#11 modules to search: the ':'-separated list of the setting when it is given (empty:
// none), else the modules registered with p11-kit.
std::vector<std::string> tokenModulesFromSetting(const char* setting);

// The software certificates' directory: ORVVPN_CERT_DIR, else $XDG_CONFIG_HOME/orvvpn/certificates,
// else ~/.config/orvvpn/certificates; empty when none of them can be named.
std::string certificateDirectoryFromEnvironment();

// The tokens of those modules, then the software store of that directory.
std::unique_ptr<CertificateStore> makeClientCertificateStore(const std::string& directory,
                                                             const std::vector<std::string>& tokenModules);

} // namespace platform
