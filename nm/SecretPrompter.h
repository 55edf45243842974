#pragma once
// Answers the plug-in's credential requests from the connection's secrets (the password and a
// token's PIN that NetworkManager's secret agents supplied). There is no one to ask again here: a
// refused secret ends the attempt with the gateway's own message, and NetworkManager asks anew
// on the next activation.

#include "CredentialPrompter.h"

#include "platform/PlatformException.h"

#include <mutex>
#include <optional>
#include <string>

namespace nm {

class SecretPrompter final : public host::CredentialPrompter {
public:
    // Empty user, password or PIN: none was given.
    SecretPrompter(std::string user, platform::SecretText password, platform::SecretText pin);

    platform::VpnPickedCredential ask(platform::VpnCredentialType type, bool isRetry, bool isSingleSignOn,
                                      const platform::CertificatePtr& certificate) override;

private:
    [[noreturn]] static void refuse(const std::string& why);

    const std::u16string m_user;
    std::mutex m_mutex;
    platform::SecretText m_password;
    platform::SecretText m_pin;
};

} // namespace nm
