#pragma once
// Where the Linux channel gets the answers to the plug-in's credential requests: the terminal,
// standard input, or (in tests) a script.

#include "platform/Certificate.h"
#include "platform/VpnCredential.h"

namespace host {

class CredentialPrompter {
public:
    virtual ~CredentialPrompter() = default;

    // Asks for the credential of that type. A retry says that the previous answer was refused; a
    // single-sign-on request may be answered with what this process was given before. Throws
    // platform::PlatformException with HR_CANCELLED when the user cancels (Ctrl-D, Ctrl-C), and
    // with another failure code and a clear message when no answer is possible (no terminal).
    virtual platform::VpnPickedCredential ask(platform::VpnCredentialType type, bool isRetry, bool isSingleSignOn,
                                              const platform::CertificatePtr& certificate)
        = 0;
};

} // namespace host
