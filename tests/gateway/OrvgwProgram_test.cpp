// The orvgw program itself, as a child process: it starts from a configuration file, makes its
// certificate and writes the CA, serves the client library, and ends cleanly on SIGTERM; a bad
// file or option makes it fail with a reason.

#include "GatewayClientSetup.h"
#include "UEventHandlerImplBase.h"
#include "UVandrel.h"
#include "Utf.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

class Child {
public:
    explicit Child(std::vector<std::string> args)
    {
        // Everything is prepared before the fork: the child only calls what is safe there.
        std::string program = ORVGW_PROGRAM;
        std::vector<char*> argv{program.data()};
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(pipeFds[1], 2);
            ::dup2(pipeFds[1], 1);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        m_out = pipeFds[0];
    }
    ~Child()
    {
        if (m_pid > 0 && !m_exit) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            ::close(m_out);
    }

    // Reads the output until pattern matches a line; the first group of the match.
    std::optional<std::string> waitForLine(const std::regex& pattern, std::chrono::milliseconds timeout = 20s)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            std::size_t newline;
            while ((newline = m_text.find('\n', m_scanned)) != std::string::npos) {
                const std::string line = m_text.substr(m_scanned, newline - m_scanned);
                m_scanned = newline + 1;
                std::smatch match;
                if (std::regex_search(line, match, pattern))
                    return match.size() > 1 ? match[1].str() : line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(static_cast<int>(left.count())))
                return std::nullopt;
        }
    }
    // Waits for the exit; its status code, or -1 on a signal or time-out.
    int waitExit(std::chrono::milliseconds timeout = 20s)
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_exit = true;
                while (readSome(0)) {
                }
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            readSome(20);  // also keeps the pipe from filling up
        }
        return -1;
    }
    void signal(int number) { ::kill(m_pid, number); }
    const std::string& output() const { return m_text; }
    bool started() const { return m_pid > 0; }

private:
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

    pid_t m_pid = -1;
    int m_out = -1;
    bool m_exit = false;
    std::string m_text;
    std::size_t m_scanned = 0;
};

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
    const std::string ca = (m_dir / "ca.pem").string();
    const std::string config = write("gw.xml", R"(<orvgw>
  <listen address="127.0.0.1" port="0"/>
  <tls names="127.0.0.1" ca-out=")" + ca + R"("/>
  <user name="carol" password="open sesame"/>
  <resource name="/Common/lab" caption="Lab"><pool first="10.5.0.2" last="10.5.0.9" gateway="10.5.0.1"/></resource>
</orvgw>)");
    Child child({"--config", config});
    ASSERT_TRUE(child.started());
    const auto port = child.waitForLine(std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"));
    ASSERT_TRUE(port) << child.output();
    ASSERT_TRUE(std::filesystem::exists(ca));

    {
        const testsupport::GatewayClientSetup trusting(ca);
        struct Try {
            const char16_t* password;
            int expected;
        };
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

    child.signal(SIGTERM);
    EXPECT_EQ(child.waitExit(), 0) << child.output();
    EXPECT_NE(child.output().find("stopped"), std::string::npos);
    EXPECT_EQ(child.output().find("open sesame"), std::string::npos) << "a password in the log";
}

struct Refusal {
    const char* name;
    std::vector<std::string> args;  // "@" stands for the configuration file
    std::string config;
    const char* reason;
    int status;
};

class OrvgwProgramRefuses : public OrvgwProgram, public ::testing::WithParamInterface<Refusal> {};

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

const char kMinimal[] = R"(<orvgw><listen address="127.0.0.1" port="0"/><user name="a" password="b"/></orvgw>)";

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
        Refusal{"ClientCaWithoutCertificate", {"--config", "@", "--client-ca", "@"}, kMinimal, "client CA", 1}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
