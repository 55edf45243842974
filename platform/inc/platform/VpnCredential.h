#pragma once
// What the plug-in asks the user for through VpnChannel::RequestCredentials, and what comes back.

#include "platform/Certificate.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// The values are the platform's own.
enum class VpnCredentialType : int {
    UsernamePassword = 0,
    UsernameOtpPin = 1,
    UsernamePasswordAndPin = 2,
    UsernamePasswordChange = 3,
    SmartCard = 4,
    ProtectedCertificate = 5,
    UnProtectedCertificate = 6,
};

// The type's name as it is logged; "Unknown" for a value outside the enumeration.
constexpr std::u16string_view toName(VpnCredentialType type) noexcept
{
    switch (type) {
    case VpnCredentialType::UsernamePassword:
        return u"UsernamePassword";
    case VpnCredentialType::UsernameOtpPin:
        return u"UsernameOtpPin";
    case VpnCredentialType::UsernamePasswordAndPin:
        return u"UsernamePasswordAndPin";
    case VpnCredentialType::UsernamePasswordChange:
        return u"UsernamePasswordChange";
    case VpnCredentialType::SmartCard:
        return u"SmartCard";
    case VpnCredentialType::ProtectedCertificate:
        return u"ProtectedCertificate";
    case VpnCredentialType::UnProtectedCertificate:
        return u"UnProtectedCertificate";
    }
    return u"Unknown";
}

// A text that must never reach a log: it has no conversion to a printable form, only reveal(),
// and its storage is overwritten when it goes.
class SecretText {
public:
    SecretText() = default;
    explicit SecretText(std::u16string text) : m_text(std::move(text)) {}
    SecretText(const SecretText&) = default;
    SecretText(SecretText&& other) noexcept : m_text(std::move(other.m_text)) { other.wipe(); }
    SecretText& operator=(const SecretText& other)
    {
        if (this != &other) {
            wipe();
            m_text = other.m_text;
        }
        return *this;
    }
    SecretText& operator=(SecretText&& other) noexcept
    {
        if (this != &other) {
            wipe();
            m_text = std::move(other.m_text);
            other.wipe();
        }
        return *this;
    }
    ~SecretText() { wipe(); }

    const std::u16string& reveal() const noexcept { return m_text; }
    bool empty() const noexcept { return m_text.empty(); }

private:
    void wipe() noexcept
    {
        volatile char16_t* p = m_text.data();
        for (std::size_t i = 0; i < m_text.size(); ++i)
            p[i] = 0;
        m_text.clear();
    }

    std::u16string m_text;
};

struct PasswordCredential {
    std::u16string UserName;
    SecretText Password;
};

// The user's answer to a credential request. PasskeyCredential is absent when the prompt gave no
// user name and password (a certificate request, for instance). AdditionalPin answers
// UsernamePasswordAndPin; OldPasswordCredential holds the current password of a
// UsernamePasswordChange, whose PasskeyCredential then carries the new one.
struct VpnPickedCredential {
    std::optional<PasswordCredential> PasskeyCredential;
    CertificatePtr CertificateCredential;
    SecretText AdditionalPin;
    std::optional<PasswordCredential> OldPasswordCredential;
};

} // namespace platform
