/*
 * Checks that LineBudget caps how many lines each call site, keyed by a name and a number, may
 * write per time window, and that it reports how many lines it dropped. It also checks that
 * RemoteInputScope applies such limits only while the scope is alive. The budget reads time
 * through a supplied callable, so the first two tests drive a fake clock by changing a captured
 * time point. The last test runs real logging and exceptions through a log capture and counts the
 * captured lines.
 */
#include "IUErrorLog.h"
#include "LogCapture.h"
#include "UException.h"
#include "UGuard.h"
#include "ULogBudget.h"
#include "Utf.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace std::chrono_literals;
using testsupport::ScopedLogCapture;

TEST(LineBudget, FirstLinesThenOnePerWindowWithTheCount)
{
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    // The clock lambda captures now by reference, so each later change to now moves the budget's
    // clock; three lines are allowed per 10-second window.
    ulog::LineBudget budget([&] { return now; }, 3, 10s);

    int written = 0;
    for (int i = 0; i < 100; ++i)
        written += budget.charge(u"\\A", 7).write ? 1 : 0;
    EXPECT_EQ(written, 3);

    // Another site has its own budget.
    EXPECT_TRUE(budget.charge(u"\\A", 8).write);
    EXPECT_TRUE(budget.charge(u"\\B", 7).write);

    // Same window: still nothing.
    now += 9s;
    EXPECT_FALSE(budget.charge(u"\\A", 7).write);

    // Next window: written, with the count of what was dropped.
    now += 2s;
    const auto decision = budget.charge(u"\\A", 7);
    EXPECT_TRUE(decision.write);
    // 100 charges wrote 3 and dropped 97, and the charge at 9 seconds dropped one more, so the
    // first line of the new window carries 98; the next line reports 0 because the count was
    // already handed out.
    EXPECT_EQ(decision.suppressed, 98u);
    EXPECT_EQ(budget.charge(u"\\A", 7).suppressed, 0u);
}

TEST(LineBudget, FullTableStillBoundsLines)
{
    auto now = std::chrono::steady_clock::time_point{};
    ulog::LineBudget budget([&] { return now; }, 2, 10s);
    int written = 0;
    for (int round = 0; round < 3; ++round)
        for (std::uint32_t line = 0; line < 1000; ++line)
            written += budget.charge(u"\\Many", line).write ? 1 : 0;
    // 64 sites with their own budget, the rest share one.
    EXPECT_EQ(written, static_cast<int>(ulog::LineBudget::kSites) * 2 + 2);
}

int failOnRemoteInput()
{
    // The raised exception is caught by the guard, which then returns the fallback value -1.
    return U_GUARDED(u"Test::frame", -1, [&](int&) { U_RAISE(u"Test::frame()", u"EXCEPTION - %s", u"bad frame"); });
}

TEST(RemoteInputScope, LimitsCallSiteAndExceptionLinesOnlyInsideTheScope)
{
    ScopedLogCapture capture(95);
    {
        ulog::RemoteInputScope scope;
        for (int i = 0; i < 500; ++i) {
            ULOG(2, u"Test::frame()", u"Invalid packet length, %d", i);
            EXPECT_EQ(failOnRemoteInput(), -1);
        }
    }
    const auto lines = capture.lines();
    auto count = [&](const std::string& text) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    // Three sites (the line, the exception, the catch), each within its budget.
    EXPECT_LE(lines.size(), 3u * ulog::LineBudget::kLinesPerWindow);
    EXPECT_GE(count("Invalid packet length"), 1);
    EXPECT_GE(count("bad frame"), 1);
    EXPECT_GE(count("EXCEPTION caught"), 1);

    // Outside the scope every line is written.
    capture.log().clear();
    for (int i = 0; i < 50; ++i)
        ULOG(2, u"Test::frame()", u"Invalid packet length, %d", i);
    EXPECT_EQ(capture.lines().size(), 50u);
}

} // namespace
