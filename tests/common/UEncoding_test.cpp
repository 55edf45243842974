/*
 * Checks Base64 encoding and decoding, full URL encoding, URL splitting and the hex dump
 * formatter. Byte data is built from std::string through raw, so results compare as byte vectors.
 * Both Base64 directions share the RFC 4648 vectors in kRfc4648, and further tests cover
 * appending, decoding in pieces, skipped characters and round trips. The URL and hex dump tests
 * are tables of expected outputs. Output variables start with other values, so it shows whether
 * each one was overwritten or kept.
 */
#include "UEncoding.h"
#include "UTextCodec.h"
#include "Utf.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// raw copies each char's value into a byte over the whole string length, so embedded zeros survive
// when the string is built with an explicit length.
std::vector<std::uint8_t> raw(const std::string& s) { return {s.begin(), s.end()}; }

struct B64 {
    const char* plain;
    const char16_t* encoded;
};

// RFC 4648 section 10.
const B64 kRfc4648[] = {
    {"", u""},         {"f", u"Zg=="},         {"fo", u"Zm8="},         {"foo", u"Zm9v"},
    {"foob", u"Zm9vYg=="}, {"fooba", u"Zm9vYmE="}, {"foobar", u"Zm9vYmFy"},
};

TEST(Base64, EncodesRfc4648VectorsAndAppends)
{
    for (const B64& v : kRfc4648) {
        const auto data = raw(v.plain);
        UString out(u"prefix:");
        // base64Encode appends to out and returns the number of characters it added.
        const int added = base64Encode(data.data(), static_cast<int>(data.size()), out);
        EXPECT_EQ(u8(out), "prefix:" + u8(v.encoded)) << v.plain;
        EXPECT_EQ(added, static_cast<int>(std::u16string_view(v.encoded).size())) << v.plain;
    }
    UString out(u"x");
    // Null data or a negative length adds nothing and returns 0.
    EXPECT_EQ(base64Encode(nullptr, 3, out), 0);
    EXPECT_EQ(base64Encode(raw("abc").data(), -1, out), 0);
    EXPECT_EQ(u8(out), "x");
}

TEST(Base64, DecodesRfc4648VectorsAndAppends)
{
    for (const B64& v : kRfc4648) {
        std::vector<std::uint8_t> bytes = raw("pre");
        // base64Decode appends to the vector and returns the number of bytes it added.
        const int added = base64Decode(v.encoded, bytes);
        EXPECT_EQ(bytes, raw(std::string("pre") + v.plain)) << v.plain;
        EXPECT_EQ(added, static_cast<int>(std::string(v.plain).size())) << v.plain;
    }
}

TEST(Base64, DecodeFedInPiecesAppendsToOneVector)
{
    std::vector<std::uint8_t> bytes;
    int total = 0;
    // Each piece here ends on a group of four, and the newline is skipped, so the pieces give the
    // same bytes as one call. The empty piece adds nothing.
    for (const char16_t* piece : {u"Zm9v", u"YmFy\n", u"", u"Zg=="})
        total += base64Decode(piece, bytes);
    EXPECT_EQ(bytes, raw("foobarf"));
    EXPECT_EQ(total, 7);
}

TEST(Base64, DecodeSkipsEverythingOutsideTheAlphabet)
{
    // Characters outside the alphabet, '=' included, are skipped wherever they stand. Leftover
    // bits that do not fill a byte are dropped.
    struct Case {
        const char16_t* text;
        std::string plain;
    } cases[] = {
        {u" Zm9v\r\nYmFy\t", "foobar"},
        {u"Zm=9v=Ym==Fy", "foobar"},
        {u"Zg", "f"},           // 12 bits: one byte
        {u"Zm8", "fo"},         // 18 bits: two bytes
        {u"Zm9vY", "foo"},      // a lone trailing character gives nothing
        {u"*-_.!", ""},
        // A wide character whose low 8 bits are 'Z' (U+015A) or 'g' (U+0167) is not in the
        // alphabet.
        {u"\u015aZ\u0167g", "f"},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bytes;
        base64Decode(c.text, bytes);
        EXPECT_EQ(bytes, raw(c.plain)) << u8(c.text);
    }
}

TEST(Base64, EveryByteValueRoundTrips)
{
    std::vector<std::uint8_t> data;
    for (int i = 0; i < 256; ++i)
        data.push_back(static_cast<std::uint8_t>(255 - i));
    // Lengths run 0, 37, 74 and so on. Because 37 mod 3 is 1, successive lengths leave remainders
    // 0, 1 and 2, which covers both padding forms and none.
    for (std::size_t len = 0; len <= data.size(); len += 37) {
        UString text;
        base64Encode(data.data(), static_cast<int>(len), text);
        std::vector<std::uint8_t> back;
        base64Decode(text, back);
        EXPECT_EQ(back, std::vector<std::uint8_t>(data.begin(), data.begin() + static_cast<long>(len)));
    }
}

TEST(Base64, EncodeTextUsesTheWholeUtf8Form)
{
    EXPECT_EQ(u8(base64EncodeText(u"foobar")), "Zm9vYmFy");
    // The text is encoded as its UTF-8 bytes, not as its 16-bit units.
    EXPECT_EQ(u8(base64EncodeText(u"\u00e9\u20ac")), "w6nigqw=");  // C3 A9 E2 82 AC
    EXPECT_EQ(u8(base64EncodeText(static_cast<const char16_t*>(nullptr))), "");
    EXPECT_EQ(u8(base64EncodeText(UString())), "");

    // 40 euro signs are 120 UTF-8 bytes, far beyond "length + 10".
    const std::u16string wide(40, u'\u20ac');
    // The round trip is compared with utf16ToUtf8 of the same text, so a cut UTF-8 buffer would
    // show as missing bytes.
    std::vector<std::uint8_t> back;
    base64Decode(base64EncodeText(UString(wide)), back);
    EXPECT_EQ(back, raw(utf16ToUtf8(wide)));
}

TEST(UrlEncodeAll, EncodesEveryUtf8Byte)
{
    // Every UTF-8 byte is escaped as %XX in upper-case hex, letters and digits included.
    EXPECT_EQ(u8(urlEncodeAll(u"a b")), "%61%20%62");
    EXPECT_EQ(u8(urlEncodeAll(u"Z9~\u00e9\u20ac")), "%5A%39%7E%C3%A9%E2%82%AC");
    EXPECT_EQ(u8(urlEncodeAll(UString())), "");
}

TEST(ParseURL, SplitsRecognisedPrefixes)
{
    struct Case {
        const char16_t* url;
        int scheme;
        const char* host;
        const char* path;
        int port;
    } cases[] = {
        {u"  HTTPS://user:pw@gw.example.com:8443/a/b  ", URL_SCHEME_HTTPS, "gw.example.com", "/a/b", 8443},
        {u"https://[2001:db8::1]:81/x", URL_SCHEME_HTTPS, "[2001:db8::1]", "/x", 81},
        {u"https://[2001:db8::1]/x", URL_SCHEME_HTTPS, "[2001:db8::1]", "/x", 443},
        {u"http://host", URL_SCHEME_HTTP, "host", "/", 80},
        {u"Ftp://files.example.org/pub/f", URL_SCHEME_FTP, "files.example.org", "/pub/f", 21},
        {u"https://a@b@host/p@q", URL_SCHEME_HTTPS, "host", "/p@q", 443},
        // A query or fragment without a path stays out of the host; the path gets a "/".
        {u"https://host?x=1/y", URL_SCHEME_HTTPS, "host", "/?x=1/y", 443},
        {u"https://host:444#frag", URL_SCHEME_HTTPS, "host", "/#frag", 444},
        {u"https://host/a?u=http://x:1", URL_SCHEME_HTTPS, "host", "/a?u=http://x:1", 443},
        // Port text: 0..65535 in decimal digits only (leading zeros allowed); anything else keeps the default.
        {u"https://host:65535", URL_SCHEME_HTTPS, "host", "/", 65535},
        {u"http://host:0/", URL_SCHEME_HTTP, "host", "/", 0},
        {u"https://host:65536/", URL_SCHEME_HTTPS, "host", "/", 443},
        {u"https://host:8x/", URL_SCHEME_HTTPS, "host", "/", 443},
        {u"https://host:-1/", URL_SCHEME_HTTPS, "host", "/", 443},
        {u"https://host:0000080/", URL_SCHEME_HTTPS, "host", "/", 80},
        {u"https://host:99999999999/", URL_SCHEME_HTTPS, "host", "/", 443},
        {u"https://host:/", URL_SCHEME_HTTPS, "host", "/", 443},
        {u"https:///only/path", URL_SCHEME_HTTPS, "", "/only/path", 443},
        {u"file://server/share/f.txt", URL_SCHEME_FILE, "server", "\\share\\f.txt", 0},
        {u"FILE:///C:/dir", URL_SCHEME_FILE, "", "\\C:\\dir", 0},
        {u"file://server", URL_SCHEME_FILE, "server", "", 0},
    };
    // The rows show several rules. Blanks around the URL are trimmed and the scheme is read in any
    // case. Everything up to the last '@' of the authority is dropped, while an '@' in the path
    // stays. Brackets stay in an IPv6 host and its colons are not read as a port. The default port
    // follows the scheme: 443, 80, 21, or 0 for file. File paths get backslashes.
    for (const Case& c : cases) {
        int scheme = -7;
        UString host(u"old-host");
        UString path(u"old-path");
        int port = -7;
        // Outputs start as -7 and "old-..." values, so each row also proves every output is
        // written.
        EXPECT_TRUE(parseURL(c.url, scheme, host, path, port)) << u8(c.url);
        EXPECT_EQ(scheme, c.scheme) << u8(c.url);
        EXPECT_EQ(u8(host), c.host) << u8(c.url);
        EXPECT_EQ(u8(path), c.path) << u8(c.url);
        EXPECT_EQ(port, c.port) << u8(c.url);
    }
}

TEST(ParseURL, UnknownPrefixChangesNothing)
{
    // Only the recognised prefixes are accepted, and "http:/" with one slash is not one. On
    // failure each output keeps its old value.
    for (const char16_t* url : {u"gopher://host/x", u"http:/host/x", u"host:80/x", u"", u"  ", u"htt"}) {
        int scheme = -7;
        UString host(u"old-host");
        UString path(u"old-path");
        int port = -7;
        EXPECT_FALSE(parseURL(url, scheme, host, path, port)) << u8(url);
        EXPECT_EQ(scheme, -7);
        EXPECT_EQ(u8(host), "old-host");
        EXPECT_EQ(u8(path), "old-path");
        EXPECT_EQ(port, -7);
    }
}

// lines splits the text at '\n' without the newlines; a last line without a newline is still
// returned.
std::vector<std::string> lines(const UString& text)
{
    std::vector<std::string> out;
    std::istringstream in(u8(text));
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

TEST(HexDump, FormatsFullAndPartialLines)
{
    // The explicit length 25 keeps the zero byte. Each line holds 16 bytes as two groups of 8 hex
    // pairs, then the characters. Bytes below 0x20 or above 0x7f print as '.', while space, '~'
    // and 0x7f print as themselves. The short second line is padded so its characters start in the
    // same column. With HEXDUMP_NO_HEX only two blanks and the characters remain, and the blank
    // flag then changes nothing.
    const auto data = raw(std::string("0123456789abcdefXY\x00\x1f ~\x7f\x80\xff", 25));
    struct Case {
        int flags;
        const char* text;
    } cases[] = {
        {0,
         "3031323334353637  3839616263646566  0123456789abcdef\n"
         "5859001f207e7f80  ff                XY.. ~\x7f..\n"},
        {HEXDUMP_BLANK_AFTER_BYTE,
         "30 31 32 33 34 35 36 37   38 39 61 62 63 64 65 66   0123456789abcdef\n"
         "58 59 00 1f 20 7e 7f 80   ff                        XY.. ~\x7f..\n"},
        {HEXDUMP_NO_HEX, "  0123456789abcdef\n  XY.. ~\x7f..\n"},
        {HEXDUMP_NO_HEX | HEXDUMP_BLANK_AFTER_BYTE, "  0123456789abcdef\n  XY.. ~\x7f..\n"},
    };
    for (const Case& c : cases) {
        UString out(u">");
        hexDump(out, data.data(), static_cast<int>(data.size()), c.flags);
        EXPECT_EQ(u8(out), std::string(">") + c.text) << "flags " << c.flags;
    }
}

TEST(HexDump, CharacterColumnLinesUpForEveryLength)
{
    std::vector<std::uint8_t> data;
    for (int i = 0; i < 40; ++i)
        data.push_back(static_cast<std::uint8_t>('A' + i % 26));
    for (int flags : {0, int(HEXDUMP_BLANK_AFTER_BYTE)}) {
        // The characters start after 16 bytes of 2 hex digits, or 3 with a blank after each, plus
        // two blanks between the halves and two before the characters: column 36 or 52.
        const std::size_t column = flags ? 16 * 3 + 2 + 2 : 16 * 2 + 2 + 2;
        for (int len = 1; len <= static_cast<int>(data.size()); ++len) {
            UString out;
            hexDump(out, data.data(), len, flags);
            const auto got = lines(out);
            ASSERT_EQ(got.size(), static_cast<std::size_t>((len + 15) / 16)) << "length " << len;
            for (std::size_t l = 0; l < got.size(); ++l) {
                const auto from = data.begin() + static_cast<long>(l * 16);
                const auto to = data.begin() + std::min<long>(len, static_cast<long>(l * 16 + 16));
                ASSERT_GE(got[l].size(), column) << "length " << len;
                EXPECT_EQ(got[l].substr(column), std::string(from, to)) << "length " << len << " line " << l;
                // The two blanks just before the column show that a short line was padded, not
                // cut.
                EXPECT_EQ(got[l].substr(column - 2, 2), "  ") << "length " << len << " line " << l;
            }
        }
    }
}

TEST(HexDump, NothingForNoData)
{
    UString out(u"keep");
    // Null data or zero length appends nothing and leaves out as it was.
    hexDump(out, nullptr, 5, 0);
    hexDump(out, raw("x").data(), 0, 0);
    EXPECT_EQ(u8(out), "keep");
}

} // namespace
