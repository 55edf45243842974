// The control socket served from a loop of its own here, as the tunnel's loop serves it: one
// answer per connection, bounded requests, silent clients dropped without holding others up, and
// only root and the run's own user answered.

#include "ControlCommand.h"
#include "ControlProtocol.h"
#include "ControlServer.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace control = host::control;

// A connected client socket, or -1.
int connectTo(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is zero-initialised and at most size - 1 bytes are copied, so sun_path always
    // keeps a terminating NUL; a longer path is cut short and the connect then fails.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // On failure the descriptor is closed and -1 returned, so callers can test with ASSERT_GE(fd,
    // 0) and still read errno for the message.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the server sends until it closes the connection.
std::string readToEnd(int fd)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        // Each wait is bounded to 10 s, so a server that never closes fails the test with the
        // marker text in the answer instead of hanging the run.
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return text + "<no end within 10 s>";
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // recv returns 0 when the server closes its end, which ends the answer; an error ends it
        // too, with whatever was read so far.
        if (n <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Each test gets a fresh temporary directory with the socket path inside it. serve() builds the
// server and starts a thread that polls its descriptor. TearDown stops that thread before the
// directory is removed.
class ControlServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the XXXXXX inside the string's own buffer, so afterwards pattern holds
        // the name of the directory it made.
        std::string pattern = (std::filesystem::temp_directory_path() / "orvvpn-control-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        path = (dir / "office.sock").string();
    }
    void TearDown() override
    {
        stopServing();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    void serve(host::ControlServer::Limits limits = {})
    {
        server = std::make_unique<host::ControlServer>(
            path,
            [this](const control::Request& request) {
                std::lock_guard lock(mutex);
                handled.push_back(request.name);
                if (request.kind == control::RequestKind::Disconnect)
                    return control::disconnectAnswer();
                control::RunStatus status;
                status.name = "office";
                status.pid = 7;
                status.state = "up";
                return control::statusAnswer(status);
            },
            limits);
        // The loop waits at most 20 ms for the listening descriptor, then calls serve() once. The
        // short wait lets the loop see stopping soon after it is set.
        serving = std::thread([this] {
            while (!stopping) {
                pollfd p{server->fd(), POLLIN, 0};
                if (::poll(&p, 1, 20) > 0)
                    server->serve();
            }
        });
    }
    // stopping is set first so the loop ends, and the thread is joined before server is reset
    // because the loop dereferences it. The joinable check lets this run twice, once from a test
    // and again from TearDown.
    void stopServing()
    {
        stopping = true;
        if (serving.joinable())
            serving.join();
        server.reset();
    }
    std::vector<std::string> handledRequests()
    {
        std::lock_guard lock(mutex);
        // A copy is returned so the caller can compare it without holding the lock while the
        // server keeps handling.
        return handled;
    }

    std::filesystem::path dir;
    std::string path;
    std::unique_ptr<host::ControlServer> server;
    std::thread serving;
    // Atomic because the test thread writes it while the serving thread reads it.
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::vector<std::string> handled;
};

TEST_F(ControlServerTest, EachConnectionGetsOneAnswerLineThenItIsClosed)
{
    serve();
    struct Case {
        std::string sent;
        const char* answer;
    };
    const std::vector<Case> cases = {
        {control::requestLine(control::RequestKind::Status) + "\n", R"("ok":true,"name":"office","pid":7)"},
        {control::requestLine(control::RequestKind::Disconnect) + "\n", R"({"ok":true,"state":"stopping"})"},
        {"{\"request\":\"status\"}\r\n", R"("name":"office")"},
        // A client that ends its side instead of the line.
        {R"({"request":"status"})", R"("name":"office")"},
        // Only the first line of a connection counts.
        {"{\"request\":\"status\"}\n{\"request\":\"disconnect\"}\n", R"("name":"office")"},
        {"{\"request\":\"reboot\"}\n", R"({"ok":false,"error":"unknown request \"reboot\")"},
        {"status\n", R"({"ok":false,"error":"malformed line: a line is one JSON object)"},
        {"\n", R"("ok":false)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        const int fd = connectTo(path);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        // The whole request is sent, then the write side is shut, so the server sees end of input
        // even when no newline was sent (the fourth case).
        ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.sent.size()));
        ::shutdown(fd, SHUT_WR);
        const std::string answer = readToEnd(fd);
        ::close(fd);
        EXPECT_NE(answer.find(c.answer), std::string::npos) << answer;
        EXPECT_EQ(answer.find('\n'), answer.size() - 1) << "not one line: " << answer;
    }
    // Only five names are recorded: the first two cases, the CRLF line, the line ended by
    // shutdown, and the first of the two lines. The unknown, malformed and empty lines are
    // answered with errors but never reach the handler.
    EXPECT_EQ(handledRequests(), (std::vector<std::string>{"status", "disconnect", "status", "status", "status"}));
    // The client function the commands use.
    EXPECT_NE(host::askRun(path, control::requestLine(control::RequestKind::Status), 10s).find("\"pid\":7"),
              std::string::npos);
}

TEST_F(ControlServerTest, AnOversizeRequestIsRefusedWithoutBeingHandled)
{
    serve();
    const int fd = connectTo(path);
    ASSERT_GE(fd, 0);
    // A valid request, but longer than any request may be.
    const std::string line =
        "{\"request\":\"status\",\"padding\":\"" + std::string(control::kMaxRequest, 'x') + "\"}\n";
    // The write runs on its own thread because the server may answer and close before taking the
    // whole line. A blocking send on this thread could then stall before readToEnd drains the
    // answer. The send's result is ignored for the same reason, and MSG_NOSIGNAL keeps a closed
    // peer from raising SIGPIPE.
    std::thread writer([&] { [[maybe_unused]] auto n = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL); });
    const std::string answer = readToEnd(fd);
    writer.join();
    ::close(fd);
    EXPECT_NE(answer.find("request too long: at most 4096 bytes"), std::string::npos) << answer;
    // The oversize line is refused before parsing, so even its valid request name is never
    // recorded.
    EXPECT_TRUE(handledRequests().empty());
}

TEST_F(ControlServerTest, ASilentClientIsDroppedAfterTheDeadlineAndHoldsNoOneUp)
{
    host::ControlServer::Limits limits;
    // A short deadline keeps the test quick: the silent client is dropped after 300 ms.
    limits.deadline = 300ms;
    serve(limits);
    const int silent = connectTo(path);
    ASSERT_GE(silent, 0);
    // The eleven bytes are the start of a request with no newline and no shutdown, so the server
    // waits on it until the deadline.
    ASSERT_EQ(::send(silent, "{\"request\":", 11, MSG_NOSIGNAL), 11);
    // Meanwhile others are answered.
    for (int i = 0; i < 3; ++i)
        EXPECT_NO_THROW(host::askRun(path, control::requestLine(control::RequestKind::Status), 10s));
    // Then it is closed on without an answer.
    EXPECT_EQ(readToEnd(silent), "");
    ::close(silent);
    // Only the three askRun requests were handled; the silent client's partial line never was.
    EXPECT_EQ(handledRequests().size(), 3u);
}

TEST_F(ControlServerTest, ClientsBeyondTheLimitAreTurnedAwayAtOnce)
{
    host::ControlServer::Limits limits;
    // With two places, the two idle connections below fill them, and the third connection is
    // answered busy.
    limits.maxClients = 2;
    serve(limits);
    const int first = connectTo(path);
    const int second = connectTo(path);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    const std::string answer = host::askRun(path, control::requestLine(control::RequestKind::Status), 10s);
    EXPECT_NE(answer.find(R"({"ok":false,"error":"busy)"), std::string::npos) << answer;
    ::close(first);
    ::close(second);
    // This is polled because the server frees a place only when its own loop notices the close.
    EXPECT_TRUE(testsupport::waitFor([&] {
        return host::askRun(path, control::requestLine(control::RequestKind::Status), 10s).find("busy") ==
               std::string::npos;
    })) << "the closed clients' places were not freed";
}

TEST_F(ControlServerTest, TheSocketIsPrivateAndGoesWithTheServerButNotAFileThatReplacedIt)
{
    serve();
    struct stat made{};
    ASSERT_EQ(::stat(path.c_str(), &made), 0);
    EXPECT_TRUE(S_ISSOCK(made.st_mode));
    // Only the permission bits are compared: read and write for the owner, nothing for group or
    // others.
    EXPECT_EQ(made.st_mode & 07777, 0600u);
    // A file of that name is never taken over.
    EXPECT_THROW(host::ControlServer(path, [](const control::Request&) { return std::string(); }), std::runtime_error);
    stopServing();
    // Destroying the server removes the socket file it made.
    EXPECT_FALSE(std::filesystem::exists(path));

    // The flag is reset here, or the new serving thread would leave its loop at once.
    stopping = false;
    serve();
    // The socket file is swapped for an ordinary file while the server runs; the server must leave
    // that file in place when it goes.
    std::filesystem::remove(path);
    std::ofstream(path) << "not ours";
    stopServing();
    EXPECT_TRUE(std::filesystem::exists(path)) << "another's file was removed";
}

TEST_F(ControlServerTest, APeerOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    serve();
    // Opened up here so that only the server's own check stands in the way.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                          std::filesystem::perms::others_exec);
    ::chmod(path.c_str(), 0666);
    const std::string request = control::requestLine(control::RequestKind::Disconnect) + "\n";
    // The child reports back only through its exit code, and it leaves by _exit so it never runs
    // the copied test framework's teardown.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // nobody
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(10);
        const int fd = connectTo(path);
        if (fd < 0)
            ::_exit(11);
        [[maybe_unused]] auto sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char answer[512] = {};
        std::size_t got = 0;
        // Reading stops at end of stream, on error, or when one byte of the buffer is left; that
        // byte stays zero, so strstr always sees a terminated string.
        for (ssize_t n; got < sizeof answer - 1 && (n = ::recv(fd, answer + got, sizeof answer - 1 - got, 0)) > 0;)
            got += static_cast<std::size_t>(n);
        ::_exit(std::strstr(answer, "\"ok\":false") && std::strstr(answer, "permission denied") ? 0 : 12);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no setuid, 11: no connect, 12: not refused";
    // The handler lives in the parent, so an empty list shows the child's disconnect was never
    // carried out.
    EXPECT_TRUE(handledRequests().empty()) << "another user's request was carried out";
    // Root still is answered.
    EXPECT_NO_THROW(host::askRun(path, control::requestLine(control::RequestKind::Status), 10s));
}

} // namespace
