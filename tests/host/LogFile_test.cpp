// The host's log file: private, whole lines only, and a failing file said once, not silently.

#include "LogFile.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the trailing XXXXXX of the pattern in place, so the pattern has to be a
        // writable buffer. Once the call succeeds, the same string names the directory it made.
        std::string pattern = (std::filesystem::temp_directory_path() / "orvvpn-log-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of TearDown. A leftover
        // temporary directory is preferred to a second failure on top of the test's own.
        std::filesystem::remove_all(dir, ignored);
    }
    std::function<void(const std::string&)> collect()
    {
        // Each complaint the log file raises lands in `complaints`, so a test can count them. The
        // lambda holds `this`, so it must not outlive the fixture; every LogFile in these tests is
        // destroyed inside its test body.
        return [this](const std::string& line) { complaints.push_back(line); };
    }
    static std::string read(const std::filesystem::path& path)
    {
        // A file that does not exist gives an empty string, not an error: the stream fails and
        // rdbuf copies nothing.
        std::ifstream in(path);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::filesystem::path dir;
    std::vector<std::string> complaints;
};

TEST_F(LogFileTest, IsCreatedForItsOwnerOnlyAndAppendsLines)
{
    // With the mask at 0, nothing of the process's umask can narrow the file's mode. The 0600
    // checked below therefore has to come from the mode the log file asks for. The old mask is put
    // back right after the first LogFile is destroyed.
    const mode_t saved = ::umask(0);
    {
        // Inner scope: the first LogFile closes before the mode is read and before a second one
        // opens the same path.
        host::LogFile log((dir / "orvvpn.log").string(), collect());
        log.append("first");
    }
    ::umask(saved);
    struct stat info{};
    ASSERT_EQ(::stat((dir / "orvvpn.log").c_str(), &info), 0);
    // Only the permission bits are compared. Any group or other bit, 0644 for example, would fail
    // the check.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Reopening an existing file must append rather than truncate, so the expected text holds the
    // line from both openings.
    host::LogFile again((dir / "orvvpn.log").string(), collect());
    again.append("second");
    EXPECT_EQ(read(dir / "orvvpn.log"), "first\nsecond\n");
    // A run with no failures must not call the complaint callback at all.
    EXPECT_TRUE(complaints.empty());
}

TEST_F(LogFileTest, AFullFileSystemIsSaidOnce)
{
    // /dev/full opens without trouble but fails every write with ENOSPC, so each of the five
    // appends fails, and exactly one complaint is expected.
    host::LogFile log("/dev/full", collect());
    for (int i = 0; i < 5; ++i)
        log.append("a line that does not fit");
    ASSERT_EQ(complaints.size(), 1u);
    // The complaint names the path and the strerror text of the failing write.
    EXPECT_NE(complaints[0].find("cannot write the log file /dev/full: No space left on device"), std::string::npos)
        << complaints[0];
}

TEST_F(LogFileTest, ALineTheFileTakesOnlyInPartIsCutBackAndTheGapIsNoted)
{
    // A file size limit makes the kernel take a write only up to the limit, as a full disk does.
    const auto path = dir / "orvvpn.log";
    // The limit is 50 bytes. The first line takes bytes 0 to 29. The second would need bytes 30 to
    // 59, so only 20 of them fit. The third cannot start at all.
    const std::string line(29, 'x'); // 30 bytes with its line end
    // Without this, a write past RLIMIT_FSIZE delivers SIGXFSZ, whose default action ends the
    // process. Ignored, the write fails with EFBIG, or comes up short, instead.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    small.rlim_cur = 50;
    {
        host::LogFile log(path.string(), collect());
        // The limit is lowered only after the constructor has opened the file, so opening is not
        // affected by it.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        log.append(line);
        log.append(line); // 20 of its 30 bytes would go in
        log.append(line);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
        // The 20 bytes the kernel took of the second line are gone: the file ends after the first
        // whole line, never in the middle of one.
        EXPECT_EQ(read(path), line + "\n");
        // With the limit lifted, this append first writes a note counting the 2 lines lost under
        // the limit, then its own line.
        log.append("back");
    }
    EXPECT_EQ(read(path), line + "\n(2 lines are missing here: the log could not be written)\nback\n");
    ASSERT_EQ(complaints.size(), 1u);
    // "File too large" is the strerror text of EFBIG. It appears in the one complaint that covers
    // all the failed writes.
    EXPECT_NE(complaints[0].find("File too large"), std::string::npos) << complaints[0];
}

TEST_F(LogFileTest, AnUnopenableFileIsAClearError)
{
    try {
        // The parent folder does not exist, so the open fails and the constructor throws instead
        // of yielding a LogFile that silently drops lines.
        host::LogFile log((dir / "missing" / "orvvpn.log").string(), collect());
        FAIL() << "opened a file in a folder that does not exist";
    } catch (const std::runtime_error& e) {
        // Only the start of the message is checked, so the rest of the wording can change.
        EXPECT_NE(std::string(e.what()).find("cannot open the log file"), std::string::npos) << e.what();
    }
}

} // namespace
