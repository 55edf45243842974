// The one UTF-8 <-> UTF-16 codec: lenient decoding (one U+FFFD per broken sequence), strict
// decoding for stored text, and the encoder's handling of lone surrogates.

#include "platform/TextUtf.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::text;

// Per the expected values, toUtf16 puts one U+FFFD for a broken sequence and resumes at the next
// byte; the truncated case keeps the following "b". The overlong two-byte form gives one
// replacement per byte, and each other broken form gives exactly one.
TEST(TextUtf, DecodesWellFormedAndReplacesEachBrokenSequenceOnce)
{
    struct Case {
        const char* name;
        std::string_view in;
        std::u16string lenient;
        bool wellFormed;
    };
    const Case cases[] = {
        {"ascii", "abc", u"abc", true},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", u"\u00e9\u20ac\U0001F600", true},
        {"truncated three-byte sequence", "a\xe2\x82" "b", u"a\uFFFDb", false},
        {"truncated at the end", "a\xf0\x9f\x98", u"a\uFFFD", false},
        {"overlong two-byte form", "\xc0\xaf", u"\uFFFD\uFFFD", false},
        {"overlong three-byte form", "\xe0\x80\xaf", u"\uFFFD", false},
        {"encoded surrogate", "\xed\xa0\x80", u"\uFFFD", false},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", u"\uFFFD", false},
        {"stray continuation byte", "x\x80y", u"x\uFFFDy", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toUtf16(c.in), c.lenient);
        // toUtf16Strict returns no value for any ill-formed input; for well-formed input it must
        // equal the lenient result.
        const std::optional<std::u16string> strict = toUtf16Strict(c.in);
        EXPECT_EQ(strict.has_value(), c.wellFormed);
        if (strict) {
            EXPECT_EQ(*strict, c.lenient);
        }
    }
}

TEST(TextUtf, EncodesPairsAndReplacesLoneSurrogates)
{
    const std::u16string pair = u"\U0001F600";
    EXPECT_EQ(toUtf8(pair), "\xf0\x9f\x98\x80");
    EXPECT_EQ(utf8Length(pair), 4u);
    const std::u16string lone = {u'a', char16_t(0xD800), u'b', char16_t(0xDC00)};
    // Each lone surrogate becomes a three-byte replacement character, so the text is 1 + 3 + 1 + 3
    // = 8 bytes, and utf8Length must give that same count.
    EXPECT_EQ(toUtf8(lone), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
    EXPECT_EQ(utf8Length(lone), 8u);
    // Well-formed text survives encoding and then decoding unchanged.
    EXPECT_EQ(toUtf16(toUtf8(u"\u00e9\u20ac\U0001F600")), u"\u00e9\u20ac\U0001F600");
}

} // namespace
