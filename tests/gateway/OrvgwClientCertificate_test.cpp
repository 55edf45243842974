// orvgw requiring client certificates, against the real client library: the logon (libcurl)
// and the tunnel (the tunnel stack over a real TLS socket) present a certificate, another
// CA's, a server's, or none; only one issued for clients by the configured CA gets in.

#include "GatewayClientSetup.h"
#include "GatewayServer.h"
#include "LogCapture.h"
#include "RunningGateway.h"
#include "TestTls.h"
#include "UChannelChain.h"
#include "UEventHandlerImplBase.h"
#include "USocketBlocking.h"
#include "UVandrel.h"
#include "Utf.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::waitFor;
using testsupport::TestPki;

// Name of the single resource configured in SetUp, so every session and tunnel here is tied to it.
constexpr const char* kMain = "/Common/na_main";

// Event handler for one logon: it answers the credential prompt with alice's configured password
// and offers a certificate only when one is set.
class CertificateCredentials : public UEventHandlerImplBase {
public:
    int getCredentials(UString& userName, UString& password) override
    {
        userName = u"alice";
        password = u"secret";
        return 0;
    }
    // Returns the address of the held certificate, or null when none is set; the pointer stays
    // valid only while this handler lives, which logon ensures by keeping it on the stack through
    // the whole login call.
    void* getClientCertificate() override { return certificate ? &*certificate : nullptr; }
    std::optional<platform::ClientCertificate> certificate;
};

// Turns a test identity into the certificate the client presents, its certificate and key files
// with the last field left empty; a null identity means presenting nothing.
std::optional<platform::ClientCertificate> presented(const testsupport::TlsIdentity* identity)
{
    if (identity == nullptr)
        return std::nullopt;
    return platform::ClientCertificate{identity->certFile, identity->keyFile, {}};
}

class OrvgwMutualTls : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvgw-mtls-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        m_config.listenAddress = "127.0.0.1";
        m_config.listenPort = 0;
        m_config.serverNames = {"127.0.0.1"};
        m_config.caOutFile = (m_dir / "ca.pem").string();
        // Setting a client CA makes the gateway demand a certificate on both the web logon and the
        // tunnel, as the cases below check.
        m_config.clientCaFile = TestPki::instance().caFile();
        m_config.users = {{"alice", "secret"}};
        orvgw::ResourceConfig main;
        main.name = kMain;
        main.poolFirst = {10, 10, 0, 2};
        main.poolLast = {10, 10, 0, 9};
        main.gatewayAddress = {10, 10, 0, 1};
        m_config.resources = {main};

        // The callback hands each stream socket the client makes m_tunnelCertificate if it is set,
        // so that member must be assigned before the tunnel is opened; the logon's certificate
        // goes through the handler instead.
        m_client.emplace(m_config.caOutFile, [this](platform::StreamSocket& socket) {
            if (m_tunnelCertificate)
                socket.setClientCertificate(*m_tunnelCertificate);
        });

        orvgw::ServerOptions options;
        options.log = m_gatewayLog.sink();
        m_server = std::make_unique<gwtest::RunningGateway>(
            m_config, orvgw::serverContextSelfMade(m_config.serverNames, m_config.caOutFile), options);
    }

    void TearDown() override
    {
        // The gateway stops first, the reverse of the order SetUp made the client setup and the
        // gateway in.
        m_server.reset();
        m_client.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    // A fresh handler per call, so each logon presents only the given identity; returns
    // DoVandrelLogin's status, which the tests treat as 0 for success, and fills session.
    int logon(const testsupport::TlsIdentity* identity, UString& session)
    {
        CertificateCredentials handler;
        handler.certificate = presented(identity);
        UVandrel client(&handler, u"127.0.0.1", m_server->port(), u"", 0);
        return client.DoVandrelLogin(session);
    }

    std::unique_ptr<UChannelChain> tunnel(const UString& session)
    {
        UPropertyList p;
        p.setValue(u"TunnelHost", u"127.0.0.1");
        p.setValue(u"TunnelPort", UString::fromUtf8(std::to_string(m_server->port())));
        p.setValue(u"SessionID", session);
        p.setValue(u"FastPPPMode", u"0");
        p.setValue(u"TunnelTypeInt", u"2");
        p.setValue(u"UseTUNPacketInfo", u"0");
        p.setValue(u"TunnelTransportEnableTls12Int", u"1");
        p.setValue(u"UserAgent", UVandrel::kUserAgent);
        auto chain = std::make_unique<UChannelChain>();
        chain->BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_SSL_CHANNEL | U_ENABLE_HTTP_CHANNEL |
                                 U_ENABLE_PPP_EMULATION_CHANNEL,
                             p);
        // The chain is built but not opened; the caller opens its top channel, and that open is
        // what the gateway accepts or refuses.
        return chain;
    }

    // Both sides' log lines, for a failure's message.
    std::string logs()
    {
        std::string text = "gateway:\n" + m_gatewayLog.text() + "client:\n";
        for (const std::string& line : m_clientLog.lines())
            text += "  " + line + "\n";
        return text;
    }
    bool gatewayLogged(const std::string& text) const { return m_gatewayLog.contains(text); }

    std::filesystem::path m_dir;
    orvgw::GatewayConfig m_config;
    gwtest::GatewayLog m_gatewayLog;
    std::unique_ptr<gwtest::RunningGateway> m_server;
    std::optional<platform::ClientCertificate> m_tunnelCertificate;
    testsupport::ScopedLogCapture m_clientLog;

private:
    std::optional<testsupport::GatewayClientSetup> m_client;
};

struct CertificateCase {
    const char* name;
    // Called during the test rather than stored as a pointer, so the shared test PKI is reached
    // only when a case runs.
    const testsupport::TlsIdentity* (*identity)();  // null result: no certificate
    const char* refusal;                            // gateway's log line; null: accepted
};

// Two accepted certificates, one direct and one chained through an intermediate, and three refused
// ones, each with the gateway's log line for its refusal.
const CertificateCase kCases[] = {
    {"IssuedByTheCa", [] { return &TestPki::instance().client(); }, nullptr},
    {"ChainedThroughAnIntermediate", [] { return &TestPki::instance().chainedClient(); }, nullptr},
    {"None", []() -> const testsupport::TlsIdentity* { return nullptr; }, "refused a client without a certificate"},
    {"FromAnotherCa", [] { return &TestPki::instance().otherClient(); },
     "refused a client certificate: unable to get local issuer certificate"},
    {"ServerCertificateOfTheSameCa", [] { return &TestPki::instance().server(); },
     "refused a client certificate: unsuitable certificate purpose"},
};

class OrvgwClientCertificate : public OrvgwMutualTls, public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(OrvgwClientCertificate, OnlyTheConfiguredCasClientsGetInOnTheWebSideAndTheTunnel)
{
    const CertificateCase& c = GetParam();
    const testsupport::TlsIdentity* identity = c.identity();

    UString session;
    const int status = logon(identity, session);
    if (c.refusal == nullptr) {
        ASSERT_EQ(status, 0) << logs();
        ASSERT_FALSE(session.IsEmpty());
    } else {
        EXPECT_NE(status, 0);
        EXPECT_TRUE(session.IsEmpty());
        // The gateway logs on its own thread, so the refusal line is waited for rather than
        // checked at once.
        EXPECT_TRUE(waitFor([&] { return gatewayLogged(c.refusal); })) << c.refusal;
        // No request line in the log shows the refusal came at the TLS handshake, before any HTTP
        // reached the portal.
        EXPECT_FALSE(gatewayLogged("POST ")) << "a refused client's request reached the portal";
        // A session made by a client that may get in, so the tunnel is refused for the certificate alone.
        ASSERT_EQ(logon(&TestPki::instance().client(), session), 0) << logs();
    }

    // Must be set before the chain is built and opened, since the fixture's socket callback reads
    // it when the tunnel socket is made.
    m_tunnelCertificate = presented(identity);
    auto chain = tunnel(session);
    IUChannel* top = chain->getTopChannel();
    const int opened = top->Open();
    if (c.refusal == nullptr) {
        ASSERT_EQ(opened, 0) << u8(top->getLastErrorText()) << logs();
        // The gateway's tunnel count is polled, up to 1 after the open and back to 0 after Close,
        // rather than read once.
        EXPECT_TRUE(waitFor([&] { return m_server->openTunnels() == 1; }));
        top->Close();
        EXPECT_TRUE(waitFor([&] { return m_server->openTunnels() == 0; }));
    } else {
        EXPECT_NE(opened, 0);
        EXPECT_FALSE(gatewayLogged("GET /myvpn")) << "a refused client's tunnel request reached the gateway";
        EXPECT_EQ(m_server->openTunnels(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Presented, OrvgwClientCertificate, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A CA file that cannot serve is a start-up error, not a gateway that lets everyone in.
TEST(OrvgwClientCa, UnusableCaFileIsRefusedAtStart)
{
    // Two unusable files, one holding text that is not a certificate and one that does not exist;
    // each must make the constructor throw TlsError.
    const std::filesystem::path dir = TestPki::instance().directory();
    const std::string garbage = (dir / "not-a-ca.pem").string();
    std::ofstream(garbage) << "no certificate here\n";
    for (const std::string& file : {garbage, (dir / "missing.pem").string()}) {
        SCOPED_TRACE(file);
        orvgw::GatewayConfig config;
        config.clientCaFile = file;
        // Constructing the server with only the client CA set is enough to trigger the check, so
        // the CA file is judged before the gateway ever serves.
        EXPECT_THROW(orvgw::GatewayServer(config, orvgw::serverContextSelfMade({"127.0.0.1"}, {})), orvgw::TlsError);
    }
}

} // namespace
