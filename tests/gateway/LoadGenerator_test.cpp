// orvload's engine against an in-process orvgw on loopback: a handful of whole clients through
// the plug-in, echoes through each tunnel, and what the report says when the gateway's address
// pool runs out, its tunnels are cut, or it requires a client certificate.

#include "GatewayServer.h"
#include "LoadGenerator.h"
#include "RunningGateway.h"
#include "TestTls.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testsupport::waitFor;

struct LoadCase {
    const char* name;
    unsigned poolSize;  // client addresses the gateway has
    bool dropTunnel;    // the gateway cuts a tunnel at its first IP packet
    bool requireCertificate;  // the gateway requires a client certificate from the test CA
    bool presentCertificate;  // the clients present one
    unsigned connected;
    unsigned connectFailures;
    unsigned tunnelsHeld;
    unsigned tunnelsLost;
};

constexpr unsigned kClients = 4;
constexpr unsigned kPings = 3;

class LoadGenerator : public ::testing::TestWithParam<LoadCase> {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvload-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        m_server.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    void startGateway(const LoadCase& c)
    {
        m_config.listenAddress = "127.0.0.1";
        m_config.listenPort = 0;
        m_config.serverNames = {"127.0.0.1"};
        m_config.caOutFile = (m_dir / "ca.pem").string();
        m_config.users = {{"alice", "secret"}};
        orvgw::ResourceConfig main;
        main.name = "/Common/na_main";
        main.poolFirst = {10, 10, 0, 2};
        main.poolLast = {10, 10, 0, static_cast<std::uint8_t>(1 + c.poolSize)};
        main.gatewayAddress = {10, 10, 0, 1};
        m_config.resources = {main};
        m_config.faults.dropTunnel = c.dropTunnel;
        if (c.requireCertificate)
            m_config.clientCaFile = testsupport::TestPki::instance().caFile();
        orvgw::ServerOptions options;
        options.log = m_log.sink();
        m_server = std::make_unique<gwtest::RunningGateway>(
            m_config, orvgw::serverContextSelfMade(m_config.serverNames, m_config.caOutFile), options);
    }

    std::filesystem::path m_dir;
    orvgw::GatewayConfig m_config;
    gwtest::GatewayLog m_log;
    std::unique_ptr<gwtest::RunningGateway> m_server;
};

TEST_P(LoadGenerator, ReportsWhatHappenedToEachClientAndEcho)
{
    const LoadCase& c = GetParam();
    startGateway(c);

    orvload::LoadOptions options;
    options.port = m_server->port();
    options.caFile = m_config.caOutFile;
    options.settingsFile = (m_dir / "settings.db").string();
    options.password = "secret";
    options.clients = kClients;
    // One connect at a time: concurrent logons over the shared libcurl handle state draw a race
    // report under the thread sanitizer inside libcrypto's session handling (noted for the client).
    options.connectThreads = 1;
    options.pings = kPings;
    options.pingIntervalMs = 10;
    options.pingTimeoutMs = 10000;
    if (c.presentCertificate) {
        options.clientCertificateFile = testsupport::TestPki::instance().client().certFile;
        options.clientKeyFile = testsupport::TestPki::instance().client().keyFile;
    }
    orvload::installPlatform(options);
    // Tunnels are counted while the run is on; disconnecting at the end must close them all.
    int peakAtGateway = 0;
    const orvload::LoadReport report = orvload::runLoad(
        options, [&](const std::string&) { peakAtGateway = std::max(peakAtGateway, m_server->openTunnels()); });
    SCOPED_TRACE(report.text() + "gateway:\n" + m_log.text());

    EXPECT_EQ(report.attempted, kClients);
    EXPECT_EQ(report.connected, c.connected);
    EXPECT_EQ(report.connectFailures, c.connectFailures);
    EXPECT_EQ(report.connectMs.size(), c.connected);
    // Cut tunnels may go before the last ones arrive; held ones were all up at once.
    EXPECT_LE(report.peakTunnels, c.connected);
    EXPECT_GE(report.peakTunnels, c.connected > 0 ? std::max(c.tunnelsHeld, 1u) : 0u);
    EXPECT_EQ(report.tunnelsHeld, c.tunnelsHeld);
    EXPECT_EQ(report.tunnelsLost, c.tunnelsLost);
    // A held tunnel answers every echo; a cut one loses the echo that cut it and sends no more.
    EXPECT_EQ(report.pingsAnswered, std::uint64_t{c.tunnelsHeld} * kPings);
    EXPECT_EQ(report.roundTripMs.size(), report.pingsAnswered);
    EXPECT_EQ(report.pingsLost, c.tunnelsLost);
    EXPECT_EQ(report.pingsSent, report.pingsAnswered + report.pingsLost);
    EXPECT_EQ(report.badReplies, 0u);
    EXPECT_EQ(report.failures.empty(), c.connectFailures + c.tunnelsLost == 0);
    EXPECT_TRUE(std::is_sorted(report.roundTripMs.begin(), report.roundTripMs.end()));
    if (!report.roundTripMs.empty()) {
        EXPECT_GT(report.roundTripMs.front(), 0.0);
    }
    EXPECT_EQ(report.sessionsPerSecond > 0.0, c.connected > 0);
    EXPECT_LE(peakAtGateway, static_cast<int>(c.connected));
    EXPECT_TRUE(waitFor([&] { return m_server->openTunnels() == 0; })) << "tunnels left open after the run";
}

// The download after the echoes: the responder's TCP source through the first tunnel, its
// chargen pattern checked byte by byte; a closed port is reported, not counted as bytes.
TEST_F(LoadGenerator, DownloadsFromTheTcpSourceThroughTheFirstTunnel)
{
    startGateway(LoadCase{"Download", kClients, false, false, false, 2, 0, 2, 0});
    for (const bool open : {true, false}) {
        SCOPED_TRACE(open ? "source port" : "closed port");
        orvload::LoadOptions options;
        options.port = m_server->port();
        options.caFile = m_config.caOutFile;
        options.settingsFile = (m_dir / "settings.db").string();
        options.password = "secret";
        options.clients = 2;
        options.connectThreads = 1;
        options.pings = 1;
        options.pingIntervalMs = 10;
        options.tcpDownloadMs = 200;
        options.tcpSourcePort = open ? 19 : 4444;
        orvload::installPlatform(options);
        const orvload::LoadReport report = orvload::runLoad(options);
        SCOPED_TRACE(report.text() + "gateway:\n" + m_log.text());
        EXPECT_EQ(report.connected, 2u);
        EXPECT_EQ(report.pingsAnswered, 2u);
        EXPECT_EQ(report.badReplies, 0u);
        EXPECT_EQ(report.tcpConnected, open);
        EXPECT_EQ(report.tcpWrongBytes, 0u);
        if (open) {
            // Far more than one window: the acknowledgements kept it flowing.
            EXPECT_GT(report.tcpBytes, 4u * 65535u);
            EXPECT_GT(report.tcpSeconds, 0.0);
            EXPECT_NE(report.text().find("TCP download: "), std::string::npos);
            EXPECT_TRUE(report.failures.empty());
        } else {
            EXPECT_EQ(report.tcpBytes, 0u);
            ASSERT_FALSE(report.failures.empty());
            EXPECT_NE(report.failures.back().find("TCP download"), std::string::npos);
        }
        EXPECT_TRUE(waitFor([&] { return m_server->openTunnels() == 0; })) << "tunnels left open after the run";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoadGenerator,
    ::testing::Values(LoadCase{"AllUp", kClients, false, false, false, kClients, 0, kClients, 0},
                      LoadCase{"PoolForTwo", 2, false, false, false, 2, kClients - 2, 2, 0},
                      LoadCase{"TunnelsCut", kClients, true, false, false, kClients, 0, 0, kClients},
                      LoadCase{"ClientCertificatePresented", kClients, false, true, true, kClients, 0, kClients, 0},
                      LoadCase{"ClientCertificateMissing", kClients, false, true, false, 0, kClients, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoadPercentile, InterpolatesBetweenRanks)
{
    const std::vector<double> sorted{1, 2, 3, 4, 5};
    struct Case {
        double p;
        double expected;
    } cases[] = {{0, 1}, {50, 3}, {100, 5}, {90, 4.6}, {25, 2}};
    for (const Case& c : cases)
        EXPECT_DOUBLE_EQ(orvload::percentile(sorted, c.p), c.expected) << c.p;
    EXPECT_EQ(orvload::percentile({}, 50), 0.0);
}

} // namespace
