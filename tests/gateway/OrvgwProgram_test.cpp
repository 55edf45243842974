// The orvgw program itself, as a child process: it starts from a configuration file, makes its
// certificate and writes the CA, serves the client library, and ends cleanly on SIGTERM; a bad
// file or option makes it fail with a reason. Out of descriptors it pauses accepting and keeps
// serving what it holds; a request header that trickles is cut at its deadline.

#include "GatewayClientSetup.h"
#include "UEventHandlerImplBase.h"
#include "UVandrel.h"
#include "Utf.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Child runs the gateway program as a forked process with its standard output and standard error
// merged into one pipe. It gathers that output in m_text, so tests can wait for a line, count
// lines, signal the process and reap it.
class Child {
public:
    // Each option is applied inside the forked child before execv, so the test process keeps its
    // own limits, input and network.
    struct Options {
        std::optional<rlimit> openFiles;  // the child's descriptor limits (soft, hard); none: this process's
        std::optional<std::string> input; // its standard input; none: this process's
        bool ownNetwork = false;          // in a network namespace of its own (root)
    };

    // The common case: at most a descriptor limit, inherited standard input, and the test's own
    // network namespace.
    explicit Child(std::vector<std::string> args, std::optional<rlimit> openFiles = std::nullopt)
        : Child(std::move(args), Options{openFiles, std::nullopt, false})
    {
    }
    // If either pipe cannot be made, the constructor returns with m_pid still -1. Then started()
    // reports false and the destructor signals nothing.
    Child(std::vector<std::string> args, const Options& options)
    {
        const std::optional<rlimit>& openFiles = options.openFiles;
        // Everything is prepared before the fork: the child only calls what is safe there.
        std::string program = ORVGW_PROGRAM;
        // argv points into program and args, which the forked child still holds in its copy of
        // this frame when it calls execv. argv[0] is the program path, and the list ends in the
        // nullptr that execv requires.
        std::vector<char*> argv{program.data()};
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // O_CLOEXEC keeps these descriptors out of the exec'd gateway. The dup2 copies onto 0, 1
        // and 2 do not carry the flag, so those are the only ones it inherits.
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            return;
        // -1 means no input pipe; both sides of the fork test for it.
        int inputFds[2] = {-1, -1};
        if (options.input) {
            // Small enough for the pipe's buffer: written whole before the child starts.
            if (::pipe2(inputFds, O_CLOEXEC) != 0 ||
                ::write(inputFds[1], options.input->data(), options.input->size()) !=
                    static_cast<ssize_t>(options.input->size()))
                return;
            ::close(inputFds[1]);
        }
        // A failed fork leaves m_pid at -1, as a failed pipe does.
        m_pid = ::fork();
        // Standard error and standard output share one pipe, so waitForLine sees both streams in a
        // single order. After the fork the child makes only system calls and ends with _exit, so
        // no copied destructors or stream buffers run twice.
        if (m_pid == 0) {
            ::dup2(pipeFds[1], 2);
            ::dup2(pipeFds[1], 1);
            if (inputFds[0] >= 0)
                ::dup2(inputFds[0], 0);
            // 126 and 127 keep a failed unshare apart from a failed execv; waitExit returns them
            // as ordinary exit codes.
            if (options.ownNetwork && ::unshare(CLONE_NEWNET) != 0)
                ::_exit(126);
            // Set after the fork, so only the gateway gets this limit; the descriptor test reads
            // back how the gateway logs it.
            if (openFiles)
                ::setrlimit(RLIMIT_NOFILE, &*openFiles);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        // The child has its own copy on descriptor 0. The input's write end was closed before the
        // fork, so the gateway reads the text and then end-of-file.
        if (inputFds[0] >= 0)
            ::close(inputFds[0]);
        // The parent's copy of the write end is closed above, so once the gateway exits the pipe
        // reaches end-of-file instead of staying open.
        m_out = pipeFds[0];
    }
    // A child that waitExit has not reaped is killed and reaped here, so an assertion that returns
    // early leaves no gateway running. A reaped pid is never signalled, since the system may have
    // reused it.
    ~Child()
    {
        if (m_pid > 0 && !m_exit) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        // Still -1 when the constructor returned early.
        if (m_out >= 0)
            ::close(m_out);
    }

    // Reads the output until pattern matches a line; the first group of the match.
    std::optional<std::string> waitForLine(const std::regex& pattern, std::chrono::milliseconds timeout = 20s)
    {
        // One deadline covers the whole wait: each readSome gets only the milliseconds that are
        // left.
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::size_t newline;
            // m_scanned is the first byte not yet tried, so each line is matched at most once
            // across calls. A last line without its newline stays in m_text until the newline
            // arrives.
            while ((newline = m_text.find('\n', m_scanned)) != std::string::npos) {
                const std::string line = m_text.substr(m_scanned, newline - m_scanned);
                m_scanned = newline + 1;
                std::smatch match;
                if (std::regex_search(line, match, pattern))
                    return match.size() > 1 ? match[1].str() : line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            // A failed readSome means nothing arrived in the time left, or the pipe is at
            // end-of-file. After the child exits, the wait therefore ends at once instead of
            // running to the deadline.
            if (left.count() <= 0 || !readSome(static_cast<int>(left.count())))
                return std::nullopt;
        }
    }
    // Waits for the exit; its status code, or -1 on a signal or time-out.
    int waitExit(std::chrono::milliseconds timeout = 20s)
    {
        // The deadline is checked before each waitpid, so a zero timeout returns -1 without
        // looking.
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            // WNOHANG lets the loop keep draining output between checks; a blocked child writing
            // into a full pipe would otherwise never exit.
            const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                // Tells the destructor the process is reaped and must not be killed.
                m_exit = true;
                // Drains what is already in the pipe, stopping at the first empty poll or
                // end-of-file, so output() is complete after an exit.
                while (readSome(0)) {
                }
                // Death by a signal gives -1, the same as a time-out. Callers comparing with 0
                // therefore need a gateway that handles SIGTERM and exits normally.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            // The 20 ms poll also paces the loop between waitpid checks.
            readSome(20);  // also keeps the pipe from filling up
        }
        return -1;
    }
    void signal(int number) { ::kill(m_pid, number); }
    pid_t pid() const { return m_pid; }
    // Lines of the output so far that contain text.
    std::size_t countLines(const std::string& text)
    {
        // Drains what is waiting first, so lines written just before the call count.
        while (readSome(0)) {
        }
        std::size_t count = 0;
        // Scans from the start of m_text, not from m_scanned, so lines already matched by
        // waitForLine still count; a last line without a newline does not.
        for (std::size_t pos = 0, end; (end = m_text.find('\n', pos)) != std::string::npos; pos = end + 1)
            if (m_text.substr(pos, end - pos).find(text) != std::string::npos)
                ++count;
        return count;
    }
    const std::string& output() const { return m_text; }
    bool started() const { return m_pid > 0; }

private:
    // Returns true only when bytes were appended. Time-out, end-of-file and read errors all give
    // false, and callers treat them alike. A zero timeout makes it a non-blocking check, and each
    // call reads at most one buffer.
    bool readSome(int timeoutMs)
    {
        pollfd p{m_out, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        char buffer[4096];
        const ssize_t n = ::read(m_out, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        m_text.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    // -1 until a fork succeeds; the parent never holds 0 here.
    pid_t m_pid = -1;
    int m_out = -1;
    // Set once waitpid has reaped the child.
    bool m_exit = false;
    // All output so far, including lines already returned by waitForLine.
    std::string m_text;
    // Offset of the first unmatched byte in m_text.
    std::size_t m_scanned = 0;
};

// Many TLS clients on non-blocking sockets, driven by one poll loop, so that a test can hold more
// connections than the gateway has descriptors for and still talk on each.
class TlsClients {
public:
    // Once closed is set, step does nothing more for this client. A socket that could not be
    // opened or connected is closed from the start and has no SSL object.
    struct Client {
        int fd = -1;
        SSL* ssl = nullptr;
        bool connected = false;  // the handshake is done
        bool closed = false;     // by the peer, or a failure
        std::string toSend;      // sent once connected
        std::string received;
    };

    // With SSL_VERIFY_PEER, a handshake whose certificate does not chain to caFile fails, and the
    // client is marked closed.
    explicit TlsClients(const std::string& caFile) : m_tls(SSL_CTX_new(TLS_client_method()))
    {
        // Writing to a connection the gateway has closed must fail, not end the test program.
        ::signal(SIGPIPE, SIG_IGN);
        SSL_CTX_load_verify_locations(m_tls, caFile.c_str(), nullptr);
        SSL_CTX_set_verify(m_tls, SSL_VERIFY_PEER, nullptr);
    }
    // SSL_free accepts nullptr, which clients refused at connect still carry.
    ~TlsClients()
    {
        for (Client& c : m_clients) {
            SSL_free(c.ssl);
            if (c.fd >= 0)
                ::close(c.fd);
        }
        SSL_CTX_free(m_tls);
    }

    // A TCP connection to the port on loopback with the TLS handshake started; its index.
    std::size_t open(std::uint16_t port)
    {
        // The socket is non-blocking, so connect usually reports EINPROGRESS, and the handshake
        // goes on in step as the socket becomes ready.
        Client c;
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed socket or connect is still stored, as closed, so the returned indexes always
        // match the order of open calls.
        if (c.fd < 0 ||
            (::connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)) {
            c.closed = true;
        } else {
            c.ssl = SSL_new(m_tls);
            SSL_set_fd(c.ssl, c.fd);
            SSL_set_connect_state(c.ssl);
        }
        m_clients.push_back(std::move(c));
        // Starts the handshake at once; while the connect is pending, SSL_connect just asks to be
        // called again.
        step(m_clients.back());
        // Clients are never removed, so this index stays valid for the object's life.
        return m_clients.size() - 1;
    }
    // Only queues the text; step writes it once the handshake is done, during pumpUntil or the
    // next open.
    void send(std::size_t i, const std::string& text) { m_clients[i].toSend += text; }
    const Client& operator[](std::size_t i) const { return m_clients[i]; }
    std::size_t size() const { return m_clients.size(); }
    std::size_t count(const std::function<bool(const Client&)>& test) const
    {
        return static_cast<std::size_t>(std::count_if(m_clients.begin(), m_clients.end(), test));
    }

    // Drives every client until done() holds or the time is up; done()'s last answer.
    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s)
    {
        // Each turn steps every client, then tests done(), then checks the deadline. done() is
        // therefore tried at least once even with a zero timeout.
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (Client& c : m_clients)
                step(c);
            if (done())
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::vector<pollfd> fds;
            // Closed clients are left out of the poll. POLLOUT is asked for only while bytes are
            // queued, because a writable socket would otherwise wake poll at once every time. A
            // handshake waiting to write is covered by the 50 ms cap instead.
            for (const Client& c : m_clients)
                if (!c.closed)
                    fds.push_back({c.fd, static_cast<short>(POLLIN | (c.toSend.empty() ? 0 : POLLOUT)), 0});
            ::poll(fds.data(), fds.size(), 50);
        }
    }

private:
    static void step(Client& c)
    {
        if (c.closed)
            return;
        // OpenSSL's error queue is per thread and shared by every client here, so old entries must
        // go before SSL_get_error reads this client's result.
        ERR_clear_error();
        if (!c.connected) {
            // 1 means the handshake is done. WANT_READ or WANT_WRITE mean call again when the
            // socket is ready; any other error ends the client.
            const int r = SSL_connect(c.ssl);
            if (r != 1) {
                const int error = SSL_get_error(c.ssl, r);
                c.closed = error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
                return;
            }
            c.connected = true;
        }
        // Writes until the queue is empty or the socket would block. The part written is erased by
        // its length, so a later step resumes where this one stopped.
        while (!c.toSend.empty()) {
            const int r = SSL_write(c.ssl, c.toSend.data(), static_cast<int>(c.toSend.size()));
            if (r <= 0) {
                const int error = SSL_get_error(c.ssl, r);
                c.closed = error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
                if (c.closed)
                    return;
                break;
            }
            c.toSend.erase(0, static_cast<std::size_t>(r));
        }
        char buffer[4096];
        // Reads until the socket would block, so each step takes everything ready. A close by the
        // gateway shows as an error other than WANT_READ or WANT_WRITE and sets closed.
        for (;;) {
            const int r = SSL_read(c.ssl, buffer, sizeof buffer);
            if (r > 0) {
                c.received.append(buffer, static_cast<std::size_t>(r));
                continue;
            }
            const int error = SSL_get_error(c.ssl, r);
            c.closed = error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE;
            return;
        }
    }

    SSL_CTX* m_tls;
    std::vector<Client> m_clients;
};

// Both must hold: the reply starts with a status line, and the gateway has closed the connection,
// so a reply still arriving does not count.
bool answered(const TlsClients::Client& c) { return c.received.rfind("HTTP/1.1 ", 0) == 0 && c.closed; }

// Supplies a fixed user name that matches the configurations here, and whatever password a test
// puts in secret.
class Credentials : public UEventHandlerImplBase {
public:
    int getCredentials(UString& userName, UString& password) override
    {
        userName = u"carol";
        password = secret;
        return 0;
    }
    UString secret;
};

// Each test gets a fresh directory from mkdtemp. It fills in the XXXXXX of pattern in place, so
// pattern becomes the path. TearDown removes the directory with its contents and ignores errors.
class OrvgwProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvgw-program-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    // Creates or overwrites the file in the test directory and returns its full path.
    std::string write(const std::string& name, const std::string& text)
    {
        const std::string path = (m_dir / name).string();
        std::ofstream(path) << text;
        return path;
    }

    std::filesystem::path m_dir;
};

TEST_F(OrvgwProgram, ServesFromItsConfigurationFileAndStopsOnTerm)
{
    // The gateway writes this file itself at start, through ca-out; the test only checks that it
    // exists.
    const std::string ca = (m_dir / "ca.pem").string();
    const std::string config = write("gw.xml", R"(<orvgw>
  <listen address="127.0.0.1" port="0"/>
  <tls names="127.0.0.1" ca-out=")" + ca + R"("/>
  <user name="carol" password="open sesame"/>
  <resource name="/Common/lab" caption="Lab"><pool first="10.5.0.2" last="10.5.0.9" gateway="10.5.0.1"/></resource>
</orvgw>)");
    // port="0" lets the system choose a port; the real one is read from the gateway's log line.
    Child child({"--config", config});
    ASSERT_TRUE(child.started());
    const auto port = child.waitForLine(std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"));
    ASSERT_TRUE(port) << child.output();
    ASSERT_TRUE(std::filesystem::exists(ca));

    {
        // Kept for the whole block, so it covers both tries.
        const testsupport::GatewayClientSetup trusting(ca);
        struct Try {
            const char16_t* password;
            int expected;
        };
        // Each try gets a fresh handler and client. The right password must log on and list the
        // configured resource as favName0, and a password one character longer must give -2002.
        for (const Try& t : {Try{u"open sesame", 0}, Try{u"open sesame!", -2002}}) {
            Credentials handler;
            handler.secret = t.password;
            UVandrel client(&handler, u"127.0.0.1", static_cast<std::uint16_t>(std::stoi(*port)), u"", 0);
            UString session;
            EXPECT_EQ(client.DoVandrelLogin(session), t.expected);
            if (t.expected == 0) {
                UPropertyList list;
                EXPECT_EQ(client.GetVandrelFavList(list), 0);
                EXPECT_EQ(u8(list.getValue(u"favName0")), "/Common/lab");
            }
        }
    }

    // The log must report the stop and must never contain the configured password.
    child.signal(SIGTERM);
    EXPECT_EQ(child.waitExit(), 0) << child.output();
    EXPECT_NE(child.output().find("stopped"), std::string::npos);
    EXPECT_EQ(child.output().find("open sesame"), std::string::npos) << "a password in the log";
}

TEST_F(OrvgwProgram, AHashMadeByHashPasswordLogsOnAndTheStatusComesOnUsr1)
{
    // The password reaches hash-password on its standard input, through Options::input.
    Child hasher({"hash-password", "--cost", "12"}, Child::Options{std::nullopt, std::string("open sesame\n"), false});
    ASSERT_TRUE(hasher.started());
    ASSERT_EQ(hasher.waitExit(), 0) << hasher.output();
    std::string hash = hasher.output();
    ASSERT_FALSE(hash.empty());
    // Drops the trailing newline, leaving just the hash to put into the configuration.
    hash.pop_back();
    // rfind at position 0 is a prefix test; the cost given as 12 must appear as ln=12.
    ASSERT_EQ(hash.rfind("$scrypt$ln=12,r=8,p=1$", 0), 0u) << hash;
    EXPECT_EQ(hash.find("open sesame"), std::string::npos);

    const std::string ca = (m_dir / "ca.pem").string();
    const std::string config = write("gw.xml", R"(<orvgw>
  <listen address="127.0.0.1" port="0"/>
  <tls names="127.0.0.1" ca-out=")" + ca + R"("/>
  <user name="carol" password=")" + hash + R"("/>
  <user name="dave" password="plain"/>
</orvgw>)");
    Child child({"--config", config});
    ASSERT_TRUE(child.started());
    const auto port = child.waitForLine(std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"));
    ASSERT_TRUE(port) << child.output();
    // Only the user whose configured password is not a hash is reported, and only once.
    EXPECT_EQ(child.countLines("user \"dave\" has a plain password"), 1u) << child.output();
    EXPECT_EQ(child.countLines("user \"carol\" has a plain password"), 0u) << child.output();
    {
        const testsupport::GatewayClientSetup trusting(ca);
        // The stored hash itself is no password.
        for (const auto& [password, expected] :
             std::vector<std::pair<std::string, int>>{{"open sesame", 0}, {"open sesame!", -2002}, {hash, -2002}}) {
            Credentials handler;
            handler.secret = UString::fromUtf8(password);
            UVandrel client(&handler, u"127.0.0.1", static_cast<std::uint16_t>(std::stoi(*port)), u"", 0);
            UString session;
            EXPECT_EQ(client.DoVandrelLogin(session), expected) << password;
        }
    }
    // Only one of the tries above logged on, so the status line must report one session.
    child.signal(SIGUSR1);
    const auto sessions = child.waitForLine(std::regex("status: ([0-9]+) sessions, 0 tunnels, [0-9]+ connections"));
    ASSERT_TRUE(sessions) << child.output();
    EXPECT_EQ(*sessions, "1");
    // -1 after a second means the gateway is still running; a gateway that died of the signal
    // would also give -1.
    EXPECT_TRUE(child.waitExit(1s) == -1) << "SIGUSR1 ended the gateway";
    child.signal(SIGTERM);
    EXPECT_EQ(child.waitExit(), 0) << child.output();
}

// Uid, gid and capability lines of /proc/<pid>/status.
std::map<std::string, std::string> processIdentity(pid_t pid)
{
    // A missing /proc entry gives an empty map, so every later comparison fails.
    std::map<std::string, std::string> fields;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        const std::size_t colon = line.find(':');
        const std::string name = line.substr(0, colon);
        if (name == "Uid" || name == "Gid" || name == "Groups" || name.rfind("Cap", 0) == 0) {
            std::string value = line.substr(colon + 1);
            // Leading spaces and tabs are removed, but inner tabs stay. The Uid line keeps its
            // four ids separated by tabs: real, effective, saved and filesystem.
            value.erase(0, value.find_first_not_of(" \t"));
            fields[name] = value;
        }
    }
    return fields;
}

// One run-as case: its name is the test-name suffix, and capabilities is in the 16-hex-digit form
// of /proc.
struct RunAsCase {
    const char* name;
    std::string config;  // the elements after <listen>
    std::string capabilities;  // CapEff and CapPrm after the switch
};

class OrvgwRunAs : public OrvgwProgram, public ::testing::WithParamInterface<RunAsCase> {};

TEST_P(OrvgwRunAs, DropsToTheUserWithOnlyTheCapabilitiesItNeeds)
{
    // Skipped rather than failed, so the suite runs without root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to change user and to make a network namespace";
    // getpwnam returns static storage; nothing else calls it before the ids are read below.
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr)
        GTEST_SKIP() << "no user nobody";
    const std::string ca = (m_dir / "ca.pem").string();
    const std::string config = write("gw.xml", R"(<orvgw>
  <listen address="0.0.0.0" port="0"/>
  <tls names="127.0.0.1" ca-out=")" + ca + R"("/>
  <run-as user="nobody"/>
)" + GetParam().config + "</orvgw>");
    // Its own network namespace: the TUN case changes routes and forwarding there only.
    Child child({"--config", config}, Child::Options{std::nullopt, std::nullopt, true});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(child.waitForLine(std::regex("listening on 0\\.0\\.0\\.0:([0-9]+)"))) << child.output();
    const std::string uid = std::to_string(nobody->pw_uid), gid = std::to_string(nobody->pw_gid);
    auto identity = processIdentity(child.pid());
    // All four uids equal nobody's, so the gateway has no saved id that would take it back to
    // root.
    EXPECT_EQ(identity["Uid"], uid + "\t" + uid + "\t" + uid + "\t" + uid);
    EXPECT_EQ(identity["Gid"], gid + "\t" + gid + "\t" + gid + "\t" + gid);
    // An empty Groups line means every supplementary group was dropped.
    EXPECT_EQ(identity["Groups"], "");
    EXPECT_EQ(identity["CapEff"], GetParam().capabilities);
    EXPECT_EQ(identity["CapPrm"], GetParam().capabilities);
    EXPECT_EQ(identity["CapInh"], "0000000000000000");
    child.signal(SIGTERM);
    EXPECT_EQ(child.waitExit(), 0) << child.output();
}

// Each case's name becomes its test name, through the lambda at the end.
INSTANTIATE_TEST_SUITE_P(
    Sides, OrvgwRunAs,
    ::testing::Values(
        RunAsCase{"Responder", "", "0000000000000000"},
        RunAsCase{"TunWithoutForwarding",
                  R"(<ip-side mode="tun" device="gwtest%d"/><resource name="/r"><pool first="10.9.0.2" last="10.9.0.9" gateway="10.9.0.1"/></resource>)",
                  "0000000000000000"},
        // Forwarding is switched back at the end: CAP_NET_ADMIN (bit 12) stays for that alone.
        RunAsCase{"TunWithForwarding",
                  R"(<ip-side mode="tun" device="gwtest%d" forwarding="yes"/><resource name="/r"><pool first="10.9.0.2" last="10.9.0.9" gateway="10.9.0.1"/></resource>)",
                  "0000000000001000"}),
    [](const auto& info) { return std::string(info.param.name); });

// listenAttributes is inserted into the listen element as given, after port="0".
std::string gatewayConfig(const std::string& ca, const std::string& listenAttributes)
{
    return R"(<orvgw>
  <listen address="127.0.0.1" port="0" )" + listenAttributes + R"(/>
  <tls names="127.0.0.1" ca-out=")" + ca + R"("/>
  <user name="carol" password="open sesame"/>
</orvgw>)";
}

TEST_F(OrvgwProgram, OutOfDescriptorsStopsAcceptingForAMomentAndServesWhatItHolds)
{
    // 80 clients are more than the hard limit of 64 descriptors, so accepting must stop partway.
    constexpr std::size_t kClients = 80;
    const std::string ca = (m_dir / "ca.pem").string();
    // The held connections wait while the test fills the gateway up: no header deadline for them.
    const std::string config = write("gw.xml", gatewayConfig(ca, R"(header-timeout="600")"));
    // The soft limit below the hard one: the gateway takes the hard one.
    Child child({"--config", config}, rlimit{32, 64});
    ASSERT_TRUE(child.started());
    const auto port = child.waitForLine(std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"));
    ASSERT_TRUE(port) << child.output();
    // The gateway reports its raised limit once at start.
    EXPECT_EQ(child.countLines("open files: up to 64 (raised from 32)"), 1u) << child.output();

    TlsClients clients(ca);
    for (std::size_t i = 0; i < kClients; ++i)
        clients.open(static_cast<std::uint16_t>(std::stoi(*port)));
    const auto open = child.waitForLine(
        std::regex("not accepting connections for a moment: .* \\(([0-9]+) open\\)"));
    ASSERT_TRUE(open) << child.output().substr(0, 4000);
    const std::size_t held = std::stoul(*open);
    // More than 32 held connections shows the soft limit was raised; fewer than 80 shows accepting
    // stopped.
    EXPECT_GT(held, 32u) << "the soft limit was not raised";
    ASSERT_LT(held, kClients);
    const auto connected = [](const TlsClients::Client& c) { return c.connected; };
    // Only accepted connections can finish the handshake, so exactly the held ones must connect
    // while the rest wait in the queue.
    ASSERT_TRUE(clients.pumpUntil([&] { return clients.count(connected) == held; }))
        << clients.count(connected) << " of " << held << " handshakes done";
    // "accept" also matches "accepting", so the single line is the pause notice itself.
    EXPECT_EQ(child.countLines("accept"), 1u) << "one line for the episode, not one per turn";

    // Every client asks: the held ones are answered at once, the queued ones as the held ones go.
    for (std::size_t i = 0; i < clients.size(); ++i)
        clients.send(i, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Queued clients are answered only after held ones close, so all 80 answers prove the gateway
    // accepted again.
    EXPECT_TRUE(clients.pumpUntil([&] { return clients.count(answered) == clients.size(); }))
        << clients.count(answered) << " of " << clients.size() << " answered";
    EXPECT_TRUE(child.waitForLine(std::regex("accepting connections again after [1-9][0-9]* refused tr")))
        << child.output().substr(0, 4000);
    const std::size_t late = clients.open(static_cast<std::uint16_t>(std::stoi(*port)));
    clients.send(late, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(clients.pumpUntil([&] { return answered(clients[late]); })) << "a new client after the episode";
    // Every line mentioning accepting, over the whole run, stays below 20.
    EXPECT_LT(child.countLines("accept"), 20u) << child.output().substr(0, 4000);
}

TEST_F(OrvgwProgram, RequestHeaderThatTricklesIsCutAtItsDeadlineWhileAPromptOneIsServed)
{
    const std::string ca = (m_dir / "ca.pem").string();
    // A header deadline of one second, against a header that takes far longer.
    const std::string config = write("gw.xml", gatewayConfig(ca, R"(header-timeout="1")"));
    Child child({"--config", config});
    ASSERT_TRUE(child.started());
    const auto portText = child.waitForLine(std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"));
    ASSERT_TRUE(portText) << child.output();
    const auto port = static_cast<std::uint16_t>(std::stoi(*portText));

    TlsClients clients(ca);
    const std::size_t slow = clients.open(port);
    ASSERT_TRUE(clients.pumpUntil([&] { return clients[slow].connected; }));
    // A byte every 200 ms keeps the connection from ever going quiet; the blank line never comes.
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(120, 'z');
    std::optional<std::size_t> prompt;
    // The header is 16 + 17 + 8 + 120 = 161 bytes. At up to 200 ms per byte that is about 32 s, so
    // the loop can end early only if the gateway closes the connection.
    for (std::size_t sent = 0; sent < head.size() && !clients[slow].closed; ++sent) {
        clients.send(slow, head.substr(sent, 1));
        clients.pumpUntil([&] { return clients[slow].closed; }, 200ms);
        // The prompt client starts after three bytes, about 0.6 s in, while the slow one is still
        // inside its deadline.
        if (sent == 2) {
            prompt = clients.open(port);
            clients.send(*prompt, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        }
    }
    EXPECT_TRUE(clients[slow].closed) << "the whole trickle was taken";
    // The slow client is cut off without any reply bytes.
    EXPECT_EQ(clients[slow].received, "");
    ASSERT_TRUE(prompt);
    EXPECT_TRUE(clients.pumpUntil([&] { return answered(clients[*prompt]); })) << clients[*prompt].received;
    EXPECT_EQ(child.countLines("request header took longer than 1 s"), 1u) << child.output();
}

// One refusal case: args are the command line, config is written as the configuration file, reason
// must appear in the output, and status is the expected exit code.
struct Refusal {
    const char* name;
    std::vector<std::string> args;  // "@" stands for the configuration file
    std::string config;
    const char* reason;
    int status;
};

class OrvgwProgramRefuses : public OrvgwProgram, public ::testing::WithParamInterface<Refusal> {};

// Every "@" in the arguments becomes the path of the file written from config.
TEST_P(OrvgwProgramRefuses, WithAReason)
{
    const Refusal& r = GetParam();
    const std::string config = write("gw.xml", r.config);
    std::vector<std::string> args = r.args;
    for (std::string& a : args)
        if (a == "@")
            a = config;
    Child child(args);
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.waitExit(), r.status);
    EXPECT_NE(child.output().find(r.reason), std::string::npos) << child.output();
}

// Has no tls element; most cases only need a configuration that parses.
const char kMinimal[] = R"(<orvgw><listen address="127.0.0.1" port="0"/><user name="a" password="b"/></orvgw>)";

// Help exits with 0 and must mention --config. ClientCaWithoutCertificate passes the configuration
// file itself as the client CA.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrvgwProgramRefuses,
    ::testing::Values(
        Refusal{"Help", {"--help"}, kMinimal, "--config", 0},
        Refusal{"NoConfig", {}, kMinimal, "--config is required", 106},
        Refusal{"BrokenConfig", {"--config", "@"}, "<orvgw><user", "not well-formed", 1},
        Refusal{"UnknownFault", {"--config", "@", "--fault", "explode"}, kMinimal, "unknown fault", 1},
        Refusal{"CertificateWithoutKey", {"--config", "@", "--cert", "c.pem"}, kMinimal, "--key", 1},
        Refusal{"MissingCertificateFile", {"--config", "@", "--cert", "none.pem", "--key", "none.key"}, kMinimal,
                "certificate none.pem", 1},
        Refusal{"ListenNotAnAddress", {"--config", "@", "--listen", "localhost"}, kMinimal, "not an IP address", 1},
        Refusal{"ClientCaMissing", {"--config", "@", "--client-ca", "none.pem"}, kMinimal, "none.pem", 105},
        Refusal{"ClientCaWithoutCertificate", {"--config", "@", "--client-ca", "@"}, kMinimal, "client CA", 1},
        Refusal{"RunAsUnknownUser", {"--config", "@"},
                R"(<orvgw><listen address="127.0.0.1" port="0"/><run-as user="no-such-user-here"/></orvgw>)",
                "no user \"no-such-user-here\"", 1},
        Refusal{"DamagedPasswordHash", {"--config", "@"},
                R"(<orvgw><listen address="127.0.0.1" port="0"/><user name="a" password="$scrypt$x"/></orvgw>)",
                "user a: password hash", 1},
        Refusal{"HashCostOutOfRange", {"hash-password", "--cost", "40"}, kMinimal, "--cost", 105}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
