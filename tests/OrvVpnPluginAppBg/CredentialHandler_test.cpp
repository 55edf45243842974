// Credential prompts, client information and client certificate selection, through the recording
// channel and the fake certificate store.

#include "CredentialHandler.h"
#include "tunnelContext.h"

#include "FakeCertificateStore.h"
#include "LogCapture.h"
#include "RecordingVpnChannel.h"
#include "UException.h"
#include "UVandrel.h"
#include "Utf.h"
#include "platform/ErrorCodes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using OrvVpnPluginAppBg::CredentialHandler;
using OrvVpnPluginAppBg::tunnelContext;
using platform::Certificate;
using platform::CertificatePtr;
using platform::VpnCredentialType;
using platform::fake::FakeCertificateStore;
using platform::fake::RecordingVpnChannel;

namespace {

// The code getClientCert raises when no usable certificate is found or the store fails. It is
// compared as is, without bit 31, unlike the asResult values.
constexpr int kNotFound = 1168;

// Sets bit 31 and reads the result as int. A code already carrying the bit is unchanged, while
// 0x2EFD would become the negative int 0x80002EFD.
int asResult(platform::HResult code) { return static_cast<int>(static_cast<std::uint32_t>(code) | 0x80000000u); }

bool anyLineContains(const std::vector<std::string>& lines, const std::string& text)
{
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

// --- getCredentials --------------------------------------------------------------------------

struct PromptCase {
    const char* name;
    RecordingVpnChannel::CredentialAnswer answer;
    bool retry;
    bool singleSignOn;
    // 0 on success, -1 when the answer holds no password credential, kCredentialsCancelled on
    // cancel, or a platform code through asResult.
    int expectedResult;
    const char* expectedUser;      // what the user name holds afterwards ("prefilled" was passed in)
    const char* expectedPassword;  // what the password holds afterwards ("" was passed in)
    const char* expectedLog;       // a line that must appear, or null
};

// Each case scripts one answer, asks once, and checks the result, both outputs, and the single
// request sent to the channel.
TEST(CredentialHandler, PromptsAnswerTheGatewayClient)
{
    // The user name outputs show that an empty answer leaves "prefilled" in place, while cancel
    // and failure leave it and the password untouched. An empty password is handed on with a
    // result of 0.
    const PromptCase cases[] = {
        {"first ask", RecordingVpnChannel::passwordAnswer(u"alice", u"pw-1"), false, true, 0, "alice", "pw-1",
         "Successfully got credentials"},
        {"retry after a refusal", RecordingVpnChannel::passwordAnswer(u"bob", u"pw-2"), true, true, 0, "bob", "pw-2",
         "Successfully got credentials"},
        {"no single sign-on", RecordingVpnChannel::passwordAnswer(u"carol", u"pw-3"), false, false, 0, "carol", "pw-3",
         nullptr},
        {"empty user name keeps the proposed one", RecordingVpnChannel::passwordAnswer(u"", u"pw-4"), false, true, 0,
         "prefilled", "pw-4", "passCreds->PasskeyCredential->UserName is nullptr"},
        {"empty password is passed on, not refused", RecordingVpnChannel::passwordAnswer(u"dave", u""), false, true,
         0, "dave", "", "passCreds->PasskeyCredential->Password is nullptr"},
        {"no password credential", platform::VpnPickedCredential{}, false, true, -1, "prefilled", "",
         "EXCEPTION caught"},
        // The gateway client ends the logon as cancelled (-2003) on 2; it never prompts again.
        {"cancelled prompt", RecordingVpnChannel::CancelPrompt{}, false, true,
         CredentialHandler::kCredentialsCancelled, "prefilled", "", nullptr},
        {"platform failure", RecordingVpnChannel::FailPrompt{platform::E_FAIL_HR, u"prompt broke"}, true, true,
         asResult(platform::E_FAIL_HR), "prefilled", "", "prompt broke"},
    };
    for (const PromptCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new log capture and channel for each case, so lines and requests never mix between
        // cases.
        testsupport::ScopedLogCapture log;
        auto channel = std::make_shared<RecordingVpnChannel>();
        channel->scriptCredentialAnswer(c.answer);
        tunnelContext context;
        context.m_singleSignOn = c.singleSignOn;
        CredentialHandler handler(channel, context);
        // m_retry is set directly on the handler; it becomes the request's isRetry flag.
        handler.m_retry = c.retry;

        UString user = u"prefilled";
        UString password;
        EXPECT_EQ(handler.getCredentials(user, password), c.expectedResult);
        EXPECT_EQ(u8(user), c.expectedUser);
        EXPECT_EQ(u8(password), c.expectedPassword);

        const auto requests = channel->credentialRequests();
        // Exactly one request, even on a retry, cancel or failure: getCredentials never prompts a
        // second time.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].type, VpnCredentialType::UsernamePassword);
        EXPECT_EQ(requests[0].isRetry, c.retry);
        EXPECT_EQ(requests[0].isSingleSignOn, c.singleSignOn);
        // Password prompts carry no certificate.
        EXPECT_EQ(requests[0].certificate, nullptr);
        EXPECT_TRUE(log.contains("Request credentials"));
        if (c.expectedLog) {
            EXPECT_TRUE(log.contains(c.expectedLog));
        }
        // A failed prompt never logs the success line.
        if (c.expectedResult != 0) {
            EXPECT_FALSE(log.contains("Successfully got credentials"));
        }
    }
}

TEST(CredentialHandler, CancelledAnswerIsWhatTheGatewayClientTakesAsCancel)
{
    // The gateway client's own convention for "the user cancelled"; the handler must speak it.
    struct Cancelling : UEventHandlerImplBase {};
    // The base class with nothing overridden, so getCredentials runs the default that the
    // handler's constant must equal.
    Cancelling base;
    UString user, password;
    EXPECT_EQ(base.getCredentials(user, password), CredentialHandler::kCredentialsCancelled);
}

TEST(CredentialHandler, PasswordNeverReachesTheLog)
{
    testsupport::ScopedLogCapture log(95);
    auto channel = std::make_shared<RecordingVpnChannel>();
    channel->scriptCredentialAnswer(RecordingVpnChannel::passwordAnswer(u"alice", u"Zq9-very-secret"));
    tunnelContext context;
    CredentialHandler handler(channel, context);
    UString user, password;
    ASSERT_EQ(handler.getCredentials(user, password), 0);
    ASSERT_EQ(u8(password), "Zq9-very-secret");
    EXPECT_FALSE(log.lines().empty());
    // The non-empty log makes this absence meaningful: lines were captured, and the password was
    // not among them.
    EXPECT_FALSE(anyLineContains(log.lines(), "Zq9-very-secret"));
    // The channel's diagnostics, a second way out for text, must not hold the password either.
    for (const std::u16string& line : channel->diagnostics())
        EXPECT_EQ(u8(line).find("Zq9-very-secret"), std::string::npos);
}

TEST(CredentialHandler, ClientDataDescribesThePlugIn)
{
    auto channel = std::make_shared<RecordingVpnChannel>();
    tunnelContext context;
    context.m_landingUri = u"/vpn<&>";
    CredentialHandler handler(channel, context);
    UString text;
    ASSERT_EQ(handler.getClientData(text), 0);

    UDeviceDescription device;
    device.platform = u"Win8.1";
    device.appId = u"vpn_plugin";
    device.appVersion = u"1.0";
    // The expected text is built from a device with fixed platform, app id and version, plus the
    // context's landing URI. Changing any of those values in the handler changes the output.
    EXPECT_EQ(u8(text), u8(UVandrel::buildAgentInfo(device, u"/vpn<&>")));
    EXPECT_NE(u8(text).find("<platform>Win8.1</platform>"), std::string::npos);
    // "x64" is not one of the device fields set here; it comes from buildAgentInfo itself.
    EXPECT_NE(u8(text).find("<cpu>x64</cpu>"), std::string::npos);
    EXPECT_NE(u8(text).find("vpn_plugin"), std::string::npos);
    // The raw landing URI must not appear as written in the output.
    EXPECT_EQ(u8(text).find("/vpn<&>"), std::string::npos);
}

TEST(CredentialHandler, ClientCertificateFollowsTheContext)
{
    auto channel = std::make_shared<RecordingVpnChannel>();
    tunnelContext context;
    CredentialHandler handler(channel, context);
    // getClientCertificate reads the context on each call, so it follows later changes: null here,
    // then the files set, then null again after the reset.
    EXPECT_EQ(handler.getClientCertificate(), nullptr);

    auto certificate = std::make_shared<Certificate>();
    certificate->CertificateFile = "client.pem";
    certificate->PrivateKeyFile = "client.key";
    context.m_clientCertificate = certificate;
    // The untyped result is cast to the TLS client certificate form, which carries the certificate
    // and key file names.
    const auto* tls = static_cast<const platform::ClientCertificate*>(handler.getClientCertificate());
    ASSERT_NE(tls, nullptr);
    EXPECT_EQ(tls->certFile, "client.pem");
    EXPECT_EQ(tls->keyFile, "client.key");

    context.m_clientCertificate.reset();
    EXPECT_EQ(handler.getClientCertificate(), nullptr);
}

// --- certificates ----------------------------------------------------------------------------

CertificatePtr makeCertificate(const char16_t* subject, const char16_t* issuer, bool hardware, bool key,
                               bool strong = false)
{
    // The distinguished name is "CN=" plus the issuer, and both file names derive from the
    // subject. The key file is empty when the certificate has no key.
    auto c = std::make_shared<Certificate>();
    c->Subject = subject;
    c->Issuer = issuer;
    c->IssuerDistinguishedName = std::u16string(u"CN=") + issuer;
    c->CertificateFile = UString(subject).toUtf8() + ".pem";
    c->PrivateKeyFile = key ? UString(subject).toUtf8() + ".key" : std::string();
    c->HasPrivateKey = key;
    c->IsHardwareBacked = hardware;
    c->IsStronglyProtected = strong;
    return c;
}

// A token certificate with no key seen before the token's PIN, as a locked token lists it.
CertificatePtr keyBehindPin(const char16_t* subject, const char16_t* issuer)
{
    // A copy of a hardware, strongly protected certificate without a key, marked as having its key
    // behind the PIN.
    auto c = std::make_shared<Certificate>(*makeCertificate(subject, issuer, true, false, true));
    c->KeyBehindPin = true;
    return c;
}

struct SelectCase {
    const char* name;
    std::vector<CertificatePtr> store;
    const char16_t* issuer;
    const char16_t* expectedSubject;  // null: none
    bool expectedSmartCard;
    // One query when the hardware-only query finds a usable card, two when the software query is
    // needed as well.
    std::size_t expectedQueries;
};

// Selection runs a hardware-only query by issuer, then a software one. A certificate with no known
// key is skipped, a key behind the PIN is taken only when no certificate with a known key matches,
// and issuers match the distinguished name in any case.
TEST(SelectCertificate, HardwareFirstThenSoftwareByIssuer)
{
    const CertificatePtr card = makeCertificate(u"card", u"Corp CA", true, true);
    const CertificatePtr soft = makeCertificate(u"soft", u"Corp CA", false, true);
    const CertificatePtr keyless = makeCertificate(u"keyless", u"Corp CA", false, false);
    const CertificatePtr keylessCard = makeCertificate(u"keyless-card", u"Corp CA", true, false);
    const CertificatePtr other = makeCertificate(u"other", u"Other CA", true, true);
    const CertificatePtr behindPin = keyBehindPin(u"behind-pin", u"Corp CA");
    const CertificatePtr otherBehindPin = keyBehindPin(u"other-behind-pin", u"Other CA");
    const SelectCase cases[] = {
        {"smart card wins over software", {soft, card}, u"Corp CA", u"card", true, 1},
        {"software only", {other, soft}, u"Corp CA", u"soft", false, 2},
        {"issuer matched by distinguished name, any case", {soft}, u"cn=corp ca", u"soft", false, 2},
        {"certificate without a key is skipped", {keyless, keylessCard, soft}, u"Corp CA", u"soft", false, 2},
        {"only key-less matches", {keyless, keylessCard}, u"Corp CA", nullptr, false, 2},
        {"no match", {other}, u"Corp CA", nullptr, false, 2},
        {"empty store", {}, u"Corp CA", nullptr, false, 2},
        {"a smart card with its key wins over one whose key may be behind the PIN", {behindPin, soft, card},
         u"Corp CA", u"card", true, 1},
        {"software with its key wins over a key maybe behind the PIN", {behindPin, soft}, u"Corp CA", u"soft", false,
         2},
        {"a key maybe behind the PIN when nothing has a known key", {keyless, keylessCard, behindPin}, u"Corp CA",
         u"behind-pin", true, 2},
        {"a key maybe behind the PIN of another issuer", {otherBehindPin, keyless}, u"Corp CA", nullptr, false, 2},
    };
    for (const SelectCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCertificateStore store;
        for (const CertificatePtr& cert : c.store)
            store.add(cert);
        // Preset to the opposite of the expected value, so the check proves selectCertificate
        // wrote it.
        bool fromSmartCard = !c.expectedSmartCard;
        const CertificatePtr found = OrvVpnPluginAppBg::selectCertificate(store, c.issuer, fromSmartCard);
        if (c.expectedSubject) {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(u8(found->Subject), u8(c.expectedSubject));
        } else {
            EXPECT_EQ(found, nullptr);
        }
        EXPECT_EQ(fromSmartCard, c.expectedSmartCard);
        const auto queries = store.queries();
        ASSERT_EQ(queries.size(), c.expectedQueries);
        // The first query is always hardware-only and carries the issuer exactly as given, even
        // for an empty store.
        EXPECT_TRUE(queries[0].HardwareOnly);
        EXPECT_EQ(u8(queries[0].IssuerName), u8(c.issuer));
        if (queries.size() > 1) {
            EXPECT_FALSE(queries[1].HardwareOnly);
        }
    }
}

// A store whose search fails as a whole.
class BrokenStore : public platform::CertificateStore {
public:
    // Fails every search, so getClientCert must cope with a store that throws.
    std::vector<CertificatePtr> FindAll(const platform::CertificateQuery&) const override
    {
        throw platform::PlatformException(platform::E_FAIL_HR, u"store unavailable");
    }
};

struct ClientCertCase {
    const char* name;
    bool sslEncryption;
    const char16_t* issuer;
    bool firstConnect;
    std::vector<CertificatePtr> store;
    // With no answer scripted, any prompt would find nothing to consume, and the case expects no
    // request.
    std::optional<RecordingVpnChannel::CredentialAnswer> answer;  // none: no prompt expected
    std::optional<VpnCredentialType> expectedType;
    std::optional<int> expectedCode;  // none: succeeds
    const char16_t* expectedSubject;   // the context's certificate afterwards, or null
    std::vector<const char*> expectedLog;
};

TEST(GetClientCert, SelectsAndAsksForTheKey)
{
    const CertificatePtr card = makeCertificate(u"card", u"Corp CA", true, true);
    const CertificatePtr plain = makeCertificate(u"plain", u"Corp CA", false, true, false);
    const CertificatePtr strong = makeCertificate(u"strong", u"Corp CA", false, true, true);
    const CertificatePtr keyless = makeCertificate(u"keyless", u"Corp CA", false, false);
    // Each helper wraps a scripted answer as an optional, so a case can also hold none.
    const auto granted = [](const CertificatePtr& c) {
        return std::optional<RecordingVpnChannel::CredentialAnswer>(RecordingVpnChannel::certificateAnswer(c));
    };
    const auto failing = [](platform::HResult code) {
        return std::optional<RecordingVpnChannel::CredentialAnswer>(RecordingVpnChannel::FailPrompt{code, u"no"});
    };
    // With TLS off or no issuer, the left-over card is cleared and nothing is prompted. A
    // reconnect selects the certificate without prompting, while a denied or cancelled key leaves
    // no certificate and raises the platform code with bit 31.
    const ClientCertCase cases[] = {
        {"TLS off ignores the issuer", false, u"Corp CA", true, {plain}, {}, {}, {}, nullptr, {}},
        {"no issuer configured", true, u"", true, {plain}, {}, {}, {}, nullptr,
         {"no client SSL certificate configured"}},
        {"smart card", true, u"Corp CA", true, {plain, card}, granted(card), VpnCredentialType::SmartCard, {},
         u"card", {"certifcate, from smart card=1", "selected cert type=SmartCard", "Got access to certifcate key"}},
        {"software, unprotected", true, u"Corp CA", true, {plain}, granted(plain),
         VpnCredentialType::UnProtectedCertificate, {}, u"plain",
         {"certifcate, from smart card=0", "protected=0", "selected cert type=UnProtectedCertificate"}},
        {"software, protected", true, u"Corp CA", true, {strong}, granted(strong),
         VpnCredentialType::ProtectedCertificate, {}, u"strong",
         {"protected=1", "selected cert type=ProtectedCertificate"}},
        {"reconnect does not prompt", true, u"Corp CA", false, {plain}, {}, {}, {}, u"plain",
         {"Current session should already have access to the certificate key"}},
        {"none found", true, u"Corp CA", true, {keyless}, {}, {}, kNotFound, nullptr,
         {"Certifcate for specified issuer was not found \"Corp CA\""}},
        {"key denied", true, u"Corp CA", true, {plain}, failing(platform::NTE_PERM_HR),
         VpnCredentialType::UnProtectedCertificate, asResult(platform::NTE_PERM_HR), nullptr,
         {"Failed to get access to certifcate key"}},
        {"smart card blocked", true, u"Corp CA", true, {card}, failing(platform::SCARD_W_CHV_BLOCKED_HR),
         VpnCredentialType::SmartCard, asResult(platform::SCARD_W_CHV_BLOCKED_HR), nullptr, {}},
        {"key prompt cancelled", true, u"Corp CA", true, {strong},
         std::optional<RecordingVpnChannel::CredentialAnswer>(RecordingVpnChannel::CancelPrompt{}),
         VpnCredentialType::ProtectedCertificate, asResult(platform::HR_CANCELLED), nullptr,
         {"Failed to get access to certifcate key"}},
    };
    for (const ClientCertCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScopedLogCapture log;
        RecordingVpnChannel channel;
        if (c.answer)
            channel.scriptCredentialAnswer(*c.answer);
        FakeCertificateStore store;
        for (const CertificatePtr& cert : c.store)
            store.add(cert);
        tunnelContext context;
        context.m_sslEncryption = c.sslEncryption;
        context.m_issuer = c.issuer;
        context.m_firstConnectAttempt = c.firstConnect;
        // The certificate is preset, so each case shows whether getClientCert replaces it or
        // clears it.
        context.m_clientCertificate = card;  // left over from an earlier session

        std::optional<int> code;
        try {
            // Failure is reported only by throwing UException, so code stays empty on success.
            OrvVpnPluginAppBg::getClientCert(channel, context, store);
        } catch (const UException& e) {
            code = e.code();
        }
        EXPECT_EQ(code, c.expectedCode);
        if (c.expectedSubject) {
            ASSERT_NE(context.m_clientCertificate, nullptr);
            EXPECT_EQ(u8(context.m_clientCertificate->Subject), u8(c.expectedSubject));
        } else {
            EXPECT_EQ(context.m_clientCertificate, nullptr);
        }

        const auto requests = channel.credentialRequests();
        if (c.expectedType) {
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].type, *c.expectedType);
            // Key prompts are neither retries nor single sign-on, and they always carry the
            // selected certificate.
            EXPECT_FALSE(requests[0].isRetry);
            EXPECT_FALSE(requests[0].isSingleSignOn);
            ASSERT_NE(requests[0].certificate, nullptr);
        } else {
            EXPECT_TRUE(requests.empty());
        }
        if (!c.sslEncryption) {
            // With TLS off the store is never queried, not even with the issuer.
            EXPECT_TRUE(store.queries().empty());
        }
        // Every scripted answer was consumed, so no prompt was missing or extra.
        EXPECT_EQ(channel.pendingCredentialAnswers(), 0u);
        for (const char* line : c.expectedLog)
            EXPECT_TRUE(log.contains(line)) << line;
    }
}

// The smart card's PIN is asked until the token takes one; the token counts wrong PINs and blocks.
struct PinCase {
    const char* name;
    bool alreadyBlocked;
    bool firstConnect;
    // Set as the card's IsStronglyProtected flag.
    bool tokenLocked;  // the token is not unlocked in this process
    std::vector<RecordingVpnChannel::CredentialAnswer> answers;
    std::optional<int> expectedCode;  // none: the card is unlocked
    int expectedUnlockAttempts;
};

// The token takes kPin and, in the blocking case, blocks after three wrong PINs. A refusal leads
// to another prompt marked as a retry, while a failed prompt after a refusal raises NTE_PERM_HR
// rather than the prompt's own E_FAIL_HR.
TEST(GetClientCert, SmartCardPinIsAskedUntilTheTokenTakesIt)
{
    constexpr const char16_t* kPin = u"735194";
    constexpr const char16_t* kWrong = u"461802";
    const auto pin = [](const char16_t* text) {
        return RecordingVpnChannel::CredentialAnswer(RecordingVpnChannel::passwordAnswer(u"", text));
    };
    const PinCase cases[] = {
        {"right PIN", false, true, true, {pin(kPin)}, {}, 1},
        {"wrong PIN, then the right one", false, true, true, {pin(kWrong), pin(kPin)}, {}, 2},
        {"wrong PINs until the token blocks", false, true, true, {pin(kWrong), pin(kWrong), pin(kWrong)},
         asResult(platform::SCARD_W_CHV_BLOCKED_HR), 3},
        {"blocked before any PIN", true, true, true, {}, asResult(platform::SCARD_W_CHV_BLOCKED_HR), 0},
        {"cancelled at the first prompt", false, true, true, {RecordingVpnChannel::CancelPrompt{}},
         asResult(platform::HR_CANCELLED), 0},
        {"cancelled at the retry", false, true, true, {pin(kWrong), RecordingVpnChannel::CancelPrompt{}},
         asResult(platform::HR_CANCELLED), 1},
        {"no other PIN to be had after a refusal", false, true, true,
         {pin(kWrong), RecordingVpnChannel::FailPrompt{platform::E_FAIL_HR, u"standard input gave its PIN already"}},
         asResult(platform::NTE_PERM_HR), 1},
        {"reconnect with the token still unlocked asks nothing", false, false, false, {}, {}, 0},
        {"reconnect in a run that never unlocked the token asks", false, false, true, {pin(kPin)}, {}, 1},
    };
    for (const PinCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScopedLogCapture log;
        RecordingVpnChannel channel;
        for (const RecordingVpnChannel::CredentialAnswer& answer : c.answers)
            channel.scriptCredentialAnswer(answer);
        // Copied, so setting the blocked and protected flags touches only this case's card.
        auto card = std::make_shared<Certificate>(*makeCertificate(u"card", u"Corp CA", true, true));
        card->IsKeyBlocked = c.alreadyBlocked;
        card->IsStronglyProtected = c.tokenLocked;
        FakeCertificateStore store;
        store.add(card);
        // Three wrong PINs block the token, as the blocking case shows with three unlock attempts.
        store.setTokenPin(kPin, 3);
        tunnelContext context;
        context.m_issuer = u"Corp CA";
        context.m_firstConnectAttempt = c.firstConnect;

        std::optional<int> code;
        try {
            OrvVpnPluginAppBg::getClientCert(channel, context, store);
        } catch (const UException& e) {
            code = e.code();
        }
        EXPECT_EQ(code, c.expectedCode);
        // A certificate is kept exactly when no error was raised.
        EXPECT_EQ(context.m_clientCertificate != nullptr, !c.expectedCode.has_value());
        // The token ends unlocked only on success, and only when it started locked.
        EXPECT_EQ(store.tokenUnlocked(), !c.expectedCode.has_value() && c.tokenLocked);
        EXPECT_EQ(store.unlockAttempts(), c.expectedUnlockAttempts);

        const auto requests = channel.credentialRequests();
        ASSERT_EQ(requests.size(), c.answers.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].type, VpnCredentialType::SmartCard);
            // Only the first request is not a retry. Every request carries the same card.
            EXPECT_EQ(requests[i].isRetry, i > 0) << "request " << i;
            EXPECT_EQ(requests[i].certificate, card);
        }
        EXPECT_EQ(channel.pendingCredentialAnswers(), 0u);
        // Neither the right PIN nor the wrong one may appear in the log.
        EXPECT_FALSE(log.contains(u8(kPin)));
        EXPECT_FALSE(log.contains(u8(kWrong)));
    }
}

// A token certificate whose key may be behind the PIN: the PIN is asked as for any token key, and
// the key the open token shows is what the handshakes use; with none, the connect has no
// certificate and says why.
struct BehindPinCase {
    const char* name;
    bool keyThere;
    std::vector<RecordingVpnChannel::CredentialAnswer> answers;
    std::optional<int> expectedCode;  // none: the key is found
    int expectedUnlockAttempts;
    const char* expectedLog;
};

// The second argument to add() is the certificate the open token shows once unlocked. With none,
// the token holds no key after the PIN.
TEST(GetClientCert, KeyBehindThePinIsLookedForAfterIt)
{
    constexpr const char16_t* kPin = u"735194";
    constexpr const char16_t* kWrong = u"461802";
    const auto pin = [](const char16_t* text) {
        return RecordingVpnChannel::CredentialAnswer(RecordingVpnChannel::passwordAnswer(u"", text));
    };
    const BehindPinCase cases[] = {
        {"key found after the PIN", true, {pin(kPin)}, {}, 1, "Got access to certifcate key"},
        {"key found after a wrong PIN and the right one", true, {pin(kWrong), pin(kPin)}, {}, 2,
         "The smart card refused the PIN"},
        {"no key after the PIN", false, {pin(kPin)}, kNotFound, 1,
         "EXCEPTION - the fake token holds no private key for card"},
        {"cancelled before the PIN", true, {RecordingVpnChannel::CancelPrompt{}}, asResult(platform::HR_CANCELLED), 0,
         "Failed to get access to certifcate key"},
    };
    for (const BehindPinCase& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScopedLogCapture log;
        RecordingVpnChannel channel;
        for (const RecordingVpnChannel::CredentialAnswer& answer : c.answers)
            channel.scriptCredentialAnswer(answer);
        const CertificatePtr locked = keyBehindPin(u"card", u"Corp CA");
        const CertificatePtr withKey = makeCertificate(u"card", u"Corp CA", true, true);
        FakeCertificateStore store;
        // The listing is always the key-less one; the key-bearing certificate only appears after
        // the PIN.
        store.add(locked, c.keyThere ? withKey : nullptr);
        store.setTokenPin(kPin, 3);
        tunnelContext context;
        context.m_issuer = u"Corp CA";

        std::optional<int> code;
        try {
            OrvVpnPluginAppBg::getClientCert(channel, context, store);
        } catch (const UException& e) {
            code = e.code();
        }
        EXPECT_EQ(code, c.expectedCode);
        // On success the context holds the certificate with the key, not the key-less listing that
        // was prompted for.
        EXPECT_EQ(context.m_clientCertificate, c.expectedCode ? nullptr : withKey);
        EXPECT_EQ(store.tokenUnlocked(), !c.expectedCode.has_value()) << "a token without the key stays locked";
        EXPECT_EQ(store.unlockAttempts(), c.expectedUnlockAttempts);

        const auto requests = channel.credentialRequests();
        ASSERT_EQ(requests.size(), c.answers.size());
        for (std::size_t i = 0; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].type, VpnCredentialType::SmartCard);
            EXPECT_EQ(requests[i].isRetry, i > 0) << "request " << i;
            // Every prompt carries the key-less listing, since that is what the selection found.
            EXPECT_EQ(requests[i].certificate, locked);
        }
        EXPECT_EQ(channel.pendingCredentialAnswers(), 0u);
        // A certificate whose key is behind the PIN is treated as a smart card.
        EXPECT_TRUE(log.contains("certifcate, from smart card=1"));
        EXPECT_TRUE(log.contains(c.expectedLog)) << c.expectedLog;
        EXPECT_FALSE(log.contains(u8(kPin)));
    }
}

TEST(GetClientCert, FailingStoreCountsAsNoCertificate)
{
    testsupport::ScopedLogCapture log;
    RecordingVpnChannel channel;
    BrokenStore store;
    tunnelContext context;
    context.m_issuer = u"Corp CA";
    std::optional<int> code;
    try {
        // A throwing store is not passed on as its own error: the connect fails with the not-found
        // code, and the log shows the search and the store's message.
        OrvVpnPluginAppBg::getClientCert(channel, context, store);
    } catch (const UException& e) {
        code = e.code();
    }
    EXPECT_EQ(code, kNotFound);
    EXPECT_TRUE(log.contains("selectCertificate"));
    EXPECT_TRUE(log.contains("store unavailable"));
    // With nothing selected, the user is never prompted.
    EXPECT_TRUE(channel.credentialRequests().empty());
}

} // namespace
