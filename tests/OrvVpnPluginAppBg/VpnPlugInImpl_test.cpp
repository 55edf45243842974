// The plug-in's whole life through the recording channel, against a gateway on loopback that logs
// on over HTTPS, hands out resources and parameters, and runs PPP in the tunnel: Connect, the
// packet path both ways, keep-alive and Disconnect; then the ways a connect fails or is cut short,
// saved-session reuse, two channels at once, and the packet path's limits.

#include "BackgroundRunner.h"
#include "ContextHelper.h"
#include "CurlHttpClient.h"
#include "FakeCertificateStore.h"
#include "FakeResourceLoader.h"
#include "LinuxStreamSocket.h"
#include "OpenSslProtection.h"
#include "PugiXmlDocument.h"
#include "RecordingVpnChannel.h"
#include "SqliteLocalSettings.h"
#include "TunnelTestGateway.h"
#include "USocketBlocking.h"
#include "UVandrel.h"
#include "Utf.h"
#include "VpnPlugInImpl.h"
#include "WaitFor.h"

#include "platform/Certificate.h"
#include "platform/ErrorCodes.h"
#include "platform/LocalSettings.h"
#include "platform/Protection.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

using OrvVpnPluginAppBg::BackgroundRunner;
using OrvVpnPluginAppBg::ContextHelper;
using OrvVpnPluginAppBg::VpnPlugInImpl;
using platform::fake::RecordingVpnChannel;
using ppptest::Bytes;
using testsupport::GatewayReply;
using testsupport::Pages;
using testsupport::RecordedRequest;
using testsupport::TunnelTestGateway;

namespace {

using namespace std::chrono_literals;
using testsupport::waitFor;

// Builds the gateway's parameters reply. `fast` sets hdlc_framing to NO, for the fast framing, or
// YES, for HDLC. `extra` is spliced in just before the closing object tag. The values here are
// what the whole-life test checks in Start's arguments: the two LAN0 subnets, the one
// ExcludeSubnets0 subnet, LAN6_0, the DNS suffix, and DNS0 plus DNS6_0 as two servers.
std::string paramsPage(bool fast, const std::string& extra = {})
{
    // Only hdlc_framing varies with `fast`. Every other element is fixed, so the route and DNS
    // expectations hold for both framings.
    return R"(<?xml version="1.0"?><favorite><object>
<DNS0>10.0.0.53</DNS0>
<DNSSuffix0>corp.example</DNSSuffix0>
<SplitTunneling0>1</SplitTunneling0>
<LAN0>10.0.0.0/8 192.168.10.0/24</LAN0>
<ExcludeSubnets0>10.1.0.0/16</ExcludeSubnets0>
<AllowLocalSubnetAccess0>0</AllowLocalSubnetAccess0>
<IPV6_0>1</IPV6_0>
<LAN6_0>fd00::/8</LAN6_0>
<DNS6_0>fd00::53</DNS6_0>
<hdlc_framing>)" + std::string(fast ? "NO" : "YES")
           + "</hdlc_framing>\n" + extra + "</object></favorite>";
}

// An IPv4 packet of total bytes from the client's address to the gateway's.
Bytes ipv4Packet(std::size_t total, std::uint8_t fill)
{
    // Every byte starts as `fill`, then the header fields are overwritten. `total` must be at
    // least 20, because the addresses occupy offsets 12 to 19.
    Bytes p(total, fill);
    // 0x45 is IPv4 with a 20-byte header. Setting the version nibble is how
    // PacketPathLimitsAndFailures makes a non-IP packet, by writing 0x15 here.
    p[0] = 0x45;
    p[1] = 0;
    // The total length is stored big-endian in bytes 2 and 3. For example, 1400 is 0x0578, so byte
    // 2 is 0x05 and byte 3 is 0x78.
    p[2] = static_cast<std::uint8_t>(total >> 8);
    p[3] = static_cast<std::uint8_t>(total);
    // The TTL is 64, and protocol 17 is UDP.
    p[8] = 64;
    p[9] = 17;
    const std::uint8_t addresses[8] = {10, 0, 0, 2, 10, 0, 0, 1};
    std::copy(std::begin(addresses), std::end(addresses), p.begin() + 12);
    return p;
}

// Copies bytes into a new platform buffer whose length is the byte count. An empty input still
// gets a buffer of capacity 1 with length 0, which Encapsulate treats as nothing to send.
platform::VpnPacketBufferPtr bufferOf(const Bytes& bytes)
{
    auto buffer = std::make_shared<platform::VpnPacketBuffer>(std::max<std::size_t>(bytes.size(), 1));
    std::copy(bytes.begin(), bytes.end(), buffer->data());
    buffer->setLength(bytes.size());
    return buffer;
}

// Only the first length() bytes are taken, so spare capacity left by a read never enters a
// comparison.
Bytes bytesOf(const platform::VpnPacketBuffer& buffer)
{
    return Bytes(buffer.data(), buffer.data() + buffer.length());
}

// This is a substring match on each diagnostic line, not a whole-line match.
bool contains(const std::vector<std::u16string>& lines, std::u16string_view text)
{
    for (const std::u16string& line : lines)
        if (line.find(text) != std::u16string::npos)
            return true;
    return false;
}

// Counts lines containing the text, not occurrences. A line holding the text twice counts once.
std::size_t count(const std::vector<std::u16string>& lines, std::u16string_view text)
{
    std::size_t n = 0;
    for (const std::u16string& line : lines)
        n += line.find(text) != std::u16string::npos ? 1 : 0;
    return n;
}

// A loopback port nothing listens on.
std::uint16_t closedPort()
{
    // Binding to port 0 lets the kernel pick a free loopback port. getsockname reads the port
    // back, and the socket is closed without ever listening, so connects to that port are refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The fixture's store, as each connect's own store object.
class StoreView final : public platform::CertificateStore {
public:
    // Holds a reference to the fixture's store, so the fixture must outlive every store the
    // factory makes. Certificates added to m_certificates after a connect's store was created are
    // still found.
    explicit StoreView(const platform::CertificateStore& store) : m_store(store) {}
    std::vector<platform::CertificatePtr> FindAll(const platform::CertificateQuery& query) const override
    {
        // Every query is forwarded unchanged to the shared FakeCertificateStore.
        return m_store.FindAll(query);
    }

private:
    const platform::CertificateStore& m_store;
};

// The platform's whole environment for the plug-in, pointed at loopback and a private settings
// file.
class PluginTest : public ::testing::Test {
protected:
    // Each setter returns the factory it replaces. Each is kept in a m_previous member so TearDown
    // can restore it.
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in place. Each test therefore gets its own directory, and
        // with it a settings database no other test sees.
        char pattern[] = "/tmp/orv-plugin-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_directory = pattern;
        const std::string settings = m_directory + "/settings.db";
        const std::string ca = testsupport::TestPki::instance().caFile();

        // The HTTP client trusts the test CA that signs the gateway's certificate. The 5-second
        // connect and idle timeouts bound how long a failing logon can take.
        m_previousHttp = platform::setHttpClientFactory([ca] {
            platform::HttpClientOptions options;
            options.extraCaFile = ca;
            options.connectTimeoutMs = 5000;
            options.idleTimeoutMs = 5000;
            return platform::makeCurlHttpClient(options);
        });
        m_previousXml = platform::setXmlDocumentFactory([] { return platform::makePugiXmlDocument(); });
        // The path is captured by value, so each factory call opens a new SqliteLocalSettings on
        // the same file. Saved sessions survive a new VpnPlugInImpl for as long as the test runs.
        m_previousSettings = platform::setLocalSettingsFactory(
            [settings]() -> std::unique_ptr<platform::LocalSettings> {
                return std::make_unique<platform::SqliteLocalSettings>(settings);
            });
        m_previousProtection = platform::setProtectionFactory(
            []() -> std::unique_ptr<platform::Protection> { return std::make_unique<platform::OpenSslProtection>(); });
        // Each call returns a fresh StoreView over m_certificates. This is how certificates a test
        // adds reach the plug-in.
        m_previousCertificates = platform::setCertificateStoreFactory(
            [this]() -> std::unique_ptr<platform::CertificateStore> {
                return std::make_unique<StoreView>(m_certificates);
            });
        // install() puts the fake resource maps in place as the resource loader and returns the
        // loader it replaced.
        m_previousResources = m_messages->install();
        // The tunnel's own TLS socket goes through this factory and trusts the same CA with
        // similar timeouts. No previous value is kept, so TearDown resets it to an empty factory.
        USocketBlocking::setDefaultSocketFactory([ca] {
            platform::StreamSocketOptions options;
            options.tls.extraCaFile = ca;
            options.connectTimeoutMs = 5000;
            options.handshakeTimeoutMs = 5000;
            return platform::makeLinuxStreamSocket(options);
        });
    }

    // Draining first lets queued background work, such as the logoff after Disconnect, finish
    // while the gateway and factories still exist. Deleting every channel's context stops a saved
    // slot from leaking into the next test. The factories are then restored in the reverse order
    // of SetUp.
    void TearDown() override
    {
        BackgroundRunner::instance().drain();
        for (const auto& channel : m_channels)
            ContextHelper::deleteContext(channel->Id());
        USocketBlocking::setDefaultSocketFactory({});
        platform::setResourceLoaderFactory(std::move(m_previousResources));
        platform::setCertificateStoreFactory(std::move(m_previousCertificates));
        platform::setProtectionFactory(std::move(m_previousProtection));
        platform::setLocalSettingsFactory(std::move(m_previousSettings));
        platform::setXmlDocumentFactory(std::move(m_previousXml));
        platform::setHttpClientFactory(std::move(m_previousHttp));
        std::filesystem::remove_all(m_directory);
    }

    // emplace destroys any gateway already running, so a test can start a fresh one per loop pass.
    // A non-empty `clientCaFile` makes the gateway demand client certificates. The
    // client-certificate test relies on this to have a connect without one refused before any
    // request is recorded.
    void startGateway(bool fast, ppptest::PeerConfig config = {}, std::string clientCaFile = {})
    {
        m_gateway.emplace(fast, std::move(config), std::move(clientCaFile));
        // The default parameters page matches the gateway's framing, so the plug-in is told the
        // same framing the gateway's PPP peer uses.
        m_gateway->setPages([fast](Pages& p) { p.params = GatewayReply::ok(paramsPage(fast)); });
    }

    std::u16string profile(std::uint16_t port) const
    {
        // This is the smallest profile the plug-in accepts here: only the gateway's port. Tests
        // that need more elements build the XML themselves.
        return u"<orv-vpn-conf><port>" + u16(std::to_string(port)) + u"</port></orv-vpn-conf>";
    }

    // A channel (id 0: a new one) whose profile names the hosts and holds the custom field, with no
    // prompt answered yet.
    std::shared_ptr<RecordingVpnChannel> channelWith(std::vector<platform::HostName> hosts, std::u16string customField,
                                                     std::uint64_t id = 0)
    {
        // Every channel is recorded in m_channels, so TearDown deletes its context even when an
        // assertion ends the test early.
        auto channel = std::make_shared<RecordingVpnChannel>(id);
        platform::VpnChannelConfiguration configuration;
        configuration.ServerHostNameList = std::move(hosts);
        configuration.CustomField = std::move(customField);
        channel->setConfiguration(configuration);
        m_channels.push_back(channel);
        return channel;
    }

    // A channel whose profile names the hosts (default: the gateway) and answers one password
    // prompt.
    std::shared_ptr<RecordingVpnChannel> newChannel(std::vector<platform::HostName> hosts = {},
                                                    std::optional<std::uint16_t> port = {}, std::uint64_t id = 0)
    {
        // With no port given, the started gateway's port is used. Tests that start no gateway must
        // therefore pass a port.
        auto channel = channelWith(hosts.empty() ? std::vector<platform::HostName>{platform::HostName(u"127.0.0.1")}
                                                 : std::move(hosts),
                                   profile(port ? *port : m_gateway->port()), id);
        // Only one answer is scripted. Tests that expect more prompts script further answers
        // themselves.
        channel->scriptCredentialAnswer(RecordingVpnChannel::passwordAnswer(u"alice", u"pw"));
        return channel;
    }

    // Connect's failure, or nothing when it returned normally.
    static std::optional<platform::PlatformException> connectFailure(VpnPlugInImpl& plugin,
                                                                     const std::shared_ptr<RecordingVpnChannel>& channel)
    {
        // Only PlatformException is caught. Any other exception escapes and fails the test.
        try {
            plugin.Connect(channel);
        } catch (const platform::PlatformException& e) {
            return e;
        }
        return std::nullopt;
    }

    // The platform's outer socket of the last Start.
    static std::shared_ptr<platform::StreamSocket> outerSocket(const RecordingVpnChannel& channel)
    {
        // The result is null when Start was never called. pump and other callers dereference it,
        // so they need a started channel.
        const auto starts = channel.starts();
        return starts.empty() ? nullptr : starts.back().MainOuterTunnelTransport;
    }

    // Plays the platform's receive side: what the gateway sent goes through Decapsulate, control
    // packets go back, until `until` holds or the deadline passes.
    template <class Until>
    bool pump(VpnPlugInImpl& plugin, const std::shared_ptr<RecordingVpnChannel>& channel,
              platform::VpnPacketBufferList& decapsulated, Until until)
    {
        // Stands in for the platform's receive loop. It polls every 20 ms for up to 10 seconds,
        // and returns false only on the deadline. A read of 0 bytes means the gateway closed the
        // link, and pump then reports whether the condition was already met.
        const auto socket = outerSocket(*channel);
        // One 64 KiB buffer is reused for every read. setLength marks how much of it the latest
        // read filled.
        platform::VpnPacketBuffer received(65536);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!until()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            if (!socket->waitReadable(20))
                continue;
            const std::size_t n = socket->read(received.data(), received.capacity());
            if (n == 0)
                return until();
            received.setLength(n);
            platform::VpnPacketBufferList control;
            // Decapsulate appends the data packets to `decapsulated` across calls. The control
            // frames it produces, such as PPP replies, are written straight back so the gateway's
            // peer sees the link answer.
            plugin.Decapsulate(channel, received, decapsulated, control);
            send(socket, control);
        }
        return true;
    }

    // Takes frames from the front until the list is empty, so frames go out in list order and the
    // caller's list ends empty.
    static void send(const std::shared_ptr<platform::StreamSocket>& socket, platform::VpnPacketBufferList& frames)
    {
        while (frames.Size() > 0) {
            const auto frame = frames.RemoveAtBegin();
            socket->writeAll(frame->data(), frame->length());
        }
    }

    std::string m_directory;
    // This is optional so a test can start the gateway with its own framing and options, and reset
    // it to take the gateway away mid-test.
    std::optional<TunnelTestGateway> m_gateway;
    std::vector<std::shared_ptr<RecordingVpnChannel>> m_channels;
    // This map is installed as the resource loader in SetUp, so the plug-in's message strings come
    // from it.
    std::shared_ptr<platform::fake::FakeResourceMaps> m_messages = std::make_shared<platform::fake::FakeResourceMaps>();
    // This is the single certificate store every StoreView reads.
    platform::fake::FakeCertificateStore m_certificates;

private:
    platform::HttpClientFactory m_previousHttp;
    platform::XmlDocumentFactory m_previousXml;
    platform::LocalSettingsFactory m_previousSettings;
    platform::ProtectionFactory m_previousProtection;
    platform::ProcessFactory<platform::CertificateStore>::Function m_previousCertificates;
    platform::ResourceLoaderFactory m_previousResources;
};

// The parameter selects the framing: true is the fast framing, false is HDLC.
class PluginWholeLife : public PluginTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PluginWholeLife, ConnectCarriesPacketsBothWaysKeepsAliveAndDisconnects)
{
    const bool fast = GetParam();
    startGateway(fast);
    VpnPlugInImpl plugin;
    auto channel = newChannel();

    // The last diagnostic line is printed when Connect throws, to show where it stopped.
    ASSERT_NO_THROW(plugin.Connect(channel)) << u8(channel->diagnostics().back());
    ASSERT_EQ(channel->starts().size(), 1u);
    // A copy is taken, so later calls on the channel do not change what is checked below.
    const platform::VpnStartArguments start = channel->starts()[0];

    // What PPP negotiated and what the gateway's parameters say.
    EXPECT_EQ(start.AssignedClientIpv4List, std::vector<platform::HostName>{platform::HostName(u"10.0.0.2")});
    ASSERT_EQ(start.AssignedClientIpv6List.size(), 1u);
    // Only the fe80: prefix is checked, because the rest of the IPv6 address depends on the
    // negotiation.
    EXPECT_EQ(start.AssignedClientIpv6List[0].rawName().rfind(u"fe80:", 0), 0u);
    EXPECT_FALSE(start.InterfaceId);
    // The space-separated LAN0 value becomes two inclusion routes in the order given.
    // ExcludeSubnets0 becomes the single exclusion route.
    EXPECT_EQ(start.RouteAssignment.Ipv4InclusionRoutes,
              (std::vector<platform::VpnRoute>{{platform::HostName(u"10.0.0.0"), 8},
                                                {platform::HostName(u"192.168.10.0"), 24}}));
    EXPECT_EQ(start.RouteAssignment.Ipv4ExclusionRoutes,
              (std::vector<platform::VpnRoute>{{platform::HostName(u"10.1.0.0"), 16}}));
    ASSERT_EQ(start.RouteAssignment.Ipv6InclusionRoutes.size(), 1u);
    EXPECT_EQ(start.RouteAssignment.Ipv6InclusionRoutes[0].PrefixSize, 8);
    EXPECT_TRUE(start.RouteAssignment.Ipv6ExclusionRoutes.empty());
    // With AllowLocalSubnetAccess0 set to 0 in paramsPage, this flag is expected to stay false.
    EXPECT_FALSE(start.RouteAssignment.ExcludeLocalSubnets);
    ASSERT_TRUE(start.NamespaceAssignment);
    ASSERT_EQ(start.NamespaceAssignment->NamespaceList.size(), 1u);
    // DNSSuffix0 "corp.example" is expected with a leading dot added.
    EXPECT_EQ(start.NamespaceAssignment->NamespaceList[0].Namespace, u".corp.example");
    // The two servers are DNS0 and DNS6_0 from paramsPage.
    EXPECT_EQ(start.NamespaceAssignment->NamespaceList[0].DnsServers.size(), 2u);
    EXPECT_EQ(start.MtuSize, 1500u);
    // The largest frame depends on the framing chosen by hdlc_framing, and the HDLC form allows
    // the larger one.
    EXPECT_EQ(start.MaxFrameSize, fast ? 1524u : 3026u);
    // The transport handed to Start must be the same socket last associated with the channel,
    // which is the one pump and send read and write.
    EXPECT_EQ(start.MainOuterTunnelTransport, channel->associations().back().main);
    EXPECT_TRUE(contains(channel->diagnostics(), u"VPN connection established"));

    // Index 0 is the first tunnel this gateway accepted. The test waits for it because the gateway
    // side may lag behind Connect's return.
    auto tunnel = m_gateway->waitTunnel(0);
    ASSERT_TRUE(tunnel);
    EXPECT_TRUE(tunnel->peer.ipcpOpen());
    const auto socket = outerSocket(*channel);

    // Out: three packets in one call, framed, in order, the caller's list left as it was.
    platform::VpnPacketBufferList packets;
    std::vector<Bytes> sent;
    for (int i = 0; i < 3; ++i) {
        // The packet sizes are 100, 400 and 700 bytes, filled with 0xA0, 0xA1 and 0xA2, so a
        // reordered or merged packet shows in the comparison.
        sent.push_back(ipv4Packet(100 + static_cast<std::size_t>(i) * 300, static_cast<std::uint8_t>(0xA0 + i)));
        packets.Append(bufferOf(sent.back()));
    }
    // The first buffer pointer is kept to prove that Encapsulate neither removes nor replaces the
    // caller's buffers.
    const auto first = packets.at(0);
    platform::VpnPacketBufferList frames;
    plugin.Encapsulate(channel, packets, frames);
    ASSERT_EQ(packets.Size(), 3u);
    EXPECT_EQ(packets.at(0), first);
    EXPECT_EQ(frames.Size(), 3u);
    send(socket, frames);
    // The gateway's peer records each IP packet it receives. They must arrive as three separate
    // packets, in the order sent.
    ASSERT_TRUE(waitFor([&] { return tunnel->peer.data().size() == 3; }));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(tunnel->peer.data()[static_cast<std::size_t>(i)].info, sent[static_cast<std::size_t>(i)]);

    // In: the gateway's packet comes out of Decapsulate whole.
    const Bytes reply = ipv4Packet(1400, 0x5C);
    // This 1400-byte packet fits within the MTU of 1500, so it must come out of Decapsulate as one
    // whole packet.
    tunnel->peer.sendIp(ppptest::kIPv4, reply);
    platform::VpnPacketBufferList decapsulated;
    ASSERT_TRUE(pump(plugin, channel, decapsulated, [&] { return decapsulated.Size() > 0; }));
    EXPECT_EQ(bytesOf(*decapsulated.at(0)), reply);

    // Keep-alive: an Echo-Request the gateway answers.
    platform::VpnPacketBufferPtr keepAlive;
    // The payload is written to the outer socket as-is. This proves it is a complete frame the
    // gateway's peer parses as an LCP Echo-Request.
    plugin.GetKeepAlivePayload(channel, &keepAlive);
    ASSERT_TRUE(keepAlive);
    socket->writeAll(keepAlive->data(), keepAlive->length());
    ASSERT_TRUE(waitFor([&] { return !tunnel->peer.controls(ppptest::kLCP, ppptest::kEchoReq).empty(); }));

    // Disconnect: the link is terminated, the channel stopped, the session logged off and its
    // saved slot removed.
    plugin.Disconnect(channel);
    // The check is made as soon as Disconnect returns, with no wait, so the Terminate-Request must
    // already be recorded by then.
    EXPECT_EQ(channel->stopCount(), 1u);
    EXPECT_FALSE(tunnel->peer.controls(ppptest::kLCP, ppptest::kTermReq).empty());
    // The logoff request runs on the BackgroundRunner, so it is counted only after a drain.
    BackgroundRunner::instance().drain();
    EXPECT_EQ(m_gateway->countRequests("/vdesk/hangup.php3"), 1u);
    EXPECT_EQ(ContextHelper::cachedContext(channel->Id()), nullptr);

    // A second Disconnect only stops the channel again.
    plugin.Disconnect(channel);
    BackgroundRunner::instance().drain();
    EXPECT_EQ(channel->stopCount(), 2u);
    EXPECT_TRUE(contains(channel->diagnostics(), u"VPN connection is not connected"));
    EXPECT_EQ(m_gateway->countRequests("/vdesk/hangup.php3"), 1u);
}

// The test names end in Fast or Hdlc instead of the parameter's index.
INSTANTIATE_TEST_SUITE_P(Framing, PluginWholeLife, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Fast" : "Hdlc"; });

TEST_F(PluginTest, ThreeRefusedLogonsShowInvalidCredentials)
{
    startGateway(true);
    m_gateway->setPages([](Pages& p) {
        // Every logon POST is redirected to the logon page with errorcode 19. The expectations
        // below show that this is read as invalid credentials.
        p.post = [](const RecordedRequest&, int) { return GatewayReply::redirect("/my.logon.php3?errorcode=19"); };
    });
    VpnPlugInImpl plugin;
    auto channel = newChannel();
    // Together with the answer from newChannel, three answers are scripted, one per prompt. The
    // third refusal ends the connect.
    channel->scriptCredentialAnswer(RecordingVpnChannel::passwordAnswer(u"alice", u"pw2"));
    channel->scriptCredentialAnswer(RecordingVpnChannel::passwordAnswer(u"alice", u"pw3"));

    const auto failure = connectFailure(plugin, channel);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), u"Error: Invalid credentials");
    const auto requests = channel->credentialRequests();
    ASSERT_EQ(requests.size(), 3u);
    // The first prompt is a plain request, and later prompts are marked as retries.
    EXPECT_FALSE(requests[0].isRetry);
    EXPECT_TRUE(requests[2].isRetry);
    // The user sees the reason once, not once per refused attempt.
    EXPECT_EQ(channel->errorMessages(), std::vector<std::u16string>{u"Invalid credentials"});
    EXPECT_TRUE(channel->starts().empty());
}

TEST_F(PluginTest, NoLogonAttemptsGoStraightToTheResourceList)
{
    startGateway(true);
    // The resource list page sends the client back to the logon page. Because no logon was
    // attempted, this is the only way the connect can end here.
    m_gateway->setPages([](Pages& p) { p.favorites = GatewayReply::redirect("/my.logon.php3?errorcode=1"); });
    VpnPlugInImpl plugin;
    // authenticate-retries 0 makes the plug-in skip the prompt and the logon POST entirely and ask
    // for the resource list first.
    auto channel = channelWith({platform::HostName(u"127.0.0.1")},
                               u"<orv-vpn-conf><port>" + u16(std::to_string(m_gateway->port()))
                                   + u"</port><authenticate-retries>0</authenticate-retries></orv-vpn-conf>");

    EXPECT_THROW(plugin.Connect(channel), platform::PlatformException);
    EXPECT_TRUE(channel->credentialRequests().empty());
    EXPECT_EQ(m_gateway->countRequests("/my.activation.php3"), 0u);
    EXPECT_EQ(m_gateway->countRequests("/vdesk/vpn/index.php3"), 1u);
    EXPECT_TRUE(contains(channel->diagnostics(), u"GetVandrelFavList() failed"));
}

// A resource list beyond the limit is refused before any resource is used, and the user is told
// why, not only that the connect failed.
TEST_F(PluginTest, ResourceListBeyondTheLimitIsRefusedWithItsReason)
{
    startGateway(true);
    m_gateway->setPages([](Pages& p) {
        // The page holds one resource more than UVandrel::kMaxResources allows.
        p.favorites = GatewayReply::ok(testsupport::pages::favoritesPage(UVandrel::kMaxResources + 1));
    });
    VpnPlugInImpl plugin;
    auto channel = newChannel();

    const auto failure = connectFailure(plugin, channel);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), u"Error: Failed to establish VPN connection");
    // The user-facing message stays general, while the cause carries the specific reason.
    EXPECT_NE(failure->cause().find(u"resource list too long"), std::u16string::npos) << u8(failure->cause());
    EXPECT_EQ(channel->errorMessages(), std::vector<std::u16string>{u"Failed to establish VPN connection"});
    EXPECT_TRUE(contains(channel->diagnostics(), u"resource list too long"));
    // No resource is connected to, because the list is refused as a whole.
    EXPECT_EQ(m_gateway->countRequests("/vdesk/vpn/connect.php3"), 0u);
    EXPECT_TRUE(channel->starts().empty());
}

TEST_F(PluginTest, ClientCertificateReachesEveryHandshake)
{
    // The gateway is given the test CA as its client CA, so it accepts only clients presenting a
    // certificate that CA issued.
    const auto& pki = testsupport::TestPki::instance();
    startGateway(true, {}, pki.caFile());
    struct Case {
        const char* name;
        const testsupport::TlsIdentity& identity;
        // This field also sets IsStronglyProtected, which decides whether the prompt type is
        // ProtectedCertificate or UnProtectedCertificate.
        bool encryptedKey; // the key's passphrase comes from the prompt
        const char16_t* issuer;
    };
    const Case cases[] = {
        {"plain key", pki.client(), false, u"Gateway Users CA"},
        {"encrypted key", pki.encryptedKeyClient(), true, u"Gateway Users CA (encrypted keys)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case adds its certificate to the shared store and never removes it. In the second
        // pass both certificates are present, and only the issuer named in the profile selects the
        // right one.
        auto certificate = std::make_shared<platform::Certificate>();
        certificate->Subject = u"Orv Test Client";
        certificate->Issuer = c.issuer;
        certificate->CertificateFile = c.identity.certFile;
        certificate->PrivateKeyFile = c.identity.keyFile;
        certificate->HasPrivateKey = true;
        certificate->IsStronglyProtected = c.encryptedKey;
        m_certificates.add(certificate);
        // The certificate answer picks the certificate. For the encrypted key it also carries the
        // passphrase the plug-in needs to open the key file.
        platform::VpnPickedCredential keyAnswer = RecordingVpnChannel::certificateAnswer(certificate);
        if (c.encryptedKey)
            keyAnswer.PasskeyCredential = platform::PasswordCredential{
                {}, platform::SecretText(u16(testsupport::TestPki::kKeyPassphrase))};

        // A new plug-in runs each connect. An empty issuer leaves the client-certificate element
        // out of the profile, so no certificate is offered.
        auto connect = [&](const std::u16string& issuer) {
            VpnPlugInImpl plugin;
            std::u16string customField = profile(m_gateway->port());
            if (!issuer.empty())
                customField.insert(customField.size() - std::u16string_view(u"</orv-vpn-conf>").size(),
                                   u"<client-certificate><issuer>" + issuer + u"</issuer></client-certificate>");
            auto channel = channelWith({platform::HostName(u"127.0.0.1")}, customField);
            // The answers are taken in order: the certificate prompt comes first, then the
            // password prompt.
            channel->scriptCredentialAnswer(keyAnswer);
            channel->scriptCredentialAnswer(RecordingVpnChannel::passwordAnswer(u"alice", u"pw"));
            std::optional<platform::PlatformException> failure = connectFailure(plugin, channel);
            // Disconnect runs only after a successful connect, so the logoff checked below
            // happens.
            if (!failure)
                plugin.Disconnect(channel);
            return std::make_pair(channel, failure);
        };

        // These counts are snapshots, so only requests made by this pass's connect are checked.
        // The store and the gateway persist across passes.
        const std::size_t earlier = m_gateway->requests().size();
        const std::size_t tunnelsBefore = m_gateway->countRequests("/myvpn");
        auto [channel, failure] = connect(c.issuer);
        ASSERT_FALSE(failure) << u8(failure->message()) << " / " << u8(failure->cause());
        EXPECT_EQ(channel->starts().size(), 1u);
        ASSERT_EQ(channel->credentialRequests().size(), 2u);
        EXPECT_EQ(channel->credentialRequests()[0].certificate, certificate);
        EXPECT_EQ(channel->credentialRequests()[0].type, c.encryptedKey ? platform::VpnCredentialType::ProtectedCertificate
                                                                         : platform::VpnCredentialType::UnProtectedCertificate);
        // The passphrase must never appear in the diagnostic log.
        EXPECT_FALSE(contains(channel->diagnostics(), u16(testsupport::TestPki::kKeyPassphrase)));
        // The logon's requests, the tunnel's own handshake and the logout all presented it.
        BackgroundRunner::instance().drain();
        const auto requests = m_gateway->requests();
        ASSERT_GT(requests.size(), earlier);
        EXPECT_EQ(requests.back().path(), "/vdesk/hangup.php3");
        EXPECT_EQ(m_gateway->countRequests("/myvpn"), tunnelsBefore + 1);
        // Every request since the snapshot, from logon pages to the tunnel request to the logoff,
        // must carry the client certificate's subject.
        for (std::size_t i = earlier; i < requests.size(); ++i)
            EXPECT_EQ(requests[i].clientSubject, testsupport::TestPki::kClientName) << requests[i].target;

        // Without a certificate the gateway lets nothing through.
        const std::size_t before = m_gateway->requests().size();
        auto [refused, error] = connect(u"");
        ASSERT_TRUE(error);
        EXPECT_TRUE(refused->starts().empty());
        // An unchanged request count means the gateway refused the TLS handshake before any
        // request was recorded.
        EXPECT_EQ(m_gateway->requests().size(), before);
    }
}

TEST_F(PluginTest, CancelledPromptEndsTheConnectQuietly)
{
    startGateway(true);
    VpnPlugInImpl plugin;
    auto channel = channelWith({platform::HostName(u"127.0.0.1")}, profile(m_gateway->port()));
    // The first and only prompt is cancelled, as a user dismissing it would do.
    channel->scriptCredentialAnswer(RecordingVpnChannel::CancelPrompt{});

    // A cancel is not a failure. Connect returns normally and shows the user nothing.
    EXPECT_NO_THROW(plugin.Connect(channel));
    EXPECT_TRUE(channel->errorMessages().empty());
    EXPECT_TRUE(channel->starts().empty());
    EXPECT_EQ(channel->credentialRequests().size(), 1u);
    // No logon POST is sent, because no credentials were given.
    EXPECT_EQ(m_gateway->countRequests("/my.activation.php3"), 0u);
}

// A prompt that cannot be answered (no terminal, say) must not send empty credentials, which the
// gateway would refuse and count against the account.
TEST_F(PluginTest, FailedPromptEndsTheConnectWithoutPostingCredentials)
{
    startGateway(true);
    // This is atomic because the gateway's handler runs on the gateway's thread while the test
    // thread reads the count.
    std::atomic<int> posts{0};
    m_gateway->setPages([&posts](Pages& p) {
        p.post = [&posts](const RecordedRequest&, int) {
            ++posts;
            return GatewayReply::redirect("/my.logon.php3?errorcode=19");
        };
    });
    VpnPlugInImpl plugin;
    auto channel = channelWith({platform::HostName(u"127.0.0.1")}, profile(m_gateway->port()));
    // The next RequestCredentials call on the channel fails with E_FAIL_HR, so the prompt never
    // yields an answer.
    channel->failNext(RecordingVpnChannel::Operation::RequestCredentials, platform::E_FAIL_HR);

    const auto failure = connectFailure(plugin, channel);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), u"Error: Failed to establish VPN connection");
    // Unlike a cancel, a failed prompt is shown to the user once.
    EXPECT_EQ(channel->errorMessages().size(), 1u);
    EXPECT_TRUE(channel->starts().empty());
    EXPECT_EQ(posts.load(), 0);
}

// The general message hides why the logon failed; the cause names the gateway and the reason.
TEST_F(PluginTest, UntrustedGatewayCertificateIsNamedInTheCause)
{
    startGateway(true);
    // The fixture's own factory trusts the test CA; TearDown puts it back.
    platform::setHttpClientFactory([] {
        platform::HttpClientOptions options;
        options.connectTimeoutMs = 5000;
        return platform::makeCurlHttpClient(options);
    });
    VpnPlugInImpl plugin;
    auto channel = channelWith({platform::HostName(u"127.0.0.1")}, profile(m_gateway->port()));

    const auto failure = connectFailure(plugin, channel);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), u"Error: Failed to establish VPN connection");
    const std::string cause = u8(failure->cause());
    // The cause names the URL that failed, scheme, host and port, so the user can see which
    // gateway refused.
    EXPECT_NE(cause.find("https://127.0.0.1:" + std::to_string(m_gateway->port())), std::string::npos) << cause;
    EXPECT_NE(cause.find("server certificate refused"), std::string::npos) << cause;
    // The connect fails before the logon page is read, so no prompt is shown.
    EXPECT_TRUE(channel->credentialRequests().empty());
}

// A resource list or parameters reply too large to take: the cause says so, not only which step
// failed.
TEST_F(PluginTest, AnOversizedGatewayReplyIsNamedInTheCause)
{
    // The factory is set once, before the loop, and serves both passes. TearDown restores the
    // fixture's own factory afterwards.
    const std::string ca = testsupport::TestPki::instance().caFile();
    platform::setHttpClientFactory([ca] {
        platform::HttpClientOptions options;
        options.extraCaFile = ca;
        options.connectTimeoutMs = 5000;
        // 64 * 1024 is 65536, the figure the cause is expected to quote.
        options.maxBodyBytes = 64 * 1024;
        return platform::makeCurlHttpClient(options);
    });
    // One pass oversizes the resource list and the other the parameters reply. startGateway
    // replaces the gateway each time.
    for (const bool favorites : {true, false}) {
        SCOPED_TRACE(favorites ? "resource list" : "parameters");
        startGateway(true);
        m_gateway->setPages([favorites](Pages& p) {
            (favorites ? p.favorites : p.params) = GatewayReply::ok(std::string(100 * 1024, 'x'));
        });
        VpnPlugInImpl plugin;
        auto channel = newChannel();
        const auto failure = connectFailure(plugin, channel);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), u"Error: Failed to establish VPN connection");
        EXPECT_NE(failure->cause().find(u"the reply body exceeds 65536 bytes"), std::u16string::npos)
            << u8(failure->cause());
        EXPECT_TRUE(contains(channel->diagnostics(), u"Cause: ")) << "no cause line";
        // The cause must be logged on exactly one diagnostic line, not repeated at each level the
        // failure passes through.
        std::size_t causeLines = 0;
        for (const std::u16string& line : channel->diagnostics())
            if (line.find(u"Cause: ") != std::u16string::npos && line.find(u"the reply body exceeds") != std::u16string::npos)
                ++causeLines;
        EXPECT_EQ(causeLines, 1u);
    }
}

// `message` is the exception's message, and `shown` is the one text the user is expected to see.
struct UnreachableCase {
    const char* name;
    std::vector<platform::HostName> hosts;
    std::u16string message;
    std::u16string shown;
};

TEST_F(PluginTest, UnreachableAndUnresolvableGateways)
{
    // No gateway is started in this test, so every channel is given this refused port explicitly.
    const std::uint16_t port = closedPort();
    // .invalid is a reserved top-level domain, so the name never resolves.
    const platform::HostName nameless(u"gw.invalid", u"");
    const platform::HostName closed(u"127.0.0.1");
    // Whatever the order, a host that resolves but refuses the connection decides the result
    // "cannot be reached". A resolve failure alone gives "cannot be resolved".
    const std::vector<UnreachableCase> cases = {
        {"one host without a name", {nameless}, u"Error: Server cannot be resolved", u"Server name cannot be resolved"},
        {"one host not listening", {closed}, u"Error: Server cannot be reached", u"Server cannot be reached"},
        {"nameless then not listening", {nameless, closed}, u"Error: Server cannot be reached",
         u"Server cannot be reached"},
        {"not listening then nameless", {closed, nameless}, u"Error: Server cannot be reached",
         u"Server cannot be reached"},
    };
    for (const UnreachableCase& c : cases) {
        SCOPED_TRACE(c.name);
        VpnPlugInImpl plugin;
        auto channel = newChannel(c.hosts, port);
        const auto failure = connectFailure(plugin, channel);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), c.message);
        // A negative code marks the failure as an error result.
        EXPECT_LT(failure->code(), 0);
        EXPECT_EQ(channel->errorMessages(), std::vector<std::u16string>{c.shown});
    }
}

TEST_F(PluginTest, RefusedTunnelKeepsItsMessageAndReportsTheCause)
{
    startGateway(true);
    // The gateway accepts tunnels only for this other session, so the plug-in's own session is
    // refused. The expectations below show this refusal reaches the cause as a 404.
    m_gateway->setAcceptedSession("another-session");
    VpnPlugInImpl plugin;
    auto channel = newChannel();
    const auto failure = connectFailure(plugin, channel);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->message(), u"Error: Failed to establish VPN connection");
    // The message hides why; the cause says it.
    EXPECT_NE(failure->cause().find(u"404"), std::u16string::npos) << u8(failure->cause());
    // Both lines must be in the log while the user-facing message stays general.
    EXPECT_TRUE(contains(channel->diagnostics(), u"Invalid configuration - either ipv4 or ipv6 must be enabled"));
    EXPECT_TRUE(contains(channel->diagnostics(), u"Tunnel handshake failed"));
    EXPECT_TRUE(channel->starts().empty());
}

TEST_F(PluginTest, SavedSessionIsReusedAndARejectedOneLogsOnAfresh)
{
    startGateway(true);
    // A fixed channel id lets a later channel with the same id find the saved session slot.
    const std::uint64_t id = 0x1234567890ull;
    {
        VpnPlugInImpl plugin;
        // The plug-in is destroyed at the end of this block without Disconnect, so the session's
        // saved slot remains.
        ASSERT_NO_THROW(plugin.Connect(newChannel({}, {}, id)));
    }
    // As after a restart of the process: the saved slot is all that is left.
    ContextHelper::removeContextFromMemory(id);
    // This is the logon count after the first connect, so any later logon shows up as a
    // difference.
    const std::size_t logons = m_gateway->countRequests("/my.activation.php3");

    // Each reconnect uses a new plug-in and a new channel with the same id, and lets a failure
    // throw.
    auto reconnect = [&] {
        VpnPlugInImpl plugin;
        auto channel = newChannel({}, {}, id);
        plugin.Connect(channel);
        return channel;
    };

    auto restored = reconnect();
    // No new logon is made, because the saved session was used as-is.
    EXPECT_EQ(m_gateway->countRequests("/my.activation.php3"), logons);
    EXPECT_TRUE(contains(restored->diagnostics(), u"Restoring VPN connection for existing session"));
    EXPECT_EQ(restored->starts().size(), 1u);
    // The in-memory copy is dropped again, so the second reconnect also starts from the saved
    // slot.
    ContextHelper::removeContextFromMemory(id);

    // The gateway no longer knows the session: the resource list fails, and a fresh logon
    // follows in the same call.
    m_gateway->setPages([](Pages& p) {
        p.other = [](const RecordedRequest& r) -> std::optional<GatewayReply> {
            // Only the resource list request carrying the sess-42 cookie is sent back to the logon
            // page. All other requests get the gateway's normal replies.
            const auto cookie = r.header("Cookie");
            if (r.path() == "/vdesk/vpn/index.php3" && cookie && cookie->find("sess-42") != std::string::npos)
                return GatewayReply::redirect("/my.logon.php3?errorcode=1");
            return std::nullopt;
        };
        // The page after a fresh logon sets a new session cookie, sess-43, and the gateway accepts
        // tunnels only for it from now on.
        p.policy = GatewayReply::ok("<html>welcome</html>", {{"Set-Cookie", "ZEVIvuvuvi=sess-43; path=/"}});
    });
    m_gateway->setAcceptedSession("sess-43");
    auto fresh = reconnect();
    EXPECT_TRUE(contains(fresh->diagnostics(), u"Failed to restore VPN connection for existing session"));
    // Exactly one extra logon follows the rejected session, inside the same Connect call.
    EXPECT_EQ(m_gateway->countRequests("/my.activation.php3"), logons + 1);
    EXPECT_EQ(fresh->starts().size(), 1u);
    // The saved slot is deleted here too, although TearDown would also delete it for every channel
    // it made.
    ContextHelper::deleteContext(id);
}

TEST_F(PluginTest, SavedSessionWithTheGatewayGoneFailsWithoutANewLogon)
{
    startGateway(true);
    const std::uint64_t id = 0x2234567890ull;
    // The port is read before the gateway is reset, because newChannel cannot ask a gateway that
    // no longer exists.
    const std::uint16_t port = m_gateway->port();
    auto connect = [&](std::vector<platform::HostName> hosts) {
        VpnPlugInImpl plugin;
        auto channel = newChannel(std::move(hosts), port, id);
        return std::make_pair(channel, connectFailure(plugin, channel));
    };
    // The first connect succeeds and leaves a saved slot for this id.
    ASSERT_FALSE(connect({platform::HostName(u"127.0.0.1")}).second);
    ContextHelper::removeContextFromMemory(id);
    // Destroying the gateway closes its port, so every later connect is refused.
    m_gateway.reset();

    // The loop tries one host, then two hosts, to check the diagnostic that differs between a
    // single host and a list.
    for (const auto& hosts : {std::vector<platform::HostName>{platform::HostName(u"127.0.0.1")},
                              std::vector<platform::HostName>{platform::HostName(u"127.0.0.1"),
                                                              platform::HostName(u"localhost")}}) {
        SCOPED_TRACE(hosts.size());
        auto [channel, failure] = connect(hosts);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->message(), u"Error: Server cannot be reached");
        // A reconnect's failure goes to the diagnostic log, not to the user.
        EXPECT_TRUE(channel->errorMessages().empty());
        EXPECT_TRUE(contains(channel->diagnostics(), u"Server cannot be reached"));
        // No prompt is shown, because the saved session is tried and no fresh logon follows.
        EXPECT_TRUE(channel->credentialRequests().empty());
        // The log line "Failed to connect to VPN server" is expected only when the profile names a
        // single host.
        EXPECT_EQ(hosts.size() == 1, contains(channel->diagnostics(), u"Failed to connect to VPN server"));
    }
    ContextHelper::deleteContext(id);
}

TEST_F(PluginTest, TwoChannelsConnectAtOnceWithoutSharingSlotOrLog)
{
    startGateway(true);
    // Both connects share one plug-in instance.
    VpnPlugInImpl plugin;
    // The two channels name the gateway by different host names. Each log can then be told apart
    // by the URL it mentions.
    auto a = newChannel({platform::HostName(u"127.0.0.1")});
    auto b = newChannel({platform::HostName(u"localhost")});
    // std::launch::async forces a separate thread for each connect, so the two really run at the
    // same time.
    auto connectA = std::async(std::launch::async, [&] { plugin.Connect(a); });
    auto connectB = std::async(std::launch::async, [&] { plugin.Connect(b); });
    ASSERT_NO_THROW(connectA.get());
    ASSERT_NO_THROW(connectB.get());
    EXPECT_EQ(a->starts().size(), 1u);
    EXPECT_EQ(b->starts().size(), 1u);

    // Each channel's context holds its own saved slot. Both must be set, and they must differ, or
    // one session would overwrite the other's.
    const auto slotA = ContextHelper::cachedContext(a->Id())->context().m_slot;
    const auto slotB = ContextHelper::cachedContext(b->Id())->context().m_slot;
    EXPECT_NE(slotA, 0);
    EXPECT_NE(slotB, 0);
    EXPECT_NE(slotA, slotB);

    // Each channel's log holds its own connect only.
    const std::u16string port = u16(std::to_string(m_gateway->port()));
    const std::u16string toA = u"(https://127.0.0.1:" + port + u")";
    const std::u16string toB = u"(https://localhost:" + port + u")";
    // Each URL appears once in its own channel's log and never in the other's. Log lines from the
    // two concurrent connects must not cross.
    EXPECT_EQ(count(a->diagnostics(), toA), 1u);
    EXPECT_EQ(count(a->diagnostics(), toB), 0u);
    EXPECT_EQ(count(b->diagnostics(), toB), 1u);
    EXPECT_EQ(count(b->diagnostics(), toA), 0u);
    EXPECT_EQ(count(a->diagnostics(), u"VPN connection established"), 1u);
    EXPECT_EQ(count(b->diagnostics(), u"VPN connection established"), 1u);
    plugin.Disconnect(a);
    plugin.Disconnect(b);
}

TEST_F(PluginTest, DisconnectEndsAConnectStuckInTheLogon)
{
    startGateway(true);
    // The gateway never answers a logon POST, so Connect blocks inside the logon.
    m_gateway->setPages([](Pages& p) { p.post = [](const RecordedRequest&, int) { return GatewayReply::silence(); }; });
    VpnPlugInImpl plugin;
    auto channel = newChannel();
    auto connect = std::async(std::launch::async, [&] { plugin.Connect(channel); });
    // Waiting for the POST to be recorded ensures the connect is stuck at this step before
    // Disconnect is called.
    ASSERT_TRUE(waitFor([&] { return m_gateway->countRequests("/my.activation.php3") == 1; }));

    plugin.Disconnect(channel);
    // Disconnect from this thread must make the blocked Connect return within 10 seconds.
    ASSERT_EQ(connect.wait_for(10s), std::future_status::ready);
    // A connect ended by Disconnect returns normally and shows the user no error.
    EXPECT_NO_THROW(connect.get());
    EXPECT_TRUE(channel->errorMessages().empty());
    EXPECT_TRUE(channel->starts().empty());
}

// The packet path on a started tunnel, at its limits.
TEST_F(PluginTest, PacketPathLimitsAndFailures)
{
    startGateway(true);
    VpnPlugInImpl plugin;
    auto channel = newChannel();
    ASSERT_NO_THROW(plugin.Connect(channel));
    auto tunnel = m_gateway->waitTunnel(0);
    ASSERT_TRUE(tunnel);
    const std::uint32_t maxFrame = channel->starts()[0].MaxFrameSize;
    // The gateway uses fast framing here, so the largest frame is 1524.
    ASSERT_EQ(maxFrame, 1524u);

    // A packet of the MTU goes out; a larger one, or one that is not IP, is dropped and logged
    // while the tunnel stays up.
    auto encapsulate = [&](const Bytes& packet) {
        platform::VpnPacketBufferList packets;
        packets.Append(bufferOf(packet));
        packets.Append(bufferOf({}));  // nothing to send: stays in the list, sends nothing
        platform::VpnPacketBufferList frames;
        plugin.Encapsulate(channel, packets, frames);
        EXPECT_EQ(packets.Size(), 2u);
        const std::size_t n = frames.Size();
        send(outerSocket(*channel), frames);
        return n;
    };
    const std::uint32_t mtu = channel->starts()[0].MtuSize;
    // A packet exactly the MTU long gives one frame. One byte more gives none.
    EXPECT_EQ(encapsulate(ipv4Packet(mtu, 0x11)), 1u);
    EXPECT_EQ(encapsulate(ipv4Packet(mtu + 1, 0x11)), 0u);
    Bytes notIp = ipv4Packet(100, 0x11);
    // Version nibble 1 makes the packet neither IPv4 nor IPv6.
    notIp[0] = 0x15;
    EXPECT_EQ(encapsulate(notIp), 0u);
    // Exactly two drops were logged: the oversized packet and the non-IP one. The empty buffers
    // add none.
    EXPECT_EQ(count(channel->diagnostics(), u"Outgoing packet dropped"), 2u);
    EXPECT_EQ(encapsulate(ipv4Packet(100, 0x11)), 1u);
    // The gateway received only the two packets that were framed: the MTU-sized one and the last
    // 100-byte one.
    ASSERT_TRUE(waitFor([&] { return tunnel->peer.data().size() == 2; }));

    // A packet from the gateway larger than the largest frame is dropped, and the link goes on.
    tunnel->peer.sendIp(ppptest::kIPv4, ipv4Packet(2000, 0x22));
    const Bytes small = ipv4Packet(60, 0x33);
    tunnel->peer.sendIp(ppptest::kIPv4, small);
    platform::VpnPacketBufferList decapsulated;
    ASSERT_TRUE(pump(plugin, channel, decapsulated, [&] { return decapsulated.Size() > 0; }));
    ASSERT_EQ(decapsulated.Size(), 1u);
    EXPECT_EQ(bytesOf(*decapsulated.at(0)), small);
    EXPECT_TRUE(contains(channel->diagnostics(), u"Decapsulated PPP packet is too big (max frame size, PPP packet size)"));

    // A frame that arrives in two pieces comes out once it is whole.
    const Bytes split = ipv4Packet(1000, 0x55);
    tunnel->peer.sendIp(ppptest::kIPv4, split);
    Bytes wire;
    const auto socket = outerSocket(*channel);
    // One Orv frame: its 4-byte header gives the length of the rest.
    auto whole = [&] { return wire.size() >= 4 && wire.size() >= 4 + ((std::size_t{wire[2]} << 8) | wire[3]); };
    // The socket is read directly, without pump, so the frame's bytes can be handed to Decapsulate
    // in pieces the test chooses.
    while (!whole()) {
        ASSERT_TRUE(socket->waitReadable(10000));
        Bytes chunk(4096);
        const std::size_t n = socket->read(chunk.data(), chunk.size());
        ASSERT_GT(n, 0u);
        wire.insert(wire.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
    }
    platform::VpnPacketBufferList pieces;
    platform::VpnPacketBufferList pieceControl;
    // The first 100 bytes alone form no packet. Decapsulate must keep them until the rest arrives.
    plugin.Decapsulate(channel, *bufferOf(Bytes(wire.begin(), wire.begin() + 100)), pieces, pieceControl);
    EXPECT_EQ(pieces.Size(), 0u);
    // The remainder completes the frame, and the packet comes out whole and unchanged.
    plugin.Decapsulate(channel, *bufferOf(Bytes(wire.begin() + 100, wire.end())), pieces, pieceControl);
    ASSERT_EQ(pieces.Size(), 1u);
    EXPECT_EQ(bytesOf(*pieces.at(0)), split);

    // A failing platform inside an entry is logged with the entry's name, never raised.
    channel->failNext(RecordingVpnChannel::Operation::RequestVpnPacketBuffer, platform::E_FAIL_HR);
    platform::VpnPacketBufferList packets;
    packets.Append(bufferOf(ipv4Packet(100, 0x44)));
    platform::VpnPacketBufferList frames;
    EXPECT_NO_THROW(plugin.Encapsulate(channel, packets, frames));
    // The failure is logged under the entry's full qualified name.
    EXPECT_TRUE(contains(channel->diagnostics(), u"OrvVpnPluginAppBg::VpnPlugInImpl::Encapsulate"));
    // The frame the failure held back goes out with the next call, ahead of the next packet's.
    platform::VpnPacketBufferList next;
    next.Append(bufferOf(ipv4Packet(120, 0x45)));
    // This call appends to `frames`, which is empty because the failed call produced nothing.
    plugin.Encapsulate(channel, next, frames);
    ASSERT_EQ(frames.Size(), 2u);
    // The held-back 100-byte packet comes first, then the 120-byte one. The framing adds the same
    // overhead to each, so the lengths differ by 120 - 100 = 20.
    EXPECT_EQ(frames.at(1)->length() - frames.at(0)->length(), 20u);
    frames.Clear();

    // Keep-alives the gateway does not want: the payload is left as the platform passed it.
    ContextHelper::cachedContext(channel->Id())->context().m_keepAliveAllowed = false;
    auto preset = bufferOf({0x01, 0x02});
    platform::VpnPacketBufferPtr payload = preset;
    plugin.GetKeepAlivePayload(channel, &payload);
    // The pointer and its contents are both left untouched.
    EXPECT_EQ(payload, preset);
    EXPECT_EQ(bytesOf(*payload), (Bytes{0x01, 0x02}));
    ContextHelper::cachedContext(channel->Id())->context().m_keepAliveAllowed = true;

    plugin.Disconnect(channel);

    // Disconnected: whatever comes in, the entries answer only the fixed Echo-Request.
    platform::VpnPacketBufferList after;
    // `packets` still holds the 100-byte packet, because Encapsulate never removes the caller's
    // buffers. After Disconnect it yields only the fixed Echo-Request.
    plugin.Encapsulate(channel, packets, after);
    ASSERT_EQ(after.Size(), 1u);
    std::size_t length = 0;
    // The fast form is compared because this gateway uses fast framing.
    const unsigned char* echo = VpnPlugInImpl::fixedEchoRequest(true, length);
    EXPECT_EQ(bytesOf(*after.at(0)), Bytes(echo, echo + length));
    platform::VpnPacketBuffer empty(16);
    platform::VpnPacketBufferList none;
    platform::VpnPacketBufferList control;
    // An empty, zero-length buffer still produces one control frame and no data packets.
    plugin.Decapsulate(channel, empty, none, control);
    EXPECT_EQ(none.Size(), 0u);
    EXPECT_EQ(control.Size(), 1u);
    // The keep-alive falls back to it too, in the buffer the platform passed.
    platform::VpnPacketBufferPtr fallback = bufferOf(Bytes(64, 0xEE));
    // The 64-byte buffer passed in is reused. Its contents and length become the Echo-Request's.
    plugin.GetKeepAlivePayload(channel, &fallback);
    EXPECT_EQ(bytesOf(*fallback), Bytes(echo, echo + length));
}

// The gateway's packets are read straight into the platform's receive buffers, whatever their
// capacity: a packet larger than the buffer or the largest frame is dropped, and the link goes on.
TEST_F(PluginTest, ReceivedPacketsFitThePlatformsBuffers)
{
    startGateway(true);
    // At 2000 bytes this packet exceeds the 1524-byte largest frame, so every case drops it.
    const Bytes tooBigForAFrame = ipv4Packet(2000, 0x22);
    const Bytes mid = ipv4Packet(1000, 0x33);
    const Bytes small = ipv4Packet(60, 0x44);
    struct Case {
        std::size_t capacity;
        std::vector<Bytes> expected;
    };
    // 1000 bytes fits a 1100-byte buffer but not a 600-byte one. The 60-byte packet fits all
    // three.
    const std::vector<Case> cases = {
        {65535, {mid, small}},  // holds any packet the link can deliver
        {1100, {mid, small}},   // holds the frames of this link only
        {600, {small}},         // the middle one does not fit
    };
    // Each case uses a new plug-in and channel. Its tunnel is the gateway's i-th, since the
    // gateway persists across cases.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.capacity);
        VpnPlugInImpl plugin;
        auto channel = newChannel();
        // Only the receive-side buffers are limited. The send side keeps its default capacity.
        channel->setPacketBufferCapacity(platform::VpnDataPathType::Receive, c.capacity);
        ASSERT_NO_THROW(plugin.Connect(channel));
        auto tunnel = m_gateway->waitTunnel(i);
        ASSERT_TRUE(tunnel);

        for (const Bytes* packet : {&tooBigForAFrame, &mid, &small})
            tunnel->peer.sendIp(ppptest::kIPv4, *packet);
        platform::VpnPacketBufferList decapsulated;
        // The small packet is sent last, so its arrival at the end of the list means nothing more
        // is coming.
        auto lastArrived = [&] {
            return decapsulated.Size() > 0 && bytesOf(*decapsulated.at(decapsulated.Size() - 1)) == small;
        };
        ASSERT_TRUE(pump(plugin, channel, decapsulated, lastArrived));
        std::vector<Bytes> got;
        for (std::size_t k = 0; k < decapsulated.Size(); ++k)
            got.push_back(bytesOf(*decapsulated.at(k)));
        EXPECT_EQ(got, c.expected);
        EXPECT_TRUE(contains(channel->diagnostics(), u"Decapsulated PPP packet is too big"));
        // The "too small" line is logged only when a packet fit the frame but not the platform's
        // buffer, which is the 600-byte case.
        EXPECT_EQ(contains(channel->diagnostics(), u"The platform's packet buffer is too small"),
                  c.expected.size() == 1);
        plugin.Disconnect(channel);
    }
}

// fixedEchoRequest is static and gives a frame with no connection. It returns a pointer and sets
// its length through the second argument.
TEST(PluginFixedFrames, EchoRequestInBothFramings)
{
    std::size_t length = 0;
    const unsigned char* fast = VpnPlugInImpl::fixedEchoRequest(true, length);
    // The fast form is checked byte for byte against this fixed 16-byte sequence.
    EXPECT_EQ(Bytes(fast, fast + length), (Bytes{0xC7, 0x00, 0x00, 0x0C, 0xFF, 0x03, 0xC0, 0x21, 0x09, 0x00, 0x00,
                                                 0x08, 0x00, 0x00, 0x00, 0x00}));
    // The HDLC form is the same PPP frame, escaped, with its FCS.
    const unsigned char* hdlc = VpnPlugInImpl::fixedEchoRequest(false, length);
    // The HDLC form must equal the fast form's 16 bytes run through the test's own HDLC encoder.
    EXPECT_EQ(Bytes(hdlc, hdlc + length), ppptest::hdlcEncode(Bytes(fast, fast + 16)));
}

} // namespace
