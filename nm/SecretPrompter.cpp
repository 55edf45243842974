/*
 * Answers the plug-in's credential requests from the user, password and PIN fixed at construction,
 * and never prompts. A retry means the last answer was refused, so it throws rather than send the
 * same secret again. Each refusal throws PlatformException with E_FAIL_HR. The mutex serialises
 * calls to ask.
 */
#include "SecretPrompter.h"

#include "platform/ErrorCodes.h"
#include "platform/TextUtf.h"

namespace nm {

SecretPrompter::SecretPrompter(std::string user, platform::SecretText password, platform::SecretText pin)
    : m_user(platform::text::toUtf16(user)), m_password(std::move(password)), m_pin(std::move(pin))
{
}

void SecretPrompter::refuse(const std::string& why)
{
    // Not a cancel: the user did not choose to stop, the connection's secrets ran out.
    throw platform::PlatformException(platform::E_FAIL_HR, platform::text::toUtf16(why));
}

platform::VpnPickedCredential SecretPrompter::ask(platform::VpnCredentialType type, bool isRetry, bool,
                                                  const platform::CertificatePtr& certificate)
{
    std::lock_guard lock(m_mutex);
    platform::VpnPickedCredential picked;
    switch (type) {
    case platform::VpnCredentialType::UsernamePassword:
        // A retry throws before any secret is handed out.
        if (isRetry)
            refuse("the gateway refused the connection's password");
        if (m_password.empty())
            refuse("the connection has no password in its secrets");
        picked.PasskeyCredential = platform::PasswordCredential{m_user, m_password};
        return picked;
    case platform::VpnCredentialType::SmartCard:
    case platform::VpnCredentialType::ProtectedCertificate:
        if (isRetry)
            refuse("the token refused the connection's PIN");
        if (m_pin.empty())
            refuse("the token asks for a PIN and the connection has none in its secrets");
        // A PIN goes out as a password credential with an empty user, together with the token's
        // certificate.
        picked.PasskeyCredential = platform::PasswordCredential{{}, m_pin};
        picked.CertificateCredential = certificate;
        return picked;
    case platform::VpnCredentialType::UnProtectedCertificate:
        // The key needs no secret; naming the issuer in the configuration was the consent.
        picked.CertificateCredential = certificate;
        return picked;
    default:
        // refuse is [[noreturn]], so no case falls out of the switch without a return or a throw.
        refuse("the gateway asks for a kind of credential NetworkManager connections do not hold (" +
               platform::text::toUtf8(platform::toName(type)) + ")");
    }
}

} // namespace nm
