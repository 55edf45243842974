/*
 * Obtains the credentials a logon needs from the VPN channel. CredentialHandler asks the channel
 * for a user name and password, builds the client data string, and hands out the context's TLS
 * client certificate. CertificateHandler only offers a fixed certificate and answers every
 * credential request as cancelled. getClientCert chooses a certificate from the configured issuer
 * through selectCertificate, preferring hardware ones, and then gets access to its key: for a
 * smart card through the PIN loop in unlockSmartCard, otherwise through a protected or unprotected
 * certificate request. It stores the certificate in the context only when that access succeeded or
 * was not needed.
 */
#include "CredentialHandler.h"
#include "IUErrorLog.h"
#include "UException.h"
#include "UGuard.h"
#include "UVandrel.h"
#include "platform/ErrorCodes.h"
#include "platform/PlatformException.h"
#include "platform/VpnCredential.h"
#include "tunnelContext.h"

#include <utility>

namespace OrvVpnPluginAppBg {

namespace {

// NOT_FOUND as an int for U_RAISE_CODE. It is raised when no certificate is found, when the PIN
// opens no key, or as the fallback code when key access fails.
constexpr int kNotFound = static_cast<int>(platform::WIN32_ERROR_NOT_FOUND);

UString nameOf(platform::VpnCredentialType type) { return UString(platform::toName(type)); }

// Asks for the smart card's PIN until the token takes one: a refused PIN asks again as a retry.
// The token counts the wrong ones and blocks itself; a blocked token ends the asking. Answers the
// certificate with the key the open token shows.
platform::CertificatePtr unlockSmartCard(platform::VpnChannel& channel, const platform::CertificateStore& store,
                                         const platform::CertificatePtr& certificate)
{
    static constexpr const char16_t* fn = u"getClientCert";
    // A card that is already blocked fails at once with SCARD_W_CHV_BLOCKED_HR, without a prompt.
    if (certificate->IsKeyBlocked)
        throw platform::PlatformException(platform::SCARD_W_CHV_BLOCKED_HR,
                                          u"the smart card is blocked: too many wrong PINs");
    bool retry = false;
    for (;;) {
        platform::VpnPickedCredential picked;
        try {
            // The first request is not a retry. After a wrong PIN, retry is true, so the channel
            // gets the request as a repeated prompt.
            picked = channel.RequestCredentials(platform::VpnCredentialType::SmartCard, retry, false, certificate);
        } catch (const platform::PlatformException& e) {
            // A failure on the first request, or a cancel at any time, propagates unchanged. A
            // failure on a later request becomes NTE_PERM_HR with the original message appended.
            if (!retry || e.code() == platform::HR_CANCELLED)
                throw;
            // Nobody can give another PIN (one from standard input was refused): the key stays shut.
            throw platform::PlatformException(platform::NTE_PERM_HR,
                                              u"the smart card refused the PIN and no other PIN can be asked for: "
                                                  + e.message());
        }
        const platform::SecretText pin
            = picked.PasskeyCredential ? picked.PasskeyCredential->Password : platform::SecretText();
        try {
            return store.UnlockKey(certificate, pin);
        } catch (const platform::PlatformException& e) {
            // Only a wrong PIN loops again; any other unlock error leaves the function as an
            // exception.
            if (e.code() != platform::SCARD_W_WRONG_CHV_HR)
                throw;
            ULOG(1, fn, u"The smart card refused the PIN");
            retry = true;
        }
    }
}

} // namespace

CredentialHandler::CredentialHandler(std::shared_ptr<platform::VpnChannel> channel, tunnelContext& context)
    : m_channel(std::move(channel)), m_context(context)
{
}

CredentialHandler::~CredentialHandler() = default;

int CredentialHandler::getCredentials(UString& userName, UString& password)
{
    static constexpr const char16_t* fn = u"CredentialHandler::getCredentials";
    return U_GUARDED(fn, -1, ([&](int& result) {
        ULOG(0, fn, u"Request credentials");
        platform::VpnPickedCredential picked;
        try {
            picked = m_channel->RequestCredentials(platform::VpnCredentialType::UsernamePassword, m_retry,
                                                   m_context.m_singleSignOn, nullptr);
        } catch (const platform::PlatformException& e) {
            // A cancel must end the logon, not come back as a refused attempt that prompts again.
            if (e.code() != platform::HR_CANCELLED) {
                // Records whether the failed request was a retry prompt, before rethrowing.
                m_retryUnanswered = m_retry;
                throw;
            }
            ULOG(0, fn, u"credential request cancelled by the user");
            result = kCredentialsCancelled;
            return;
        }
        ULOG(0, fn, u"Check the provided credentials");
        // A missing passkey credential is raised. An empty user name or password is only logged
        // and leaves the caller's value as it was.
        if (!picked.PasskeyCredential)
            U_RAISE(fn, u"EXCEPTION - %s", u"passCreds->PasskeyCredential is nullptr");
        const platform::PasswordCredential& credential = *picked.PasskeyCredential;
        if (credential.UserName.empty())
            ULOG(1, fn, u"passCreds->PasskeyCredential->UserName is nullptr");
        else
            userName = UString(std::u16string_view(credential.UserName));
        if (credential.Password.empty())
            ULOG(1, fn, u"passCreds->PasskeyCredential->Password is nullptr");
        else
            password = UString(std::u16string_view(credential.Password.reveal()));
        ULOG(0, fn, u"Successfully got credentials");
        result = 0;
    }));
}

int CredentialHandler::getClientData(UString& clientData)
{
    // The device description is fixed; only the landing URI comes from the context. The method
    // always returns 0.
    UDeviceDescription device;
    device.platform = u"Win8.1";
    device.appId = u"vpn_plugin";
    device.appVersion = u"1.0";
    clientData = UVandrel::buildAgentInfo(device, m_context.m_landingUri);
    return 0;
}

void* CredentialHandler::getClientCertificate()
{
    // The certificate is stored in the member, so the returned pointer points into the handler. It
    // stays valid until the next call or until the handler is destroyed.
    m_tlsCertificate = m_context.clientTlsCertificate();
    return m_tlsCertificate ? &*m_tlsCertificate : nullptr;
}

CertificateHandler::CertificateHandler(std::optional<platform::ClientCertificate> certificate)
    : m_tlsCertificate(std::move(certificate))
{
}

// Never supplies a password: a certificate-only logon answers every credential request as
// cancelled.
int CertificateHandler::getCredentials(UString&, UString&) { return CredentialHandler::kCredentialsCancelled; }

void* CertificateHandler::getClientCertificate() { return m_tlsCertificate ? &*m_tlsCertificate : nullptr; }

platform::CertificatePtr selectCertificate(const platform::CertificateStore& store, const UString& issuer,
                                           bool& fromSmartCard)
{
    // Set to true for the hardware pass and to false when the search widens. It is set again at
    // the end if no certificate with a known key was found.
    fromSmartCard = true;
    platform::CertificateQuery query;
    query.IssuerName = std::u16string(issuer.view());
    query.HardwareOnly = true;
    // Taken only when no certificate's key is known: the key may not be there after all.
    platform::CertificatePtr behindPin;
    for (;;) {
        // The first certificate with a known private key is returned at once. fromSmartCard is
        // then true in the hardware pass and false in the second pass.
        for (const platform::CertificatePtr& certificate : store.FindAll(query)) {
            if (certificate && certificate->HasPrivateKey)
                return certificate;
            // Only the first hardware-backed certificate whose key is behind a PIN is remembered,
            // across both passes.
            if (certificate && !behindPin && certificate->KeyBehindPin && certificate->IsHardwareBacked)
                behindPin = certificate;
        }
        // There are two passes, hardware-only and then every certificate of the issuer; the loop
        // ends after the second.
        if (!query.HardwareOnly)
            break;
        query.HardwareOnly = false;
        fromSmartCard = false;
    }
    // Reaching here means no certificate had a known key. The PIN-protected candidate, if any, is
    // returned and marks the source as a smart card; otherwise null is returned.
    fromSmartCard = behindPin != nullptr;
    return behindPin;
}

namespace {

platform::SecretText passphraseOf(const platform::VpnPickedCredential& picked)
{
    return picked.PasskeyCredential ? picked.PasskeyCredential->Password : platform::SecretText{};
}

} // namespace

void getClientCert(platform::VpnChannel& channel, tunnelContext& context, const platform::CertificateStore& store)
{
    static constexpr const char16_t* fn = u"getClientCert";
    // The previous certificate is cleared first, so every early return leaves the context without
    // one.
    context.m_clientCertificate.reset();
    if (!context.m_sslEncryption)
        return;
    if (context.m_issuer.IsEmpty()) {
        ULOG(0, fn, u"no client SSL certificate configured");
        return;
    }

    ULOG(0, fn, u"looking for client SSL certificate with configured issuer");
    bool fromSmartCard = false;
    platform::CertificatePtr certificate;
    U_GUARDED(u"selectCertificate", -1, ([&](int& result) {
        certificate = selectCertificate(store, context.m_issuer, fromSmartCard);
        result = 0;
    }));
    // When selection yields no certificate, the not-found error names the configured issuer.
    if (!certificate)
        U_RAISE_CODE(kNotFound, fn, u"EXCEPTION - %s \"%s\"", u"Certifcate for specified issuer was not found",
                     context.m_issuer);

    ULOG(0, fn, u"Request access to certificate key");
    ULOG(48, fn, u"certifcate, from smart card=%d", fromSmartCard ? 1 : 0);
    // The type is SmartCard unless the certificate came from the second pass; then its strong
    // protection decides whether a passphrase is asked for.
    platform::VpnCredentialType type = platform::VpnCredentialType::SmartCard;
    if (!fromSmartCard) {
        ULOG(48, fn, u"certifcate,  protected=%d", certificate->IsStronglyProtected ? 1 : 0);
        type = certificate->IsStronglyProtected ? platform::VpnCredentialType::ProtectedCertificate
                                                : platform::VpnCredentialType::UnProtectedCertificate;
    }
    ULOG(48, fn, u"selected cert type=%s", nameOf(type));
    if (certificate->KeyBehindPin)
        ULOG(0, fn, u"The smart card shows no key for the certificate before its PIN: it is looked for after it");

    int failure = 0;
    // Set when the PIN opened the token but showed no key for the certificate.
    UString keyMissing;
    // A token this process has not unlocked (a session restored by a new run) cannot sign without
    // its PIN, so even a reconnect asks for it rather than fail in the handshake.
    const bool tokenLocked = fromSmartCard && (certificate->IsStronglyProtected || certificate->KeyBehindPin);
    // For example, a reconnect with a software certificate skips the prompt, while a reconnect
    // with a PIN-protected smart card still goes through unlockSmartCard.
    if (!context.m_firstConnectAttempt && !tokenLocked) {
        // A reconnect must not prompt: the session was granted access when it started.
        ULOG(0, fn, u"Current session should already have access to the certificate key");
    } else {
        if (!context.m_firstConnectAttempt)
            ULOG(0, fn, u"The smart card is locked in this process: its PIN is needed again");
        failure = U_GUARDED(fn, -1, ([&](int& result) {
            if (fromSmartCard) {
                try {
                    certificate = unlockSmartCard(channel, store, certificate);
                } catch (const platform::PlatformException& e) {
                    // A missing key after a successful PIN is remembered separately, so it is
                    // reported as not-found rather than as the guarded failure.
                    if (e.code() == platform::NTE_NO_KEY_HR)
                        keyMissing = UString(std::u16string_view(e.message()));
                    throw;
                }
            } else if (type == platform::VpnCredentialType::ProtectedCertificate)
                context.m_clientKeyPassphrase = passphraseOf(channel.RequestCredentials(type, false, false, certificate));
            else
                channel.RequestCredentials(type, false, false, certificate);
            ULOG(0, fn, u"Got access to certifcate key");
            result = 0;
        }));
    }
    if (!keyMissing.IsEmpty())
        // As if no certificate had been found, with the reason.
        U_RAISE_CODE(kNotFound, fn, u"EXCEPTION - %s", keyMissing);
    // When the prompt is skipped, failure stays 0 and the selected certificate is used as it is.
    if (failure == 0)
        context.m_clientCertificate = certificate;
    // The error carries the guarded failure code, or NOT_FOUND when there is none.
    if (!context.m_clientCertificate)
        U_RAISE_CODE(failure != 0 ? failure : kNotFound, fn, u"EXCEPTION - %s", u"Failed to get access to certifcate key");
}

} // namespace OrvVpnPluginAppBg
