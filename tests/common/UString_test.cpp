/*
 * Exercises UString, whose copies share one reference-counted buffer until one of them is written,
 * whose empty strings share a single buffer, and whose GetBuffer keeps a buffer from being shared
 * until ReleaseBuffer. Further tests cover range clamping of substrings, trimming, replacing,
 * placeholder filling, number formatting, case folding, searching and UTF-8 conversion with U+FFFD
 * for bad input. The last tests check that concurrent copies keep the count right and how
 * StringToMultiByte and related helpers size and convert text.
 */
#include "UConvert.h"
#include "UString.h"
#include "Utf.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(UString, CopiesShareUntilModified)
{
    UString a(u"shared text");
    UString b = a;
    EXPECT_EQ(a.c_str(), b.c_str());
    EXPECT_EQ(a.refCount(), 2);
    // Writing to b moves it onto its own buffer, so a keeps the old text and its count falls back
    // to 1.
    b += u'!';
    EXPECT_NE(a.c_str(), b.c_str());
    EXPECT_EQ(u8(a), "shared text");
    EXPECT_EQ(u8(b), "shared text!");
    EXPECT_EQ(a.refCount(), 1);
}

TEST(UString, EmptyStringsShareOneBuffer)
{
    UString a;
    UString b(u"");
    // A null pointer is taken as the empty string.
    UString c(nullptr);
    EXPECT_EQ(a.c_str(), b.c_str());
    EXPECT_EQ(a.c_str(), c.c_str());
    EXPECT_EQ(a.c_str()[0], 0);
}

TEST(UString, LockedBufferIsCopiedNotShared)
{
    UString a(u"abc");
    // The character written through buf lands in a's own buffer, so only a shows it after the
    // release.
    char16_t* buf = a.GetBuffer(10);
    UString b = a;  // a is locked: b gets its own copy
    buf[0] = u'X';
    EXPECT_EQ(u8(b), "abc");
    a.ReleaseBuffer();
    EXPECT_EQ(u8(a), "Xbc");
    UString c = a;  // released: shared again
    EXPECT_EQ(a.c_str(), c.c_str());
}

TEST(UString, AppendFromItselfSurvivesReallocation)
{
    UString s(u"abc");
    for (int i = 0; i < 6; ++i)
        s.Append(s.c_str(), s.GetLength());
    EXPECT_EQ(s.GetLength(), 3 * 64);
    EXPECT_EQ(u8(s.Left(7)), "abcabca");
}

TEST(UString, MidLeftRightClampToTheText)
{
    const UString s(u"0123456789");
    EXPECT_EQ(u8(s.Mid(3, 4)), "3456");
    EXPECT_EQ(u8(s.Mid(8, 10)), "89");
    EXPECT_EQ(u8(s.Mid(12)), "");
    // A negative start counts as 0 and the length stays 3; a negative count gives the empty
    // string.
    EXPECT_EQ(u8(s.Mid(-2, 3)), "012");
    EXPECT_EQ(u8(s.Left(-1)), "");
    EXPECT_EQ(u8(s.Left(50)), "0123456789");
    EXPECT_EQ(u8(s.Right(3)), "789");
}

TEST(UString, TrimRemovesWideWhitespaceOnly)
{
    // The leading no-break space, tab and space and the trailing CR, LF and ideographic space all
    // go; the inner blank stays.
    UString s(u"\u00a0\t a b \r\n\u3000");
    s.Trim();
    EXPECT_EQ(u8(s), "a b");
    UString left(u"  x  ");
    EXPECT_EQ(u8(left.TrimLeft()), "x  ");
    UString right(u"  x  ");
    EXPECT_EQ(u8(right.TrimRight()), "  x");
}

TEST(UString, ReplaceDoesNotRescanInsertedText)
{
    UString s(u"aaa");
    // Each a becomes aa and the inserted text is not searched again, so 3 replacements give six
    // letters; an empty or null pattern replaces nothing.
    EXPECT_EQ(s.Replace(u"a", u"aa"), 3);
    EXPECT_EQ(u8(s), "aaaaaa");
    UString t(u"x--y--z");
    EXPECT_EQ(t.Replace(u"--", u"-"), 2);
    EXPECT_EQ(u8(t), "x-y-z");
    EXPECT_EQ(t.Replace(u"", u"q"), 0);
    EXPECT_EQ(t.Replace(nullptr, u"q"), 0);
}

TEST(UString, ArgFillsTheSmallestPlaceholderEverywhere)
{
    UString s(u"%2 %1 %1");
    // Every %1 is filled at once; after that, %2 is the smallest placeholder left.
    s.arg(5);
    EXPECT_EQ(u8(s), "%2 5 5");
    s.arg(u"x");
    EXPECT_EQ(u8(s), "x 5 5");
    UString none(u"no placeholder");
    none.arg(1);
    EXPECT_EQ(u8(none), "no placeholder");

    UString url(u"%1://%2:%3%4");
    // arg returns the string itself, so calls chain, and it accepts UTF-16 text, UString, unsigned
    // numbers and narrow text.
    url.arg(u"https").arg(UString(u"gw")).arg(443u).arg("/path");
    EXPECT_EQ(u8(url), "https://gw:443/path");

    UString hex(u"code %1");
    // The negative int is printed as a sign-extended 64-bit value, hence the leading ffffffff.
    hex.argHex(-2147467259);
    EXPECT_EQ(u8(hex), "code 0xffffffff80004005");
}

TEST(UString, AppendNumberUsesDecimal)
{
    UString s;
    // Single-byte values print as numbers, not characters, and no separator is added between
    // numbers.
    s.AppendNumber(static_cast<std::uint8_t>(255)).AppendNumber(static_cast<std::uint16_t>(65535));
    s.AppendNumber(-7).AppendNumber(UINT64_MAX);
    EXPECT_EQ(u8(s), "25565535-718446744073709551615");
}

TEST(UString, CaseFoldingAndComparison)
{
    UString s(u"TunnelHost\u00e9");
    EXPECT_EQ(s.CompareNoCase(u"tunnelhost\u00c9"), 0);
    EXPECT_LT(UString(u"abc").CompareNoCase(u"ABD"), 0);
    EXPECT_EQ(u8(UString(u"aB\u00e9").MakeUpper()), "AB\xc3\x89");
    EXPECT_EQ(u8(UString(u"aB\u00c9").MakeLower()), "ab\xc3\xa9");
}

TEST(UString, FindAndReverseFind)
{
    const UString s(u"a/b/c");
    EXPECT_EQ(s.Find(u'/'), 1);
    EXPECT_EQ(s.Find(u'/', 2), 3);
    EXPECT_EQ(s.Find(u"b/c"), 2);
    EXPECT_EQ(s.Find(u'x'), -1);
    EXPECT_EQ(s.Find(u'a', 9), -1);
    EXPECT_EQ(s.ReverseFind(u'/'), 3);
}

TEST(UString, Utf8RoundTripAndMalformedInput)
{
    const UString s(u"gr\u00fc\u00df \u20ac \U0001F600");
    EXPECT_EQ(UString::fromUtf8(s.toUtf8()), s);
    // Truncated sequence, overlong form and a lone surrogate all become U+FFFD.
    EXPECT_EQ(UString::fromUtf8("a\xe2\x82" "b"), UString(u"a\uFFFDb"));
    // Each byte of the overlong form becomes its own replacement character.
    EXPECT_EQ(UString::fromUtf8("\xc0\xaf"), UString(u"\uFFFD\uFFFD"));
    const char16_t lone[] = {u'x', 0xD800, u'y', 0};
    // The lone surrogate comes out as the three UTF-8 bytes of U+FFFD.
    EXPECT_EQ(UString(lone).toUtf8(), "x\xef\xbf\xbdy");
}

TEST(UString, ConcurrentCopiesKeepTheCountRight)
{
    const UString shared(u"shared between threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                UString copy = shared;
                ASSERT_EQ(copy.GetLength(), 22);
            }
        });
    for (auto& t : threads)
        t.join();
    // Every copy is gone after the joins, so the count is back to 1 only if no increment or
    // decrement from the four threads was lost.
    EXPECT_EQ(shared.refCount(), 1);
}

TEST(Conversions, StringToMultiByteSizesForUtf8)
{
    char buf[16];
    // With no buffer the call returns the bytes needed: two per é, one for t and one for the
    // terminator, 6 in all. A buffer that is too small gets an empty string and the same size
    // back, an exact fit returns 0, and a null source, or a null buffer with a non-zero size,
    // gives -1.
    EXPECT_EQ(StringToMultiByte(u"\u00e9t\u00e9", nullptr, 0), 6);  // 5 bytes + terminator
    EXPECT_EQ(StringToMultiByte(u"\u00e9t\u00e9", buf, 5), 6);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(StringToMultiByte(u"\u00e9t\u00e9", buf, 6), 0);
    EXPECT_STREQ(buf, "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(StringToMultiByte(nullptr, buf, 6), -1);
    EXPECT_EQ(StringToMultiByte(u"x", nullptr, 3), -1);
    // The count limits bytes, so 3 keeps h and both bytes of é.
    EXPECT_EQ(u8(createString("h\xc3\xa9llo", 3)), "h\xc3\xa9");
    EXPECT_EQ(u8(createString("h\xc3\xa9llo")), "h\xc3\xa9llo");
    EXPECT_EQ(UUTF8String(u"\u20ac").str(), "\xe2\x82\xac");
    EXPECT_EQ(u8(SGetModuleFileName()), "unknown");
}

} // namespace
