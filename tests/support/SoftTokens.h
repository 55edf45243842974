#pragma once
// SoftHSM2 tokens made at test time in a temporary directory of their own (SOFTHSM2_CONF points
// there while the object lives), with key pairs generated on the tokens and certificates from the
// test CA stored beside them. The module is unloaded before and after each change, so the code
// under test loads it afresh and sees what was made.

#include <string>

namespace testsupport {

class SoftTokens {
public:
    // The SoftHSM2 module file, or empty when softhsm2 is not installed.
    static std::string modulePath();

    // Throws std::runtime_error when SoftHSM2 or libp11 fails.
    SoftTokens();
    ~SoftTokens();
    SoftTokens(const SoftTokens&) = delete;
    SoftTokens& operator=(const SoftTokens&) = delete;

    // A new token with this label and user PIN.
    void createToken(const std::string& label, const std::string& pin);

    struct Identity {
        std::string commonName;
        unsigned char id = 1;        // the object id shared by key and certificate
        bool fromOtherCa = false;    // issued by the test PKI's other CA
        bool keyOnToken = true;      // false: only the certificate is stored (its key is elsewhere)
        bool publicKeyObject = true; // false: the private key alone, as pkcs11-tool and many cards leave it
        unsigned char keyId = 0;     // the key's own id when it is not the certificate's
        bool keyListedLocked = false; // the private key is listed before login, as many cards show it;
                                      // false: a private object hidden until the PIN
    };
    // A key pair (RSA 2048) generated on the token, or made here and written to it when the key is
    // kept in one of the other ways above, and a client certificate for it.
    void addIdentity(const std::string& label, const std::string& pin, const Identity& identity);

    const std::string& directory() const { return m_directory; }

private:
    std::string m_directory;
    std::string m_previousConf;
    bool m_hadConf = false;
};

} // namespace testsupport
