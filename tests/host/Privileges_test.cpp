// The capability drop of `orvvpn connect`, each case in a child process of its own (the drop is
// for good), read back from the kernel's own account of the child (/proc/self/status).
#include "Privileges.h"

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr std::uint64_t kNetAdmin = std::uint64_t{1} << CAP_NET_ADMIN;

// The fields of /proc/self/status the drop changes.
std::string kernelView()
{
    std::ifstream status("/proc/self/status");
    std::string line, view;
    while (std::getline(status, line))
        for (const char* field : {"Uid:", "Gid:", "Groups:", "CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:",
                                  "NoNewPrivs:"})
            if (line.starts_with(field))
                view += line + "\n";
    return view;
}

struct Outcome {
    std::string error;                         // what the drop threw, empty when it returned
    std::map<std::string, std::string> fields; // "CapEff" -> "0000000000001000", "Uid" -> "0 0 0 0"
};

// Runs `before`, then the drop, in a child; its outcome comes back through a pipe.
Outcome dropInChild(const host::PrivilegeDrop& drop, const std::function<void()>& before)
{
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe");
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::string report;
        try {
            if (before)
                before();
            host::dropPrivileges(drop);
            report = "ok\n" + kernelView();
        } catch (const std::exception& e) {
            report = std::string("error ") + e.what() + "\n";
        }
        const ssize_t written = ::write(fds[1], report.data(), report.size());
        ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the child failed: " + text);
    Outcome outcome;
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    if (line.starts_with("error ")) {
        outcome.error = line.substr(6);
        return outcome;
    }
    while (std::getline(lines, line)) {
        const auto colon = line.find(':');
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        for (char& c : value)
            if (c == '\t')
                c = ' ';
        while (!value.empty() && value.back() == ' ')
            value.pop_back();
        outcome.fields[line.substr(0, colon)] = value;
    }
    return outcome;
}

std::string hex(std::uint64_t mask)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(mask));
    return text;
}

struct Case {
    const char* name;
    host::PrivilegeDrop drop;
    std::function<void()> before;
    // Expected on success; error: a part of the message when the drop must fail.
    std::string ids;
    std::string gids;
    std::string error;
};

// A thread made before the drop keeps its capabilities; the drop must notice.
std::thread* g_sleeper = nullptr;

TEST(Privileges, DropLeavesOnlyNetAdminAndTheAskedIds)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
#if defined(__SANITIZE_THREAD__)
    // Capabilities belong to threads, and the drop rightly refuses while another thread keeps them.
    GTEST_SKIP() << "the thread sanitizer's own background thread keeps the capabilities the drop takes";
#endif
    const Case cases[] = {
        {"root stays root", {}, nullptr, "0 0 0 0", "0 0 0 0", ""},
        {"a user by name", {"nobody", ""}, nullptr, "65534 65534 65534 65534", "65534 65534 65534 65534", ""},
        {"a uid and a gid without accounts", {"4242", "4243"}, nullptr, "4242 4242 4242 4242",
         "4243 4243 4243 4243", ""},
        {"a group only", {"", "nogroup"}, nullptr, "0 0 0 0", "65534 65534 65534 65534", ""},
        {"an unknown user", {"orv-no-such-user", ""}, nullptr, "", "", "no user orv-no-such-user"},
        {"an unknown group", {"nobody", "orv-no-such-group"}, nullptr, "", "", "no group orv-no-such-group"},
        {"a uid without an account and no group", {"4242", ""}, nullptr, "", "", "give its group too"},
        {"a switch without root",
         {"4242", "4243"},
         [] {
             if (::setresuid(65534, 65534, 65534) != 0)
                 throw std::runtime_error("setresuid");
         },
         "",
         "",
         "needs root"},
        {"a thread started before the drop",
         {},
         [] {
             g_sleeper = new std::thread([] { ::pause(); });
             g_sleeper->detach();
         },
         "",
         "",
         "keeps capabilities"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = dropInChild(c.drop, c.before);
        if (!c.error.empty()) {
            EXPECT_NE(outcome.error.find(c.error), std::string::npos) << outcome.error;
            continue;
        }
        ASSERT_EQ(outcome.error, "");
        EXPECT_EQ(outcome.fields.at("Uid"), c.ids);
        EXPECT_EQ(outcome.fields.at("Gid"), c.gids);
        if (!c.drop.user.empty() || !c.drop.group.empty()) {
            EXPECT_EQ(outcome.fields.at("Groups"), "");
        }
        EXPECT_EQ(outcome.fields.at("CapEff"), hex(kNetAdmin));
        EXPECT_EQ(outcome.fields.at("CapPrm"), hex(kNetAdmin));
        EXPECT_EQ(outcome.fields.at("CapBnd"), hex(kNetAdmin));
        EXPECT_EQ(outcome.fields.at("CapInh"), hex(0));
        EXPECT_EQ(outcome.fields.at("CapAmb"), hex(0));
        EXPECT_EQ(outcome.fields.at("NoNewPrivs"), "1");
    }
}

// Started without CAP_NET_ADMIN (an unprivileged user), there is nothing to keep and nothing to
// switch: the drop empties the sets it can and says so.
TEST(Privileges, WithoutNetAdminNothingIsKept)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make the unprivileged child";
    const Outcome outcome = dropInChild({}, [] {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
            throw std::runtime_error("setresuid");
    });
    ASSERT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.fields.at("Uid"), "65534 65534 65534 65534");
    EXPECT_EQ(outcome.fields.at("CapEff"), hex(0));
    EXPECT_EQ(outcome.fields.at("CapPrm"), hex(0));
    EXPECT_EQ(outcome.fields.at("NoNewPrivs"), "1");
}

} // namespace
