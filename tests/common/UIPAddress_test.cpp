/*
 * Tests the IPv4 and IPv6 address, netmask and subnet types: text parsing, printing and round
 * trips, prefix-length conversion, gap expansion of IPv6 text, and the mask2plen helper. Failures
 * surface as UException, which raisedBy catches and reduces to function name, message and code so
 * expectRaised can compare them; every expected code is -1. Each test runs inside UIPAddressTest,
 * whose ScopedLogCapture collects log lines so a test can check what was logged, such as the
 * source line of a raise or mask2plen's error lines. Subnet parsing is built from the per-family
 * parsers, so its rejections name whichever inner parser raised.
 */
#include "LogCapture.h"
#include "UException.h"
#include "UIPAddress.h"
#include "UIPv4Address.h"
#include "UIPv4Netmask.h"
#include "UIPv6Address.h"
#include "UIPv6AddressExpanded.h"
#include "UIPv6NetmaskExpanded.h"
#include "UIPvXSubnet.h"
#include "Utf.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// What a raised UException carried; function "(none)" when nothing was raised.
struct Raised {
    // Stays "(none)" when the body returns normally, so a test can tell a missing exception from a
    // wrong one.
    std::string function = "(none)";
    std::string message;
    int code = 0;
};

// Runs body and captures only UException; any other exception escapes to the test. Returns a
// default Raised when nothing is thrown.
Raised raisedBy(const std::function<void()>& body)
{
    try {
        body();
    } catch (const UException& e) {
        return {u8(e.functionName()), u8(e.message()), e.code()};
    }
    return {};
}

void expectRaised(const Raised& got, const char* function, const std::string& message)
{
    EXPECT_EQ(got.function, function);
    EXPECT_EQ(got.message, message);
    // Every raise in these tests carries code -1, which the log shows as 0xffffffff.
    EXPECT_EQ(got.code, -1);
}

UIPv6Bytes bytesOf(std::initializer_list<std::uint8_t> leading)
{
    // Value-initialised, so bytes past the given leading ones stay zero; bytesOf({0xFD}) has only
    // its first byte set.
    UIPv6Bytes b{};
    std::copy(leading.begin(), leading.end(), b.begin());
    return b;
}

// Every test runs with its own log so raised exceptions do not reach the process log.
class UIPAddressTest : public ::testing::Test {
protected:
    // Constructed before and destroyed after each test body; lines() reads what was logged in
    // between and log().clear() empties it.
    testsupport::ScopedLogCapture m_log;
};

// ---- IPv4 text ----------------------------------------------------------------------------

TEST_F(UIPAddressTest, ParseIPv4Accepts)
{
    struct Case {
        std::u16string_view text;
        std::uint32_t want;
    } cases[] = {
        {u"192.168.1.1", 0xC0A80101},
        {u"192.168.1.1 ", 0xC0A80101},          // a trailing blank converts no fifth field
        {u"192.168.1.1\t\r\n", 0xC0A80101},
        {u" 192. 168.\t1. 1", 0xC0A80101},      // blanks before a number are skipped
        {u"0.0.0.0", 0},
        {u"255.255.255.255", 0xFFFFFFFF},
        {u"010.001.000.009", 0x0A010009},       // decimal, never octal
        {u"1.2.3.4\u00a0", 0x01020304},
    };
    for (const Case& c : cases) {
        bool ok = false;
        EXPECT_EQ(parseIPv4(c.text, ok), c.want) << u8(c.text);
        EXPECT_TRUE(ok) << u8(c.text);
    }
}

TEST_F(UIPAddressTest, ParseIPv4RejectsAndLeavesOkAlone)
{
    // Covers wrong field counts, out-of-range or overlong fields, signs, hex, other separators,
    // trailing non-blank text and non-ASCII digits; each must return 0.
    const std::u16string_view cases[] = {
        u"",
        u"   ",
        u"192.168.1.1x",
        u"192.168.1.1 x",
        u"192.168.1",             // three numbers
        u"256.1.1.1",             // first number out of range
        u"1.2.3.256",
        u"999.1.1.1",
        u"1.2.3.4.5",
        u"1 .2.3.4",              // a literal dot must follow at once
        u"1.2.3.",
        u".1.2.3",
        u"1..2.3",
        u"1234.1.1.1",            // the width stops at three digits
        u"1.2.3.1234",            // the fourth digit would be a fifth field
        u"0001.2.3.4",
        u"+1.2.3.4",              // no signs in octets
        u"-1.2.3.4",
        u"1.2.3.-0",
        u"1.2.+3.4",
        u"0x1.2.3.4",
        u"1,2,3,4",
        u"1.2.3.4/8",
        u"\uff11.2.3.4",          // a full-width digit is not a digit
        std::u16string_view(u"1.2.3.4\0", 8),  // an embedded NUL is text, not the end
    };
    for (const std::u16string_view text : cases) {
        bool ok = false;
        EXPECT_EQ(parseIPv4(text, ok), 0u) << u8(text);
        EXPECT_FALSE(ok) << u8(text);
        bool earlier = true;  // a failure never clears what the caller holds
        parseIPv4(text, earlier);
        EXPECT_TRUE(earlier) << u8(text);
    }
    bool ok = false;
    // A null pointer is rejected like bad text: the result is 0 and ok stays false.
    EXPECT_EQ(parseIPv4(static_cast<const char16_t*>(nullptr), ok), 0u);
    EXPECT_FALSE(ok);
}

TEST_F(UIPAddressTest, IPv4PrintsDottedAndRoundTrips)
{
    // ipv4ToString and UIPv4Address::toString print the same dotted form, and parse reads it back
    // to the value, for both extremes and a value with only the top bit set.
    struct Case {
        std::uint32_t value;
        const char* text;
    } cases[] = {
        {0, "0.0.0.0"},
        {0xFFFFFFFF, "255.255.255.255"},
        {0xC0A80101, "192.168.1.1"},
        {0x0A000001, "10.0.0.1"},
        {0x80000000, "128.0.0.0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(u8(ipv4ToString(c.value)), c.text);
        EXPECT_EQ(u8(UIPv4Address(c.value).toString()), c.text);
        EXPECT_EQ(UIPv4Address::parse(UIPv4Address(c.value).toString()).value(), c.value);
    }
}

TEST_F(UIPAddressTest, IPv4AddressParseRaisesInvalidValueWithText)
{
    // Trailing blanks are accepted as in parseIPv4, whereas trailing text, too few fields, an
    // out-of-range field and empty text each raise with the text appended to the message.
    EXPECT_EQ(UIPv4Address::parse(u"192.168.1.1 ").value(), 0xC0A80101u);
    const std::u16string_view bad[] = {u"192.168.1.1x", u"192.168.1", u"256.168.1.1", u""};
    for (const std::u16string_view text : bad)
        expectRaised(raisedBy([&] { UIPv4Address::parse(UString(text)); }), "UIPv4Address::parse()",
                     "EXCEPTION - invalid value, " + u8(text));
}

TEST_F(UIPAddressTest, RaisedExceptionIsLoggedAtItsSource)
{
    // The raise itself writes a log line that starts with "1, \UIPv4Address, " and ends with the
    // function, the code in hex and the message. rfind(prefix, 0) == 0 is a starts-with test.
    raisedBy([] { UIPv4Address::parse(u"10.0.0"); });
    bool found = false;
    for (const std::string& line : m_log.lines())
        found = found || (line.rfind("1, \\UIPv4Address, ", 0) == 0 &&
                          line.find(", UIPv4Address::parse(), (0xffffffff) EXCEPTION - invalid value, 10.0.0\n") !=
                              std::string::npos);
    EXPECT_TRUE(found);
}

// ---- IPv4 netmask -------------------------------------------------------------------------

TEST_F(UIPAddressTest, IPv4NetmaskParseAccepts)
{
    // A netmask is either a prefix length of at most two characters, where a sign or leading zero
    // counts toward that width, or a dotted mask whose ones run unbroken from the top bit.
    struct Case {
        std::u16string_view text;
        std::uint32_t want;
    } cases[] = {
        {u"24", 0xFFFFFF00},
        {u" 24\t", 0xFFFFFF00},   // trimmed first
        {u"0", 0},
        {u"1", 0x80000000},
        {u"08", 0xFF000000},
        {u"+8", 0xFF000000},      // the prefix is read like "%2d"
        {u"32", 0xFFFFFFFF},
        {u"255.255.255.0", 0xFFFFFF00},
        {u"255.0.0.0", 0xFF000000},
        {u"0.0.0.0", 0},          // the contiguity test must wrap in 32 bits
        {u"255.255.255.255", 0xFFFFFFFF},
        {u"255.255.255.254", 0xFFFFFFFE},
        {u"128.0.0.0", 0x80000000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UIPv4Netmask::parse(UString(c.text)).value(), c.want) << u8(c.text);
}

TEST_F(UIPAddressTest, IPv4NetmaskParseRejects)
{
    // The raising function shows which stage failed: text that is neither a two-character prefix
    // nor a contiguous dotted mask fails in parse, a well-formed prefix above 32 fails in
    // fromCiscoValue, and "-1" fails converting to a byte in IntToBYTE().
    struct Case {
        std::u16string_view text;
        const char* function;
        std::string message;
    } cases[] = {
        {u"255.0.255.0", "UIPv4Netmask::parse()", "EXCEPTION - invalid value, 255.0.255.0"},
        {u"0.0.0.255", "UIPv4Netmask::parse()", "EXCEPTION - invalid value, 0.0.0.255"},
        {u"255.255.255.1", "UIPv4Netmask::parse()", "EXCEPTION - invalid value, 255.255.255.1"},
        {u"127.255.255.255", "UIPv4Netmask::parse()", "EXCEPTION - invalid value, 127.255.255.255"},
        {u"100", "UIPv4Netmask::parse()", "EXCEPTION - invalid value, 100"},  // three digits
        {u"024", "UIPv4Netmask::parse()", "EXCEPTION - invalid value, 024"},
        {u"-12", "UIPv4Netmask::parse()", "EXCEPTION - invalid value, -12"},
        {u"2 4", "UIPv4Netmask::parse()", "EXCEPTION - invalid value, 2 4"},
        {u"24x", "UIPv4Netmask::parse()", "EXCEPTION - invalid value, 24x"},
        {u"255.255.255", "UIPv4Netmask::parse()", "EXCEPTION - invalid value, 255.255.255"},
        {u"", "UIPv4Netmask::parse()", "EXCEPTION - invalid value, "},
        {u"33", "UIPv4Netmask::fromCiscoValue", "EXCEPTION - invalid value, 33"},
        {u"99", "UIPv4Netmask::fromCiscoValue", "EXCEPTION - invalid value, 99"},
        {u"-1", "IntToBYTE()", "EXCEPTION - input value is negative, -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(u8(c.text));
        expectRaised(raisedBy([&] { UIPv4Netmask::parse(UString(c.text)); }), c.function, c.message);
    }
}

TEST_F(UIPAddressTest, IPv4CiscoValueRoundTripsForEveryLength)
{
    for (unsigned int n = 0; n <= 32; ++n) {
        const UIPv4Netmask mask = UIPv4Netmask::fromCiscoValue(n);
        // Computed in 64 bits because a 32-bit shift by 32 is undefined: n = 24 gives (2^24 − 1)
        // << 8 = 0xFFFFFF00, n = 0 gives 0 << 32 = 0 and n = 32 gives 0xFFFFFFFF.
        const std::uint64_t want = ((std::uint64_t{1} << n) - 1) << (32 - n);
        EXPECT_EQ(mask.value(), want) << n;
        EXPECT_EQ(mask.asCiscoValue(), n);
        // Both printed forms, the dotted mask and the bare prefix, must parse back to the same
        // mask.
        EXPECT_EQ(UIPv4Netmask::parse(mask.toString()), mask) << n;
        EXPECT_EQ(UIPv4Netmask::parse(UFormat(u"%u", n)), mask) << n;
    }
    EXPECT_EQ(UIPv4Netmask::parse(u"255.255.255.0").asCiscoValue(), 24u);
    EXPECT_EQ(UIPv4Netmask::parse(u"0.0.0.0").asCiscoValue(), 0u);
    expectRaised(raisedBy([] { UIPv4Netmask::fromCiscoValue(33); }), "UIPv4Netmask::fromCiscoValue",
                 "EXCEPTION - invalid value, 33");
}

TEST_F(UIPAddressTest, IPv4AsCiscoValueRaisesForNonContiguousMask)
{
    // asCiscoValue accepts only masks whose ones run unbroken from the top bit; a gap, a missing
    // top bit or a lone low bit raises with the dotted text.
    struct Case {
        std::uint32_t value;
        const char* text;
    } cases[] = {
        {0xFF00FF00, "255.0.255.0"},
        {0x7FFFFFFF, "127.255.255.255"},
        {0x00000001, "0.0.0.1"},
    };
    for (const Case& c : cases)
        expectRaised(raisedBy([&] { UIPv4Netmask(c.value).asCiscoValue(); }), "UIPv4Netmask::asCiscoValue()",
                     std::string("EXCEPTION - invalid value, ") + c.text);
}

// ---- IPv6 text ----------------------------------------------------------------------------

TEST_F(UIPAddressTest, IPv6AddressParseAccepts)
{
    // Expanded IPv6 text is exactly eight colon-separated groups of one to four hex digits in
    // either case. Blanks before a group and trailing whitespace are allowed, and each group is
    // stored big-endian, so "1:2:..." gives bytes 00 01 00 02 and so on.
    const UIPv6Bytes fe80one = bytesOf({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01});
    const UIPv6Bytes counting = bytesOf({0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8});
    struct Case {
        std::u16string_view text;
        UIPv6Bytes want;
    } cases[] = {
        {u"fe80:0000:0000:0000:0000:0000:0000:0001", fe80one},
        {u"fe80:0:0:0:0:0:0:1", fe80one},
        {u"FE80:0:0:0:0:0:0:1", fe80one},
        {u"1:2:3:4:5:6:7:8", counting},
        {u"1:2:3:4:5:6:7:8 ", counting},
        {u" 1: 2:\t3:4:5:6:7:8\n", counting},
        {u"0001:0002:0003:0004:0005:0006:0007:0008", counting},
        {u"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", bytesOf({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
        {u"1234:5678:9abc:def0:0:0:0:0", bytesOf({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0})},
    };
    for (const Case& c : cases)
        EXPECT_EQ(UIPv6AddressExpanded::parse(UString(c.text)).bytes(), c.want) << u8(c.text);
}

TEST_F(UIPAddressTest, IPv6AddressParseRejects)
{
    // The expanded parser accepts no gap shorthand, prefix, sign, 0x, fifth digit or dotted IPv4
    // form; each failure raises with the whole text.
    const std::u16string_view cases[] = {
        u"",
        u"1:2:3:4:5:6:7",
        u"1:2:3:4:5:6:7:8:9",
        u"1:2:3:4:5:6:7:8x",
        u"1:2:3:4:5:6:7:8/64",
        u"12345:2:3:4:5:6:7:8",   // the width stops at four digits
        u"1:2:3:4:5:6:7:12345",
        u"g:2:3:4:5:6:7:8",
        u"-1:2:3:4:5:6:7:8",      // no signs in groups
        u"1:+2:3:4:5:6:7:8",
        u"0x1:2:3:4:5:6:7:8",     // no "0x" prefix
        u"1:2:3:4:5:6:7:0x8",
        u"1::2",
        u"1 :2:3:4:5:6:7:8",
        u"1:2:3:4:5:6:7:",
        u"1.2.3.4",
    };
    for (const std::u16string_view text : cases)
        expectRaised(raisedBy([&] { UIPv6AddressExpanded::parse(UString(text)); }), "UIPv6AddressExpanded::parse()",
                     "EXCEPTION - invalid value, " + u8(text));
}

TEST_F(UIPAddressTest, IPv6PrintsEightGroupsAndRoundTrips)
{
    // Printing always writes eight groups of four lower-case digits, padding each with zeros, so
    // the output parses back to the same bytes.
    struct Case {
        UIPv6Bytes bytes;
        const char* text;
    } cases[] = {
        {UIPv6Bytes{}, "0000:0000:0000:0000:0000:0000:0000:0000"},
        {bytesOf({0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x0A, 0xBC, 0, 0, 0, 0, 0x10, 0x01}),
         "fe80:0000:0000:0000:0abc:0000:0000:1001"},
        {bytesOf({0x20, 0x01, 0x0D, 0xB8, 0xFF, 0xFF, 0x7F, 0x0E}), "2001:0db8:ffff:7f0e:0000:0000:0000:0000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(u8(ipv6ToString(c.bytes)), c.text);
        EXPECT_EQ(u8(UIPv6AddressExpanded(c.bytes).toString()), c.text);
        EXPECT_EQ(UIPv6AddressExpanded::parse(UIPv6AddressExpanded(c.bytes).toString()).bytes(), c.bytes);
    }
}

TEST_F(UIPAddressTest, ExpandFillsTheGapToEightGroups)
{
    // Expand replaces the single "::" with as many "0000" groups as bring the count to eight, but
    // leaves the written groups as they are, so "fe80::1" keeps its last group as "1". The result
    // is valid input to UIPv6AddressExpanded::parse, which pads on printing, as the final check
    // shows.
    struct Case {
        std::u16string_view text;
        const char* want;
    } cases[] = {
        {u"fe80::1", "fe80:0000:0000:0000:0000:0000:0000:1"},
        {u"::1", "0000:0000:0000:0000:0000:0000:0000:1"},
        {u"fe80::", "fe80:0000:0000:0000:0000:0000:0000:0000"},
        {u"::", "0000:0000:0000:0000:0000:0000:0000:0000"},
        {u"1:2::7:8", "1:2:0000:0000:0000:0000:7:8"},
        {u"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0000"},
        {u"::2:3:4:5:6:7:8", "0000:2:3:4:5:6:7:8"},
        {u"8000::", "8000:0000:0000:0000:0000:0000:0000:0000"},
        {u"ffff:ffff::", "ffff:ffff:0000:0000:0000:0000:0000:0000"},
    };
    for (const Case& c : cases) {
        const UString expanded = UIPv6Address::Expand(UString(c.text));
        EXPECT_EQ(u8(expanded), c.want);
        EXPECT_NO_THROW(UIPv6AddressExpanded::parse(expanded)) << c.want;
    }
    EXPECT_EQ(u8(UIPv6AddressExpanded::parse(UIPv6Address::Expand(u"fe80::1")).toString()),
              "fe80:0000:0000:0000:0000:0000:0000:0001");
}

TEST_F(UIPAddressTest, ExpandLeavesTextWithoutGapUnchanged)
{
    // Without "::" Expand returns its input unchanged and does not validate it, so even
    // non-address text passes through.
    const std::u16string_view cases[] = {u"1:2:3:4:5:6:7:8", u"fe80:0:0:0:0:0:0:1", u"not an address", u"", u"1:2"};
    for (const std::u16string_view text : cases)
        EXPECT_EQ(u8(UIPv6Address::Expand(UString(text))), u8(text));
}

TEST_F(UIPAddressTest, ExpandRejectsTooManyGroupsAndSecondGap)
{
    // Raised when the written groups already number eight beside a gap, or when the colons do not
    // form a single gap.
    const std::u16string_view cases[] = {
        u"1:2:3:4:5:6:7::8",   // eight groups beside the gap
        u"1:2:3:4:5:6:7:8::",
        u"::1:2:3:4:5:6:7:8",
        u"1::2::3",            // two gaps
        u"1:::2",
        u":::",
    };
    for (const std::u16string_view text : cases)
        expectRaised(raisedBy([&] { UIPv6Address::Expand(UString(text)); }), "UIPv6Address::Expand",
                     "EXCEPTION - invalid value, " + u8(text));
}

// ---- IPv6 netmask and mask2plen -----------------------------------------------------------

TEST_F(UIPAddressTest, IPv6NetmaskParseAccepts)
{
    // Unlike the IPv4 mask, the prefix may take up to three characters, so "008" and "128" are
    // read. Otherwise the mask is eight groups whose ones run unbroken from the top, and every
    // form must equal fromCiscoValue of the same length.
    struct Case {
        std::u16string_view text;
        unsigned int prefix;
    } cases[] = {
        {u"64", 64},
        {u" 64 ", 64},
        {u"+64", 64},
        {u"008", 8},
        {u"0", 0},
        {u"1", 1},
        {u"128", 128},
        {u"ffff:ffff:ffff:ffff:0:0:0:0", 64},
        {u"ffff:ff80:0000:0000:0000:0000:0000:0000", 25},
        {u"fffe:0:0:0:0:0:0:0", 15},
        {u"0:0:0:0:0:0:0:0", 0},
        {u"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128},
    };
    for (const Case& c : cases) {
        const UIPv6NetmaskExpanded mask = UIPv6NetmaskExpanded::parse(UString(c.text));
        EXPECT_EQ(mask, UIPv6NetmaskExpanded::fromCiscoValue(c.prefix)) << u8(c.text);
        EXPECT_EQ(mask.asCiscoValue(), c.prefix) << u8(c.text);
    }
}

TEST_F(UIPAddressTest, IPv6NetmaskParseRejects)
{
    // The stage that raises depends on the text: a prefix from 129 to 255 fails the range check in
    // fromCiscoValue, 256 and -1 fail converting to a byte, text not usable as a prefix falls
    // through to the address parser, and a well-formed but non-contiguous mask fails in
    // UIPv6NetmaskExpanded::parse.
    struct Case {
        std::u16string_view text;
        const char* function;
        std::string message;
    } cases[] = {
        {u"129", "UIPv6NetmaskExpanded::fromCiscoValue", "EXCEPTION - invalid value, 129"},
        {u"255", "UIPv6NetmaskExpanded::fromCiscoValue", "EXCEPTION - invalid value, 255"},
        {u"256", "IntToBYTE()", "EXCEPTION - input value is greater then BYTE_MAX, 256"},
        {u"-1", "IntToBYTE()", "EXCEPTION - input value is negative, -1"},
        {u"1280", "UIPv6AddressExpanded::parse()", "EXCEPTION - invalid value, 1280"},  // four digits
        {u"64x", "UIPv6AddressExpanded::parse()", "EXCEPTION - invalid value, 64x"},
        {u"", "UIPv6AddressExpanded::parse()", "EXCEPTION - invalid value, "},
        {u"ffff:0:ffff:0:0:0:0:0", "UIPv6NetmaskExpanded::parse()",
         "EXCEPTION - invalid value, ffff:0:ffff:0:0:0:0:0"},
        {u"ff81:0:0:0:0:0:0:0", "UIPv6NetmaskExpanded::parse()", "EXCEPTION - invalid value, ff81:0:0:0:0:0:0:0"},
        {u"ff00:0:0:0:0:0:0:1", "UIPv6NetmaskExpanded::parse()", "EXCEPTION - invalid value, ff00:0:0:0:0:0:0:1"},
        {u"7fff:0:0:0:0:0:0:0", "UIPv6NetmaskExpanded::parse()", "EXCEPTION - invalid value, 7fff:0:0:0:0:0:0:0"},
        {u"0:ffff:0:0:0:0:0:0", "UIPv6NetmaskExpanded::parse()", "EXCEPTION - invalid value, 0:ffff:0:0:0:0:0:0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(u8(c.text));
        expectRaised(raisedBy([&] { UIPv6NetmaskExpanded::parse(UString(c.text)); }), c.function, c.message);
    }
}

TEST_F(UIPAddressTest, IPv6CiscoValueRoundTripsForEveryLength)
{
    for (unsigned int n = 0; n <= 128; ++n) {
        const UIPv6NetmaskExpanded mask = UIPv6NetmaskExpanded::fromCiscoValue(n);
        // Bit i of the mask is bit 7 − i % 8 of byte i / 8, most significant first; bit 9 is byte
        // 1 shifted right by 6. Bits below n must be one and the rest zero.
        for (unsigned int bit = 0; bit < 128; ++bit)
            ASSERT_EQ((mask.bytes()[bit / 8] >> (7 - bit % 8)) & 1, bit < n ? 1 : 0) << n << " bit " << bit;
        EXPECT_EQ(mask.asCiscoValue(), n);
        EXPECT_EQ(UIPv6NetmaskExpanded::parse(mask.toString()), mask) << n;
    }
    expectRaised(raisedBy([] { UIPv6NetmaskExpanded::fromCiscoValue(129); }), "UIPv6NetmaskExpanded::fromCiscoValue",
                 "EXCEPTION - invalid value, 129");
}

TEST_F(UIPAddressTest, Mask2plenSumsLeadingOnes)
{
    // mask2plen adds up leading one bits byte by byte: 0xFF, 0xFF, 0x80 gives 8 + 8 + 1 = 17.
    // Every single-byte value with contiguous leading ones is listed.
    struct Case {
        UIPv6Bytes mask;
        int want;
    } cases[] = {
        {bytesOf({0xFF, 0xFF, 0x80}), 17},
        {UIPv6Bytes{}, 0},
        {bytesOf({0x80}), 1},
        {bytesOf({0xC0}), 2},
        {bytesOf({0xE0}), 3},
        {bytesOf({0xF0}), 4},
        {bytesOf({0xF8}), 5},
        {bytesOf({0xFC}), 6},
        {bytesOf({0xFE}), 7},
        {bytesOf({0xFF}), 8},
        {bytesOf({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}), 127},
    };
    for (const Case& c : cases) {
        int length = -1;
        EXPECT_TRUE(mask2plen(&c.mask, &length)) << c.want;
        EXPECT_EQ(length, c.want);
    }
    // A successful call logs nothing.
    EXPECT_TRUE(m_log.lines().empty());
}

TEST_F(UIPAddressTest, Mask2plenFailsWithLogLine)
{
    // A byte with a one bit after a zero bit, or any non-zero byte after the mask has ended, fails
    // and is logged with its decimal value; 0x00 followed by 0xFF reports 255.
    struct Case {
        UIPv6Bytes mask;
        const char* logEnd;
    } cases[] = {
        {bytesOf({0xFF, 0xFF, 0x81}), ", mask2plen, Invalid byte, 129\n"},
        {bytesOf({0x01}), ", mask2plen, Invalid byte, 1\n"},
        {bytesOf({0x00, 0xFF}), ", mask2plen, Invalid byte, 255\n"},  // ones after a zero bit
        {bytesOf({0xFF, 0xF0, 0x00, 0x80}), ", mask2plen, Invalid byte, 128\n"},
    };
    for (const Case& c : cases) {
        m_log.log().clear();
        int length = -7;
        EXPECT_FALSE(mask2plen(&c.mask, &length)) << c.logEnd;
        // On failure the output stays as the caller left it.
        EXPECT_EQ(length, -7);
        const auto lines = m_log.lines();
        ASSERT_EQ(lines.size(), 1u) << c.logEnd;
        // Each failure writes exactly one log line, starting with "1, \UIPAddress, ".
        EXPECT_EQ(lines[0].rfind("1, \\UIPAddress, ", 0), 0u) << lines[0];
        EXPECT_TRUE(lines[0].ends_with(c.logEnd)) << lines[0];
    }

    m_log.log().clear();
    const UIPv6Bytes mask{};
    int length = -7;
    // A null mask and a null length each fail without writing and each log one Invalid parameter
    // line, hence two lines.
    EXPECT_FALSE(mask2plen(nullptr, &length));
    EXPECT_FALSE(mask2plen(&mask, nullptr));
    EXPECT_EQ(length, -7);
    const auto lines = m_log.lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const std::string& line : lines)
        EXPECT_TRUE(line.rfind("1, \\UIPAddress, ", 0) == 0 && line.ends_with(", mask2plen, Invalid parameter\n"))
            << line;
}

TEST_F(UIPAddressTest, Mask2plenLogsAtErrorPriority)
{
    // A nested capture at level 1; the failure line still reaches it, which shows mask2plen logs
    // at error priority.
    testsupport::ScopedLogCapture quiet(1);  // the lowest level: only errors pass
    const UIPv6Bytes mask = bytesOf({0x01});
    int length = 0;
    EXPECT_FALSE(mask2plen(&mask, &length));
    EXPECT_TRUE(quiet.contains("mask2plen, Invalid byte, 1\n"));
}

TEST_F(UIPAddressTest, IPv6AsCiscoValueRaisesWhenMask2plenFails)
{
    // asCiscoValue turns a mask2plen failure into a raise with a fixed message that does not
    // include the mask.
    const UIPv6Bytes bad[] = {bytesOf({0x81}), bytesOf({0xF0, 0x0F})};
    for (const UIPv6Bytes& mask : bad)
        expectRaised(raisedBy([&] { UIPv6NetmaskExpanded(mask).asCiscoValue(); }),
                     "UIPv6NetmaskExpanded::asCiscoValue()", "EXCEPTION - mask2plen() failed");
}

// ---- Subnets ------------------------------------------------------------------------------

TEST_F(UIPAddressTest, SubnetParsesEitherFamily)
{
    using F = UIPvXSubnet::Family;
    // A subnet is an address and a mask split at "/", each trimmed, with the family chosen by the
    // caller. The mask may be a prefix or a full mask, IPv6 text may use "::", and toString prints
    // the expanded address with the prefix length.
    struct Case {
        std::u16string_view text;
        F family;
        const char* address;
        const char* mask;
        unsigned int prefix;
    } cases[] = {
        {u"10.0.0.0/8", F::IPv4, "10.0.0.0", "255.0.0.0", 8},
        {u"10.0.0.0/255.0.0.0", F::IPv4, "10.0.0.0", "255.0.0.0", 8},
        {u"128.0.0.0/1", F::IPv4, "128.0.0.0", "128.0.0.0", 1},
        {u"0.0.0.0/1", F::IPv4, "0.0.0.0", "128.0.0.0", 1},
        {u" 192.168.1.0 / 24 ", F::IPv4, "192.168.1.0", "255.255.255.0", 24},
        {u"10.1.2.3/32", F::IPv4, "10.1.2.3", "255.255.255.255", 32},
        {u"0.0.0.0/0", F::IPv4, "0.0.0.0", "0.0.0.0", 0},
        {u"::/1", F::IPv6, "0000:0000:0000:0000:0000:0000:0000:0000", "8000:0000:0000:0000:0000:0000:0000:0000", 1},
        {u"8000::/1", F::IPv6, "8000:0000:0000:0000:0000:0000:0000:0000", "8000:0000:0000:0000:0000:0000:0000:0000",
         1},
        {u"fe80::/10", F::IPv6, "fe80:0000:0000:0000:0000:0000:0000:0000", "ffc0:0000:0000:0000:0000:0000:0000:0000",
         10},
        {u"2001:db8::1/ffff:ffff::", F::IPv6, "2001:0db8:0000:0000:0000:0000:0000:0001",
         "ffff:ffff:0000:0000:0000:0000:0000:0000", 32},
        {u"::1/128", F::IPv6, "0000:0000:0000:0000:0000:0000:0000:0001", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
         128},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(u8(c.text));
        const UIPvXSubnet subnet = UIPvXSubnet::parse(UString(c.text), c.family);
        EXPECT_EQ(subnet.family(), c.family);
        EXPECT_EQ(u8(subnet.addressText()), c.address);
        EXPECT_EQ(u8(subnet.maskText()), c.mask);
        EXPECT_EQ(subnet.prefixLength(), c.prefix);
        EXPECT_EQ(u8(subnet.toString()), std::string(c.address) + "/" + std::to_string(c.prefix));
        // The printed form reads back to the same subnet.
        EXPECT_EQ(UIPvXSubnet::parse(subnet.toString(), c.family), subnet);
    }
}

TEST_F(UIPAddressTest, SubnetRejects)
{
    using F = UIPvXSubnet::Family;
    // Without exactly one "/" and a non-empty address, the subnet parser raises itself; otherwise
    // the part parser of the requested family raises, so IPv6 text under IPv4 fails in
    // UIPv4Address::parse. The last case's message holds the filled-in "0000" groups, so the mask
    // passes through Expand before the netmask parser.
    struct Case {
        std::u16string_view text;
        F family;
        const char* function;
        std::string message;
    } cases[] = {
        {u"10.0.0.0", F::IPv4, "UIPvXSubnet::parse()", "EXCEPTION - invalid subnet, 10.0.0.0"},
        {u"10.0.0.0/8/8", F::IPv4, "UIPvXSubnet::parse()", "EXCEPTION - invalid subnet, 10.0.0.0/8/8"},
        {u"/8", F::IPv4, "UIPvXSubnet::parse()", "EXCEPTION - invalid subnet, /8"},
        {u"", F::IPv4, "UIPvXSubnet::parse()", "EXCEPTION - invalid subnet, "},
        {u"fe80::1", F::IPv6, "UIPvXSubnet::parse()", "EXCEPTION - invalid subnet, fe80::1"},
        {u"10.0.0.256/8", F::IPv4, "UIPv4Address::parse()", "EXCEPTION - invalid value, 10.0.0.256"},
        {u"10.0.0.0/33", F::IPv4, "UIPv4Netmask::fromCiscoValue", "EXCEPTION - invalid value, 33"},
        {u"10.0.0.0/255.0.255.0", F::IPv4, "UIPv4Netmask::parse()", "EXCEPTION - invalid value, 255.0.255.0"},
        {u"fe80::/64", F::IPv4, "UIPv4Address::parse()", "EXCEPTION - invalid value, fe80::"},
        {u"10.0.0.0/8", F::IPv6, "UIPv6AddressExpanded::parse()", "EXCEPTION - invalid value, 10.0.0.0"},
        {u"1::2::3/64", F::IPv6, "UIPv6Address::Expand", "EXCEPTION - invalid value, 1::2::3"},
        {u"fe80::/129", F::IPv6, "UIPv6NetmaskExpanded::fromCiscoValue", "EXCEPTION - invalid value, 129"},
        {u"fe80::/ffff:0:ffff::", F::IPv6, "UIPv6NetmaskExpanded::parse()",
         "EXCEPTION - invalid value, ffff:0:ffff:0000:0000:0000:0000:0000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(u8(c.text));
        expectRaised(raisedBy([&] { UIPvXSubnet::parse(UString(c.text), c.family); }), c.function, c.message);
    }
}

TEST_F(UIPAddressTest, SubnetGivesTypedPartsOfItsOwnFamilyOnly)
{
    // The typed getters return parts of the subnet's own family only; asking for the other family
    // raises with the subnet printed as address and dotted mask.
    const UIPvXSubnet v4 = UIPvXSubnet::parse(u"172.16.0.0/12", UIPvXSubnet::Family::IPv4);
    EXPECT_TRUE(v4.isIPv4());
    EXPECT_EQ(v4.ipv4Address(), UIPv4Address(0xAC100000));
    EXPECT_EQ(v4.ipv4Netmask(), UIPv4Netmask(0xFFF00000));
    expectRaised(raisedBy([&] { v4.ipv6Address(); }), "UIPvXSubnet::ipv6Address()",
                 "EXCEPTION - invalid subnet, 172.16.0.0/255.240.0.0");
    expectRaised(raisedBy([&] { v4.ipv6Netmask(); }), "UIPvXSubnet::ipv6Netmask()",
                 "EXCEPTION - invalid subnet, 172.16.0.0/255.240.0.0");

    const UIPvXSubnet v6 = UIPvXSubnet::parse(u"fd00::/8", UIPvXSubnet::Family::IPv6);
    EXPECT_FALSE(v6.isIPv4());
    EXPECT_EQ(v6.ipv6Address().bytes(), bytesOf({0xFD}));
    EXPECT_EQ(v6.ipv6Netmask(), UIPv6NetmaskExpanded::fromCiscoValue(8));
    EXPECT_EQ(raisedBy([&] { v6.ipv4Address(); }).function, "UIPvXSubnet::ipv4Address()");
    EXPECT_EQ(raisedBy([&] { v6.ipv4Netmask(); }).function, "UIPvXSubnet::ipv4Netmask()");

    // A default-constructed subnet prints as the IPv4 all-zero network with prefix 0.
    const UIPvXSubnet byDefault;
    EXPECT_EQ(u8(byDefault.toString()), "0.0.0.0/0");
}

} // namespace
