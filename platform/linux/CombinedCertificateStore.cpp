/*
 * Joins several certificate stores into one and builds this machine's client store from the
 * environment. FindAll gathers each store's results in store order, and UnlockKey passes the
 * certificate through every store in turn. The free functions choose the PKCS#11 modules and the
 * software directory, and makeClientCertificateStore puts a token store, when there are modules,
 * ahead of the software store.
 */
#include "CombinedCertificateStore.h"

#include "SoftwareCertificateStore.h"
#include "TokenCertificateStore.h"

#include "platform/PlatformException.h"

#include <cstdlib>
#include <optional>
#include <string_view>

namespace platform {

CombinedCertificateStore::CombinedCertificateStore(std::vector<std::unique_ptr<CertificateStore>> stores)
    : m_stores(std::move(stores))
{
}

std::vector<CertificatePtr> CombinedCertificateStore::FindAll(const CertificateQuery& query) const
{
    std::vector<CertificatePtr> found;
    std::optional<PlatformException> firstFailure;
    bool answered = false;
    for (const std::unique_ptr<CertificateStore>& store : m_stores) {
        try {
            std::vector<CertificatePtr> some = store->FindAll(query);
            found.insert(found.end(), some.begin(), some.end());
            // An empty result still counts as an answer, so one store that answers with nothing
            // hides every other store's failure.
            answered = true;
        } catch (const PlatformException& e) {
            if (!firstFailure)
                firstFailure = e;
        }
    }
    // With no stores at all, nothing fails and an empty list comes back.
    if (!answered && firstFailure)
        throw *firstFailure;
    return found;
}

CertificatePtr CombinedCertificateStore::UnlockKey(const CertificatePtr& certificate, const SecretText& pin) const
{
    CertificatePtr unlocked = certificate;
    // Each store's result feeds the next store, so the returned certificate carries whatever key
    // any of them opened; an exception from any store ends the chain.
    for (const std::unique_ptr<CertificateStore>& store : m_stores)
        unlocked = store->UnlockKey(unlocked, pin);
    return unlocked;
}

std::vector<std::string> tokenModulesFromSetting(const char* setting)
{
    if (setting == nullptr)
        return registeredTokenModules();
    std::vector<std::string> modules;
    std::string_view rest = setting;
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::string_view one = rest.substr(0, colon);
        // Empty pieces are skipped: "a::b:" gives a and b, and an empty setting gives no modules
        // at all.
        if (!one.empty())
            modules.emplace_back(one);
        if (colon == std::string_view::npos)
            break;
        rest.remove_prefix(colon + 1);
    }
    return modules;
}

std::string certificateDirectoryFromEnvironment()
{
    auto environment = [](const char* name) {
        const char* value = std::getenv(name);
        return value ? std::string(value) : std::string();
    };
    std::string directory = environment("ORVVPN_CERT_DIR");
    if (!directory.empty())
        return directory;
    const std::string config = environment("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, and the home directory is used instead.
    if (!config.empty() && config.front() == '/')
        return config + "/orvvpn/certificates";
    const std::string home = environment("HOME");
    return home.empty() ? std::string() : home + "/.config/orvvpn/certificates";
}

std::unique_ptr<CertificateStore> makeClientCertificateStore(const std::string& directory,
                                                             const std::vector<std::string>& tokenModules)
{
    std::vector<std::unique_ptr<CertificateStore>> stores;
    if (!tokenModules.empty())
        stores.push_back(std::make_unique<TokenCertificateStore>(tokenModules));
    stores.push_back(std::make_unique<SoftwareCertificateStore>(directory));
    return std::make_unique<CombinedCertificateStore>(std::move(stores));
}

} // namespace platform
