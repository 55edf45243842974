/*
 * Parses a raw HTTP reply header, one byte per character, into an upper-cased status line, a
 * version, name/value items and a three-digit status code. getHeader then looks up items without
 * regard to case. A call with bytes first copies them into m_bytes and resets every parsed field,
 * so its result replaces the previous one.
 */
#include "UHTTPResponseHeader.h"

namespace {

// Widens each byte to one UTF-16 unit of the same value, so bytes 0x80 to 0xFF become U+0080 to
// U+00FF and are not decoded as UTF-8.
UString latin1(const unsigned char* bytes, std::size_t count)
{
    std::u16string text(count, u'\0');
    for (std::size_t i = 0; i < count; ++i)
        text[i] = static_cast<char16_t>(bytes[i]);
    return UString(std::u16string_view(text));
}

} // namespace

int UHTTPResponseHeader::parse(const unsigned char* bytes, int count)
{
    if (!bytes || count <= 0)
        return 0;
    m_bytes.assign(bytes, bytes + count);
    m_statusLine.Empty();
    m_version.Empty();
    m_items.clear();
    m_statusCode = 0;

    const std::size_t size = m_bytes.size();
    const unsigned char* data = m_bytes.data();
    std::size_t lineEnd = 0;
    while (lineEnd < size && data[lineEnd] != '\n')
        ++lineEnd;
    std::size_t statusLength = lineEnd;
    if (statusLength > 0 && data[statusLength - 1] == '\r')
        --statusLength;
    m_statusLine = latin1(data, statusLength);
    m_statusLine.MakeUpper();

    for (std::size_t pos = lineEnd + 1; pos < size;) {
        std::size_t end = pos;
        while (end < size && data[end] != '\n')
            ++end;
        // A line is blank when it is empty or holds only a CR, so both LF and CRLF endings end the
        // header.
        const bool blank = end == pos || (end == pos + 1 && data[pos] == '\r');
        if (blank)
            break;  // end of the header: what follows is not header items
        // Lines without a colon are skipped. Only the first colon splits a line, so "Host: h:80"
        // gives the name "Host" and the value " h:80", which keeps its leading space and any
        // trailing CR.
        for (std::size_t colon = pos; colon < end; ++colon) {
            if (data[colon] == ':') {
                m_items.emplace_back(latin1(data + pos, colon - pos), latin1(data + colon + 1, end - colon - 1));
                break;
            }
        }
        pos = end + 1;
    }

    // "<version> <code> <reason>": the code must be three digits, 100 to 999.
    const std::u16string_view line = m_statusLine.view();
    const std::size_t blank = line.find(u' ');
    if (blank == std::u16string_view::npos || blank == 0)
        return 0;
    m_version = UString(line.substr(0, blank));
    std::size_t digits = blank;
    while (digits < line.size() && line[digits] == u' ')
        ++digits;
    int code = 0;
    std::size_t n = 0;
    // A fourth digit fails at once, so "HTTP/1.1 2000" returns 0, while "HTTP/1.1 200 OK" gives
    // 200.
    while (digits + n < line.size() && line[digits + n] >= u'0' && line[digits + n] <= u'9') {
        if (n == 3)
            return 0;
        code = code * 10 + (line[digits + n] - u'0');
        ++n;
    }
    if (n != 3 || code < 100)
        return 0;
    m_statusCode = code;
    return 1;
}

int UHTTPResponseHeader::getHeader(std::u16string_view name, UString& value) const
{
    UString wanted(name);
    wanted.MakeUpper();
    for (const KeyValue& item : m_items) {
        UString key = item.m_key;
        key.MakeUpper();
        if (key == wanted) {
            value = item.m_value;
            return 1;
        }
    }
    return 0;
}
