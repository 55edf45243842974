// orvgw under a flood and run by others: connections beyond the limits on open connections and
// TLS handshakes in progress are closed at once while an established tunnel keeps carrying data,
// a stalled handshake is cut at its deadline, a new logon works once the flood has gone, the
// status line counts what the gateway holds, and more than one listen address serves.

#include "OrvgwFixture.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Plain TCP connections that never start TLS: stalled handshakes from the gateway's side.
class IdleConnections {
public:
    ~IdleConnections() { closeAll(); }
    bool open(const char* address, std::uint16_t port, std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            inet_pton(AF_INET, address, &a.sin_addr);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                if (fd >= 0)
                    ::close(fd);
                return false;
            }
            m_fds.push_back(fd);
        }
        return true;
    }
    // Connections the gateway has closed (end of stream or reset).
    std::size_t closedByPeer() const
    {
        std::size_t closed = 0;
        for (const int fd : m_fds) {
            pollfd p{fd, POLLIN, 0};
            char byte;
            if (::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
                ++closed;
        }
        return closed;
    }
    std::size_t size() const { return m_fds.size(); }
    void closeAll()
    {
        for (const int fd : m_fds)
            ::close(fd);
        m_fds.clear();
    }

private:
    std::vector<int> m_fds;
};

struct FloodCase {
    const char* name;
    unsigned connections;
    unsigned handshakes;
    const char* refusal;  // the gateway's line when it starts refusing
};

class OrvgwFlood : public Orvgw, public ::testing::WithParamInterface<FloodCase> {};

TEST_P(OrvgwFlood, TunnelsKeepCarryingDataAndALogonWorksOnceItHasGone)
{
    constexpr std::size_t kFlood = 60;
    constexpr std::size_t kHeld = 8;  // what each case's limits let in besides the tunnel
    m_config.limits.connections = GetParam().connections;
    m_config.limits.handshakes = GetParam().handshakes;
    m_config.limits.handshakeTimeoutSeconds = 600;  // the flood stays for the whole test
    startGateway();
    const UString session = logonOrFail();
    parameters(session, kMain);
    auto chain = tunnel(session, false, false);
    IUChannel* top = chain->getTopChannel();
    ASSERT_EQ(top->Open(), 0) << u8(top->getLastErrorText());
    ASSERT_TRUE(waitFor([&] { return m_server->openTunnels() == 1; }));
    const auto client = *orvgw::parseIPv4("10.10.0.2");
    const auto target = *orvgw::parseIPv4("10.10.0.1");

    IdleConnections flood;
    ASSERT_TRUE(flood.open("127.0.0.1", port(), kFlood));
    EXPECT_TRUE(waitFor([&] { return flood.closedByPeer() == kFlood - kHeld; }, 20s))
        << flood.closedByPeer() << " of " << kFlood << " closed\n" << m_gatewayLog.text();
    EXPECT_TRUE(gatewayLogged(GetParam().refusal)) << m_gatewayLog.text();

    // The tunnel's data goes on while the flood holds its slots.
    for (std::uint16_t sequence = 1; sequence <= 20; ++sequence) {
        const auto reply = roundTrip(*top, icmpEcho4(client, target, sequence));
        ASSERT_TRUE(reply) << "echo " << sequence << " during the flood";
        EXPECT_EQ((*reply)[20], 0) << "not an Echo Reply";
    }
    {
        Credentials handler;
        UString refused;
        EXPECT_NE(logon(handler, refused), 0) << "a logon got in over the limit";
    }
    EXPECT_EQ(flood.closedByPeer(), kFlood - kHeld) << "the held connections stay";

    m_server->requestStatus();
    EXPECT_TRUE(waitFor([&] {
        for (const std::string& line : gatewayLog())
            if (line.find("status: 1 sessions, 1 tunnels, 9 connections (") != std::string::npos &&
                line.find(" 0 connections refused") == std::string::npos)
                return true;
        return false;
    })) << m_gatewayLog.text();

    flood.closeAll();
    UString second;
    Credentials handler;
    EXPECT_TRUE(waitFor([&] { return logon(handler, second) == 0; }, 20s)) << m_gatewayLog.text();
    EXPECT_TRUE(gatewayLogged("taking connections again after refusing")) << m_gatewayLog.text();
    const auto reply = roundTrip(*top, icmpEcho4(client, target, 99));
    EXPECT_TRUE(reply) << "the tunnel after the flood";
    top->Close();
}

INSTANTIATE_TEST_SUITE_P(
    Limits, OrvgwFlood,
    ::testing::Values(FloodCase{"Handshakes", 1000, 8, "refusing connections: 8 TLS handshakes in progress"},
                      FloodCase{"Connections", 9, 1000, "refusing connections: 9 open"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Orvgw, StalledHandshakeIsCutAtItsDeadline)
{
    m_config.limits.handshakeTimeoutSeconds = 1;
    startGateway();
    IdleConnections stalled;
    ASSERT_TRUE(stalled.open("127.0.0.1", port(), 3));
    EXPECT_TRUE(waitFor([&] { return stalled.closedByPeer() == 3; }, 20s));
    // A slot freed: a real logon goes through afterwards.
    logonOrFail();
}

TEST_F(Orvgw, ServesOnEveryListenAddress)
{
    m_config.serverNames.push_back("127.0.0.2");
    m_config.moreListen = {{"127.0.0.2", 0}, {"127.0.0.1", 0}};
    startGateway();
    const std::vector<std::uint16_t> ports = m_server->ports();
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_NE(ports[1], 0);
    EXPECT_NE(ports[2], ports[0]);
    for (const auto& [address, p] : std::vector<std::pair<const char16_t*, std::uint16_t>>{
             {u"127.0.0.1", ports[0]}, {u"127.0.0.2", ports[1]}, {u"127.0.0.1", ports[2]}}) {
        SCOPED_TRACE(p);
        Credentials handler;
        UVandrel client(&handler, address, p, u"", 0);
        UString session;
        EXPECT_EQ(client.DoVandrelLogin(session), 0);
    }
}

} // namespace
