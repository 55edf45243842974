#include "IUErrorLog.h"
#include "ULogBudget.h"
#include "UFormat.h"
#include "UString.h"

#include <gtest/gtest.h>

namespace {

// A template whose placeholders do not match its arguments fails the test that formatted it.
void failOnFormatMismatch(std::u16string_view marker)
{
    ADD_FAILURE() << "format template and arguments do not match: " << UString(marker).toUtf8();
}

// Admits every line and drops it, so that every log template on a tested path is formatted (and
// checked) even where a test does not look at the log.
class DiscardingLog : public IUErrorLog {
public:
    DiscardingLog() { m_level.store(95); }
    int Open(const char16_t*, const char16_t*) override { return 0; }
    int Close() override { return 0; }
    int WriteLogBytes(const char16_t*, const void*, int) override { return 0; }
    int WriteLogByte(const void*, int) override { return 0; }
    int WriteLine(const UString& line) override { return line.GetLength(); }
    const char16_t* getFileName() override { return nullptr; }
};

// Each test starts with the full budget for lines caused by remote input, so that a test that
// floods the log does not silence the lines the next one looks for.
class FreshLineBudget : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { ulog::remoteInputBudget().reset(); }
};

} // namespace

// libp11 0.4 never frees a slot's private state once a key or certificate object of the slot has
// been handed out, even after the slots are released and the module unloaded; nor the copy of the
// PIN it keeps there, made with CRYPTO_strdup (whose caller the quick unwinder cannot see through
// libcrypto). Those allocations are left out of the leak report.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libp11.so\nleak:CRYPTO_strdup\n";
}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new FreshLineBudget);
    ufmt::setMismatchHandler(failOnFormatMismatch);
    static DiscardingLog discarding;
    g_pErrorLog.store(&discarding);
    return RUN_ALL_TESTS();
}
