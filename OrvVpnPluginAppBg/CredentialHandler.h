#pragma once
// Everything the plug-in asks the user for goes through the platform channel's
// RequestCredentials: the logon's user name and password, and consent to use a client
// certificate's key. The plug-in never shows a dialog of its own.

#include "UEventHandlerImplBase.h"
#include "UString.h"
#include "platform/Certificate.h"
#include "platform/HttpClient.h"
#include "platform/VpnChannel.h"

#include <memory>
#include <optional>

namespace OrvVpnPluginAppBg {

class tunnelContext;

// The event handler one DoLogin2 call hands to the gateway client; it lives for that call only,
// so its retry flag covers exactly the logon attempts of one connect. The context must outlive
// it; all calls come on the Connect thread, inside its hold of the context's m_mutex.
class CredentialHandler : public UEventHandlerImplBase {
public:
    // What getCredentials answers when the user cancels the prompt: the gateway client ends the
    // logon as cancelled on it instead of posting empty credentials and counting a refusal.
    static constexpr int kCredentialsCancelled = 2;

    CredentialHandler(std::shared_ptr<platform::VpnChannel> channel, tunnelContext& context);
    ~CredentialHandler() override;
    CredentialHandler(const CredentialHandler&) = delete;
    CredentialHandler& operator=(const CredentialHandler&) = delete;

    // 0 when the prompt answered (an empty user name or password is logged, not refused),
    // kCredentialsCancelled when the user cancelled it, otherwise the failure's code.
    int getCredentials(UString& userName, UString& password) override;
    // The agent_info text of the logon; answers 0.
    int getClientData(UString& clientData) override;
    // A platform::ClientCertificate for the context's m_clientCertificate, kept alive by the
    // handler until the next call; null when the context has none.
    void* getClientCertificate() override;

    // Set by DoLogin2 after the first refused logon: later prompts say it is a retry.
    bool m_retry = false;
    // A retry's prompt failed (not cancelled): nobody can give other credentials (a password
    // from standard input, say), so the refusal before it is how the logon ends.
    bool m_retryUnanswered = false;

private:
    std::shared_ptr<platform::VpnChannel> m_channel;
    tunnelContext& m_context;
    std::optional<platform::ClientCertificate> m_tlsCertificate;
};

// The event handler of the requests that ask the user nothing (resource list, connection
// parameters, logout): it presents the chosen client certificate, if any, and answers every
// prompt as cancelled.
class CertificateHandler : public UEventHandlerImplBase {
public:
    explicit CertificateHandler(std::optional<platform::ClientCertificate> certificate);

    int getCredentials(UString& userName, UString& password) override;
    void* getClientCertificate() override;

private:
    std::optional<platform::ClientCertificate> m_tlsCertificate;
};

// Called by Connect before the logon. Sets context.m_clientCertificate to the certificate of the
// configured issuer (smart cards first) once the user allowed access to its key; asks for that
// access only on the context's first connect. A smart card's access is its PIN, which unlocks the
// token through the store; a refused PIN is asked again as a retry. Throws UException: 1168 when
// no certificate matches or the PIN shows no key for one whose key was behind it (the message says
// so), otherwise the code of the failed request (1168 when none was recorded): the cancel's,
// SCARD_W_CHV_BLOCKED for a blocked card, NTE_PERM when a refused PIN cannot be asked again.
void getClientCert(platform::VpnChannel& channel, tunnelContext& context, const platform::CertificateStore& store);

// The first certificate with a private key whose issuer matches, hardware tokens searched first;
// fromSmartCard tells which search found it. When neither finds one, the first token certificate
// whose key may be behind the PIN (fromSmartCard true); else null.
platform::CertificatePtr selectCertificate(const platform::CertificateStore& store, const UString& issuer,
                                           bool& fromSmartCard);

} // namespace OrvVpnPluginAppBg
