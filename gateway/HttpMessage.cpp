/*
 * Parses and builds the gateway's HTTP/1.x messages. HttpRequestReader::feed buffers bytes until
 * the blank line, parses the request line and headers once, then waits for the body bytes that
 * Content-Length announces, failing past the head and body limits. header() and cookie() search
 * the parsed header list in order. HttpReply::text renders a reply that always closes the
 * connection, and decodePairs with pairValue turns query or form text into name-value pairs.
 */
#include "HttpMessage.h"

#include "platform/TextUtf.h"

#include <cctype>

namespace orvgw {

namespace {

using platform::text::hexDigitValue;

std::string trim(std::string_view s)
{
    // Leading blanks are spaces and tabs, but a trailing CR is also stripped, so a value that
    // still ends in CR comes back clean.
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t'))
        ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r'))
        --e;
    return std::string(s.substr(b, e - b));
}

std::string percentDecode(std::string_view s, bool plusIsSpace)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A '%' needs two hex digits after it to decode, so "%4" or "%zz" is copied literally;
        // "%41" becomes 'A' and skips the two digits.
        if (s[i] == '%' && i + 2 < s.size() && hexDigitValue(s[i + 1]) >= 0 && hexDigitValue(s[i + 2]) >= 0) {
            out += static_cast<char>(hexDigitValue(s[i + 1]) << 4 | hexDigitValue(s[i + 2]));
            i += 2;
        } else if (plusIsSpace && s[i] == '+') {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

} // namespace

bool equalNoCase(std::string_view a, std::string_view b)
{
    // Different lengths can never match, so this returns before comparing any characters.
    if (a.size() != b.size())
        return false;
    // Each byte is cast to unsigned char before tolower, because passing a negative char value to
    // tolower is undefined.
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::optional<std::string> HttpRequest::header(std::string_view name) const
{
    // With duplicate headers, the first one in arrival order wins.
    for (const auto& [n, v] : headers)
        if (equalNoCase(n, name))
            return v;
    return std::nullopt;
}

std::optional<std::string> HttpRequest::cookie(std::string_view name) const
{
    // Every Cookie header is searched in turn, and each one is split on ';'.
    for (const auto& [n, v] : headers) {
        if (!equalNoCase(n, "Cookie"))
            continue;
        std::string_view rest = v;
        while (!rest.empty()) {
            const std::size_t semi = rest.find(';');
            const std::string item = trim(rest.substr(0, semi));
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            const std::size_t eq = item.find('=');
            // Cookie names match exactly, including letter case, and the value is everything after
            // the first '='.
            if (eq != std::string::npos && item.substr(0, eq) == name)
                return item.substr(eq + 1);
        }
    }
    return std::nullopt;
}

HttpRequestReader::State HttpRequestReader::fail(std::string why)
{
    m_error = std::move(why);
    return m_state = State::Bad;
}

HttpRequestReader::State HttpRequestReader::feed(const char* data, std::size_t n)
{
    // Once Complete or Bad, further bytes are ignored and the same state is returned, so a reader
    // handles exactly one request.
    if (m_state != State::NeedMore)
        return m_state;
    m_buffer.append(data, n);
    if (m_headEnd == 0) {
        // The search covers the whole buffer on every call until the blank line is found; after
        // that, m_headEnd skips this block.
        const std::size_t blank = m_buffer.find("\r\n\r\n");
        if (blank == std::string::npos) {
            if (m_buffer.size() > kMaxHead)
                return fail("request head too long");
            return State::NeedMore;
        }
        // The limit counts the terminating CRLFCRLF. For example, a blank at 16381 gives 16385,
        // which is over 16384 and fails even though the bytes arrived in one read.
        if (blank + 4 > kMaxHead)
            return fail("request head too long");
        m_headEnd = blank + 4;
        const std::string head = m_buffer.substr(0, blank);
        std::size_t lineEnd = head.find("\r\n");
        const std::string line = head.substr(0, lineEnd);
        const std::size_t s1 = line.find(' ');
        const std::size_t s2 = s1 == std::string::npos ? std::string::npos : line.find(' ', s1 + 1);
        if (s1 == std::string::npos || s2 == std::string::npos || s2 == s1 + 1)
            return fail("malformed request line");
        m_request.method = line.substr(0, s1);
        m_request.target = line.substr(s1 + 1, s2 - s1 - 1);
        m_request.version = line.substr(s2 + 1);
        if (m_request.version.rfind("HTTP/1.", 0) != 0 || m_request.target.empty() || m_request.target[0] != '/')
            return fail("malformed request line");
        // If the head is only a request line, lineEnd is npos and the loop runs zero times,
        // leaving no headers.
        for (std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2; pos < head.size();) {
            std::size_t end = head.find("\r\n", pos);
            if (end == std::string::npos)
                end = head.size();
            const std::string h = head.substr(pos, end - pos);
            const std::size_t colon = h.find(':');
            if (colon == std::string::npos || colon == 0)
                return fail("malformed header line");
            // Header names are kept as sent and are not trimmed; only the value is trimmed.
            m_request.headers.emplace_back(h.substr(0, colon), trim(std::string_view(h).substr(colon + 1)));
            pos = end + 2;
        }
        if (const auto length = m_request.header("Content-Length")) {
            // At most 9 digits keeps stoul far below any overflow (999999999), and the kMaxBody
            // check then caps the value at 65536.
            if (length->empty() || length->size() > 9 ||
                length->find_first_not_of("0123456789") != std::string::npos)
                return fail("bad Content-Length");
            m_bodyLength = std::stoul(*length);
            if (m_bodyLength > kMaxBody)
                return fail("body too long");
        }
        // Any Transfer-Encoding value is refused, whatever it says. A valid Content-Length is
        // checked first, so that check can fail earlier.
        if (m_request.header("Transfer-Encoding"))
            return fail("chunked bodies are not accepted");
    }
    if (m_buffer.size() < m_headEnd + m_bodyLength)
        return State::NeedMore;
    m_request.body = m_buffer.substr(m_headEnd, m_bodyLength);
    // Bytes past the body, such as a pipelined request, stay in m_buffer and are returned by
    // leftover().
    m_consumed = m_headEnd + m_bodyLength;
    return m_state = State::Complete;
}

const char* reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    // An unlisted status still gets a non-empty reason, so the status line stays well formed.
    default: return "Status";
    }
}

HttpReply HttpReply::redirect(std::string location)
{
    HttpReply r;
    r.status = 302;
    r.headers.emplace_back("Location", std::move(location));
    r.contentType = "text/html";
    return r;
}

HttpReply HttpReply::error(int status)
{
    HttpReply r;
    r.status = status;
    r.contentType = "text/html";
    r.body = "<html><body>" + std::to_string(status) + " " + reasonPhrase(status) + "</body></html>";
    return r;
}

std::string HttpReply::text() const
{
    std::string t = "HTTP/1.1 " + std::to_string(status) + " " + reasonPhrase(status) + "\r\n";
    for (const auto& [n, v] : headers)
        t += n + ": " + v + "\r\n";
    // Content-Type and Content-Length come after the custom headers and are always written, so
    // callers should not add them to headers.
    t += "Content-Type: " + contentType + "\r\n";
    t += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
    t += body;
    return t;
}

std::vector<std::pair<std::string, std::string>> decodePairs(std::string_view text, bool plusIsSpace)
{
    std::vector<std::pair<std::string, std::string>> out;
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view item = text.substr(0, amp);
        // The text is split on '&' before any decoding, so an encoded %26 inside a value never
        // splits a pair.
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        // Empty items, as in "a=1&&b=2", are skipped; an item without '=' gets an empty value.
        if (item.empty())
            continue;
        const std::size_t eq = item.find('=');
        if (eq == std::string_view::npos)
            out.emplace_back(percentDecode(item, plusIsSpace), std::string());
        else
            out.emplace_back(percentDecode(item.substr(0, eq), plusIsSpace),
                             percentDecode(item.substr(eq + 1), plusIsSpace));
    }
    return out;
}

std::optional<std::string> pairValue(const std::vector<std::pair<std::string, std::string>>& pairs,
                                     std::string_view name)
{
    // Names match exactly and the first one wins, so "a=1&a=2" gives "1".
    for (const auto& [n, v] : pairs)
        if (n == name)
            return v;
    return std::nullopt;
}

std::string xmlEscape(std::string_view text)
{
    std::string out;
    for (char c : text) {
        // Escaping both quote kinds lets the result sit inside either attribute quote as well as
        // in element text.
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

} // namespace orvgw
