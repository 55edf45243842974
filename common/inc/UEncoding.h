#pragma once
// Byte-level text encodings of the wire and log boundaries: Base64 (standard alphabet, "=" fill,
// no line breaks), URL percent-encoding, URL splitting and a hexadecimal dump.

#include "UString.h"

#include <cstdint>
#include <string_view>
#include <vector>

// Appends the Base64 encoding of length bytes to out; the number of characters appended.
// Null data or a length of 0 or less appends nothing.
int base64Encode(const std::uint8_t* data, int length, UString& out);

// Base64 of the text in the multibyte code page (UTF-8); a null text gives an empty result.
UString base64EncodeText(const char16_t* text);
inline UString base64EncodeText(const UString& text) { return base64EncodeText(text.c_str()); }

// Appends the decoded bytes to bytes; the number appended. Characters outside the alphabet
// (blanks, line breaks, "=", anything non-ASCII) are skipped. A trailing group of 12 or 18 bits
// gives one or two more bytes; a lone trailing character gives none.
int base64Decode(std::u16string_view text, std::vector<std::uint8_t>& bytes);

// Every byte of the UTF-8 form, letters and digits included, as "%XX" (upper-case hex).
UString urlEncodeAll(const UString& text);

enum : int { URL_SCHEME_HTTP = 1, URL_SCHEME_HTTPS = 2, URL_SCHEME_FTP = 3, URL_SCHEME_FILE = 4 };

// Splits a URL with the prefix "http://", "https://", "ftp://" or "file://" (any letter case) into
// scheme, host, path and port (default 80, 443, 21, 0), and returns true. Any other text leaves
// every output unchanged and returns false.
//
// The path begins at the first "/", "?" or "#" after the prefix; a path that would begin with
// "?" or "#" gets a "/" in front ("https://h?x=1" gives host "h" and path "/?x=1"), and without
// any of them the path is "/". So the host never holds the path or query, and it is empty when the
// URL names none. User information up to the last "@" is dropped; a bracketed IPv6 host keeps its
// brackets. The port text after the host's last ":" (after the "]" for IPv6) replaces the default
// only when it is decimal digits worth at most 65535.
//
// For "file://" every "/" becomes "\" first, the host is the text before the first "\" and the
// path the text from it on (empty when there is none); no user information or port is read.
bool parseURL(const UString& url, int& scheme, UString& host, UString& path, int& port);

// hexDump flags.
enum : int {
    HEXDUMP_BLANK_AFTER_BYTE = 1,  // "%.2x " instead of "%.2x" in the hexadecimal column
    HEXDUMP_NO_HEX = 2,            // leave the hexadecimal column out
};

// Appends lines of 16 bytes to out: the hexadecimal column (with a two-blank gap after the eighth
// byte), two blanks, and the character column, where bytes 0x20 to 0x7F stand as themselves and
// all others as ".". A last, partial line is padded so its character column lines up with the
// full lines above.
void hexDump(UString& out, const std::uint8_t* data, int length, int flags);
