/*
 * Text encodings used by the rest of the code: base64 in both directions, percent-encoding of
 * every UTF-8 byte, URL splitting into scheme, host, path and port, and a hex dump. Encoders
 * append to the caller's UString instead of replacing it, and the base64 decoder appends to a byte
 * vector, so output can be built in several steps. The decoding table is computed at compile time
 * from the same alphabet the encoder uses.
 */
#include "UEncoding.h"

#include "UConvert.h"
#include "UException.h"

#include <algorithm>
#include <array>
#include <climits>
#include <string>

namespace {

constexpr char16_t kAlphabet[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char16_t kHexUpper[] = u"0123456789ABCDEF";
constexpr char16_t kHexLower[] = u"0123456789abcdef";

// Six-bit value of each ASCII character, -1 outside the alphabet. Built at compile time, so the
// first use needs no lock.
constexpr std::array<std::int8_t, 128> kDecodeTable = [] {
    std::array<std::int8_t, 128> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i)
        t[kAlphabet[i]] = static_cast<std::int8_t>(i);
    return t;
}();

} // namespace

int base64Encode(const std::uint8_t* data, int length, UString& out)
{
    if (!data || length <= 0)
        return 0;
    // The result must fit an int character count.
    if (length > INT_MAX / 4 * 3)
        U_RAISE(u"base64Encode()", u"EXCEPTION - %s, %d", u"invalid size", length);

    const auto n = static_cast<std::size_t>(length);
    std::u16string text;
    // Four output characters for each started group of three bytes: 5 bytes reserve 8.
    text.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // Three bytes form 24 bits, cut into four 6-bit indexes from the top.
        const std::uint32_t v = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8 | data[i + 2];
        text += kAlphabet[v >> 18];
        text += kAlphabet[(v >> 12) & 63];
        text += kAlphabet[(v >> 6) & 63];
        text += kAlphabet[v & 63];
    }
    // One leftover byte yields two characters and "==": the byte 0x4D gives "TQ==". Two leftover
    // bytes yield three characters and one '='.
    if (n - i == 1) {
        const std::uint32_t v = std::uint32_t(data[i]) << 16;
        text += kAlphabet[v >> 18];
        text += kAlphabet[(v >> 12) & 63];
        text += u"==";
    } else if (n - i == 2) {
        const std::uint32_t v = std::uint32_t(data[i]) << 16 | std::uint32_t(data[i + 1]) << 8;
        text += kAlphabet[v >> 18];
        text += kAlphabet[(v >> 12) & 63];
        text += kAlphabet[(v >> 6) & 63];
        text += u'=';
    }
    out += std::u16string_view(text);
    // Returns the number of characters appended, not the length of out.
    return static_cast<int>(text.size());
}

UString base64EncodeText(const char16_t* text)
{
    UString out;
    if (!text)
        return out;
    // Sized from the converted text: UTF-8 may need up to three bytes per character.
    const int needed = StringToMultiByte(text, nullptr, 0);
    if (needed < 1)
        return out;
    std::string bytes(static_cast<std::size_t>(needed), '\0');
    if (StringToMultiByte(text, bytes.data(), needed) != 0)
        return out;
    // needed counts the terminating NUL, which is left out of the encoded bytes.
    base64Encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), needed - 1, out);
    return out;
}

int base64Decode(std::u16string_view text, std::vector<std::uint8_t>& bytes)
{
    const std::size_t before = bytes.size();
    bytes.reserve(before + text.size() / 4 * 3 + 2);
    std::uint32_t bits = 0;  // pending bits, right-aligned
    int count = 0;           // how many of them
    for (const char16_t c : text) {
        // Only ASCII can be in the alphabet; a wide character is never taken by its low bits.
        if (c >= kDecodeTable.size())
            continue;
        const int v = kDecodeTable[c];
        // Padding, whitespace and any other non-alphabet character are skipped instead of
        // rejected, so the decoder never fails.
        if (v < 0)
            continue;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        count += 6;
        // A byte is emitted each time 8 bits are pending, and the remainder is masked off. For
        // "TQ==" the two letters give 12 bits, one byte 0x4D and 4 zero bits that are dropped at
        // the end.
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<std::uint8_t>(bits >> count));
            bits &= (1u << count) - 1;
        }
    }
    // Counts only the bytes added to what the vector already held.
    return static_cast<int>(bytes.size() - before);
}

UString urlEncodeAll(const UString& text)
{
    const UUTF8String utf8(text);
    std::u16string out;
    out.reserve(utf8.str().size() * 3);
    // Every byte is escaped, letters and digits included: "A" becomes "%41".
    for (const char ch : utf8.str()) {
        const auto b = static_cast<unsigned char>(ch);
        out += u'%';
        out += kHexUpper[b >> 4];
        out += kHexUpper[b & 15];
    }
    return UString(std::u16string_view(out));
}

namespace {

struct UrlPrefix {
    std::u16string_view text;
    int scheme;
    int port;
};

// Compared in order against the trimmed URL, ignoring case. The port is the scheme's default until
// an explicit one is found.
constexpr UrlPrefix kPrefixes[] = {
    {u"http://", URL_SCHEME_HTTP, 80},
    {u"https://", URL_SCHEME_HTTPS, 443},
    {u"ftp://", URL_SCHEME_FTP, 21},
    {u"file://", URL_SCHEME_FILE, 0},
};

// Decimal digits worth at most 65535; -1 otherwise.
int parsePort(std::u16string_view text)
{
    // Stops as soon as the value passes 65535, so long digit strings cannot overflow: "65536"
    // gives -1.
    if (text.empty())
        return -1;
    int value = 0;
    for (const char16_t c : text) {
        if (c < u'0' || c > u'9')
            return -1;
        value = value * 10 + (c - u'0');
        if (value > 65535)
            return -1;
    }
    return value;
}

} // namespace

bool parseURL(const UString& url, int& scheme, UString& host, UString& path, int& port)
{
    UString text(url);
    text.Trim();
    const UrlPrefix* prefix = nullptr;
    for (const UrlPrefix& p : kPrefixes) {
        if (text.view().size() >= p.text.size() && equalsNoCase(text.view().substr(0, p.text.size()), p.text)) {
            prefix = &p;
            break;
        }
    }
    if (!prefix)
        return false;

    UString rest = text.Mid(static_cast<int>(prefix->text.size()));
    UString newHost;
    UString newPath;
    int newPort = prefix->port;

    if (prefix->scheme == URL_SCHEME_FILE) {
        // For file URLs every '/' becomes a backslash. The host runs up to the first backslash,
        // the path keeps that backslash, and no port is parsed.
        rest.Replace(u"/", u"\\");
        const int pos = rest.Find(u'\\');
        if (pos >= 0) {
            newHost = rest.Left(pos);
            newPath = rest.Mid(pos);
        } else {
            newHost = rest;
        }
    } else {
        // The host ends at the first '/', '?' or '#'. A path starting with '?' or '#' gets a '/'
        // in front, and a URL with none of them gets the path "/".
        const auto pos = rest.view().find_first_of(u"/?#");
        if (pos != std::u16string_view::npos) {
            newHost = rest.Left(static_cast<int>(pos));
            newPath = rest.Mid(static_cast<int>(pos));
            if (newPath[0] != u'/')
                newPath = UString(u"/") + newPath.view();
        } else {
            newHost = rest;
            newPath = u"/";
        }

        // Everything up to the last '@' is user information and is cut off.
        const int at = newHost.ReverseFind(u'@');
        if (at >= 0)
            newHost = newHost.Mid(at + 1);

        std::u16string_view portText;
        UString hostPart = newHost;
        const int bracket = newHost.ReverseFind(u']');
        const std::u16string_view hv = newHost.view();
        const std::size_t searchFrom = bracket >= 0 ? static_cast<std::size_t>(bracket) + 1 : 0;
        const std::size_t colon = hv.rfind(u':');
        if (colon != std::u16string_view::npos && colon >= searchFrom) {
            hostPart = newHost.Left(static_cast<int>(colon));
            portText = hv.substr(colon + 1);
        }
        // An empty or invalid port leaves the default in place but still removes the colon part
        // from the host.
        const int value = parsePort(portText);
        if (value >= 0)
            newPort = value;
        newHost = hostPart;
    }

    // The outputs are written only on success. With an unknown scheme they keep their old values.
    scheme = prefix->scheme;
    host = newHost;
    path = newPath;
    port = newPort;
    return true;
}

namespace {

constexpr int kBytesPerLine = 16;

void appendHex(std::u16string& hex, std::uint8_t b, bool blankAfter)
{
    hex += kHexLower[b >> 4];
    hex += kHexLower[b & 15];
    if (blankAfter)
        hex += u' ';
}

} // namespace

void hexDump(UString& out, const std::uint8_t* data, int length, int flags)
{
    if (!data || length <= 0)
        return;
    const bool withHex = (flags & HEXDUMP_NO_HEX) == 0;
    const bool blankAfter = (flags & HEXDUMP_BLANK_AFTER_BYTE) != 0;
    // Width of a full hexadecimal column, the gap after the eighth byte included.
    const std::size_t fullHexWidth = withHex ? kBytesPerLine * (blankAfter ? 3 : 2) + 2 : 0;

    std::u16string text;
    std::u16string hex;
    std::u16string chars;
    for (int start = 0; start < length; start += kBytesPerLine) {
        const int n = std::min(kBytesPerLine, length - start);
        hex.clear();
        chars.clear();
        for (int i = 0; i < n; ++i) {
            const std::uint8_t b = data[start + i];
            if (withHex) {
                appendHex(hex, b, blankAfter);
                // Two extra spaces after the eighth byte split the hex column into two halves.
                if (i == 7)
                    hex += u"  ";
            }
            // Bytes from 0x20 to 0x7F are shown as themselves and all others as '.'.
            chars += (b >= 0x20 && b <= 0x7F) ? static_cast<char16_t>(b) : u'.';
        }
        text += hex;
        // A short last line is padded to the full hex width so its character column lines up with
        // earlier lines. Without blanks the full width is 16*2+2 = 34. With the hex column off the
        // width is 0 and nothing is added.
        if (hex.size() < fullHexWidth)
            text.append(fullHexWidth - hex.size(), u' ');
        text += u"  ";
        text += chars;
        text += u'\n';
    }
    out += std::u16string_view(text);
}
