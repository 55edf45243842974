#pragma once
// Record protection on OpenSSL: PBKDF2-HMAC-SHA256 for key and IV, AES-256-CBC with PKCS#7
// padding, Base64 text.

#include "platform/Protection.h"

#include <string>

namespace platform {

class OpenSslProtection final : public Protection {
public:
    static constexpr std::size_t kConstantLength = 10;
    static constexpr unsigned kIterations = 1000;

    // The constant is the salt and the start of the key material: exactly ten ASCII characters
    // (a PlatformException otherwise). Records protected under one constant do not open under
    // another, so a deployment that sets its own must keep it.
    explicit OpenSslProtection(std::string constant = defaultConstant());
    ~OpenSslProtection() override;

    OpenSslProtection(const OpenSslProtection&) = delete;
    OpenSslProtection& operator=(const OpenSslProtection&) = delete;

    // The built-in constant. It never changes: saved records of every earlier build use it.
    static std::string defaultConstant();

    std::u16string protect(std::u16string_view text, std::uint64_t channelId) override;
    std::u16string unprotect(std::u16string_view record, std::uint64_t channelId) override;

private:
    struct KeyAndIv;
    KeyAndIv derive(std::uint64_t channelId) const;

    std::string m_constant;
};

} // namespace platform
