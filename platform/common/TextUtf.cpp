/*
 * Converts between UTF-16 and UTF-8. toUtf8 and utf8Length walk the input one code point at a time
 * through nextCodePoint, so unpaired surrogates become U+FFFD and utf8Length matches the byte
 * count toUtf8 produces. Both UTF-8 decoders share decode, which either replaces each malformed
 * sequence with U+FFFD or, when strict, stops at the first one.
 */
#include "platform/TextUtf.h"

#include <cstdint>

namespace platform::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

inline bool isHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
inline bool isLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Decodes one code point at in[i], advancing i; lone surrogates become U+FFFD.
inline char32_t nextCodePoint(std::u16string_view in, std::size_t& i)
{
    const char16_t c = in[i++];
    if (isHigh(c)) {
        if (i < in.size() && isLow(in[i]))
            return 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (in[i++] - 0xDC00);
        return kReplacement;
    }
    return isLow(c) ? kReplacement : c;
}

inline std::size_t encodedSize(char32_t cp)
{
    // Surrogates never reach here because nextCodePoint replaces them, so U+FFFD takes the 3-byte
    // case.
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

} // namespace

std::size_t utf8Length(std::u16string_view in)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < in.size();)
        n += encodedSize(nextCodePoint(in, i));
    return n;
}

std::string toUtf8(std::u16string_view in)
{
    std::string out;
    // Each UTF-16 unit yields at least one byte, so this is a lower bound on the final size.
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        const char32_t cp = nextCodePoint(in, i);
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

namespace {

// Decodes in into out; a malformed sequence becomes U+FFFD, or, when strict, ends the decoding
// with false.
bool decode(std::string_view in, bool strict, std::u16string& out)
{
    // Each input byte yields at most one UTF-16 unit (a 4-byte sequence gives two), so this bounds
    // the output.
    out.reserve(in.size());
    const auto* s = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            out += static_cast<char16_t>(b);
            ++i;
            continue;
        }
        int extra;
        char32_t cp;
        char32_t min;
        // The lead ranges leave out C0, C1 and F5 to FF, which never start a valid sequence; min
        // rejects overlong forms such as E0 80 80.
        if (b >= 0xC2 && b <= 0xDF) { extra = 1; cp = b & 0x1F; min = 0x80; }
        else if (b >= 0xE0 && b <= 0xEF) { extra = 2; cp = b & 0x0F; min = 0x800; }
        else if (b >= 0xF0 && b <= 0xF4) { extra = 3; cp = b & 0x07; min = 0x10000; }
        else {
            if (strict)
                return false;
            out += static_cast<char16_t>(kReplacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        int k = 0;
        // Stops early at a byte that is not 10xxxxxx, and that byte is then read again as the next
        // lead. E2 82 AC accumulates 0x2, then 0x82, then 0x20AC.
        for (; k < extra && j < n && (s[j] & 0xC0) == 0x80; ++k, ++j)
            cp = (cp << 6) | (s[j] & 0x3F);
        // The range checks reject F4 90 and above, and encoded surrogates such as ED A0 80.
        if (k < extra || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            // When strict, out keeps the units decoded so far; toUtf16Strict discards them.
            if (strict)
                return false;
            // Skip only the bytes that belonged to the broken sequence.
            out += static_cast<char16_t>(kReplacement);
            i = j;  // j > i: the lead byte and any continuation bytes read are consumed
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i = j;
    }
    return true;
}

} // namespace

std::u16string toUtf16(std::string_view in)
{
    std::u16string out;
    // The result is ignored because non-strict decoding never returns false.
    decode(in, false, out);
    return out;
}

std::optional<std::u16string> toUtf16Strict(std::string_view in)
{
    std::u16string out;
    if (!decode(in, true, out))
        return std::nullopt;
    return out;
}

} // namespace platform::text
