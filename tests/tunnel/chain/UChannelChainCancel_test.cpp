// Cancelling a tunnel stack built by the chain (socket, TLS, HTTP tunnel, Orv framing, PPP) while
// its Open waits at each stage in turn, against loopback servers that stall at that stage: name
// resolution (an injected resolver that blocks), TCP connect (a listener whose accept queue is
// full, so the SYN goes unanswered), TLS handshake (TCP accepted, never answered), the tunnel reply
// and the PPP negotiation. Close on the top channel, or a cancel of the stack's cancellation, from
// another thread must end Open within about a second; a cancel before Open must make it fail
// without connecting anywhere.

#include "IUEventHandler.h"
#include "LinuxStreamSocket.h"
#include "LogCapture.h"
#include "TestTls.h"
#include "UChannelChain.h"
#include "UConvert.h"
#include "USocketBlocking.h"
#include "platform/ErrorCodes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testsupport::TestPki;
using testsupport::TlsTestConnection;
using testsupport::TlsTestServer;
using Clock = std::chrono::steady_clock;

// kPromptBound is the limit on the time from the stop to the end of Open. kHangGuard bounds every
// wait for Open or a server handler to end, so a hang fails the test instead of blocking it.
// kStallingHost is the only name StallingResolver blocks on.
constexpr auto kPromptBound = 5s;   // generous: the goal is about a second
constexpr auto kHangGuard = 15s;
const char kStallingHost[] = "stall.test";

// Waits for condition with a deadline; true when it held.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    // The condition is checked before the deadline, so a condition that already holds returns true
    // even after the timeout has passed. Polling every 5 ms keeps the measured stop time close to
    // when the stage was reached.
    while (!condition()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A one-shot flag another thread raises.
class Signal {
public:
    void raise()
    {
        std::lock_guard lock(m_mutex);
        m_raised = true;
        m_changed.notify_all();
    }
    bool raised() const
    {
        std::lock_guard lock(m_mutex);
        return m_raised;
    }

private:
    // Mutable so that the const raised() can lock it.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_raised = false;
};

// A resolver that blocks for kStallingHost until released; other names are taken as addresses.
// Shared with the lookup thread, which may outlive the test's socket.
struct StallingResolver {
    std::mutex mutex;
    std::condition_variable released;
    bool open = false;
    std::atomic<int> calls{0};

    // Counts the call before blocking, so a stage's reached predicate turns true as soon as a
    // lookup has started, even though that lookup never returns. A blocked lookup ends only
    // through release() and then throws HR_HOST_NOT_FOUND, so it never yields an address. Any
    // other host comes back unchanged as a one-element list.
    std::vector<std::string> resolve(const std::string& host)
    {
        ++calls;
        if (host == kStallingHost) {
            std::unique_lock lock(mutex);
            released.wait(lock, [this] { return open; });
            throw platform::PlatformException(platform::HR_HOST_NOT_FOUND, u"released");
        }
        return {host};
    }
    // open stays true for good, so after release any later lookup of kStallingHost throws at once
    // instead of blocking.
    void release()
    {
        std::lock_guard lock(mutex);
        open = true;
        released.notify_all();
    }
};

// Connections to 127.0.0.1:port in SYN-SENT, from the kernel's table.
int synSentTo(std::uint16_t port)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // heading
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = remote.find(':');
        if (colon == std::string::npos)
            continue;
        // The fourth column is the state, and "02" is SYN-SENT. The remote field is hex
        // address:hex port, so "0100007F:1F90" parses to port 8080. Only the port is compared, not
        // the address.
        if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port && state == "02")
            ++count;
    }
    return count;
}

// A loopback listener that never accepts, with its accept queue filled so that a new SYN is
// dropped and the client's connect waits.
class FullListener {
public:
    // Binds a zeroed address on loopback, which gives an ephemeral port, listens with a backlog of
    // 0 and reads the chosen port back. On any failure it returns with m_port 0 and m_full false,
    // and the stage is then skipped.
    FullListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd, 0) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        // Fill the queue until a connect stays unanswered.
        for (int i = 0; i < 8 && !m_full; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            m_fillers.push_back(filler);
            // A connect that completes at once, or becomes writable within 300 ms, was still taken
            // into the queue. The first filler whose connect stays pending that long shows that
            // SYNs are now dropped, and the loop stops. It gives up after 8 tries.
            if (::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                continue;
            pollfd p{filler, POLLOUT, 0};
            m_full = ::poll(&p, 1, 300) == 0;
        }
    }
    // The fillers stay open until here, because they are what keeps the queue full while the
    // test's connect waits.
    ~FullListener()
    {
        for (int fd : m_fillers)
            ::close(fd);
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // Not copyable because it owns descriptors; a copy would close them twice.
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;

    bool full() const { return m_full; }
    std::uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
    bool m_full = false;
    std::vector<int> m_fillers;
};

// One stage: where Open stalls, and how the test knows it got there.
struct Stage {
    const char* name;
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::function<bool()> reached;       // Open is waiting at this stage now
    std::function<bool()> touched;       // anything of this stage happened at all
    // The server or listener lives as long as the Stage, so it stays up until the test is done
    // with the stage. A non-empty skip makes the test skip.
    std::unique_ptr<TlsTestServer> server;
    std::unique_ptr<FullListener> listener;
    std::string skip;                    // why the stage cannot be built here
};

// CloseDuring calls Close on the top channel once the stage is reached. CancelDuring cancels the
// chain's cancellation instead. CloseBeforeOpen calls Close before Open starts.
enum class Stop { CloseDuring, CancelDuring, CloseBeforeOpen };

const char* stopName(Stop stop)
{
    switch (stop) {
    case Stop::CloseDuring: return "Close from another thread";
    case Stop::CancelDuring: return "cancel from another thread";
    case Stop::CloseBeforeOpen: return "Close before Open";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

class ChainCancel : public testing::TestWithParam<std::tuple<const char*, Stop>> {
protected:
    // Every socket the chain creates through the default factory trusts the test CA, so
    // TlsTestServer's certificate is accepted, and it resolves names through m_resolver. The
    // lambdas hold copies of the shared_ptr, so a lookup still blocked in another thread keeps the
    // resolver alive.
    void SetUp() override
    {
        auto resolver = m_resolver;
        USocketBlocking::setDefaultSocketFactory([resolver] {
            platform::StreamSocketOptions options;
            options.tls.extraCaFile = TestPki::instance().caFile();
            return platform::makeLinuxStreamSocket(options,
                                                   [resolver](const std::string& h) { return resolver->resolve(h); });
        });
    }
    void TearDown() override
    {
        // Releasing before the factory is reset lets a lookup that Open left blocked finish. The
        // empty factory then leaves later tests with the default one.
        m_resolver->release();  // an abandoned lookup ends and frees itself
        USocketBlocking::setDefaultSocketFactory({});
    }

    // Builds the stage named name.
    std::unique_ptr<Stage> makeStage(const std::string& name)
    {
        auto stage = std::make_unique<Stage>();
        // The signals are shared between the server's handler, which raises them on its own
        // thread, and the stage's predicates.
        auto accepted = std::make_shared<Signal>();
        auto requested = std::make_shared<Signal>();
        auto negotiating = std::make_shared<Signal>();
        if (name == "NameResolution") {
            stage->name = "name resolution";
            // No lookup of this host ever returns an address, so the port is never used for a
            // connect.
            stage->host = kStallingHost;
            stage->port = 443;
            auto resolver = m_resolver;
            stage->reached = [resolver] { return resolver->calls.load() > 0; };
            stage->touched = stage->reached;
        } else if (name == "TcpConnect") {
            stage->name = "TCP connect";
            stage->listener = std::make_unique<FullListener>();
            if (!stage->listener->full())
                stage->skip = "the loopback listener's accept queue could not be filled";
            const std::uint16_t port = stage->port = stage->listener->port();
            // The last filler socket is itself still in SYN-SENT to this port. Counting before
            // Open means reached needs one more such entry, which can only be the client's.
            const int before = synSentTo(port);
            stage->reached = [port, before] { return synSentTo(port) > before; };
            stage->touched = stage->reached;
        } else if (name == "TlsHandshake") {
            stage->name = "TLS handshake";
            testsupport::TlsTestServerOptions options;
            // Without TLS the server accepts plain TCP and never takes part in the handshake, so
            // the client's ClientHello goes unanswered.
            options.tls = false;
            stage->server = std::make_unique<TlsTestServer>(
                [accepted](TlsTestConnection& c) {
                    accepted->raise();
                    c.readToEnd();  // takes the ClientHello, answers nothing
                },
                options);
            stage->port = stage->server->port();
            stage->reached = [accepted] { return accepted->raised(); };
            stage->touched = stage->reached;
        } else if (name == "TunnelReply") {
            stage->name = "tunnel reply wait";
            // The TLS handshake completes. The handler reads the HTTP request up to its blank line
            // and then never replies. reached waits for the request, while touched is any accepted
            // connection.
            stage->server = std::make_unique<TlsTestServer>([accepted, requested](TlsTestConnection& c) {
                accepted->raise();
                c.readUntil("\r\n\r\n");
                requested->raise();
                c.readToEnd();
            });
            stage->port = stage->server->port();
            stage->reached = [requested] { return requested->raised(); };
            stage->touched = [accepted] { return accepted->raised(); };
        } else {
            stage->name = "PPP negotiation";
            stage->server = std::make_unique<TlsTestServer>([accepted, negotiating](TlsTestConnection& c) {
                accepted->raise();
                c.readUntil("\r\n\r\n");
                c.write("HTTP/1.0 200 OK\r\n\r\n");
                if (!c.readSome().empty())  // the first LCP Configure-Request
                    negotiating->raise();
                c.readToEnd();
            });
            stage->port = stage->server->port();
            stage->reached = [negotiating] { return negotiating->raised(); };
            stage->touched = [accepted] { return accepted->raised(); };
        }
        return stage;
    }

    // Shared with the socket factory's lambdas and with the lookup threads.
    std::shared_ptr<StallingResolver> m_resolver = std::make_shared<StallingResolver>();
};

// Host and port come from the stage. The other values are fixed and the same for every stage.
UPropertyList stackProperties(const Stage& stage)
{
    UPropertyList properties;
    properties.setValue(u"TunnelHost", UString::fromUtf8(stage.host));
    properties.setValue(u"TunnelPort", UFormat(u"%u", static_cast<unsigned>(stage.port)));
    properties.setValue(u"SessionID", u"abc123");
    properties.setValue(u"TunnelTypeInt", u"2");
    properties.setValue(u"FastPPPMode", u"1");
    properties.setValue(u"TunnelTransportEnableTls12Int", u"1");
    return properties;
}

TEST_P(ChainCancel, OpenEndsPromptly)
{
    const auto [stageName, stop] = GetParam();
    const std::unique_ptr<Stage> stage = makeStage(stageName);
    if (!stage->skip.empty())
        GTEST_SKIP() << stage->skip;
    SCOPED_TRACE(std::string(stage->name) + ", " + stopName(stop));
    // Collects the log lines for the checks on how Open ended.
    testsupport::ScopedLogCapture capture;

    UChannelChain chain;
    chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_SSL_CHANNEL | U_ENABLE_HTTP_CHANNEL |
                            U_ENABLE_PPP_EMULATION_CHANNEL,
                        stackProperties(*stage));
    IUChannel* top = chain.getTopChannel();
    ASSERT_NE(top, nullptr);

    // This cancels the stack's cancellation before any work starts, so Open should fail without
    // touching the stage.
    if (stop == Stop::CloseBeforeOpen) {
        EXPECT_EQ(top->Close(), 0);
    }
    const auto openedAt = Clock::now();
    // Runs on its own thread so that this thread can issue the stop while Open is blocked.
    auto open = std::async(std::launch::async, [top] { return top->Open(); });

    // For CloseBeforeOpen this stays at Open's start, so took covers the whole of Open.
    auto stoppedAt = Clock::now();
    if (stop != Stop::CloseBeforeOpen) {
        const bool reached = waitUntil(stage->reached, 10s);
        EXPECT_TRUE(reached) << "Open never reached the stage";
        // Open must still be running when the stop is issued, or the timing would not show the
        // effect of the stop.
        EXPECT_EQ(open.wait_for(0s), std::future_status::timeout) << "Open ended before the stop";
        stoppedAt = Clock::now();
        if (stop == Stop::CloseDuring)
            EXPECT_EQ(top->Close(), 0);
        else
            chain.getCancellation()->cancel();
    }
    ASSERT_EQ(open.wait_for(kHangGuard), std::future_status::ready) << "Open did not end";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stoppedAt);
    const int result = open.get();
    std::printf("[ stage    ] %s, %s: Open ended %lld ms after the stop (%lld ms after it began)\n", stage->name,
                stopName(stop), static_cast<long long>(took.count()),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - openedAt).count()));

    // Besides failing promptly, the log must show the abort and neither timeout message, which
    // shows that Open ended because of the stop and not because a timer ran out.
    EXPECT_NE(result, 0);
    EXPECT_LT(took, kPromptBound);
    EXPECT_EQ(top->isOpen(), 0);
    EXPECT_TRUE(capture.contains("requested to stop. abort"));
    EXPECT_FALSE(capture.contains("Maximum Connection Timeout Reached"));
    EXPECT_FALSE(capture.contains("response wait timeout"));
    if (stop == Stop::CloseBeforeOpen) {
        // No lookup, no SYN and no accepted connection may have happened.
        EXPECT_FALSE(stage->touched()) << "a cancelled attempt went on to the stage";
    }
    top->Close();
    if (stage->server) {  // the connection was really closed: the server's handler ended
        // waitFinished expects one handler run if a connection was accepted and none otherwise. A
        // handler blocked in readToEnd ends only when the client's connection is really closed.
        EXPECT_TRUE(stage->server->waitFinished(stage->touched() ? 1 : 0, kHangGuard));
    }
}

// Five stages times three stops gives 15 cases, named for example "TlsHandshake_CancelDuring".
INSTANTIATE_TEST_SUITE_P(
    Stages, ChainCancel,
    testing::Combine(testing::Values("NameResolution", "TcpConnect", "TlsHandshake", "TunnelReply", "PppNegotiation"),
                     testing::Values(Stop::CloseDuring, Stop::CancelDuring, Stop::CloseBeforeOpen)),
    [](const testing::TestParamInfo<ChainCancel::ParamType>& info) {
        const Stop stop = std::get<1>(info.param);
        return std::string(std::get<0>(info.param)) +
               (stop == Stop::CloseDuring ? "_CloseDuring" : stop == Stop::CancelDuring ? "_CancelDuring" : "_CloseBeforeOpen");
    });

// Port 1 and no Open: only the cancellation objects are checked. Each channel holds the chain's
// cancellation, and Close cancels it. newAttempt puts a fresh, uncancelled one in the chain and in
// every channel, and so does a new BuildChannels.
TEST(ChainCancelAttempts, EachBuildGetsAFreshCancellationSharedByTheWholeStack)
{
    UPropertyList properties;
    properties.setValue(u"TunnelHost", u"127.0.0.1");
    properties.setValue(u"TunnelPort", u"1");
    properties.setValue(u"SessionID", u"abc123");
    UChannelChain chain;
    chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_SSL_CHANNEL | U_ENABLE_HTTP_CHANNEL |
                            U_ENABLE_PPP_EMULATION_CHANNEL,
                        properties);
    const platform::CancellationPtr first = chain.getCancellation();
    ASSERT_TRUE(first);
    for (int i = 0; i < chain.getChannelCount(); ++i)
        EXPECT_EQ(chain.getChannel(i)->getCancellation(), first) << "channel " << i;

    chain.getTopChannel()->Close();
    EXPECT_TRUE(first->cancelled());
    chain.newAttempt();
    EXPECT_NE(chain.getCancellation(), first);
    EXPECT_FALSE(chain.getCancellation()->cancelled());
    for (int i = 0; i < chain.getChannelCount(); ++i)
        EXPECT_EQ(chain.getChannel(i)->getCancellation(), chain.getCancellation()) << "channel " << i;

    chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL, properties);
    EXPECT_NE(chain.getCancellation(), first);
    EXPECT_FALSE(chain.getCancellation()->cancelled());
}

} // namespace
