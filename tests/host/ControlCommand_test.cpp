// `orvvpn status`, `disconnect` and `list` against runs made here: a registration and a control
// socket served by a thread, as a connect run has them. Which run is meant, what is said when none
// or several are alive or one cannot be asked, and what a killed run left behind.

#include "ControlCommand.h"
#include "ControlProtocol.h"
#include "ControlServer.h"
#include "RunRegistry.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace control = host::control;

// A run as far as the commands can see: registered, named, answering; a disconnect ends it.
class FakeRun {
public:
    // claim registers the name and hands the callback the socket path. The server is built there
    // and answers from the fake run's own fields. The handler reads m_name when a request comes,
    // after claim has stored it.
    FakeRun(const std::string& directory, std::uint64_t id, const std::string& name)
        : m_registry(std::make_unique<host::RunRegistry>(directory, id))
    {
        m_name = m_registry->claim(name, [this](const std::string& path) {
            m_server = std::make_unique<host::ControlServer>(path, [this](const control::Request& request) {
                // A disconnect is answered first. The flag then ends the serving loop, which takes
                // the socket and registration away.
                if (request.kind == control::RequestKind::Disconnect) {
                    m_disconnect = true;
                    return control::disconnectAnswer();
                }
                // Fixed values that the status and list tests look for word for word.
                control::RunStatus status;
                status.name = m_name;
                status.pid = ::getpid();
                status.state = "up";
                status.device = "orv9";
                status.addresses = {"10.10.0.9"};
                status.upSince = 1700000000;
                status.reconnects = 2;
                status.link = "probing";
                status.reason = "nothing received for 12 s";
                status.lines = {"device orv9, MTU 1400, addresses 10.10.0.9", "sent 1 bytes in 1 packets"};
                return control::statusAnswer(status);
            });
        });
        m_thread = std::thread([this] {
            // Ends as a run does: it stops answering, then its registration goes.
            while (!m_stop && !m_disconnect) {
                // The 20 ms poll timeout bounds how long a set m_stop or disconnect goes
                // unnoticed.
                pollfd p{m_server->fd(), POLLIN, 0};
                if (::poll(&p, 1, 20) > 0)
                    m_server->serve();
            }
            m_server.reset();
            m_registry.reset();
        });
    }
    // Stops a run that was never disconnected. After a disconnect the loop has already ended, and
    // join just waits for it.
    ~FakeRun()
    {
        m_stop = true;
        m_thread.join();
    }
    const std::string& name() const { return m_name; }
    bool ended() const { return m_disconnect.load(); }

private:
    std::unique_ptr<host::RunRegistry> m_registry;
    std::unique_ptr<host::ControlServer> m_server;
    std::string m_name;
    // Atomics, because these flags are written on one thread and read on the other.
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_disconnect{false};
    std::thread m_thread;
};

class ControlCommandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so the string's buffer becomes the unique
        // directory's name. A failure stops the test in SetUp.
        std::string pattern = (std::filesystem::temp_directory_path() / "orvvpn-commands-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base = pattern;
        options.directory = (base / "run").string();
        std::filesystem::create_directory(options.directory);
    }
    void TearDown() override
    {
        // Removal errors are ignored so TearDown cannot throw.
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }

    struct Said {
        int status;
        std::string out;
        std::string err;
    };
    // An empty name means no run was named.
    Said status(const std::string& name)
    {
        std::ostringstream out, err;
        const int code = host::runStatus(name, options, out, err);
        return {code, out.str(), err.str()};
    }
    Said list()
    {
        std::ostringstream out, err;
        const int code = host::runList(options, out, err);
        return {code, out.str(), err.str()};
    }

    std::filesystem::path base;
    host::ControlOptions options;
};

TEST_F(ControlCommandTest, TheRunMeantIsNamedOrTheOnlyOneAndOtherwiseTheCommandSaysWhy)
{
    struct Case {
        const char* what;
        std::vector<const char*> alive;
        const char* asked;
        int status;
        const char* says;
    };
    // Exit 3 means the run asked for is not alive, 2 means the choice is ambiguous, and 0 means
    // found. Run names in messages are sorted: home before office.
    const std::vector<Case> cases = {
        {"none alive", {}, "", 3, "orvvpn: no orvvpn run is alive"},
        {"none of that name", {"home"}, "office", 3, "orvvpn: no run named office is alive (alive: home)"},
        {"several, none named", {"office", "home"}, "", 2, "orvvpn: 2 runs are alive (home, office): name one"},
        {"the only one", {"office"}, "", 0, "office (pid "},
        {"the one named", {"office", "home"}, "home", 0, "home (pid "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Ids 1, 2, … keep each run's registration distinct. The runs are destroyed at the end of
        // each case, so the next case starts with none alive.
        std::vector<std::unique_ptr<FakeRun>> runs;
        for (std::size_t i = 0; i < c.alive.size(); ++i)
            runs.push_back(std::make_unique<FakeRun>(options.directory, i + 1, c.alive[i]));
        const Said said = status(c.asked);
        EXPECT_EQ(said.status, c.status) << said.err;
        // Output and error text are searched together, since failures speak on err and successes
        // on out.
        EXPECT_NE((said.out + said.err).find(c.says), std::string::npos) << said.out << said.err;
        if (c.status == 0) {
            EXPECT_NE(said.out.find("): up since "), std::string::npos) << said.out;
            EXPECT_NE(said.out.find("\nlink probing (nothing received for 12 s), reconnects 2\n"), std::string::npos)
                << said.out;
            EXPECT_NE(said.out.find("\ndevice orv9, MTU 1400, addresses 10.10.0.9\nsent 1 bytes"), std::string::npos)
                << said.out;
        }
    }
}

TEST_F(ControlCommandTest, JsonOutputIsTheRunsAnswerAndOneObjectPerRun)
{
    FakeRun office(options.directory, 1, "office");
    FakeRun home(options.directory, 2, "home");
    options.json = true;
    const Said one = status("office");
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(one.out.back(), '\n');
    // In JSON mode, status prints the run's answer line plus a newline, so stripping that newline
    // must leave a readable answer.
    const control::RunStatus answer = control::readStatusAnswer(one.out.substr(0, one.out.size() - 1));
    EXPECT_EQ(answer.name, "office");
    EXPECT_EQ(answer.addresses, std::vector<std::string>{"10.10.0.9"});

    const Said all = list();
    ASSERT_EQ(all.status, 0) << all.err;
    std::istringstream lines(all.out);
    std::vector<std::string> names;
    // list prints one JSON object per line, sorted by name, and adds the socket path,
    // directory/name.sock.
    for (std::string line; std::getline(lines, line);) {
        const control::Object run = control::read(line);
        names.push_back(run.string("name"));
        EXPECT_EQ(run.integer("pid"), ::getpid());
        EXPECT_EQ(run.string("state"), "up");
        EXPECT_EQ(run.string("device"), "orv9");
        EXPECT_EQ(run.string("socket"), options.directory + "/" + run.string("name") + ".sock");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"home", "office"}));
}

TEST_F(ControlCommandTest, ARunThatCannotBeAskedIsSaidSoAndListedAsUnreachable)
{
    // Registered and alive, but its socket went (deleted by hand) or nothing listens on it.
    host::RunRegistry gone(options.directory, 1);
    // The "socket" here is a plain file, and it is then deleted, leaving a registration whose
    // socket is missing.
    gone.claim("gone", [](const std::string& path) { std::ofstream(path) << "x"; });
    std::filesystem::remove(options.directory + "/gone.sock");
    host::RunRegistry deaf(options.directory, 2);
    deaf.claim("deaf", [](const std::string& path) {
        // Bound without listen, so a connect is refused: this tests the "nothing listens" message
        // rather than the missing file.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd); // bound, never listening: what a run stuck before listen would leave
    });

    struct Case {
        const char* name;
        const char* says;
    };
    // Both runs exit 1 with nothing on out, and each message names the run and its pid.
    for (const Case& c : {Case{"gone", "cannot ask gone (pid "}, Case{"deaf", "cannot ask deaf (pid "}}) {
        SCOPED_TRACE(c.name);
        const Said said = status(c.name);
        EXPECT_EQ(said.status, 1);
        EXPECT_NE(said.err.find(c.says), std::string::npos) << said.err;
        EXPECT_EQ(said.out, "");
    }
    EXPECT_NE(status("gone").err.find("gone.sock is gone"), std::string::npos);
    EXPECT_NE(status("deaf").err.find("nothing listens on"), std::string::npos);

    const Said all = list();
    EXPECT_EQ(all.status, 0);
    const std::string pid = std::to_string(::getpid());
    // list still succeeds. Unreachable runs show "-" for device and up-since, and rows are sorted
    // by name.
    EXPECT_EQ(all.out, "NAME\tPID\tSTATE\tDEVICE\tUP SINCE\ndeaf\t" + pid + "\tunreachable\t-\t-\ngone\t" + pid +
                           "\tunreachable\t-\t-\n");
}

TEST_F(ControlCommandTest, ListRemovesWhatAKilledRunLeftAndDoesNotShowIt)
{
    FakeRun home(options.directory, 1, "home");
    // What SIGKILL leaves of "office": its file, no longer locked, and its socket.
    const std::filesystem::path dir(options.directory);
    // Three lines, written as a registration's file would be: pid 999999, the name, and the socket
    // path. No lock is held on it.
    std::ofstream(dir / "00000000000000ff.run") << "999999\noffice\n" << (dir / "office.sock").string() << "\n";
    {
        // Bound and listening, then closed, so the socket file remains as a kill would leave it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, (dir / "office.sock").c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::listen(fd, 1);
        ::close(fd);
    }
    const Said all = list();
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out.find("office"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("\nhome\t"), std::string::npos) << all.out;
    // list removes both files and leaves the live run's socket alone.
    EXPECT_FALSE(std::filesystem::exists(dir / "00000000000000ff.run"));
    EXPECT_FALSE(std::filesystem::exists(dir / "office.sock"));
    EXPECT_TRUE(std::filesystem::exists(dir / "home.sock"));
    // Asked for by name, the killed run is simply not alive.
    EXPECT_EQ(status("office").status, 3);
}

TEST_F(ControlCommandTest, DisconnectReturnsOnceTheRunHasEnded)
{
    FakeRun office(options.directory, 1, "office");
    std::ostringstream out, err;
    // An empty name picks the only run. runDisconnect returns 0 only after the run is gone from
    // the registry and its socket has been removed.
    EXPECT_EQ(host::runDisconnect("", options, out, err), 0) << err.str();
    EXPECT_TRUE(office.ended());
    EXPECT_EQ(out.str(), "office disconnected\n");
    EXPECT_TRUE(host::RunRegistry::live(options.directory).empty()) << "returned before the run had ended";
    EXPECT_FALSE(std::filesystem::exists(options.directory + "/office.sock"));

    std::ostringstream out2, err2;
    // The same run, now ended, is "not alive", with exit 3.
    EXPECT_EQ(host::runDisconnect("office", options, out2, err2), 3);
    EXPECT_NE(err2.str().find("no run named office is alive"), std::string::npos) << err2.str();
}

} // namespace
