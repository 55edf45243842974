/*
 * Checks UFormat, which fills a char16_t template printf-style, against expected UTF-8 text
 * obtained through u8. A table covers string width conventions, integer sizes, flags, widths,
 * precision and escapes. A second test swaps in a counting mismatch handler and checks the visible
 * markers written for wrong, missing, surplus or unknown arguments. A third fixes the width and
 * case of pointer output.
 */
#include "UString.h"
#include "Utf.h"

#include <gtest/gtest.h>

namespace {

TEST(UFormat, WideTemplateConventions)
{
    const char* narrow = "narrow";
    struct Case {
        UString got;
        const char* want;
    } cases[] = {
        {UFormat(u"%s|%hs|%S", u"wide", narrow, narrow), "wide|narrow|narrow"},
        {UFormat(u"%d %u %i", -5, 7u, 3), "-5 7 3"},
        {UFormat(u"%I64u %I64x %llu", UINT64_MAX, 0xABCDEF0123ull, 12ull), "18446744073709551615 abcdef0123 12"},
        {UFormat(u"%hu %hi %hhu", 70000, 40000, 300), "4464 -25536 44"},
        {UFormat(u"%lu %x %X %08x", 4294967295u, 255, 255, 0x1F), "4294967295 ff FF 0000001f"},
        {UFormat(u"0x%I64x", static_cast<std::int64_t>(-2147024891)), "0xffffffff80070005"},
        {UFormat(u"%2X|% 3d|%-4d|%+d", 0x0A, 7, 5, 9), " A|  7|5   |+9"},
        {UFormat(u"%04d-%02d,%2d:%03d", 2026, 3, 4, 5), "2026-03, 4:005"},
        {UFormat(u"%c%c", u'\u00e9', 65), "\xc3\xa9" "A"},
        {UFormat(u"[%5s][%-5s][%.2s]", u"ab", u"ab", u"abc"), "[   ab][ab   ][ab]"},
        {UFormat(u"100%%"), "100%"},
        {UFormat(u"%s", static_cast<const char16_t*>(nullptr)), "(null)"},
        {UFormat(u"%s", UString(u"ustring")), "ustring"},
        {UFormat(u"%.2f", 1.005), "1.00"},
    };
    // The h and hh sizes truncate before printing: 70000 as %hu gives 70000 − 65536 = 4464, 40000
    // as %hi wraps to −25536, and 300 as %hhu gives 44. %.2f on 1.005 prints 1.00 because the
    // stored double lies just below 1.005.
    for (const Case& c : cases)
        EXPECT_EQ(u8(c.got), c.want);
}

// Counts calls to the mismatch handler installed by the second test.
int g_mismatches = 0;

TEST(UFormat, MismatchedArgumentsAreVisibleNotUndefined)
{
    // The suite's handler fails a test on any mismatch; here they are the point.
    ufmt::setMismatchHandler([](std::u16string_view) { ++g_mismatches; });
    // Literal templates are checked at compile time; these reach the run-time check on purpose.
    using ufmt::runtime;
    EXPECT_EQ(u8(UFormat(runtime(u"%d"), u"text")), "%!d(string)");
    EXPECT_EQ(u8(UFormat(runtime(u"%s"), 5)), "%!s(int)");
    EXPECT_EQ(u8(UFormat(runtime(u"%s"), "narrow")), "%!s(narrow string)");
    EXPECT_EQ(u8(UFormat(runtime(u"%hs"), u"wide")), "%!hs(string)");
    // A missing argument is reported once per verb, so this line adds two to the total of ten.
    EXPECT_EQ(u8(UFormat(runtime(u"a %d b %s"))), "a %!d(MISSING) b %!s(MISSING)");
    EXPECT_EQ(u8(UFormat(runtime(u"%d"), 1, 2)), "1%!(EXTRA)");
    EXPECT_EQ(u8(UFormat(runtime(u"%q"), 1)), "%!q(BADVERB)%!(EXTRA)");
    EXPECT_EQ(u8(UFormat(runtime(u"end %"))), "end %!(NOVERB)");
    EXPECT_EQ(u8(UFormat(runtime(nullptr))), "");
    EXPECT_EQ(g_mismatches, 10);  // the BADVERB line reports its verb and the surplus argument
    // Restores a handler that fails the test on any mismatch, so later tests do not silently count
    // mismatches.
    ufmt::setMismatchHandler([](std::u16string_view marker) {
        ADD_FAILURE() << "format template and arguments do not match: " << UString(marker).toUtf8();
    });
}

TEST(UFormat, PointerIsSixteenUpperCaseDigits)
{
    const void* p = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(0xBEEF));
    EXPECT_EQ(u8(UFormat(u"%p", p)), "000000000000BEEF");
}

} // namespace
