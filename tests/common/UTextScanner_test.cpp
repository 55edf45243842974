/*
 * Tests UTextScanner, which reads scanf-style numeric fields from a UTF-16 view and keeps its
 * position between calls. readDecimal and readHex skip leading blanks, wide ones included, then
 * read at most the given width of ASCII digits; a sign is allowed only for decimal and only when
 * asked for. literal matches the very next character without skipping blanks, and onlyBlanksLeft
 * tells whether anything but blanks remains after the position.
 */
#include "UTextScanner.h"
#include "Utf.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs "%<width>d" then the trailing-text test; "-" marks a failed read.
std::string decimal(std::u16string_view text, int width, bool allowSign)
{
    UTextScanner scan(text);
    int value = 0;
    if (!scan.readDecimal(width, allowSign, value))
        return "-";
    // "+rest" marks text other than blanks left after the field; for example, "123" at width 2
    // gives "12+rest".
    return std::to_string(value) + (scan.onlyBlanksLeft() ? "" : "+rest");
}

std::string hex(std::u16string_view text, int width)
{
    UTextScanner scan(text);
    std::uint32_t value = 0;
    if (!scan.readHex(width, value))
        return "-";
    return std::to_string(value) + (scan.onlyBlanksLeft() ? "" : "+rest");
}

TEST(UTextScanner, DecimalFieldLikeScanf)
{
    struct Case {
        std::u16string_view text;
        int width;
        bool allowSign;
        const char* want;
    } cases[] = {
        {u"7", 2, false, "7"},
        {u"42", 2, false, "42"},
        {u"123", 2, false, "12+rest"},      // the width stops the digits
        {u"  \t42  ", 2, false, "42"},      // blanks before do not count against the width
        {u"\u00a042", 2, false, "42"},      // wide blanks too
        {u"007", 3, false, "7"},            // decimal, never octal
        {u"+8", 2, true, "8"},
        {u"-1", 2, true, "-1"},
        {u"-12", 2, true, "-1+rest"},       // the sign counts against the width
        {u"+8", 2, false, "-"},
        {u"-1", 3, false, "-"},
        {u"-", 2, true, "-"},
        {u"+ 5", 2, true, "-"},
        {u"", 2, false, "-"},
        {u"   ", 2, false, "-"},
        {u"x1", 2, false, "-"},
        {u"1x", 2, false, "1+rest"},
        {u"\uff11", 2, false, "-"},         // only ASCII digits
        {u"999999999", 9, false, "999999999"},
        {u"5", 0, false, "-"},              // widths outside 1..9 are refused
        {u"5", 10, false, "-"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decimal(c.text, c.width, c.allowSign), c.want) << u8(c.text);
}

// Results are printed in decimal: fe80 is 65152, and at width 4 "12345" stops at 0x1234, which is
// 4660; a width of 8 is accepted but 9 is refused.
TEST(UTextScanner, HexFieldWithoutSignOrPrefix)
{
    struct Case {
        std::u16string_view text;
        int width;
        const char* want;
    } cases[] = {
        {u"fe80", 4, "65152"},
        {u"FE80", 4, "65152"},
        {u"aBc", 4, "2748"},
        {u"12345", 4, "4660+rest"},
        {u" 1", 4, "1"},
        {u"0x12", 4, "0+rest"},  // no "0x" prefix: the x is left over
        {u"-1", 4, "-"},
        {u"+1", 4, "-"},
        {u"g", 4, "-"},
        {u"", 4, "-"},
        {u"ffffffff", 8, "4294967295"},
        {u"1", 9, "-"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hex(c.text, c.width), c.want) << u8(c.text);
}

TEST(UTextScanner, LiteralMustStandNext)
{
    // The reads skip the blank before 2 but literal does not, so the second dot fails with text
    // left over.
    UTextScanner scan(u"1. 2 .3");
    int v = 0;
    EXPECT_TRUE(scan.readDecimal(3, false, v));
    EXPECT_TRUE(scan.literal(u'.'));
    EXPECT_TRUE(scan.readDecimal(3, false, v));
    EXPECT_EQ(v, 2);
    EXPECT_FALSE(scan.literal(u'.'));  // a blank stands before it
    EXPECT_FALSE(scan.onlyBlanksLeft());
}

TEST(UTextScanner, EmbeddedNulIsTextNotEnd)
{
    // The length is passed so the NUL stays in the text; the scanner goes by the view's length, so
    // the NUL counts as text left after the 5.
    const std::u16string text(u"5\0x", 3);
    UTextScanner scan(text);
    int v = 0;
    ASSERT_TRUE(scan.readDecimal(2, false, v));
    EXPECT_FALSE(scan.onlyBlanksLeft());
}

} // namespace
