/*
 * Checks the text-to-number parsers, the range-checked narrowing helpers, split, the tick
 * difference, and the UMutex and UEvent wrappers. The parser tests are tables of input and
 * expected result, and each failure message names its input so a failing row can be told apart.
 * Logged lines and exception messages are matched through ScopedLogCapture and UException. The
 * thread tests start a second thread and use an atomic flag or counter to see when it got past a
 * lock or a wait.
 */
#include "LogCapture.h"
#include "UAutoSync.h"
#include "UConvert.h"
#include "UEvent.h"
#include "UMutex.h"
#include "Utf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <optional>
#include <thread>

namespace {

TEST(Parsers, IsNumberIsPermissiveAboutMinusSigns)
{
    // isNumber accepts digits and minus signs with blanks only at the ends, so "12-34" and a lone
    // "-" pass while an inner blank fails.
    EXPECT_TRUE(isNumber(u"12-34"));
    EXPECT_TRUE(isNumber(u"  42  "));
    EXPECT_TRUE(isNumber(u"-"));
    EXPECT_FALSE(isNumber(u"1 2"));
    // Null, empty and all-blank text fail. The length limit is 64 characters: 64 ones pass and 65
    // fail.
    EXPECT_FALSE(isNumber(u""));
    EXPECT_FALSE(isNumber(u"   "));
    EXPECT_FALSE(isNumber(static_cast<const char16_t*>(nullptr)));
    EXPECT_FALSE(isNumber(UString(std::u16string(65, u'1'))));
    EXPECT_TRUE(isNumber(UString(std::u16string(64, u'1'))));
}

TEST(Parsers, ToIntAndToUint64GiveTheirDefaultForMalformedOrOutOfRange)
{
    // toInt gives its default, 99 here, for malformed text or text outside int, while toUINT64
    // gives 0. Negative text is never an unsigned value, and "18446744073709551616" is one past
    // UINT64_MAX.
    struct Case {
        const char16_t* text;
        int asInt;
        std::uint64_t asU64;
    } cases[] = {
        {u" 42 ", 42, 42},
        {u"-17", -17, 0},
        {u"2147483647", 2147483647, 2147483647},
        {u"-2147483648", INT32_MIN, 0},
        {u"2147483648", 99, 2147483648ull},
        {u"18446744073709551615", 99, UINT64_MAX},
        {u"18446744073709551616", 99, 0},
        {u"-", 99, 0},
        {u"--5", 99, 0},
        {u"1-2", 99, 0},
        {u"word", 99, 0},
        {u"", 99, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(toInt(c.text, 99), c.asInt) << u8(c.text);
        EXPECT_EQ(toUINT64(c.text), c.asU64) << u8(c.text);
    }
}

TEST(Parsers, ToBool)
{
    testsupport::ScopedLogCapture capture(95);
    // toBool takes true or false in any case with blanks around them. Blank, unknown or null input
    // returns the default passed in and is logged.
    EXPECT_EQ(toBool(u" TRUE ", 0), 1);
    EXPECT_EQ(toBool(u"False", 1), 0);
    EXPECT_EQ(toBool(u"  ", 7), 7);
    // The logged line starts with level 48 and the UConvert file name.
    EXPECT_TRUE(capture.contains("48, \\UConvert, "));
    EXPECT_TRUE(capture.contains("toBool(), input value is empty string\n"));
    EXPECT_EQ(toBool(u"yes", 5), 5);
    EXPECT_TRUE(capture.contains("EXCEPTION - unknow value, expected 'true' or 'false', yes\n"));
    EXPECT_TRUE(capture.contains("toBool(), EXCEPTION caught\n"));
    EXPECT_EQ(toBool(static_cast<const char16_t*>(nullptr), 3), 3);
    EXPECT_TRUE(capture.contains("EXCEPTION - a_str is NULL"));
}

// The one reading of numbers in properties: a whole decimal, blanks around it allowed, within the
// range asked for; anything else is nothing.
TEST(Parsers, ParseIntegerReadsOneWholeDecimalWithinItsRange)
{
    // All limits are held as int64, so every range goes through the same min and max parameters of
    // parseInteger.
    constexpr std::int64_t kIntMin = INT32_MIN;
    constexpr std::int64_t kIntMax = INT32_MAX;
    constexpr std::int64_t kU32 = UINT32_MAX;
    constexpr std::int64_t kMin64 = INT64_MIN;
    constexpr std::int64_t kMax64 = INT64_MAX;
    struct Case {
        const char16_t* text;
        std::int64_t min;
        std::int64_t max;
        std::optional<std::int64_t> value;
    } cases[] = {
        // well-formed
        {u"42", kIntMin, kIntMax, 42},
        {u"0", kIntMin, kIntMax, 0},
        {u"007", kIntMin, kIntMax, 7},
        {u"00000000000000000000000000000000000000000000000000000000000000000000001", kIntMin, kIntMax, 1},
        // blanks around it
        {u" 42 ", kIntMin, kIntMax, 42},
        {u"\t7\r\n", kIntMin, kIntMax, 7},
        // signs
        {u"+1", kIntMin, kIntMax, 1},
        {u"-7", kIntMin, kIntMax, -7},
        {u"-0", 0, kU32, 0},
        {u" -2147483648 ", kIntMin, kIntMax, kIntMin},
        {u"-1", 0, kU32, std::nullopt},
        {u"--5", kIntMin, kIntMax, std::nullopt},
        {u"+-1", kIntMin, kIntMax, std::nullopt},
        {u"- 1", kIntMin, kIntMax, std::nullopt},
        {u"-", kIntMin, kIntMax, std::nullopt},
        {u"+", kIntMin, kIntMax, std::nullopt},
        // range and overflow
        {u"2147483647", kIntMin, kIntMax, kIntMax},
        {u"2147483648", kIntMin, kIntMax, std::nullopt},
        {u"-2147483649", kIntMin, kIntMax, std::nullopt},
        {u"4294967295", 0, kU32, kU32},
        {u"4294967296", 0, kU32, std::nullopt},
        {u"65535", 0, 0xFFFF, 0xFFFF},
        {u"65536", 0, 0xFFFF, std::nullopt},
        {u"9223372036854775807", kMin64, kMax64, kMax64},
        {u"9223372036854775808", kMin64, kMax64, std::nullopt},
        {u"-9223372036854775808", kMin64, kMax64, kMin64},
        {u"-9223372036854775809", kMin64, kMax64, std::nullopt},
        {u"184467440737095516160", kMin64, kMax64, std::nullopt},
        // empty
        {u"", kIntMin, kIntMax, std::nullopt},
        {u"   ", kIntMin, kIntMax, std::nullopt},
        // junk before, inside or after the digits
        {u"42abc", kIntMin, kIntMax, std::nullopt},
        {u"  8443/path", 0, kU32, std::nullopt},
        {u"1 2", kIntMin, kIntMax, std::nullopt},
        {u"1-2", kIntMin, kIntMax, std::nullopt},
        {u"x1", kIntMin, kIntMax, std::nullopt},
        {u"0x10", kIntMin, kIntMax, std::nullopt},
        {u"1.0", kIntMin, kIntMax, std::nullopt},
        {u"yes", kIntMin, kIntMax, std::nullopt},
        {u"\uFF11", kIntMin, kIntMax, std::nullopt},  // a full-width digit is not a decimal digit
    };
    // The rows show that leading zeros are fine even past 64 characters and "-0" passes an
    // unsigned range. "184467440737095516160" is too big even for uint64, so overflow must be
    // caught and not wrap into range.
    for (const Case& c : cases)
        EXPECT_EQ(parseInteger(c.text, c.min, c.max), c.value) << u8(c.text) << " in " << c.min << ".." << c.max;
}

TEST(Narrowing, RaisesOutsideTheTargetRange)
{
    // Each narrowing helper returns the value when it fits. Outside the target range it raises
    // UException with the value in the message, and check_new raises on null.
    testsupport::ScopedLogCapture capture(1);
    EXPECT_EQ(IntToBYTE(255), 255);
    EXPECT_EQ(IntToUSHORT(65535), 65535);
    EXPECT_EQ(UINT32ToUINT16(65535u), 65535);
    struct Case {
        std::function<void()> call;
        const char* message;
    } cases[] = {
        {[] { IntToBYTE(256); }, "EXCEPTION - input value is greater then BYTE_MAX, 256"},
        {[] { IntToBYTE(-1); }, "EXCEPTION - input value is negative, -1"},
        {[] { IntToUSHORT(65536); }, "EXCEPTION - input value is greater then USHORT_MAX, 65536"},
        {[] { IntToUSHORT(-2); }, "EXCEPTION - input value is negative, -2"},
        {[] { UINT32ToUINT16(0x10000u); }, "EXCEPTION - input value is greater then UINT16_MAX, 65536"},
        {[] { check_new(static_cast<int*>(nullptr)); }, "EXCEPTION - pointer is NULL"},
    };
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const UException& e) {
            EXPECT_EQ(u8(e.message()), c.message);
        }
    }
}

TEST(Split, FirstOrLastSeparatorWithTrimmedSides)
{
    UString left, right;
    // split cuts at the first separator, or the last when the flag is true, and trims both sides.
    // It returns the separator's position in the untrimmed text: 6 in " Host : a:b " and 3 in
    // "a:b:c".
    EXPECT_EQ(split(u" Host : a:b ", left, right, u':', false), 6);
    EXPECT_EQ(u8(left), "Host");
    EXPECT_EQ(u8(right), "a:b");
    EXPECT_EQ(split(u"a:b:c", left, right, u':', true), 3);
    EXPECT_EQ(u8(left), "a:b");
    EXPECT_EQ(u8(right), "c");
    // Without a separator it returns -1, puts the whole trimmed text in left and clears right.
    EXPECT_EQ(split(u" none ", left, right, u':', false), -1);
    EXPECT_EQ(u8(left), "none");
    EXPECT_EQ(u8(right), "");
    EXPECT_EQ(split(u"", left, right, u':', false), -1);
}

TEST(Ticks, ElapsedSurvivesOneWrapAround)
{
    EXPECT_EQ(elapsedTicks(100, 350), 250u);
    // The difference is taken in unsigned 32-bit arithmetic, so a later tick that wrapped past
    // zero still gives the distance: 0x100 - 0xFFFFFF00 = 0x200.
    EXPECT_EQ(elapsedTicks(0xFFFFFF00u, 0x100u), 0x200u);
}

TEST(UMutex, RecursiveForTheOwner)
{
    UMutex m;
    EXPECT_EQ(m.lock(), 0);
    // The owner may lock again. The other thread's UAutoSync then waits until both locks are
    // released, not only the first.
    EXPECT_EQ(m.lock(), 0);
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        UAutoSync sync(&m, u"other");
        acquired = true;
    });
    EXPECT_EQ(m.unlock(), 0);
    EXPECT_FALSE(acquired.load());
    EXPECT_EQ(m.unlock(), 0);
    other.join();
    EXPECT_TRUE(acquired.load());
}

TEST(UMutex, AbandonedByAnEndedThreadReports128AndStaysUsable)
{
    UMutex m;
    // The thread locks and ends without unlocking. The next lock then returns kAbandoned, holds
    // the mutex and must be unlocked like any lock, after which another thread locks with result
    // 0.
    std::thread owner([&] { EXPECT_EQ(m.lock(), 0); });  // ends while holding it
    owner.join();
    EXPECT_EQ(m.lock(), UMutex::kAbandoned);
    EXPECT_TRUE(m.isHeld());
    EXPECT_EQ(m.unlock(), 0);
    std::thread next([&] {
        UAutoSync sync(&m, u"next");
        EXPECT_EQ(sync.result(), 0);
    });
    next.join();
}

TEST(UEvent, ManualResetWakesAllWaiters)
{
    UEvent e;
    // Wait(0) on an unset event returns false at once.
    EXPECT_FALSE(e.Wait(0));
    std::atomic<int> woken{0};
    std::thread a([&] { woken += e.Wait() ? 1 : 0; });
    std::thread b([&] { woken += e.Wait(60000) ? 1 : 0; });
    // One Set wakes both waiters, the one without a limit and the one with a 60000 timeout.
    e.Set();
    a.join();
    b.join();
    EXPECT_EQ(woken.load(), 2);
    EXPECT_TRUE(e.Wait(0));  // stays set
    e.Reset();
    EXPECT_FALSE(e.IsSet());
}

} // namespace
