// Readiness messages as a service manager receives them, on a datagram socket the test binds as
// NOTIFY_SOCKET.

#include "Readiness.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A listening service manager: a datagram socket at a file path or in the abstract namespace.
class Manager {
public:
    explicit Manager(bool abstract)
    {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        socklen_t length = 0;
        if (abstract) {
            m_name = "@orvvpn-readiness-" + std::to_string(getpid());
            std::memcpy(address.sun_path + 1, m_name.data() + 1, m_name.size() - 1);
            length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + m_name.size());
        } else {
            std::string pattern = (fs::temp_directory_path() / "orvvpn-notify-XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr)
                return;
            m_dir = pattern;
            m_name = (m_dir / "notify").string();
            std::memcpy(address.sun_path, m_name.c_str(), m_name.size() + 1);
            length = sizeof address;
        }
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0)
            m_name.clear();
    }
    ~Manager()
    {
        close(m_fd);
        if (!m_dir.empty()) {
            std::error_code ignored;
            fs::remove_all(m_dir, ignored);
        }
    }
    const std::string& name() const { return m_name; }

    // The next message, waiting up to the deadline; none when `wait` is false and nothing is
    // queued (a notification is queued before the sending call returns).
    std::optional<std::string> next(bool wait = true)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, wait ? 10000 : 0) <= 0)
            return std::nullopt;
        char buffer[4096];
        const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        if (n < 0)
            return std::nullopt;
        return std::string(buffer, static_cast<std::size_t>(n));
    }

private:
    int m_fd = -1;
    fs::path m_dir;
    std::string m_name;
};

class NotifySocket : public ::testing::Test {
protected:
    void TearDown() override { unsetenv("NOTIFY_SOCKET"); }
};

TEST_F(NotifySocket, TheManagerReceivesEachState)
{
    struct Case {
        const char* name;
        std::function<bool()> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"ready", [] { return host::Readiness::ready(); }, "READY=1"},
        {"ready with status", [] { return host::Readiness::ready("Connected to gw.example.com"); },
         "READY=1\nSTATUS=Connected to gw.example.com"},
        {"status", [] { return host::Readiness::status("Reconnecting (attempt 2)"); },
         "STATUS=Reconnecting (attempt 2)"},
        {"a status cannot add assignments", [] { return host::Readiness::status("up\nREADY=1\rX"); },
         "STATUS=up READY=1 X"},
        {"stopping", [] { return host::Readiness::stopping(); }, "STOPPING=1"},
        {"stopping with status", [] { return host::Readiness::stopping("Disconnecting"); },
         "STOPPING=1\nSTATUS=Disconnecting"},
    };
    for (const bool abstract : {false, true}) {
        Manager manager(abstract);
        ASSERT_FALSE(manager.name().empty()) << std::strerror(errno);
        ASSERT_EQ(setenv("NOTIFY_SOCKET", manager.name().c_str(), 1), 0);
        EXPECT_TRUE(host::Readiness::enabled());
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (abstract ? " (abstract socket)" : " (socket file)"));
            EXPECT_TRUE(c.call());
            EXPECT_EQ(manager.next(), c.message);
        }
    }
}

TEST_F(NotifySocket, WithoutAManagerNothingIsSent)
{
    Manager manager(false);
    ASSERT_FALSE(manager.name().empty());
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(value ? "empty NOTIFY_SOCKET" : "no NOTIFY_SOCKET");
        if (value)
            setenv("NOTIFY_SOCKET", value, 1);
        else
            unsetenv("NOTIFY_SOCKET");
        EXPECT_FALSE(host::Readiness::enabled());
        EXPECT_FALSE(host::Readiness::ready("up"));
        EXPECT_FALSE(host::Readiness::status("up"));
        EXPECT_FALSE(host::Readiness::stopping());
        EXPECT_EQ(manager.next(false), std::nullopt);
    }
}

TEST_F(NotifySocket, AManagerThatIsGoneIsReportedNotThrown)
{
    std::string gone;
    {
        Manager manager(false);
        gone = manager.name();
    }
    ASSERT_EQ(setenv("NOTIFY_SOCKET", gone.c_str(), 1), 0);
    EXPECT_FALSE(host::Readiness::ready("up"));
}

} // namespace
