// The host against the kernel and the reference gateway. The channel's Start and Stop run in a
// private network namespace; the whole host runs in one namespace, the gateway in another, joined
// by a veth pair: connect, ping the gateway's tunnel address through the TUN device, restart the
// gateway and see the reconnect keep the device, stop and see the machine as it was.

#include "ConnectCommand.h"
#include "ControlCommand.h"
#include "ControlProtocol.h"
#include "ExitCodes.h"
#include "GatewayServer.h"
#include "LinuxVpnChannel.h"
#include "PlugInHost.h"
#include "PrivateBus.h"
#include "RunRegistry.h"
#include "TerminalPrompter.h"
#include "TunnelNetwork.h"
#include "TunnelSession.h"
#include "WaitFor.h"

#include "platform/ErrorCodes.h"
#include "platform/PlatformException.h"
#include "platform/TextUtf.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifndef ORVVPN_PROGRAM
#error "ORVVPN_PROGRAM names the orvvpn program"
#endif
#ifndef ORV_PLUGIN_LIBRARY
#error "ORV_PLUGIN_LIBRARY names the plug-in's shared library"
#endif

namespace {

using namespace std::chrono_literals;
using platform::text::toUtf16;

// Programs and namespaces take longer to come up than in-process peers.
bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s)
{
    // Forwards to the shared polling helper with a longer default limit.
    return testsupport::waitFor(condition, limit);
}

// HostName holds UTF-16 text, so the test's ASCII literals are converted on the way in.
platform::HostName hostName(const std::string& text) { return platform::HostName(toUtf16(text)); }

platform::VpnRoute route(const std::string& address, int prefix)
{
    // The prefix is narrowed to eight bits. Every caller passes a value from 0 to 128.
    return platform::VpnRoute{hostName(address), static_cast<std::uint8_t>(prefix)};
}

// A command's standard output.
std::string output(const std::string& command)
{
    std::string text;
    // Only standard output is read. Callers that need error text add 2>&1 to the command. A popen
    // that fails gives an empty string.
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe))
            text += buffer;
        ::pclose(pipe);
    }
    return text;
}

// Tunnel links ("orv0", ...) of the namespace.
std::string tunnelLinks()
{
    // "|| true" keeps grep's exit status on no match from mattering. Spaces and newlines are
    // stripped, so one device reads as "orv0" and none as an empty string; two devices would run
    // together.
    std::string names = output("ip -o link show | grep -o ' orv[0-9]*' || true");
    std::erase_if(names, [](char c) { return c == ' ' || c == '\n'; });
    return names;
}
// Our routes in any table, and the rules that lead to our tables.
std::string ourRoutes()
{
    // Routes of protocol 173 in every table, plus rules whose lookup target starts with 173
    // (tables 17300, 17301, ...). An empty result means nothing of the channel's is left.
    return output("ip route show proto 173 table all; ip -6 route show proto 173 table all;"
                  " ip rule show | grep 'lookup 173' || true; ip -6 rule show | grep 'lookup 173' || true");
}

// What `ip route get` says for a packet with this mark (0: an ordinary one).
std::string routeGet(const std::string& destination, std::uint32_t mark = 0)
{
    // Errors such as an unreachable destination go to standard error, hence the redirection, so
    // they show in the returned text.
    return output("ip route get " + destination + " mark " + std::to_string(mark) + " 2>&1");
}

// The mark the policy rules test against; the plug-in is given the same value through
// ORVVPN_FWMARK.
constexpr std::uint32_t kMark = 0x4f520000; // slot 0's

std::string skipReason()
{
    // Empty means the test can run; anything else is the reason shown by GTEST_SKIP.
    if (::geteuid() != 0)
        return "needs root (CAP_NET_ADMIN) to make private network namespaces and a TUN device";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0)
        return "no /dev/net/tun on this machine";
    return {};
}

// The namespace's "machine": an uplink with a default route.
void makeUplink()
{
    for (const char* command : {"ip link set lo up", "ip link add v0 type veth peer name v1",
                                // no link-local addresses appearing while the test compares tables
                                "ip link set v0 addrgenmode none", "ip link set v1 addrgenmode none",
                                "ip link set v0 up", "ip link set v1 up", "ip addr add 192.0.2.10/24 dev v0",
                                "ip route add default via 192.0.2.1"})
        ASSERT_EQ(std::system(command), 0) << command;
}

platform::VpnStartArguments splitTunnel(const std::string& address)
{
    platform::VpnStartArguments arguments;
    arguments.AssignedClientIpv4List = {hostName(address)};
    arguments.RouteAssignment.Ipv4InclusionRoutes = {route("10.20.0.0", 16)};
    arguments.RouteAssignment.Ipv4ExclusionRoutes = {route("10.20.9.0", 24)};
    arguments.MtuSize = 1400;
    return arguments;
}

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Skips before unshare, so a machine without root or a TUN device leaves no namespace
        // behind.
        if (const std::string reason = skipReason(); !reason.empty())
            GTEST_SKIP() << reason;
        if (::unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "cannot make a private network namespace: " << std::strerror(errno);
        // Every ChannelTest starts from this one uplink in its own namespace, so routes from
        // another test cannot leak in.
        makeUplink();
    }

    std::shared_ptr<host::LinuxVpnChannel> makeChannel()
    {
        platform::VpnChannelConfiguration configuration;
        configuration.ServerHostNameList = {hostName("198.18.0.7")};
        // Channel id 7, with no prompter. Every line the channel logs is kept in `log` for the
        // tests that count messages.
        return std::make_shared<host::LinuxVpnChannel>(7, configuration, nullptr, nullptr,
                                                       [this](const std::string& line) { log.push_back(line); });
    }

    std::vector<std::string> log;
};

TEST_F(ChannelTest, StartAppliesStopRestoresAndAnUnchangedRestartKeepsTheDevice)
{
    // Snapshot before the channel touches anything. The last Stop must give back exactly this
    // text.
    const std::string routesBefore = output("ip route show table all");
    // What a killed run left behind goes at the first Start.
    ASSERT_EQ(std::system("ip route add 203.0.113.0/24 via 192.0.2.1 proto 173"), 0);

    auto channel = makeChannel();
    // No TUN descriptor exists before the first Start.
    EXPECT_EQ(channel->tunFd(), -1);
    channel->Start(splitTunnel("10.20.0.5"));
    ASSERT_TRUE(channel->started());
    const std::string device = tunnelLinks();
    ASSERT_NE(device, "");
    EXPECT_NE(output("ip -o addr show dev " + device), "");
    EXPECT_NE(output("ip -o addr show dev " + device).find("10.20.0.5/32"), std::string::npos);
    EXPECT_NE(output("ip -o link show dev " + device).find("mtu 1400"), std::string::npos);
    const std::string routes = ourRoutes();
    // The inclusion route goes into table 17300, the table of slot 0; the exclusion is a throw
    // route in the same table.
    EXPECT_NE(routes.find("10.20.0.0/16 dev " + device + " table 17300"), std::string::npos) << routes;
    EXPECT_NE(routes.find("throw 10.20.9.0/24 table 17300"), std::string::npos) << routes;
    EXPECT_NE(routeGet("10.20.1.1").find("dev " + device), std::string::npos) << routeGet("10.20.1.1");
    EXPECT_NE(routeGet("10.20.9.1").find("via 192.0.2.1 dev v0"), std::string::npos) << routeGet("10.20.9.1");
    // No route is pinned for the profile's gateway: it is not in the split tunnel's routes.
    EXPECT_EQ(routes.find("198.18.0.7"), std::string::npos) << routes;
    EXPECT_NE(routeGet("198.18.0.7").find("via 192.0.2.1 dev v0"), std::string::npos) << routeGet("198.18.0.7");
    EXPECT_EQ(routes.find("203.0.113.0"), std::string::npos) << "a leftover route survived: " << routes;

    // A reconnect with the same description keeps the device and its routes.
    const int fd = channel->tunFd();
    // Same arguments as the first Start, so the build counter, the TUN descriptor, the device name
    // and the routes must all be unchanged.
    channel->Start(splitTunnel("10.20.0.5"));
    EXPECT_EQ(channel->networkBuilds(), 1u);
    EXPECT_EQ(channel->tunFd(), fd);
    EXPECT_EQ(tunnelLinks(), device);
    EXPECT_EQ(ourRoutes(), routes);

    // Another address rebuilds it.
    channel->Start(splitTunnel("10.20.0.6"));
    EXPECT_EQ(channel->networkBuilds(), 2u);
    const std::string rebuilt = tunnelLinks();
    ASSERT_NE(rebuilt, "");
    EXPECT_NE(output("ip -o addr show dev " + rebuilt).find("10.20.0.6/32"), std::string::npos);
    EXPECT_EQ(output("ip -o addr show dev " + rebuilt).find("10.20.0.5/32"), std::string::npos);

    // The status lines carry the current address and included routes as text; the check looks for
    // the rebuilt address 10.20.0.6.
    const auto status = channel->statusLines();
    std::string statusText;
    for (const auto& line : status)
        statusText += line + "\n";
    EXPECT_NE(statusText.find("10.20.0.6"), std::string::npos) << statusText;
    EXPECT_NE(statusText.find("10.20.0.0/16"), std::string::npos) << statusText;

    // While the host holds the network for a reconnect, the plug-in's Stop keeps it, and the
    // next Start with the same description finds it in place.
    channel->setHoldNetworkOnStop(true);
    const std::string heldRoutes = ourRoutes();
    // With the network held, Stop only marks the channel stopped: the device and the routes stay
    // as they were.
    channel->Stop();
    EXPECT_FALSE(channel->started());
    EXPECT_EQ(tunnelLinks(), rebuilt);
    EXPECT_EQ(ourRoutes(), heldRoutes);
    // A Start with the description that was held reuses it: the counter stays at 2.
    channel->Start(splitTunnel("10.20.0.6"));
    EXPECT_TRUE(channel->started());
    EXPECT_EQ(channel->networkBuilds(), 2u);
    channel->Stop();
    // restore() removes what was held. Without it, the held device and routes would outlive the
    // channel.
    channel->restore();
    EXPECT_EQ(tunnelLinks(), "");
    EXPECT_EQ(ourRoutes(), "");

    channel->setHoldNetworkOnStop(false);
    // Holding is off again, so this Start builds afresh (3) and this Stop tears everything down,
    // back to the snapshot taken at the start.
    channel->Start(splitTunnel("10.20.0.6"));
    EXPECT_EQ(channel->networkBuilds(), 3u);
    channel->Stop();
    EXPECT_FALSE(channel->started());
    EXPECT_EQ(tunnelLinks(), "");
    EXPECT_EQ(ourRoutes(), "");
    EXPECT_EQ(output("ip route show table all"), routesBefore);
    // Stop on a channel already stopped must neither fail nor change the machine.
    channel->Stop(); // a second Stop is harmless
}

TEST_F(ChannelTest, RoutesOfOurProtocolStayWhileAnotherRunIsAliveAndGoOnceNoneIs)
{
    // A private run directory for the two registries. It is removed at the end, after every
    // registry is gone.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvvpn-runs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string runs = pattern + "/run";
    // A protocol-173 route with no slot table: leftover-looking, but no slot owns it.
    ASSERT_EQ(std::system("ip route add 203.0.113.0/24 via 192.0.2.1 proto 173"), 0);
    // What a killed run left in slot 2, and what the live run of slot 1 holds.
    for (const char* command : {"ip rule add priority 5732 not fwmark 0x4f520000/0xffff0000 lookup 17302 proto 173",
                                "ip route add throw 10.99.0.0/16 table 17302 proto 173",
                                "ip rule add priority 5731 not fwmark 0x4f520000/0xffff0000 lookup 17301 proto 173",
                                "ip route add throw 10.98.0.0/16 table 17301 proto 173"})
        ASSERT_EQ(std::system(command), 0) << command;
    {
        // Two registries in one process share the run directory. The first takes slot 0 and the
        // second slot 1, so slot 1's rule and table below belong to a live run and slot 2's to
        // nobody.
        host::RunRegistry mine(runs, 1);
        auto other = std::make_unique<host::RunRegistry>(runs, 2);
        ASSERT_EQ(mine.slot(), 0u);
        ASSERT_EQ(other->slot(), 1u);
        // Another run's live routes look like a killed run's leftovers: they must stay.
        auto channel = makeChannel();
        // Both callbacks capture `mine` by reference. The channel is declared after `mine` in this
        // block, so it is destroyed first and the callbacks never outlive the registry.
        channel->setOtherRuns([&mine] { return mine.othersAlive(); });
        channel->setPolicySlot(host::PolicySlot{mine.slot()}, [&mine] { return mine.otherSlotsAlive(); });
        channel->Start(splitTunnel("10.20.0.5"));
        // While another run is alive, the slot-less route and slot 1's table survive Start; only
        // slot 2, which no run holds, is cleared.
        EXPECT_NE(ourRoutes().find("203.0.113.0/24"), std::string::npos) << ourRoutes();
        EXPECT_NE(ourRoutes().find("throw 10.98.0.0/16 table 17301"), std::string::npos) << ourRoutes();
        EXPECT_NE(output("ip rule show priority 5731"), "");
        // The dead slot's table and rule went.
        EXPECT_EQ(ourRoutes().find("17302"), std::string::npos) << ourRoutes();
        EXPECT_EQ(output("ip rule show priority 5732"), "");
        channel->Stop();
        EXPECT_NE(ourRoutes().find("203.0.113.0/24"), std::string::npos) << ourRoutes();
        EXPECT_NE(ourRoutes().find("throw 10.98.0.0/16 table 17301"), std::string::npos) << ourRoutes();

        // Releasing the second registry frees slot 1. The next channel's Start sees no other run
        // alive and removes both the slot-less route and slot 1's table and rule.
        other.reset();
        channel = makeChannel();
        channel->setOtherRuns([&mine] { return mine.othersAlive(); });
        channel->setPolicySlot(host::PolicySlot{mine.slot()}, [&mine] { return mine.otherSlotsAlive(); });
        channel->Start(splitTunnel("10.20.0.5"));
        EXPECT_EQ(ourRoutes().find("203.0.113.0/24"), std::string::npos) << ourRoutes();
        EXPECT_EQ(ourRoutes().find("17301"), std::string::npos) << ourRoutes();
        channel->Stop();
        // After this Stop, nothing of protocol 173 and no rule to a 173 table remains.
        EXPECT_EQ(ourRoutes(), "");
    }
    std::string logged;
    for (const std::string& line : log)
        logged += line + "\n";
    // Both registries live in this process, so the run reported alive carries this process's pid.
    EXPECT_NE(logged.find("other orvvpn runs are alive (pid " + std::to_string(::getpid()) + ")"), std::string::npos)
        << logged;
    // The dead slot's route and rule, then the unowned route and the ended run's route and rule.
    EXPECT_NE(logged.find("removed 2 routes an earlier run left behind"), std::string::npos) << logged;
    EXPECT_NE(logged.find("removed 3 routes an earlier run left behind"), std::string::npos) << logged;
    std::error_code ignored;
    std::filesystem::remove_all(pattern, ignored);
}

TEST_F(ChannelTest, TheStatusShowsIPv6AddressesInTheirShortForm)
{
    // The plug-in hands IPv6 over fully expanded; nobody reads that form.
    platform::VpnStartArguments arguments = splitTunnel("10.20.0.5");
    // Addresses, routes and DNS servers are given in the fully expanded IPv6 form to check that
    // status prints the compressed one.
    arguments.AssignedClientIpv6List = {hostName("fd00:0000:0000:0000:0000:0000:0000:0005")};
    arguments.RouteAssignment.Ipv6InclusionRoutes = {route("fd00:0000:0000:0000:0000:0000:0000:0000", 64)};
    platform::VpnNamespaceAssignment names;
    // One DNS namespace entry for a suffix, with one IPv6 server. The empty third member is left
    // default.
    names.NamespaceList.push_back({u".corp.example", {hostName("fd00:0000:0000:0000:0000:0000:0000:0053")}, {}});
    arguments.NamespaceAssignment = names;
    auto channel = makeChannel();
    channel->Start(arguments);
    std::string status;
    for (const std::string& line : channel->statusLines())
        status += line + "\n";
    // The status text was copied before Stop, so it describes the running channel.
    channel->Stop();
    EXPECT_NE(status.find(" fd00::5"), std::string::npos) << status;
    EXPECT_NE(status.find("IPv6 routes into the tunnel: fd00::/64"), std::string::npos) << status;
    EXPECT_NE(status.find("dns fd00::53"), std::string::npos) << status;
    // Slot 0's values: table 17300, rule priority 5730, mark 0x4f520000.
    EXPECT_NE(status.find("routing: table 17300, rule priority 5730 for every packet without our mark; outer "
                          "connections marked 0x4f520000 follow the main table"),
              std::string::npos)
        << status;
    EXPECT_EQ(status.find("blocked"), std::string::npos) << "a split tunnel blocks nothing: " << status;
    // (":0000" rather than "0000": the firewall mark 0x4f520000 is shown as well.)
    EXPECT_EQ(status.find(":0000"), std::string::npos) << status;
}

TEST_F(ChannelTest, PacketBuffersAreReusedOnceReleasedAndCredentialsWithoutAPrompterAreRefused)
{
    auto channel = makeChannel();
    // Both pools behave alike, so each direction runs the same checks.
    for (auto type : {platform::VpnDataPathType::Send, platform::VpnDataPathType::Receive}) {
        auto first = channel->RequestVpnPacketBuffer(type);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->length(), 0u);
        // Before any Start there is no frame size yet, so buffers are at least 65535 bytes.
        EXPECT_GE(first->capacity(), 65535u);
        first->setLength(100);
        auto second = channel->RequestVpnPacketBuffer(type);
        // A buffer still held by its shared_ptr is never handed out twice.
        EXPECT_NE(first.get(), second.get()) << "a buffer still held was handed out again";
        platform::VpnPacketBuffer* released = first.get();
        first.reset();
        auto again = channel->RequestVpnPacketBuffer(type);
        // Releasing the last shared_ptr returns the buffer to its pool, and the next request
        // reuses it with the length reset to 0.
        EXPECT_EQ(again.get(), released);
        EXPECT_EQ(again->length(), 0u);
    }
    try {
        // No prompter was given to this channel, so a credential request throws. Its code differs
        // from HR_CANCELLED, so the refusal is not mistaken for a user's cancel.
        channel->RequestCredentials(platform::VpnCredentialType::UsernamePassword, false, false, nullptr);
        ADD_FAILURE() << "credentials without a prompter";
    } catch (const platform::PlatformException& e) {
        EXPECT_NE(e.code(), platform::HR_CANCELLED);
    }
    channel->SetErrorMessage(u"The gateway refused the tunnel.");
    // The UTF-16 message from the plug-in reads back as UTF-8.
    EXPECT_EQ(channel->errorMessage(), "The gateway refused the tunnel.");
}

TEST_F(ChannelTest, StartSizesPacketBuffersToTheLargestFrame)
{
    struct Case {
        std::uint32_t maxFrame;
        std::uint32_t mtu;
        std::size_t capacity;
    };
    // A frame larger than the MTU (HDLC escaping), a frame not larger than the MTU (a packet cut
    // short by the buffer must still read as larger than the MTU), and a Start that names no
    // largest frame.
    for (const Case& c : {Case{3026, 1400, 3026}, Case{1200, 1400, 1401}, Case{1400, 1400, 1401},
                          Case{0, 1400, 65535}}) {
        SCOPED_TRACE(c.maxFrame);
        auto channel = makeChannel();
        auto before = channel->RequestVpnPacketBuffer(platform::VpnDataPathType::Send);
        // The buffer is filled to its full length before Start, so the checks below can see that
        // Start neither shrinks nor clears a buffer already handed out.
        before->setLength(before->capacity());
        platform::VpnStartArguments arguments = splitTunnel("10.20.0.5");
        arguments.MaxFrameSize = c.maxFrame;
        arguments.MtuSize = c.mtu;
        channel->Start(arguments);
        EXPECT_EQ(channel->packetCapacity(), c.capacity);
        for (auto type : {platform::VpnDataPathType::Send, platform::VpnDataPathType::Receive}) {
            auto buffer = channel->RequestVpnPacketBuffer(type);
            EXPECT_EQ(buffer->capacity(), c.capacity);
            // Buffers requested after Start come from the resized pool, never the one still held
            // from before.
            EXPECT_NE(buffer.get(), before.get());
        }
        // A buffer taken before the Start keeps its size and its bytes while it is held.
        EXPECT_EQ(before->capacity(), 65535u);
        EXPECT_EQ(before->length(), 65535u);
        channel->Stop();
    }
}

// Answers every password prompt with the test user.
class ScriptedPrompter final : public host::CredentialPrompter {
public:
    platform::VpnPickedCredential ask(platform::VpnCredentialType, bool isRetry, bool,
                                      const platform::CertificatePtr&) override
    {
        ++asked;
        // A retry means the gateway refused the first answer. Throwing cancelled keeps a wrong
        // password from being offered in a loop.
        if (isRetry)
            throw platform::PlatformException(platform::HR_CANCELLED, u"cancelled");
        platform::VpnPickedCredential answer;
        answer.PasskeyCredential = platform::PasswordCredential{u"alice", platform::SecretText(u"secret")};
        return answer;
    }
    std::atomic<int> asked{0};
};

// The gateway's own network namespace, entered by every gateway thread.
class GatewaySide {
public:
    // Handshake between two threads under m_mutex: the maker thread unshares and signals m_ready;
    // this thread creates the veth pair and moves g0 to the maker's namespace, then signals
    // m_moved; only then does the maker configure g0, which it can see only after the move.
    explicit GatewaySide(std::filesystem::path dir) : m_dir(std::move(dir))
    {
        // A thread of its own makes the namespace; its descriptor lets later threads enter it.
        std::thread maker([this] {
            if (::unshare(CLONE_NEWNET) != 0)
                return;
            m_tid = static_cast<pid_t>(::syscall(SYS_gettid));
            // The descriptor keeps the namespace alive after the maker thread ends, and lets later
            // threads enter it with setns.
            m_netns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
            std::unique_lock lock(m_mutex);
            m_ready = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_moved; });
            m_configured = std::system("ip link set lo up && ip addr add 192.0.2.1/24 dev g0 && ip link set g0 up") == 0;
        });
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait_for(lock, 10s, [this] { return m_ready; });
        }
        // Moving g0 by thread id puts it in the maker's namespace. The maker is still blocked
        // waiting, so that namespace still exists.
        m_linked = m_tid != 0 &&
                   std::system(("ip link add h0 type veth peer name g0 && ip link set g0 netns " + std::to_string(m_tid))
                                   .c_str()) == 0;
        {
            std::lock_guard lock(m_mutex);
            m_moved = true;
            m_changed.notify_all();
        }
        // Joining waits for the maker's configuration, so m_configured is final before ok() is
        // asked.
        maker.join();
    }
    ~GatewaySide()
    {
        // The server is stopped before the namespace descriptor closes, since the server thread
        // runs inside that namespace.
        stop();
        if (m_netns >= 0)
            ::close(m_netns);
    }

    // All three are needed: the namespace is open, g0 was moved into it, and g0 was configured.
    bool ok() const { return m_linked && m_configured && m_netns >= 0; }
    std::string logText()
    {
        std::lock_guard lock(m_logMutex);
        return m_log;
    }
    // Runs a shell command in the gateway's namespace; true when it succeeded.
    bool inside(const std::string& command)
    {
        // A fresh thread enters the namespace, so the calling thread stays in the host's.
        // std::system forks from that thread, so the shell runs inside the gateway's namespace.
        bool succeeded = false;
        std::thread([&] { succeeded = ::setns(m_netns, CLONE_NEWNET) == 0 && std::system(command.c_str()) == 0; })
            .join();
        return succeeded;
    }
    // No server (before start or after stop) counts as no open tunnels.
    int openTunnels() const { return m_server ? m_server->openTunnels() : 0; }

    void start(SSL_CTX* tls, const orvgw::Faults& faults = {})
    {
        // The config is rebuilt on every start, so faults from an earlier start do not carry over.
        m_config.faults = faults;
        m_config.listenAddress = "192.0.2.1";
        m_config.listenPort = 8443;
        m_config.users = {{"alice", "secret"}};
        m_config.sessionsFile = (m_dir / "gateway-sessions").string();
        orvgw::ResourceConfig main;
        main.name = "/Common/na_main";
        main.keepAliveSeconds = 0;
        m_config.resources = {main}; // a full tunnel, IPv4, HDLC-like framing
        // SslContextPtr frees the context when the server goes. The extra reference keeps the
        // shared suite context, and the trust the client already read, alive across restarts.
        SSL_CTX_up_ref(tls);
        orvgw::ServerOptions options;
        options.log = [this](std::string_view line) {
            std::lock_guard lock(m_logMutex);
            m_log.append(line).append("\n");
        };
        m_server =
            std::make_unique<orvgw::GatewayServer>(m_config, orvgw::SslContextPtr(tls, &SSL_CTX_free), options);
        std::promise<std::string> listening;
        auto listened = listening.get_future();
        // The server thread enters the gateway's namespace before listening. It reports the listen
        // outcome through the promise, then serves until stop.
        m_thread = std::thread([this, &listening] {
            if (::setns(m_netns, CLONE_NEWNET) != 0) {
                listening.set_value(std::string("setns: ") + std::strerror(errno));
                return;
            }
            try {
                m_server->listen();
            } catch (const std::exception& e) {
                listening.set_value(e.what());
                return;
            }
            listening.set_value("");
            m_server->run();
        });
        // start returns only once the socket listens or listening failed, so a client connecting
        // right after start finds the port open. The thread does not touch the promise again after
        // setting it.
        const std::string failure = listened.get();
        // An ASSERT here returns only from start; the calling test still goes on, with the failure
        // recorded.
        ASSERT_EQ(failure, "");
    }

    void stop()
    {
        // A second stop, or a stop after a failed start, does nothing, which the destructor relies
        // on.
        if (m_server) {
            m_server->stop();
            m_thread.join();
            m_server.reset();
        }
    }

private:
    std::mutex m_logMutex;
    std::string m_log;
    std::filesystem::path m_dir;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_ready = false;
    bool m_moved = false;
    bool m_linked = false;
    bool m_configured = false;
    pid_t m_tid = 0;
    int m_netns = -1;
    orvgw::GatewayConfig m_config;
    std::unique_ptr<orvgw::GatewayServer> m_server;
    std::thread m_thread;
};

std::uint16_t checksum(const std::uint8_t* p, std::size_t n)
{
    // RFC 1071 Internet checksum: big-endian 16-bit words summed, an odd last byte counted as a
    // high byte, carries folded back, result inverted. Worked: bytes 00 01 FF FF sum to 0x10000,
    // fold to 0x0001, and invert to 0xFFFE.
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += std::uint32_t{p[i]} << 8 | p[i + 1];
    if (n % 2 != 0)
        sum += std::uint32_t{p[n - 1]} << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// One ICMP echo to target through whatever route the namespace has; true when it is answered.
bool ping(const std::string& target, std::uint16_t sequence)
{
    // A raw ICMP socket gets whole IPv4 packets, header included, and needs root, which skipReason
    // already demands.
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0)
        return false;
    // A 40-byte echo request: type at byte 0, code 0, a fixed identifier in bytes 4 and 5, the
    // sequence big-endian in bytes 6 and 7, and payload bytes 8 to 39 holding their own index.
    std::array<std::uint8_t, 40> request{};
    request[0] = ICMP_ECHO;
    request[4] = 0x4F;
    request[5] = 0x52;
    request[6] = static_cast<std::uint8_t>(sequence >> 8);
    request[7] = static_cast<std::uint8_t>(sequence);
    for (std::size_t i = 8; i < request.size(); ++i)
        request[i] = static_cast<std::uint8_t>(i);
    // The checksum is computed while bytes 2 and 3 are still zero, then written into them, as the
    // ICMP checksum requires.
    const std::uint16_t sum = checksum(request.data(), request.size());
    request[2] = static_cast<std::uint8_t>(sum >> 8);
    request[3] = static_cast<std::uint8_t>(sum);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    ::inet_pton(AF_INET, target.c_str(), &to.sin_addr);
    bool answered = false;
    if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(request.size())) {
        const auto end = std::chrono::steady_clock::now() + 3s;
        while (!answered && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            std::array<std::uint8_t, 1500> reply{};
            const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
            // 28 is the smallest IPv4 header (20) plus the ICMP header (8). Anything shorter
            // cannot be an echo reply.
            if (n < 28)
                continue;
            // The IPv4 header length is the low nibble of byte 0 in 32-bit words, e.g. 5 gives 20
            // bytes.
            const std::size_t header = std::size_t{reply[0] & 0x0Fu} * 4;
            const std::uint8_t* icmp = reply.data() + header;
            // The raw socket also sees unrelated ICMP. Only a reply with this identifier, this
            // sequence and the same payload counts.
            answered = icmp[0] == ICMP_ECHOREPLY && icmp[4] == 0x4F && icmp[5] == 0x52 &&
                       (icmp[6] << 8 | icmp[7]) == sequence &&
                       std::equal(request.begin() + 8, request.end(), icmp + 8);
        }
    }
    ::close(fd);
    return answered;
}

class WholeHost : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Without root or a TUN device every test skips in SetUp, so nothing is prepared.
        if (!skipReason().empty())
            return;
        std::string pattern = (std::filesystem::temp_directory_path() / "orvvpn-host-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            return;
        s_dir = pattern;
        // One server identity for every gateway start, so the client's trust (read when the
        // plug-in is loaded) holds across restarts.
        s_tls = orvgw::serverContextSelfMade({"192.0.2.1"}, (s_dir / "ca.pem").string()).release();
        ::setenv("ORVVPN_CA_FILE", (s_dir / "ca.pem").c_str(), 1);
        ::setenv("ORVVPN_SETTINGS", (s_dir / "settings.db").c_str(), 1);
        ::setenv("ORVVPN_CERT_DIR", (s_dir / "certificates").c_str(), 1);
        ::setenv("ORVVPN_RUN_DIR", (s_dir / "run").c_str(), 1);
        // The plug-in is loaded once per process: its outer connections carry slot 0's mark,
        // the slot of the tests' channels.
        ::setenv("ORVVPN_FWMARK", "0x4f520000", 1);
    }
    static void TearDownTestSuite()
    {
        ::unsetenv("ORVVPN_RUN_DIR");
        // Drops the suite's own reference; any server still running holds its own.
        if (s_tls)
            SSL_CTX_free(s_tls);
        s_tls = nullptr;
        std::error_code ignored;
        if (!s_dir.empty())
            std::filesystem::remove_all(s_dir, ignored);
    }

    void SetUp() override
    {
        if (const std::string reason = skipReason(); !reason.empty())
            GTEST_SKIP() << reason;
        // A null context means the suite setup failed even though the machine can run the tests.
        ASSERT_NE(s_tls, nullptr);
        // The test thread gets a fresh namespace per test. The gateway's namespace, made next, is
        // joined to it by the h0/g0 pair.
        if (::unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "cannot make a private network namespace: " << std::strerror(errno);
        ASSERT_EQ(std::system("ip link set lo up"), 0);
        gateway = std::make_unique<GatewaySide>(s_dir);
        ASSERT_TRUE(gateway->ok()) << "the gateway's namespace could not be made";
        for (const char* command :
             {"ip link set h0 addrgenmode none", "ip addr add 192.0.2.10/24 dev h0", "ip link set h0 up", "ip route add default via 192.0.2.1"})
            ASSERT_EQ(std::system(command), 0) << command;
        // The snapshots come after the host side is built, so the tests compare against this
        // machine state, not an empty namespace.
        routesBefore = output("ip route show table all; ip -6 route show table all");
        addressesBefore = output("ip -o addr show");
    }

    // Destroying the gateway stops its server and closes its namespace descriptor.
    void TearDown() override { gateway.reset(); }

    std::shared_ptr<host::LinuxVpnChannel> makeChannel(std::shared_ptr<host::CredentialPrompter> prompter)
    {
        platform::VpnChannelConfiguration configuration;
        configuration.ServerHostNameList = {hostName("192.0.2.1")};
        // The configuration text points the plug-in at the gateway's port 8443.
        configuration.CustomField = u"<orv-vpn-conf><port>8443</port></orv-vpn-conf>";
        // Channel id 42, with the given prompter; every line the channel logs goes into the shared
        // log text.
        return std::make_shared<host::LinuxVpnChannel>(42, configuration, std::move(prompter), nullptr,
                                                       [this](const std::string& line) { remember(line); });
    }

    void remember(const std::string& line)
    {
        // Session threads, the plug-in's threads and the test thread all write here, hence the
        // lock.
        std::lock_guard lock(logMutex);
        log += "  " + line + "\n";
    }
    std::string logText()
    {
        std::lock_guard lock(logMutex);
        return log;
    }

    static inline std::filesystem::path s_dir;
    static inline SSL_CTX* s_tls = nullptr;
    std::unique_ptr<GatewaySide> gateway;
    std::string routesBefore;
    std::string addressesBefore;
    std::mutex logMutex;
    std::string log;
};

TEST_F(WholeHost, ConnectsPingsThroughTheTunnelSurvivesAGatewayRestartAndRestoresEverything)
{
    gateway->start(s_tls);
    host::PlugInHost plugIn(ORV_PLUGIN_LIBRARY);
    auto prompter = std::make_shared<ScriptedPrompter>();
    auto channel = makeChannel(prompter);
    host::SessionOptions options;
    options.log = [this](const std::string& line) { remember(line); };
    options.status = [this](const std::string& line) { remember("status: " + line); };
    // Short keep-alive and backoff times keep the outage and reconnect below within the waits.
    options.keepAliveInterval = 300ms;
    options.deadAfter = 5s;
    options.firstBackoff = 50ms;
    options.maxBackoff = 400ms;
    std::atomic<int> ups{0};
    options.onUp = [&ups] { ++ups; };
    host::TunnelSession session(plugIn, channel, options);
    host::SessionResult result;
    std::thread runner([&] { result = session.run(); });

    ASSERT_TRUE(waitFor([&] { return session.isUp(); })) << logText();
    // The prompter answered once, and the reconnect below needs no second answer.
    EXPECT_EQ(prompter->asked.load(), 1);
    const std::string device = tunnelLinks();
    EXPECT_NE(device, "");
    // The full tunnel's halves go into the device; the outer connection, marked, stays on the
    // uplink by the main table.
    const std::string routes = ourRoutes();
    // A full tunnel is installed as the two /1 halves in table 17300. An unmarked packet to any
    // address goes into the device; the marked outer connection uses the main table's default via
    // h0.
    EXPECT_NE(routes.find("0.0.0.0/1 dev " + device + " table 17300"), std::string::npos) << routes;
    EXPECT_NE(routeGet("198.18.0.1").find("dev " + device), std::string::npos) << routeGet("198.18.0.1");
    EXPECT_NE(routeGet("198.18.0.1", kMark).find("via 192.0.2.1 dev h0"), std::string::npos)
        << routeGet("198.18.0.1", kMark);
    // Exactly one established connection to port 8443 carries slot 0's mark.
    EXPECT_EQ(output("ss -tnH state established '( dport = 8443 )' -e | grep -c 'fwmark:0x4f520000' || true"), "1\n")
        << output("ss -tne");

    EXPECT_TRUE(ping("10.10.0.1", 1)) << logText();
    EXPECT_TRUE(ping("10.10.0.1", 2)) << logText();
    EXPECT_TRUE(waitFor([&] { return session.counters().packetsIn >= 2 && session.counters().packetsOut >= 2; }));
    session.requestStatus();
    ASSERT_TRUE(waitFor([&] { return logText().find("status: sent ") != std::string::npos; })) << logText();

    // The gateway goes away and comes back: the tunnel returns on the same device.
    gateway->stop();
    ASSERT_TRUE(waitFor([&] { return !session.isUp(); })) << logText();
    EXPECT_EQ(tunnelLinks(), device) << "the device went away during the outage";
    gateway->start(s_tls);
    // ups reaching 2 shows a second time up rather than the first one seen again.
    ASSERT_TRUE(waitFor([&] { return session.isUp() && ups.load() == 2; })) << logText();
    EXPECT_GE(session.counters().reconnects, 1u);
    // The reconnect kept the device: still one build.
    EXPECT_EQ(channel->networkBuilds(), 1u) << "a reconnect rebuilt the device";
    EXPECT_TRUE(ping("10.10.0.1", 3)) << logText();

    session.stop();
    // run() returns only after the stop; the checks below look at what it left.
    runner.join();
    EXPECT_TRUE(result.connected);
    EXPECT_EQ(result.failure, "");
    EXPECT_EQ(tunnelLinks(), "");
    EXPECT_EQ(ourRoutes(), "");
    // Routes and addresses both match their snapshots from before the run.
    EXPECT_EQ(output("ip route show table all; ip -6 route show table all"), routesBefore);
    EXPECT_EQ(output("ip -o addr show"), addressesBefore);
}

TEST_F(WholeHost, TheUplinkChangesUnderARunningTunnelAndTheOuterConnectionFollowsIt)
{
    // The gateway behind a router on the uplink h0, and a second uplink h1 waiting.
    for (const char* command : {"ip addr flush dev h0", "ip addr add 203.0.113.10/24 dev h0",
                                "ip route add default via 203.0.113.1"})
        ASSERT_EQ(std::system(command), 0) << command;
    // Inside the gateway's namespace: add the router address, make a second pair g1/h1, and hand
    // h1 to this process. Its pid names the namespace of the test's main thread.
    ASSERT_TRUE(gateway->inside("ip addr add 203.0.113.1/24 dev g0 && ip link add g1 type veth peer name h1 && "
                                "ip link set h1 netns " + std::to_string(::getpid()) +
                                " && ip addr add 198.51.100.1/24 dev g1 && ip link set g1 up"));
    for (const char* command : {"ip link set h1 addrgenmode none", "ip addr add 198.51.100.10/24 dev h1",
                                "ip link set h1 up"})
        ASSERT_EQ(std::system(command), 0) << command;

    gateway->start(s_tls);
    host::PlugInHost plugIn(ORV_PLUGIN_LIBRARY);
    auto channel = makeChannel(std::make_shared<ScriptedPrompter>());
    host::SessionOptions options;
    options.log = [this](const std::string& line) { remember(line); };
    options.keepAliveInterval = 200ms;
    options.deadAfter = 1s;
    options.firstBackoff = 50ms;
    options.maxBackoff = 400ms;
    host::TunnelSession session(plugIn, channel, options);
    std::thread runner([&] { session.run(); });
    ASSERT_TRUE(waitFor([&] { return session.isUp(); })) << logText();
    EXPECT_TRUE(ping("10.10.0.1", 21)) << logText();
    const std::string device = tunnelLinks();

    // Another router on another link takes over and the old uplink goes down: a route pinned to
    // the old path would now be gone, and the gateway's address would fall into the tunnel.
    ASSERT_EQ(std::system("ip route replace default via 198.51.100.1 dev h1"), 0);
    ASSERT_EQ(std::system("ip link set h0 down"), 0);
    EXPECT_NE(routeGet("192.0.2.1", kMark).find("via 198.51.100.1 dev h1"), std::string::npos)
        << routeGet("192.0.2.1", kMark);
    EXPECT_NE(routeGet("192.0.2.1").find("dev " + device), std::string::npos) << routeGet("192.0.2.1");
    // The old connection is lost; the reconnect's goes out by the new uplink, no restart.
    std::uint16_t sequence = 22;
    // Sequence numbers go up on every try, so a late reply to an earlier ping cannot count for a
    // later one.
    EXPECT_TRUE(waitFor([&] { return session.counters().reconnects >= 1 && session.isUp() && ping("10.10.0.1", sequence++); },
                        30s))
        << logText();
    EXPECT_EQ(channel->networkBuilds(), 1u);
    EXPECT_EQ(tunnelLinks(), device);

    session.stop();
    runner.join();
    EXPECT_EQ(tunnelLinks(), "");
    EXPECT_EQ(ourRoutes(), "");
}

TEST_F(WholeHost, TheNetworkWatchReconnectsAtOnceForANewAddressAndPutsBackDeletedRoutesWhenAsked)
{
    gateway->start(s_tls);
    host::PlugInHost plugIn(ORV_PLUGIN_LIBRARY);
    auto channel = makeChannel(std::make_shared<ScriptedPrompter>());
    host::SessionOptions options;
    options.log = [this](const std::string& line) { remember(line); };
    // Long backoff and liveness limits: only the watch can bring the tunnel back within the wait.
    options.deadAfter = 600s;
    options.keepAliveInterval = 300s;
    options.firstBackoff = 300s;
    options.maxBackoff = 300s;
    // Asks the session to put back routes of its own that someone deletes.
    options.restoreRoutes = true;
    std::atomic<int> ups{0};
    options.onUp = [&ups] { ++ups; };
    host::TunnelSession session(plugIn, channel, options);
    std::thread runner([&] { session.run(); });
    ASSERT_TRUE(waitFor([&] { return ups.load() == 1; })) << logText();
    EXPECT_EQ(session.status().link, "up");
    const std::string routes = ourRoutes();

    // Someone deletes a route of the tunnel: it is put back and that is said.
    ASSERT_EQ(std::system("ip route del 0.0.0.0/1 table 17300"), 0);
    EXPECT_TRUE(waitFor([&] { return ourRoutes() == routes; })) << ourRoutes() << logText();
    EXPECT_TRUE(waitFor([&] { return logText().find("put back the route 0.0.0.0/1") != std::string::npos; }))
        << logText();
    // Putting a route back is not a reconnect.
    EXPECT_EQ(ups.load(), 1) << "a route of ours deleted is no reason to reconnect";

    // The uplink's address is replaced: the outer connection's is gone, a reconnect follows at once.
    ASSERT_EQ(std::system("ip addr del 192.0.2.10/24 dev h0 && ip addr add 192.0.2.20/24 dev h0 && "
                          "ip route replace default via 192.0.2.1"),
              0);
    EXPECT_TRUE(waitFor([&] { return ups.load() == 2; }, 60s)) << logText();
    EXPECT_NE(logText().find("reconnecting at once"), std::string::npos) << logText();
    EXPECT_EQ(logText().find("next attempt in"), std::string::npos) << logText();
    // Exactly one established connection to the gateway now has the new local address 192.0.2.20.
    EXPECT_EQ(output("ss -tnH state established '( dport = 8443 )' | grep -c '192.0.2.20:' || true"), "1\n")
        << output("ss -tn");
    EXPECT_EQ(channel->networkBuilds(), 1u);
    EXPECT_TRUE(ping("10.10.0.1", 31)) << logText();
    const host::SessionStatus status = session.status();
    EXPECT_EQ(status.link, "up");
    // Exactly one reconnect: the route deletion earlier did not cause one.
    EXPECT_EQ(status.counters.reconnects, 1u);
    EXPECT_TRUE(status.lastReceived.has_value());

    session.stop();
    runner.join();
    EXPECT_EQ(tunnelLinks(), "");
    EXPECT_EQ(ourRoutes(), "");
}

// Plays logind on a private bus: takes its name and says the machine woke up.
void sayResumed(const std::string& address)
{
    sd_bus* bus = nullptr;
    // A bus of its own on the test's private bus, not the system bus, so no other process takes
    // part.
    ASSERT_GE(sd_bus_new(&bus), 0);
    ASSERT_GE(sd_bus_set_address(bus, address.c_str()), 0);
    ASSERT_GE(sd_bus_set_bus_client(bus, 1), 0);
    ASSERT_GE(sd_bus_start(bus), 0);
    // The session listens for signals from this name, so the bus name is taken before the signal
    // is sent.
    ASSERT_GE(sd_bus_request_name(bus, "org.freedesktop.login1", 0), 0);
    // PrepareForSleep with a false argument means the machine has woken.
    ASSERT_GE(sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                                 "b", 0),
              0);
    // Flushing before the close makes sure the signal leaves before the connection goes.
    sd_bus_flush(bus);
    sd_bus_flush_close_unref(bus);
}

TEST_F(WholeHost, AfterAResumeTheLinkIsProbedAtOnceAndADeadOneReconnectedAtOnce)
{
    // nft is needed to make the path drop packets below.
    if (std::system("command -v nft >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "nft is not installed (scripts/bootstrap installs it)";
    PrivateBus bus;
    bus.start();
    gateway->start(s_tls);
    host::PlugInHost plugIn(ORV_PLUGIN_LIBRARY);
    auto channel = makeChannel(std::make_shared<ScriptedPrompter>());
    host::SessionOptions options;
    options.log = [this](const std::string& line) { remember(line); };
    // Only the resume's probe can find the dead link within the waits below.
    options.deadAfter = 600s;
    options.keepAliveInterval = 300s;
    options.firstBackoff = 200ms;
    options.maxBackoff = 1s;
    // The session listens for sleep signals on this test's private bus.
    options.sleepBus = bus.address();
    // The resume probe waits 2 s for an answer; the expected log line below names 2000 ms.
    options.resumeProbe = 2s;
    std::atomic<int> ups{0};
    options.onUp = [&ups] { ++ups; };
    host::TunnelSession session(plugIn, channel, options);
    std::thread runner([&] { session.run(); });
    ASSERT_TRUE(waitFor([&] { return ups.load() == 1; })) << logText();

    // A live link answers the probe: nothing more happens.
    sayResumed(bus.address());
    EXPECT_TRUE(waitFor([&] { return logText().find("the link answered after the resume") != std::string::npos; }))
        << logText();
    EXPECT_EQ(session.counters().reconnects, 0u);

    // The path went silent during the sleep: the probe goes unanswered and a reconnect follows at
    // once, not after the liveness limit; it succeeds once the path is back.
    ASSERT_TRUE(gateway->inside("nft add table inet sleep && "
                                "nft add chain inet sleep input '{ type filter hook input priority 0; }' && "
                                "nft add rule inet sleep input tcp dport 8443 drop"));
    sayResumed(bus.address());
    EXPECT_TRUE(waitFor([&] { return logText().find("no answer from the gateway within 2000 ms of the resume") !=
                                     std::string::npos; }))
        << logText();
    // The reconnect is counted while the path is still blocked. Once the table is deleted, the
    // next attempt succeeds.
    EXPECT_TRUE(waitFor([&] { return session.counters().reconnects >= 1; })) << logText();
    ASSERT_TRUE(gateway->inside("nft delete table inet sleep"));
    EXPECT_TRUE(waitFor([&] { return ups.load() == 2; }, 60s)) << logText();
    EXPECT_TRUE(ping("10.10.0.1", 41)) << logText();

    session.stop();
    runner.join();
    bus.stop();
    EXPECT_EQ(tunnelLinks(), "");
}

TEST_F(WholeHost, ADeletedDeviceEndsTheDataPathAndAReconnectMakesItAgain)
{
    gateway->start(s_tls);
    host::PlugInHost plugIn(ORV_PLUGIN_LIBRARY);
    auto channel = makeChannel(std::make_shared<ScriptedPrompter>());
    host::SessionOptions options;
    options.log = [this](const std::string& line) { remember(line); };
    // A short backoff so the rebuild after the device fails comes within the wait.
    options.firstBackoff = 20ms;
    std::atomic<int> ups{0};
    options.onUp = [&ups] { ++ups; };
    host::TunnelSession session(plugIn, channel, options);
    std::thread runner([&] { session.run(); });
    ASSERT_TRUE(waitFor([&] { return ups.load() == 1; })) << logText();
    const std::string device = tunnelLinks();
    ASSERT_NE(device, "");

    // The descriptor of a deleted device reports an error for ever: read as "no data yet", the
    // loop spun on it with nothing said.
    ASSERT_EQ(std::system(("ip link del " + device).c_str()), 0);
    EXPECT_TRUE(waitFor([&] { return ups.load() == 2; })) << logText();
    EXPECT_NE(logText().find("the tunnel device failed: reading it failed"), std::string::npos) << logText();
    // The reconnect made a fresh device, so the build count is 2, not the 1 of an outage that
    // keeps the device.
    EXPECT_EQ(channel->networkBuilds(), 2u);
    EXPECT_NE(tunnelLinks(), "");
    EXPECT_TRUE(ping("10.10.0.1", 11)) << logText();

    session.stop();
    runner.join();
    EXPECT_EQ(tunnelLinks(), "");
    EXPECT_EQ(ourRoutes(), "");
    EXPECT_EQ(output("ip route show table all; ip -6 route show table all"), routesBefore);
}

TEST_F(WholeHost, AStopSaysGoodbyeOnTheTunnelBeforeItClosesAndLogsOut)
{
    gateway->start(s_tls);
    host::PlugInHost plugIn(ORV_PLUGIN_LIBRARY);
    auto channel = makeChannel(std::make_shared<ScriptedPrompter>());
    host::SessionOptions options;
    options.log = [this](const std::string& line) { remember(line); };
    host::TunnelSession session(plugIn, channel, options);
    std::thread runner([&] { session.run(); });
    ASSERT_TRUE(waitFor([&] { return session.isUp(); })) << logText();
    EXPECT_TRUE(ping("10.10.0.1", 21));
    session.stop();
    runner.join();
    // The Terminate-Request went into a closed socket before: the gateway never saw it. (The
    // logout runs on the plug-in's background thread, which stays in the network namespace of the
    // test that made it; the program tests below see it in a process of their own.)
    EXPECT_TRUE(waitFor([&] { return gateway->logText().find("LCP: the client ends the link") != std::string::npos; }))
        << gateway->logText();
    EXPECT_EQ(tunnelLinks(), "");
}

TEST_F(WholeHost, AFailedFirstConnectEndsTheRunWithTheUserMessageAndLeavesNothingBehind)
{
    // Nobody listens: the first attempt decides.
    host::PlugInHost plugIn(ORV_PLUGIN_LIBRARY);
    auto channel = makeChannel(std::make_shared<ScriptedPrompter>());
    host::SessionOptions options;
    options.log = [this](const std::string& line) { remember(line); };
    host::TunnelSession session(plugIn, channel, options);
    const host::SessionResult result = session.run();
    EXPECT_FALSE(result.connected);
    // The error code and the message raised together map to the exit code for an unreachable
    // server.
    EXPECT_EQ(host::exitCodeForConnectError(result.code, platform::text::toUtf16(result.raisedMessage)),
              host::ExitCode::ServerUnreachable)
        << std::hex << result.code << " " << result.raisedMessage;
    // A user-facing message is filled in even when the cause is only in the code.
    EXPECT_NE(result.message, "") << logText();
    EXPECT_EQ(tunnelLinks(), "");
    EXPECT_EQ(ourRoutes(), "");
}

TEST_F(WholeHost, TheConnectCommandRunsAProfileUntilStoppedAndSaysSo)
{
    gateway->start(s_tls);
    const std::filesystem::path profile = s_dir / "office.profile";
    {
        std::ofstream out(profile);
        // Profile format: key = value lines, with the configuration as a here-document ended by
        // END. The CA file is given relative to the profile's folder.
        out << "server = 192.0.2.1\nca-file = ca.pem\nuser = alice\nconfiguration <<END\n"
               "<orv-vpn-conf><port>8443</port></orv-vpn-conf>\nEND\n";
    }
    host::ConnectRequest request;
    request.profileFile = profile.string();
    request.plugin = ORV_PLUGIN_LIBRARY;
    request.logFile = (s_dir / "orvvpn.log").string();
    std::string userAsked;
    host::ConnectServices services;
    // The factory receives the profile's user, which is checked at the end; the returned prompter
    // answers the password.
    services.prompter = [&userAsked](const std::string& user, bool) {
        userAsked = user;
        return std::make_shared<ScriptedPrompter>();
    };
    std::atomic<host::TunnelSession*> running{nullptr};
    std::atomic<bool> up{false};
    // runConnect owns the session. This pointer is the only way for the test to stop it.
    services.onSession = [&running](host::TunnelSession& session) { running = &session; };
    services.onUp = [&up] { up = true; };
    std::ostringstream err;
    int status = -1;
    std::thread runner([&] { status = host::runConnect(request, services, err); });
    const bool cameUp = waitFor([&] { return up.load(); });
    if (cameUp) {
        EXPECT_TRUE(ping("10.10.0.1", 7));
        // A second run of the profile would share its saved session: refused before it acts.
        std::ostringstream secondErr;
        // A second run of the same profile while the first is alive is refused with the usage
        // status before it touches anything; the ping after it checks that.
        EXPECT_EQ(host::runConnect(request, {}, secondErr), host::toInt(host::ExitCode::Usage));
        EXPECT_NE(secondErr.str().find("another orvvpn run (pid " + std::to_string(::getpid()) + ")"),
                  std::string::npos)
            << secondErr.str();
        EXPECT_TRUE(ping("10.10.0.1", 8)) << "the refused run disturbed the first";
    }
    // Runs even when the tunnel never came up, so runConnect is stopped and joined in either case.
    ASSERT_TRUE(waitFor([&] { return running.load() != nullptr; }));
    running.load()->stop();
    runner.join();
    ASSERT_TRUE(cameUp) << err.str();
    EXPECT_EQ(status, host::toInt(host::ExitCode::Success)) << err.str();
    EXPECT_EQ(userAsked, "alice");
    EXPECT_NE(err.str().find("orvvpn: connected\n"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("orvvpn: disconnected\n"), std::string::npos) << err.str();
    std::ifstream logFile(request.logFile);
    const std::string logged((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
    EXPECT_NE(logged.find("VPN connection established"), std::string::npos);
    // The log must not contain the password.
    EXPECT_EQ(logged.find("secret"), std::string::npos) << "the password reached the log";
    EXPECT_EQ(tunnelLinks(), "");
    EXPECT_EQ(ourRoutes(), "");
}

TEST_F(WholeHost, TheConnectCommandSaysWhyTheFirstConnectFailedAndExitsWithItsCode)
{
    // No gateway listens.
    host::ConnectRequest request;
    request.servers = {"192.0.2.1"};
    const std::filesystem::path configuration = s_dir / "port.xml";
    {
        std::ofstream out(configuration);
        out << "<orv-vpn-conf><port>8443</port></orv-vpn-conf>";
    }
    request.configFile = configuration.string();
    request.plugin = ORV_PLUGIN_LIBRARY;
    // A quieter log level so standard error holds only the failure lines.
    request.logLevel = "error";
    std::ostringstream err;
    const int status = host::runConnect(request, {}, err);
    EXPECT_EQ(status, host::toInt(host::ExitCode::ServerUnreachable)) << err.str();
    const std::string text = err.str();
    ASSERT_FALSE(text.empty());
    // Each line the command writes starts with "orvvpn: ".
    EXPECT_EQ(text.rfind("orvvpn: ", 0), 0u) << text;
    // The user message, and the cause it hides on a line of its own.
    EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_EQ(tunnelLinks(), "");
}

TEST_F(WholeHost, ARefusedPasswordFromStandardInputEndsAsRefusedCredentials)
{
    gateway->start(s_tls);
    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    // One line, then the write end is closed, so a second read from standard input sees end of
    // file.
    ASSERT_EQ(::write(input[1], "wrong\n", 6), 6);
    ::close(input[1]);
    host::ConnectRequest request;
    request.servers = {"192.0.2.1"};
    const std::filesystem::path configuration = s_dir / "port.xml";
    {
        std::ofstream out(configuration);
        out << "<orv-vpn-conf><port>8443</port></orv-vpn-conf>";
    }
    request.configFile = configuration.string();
    request.plugin = ORV_PLUGIN_LIBRARY;
    host::ConnectServices services;
    // The retry cannot be answered: standard input gave its one password. Wired as the program
    // wires it.
    std::shared_ptr<host::TerminalPrompter> prompter;
    // The prompter is built as the program builds it and is kept, so promptRefusal can ask it why
    // it gave up.
    services.prompter = [&input, &prompter](const std::string&, bool) {
        host::TerminalPrompterOptions options;
        options.user = "alice";
        options.passwordFromStdin = true;
        options.terminalFd = host::TerminalPrompterOptions::kNoTerminal;
        options.stdinFd = input[0];
        prompter = std::make_shared<host::TerminalPrompter>(options);
        return prompter;
    };
    // Empty when no prompter was made yet.
    services.promptRefusal = [&prompter] { return prompter ? prompter->refusal() : std::string(); };
    std::ostringstream err;
    const int status = host::runConnect(request, services, err);
    ::close(input[0]);
    EXPECT_EQ(status, host::toInt(host::ExitCode::InvalidCredentials)) << err.str();
    EXPECT_NE(err.str().find("Invalid credentials"), std::string::npos) << err.str();
    EXPECT_NE(err.str().find("it is not asked for again"), std::string::npos) << err.str();
    EXPECT_EQ(tunnelLinks(), "");
}

TEST_F(WholeHost, ALostTunnelEndsTheRunAfterTheAllowedReconnectAttemptsAndLeavesNothingBehind)
{
    gateway->start(s_tls);
    host::ConnectRequest request;
    request.servers = {"192.0.2.1"};
    const std::filesystem::path configuration = s_dir / "port.xml";
    {
        std::ofstream out(configuration);
        out << "<orv-vpn-conf><port>8443</port></orv-vpn-conf>";
    }
    request.configFile = configuration.string();
    request.plugin = ORV_PLUGIN_LIBRARY;
    // Two failed reconnect attempts end the run, instead of retrying for ever.
    request.reconnectAttempts = 2;
    host::ConnectServices services;
    services.prompter = [](const std::string&, bool) { return std::make_shared<ScriptedPrompter>(); };
    services.session.firstBackoff = 20ms;
    std::atomic<bool> up{false};
    services.onUp = [&up] { up = true; };
    std::atomic<host::TunnelSession*> running{nullptr};
    services.onSession = [&running](host::TunnelSession& session) { running = &session; };
    std::ostringstream err;
    std::atomic<int> status{-1};
    std::thread runner([&] { status = host::runConnect(request, services, err); });
    const bool cameUp = waitFor([&] { return up.load(); });
    // The gateway stops for good after the tunnel came up, so every reconnect fails.
    gateway->stop();
    const bool ended = waitFor([&] { return status.load() != -1; });
    // Stopping the session lets join return even when the limit was not kept, so the checks below
    // can report it.
    if (!ended && running.load())
        running.load()->stop(); // the limit was ignored: end the run so the test can report it
    runner.join();
    EXPECT_TRUE(ended);
    ASSERT_TRUE(cameUp) << err.str();
    EXPECT_EQ(status.load(), host::toInt(host::ExitCode::TunnelLost)) << err.str();
    EXPECT_NE(err.str().find("2 reconnect attempts failed"), std::string::npos) << err.str();
    EXPECT_EQ(tunnelLinks(), "");
    EXPECT_EQ(ourRoutes(), "");
}

TEST_F(WholeHost, AStopDuringConnectCancelsItAtOnce)
{
    // PPP is never answered: Connect would wait for it far longer than this test runs.
    orvgw::Faults faults;
    // The gateway never answers PPP, so the connect would hang until the stop.
    faults.silentPpp = true;
    gateway->start(s_tls, faults);
    host::PlugInHost plugIn(ORV_PLUGIN_LIBRARY);
    auto channel = makeChannel(std::make_shared<ScriptedPrompter>());
    host::SessionOptions options;
    options.log = [this](const std::string& line) { remember(line); };
    bool stopRequested = false;
    // Written on the session's thread and read only after join, which orders the two.
    options.onStopRequested = [&stopRequested] { stopRequested = true; };
    host::TunnelSession session(plugIn, channel, options);
    host::SessionResult result;
    std::atomic<bool> ended{false};
    std::thread runner([&] {
        result = session.run();
        ended = true;
    });
    // An open tunnel at the gateway means the connect has reached the PPP stage it will wait in.
    EXPECT_TRUE(waitFor([&] { return gateway->openTunnels() > 0; })) << logText();
    const auto stopped = std::chrono::steady_clock::now();
    session.stop();
    EXPECT_TRUE(waitFor([&] { return ended.load(); }, 10s)) << "the stop did not cancel the connect";
    runner.join();
    // Measured from the stop call, so a stop that only ends when the connect times out fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 10s);
    EXPECT_TRUE(stopRequested);
    EXPECT_FALSE(result.connected);
    EXPECT_EQ(host::exitCodeForConnectError(result.code, toUtf16(result.raisedMessage)), host::ExitCode::Cancelled)
        << result.message;
    EXPECT_EQ(tunnelLinks(), "");
    EXPECT_EQ(ourRoutes(), "");
}

TEST_F(WholeHost, UnansweredKeepAlivesCountAsALostTunnelAndAReconnectFollows)
{
    orvgw::Faults faults;
    // The gateway ignores keep-alives, so the 300 ms liveness limit expires soon after the link
    // comes up.
    faults.ignoreEchoes = true;
    gateway->start(s_tls, faults);
    host::PlugInHost plugIn(ORV_PLUGIN_LIBRARY);
    auto channel = makeChannel(std::make_shared<ScriptedPrompter>());
    host::SessionOptions options;
    options.log = [this](const std::string& line) { remember(line); };
    options.keepAliveInterval = 100ms;
    options.deadAfter = 300ms;
    options.firstBackoff = 20ms;
    host::TunnelSession session(plugIn, channel, options);
    std::thread runner([&] { session.run(); });
    EXPECT_TRUE(waitFor([&] { return session.counters().reconnects >= 1; })) << logText();
    session.stop();
    runner.join();
    EXPECT_NE(logText().find("did not answer keep-alives"), std::string::npos) << logText();
    EXPECT_EQ(tunnelLinks(), "");
}

TEST_F(WholeHost, AGatewayThatFallsSilentUnderTrafficCountsAsLost)
{
    // Keep-alives went out only on an idle link, so a link in use was never found dead.
    orvgw::Faults faults;
    // The gateway stops answering while the tunnel stays open, so the keep-alive limit must apply
    // even under traffic.
    faults.stallTunnel = true;
    gateway->start(s_tls, faults);
    host::PlugInHost plugIn(ORV_PLUGIN_LIBRARY);
    auto channel = makeChannel(std::make_shared<ScriptedPrompter>());
    host::SessionOptions options;
    options.log = [this](const std::string& line) { remember(line); };
    options.keepAliveInterval = 200ms;
    options.deadAfter = 1s;
    options.firstBackoff = 20ms;
    host::TunnelSession session(plugIn, channel, options);
    std::thread runner([&] { session.run(); });
    ASSERT_TRUE(waitFor([&] { return session.isUp(); })) << logText();
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Port 9 (discard): nothing needs to answer, the datagrams only keep the device busy.
    to.sin_port = htons(9);
    ASSERT_EQ(::inet_pton(AF_INET, "10.10.0.1", &to.sin_addr), 1);
    // A datagram every 50 ms: the link is never idle.
    const bool lost = waitFor(
        [&] {
            ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(40ms);
            return session.counters().reconnects >= 1;
        },
        20s);
    ::close(fd);
    session.stop();
    runner.join();
    EXPECT_TRUE(lost) << logText();
    // The liveness limit is reported as 1000 ms, the value set in deadAfter.
    EXPECT_NE(logText().find("the gateway did not answer keep-alives or traffic for 1000 ms"), std::string::npos)
        << logText();
    EXPECT_EQ(tunnelLinks(), "");
}

TEST_F(WholeHost, AGatewayThatStopsReadingHoldsTheDataPathBackButNotTheStop)
{
    orvgw::Faults faults;
    faults.stallTunnel = true;
    gateway->start(s_tls, faults);
    host::PlugInHost plugIn(ORV_PLUGIN_LIBRARY);
    auto channel = makeChannel(std::make_shared<ScriptedPrompter>());
    host::SessionOptions options;
    options.log = [this](const std::string& line) { remember(line); };
    // The stop ends this run, not a tunnel given up for lost.
    options.keepAliveInterval = 10s;
    options.deadAfter = 60s;
    host::TunnelSession session(plugIn, channel, options);
    std::atomic<bool> ended{false};
    std::thread runner([&] {
        session.run();
        ended = true;
    });
    ASSERT_TRUE(waitFor([&] { return session.isUp(); })) << logText();

    // Datagrams into the tunnel until the gateway's buffers and the socket's are full and the
    // session takes no more packets from the device.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ASSERT_EQ(::inet_pton(AF_INET, "10.10.0.1", &to.sin_addr), 1);
    // Full 1400-byte datagrams fill the gateway's and the socket's buffers faster.
    const std::vector<char> datagram(1400, 'x');
    const bool heldBack = waitFor(
        [&] {
            const std::uint64_t before = session.counters().packetsOut;
            // 200 datagrams per round, then 100 ms to see whether packetsOut has stopped growing.
            // It must be nonzero, or a session that never sent would pass.
            for (int i = 0; i < 200; ++i)
                ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
            std::this_thread::sleep_for(100ms);
            return before > 0 && session.counters().packetsOut == before;
        },
        30s);
    ::close(fd);
    EXPECT_TRUE(heldBack) << session.counters().packetsOut << " packets sent";

    session.stop();
    // 5 s bounds the stop even though the gateway still holds the connection stalled.
    const bool stopped = waitFor([&] { return ended.load(); }, 5s);
    if (!stopped)
        gateway.reset(); // a loop stuck in a write comes free when the connection goes
    runner.join();
    EXPECT_TRUE(stopped) << "the stop waited for the gateway to read again\n" << logText();
    EXPECT_EQ(tunnelLinks(), "");
}

std::string fileText(const std::filesystem::path& file)
{
    // A missing file reads as an empty string, which the token module checks rely on.
    std::ifstream in(file);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// What a run of the program differs in from the plain one.
struct RunSetup {
    // The default configuration points the plug-in at port 8443, as in the in-process tests.
    std::string configuration = "<orv-vpn-conf><port>8443</port></orv-vpn-conf>";
    // NAME=VALUE set, or NAME alone taken out of the test's environment.
    std::vector<std::string> environment;
    // A folder the program sees in place of p11-kit's system module folders (in a mount
    // namespace of its own), so that it finds only the modules registered there.
    std::filesystem::path p11kitModules;
    // A profile to connect with, in place of the server, configuration, CA file and user.
    std::filesystem::path profile;
};

// The orvvpn program of this build, connected to the test's gateway with the password on standard
// input and its standard error in a file.
class ProgramRun {
public:
    // Writes the password and configuration files into the directory and spawns the program with
    // them. A profile, when set, replaces the server, configuration, CA file and user arguments.
    explicit ProgramRun(const std::filesystem::path& dir, const RunSetup& setup = {}) : m_output(dir / "orvvpn.err")
    {
        const std::filesystem::path password = dir / "password";
        const std::filesystem::path configuration = dir / "port.xml";
        std::ofstream(password) << "secret\n";
        std::ofstream(configuration) << setup.configuration;
        std::vector<std::string> arguments =
            setup.profile.empty()
                ? std::vector<std::string>{ORVVPN_PROGRAM, "connect", "--server", "192.0.2.1", "--config-file",
                                           configuration.string(), "--ca-file", (dir / "ca.pem").string(), "--user",
                                           "alice", "--password-stdin", "--plugin", ORV_PLUGIN_LIBRARY}
                : std::vector<std::string>{ORVVPN_PROGRAM, "connect", "--profile", setup.profile.string(),
                                           "--password-stdin", "--plugin", ORV_PLUGIN_LIBRARY};
        std::vector<char*> argv;
        for (std::string& a : arguments)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment;
        // The name is the part before '=', or the whole entry when it has none.
        auto named = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
        // Entries of the test's environment whose name setup.environment mentions are dropped.
        // Those with '=' are added back with their new value; bare names stay removed. So
        // "ORVVPN_PKCS11_MODULE" unsets it and "ORV_TEST_MODULE_LOADS=/x" replaces it.
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry = *e;
            if (std::none_of(setup.environment.begin(), setup.environment.end(),
                             [&](const std::string& change) { return named(change) == named(entry); }))
                environment.push_back(entry);
        }
        for (const std::string& change : setup.environment) {
            if (change.find('=') != std::string::npos)
                environment.push_back(change);
        }
        std::vector<char*> envp;
        for (std::string& e : environment)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        // Standard input reads the password file and standard error goes to orvvpn.err (mode 0600,
        // truncated). Standard output stays the test's.
        posix_spawn_file_actions_addopen(&files, 0, password.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 2, m_output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        auto spawn = [&] {
            // m_child is set to 0 when the spawn fails, which started() reports.
            if (::posix_spawn(&m_child, ORVVPN_PROGRAM, &files, nullptr, argv.data(), envp.data()) != 0)
                m_child = 0;
        };
        if (setup.p11kitModules.empty()) {
            spawn();
        } else {
            // The mount namespace is this thread's alone; the program inherits it.
            std::thread([&] {
                // Recursive private propagation keeps the bind mounts below from reaching the
                // machine's own mount namespace.
                if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                    m_problem = std::string("cannot make a mount namespace: ") + std::strerror(errno);
                    return;
                }
                int covered = 0;
                // Each system module folder that exists is covered by the test folder, so p11-kit
                // finds only the modules registered there.
                for (const char* system : {"/etc/pkcs11/modules", "/usr/share/p11-kit/modules"}) {
                    std::error_code ignored;
                    if (!std::filesystem::is_directory(system, ignored))
                        continue;
                    if (::mount(setup.p11kitModules.c_str(), system, nullptr, MS_BIND, nullptr) != 0) {
                        m_problem = std::string("cannot cover ") + system + ": " + std::strerror(errno);
                        return;
                    }
                    ++covered;
                }
                // Nothing was covered, so the program would still see the machine's modules; the
                // run is not made.
                if (covered == 0) {
                    m_problem = "p11-kit has no system module folder on this machine";
                    return;
                }
                spawn();
            }).join();
        }
        posix_spawn_file_actions_destroy(&files);
    }
    ~ProgramRun()
    {
        // A program still running at the end is killed and reaped, so no process outlives its
        // test.
        if (m_child > 0 && !m_ended) {
            ::kill(m_child, SIGKILL);
            ::waitpid(m_child, &m_status, 0);
        }
    }

    bool started() const { return m_child > 0; }
    pid_t pid() const { return m_child; }
    // Why the run could not be set up as asked; empty when it could.
    const std::string& problem() const { return m_problem; }
    std::string output() const { return fileText(m_output); }
    bool connected() const
    {
        return waitFor([&] { return output().find("orvvpn: connected") != std::string::npos; });
    }
    void signal(int number) const { ::kill(m_child, number); }
    // Whether it ended within the limit; then its exit status.
    bool endsWithin(std::chrono::milliseconds limit)
    {
        // waitpid with WNOHANG returns the pid once the child has ended, storing its status. After
        // that, m_ended keeps the destructor from killing a reaped pid.
        m_ended = waitFor([&] { return ::waitpid(m_child, &m_status, WNOHANG) == m_child; }, limit);
        return m_ended;
    }
    // -1 when the program was ended by a signal, not by exit.
    int exitStatus() const { return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1; }

private:
    std::filesystem::path m_output;
    std::string m_problem;
    pid_t m_child = 0;
    int m_status = -1;
    bool m_ended = false;
};

TEST_F(WholeHost, TheProgramPrintsItsStatusOnSigusr1AndDisconnectsOnSigterm)
{
    gateway->start(s_tls);
    ProgramRun program(s_dir);
    ASSERT_TRUE(program.started());
    const bool up = program.connected();
    EXPECT_TRUE(up) << program.output();
    if (up) {
        EXPECT_TRUE(ping("10.10.0.1", 11));
        program.signal(SIGUSR1);
        // SIGUSR1 prints the status lines to standard error; "received " is part of the traffic
        // counters line.
        EXPECT_TRUE(waitFor([&] { return program.output().find("received ") != std::string::npos; }))
            << program.output();
    }
    program.signal(SIGTERM);
    ASSERT_TRUE(program.endsWithin(10s)) << "orvvpn did not end on SIGTERM\n" << program.output();
    const std::string text = program.output();
    EXPECT_EQ(program.exitStatus(), 0) << text;
    EXPECT_NE(text.find("device orv"), std::string::npos) << text;
    const std::size_t routes = text.find("routes into the tunnel:");
    ASSERT_NE(routes, std::string::npos) << text;
    // The line starting at "routes into the tunnel:" and ending before its newline. The full
    // tunnel must list both /1 halves.
    const std::string routeLine = text.substr(routes, text.find('\n', routes) - routes);
    EXPECT_NE(routeLine.find(" 0.0.0.0/1"), std::string::npos) << routeLine;
    EXPECT_NE(routeLine.find(" 128.0.0.0/1"), std::string::npos) << routeLine;
    EXPECT_NE(text.find("orvvpn: disconnected"), std::string::npos) << text;
    // The password read from standard input never reaches standard error.
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(tunnelLinks(), "");
    EXPECT_EQ(ourRoutes(), "");
}

TEST_F(WholeHost, TokenModulesAreLoadedOnlyForAConnectWithACertificateIssuer)
{
    // The test module, registered with p11-kit or named in the setting, writes a line to the
    // record whenever a process loads it.
    struct Case {
        const char* name;
        bool registered; // else named in ORVVPN_PKCS11_MODULE
        bool issuer;
    };
    // A folder registering the test token module with p11-kit; RunSetup bind-mounts it over the
    // system module folders.
    const std::filesystem::path modules = s_dir / "p11-kit-modules";
    std::filesystem::create_directories(modules);
    std::ofstream(modules / "orv-test.module") << "module: " ORV_LOCKING_TOKEN_MODULE "\n";
    gateway->start(s_tls);
    // Last the cases that need a mount namespace, which a machine may not allow.
    for (const Case& c : {Case{"named, no issuer", false, false}, Case{"named, an issuer", false, true},
                          Case{"registered, no issuer", true, false}, Case{"registered, an issuer", true, true}}) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path record = s_dir / "module-loads";
        std::filesystem::remove(record);
        RunSetup setup;
        // Registered cases unset ORVVPN_PKCS11_MODULE, so only p11-kit can lead to the module;
        // named cases set it to the module directly.
        setup.environment = {"ORV_TEST_MODULE_LOADS=" + record.string(),
                             c.registered ? std::string("ORVVPN_PKCS11_MODULE")
                                          : std::string("ORVVPN_PKCS11_MODULE=" ORV_LOCKING_TOKEN_MODULE)};
        if (c.registered)
            setup.p11kitModules = modules;
        // The issuer names a certificate no token holds, so the connect searches and finds
        // nothing.
        if (c.issuer)
            setup.configuration = "<orv-vpn-conf><port>8443</port><client-certificate><issuer>CN=Nobody Issues "
                                  "This</issuer></client-certificate></orv-vpn-conf>";
        ProgramRun program(s_dir, setup);
        // GTEST_SKIP ends the whole test, which is why the cases that need a mount namespace come
        // last.
        if (!program.problem().empty())
            GTEST_SKIP() << program.problem();
        ASSERT_TRUE(program.started());
        if (c.issuer) {
            // The store is searched, finds no such certificate, and the run ends.
            ASSERT_TRUE(program.endsWithin(15s)) << program.output();
            // The issuer case ends without connecting, with the exit status for a missing client
            // certificate.
            EXPECT_EQ(program.exitStatus(), host::toInt(host::ExitCode::ClientCertificateRequired))
                << program.output();
            EXPECT_NE(fileText(record), "") << "the connect never searched the token modules\n" << program.output();
        } else {
            EXPECT_TRUE(program.connected()) << program.output();
            program.signal(SIGTERM);
            ASSERT_TRUE(program.endsWithin(10s)) << program.output();
            EXPECT_EQ(program.exitStatus(), 0) << program.output();
            // Without an issuer, the record stays empty: no module was loaded at all.
            EXPECT_EQ(fileText(record), "") << "a connect without a certificate issuer loaded a token module";
        }
    }
}

TEST_F(WholeHost, AClosedTerminalIsAnOrderlyStop)
{
    // SIGHUP ended the process where it stood: no goodbye, no logout, the routes left behind.
    gateway->start(s_tls);
    ProgramRun program(s_dir);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.connected()) << program.output();
    program.signal(SIGHUP);
    ASSERT_TRUE(program.endsWithin(10s)) << program.output();
    EXPECT_EQ(program.exitStatus(), 0) << program.output();
    EXPECT_NE(program.output().find("stopping on SIGHUP"), std::string::npos) << program.output();
    // The gateway's log shows the ending of the link and the logout, which a plain end on SIGHUP
    // would skip.
    EXPECT_NE(gateway->logText().find("LCP: the client ends the link"), std::string::npos) << gateway->logText();
    EXPECT_NE(gateway->logText().find("session ended by logout"), std::string::npos) << gateway->logText();
    EXPECT_EQ(tunnelLinks(), "");
    EXPECT_EQ(ourRoutes(), "");
}

TEST_F(WholeHost, AStopWithTheGatewayGoneIsBounded)
{
    gateway->start(s_tls);
    ProgramRun program(s_dir);
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(program.connected()) << program.output();
    // The gateway's address goes: what is sent to it vanishes without an answer.
    ASSERT_TRUE(gateway->inside("ip addr del 192.0.2.1/24 dev g0"));
    program.signal(SIGTERM);
    // The goodbye and the logout have limits of their own; the logout alone used to wait for the
    // HTTP client's 30 s connect limit.
    ASSERT_TRUE(program.endsWithin(15s)) << program.output();
    EXPECT_EQ(program.exitStatus(), 0) << program.output();
    EXPECT_EQ(tunnelLinks(), "");
    EXPECT_EQ(ourRoutes(), "");
    EXPECT_EQ(output("ip route show table all; ip -6 route show table all"), routesBefore);
}

TEST_F(WholeHost, TheProgramAnswersStatusAndListOnItsControlSocketAndADisconnectEndsIt)
{
    gateway->start(s_tls);
    RunSetup setup;
    setup.profile = s_dir / "office.profile";
    std::ofstream(setup.profile) << "server = 192.0.2.1\nca-file = ca.pem\nuser = alice\nconfiguration <<END\n"
                                    "<orv-vpn-conf><port>8443</port></orv-vpn-conf>\nEND\n";
    ProgramRun program(s_dir, setup);
    ASSERT_TRUE(program.started());
    const pid_t child = program.pid();
    const std::string pid = std::to_string(child);
    // As the commands run: the run directory from the environment (the fixture's).
    host::ControlOptions options;
    // The control socket is named after the run, here the profile's name, inside the run directory
    // from ORVVPN_RUN_DIR.
    const std::string socket = (s_dir / "run" / "office.sock").string();

    // Stops the program before failing, so the checks of later tests do not find it still running.
    if (!program.connected()) {
        program.signal(SIGTERM);
        program.endsWithin(10s);
        FAIL() << "not connected\n" << program.output();
    }
    EXPECT_NE(program.output().find("this run is named office"), std::string::npos) << program.output();
    struct stat made{};
    ASSERT_EQ(::stat(socket.c_str(), &made), 0);
    // The socket is 0600 and the run directory 0700, so only the owner can reach the control
    // socket.
    EXPECT_EQ(made.st_mode & 07777, 0600u);
    EXPECT_EQ(std::filesystem::status(s_dir / "run").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_TRUE(ping("10.10.0.1", 21));

    {
        options.json = true;
        std::ostringstream out, err;
        // An empty name addresses the only run there is. The first line of the JSON answer is
        // parsed.
        EXPECT_EQ(host::runStatus("", options, out, err), 0) << err.str();
        const host::control::RunStatus answer =
            host::control::readStatusAnswer(out.str().substr(0, out.str().find('\n')));
        EXPECT_EQ(answer.name, "office");
        EXPECT_EQ(std::to_string(answer.pid), pid);
        EXPECT_EQ(answer.state, "up");
        EXPECT_EQ(answer.device, tunnelLinks());
        ASSERT_EQ(answer.addresses.size(), 1u);
        EXPECT_EQ(answer.addresses[0].rfind("10.10.0.", 0), 0u) << answer.addresses[0];
        EXPECT_GE(answer.packetsIn, 1u);
        EXPECT_GE(answer.packetsOut, 1u);
        EXPECT_EQ(answer.reconnects, 0u);
        ASSERT_TRUE(answer.upSince.has_value());
        // upSince is a Unix time in seconds: not in the future, and within the last 10 minutes.
        EXPECT_LE(*answer.upSince, static_cast<std::int64_t>(std::time(nullptr)));
        EXPECT_GT(*answer.upSince, static_cast<std::int64_t>(std::time(nullptr)) - 600);
        // The lines SIGUSR1 prints.
        ASSERT_FALSE(answer.lines.empty());
        EXPECT_EQ(answer.lines[0].rfind("device " + answer.device + ", MTU ", 0), 0u) << answer.lines[0];
    }
    {
        options.json = false;
        std::ostringstream out, err;
        EXPECT_EQ(host::runStatus("office", options, out, err), 0) << err.str();
        EXPECT_EQ(out.str().rfind("office (pid " + pid + "): up since ", 0), 0u) << out.str();
        EXPECT_NE(out.str().find("\nroutes into the tunnel: "), std::string::npos) << out.str();
        EXPECT_NE(out.str().find("\nsent "), std::string::npos) << out.str();
    }
    {
        std::ostringstream out, err;
        EXPECT_EQ(host::runList(options, out, err), 0) << err.str();
        // A list row is tab-separated: name, pid, state, device, then further fields.
        EXPECT_NE(out.str().find("\noffice\t" + pid + "\tup\t" + tunnelLinks() + "\t"), std::string::npos)
            << out.str();
    }
    {
        std::ostringstream out, err;
        // runDisconnect returns only after the run has ended, so the checks right after it can
        // expect the socket gone.
        EXPECT_EQ(host::runDisconnect("office", options, out, err), 0) << err.str();
        EXPECT_EQ(out.str(), "office disconnected\n");
    }
    // disconnect returned once the run had ended: nothing of it is left.
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_TRUE(std::filesystem::is_empty(s_dir / "run"));
    ASSERT_TRUE(program.endsWithin(10s)) << "orvvpn did not end on the disconnect request\n" << program.output();
    const std::string text = program.output();
    EXPECT_EQ(program.exitStatus(), 0) << text;
    EXPECT_NE(text.find("orvvpn: stopping on a disconnect request"), std::string::npos) << text;
    EXPECT_NE(text.find("orvvpn: disconnected"), std::string::npos) << text;
    EXPECT_EQ(tunnelLinks(), "");
    EXPECT_EQ(ourRoutes(), "");
    std::ostringstream out, err;
    // With no run left to answer, status returns 3.
    EXPECT_EQ(host::runStatus("", options, out, err), 3);
}

// Requests that cannot run end before anything is loaded or touched, with one line saying why.
TEST(ConnectCommand, UnusableRequestsEndWithTheUsageStatusAndOneLine)
{
    const std::string missing = "/nonexistent/orvvpn-test/office.profile";
    struct Case {
        const char* name;
        host::ConnectRequest request;
        const char* says;
    };
    // Every case starts from a request naming the real plug-in, so each differs only in what its
    // lambda changes.
    auto with = [](auto change) {
        host::ConnectRequest r;
        r.plugin = ORV_PLUGIN_LIBRARY;
        change(r);
        return r;
    };
    const std::vector<Case> cases = {
        {"no gateway", with([](host::ConnectRequest&) {}), "no gateway"},
        {"profile and servers", with([&](host::ConnectRequest& r) {
             r.profileFile = missing;
             r.servers = {"vpn.example"};
         }),
         "not both"},
        {"unreadable profile", with([&](host::ConnectRequest& r) { r.profileFile = missing; }), "office.profile"},
        {"unreadable configuration", with([](host::ConnectRequest& r) {
             r.servers = {"vpn.example"};
             r.configFile = "/nonexistent/conf.xml";
         }),
         "/nonexistent/conf.xml"},
        {"missing CA file", with([](host::ConnectRequest& r) {
             r.servers = {"vpn.example"};
             r.caFile = "/nonexistent/ca.pem";
         }),
         "/nonexistent/ca.pem"},
        {"not the plug-in", with([](host::ConnectRequest& r) {
             r.servers = {"vpn.example"};
             r.plugin = "/nonexistent/libOrvVpnPluginAppBg.so";
         }),
         "cannot load the plug-in"},
    };
    // Each bad request ends with the usage status and exactly one line on standard error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream err;
        EXPECT_EQ(host::runConnect(c.request, {}, err), host::toInt(host::ExitCode::Usage));
        const std::string text = err.str();
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
}

// The plug-in reads its request limits from the environment when it is loaded.
TEST(ConnectCommand, TheProfilesRequestLimitsReachThePlugInsEnvironmentBeforeItIsLoaded)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "orvvpn-limits-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path directory = pattern;
    const std::filesystem::path profile = directory / "office.profile";
    // The profile sets request-timeout 45 and silence-timeout 12. Both variables are cleared
    // first, so only runConnect can set them.
    std::ofstream(profile) << "server = vpn.example\nrequest-timeout = 45\nsilence-timeout = 12\n";
    ::unsetenv("ORVVPN_HTTP_TIMEOUT");
    ::unsetenv("ORVVPN_HTTP_SILENCE");

    host::ConnectRequest request;
    request.profileFile = profile.string();
    // A plug-in that cannot load makes runConnect fail right after setting the variables, so the
    // test sees them without a real connect.
    request.plugin = "/nonexistent/libOrvVpnPluginAppBg.so";
    std::ostringstream err;
    EXPECT_EQ(host::runConnect(request, {}, err), host::toInt(host::ExitCode::Usage));
    EXPECT_NE(err.str().find("cannot load the plug-in"), std::string::npos) << err.str();
    const char* requestLimit = std::getenv("ORVVPN_HTTP_TIMEOUT");
    const char* silenceLimit = std::getenv("ORVVPN_HTTP_SILENCE");
    EXPECT_STREQ(requestLimit, "45");
    EXPECT_STREQ(silenceLimit, "12");
    ::unsetenv("ORVVPN_HTTP_TIMEOUT");
    ::unsetenv("ORVVPN_HTTP_SILENCE");
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}

TEST(ConnectCommand, ARunIsNamedAfterItsProfileElseItsFirstServerAsAFileAndAnArgumentCanTakeIt)
{
    struct Case {
        const char* profile;
        std::vector<std::string> servers;
        const char* name;
    };
    // Worked examples: a profile's name is its file name without ".profile". A space, a colon or a
    // slash becomes '_', and so does a leading '.' or '-'. "../../etc/passwd" becomes
    // "_._.._etc_passwd": the leading dot and both slashes are replaced, the dots inside are kept.
    // Without a profile the first server is used, and with neither the name is "orvvpn".
    const std::vector<Case> cases = {
        {"/etc/orvvpn/office.profile", {}, "office"},
        {"office", {}, "office"},
        {"/etc/orvvpn/my vpn.profile", {}, "my_vpn"},
        {"/etc/orvvpn/.hidden.profile", {}, "_hidden"},
        {"-x.profile", {}, "_x"},
        {"", {"vpn1.example.com", "vpn2.example.com"}, "vpn1.example.com"},
        {"", {"2001:db8::1"}, "2001_db8__1"},
        {"", {"../../etc/passwd"}, "_._.._etc_passwd"},
        {"", {}, "orvvpn"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(host::runNameOf(c.profile, c.servers), c.name) << c.profile;
    // Short enough that any run directory of a sane length leaves room for "-N.sock".
    EXPECT_EQ(host::runNameOf("", {std::string(300, 'a')}), std::string(64, 'a'));
}

TEST(ConnectCommand, TheChannelIdFollowsTheProfile)
{
    // The id depends only on the server list and the configuration: the same input gives the same
    // id.
    const auto id = host::channelIdOf({"a.example", "b.example"}, "<orv-vpn-conf/>");
    EXPECT_EQ(host::channelIdOf({"a.example", "b.example"}, "<orv-vpn-conf/>"), id);
    // Server order counts: the same two servers swapped give another id.
    EXPECT_NE(host::channelIdOf({"b.example", "a.example"}, "<orv-vpn-conf/>"), id);
    // Moving text across the boundary between servers and configuration changes the id, so the two
    // inputs are not just joined end to end.
    EXPECT_NE(host::channelIdOf({"a.example"}, "b.example<orv-vpn-conf/>"), id);
    EXPECT_NE(host::channelIdOf({"a.example", "b.example"}, ""), id);
}

} // namespace
