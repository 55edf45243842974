#pragma once
// Credential prompts on the terminal, or one password and one smart-card PIN from standard input.

#include "CredentialPrompter.h"

#include <map>
#include <mutex>
#include <string>

namespace host {

struct TerminalPrompterOptions {
    // The user name put into the user-name field (UTF-8); the user may edit it.
    std::string user;
    // Take the password of the first password request from one line of standard input instead of
    // asking; a refused password is then not asked again.
    bool passwordFromStdin = false;
    // Take the PIN of the first smart-card request from one line of standard input; a refused PIN
    // is then not asked again. With both, the PIN is the first line (it is asked before the logon)
    // and the password the second.
    bool pinFromStdin = false;
    // The terminal to ask on: kControllingTerminal (/dev/tty, opened for each request),
    // kNoTerminal, or a descriptor of a terminal, which the prompter does not close.
    static constexpr int kControllingTerminal = -1;
    static constexpr int kNoTerminal = -2;
    int terminalFd = kControllingTerminal;
    // Where a password from standard input is read.
    int stdinFd = 0;
};

// The failure raised when no answer can be had (no terminal, a password from standard input
// refused): not a cancel, so the logon does not end as if the user had chosen to stop.
inline constexpr platform::HResult HR_NO_CREDENTIAL_SOURCE = platform::E_FAIL_HR;

// Asks with echo off for secrets and with the terminal's line editing (erase, kill) done here. A
// Ctrl-C, Ctrl-D or a hang-up at a prompt cancels (HR_CANCELLED). The terminal's settings are put
// back on every path; a SIGINT, SIGTERM, SIGHUP or SIGQUIT arriving during a prompt restores them
// first and is then delivered as it would have been without the prompt. Questions are serialised.
class TerminalPrompter final : public CredentialPrompter {
public:
    explicit TerminalPrompter(TerminalPrompterOptions options);
    ~TerminalPrompter() override;
    TerminalPrompter(const TerminalPrompter&) = delete;
    TerminalPrompter& operator=(const TerminalPrompter&) = delete;

    platform::VpnPickedCredential ask(platform::VpnCredentialType type, bool isRetry, bool isSingleSignOn,
                                      const platform::CertificatePtr& certificate) override;

    // Ends a prompt that is waiting (from any thread, or a signal handler): it raises
    // HR_CANCELLED; with none waiting, the next prompt ends so. A host that takes its signals
    // through signalfd calls this on SIGINT/SIGTERM.
    void cancel() noexcept;

    // Why the last request could not be answered, for the user's error line; empty after an
    // answer or a cancel.
    std::string refusal() const;

private:
    platform::VpnPickedCredential askTerminal(platform::VpnCredentialType type, bool isRetry,
                                              const platform::CertificatePtr& certificate);
    platform::VpnPickedCredential fromStdin(bool isRetry);
    platform::VpnPickedCredential pinFromStdin(bool isRetry, const platform::CertificatePtr& certificate);
    // One line of standard input (without its line end) as a secret; `what` names it in refusals.
    platform::SecretText stdinLine(const std::string& what);
    [[noreturn]] void refuse(const std::string& why);

    TerminalPrompterOptions m_options;
    int m_wake[2] = {-1, -1};
    // Held for a whole request: one question at a time.
    std::mutex m_askMutex;
    mutable std::mutex m_refusalMutex;
    // Answers given so far, by type: what a single-sign-on request reuses.
    std::map<platform::VpnCredentialType, platform::VpnPickedCredential> m_given;
    bool m_stdinRead = false;
    bool m_pinRead = false;
    std::string m_refusal;
};

} // namespace host
