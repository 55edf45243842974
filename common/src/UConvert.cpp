/*
 * Conversion helpers between UTF-16 text, UTF-8 bytes and numbers. The number parsers trim the
 * text, check it with isNumber and accumulate digits with an overflow check. On failure they
 * return a caller-given default or 0 instead of raising. The narrowing casts raise through U_RAISE
 * when a value does not fit, and split cuts a string at a separator and trims both halves.
 */
#include "UConvert.h"

#include "IUErrorLog.h"
#include "UGuard.h"
#include "UTextCodec.h"

#include <cstring>
#include <limits>

// Returns 0 after copying the UTF-8 bytes and their terminator. When len is too small it returns
// the buffer size needed, so a null dst with len 0 works as a size query: for "ab" the result is
// 3. Bad arguments give -1.
int StringToMultiByte(const char16_t* src, char* dst, int len)
{
    if (!src) {
        ULOG(2, u"StringToMultiByte()", u"Invalid argument: a_src");
        return -1;
    }
    if (!dst && len != 0) {
        ULOG(2, u"StringToMultiByte()", u"Invalid arguments: a_dst or a_len");
        return -1;
    }
    const std::string bytes = utf16ToUtf8(src);
    const int needed = static_cast<int>(bytes.size()) + 1;
    if (len >= needed) {
        std::memcpy(dst, bytes.c_str(), static_cast<std::size_t>(needed));
        return 0;
    }
    // A buffer that is too small still gets an empty string, so it never holds a partial
    // conversion.
    if (dst && len > 0)
        dst[0] = 0;
    return needed;
}

UString createString(const char* src, int len)
{
    if (!src)
        return UString();
    // A len of 0 or below means the text is NUL-terminated and is measured with strlen.
    const std::size_t n = len > 0 ? static_cast<std::size_t>(len) : std::strlen(src);
    return UString::fromUtf8(std::string_view(src, n));
}

UString SGetModuleFileName() { return UString(u"unknown"); }

UUTF8String::UUTF8String(const char16_t* wide) : m_bytes(wide ? utf16ToUtf8(wide) : std::string()) {}

namespace {

constexpr int kMaxNumberChars = 64;

UString trimmed(const char16_t* s)
{
    UString t(s);
    t.Trim();
    return t;
}

// An optional leading minus and at least one digit, nothing else.
bool readDecimal(std::u16string_view text, bool& negative, std::uint64_t& magnitude)
{
    negative = !text.empty() && text.front() == u'-';
    if (negative)
        text.remove_prefix(1);
    if (text.empty())
        return false;
    magnitude = 0;
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9')
            return false;
        const unsigned d = static_cast<unsigned>(c - u'0');
        // Checked before multiplying, so a number too large for 64 bits fails here instead of
        // wrapping.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            return false;
        magnitude = magnitude * 10 + d;
    }
    return true;
}

} // namespace

bool isNumber(const char16_t* s)
{
    if (!s)
        return false;
    const UString t = trimmed(s);
    // Only digits and '-' are allowed, anywhere in the text and at most 64 units after trimming.
    // Where the sign may stand is left to readDecimal, so "1-2" passes here but fails there.
    if (t.IsEmpty() || t.GetLength() > kMaxNumberChars)
        return false;
    for (const char16_t c : t.view())
        if (!((c >= u'0' && c <= u'9') || c == u'-'))
            return false;
    return true;
}

int toInt(const char16_t* s, int def)
{
    if (!isNumber(s))
        return def;
    bool negative;
    std::uint64_t magnitude;
    // The text is trimmed again because isNumber keeps its trimmed copy to itself.
    if (!readDecimal(trimmed(s).view(), negative, magnitude))
        return def;
    // A negative value may reach 2^31, so "-2147483648" yields INT_MIN, while "2147483648" is over
    // the positive bound and gives def.
    if (negative)
        return magnitude <= 0x80000000ull ? static_cast<int>(-static_cast<std::int64_t>(magnitude)) : def;
    return magnitude <= 0x7FFFFFFFull ? static_cast<int>(magnitude) : def;
}

std::uint64_t toUINT64(const char16_t* s)
{
    if (!isNumber(s))
        return 0;
    bool negative;
    std::uint64_t magnitude;
    // A negative number gives 0, the same as invalid text.
    if (!readDecimal(trimmed(s).view(), negative, magnitude) || negative)
        return 0;
    return magnitude;
}

int toBool(const char16_t* s, int def)
{
    // A raised error is logged by the guard and yields the default, like the empty text.
    bool decided = false;
    const int value = U_GUARDED(u"toBool()", def, [&](int& r) {
        if (!s)
            U_RAISE(u"toBool()", u"EXCEPTION - %s", u"a_str is NULL");
        const UString t = trimmed(s);
        if (t.IsEmpty()) {
            ULOG(48, u"toBool()", u"input value is empty string");
            return;
        }
        if (equalsNoCase(t.view(), u"true"))
            r = 1;
        else if (equalsNoCase(t.view(), u"false"))
            r = 0;
        else
            U_RAISE(u"toBool()", u"EXCEPTION - %s, %s", u"unknow value, expected 'true' or 'false'", t);
        decided = true;
    });
    // Only "true" or "false", in any letter case, set decided. Empty text and raised errors both
    // return def.
    return decided ? value : def;
}

std::optional<std::int64_t> parseInteger(std::u16string_view text, std::int64_t min, std::int64_t max)
{
    // Whitespace is stripped from both ends with isWideSpace, and one leading '+' or '-' is
    // accepted.
    while (!text.empty() && isWideSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isWideSpace(text.back()))
        text.remove_suffix(1);
    const bool negative = !text.empty() && text.front() == u'-';
    if (!text.empty() && (text.front() == u'-' || text.front() == u'+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    // The largest magnitude a signed 64-bit value has (its minimum); leading zeros cost nothing.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    std::uint64_t magnitude = 0;
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const unsigned d = static_cast<unsigned>(c - u'0');
        // The bound is 2^63, one past the largest positive value, so "-9223372036854775808"
        // parses. The positive form of that magnitude is rejected just below.
        if (magnitude > (kLimit - d) / 10)
            return std::nullopt;
        magnitude = magnitude * 10 + d;
    }
    if (!negative && magnitude == kLimit)
        return std::nullopt;
    // Negating in unsigned arithmetic avoids signed overflow for 2^63, which converts to the
    // 64-bit minimum.
    const std::int64_t value = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    // Syntax errors and out-of-range values both give nullopt.
    if (value < min || value > max)
        return std::nullopt;
    return value;
}

std::uint16_t UINT32ToUINT16(std::uint32_t v)
{
    if (v >= 0x10000)
        U_RAISE(u"UINT32ToUINT16()", u"EXCEPTION - %s, %u", u"input value is greater then UINT16_MAX", v);
    return static_cast<std::uint16_t>(v);
}

std::uint16_t IntToUSHORT(int v)
{
    if (v < 0)
        U_RAISE(u"IntToUSHORT()", u"EXCEPTION - %s, %d", u"input value is negative", v);
    if (v >= 0x10000)
        U_RAISE(u"IntToUSHORT()", u"EXCEPTION - %s, %d", u"input value is greater then USHORT_MAX", v);
    return static_cast<std::uint16_t>(v);
}

std::uint8_t IntToBYTE(int v)
{
    if (v < 0)
        U_RAISE(u"IntToBYTE()", u"EXCEPTION - %s, %d", u"input value is negative", v);
    if (v >= 256)
        U_RAISE(u"IntToBYTE()", u"EXCEPTION - %s, %d", u"input value is greater then BYTE_MAX", v);
    return static_cast<std::uint8_t>(v);
}

void raiseNullPointer() { U_RAISE(u"check_new()", u"EXCEPTION - %s", u"pointer is NULL"); }

// left starts as the whole source, so without a separator it ends as the trimmed source and right
// stays empty. The return value is the separator's index or -1.
int split(const UString& src, UString& left, UString& right, char16_t separator, bool fromRight)
{
    left = src;
    right.Empty();
    // An empty source returns -1 with left empty and right cleared.
    if (src.IsEmpty())
        return -1;
    // fromRight picks the last separator. Splitting "a=b=c" at '=' gives "a=b" and "c"; otherwise
    // it gives "a" and "b=c".
    const int pos = fromRight ? src.ReverseFind(separator) : src.Find(separator);
    if (pos >= 0) {
        right = src.Mid(pos + 1);
        left = src.Left(pos);
        right.Trim();
    }
    left.Trim();
    return pos;
}
