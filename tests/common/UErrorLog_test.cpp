/*
 * Checks the logging and exception layer. This covers the ULOG call-site macro, UException and
 * UBreakException, the U_GUARDED failure convention, level and hex dump handling in IUErrorLog,
 * the file log UFileErrorLog, and the log that forwards to the current thread's VPN channel. Most
 * tests read the formatted lines back through ScopedLogCapture or CapturingLog and match them by
 * text, or by regular expression where the line number or time varies. The FileLog fixture gives
 * each test its own temporary directory and removes it afterwards. The channel tests attach a
 * RecordingVpnChannel to a thread with CurrentChannelScope.
 */
#include "IUErrorLog.h"
#include "LogCapture.h"
#include "RecordingVpnChannel.h"
#include "UException.h"
#include "UFileErrorLog.h"
#include "UGuard.h"
#include "Utf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using testsupport::ScopedLogCapture;

TEST(CallSiteLog, WholeLineFormat)
{
    ScopedLogCapture capture(63);
    // line is taken on the line before the first ULOG, so line is that call's line number and the
    // second call is line + 1.
    const int line = __LINE__ + 1;
    ULOG(48, u"UChannelChain::~UChannelChain()", u"bytes sent: %d", 12);
    ULOG(1, u"mask2plen", u"Invalid byte, %u", 0x13u);
    ASSERT_EQ(capture.lines().size(), 2u);
    // A line reads: level, the file name with a leading backslash and no extension, line,
    // function, then the formatted message.
    EXPECT_EQ(capture.lines()[0],
              "48, \\UErrorLog_test, " + std::to_string(line) + ", UChannelChain::~UChannelChain(), bytes sent: 12\n");
    EXPECT_EQ(capture.lines()[1],
              "1, \\UErrorLog_test, " + std::to_string(line + 1) + ", mask2plen, Invalid byte, 19\n");
}

TEST(CallSiteLog, LevelGatesTheLineAndItsFormatting)
{
    ScopedLogCapture capture(31);
    int evaluated = 0;
    auto counted = [&] { return ++evaluated; };
    // With the capture at 31, a level 48 line is dropped before its arguments are evaluated, so
    // counted() never runs. The level 2 line passes and evaluates it once.
    ULOG(48, u"f()", u"trace %d", counted());
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(evaluated, 0);
    ULOG(2, u"f()", u"warning %d", counted());
    EXPECT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(evaluated, 1);
}

TEST(CallSiteLog, OutsideTextIsNeverATemplate)
{
    ScopedLogCapture capture;
    const UString outside(u"100% %s %n");
    // The outside text is an argument, so its % signs are copied as they are and never read as
    // directives.
    ULOG(2, u"f()", u"%s", outside);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find(", 100% %s %n\n"), std::string::npos);
}

TEST(UException, LocatedExceptionIsLoggedWithCodeInHex)
{
    ScopedLogCapture capture(1);
    try {
        // U_RAISE records file, function and line with code -1 and logs at once, showing the code
        // in hex before the message: -1 becomes 0xffffffff.
        U_RAISE(u"UXBuf::copyBufToTail()", u"EXCEPTION - %s, %d", u"invalid size", -3);
    } catch (const UException& e) {
        EXPECT_EQ(e.code(), -1);
        EXPECT_EQ(u8(e.message()), "EXCEPTION - invalid size, -3");
        EXPECT_EQ(u8(e.functionName()), "UXBuf::copyBufToTail()");
        EXPECT_EQ(u8(e.fileName()), "\\UErrorLog_test");
        const std::regex line(R"(1, \\UErrorLog_test, \d+, UXBuf::copyBufToTail\(\), \(0xffffffff\) EXCEPTION - invalid size, -3\n)");
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_TRUE(std::regex_match(capture.lines()[0], line)) << capture.lines()[0];
    }
}

TEST(UException, PlainFormsAndNullTemplates)
{
    ScopedLogCapture capture(1);
    // The plain form adds "EXCEPTION - " to its message and logs with empty file, function and
    // line fields, giving "1,,,,".
    UException plain(u"value %d", 7);
    EXPECT_EQ(u8(plain.message()), "EXCEPTION - value 7");
    EXPECT_EQ(plain.code(), -1);
    EXPECT_EQ(capture.lines().back(), "1,,,, EXCEPTION - value 7\n");

    UException coded(42, u"x");
    EXPECT_EQ(coded.code(), 42);
    EXPECT_EQ(u8(coded.message()), "EXCEPTION - x");

    // A null template gives a fixed message instead of formatting. A USrcLoc with a null file name
    // is refused with the invalid-input message.
    EXPECT_EQ(u8(UException(ufmt::runtime(nullptr)).message()),
              "UException::UException(LPCTSTR lpszMsg, ...) - template parameter is NULL\n");
    EXPECT_EQ(u8(UException(3, ufmt::runtime(nullptr)).message()),
              "UException::UException(int a_code, LPCTSTR lpszMsg, ...)  - template parameter is NULL\n");
    EXPECT_EQ(u8(UException(3, USrcLoc{nullptr, u"f", 1}, u"x").message()),
              "UException::UException(int a_code, LPCTSTR a_lpszFileName, LPCTSTR a_lpszFunctionName, "
              "DWORD a_dwLine, LPCTSTR lpszMsg, ...)  - input parameter is invalid");
}

TEST(UException, MessageIsCutAtTheWorkBuffer)
{
    ScopedLogCapture capture(1);
    const std::u16string longText(6000, u'x');
    // Both forms keep 5119 characters of a 6000-character text.
    EXPECT_EQ(UString(UException(u"%s", longText).message()).GetLength(), 5119);
    EXPECT_EQ(UString(UException(-1, U_HERE(u"f()"), u"%s", longText).message()).GetLength(), 5119);
}

TEST(UException, OverlongNamesAreDroppedAndTheShortFormLogged)
{
    ScopedLogCapture capture(1);
    const std::u16string longName(1001, u'n');
    // Names over 1000 characters are dropped: both fields read null and the line is logged like
    // the plain form. A 1000-character name is kept.
    UException e(-1, USrcLoc{longName.c_str(), longName.c_str(), 0}, u"msg");
    EXPECT_EQ(e.fileName(), nullptr);
    EXPECT_EQ(e.functionName(), nullptr);
    EXPECT_EQ(capture.lines().back(), "1,,,, msg\n");
    const std::u16string okName(1000, u'n');
    UException kept(-1, USrcLoc{okName.c_str(), u"f", 0}, u"msg");
    EXPECT_NE(kept.fileName(), nullptr);
}

TEST(UBreakException, IsNeverLogged)
{
    ScopedLogCapture capture(95);
    // Even with the capture at 95 nothing is written, and a default UBreakException has code -1
    // and no message.
    UBreakException b;
    EXPECT_EQ(b.code(), -1);
    EXPECT_EQ(b.message(), nullptr);
    EXPECT_TRUE(capture.lines().empty());
}

int guardedOperation(int what)
{
    // The body sets result to 11 and then throws something chosen by what, so each case shows
    // which result U_GUARDED returns for that kind of failure.
    return U_GUARDED(u"UHTTPChannel::Open", 7, [&](int& result) {
        result = 11;
        switch (what) {
        case 0: throw UBreakException();
        case 1: throw UException(-5, U_HERE(u"inner()"), u"EXCEPTION - %s", u"boom");
        case 2: throw platform::PlatformException(static_cast<platform::HResult>(0x80072EFDu), u"refused");
        case 3: throw platform::PlatformException(0x00000005, u"plain win32");
        case 4: throw std::runtime_error("other");
        default: result = 0;
        }
    });
}

TEST(FailureConvention, EachClauseGivesItsResultAndLine)
{
    ScopedLogCapture capture(1);
    // UBreakException returns the result reached so far and logs nothing.
    EXPECT_EQ(guardedOperation(0), 11);  // quietly, with the result reached
    EXPECT_TRUE(capture.lines().empty());

    // UException returns its code and logs "EXCEPTION caught" under the guarded function's name.
    EXPECT_EQ(guardedOperation(1), -5);
    EXPECT_TRUE(std::regex_match(capture.lines().back(),
                                 std::regex(R"(1, \\UErrorLog_test, \d+, UHTTPChannel::Open, EXCEPTION caught\n)")))
        << capture.lines().back();

    // A PlatformException returns its value and logs it as 64-bit hex with its text.
    EXPECT_EQ(guardedOperation(2), static_cast<int>(0x80072EFDu));
    EXPECT_TRUE(std::regex_match(
        capture.lines().back(),
        std::regex(R"(1, \\UErrorLog_test, \d+, UHTTPChannel::Open, EXCEPTION, 0xffffffff80072efd, refused\n)")))
        << capture.lines().back();

    // A plain code 5 comes back as 0x80000005.
    EXPECT_EQ(guardedOperation(3), static_cast<int>(0x80000005u));

    // Any other exception returns -1 and logs just "EXCEPTION"; no throw returns the body's own
    // result.
    EXPECT_EQ(guardedOperation(4), -1);
    EXPECT_TRUE(std::regex_match(capture.lines().back(),
                                 std::regex(R"(1, \\UErrorLog_test, \d+, UHTTPChannel::Open, EXCEPTION\n)")));

    EXPECT_EQ(guardedOperation(5), 0);
}

TEST(IUErrorLog, WriteLogCutsAndRoutesByPriority)
{
    testsupport::CapturingLog log(31);
    // A level-48 line is dropped by a level-31 log and still returns 0. The forms without a level
    // log at 0, and a null template writes fixed text.
    EXPECT_EQ(log.WriteLog(48, u"too detailed"), 0);
    EXPECT_TRUE(log.lines().empty());
    log.WriteLog(2, u"warn %d\n", 3);
    log.WriteLog(0, u"always\n");
    log.WriteLog(u"no level test\n");
    log.WriteLog(2, ufmt::runtime(nullptr));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "2,,,, warn 3\n");
    EXPECT_EQ(lines[1], "0,,,, always\n");
    EXPECT_EQ(lines[2], "0,,,, no level test\n");
    EXPECT_EQ(lines[3], "2,,,, IUErrorLog::WriteLog(int a_iPriority, LPCTSTR lpszMsg, ...) - template is NULL\n");

    log.clear();
    // A 6000-character message keeps 5120 characters after the "1,,,, " prefix.
    log.WriteLog(1, u"%s", std::u16string(6000, u'y'));
    EXPECT_EQ(log.lines()[0].size(), std::string("1,,,, ").size() + 5120);
}

TEST(IUErrorLog, SetLevelNotesOnlyChanges)
{
    testsupport::CapturingLog log(1);
    // A request for 0 is taken as 1, and only an actual change writes a line.
    log.setLevel(0);
    EXPECT_EQ(log.getLevel(), 1);
    EXPECT_TRUE(log.lines().empty());
    log.setLevel(63);
    EXPECT_EQ(log.getLevel(), 63);
    log.setLevel(0);
    EXPECT_EQ(log.getLevel(), 1);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "0,,,, log level has been changed to 63\n");
    EXPECT_EQ(lines[1], "0,,,, log level has been changed to 1\n");
}

TEST(IUErrorLog, DumpHexCutsLinesOf32)
{
    testsupport::CapturingLog log(48);
    // Byte i holds i*5. Each line shows 32 bytes as upper-case hex, right-aligned in columns of
    // three, so the 33rd byte, 32*5 = 160 = A0, starts a second line. At 63, above the log's 48,
    // nothing is written.
    std::vector<unsigned char> bytes(33);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 5);
    EXPECT_EQ(log.DumpHex(48, bytes.data(), 33), 0);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 22), "48,,,,   0  5  A  F 14");
    EXPECT_EQ(lines[0].size(), std::string("48,,,, ").size() + 32 * 3 + 1);
    EXPECT_EQ(lines[1], "48,,,,  A0\n");
    log.clear();
    log.DumpHex(63, bytes.data(), 33);
    EXPECT_TRUE(log.lines().empty());
}

class FileLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and test name keep parallel runs and tests out of each other's files.
        dir = std::filesystem::temp_directory_path() /
              ("orv-log-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
        path = (dir / "client.log").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    static std::string slurp(const std::string& p)
    {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::filesystem::path dir;
    std::string path;
};

TEST_F(FileLog, ClosedLogWritesNothing)
{
    UFileErrorLog log;
    // Before Open every writer returns -1.
    EXPECT_EQ(log.WriteLine(UString(u"x\n")), -1);
    EXPECT_EQ(log.WriteLogByte("ab", 2), -1);
    EXPECT_EQ(log.WriteLogBytes(u"t", "ab", 2), -1);
}

TEST_F(FileLog, OpenWritesHeaderAndPrefixedLines)
{
    UFileErrorLog log;
    log.setOption(u"module_name", u"orvtest");
    // The second spelling of the key does not replace the first value, and every line prefix
    // carries orvtest.
    log.setOption(u"Module_Name", u"ignored");
    ASSERT_EQ(log.Open(UString::fromUtf8(path).c_str(), u"w"), 0);
    EXPECT_EQ(log.getLevel(), 31);
    // WriteLine returns the length of the text it was given, 24 characters, not the length of the
    // prefixed line.
    EXPECT_EQ(log.WriteLine(UString(u"1, \\X, 5, X::f(), hello\n")), 24);
    log.Close();

    std::istringstream in(slurp(path));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    // The file holds an empty first line, five header lines at level 0, then the written line. The
    // prefix holds date, time with a blank-padded hour and milliseconds, two numbers and the
    // module name.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "");
    const std::string prefix = R"(\d{4}-\d{2}-\d{2},[ \d]\d:\d{2}:\d{2}:\d{3}, \d+,\d+,orvtest, )";
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(prefix + "0,,,,  "))) << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(prefix + "0,,,,  =+"))) << lines[2];
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(prefix + "0,,,,  module = unknown"))) << lines[3];
    EXPECT_TRUE(std::regex_match(lines[6], std::regex(prefix + R"(1, \\X, 5, X::f\(\), hello)"))) << lines[6];
}

TEST_F(FileLog, RawBytesAndOpenTwice)
{
    UFileErrorLog log;
    ASSERT_EQ(log.Open(UString::fromUtf8(path).c_str(), u"w"), 0);
    // A second Open while open returns 0, keeps the first file name and creates no file.
    EXPECT_EQ(log.Open(u"elsewhere.log", u"w"), 0);  // already open: nothing happens
    EXPECT_EQ(u8(log.getFileName()), path);
    // The bytes go out as a level-4 line after the title; both writers return the byte count.
    EXPECT_EQ(log.WriteLogBytes(u"data: ", "AB", 2), 2);
    EXPECT_EQ(log.WriteLogByte("CD", 2), 2);
    log.Close();
    const std::string text = slurp(path);
    EXPECT_NE(text.find("4,,,, data: AB\n"), std::string::npos);
    EXPECT_NE(text.find("CD\n\n"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists("elsewhere.log"));
}

TEST_F(FileLog, RollsOverKeepingTheOldFileAsBak)
{
    UFileErrorLog log;
    ASSERT_EQ(log.Open(UString::fromUtf8(path).c_str(), u"w"), 0);
    log.setSizeLimit(2000);
    // The size is checked every 50 writes: one roll-over here.
    for (int i = 0; i < 60; ++i)
        log.WriteLine(UFormat(u"line %d with some padding to grow the file\n", i));
    log.Close();
    ASSERT_TRUE(std::filesystem::exists(path + ".bak"));
    const std::string current = slurp(path);
    const std::string old = slurp(path + ".bak");
    EXPECT_LT(current.size(), old.size());
    EXPECT_NE(old.find("line 0 with"), std::string::npos);
    EXPECT_NE(current.find("line 59 with"), std::string::npos);
    EXPECT_EQ(current.find("line 0 with"), std::string::npos);
}

TEST_F(FileLog, FileAndBackupArePrivateAndTheLevelSurvivesRollOver)
{
    // A file left readable by everyone before: opening narrows it.
    { std::ofstream(path) << "old\n"; }
    std::filesystem::permissions(path, std::filesystem::perms::all);
    // umask is cleared so the file mode comes from Open alone, and it is restored right after.
    const mode_t previousMask = ::umask(0);
    UFileErrorLog log;
    const int opened = log.Open(UString::fromUtf8(path).c_str(), u"w");
    ::umask(previousMask);
    ASSERT_EQ(opened, 0);
    const auto privateMode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    // Opening narrows an existing world-accessible file to owner read and write.
    EXPECT_EQ(std::filesystem::status(path).permissions(), privateMode);

    log.setLevel(95);
    log.setSizeLimit(2000);
    for (int i = 0; i < 60; ++i)
        log.WriteLine(UFormat(u"line %d with some padding to grow the file\n", i));
    ASSERT_TRUE(std::filesystem::exists(path + ".bak"));
    // After the roll-over both the new file and the .bak keep owner-only access.
    EXPECT_EQ(std::filesystem::status(path).permissions(), privateMode);
    EXPECT_EQ(std::filesystem::status(path + ".bak").permissions(), privateMode);
    // Same level after the roll-over, and the new file's header says so.
    EXPECT_EQ(log.getLevel(), 95);
    log.Close();
    EXPECT_NE(slurp(path).find("current log level = 95"), std::string::npos);
}

TEST_F(FileLog, OpenFailureReturnsTheSystemError)
{
    UFileErrorLog log;
    // A missing directory makes Open return the system error, here ENOENT.
    EXPECT_EQ(log.Open(UString::fromUtf8((dir / "missing" / "x.log").string()).c_str(), u"w"), ENOENT);
}

TEST(ChannelLog, ForwardsToTheCallingThreadsChannelOnly)
{
    platform::fake::RecordingVpnChannel channel;
    // processChannelErrorLog is one sink shared by the process. WriteLine returns 0 whether or not
    // a line is delivered, and only the thread inside CurrentChannelScope delivers, so the lines
    // outside the scope and from the other thread are dropped.
    UVPNChannelErrorLog& sink = processChannelErrorLog();
    EXPECT_EQ(sink.WriteLine(UString(u"dropped\n")), 0);  // no channel on this thread
    {
        platform::CurrentChannelScope scope(&channel);
        EXPECT_EQ(sink.WriteLine(UString(u"1, \\F, 1, f, kept\n")), 0);
        std::thread other([&] { sink.WriteLine(UString(u"other thread\n")); });
        other.join();
    }
    EXPECT_EQ(sink.WriteLine(UString(u"dropped again\n")), 0);
    ASSERT_EQ(channel.diagnostics().size(), 1u);
    EXPECT_EQ(u8(channel.diagnostics()[0]), "1, \\F, 1, f, kept\n");
}

TEST(ChannelLog, FailingChannelRaisesButCallSitesCarryOn)
{
    platform::fake::RecordingVpnChannel channel;
    platform::CurrentChannelScope scope(&channel);
    UVPNChannelErrorLog& sink = processChannelErrorLog();
    sink.setLevel(31);
    // Once the channel fails its diagnostics, WriteLine raises PlatformException to a direct
    // caller.
    channel.failDiagnosticsWith(static_cast<platform::HResult>(0x80004005u));
    EXPECT_THROW(sink.WriteLine(UString(u"x\n")), platform::PlatformException);

    // With the failing sink installed as the global log, ULOG and UException construction must
    // still not let the exception out; the previous log is put back afterwards.
    IUErrorLog* previous = g_pErrorLog.exchange(&sink);
    EXPECT_NO_THROW(ULOG(1, u"f()", u"lost line"));
    EXPECT_NO_THROW(UException(u"still constructed"));
    g_pErrorLog.store(previous);
}

} // namespace
