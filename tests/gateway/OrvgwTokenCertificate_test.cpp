// A whole plug-in connect against an in-process orvgw that requires client certificates, with the
// certificate and its key on a SoftHSM2 token made at test time: the PIN is asked through the
// channel, the logon (libcurl) and the tunnel handshake (the OpenSSL socket) both sign on the
// token, a key hidden until the PIN is found after it, and a connect without the token's key is
// refused.

#include "BackgroundRunner.h"
#include "CombinedCertificateStore.h"
#include "GatewayClientSetup.h"
#include "GatewayServer.h"
#include "GettextResourceLoader.h"
#include "OpenSslProtection.h"
#include "RecordingVpnChannel.h"
#include "RunningGateway.h"
#include "SoftTokens.h"
#include "SqliteLocalSettings.h"
#include "TokenCertificateStore.h"
#include "TestTls.h"
#include "USocketBlocking.h"
#include "Utf.h"
#include "VpnPlugInImpl.h"
#include "WaitFor.h"

#include "platform/ErrorCodes.h"
#include "platform/TextUtf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::waitFor;
using platform::fake::RecordingVpnChannel;
using testsupport::SoftTokens;

// Token label, which the refusal test also expects to find quoted in the error's cause text.
constexpr const char* kToken = "orv-card";
// The same digits the tests pass to createToken as a narrow string. The first test checks that
// they never show up in the gateway's log.
constexpr const char16_t* kPin = u"735194";

// Each test gets a fresh SoftHSM2 token directory and a gateway on a port the OS picks. It also
// gets settings, protection and certificate-store factories installed process-wide, so the plug-in
// finds the token through them.
class OrvgwTokenCertificate : public ::testing::Test {
protected:
    // Order matters: the token directory must exist first, because every file the test writes
    // (settings, CA, software store) lives under it and goes with it.
    void SetUp() override
    {
        if (SoftTokens::modulePath().empty())
            GTEST_SKIP() << "softhsm2 is not installed (scripts/bootstrap installs it)";
        m_tokens.emplace();
        m_dir = m_tokens->directory();
        // The file-based half of the client certificate store, which is passed to
        // makeClientCertificateStore next to the PKCS#11 module path.
        std::filesystem::create_directory(m_dir / "software");

        m_config.listenAddress = "127.0.0.1";
        // Port 0 lets the OS choose; channel() reads the chosen one back from m_server->port().
        m_config.listenPort = 0;
        m_config.serverNames = {"127.0.0.1"};
        m_config.caOutFile = (m_dir / "ca.pem").string();
        // The gateway checks presented client certificates against the test PKI's CA. The
        // profile's issuer filter in channel() names that CA's subject.
        m_config.clientCaFile = testsupport::TestPki::instance().caFile();
        m_config.users = {{"alice", "secret"}};
        orvgw::ResourceConfig main;
        main.name = "/Common/na_main";
        main.poolFirst = {10, 10, 0, 2};
        main.poolLast = {10, 10, 0, 9};
        main.gatewayAddress = {10, 10, 0, 1};
        m_config.resources = {main};
        orvgw::ServerOptions options;
        options.log = m_gatewayLog.sink();
        m_server = std::make_unique<gwtest::RunningGateway>(
            m_config, orvgw::serverContextSelfMade(m_config.serverNames, m_config.caOutFile), options);

        // Built after the gateway, from the same caOutFile path that was handed to the gateway's
        // self-made server context.
        m_client.emplace(m_config.caOutFile);
        const std::string settings = (m_dir / "settings.db").string();
        // These factories are global. The lambdas capture the paths by value, so the locals of
        // SetUp can go out of scope safely.
        platform::setLocalSettingsFactory([settings]() -> std::unique_ptr<platform::LocalSettings> {
            return std::make_unique<platform::SqliteLocalSettings>(settings);
        });
        platform::setProtectionFactory(
            []() -> std::unique_ptr<platform::Protection> { return std::make_unique<platform::OpenSslProtection>(); });
        platform::installGettextResourceLoader();
        const std::string software = (m_dir / "software").string();
        // Every store the plug-in makes combines the software directory with the SoftHSM2 module.
        // The blocked-token test replaces this factory with its own.
        platform::setCertificateStoreFactory([software]() -> std::unique_ptr<platform::CertificateStore> {
            return platform::makeClientCertificateStore(software, {SoftTokens::modulePath()});
        });
    }

    // Teardown runs in order: background work first, then the gateway, then the store factory,
    // then the client setup. The token directory goes last, since everything above refers to files
    // in it.
    void TearDown() override
    {
        // The logout of a disconnect runs in the background with the token's key: it must be
        // done before the token goes.
        OrvVpnPluginAppBg::BackgroundRunner::instance().drain();
        m_server.reset();
        // Cleared before m_tokens is reset, so no store made afterwards opens the module for a
        // token whose files are gone.
        platform::setCertificateStoreFactory({});
        m_client.reset();
        m_tokens.reset();
    }

    // The port goes into the profile's XML custom field. With withIssuer, the profile asks for a
    // client certificate from Orv Test CA, which makes the plug-in look on the token. Without it,
    // nothing is presented.
    std::shared_ptr<RecordingVpnChannel> channel(bool withIssuer = true)
    {
        auto channel = std::make_shared<RecordingVpnChannel>();
        platform::VpnChannelConfiguration configuration;
        configuration.ServerHostNameList = {platform::HostName(u"127.0.0.1")};
        configuration.CustomField = u"<orv-vpn-conf><port>" + platform::text::toUtf16(std::to_string(m_server->port()))
                                    + u"</port>"
                                    + (withIssuer ? u"<client-certificate><issuer>Orv Test CA</issuer></client-certificate>"
                                                  : u"")
                                    + u"</orv-vpn-conf>";
        channel->setConfiguration(configuration);
        return channel;
    }

    // A PIN answer is a password answer with an empty user name.
    static RecordingVpnChannel::CredentialAnswer pin(const char16_t* text)
    {
        return RecordingVpnChannel::passwordAnswer(u"", text);
    }
    // Matches the single user set in m_config.users.
    static RecordingVpnChannel::CredentialAnswer password()
    {
        return RecordingVpnChannel::passwordAnswer(u"alice", u"secret");
    }

    // Plain substring search over everything the gateway logged so far.
    bool gatewayLogged(const std::string& text) const { return m_gatewayLog.contains(text); }

    std::optional<SoftTokens> m_tokens;
    std::filesystem::path m_dir;
    orvgw::GatewayConfig m_config;
    gwtest::GatewayLog m_gatewayLog;
    std::unique_ptr<gwtest::RunningGateway> m_server;
    // One plug-in per test, reused when a test connects more than once.
    OrvVpnPluginAppBg::VpnPlugInImpl m_plugin;

private:
    // Held only so that it lives as long as the fixture.
    std::optional<testsupport::GatewayClientSetup> m_client;
};

// The scripted answers are consumed in order: a wrong PIN, the right PIN, then the logon password.
// Three credential requests are therefore expected.
TEST_F(OrvgwTokenCertificate, TokenKeySignsTheLogonAndTheTunnelAfterAWrongPin)
{
    m_tokens->createToken(kToken, "735194");
    m_tokens->addIdentity(kToken, "735194", {"Card User", 1, false, true});

    const auto vpn = channel();
    // The wrong PIN makes the plug-in ask again, so the second request carries isRetry and the
    // token's certificate.
    vpn->scriptCredentialAnswer(pin(u"000000"));
    vpn->scriptCredentialAnswer(pin(kPin));
    vpn->scriptCredentialAnswer(password());
    ASSERT_NO_THROW(m_plugin.Connect(vpn)) << m_gatewayLog.text();

    // Exactly one tunnel start on the channel means the connect completed once.
    ASSERT_EQ(vpn->starts().size(), 1u) << m_gatewayLog.text();
    const auto requests = vpn->credentialRequests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].type, platform::VpnCredentialType::SmartCard);
    EXPECT_FALSE(requests[0].isRetry);
    EXPECT_EQ(requests[1].type, platform::VpnCredentialType::SmartCard);
    EXPECT_TRUE(requests[1].isRetry);
    ASSERT_NE(requests[1].certificate, nullptr);
    EXPECT_EQ(u8(requests[1].certificate->Subject), "Card User");
    EXPECT_EQ(requests[2].type, platform::VpnCredentialType::UsernamePassword);
    // A "POST " line shows that the logon reached the gateway's web side, where libcurl had to
    // sign with the token key.
    EXPECT_TRUE(gatewayLogged("POST ")) << "the logon went through the web side";
    // Polled, because the gateway updates its tunnel count on its own thread.
    EXPECT_TRUE(waitFor([&] { return m_server->openTunnels() == 1; })) << m_gatewayLog.text();
    EXPECT_FALSE(gatewayLogged("refused a client"));
    // The PIN stays between the plug-in and the token.
    EXPECT_FALSE(m_gatewayLog.contains("735194"));
    m_plugin.Disconnect(vpn);
    // The logout after Disconnect runs in the background; draining it before checking makes the
    // refusal check below meaningful.
    OrvVpnPluginAppBg::BackgroundRunner::instance().drain();
    EXPECT_TRUE(waitFor([&] { return m_server->openTunnels() == 0; }));
    EXPECT_FALSE(gatewayLogged("refused a client")) << "the logout presented the token's certificate too";
}

TEST_F(OrvgwTokenCertificate, PrivateKeyAloneUnderItsOwnIdSignsTheLogonAndTheTunnel)
{
    // As many cards keep it: no public key object, and the key under an id of its own.
    m_tokens->createToken(kToken, "735194");
    m_tokens->addIdentity(kToken, "735194", {"Card User", 1, false, true, false, 7, true});

    const auto vpn = channel();
    // The right PIN comes first here, so only two requests are expected and neither is a retry.
    vpn->scriptCredentialAnswer(pin(kPin));
    vpn->scriptCredentialAnswer(password());
    ASSERT_NO_THROW(m_plugin.Connect(vpn)) << m_gatewayLog.text();

    ASSERT_EQ(vpn->starts().size(), 1u) << m_gatewayLog.text();
    const auto requests = vpn->credentialRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].type, platform::VpnCredentialType::SmartCard);
    ASSERT_NE(requests[0].certificate, nullptr);
    EXPECT_EQ(u8(requests[0].certificate->Subject), "Card User");
    EXPECT_TRUE(waitFor([&] { return m_server->openTunnels() == 1; })) << m_gatewayLog.text();
    EXPECT_FALSE(gatewayLogged("refused a client"));
    m_plugin.Disconnect(vpn);
    OrvVpnPluginAppBg::BackgroundRunner::instance().drain();
    EXPECT_TRUE(waitFor([&] { return m_server->openTunnels() == 0; }));
}

TEST_F(OrvgwTokenCertificate, HiddenPrivateKeyAloneSignsTheLogonAndTheTunnelAfterThePin)
{
    // As pkcs11-tool leaves a written key: a private object, hidden until the PIN, and no public
    // key object; before the PIN the token shows only the certificate.
    m_tokens->createToken(kToken, "735194");
    m_tokens->addIdentity(kToken, "735194", {"Card User", 1, false, true, false, 0, false});

    const auto vpn = channel();
    // The PIN comes before any key is visible, so the first request already carries the
    // certificate found before login.
    vpn->scriptCredentialAnswer(pin(kPin));
    vpn->scriptCredentialAnswer(password());
    ASSERT_NO_THROW(m_plugin.Connect(vpn)) << m_gatewayLog.text();

    ASSERT_EQ(vpn->starts().size(), 1u) << m_gatewayLog.text();
    const auto requests = vpn->credentialRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].type, platform::VpnCredentialType::SmartCard);
    ASSERT_NE(requests[0].certificate, nullptr);
    EXPECT_EQ(u8(requests[0].certificate->Subject), "Card User");
    EXPECT_EQ(requests[1].type, platform::VpnCredentialType::UsernamePassword);
    EXPECT_TRUE(gatewayLogged("POST ")) << "the logon went through the web side";
    EXPECT_TRUE(waitFor([&] { return m_server->openTunnels() == 1; })) << m_gatewayLog.text();
    EXPECT_FALSE(gatewayLogged("refused a client"));
    m_plugin.Disconnect(vpn);
    OrvVpnPluginAppBg::BackgroundRunner::instance().drain();
    EXPECT_TRUE(waitFor([&] { return m_server->openTunnels() == 0; }));
    EXPECT_FALSE(gatewayLogged("refused a client")) << "the logout presented the token's certificate too";
}

TEST_F(OrvgwTokenCertificate, WithoutTheTokenKeyTheConnectIsRefused)
{
    // The token holds a certificate of the right issuer, but not its key. Locked, it cannot tell:
    // the PIN is asked, and then there is nothing to present.
    m_tokens->createToken(kToken, "735194");
    m_tokens->addIdentity(kToken, "735194", {"Card User", 1, false, false});

    const auto vpn = channel();
    vpn->scriptCredentialAnswer(pin(kPin));
    vpn->scriptCredentialAnswer(password());
    // Connect must throw; if it returns, ADD_FAILURE records that it connected anyway.
    try {
        m_plugin.Connect(vpn);
        ADD_FAILURE() << "connected without a client certificate";
    } catch (const platform::PlatformException& e) {
        // Compared as the raw 32-bit value of the thrown code.
        EXPECT_EQ(static_cast<std::uint32_t>(e.code()), 0x80072F0Cu);
        EXPECT_EQ(u8(e.message()), "Error: Client certificate required");
        // The cause names the token label and the certificate subject, and says that the key was
        // looked for only after the PIN.
        EXPECT_NE(u8(e.cause()).find("the token \"orv-card\" holds no private key for the certificate Card User "
                                     "after the PIN"),
                  std::string::npos)
            << u8(e.cause());
    }
    const auto requests = vpn->credentialRequests();
    // The password was scripted but never asked for: the connect stops before the logon.
    ASSERT_EQ(requests.size(), 1u) << "the PIN once, and no logon";
    EXPECT_EQ(requests[0].type, platform::VpnCredentialType::SmartCard);
    EXPECT_FALSE(requests[0].isRetry);
    ASSERT_NE(requests[0].certificate, nullptr);
    EXPECT_EQ(u8(requests[0].certificate->Subject), "Card User");
    // The one left over is the unused password answer.
    EXPECT_EQ(vpn->pendingCredentialAnswers(), 1u);
    EXPECT_TRUE(vpn->starts().empty());
    EXPECT_EQ(m_server->openTunnels(), 0);
    EXPECT_FALSE(gatewayLogged("POST ")) << "no logon without the key";

    // The PIN opened nothing of use: the token is not left unlocked.
    const std::vector<platform::CertificatePtr> listed
        = platform::makeClientCertificateStore((m_dir / "software").string(), {SoftTokens::modulePath()})->FindAll({});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(listed[0]->IsStronglyProtected);
    EXPECT_TRUE(listed[0]->KeyBehindPin);

    // A profile that names no issuer presents nothing, and the gateway refuses the handshake.
    const auto bare = channel(false);
    // Only the password is scripted, because without an issuer no PIN request is expected.
    bare->scriptCredentialAnswer(password());
    EXPECT_THROW(m_plugin.Connect(bare), platform::PlatformException);
    EXPECT_TRUE(bare->starts().empty());
    // Polled, because the gateway logs the refusal on its own thread after the handshake fails.
    EXPECT_TRUE(waitFor([&] { return gatewayLogged("refused a client without a certificate"); }))
        << m_gatewayLog.text();
    EXPECT_FALSE(gatewayLogged("POST ")) << "a refused client's logon reached the portal";
}

TEST_F(OrvgwTokenCertificate, BlockedTokenIsReportedWithItsMessageAndCode)
{
    // The build supplies this module. The two environment variables below hand it the real
    // SoftHSM2 module and a file that keeps wrong-PIN state across loads.
    const std::string locking = ORV_LOCKING_TOKEN_MODULE;
    m_tokens->createToken(kToken, "735194");
    m_tokens->addIdentity(kToken, "735194", {"Card User", 1, false, true});
    ::setenv("ORV_TEST_WRAPPED_MODULE", SoftTokens::modulePath().c_str(), 1);
    ::setenv("ORV_TEST_PIN_STATE", (m_dir / "wrong-pins").c_str(), 1);
    const std::string software = (m_dir / "software").string();
    // Replaces the fixture's factory so that stores open the locking module instead of SoftHSM2
    // directly. TearDown clears it.
    platform::setCertificateStoreFactory([software, locking]() -> std::unique_ptr<platform::CertificateStore> {
        return platform::makeClientCertificateStore(software, {locking});
    });

    const auto vpn = channel();
    // Three wrong PINs are scripted; the test expects all three to be asked for and used before
    // the blocked error.
    for (int i = 0; i < 3; ++i)
        vpn->scriptCredentialAnswer(pin(u"000000"));
    try {
        m_plugin.Connect(vpn);
        ADD_FAILURE() << "connected with a blocked token";
    } catch (const platform::PlatformException& e) {
        // The code must be the smart-card blocked value from platform/ErrorCodes.h, with its text,
        // and not a generic connect failure.
        EXPECT_EQ(e.code(), platform::SCARD_W_CHV_BLOCKED_HR);
        EXPECT_EQ(u8(e.message()),
                  "Error: The card cannot be accessed because the maximum number of PIN entry attempts has been reached");
    }
    EXPECT_EQ(vpn->credentialRequests().size(), 3u);
    EXPECT_EQ(vpn->pendingCredentialAnswers(), 0u);
    EXPECT_FALSE(gatewayLogged("POST ")) << "no logon without the key";
    // The token modules are unloaded before the environment is cleared, so later tests don't reuse
    // the locking module.
    platform::unloadTokenModules();
    ::unsetenv("ORV_TEST_WRAPPED_MODULE");
    ::unsetenv("ORV_TEST_PIN_STATE");
}

} // namespace
