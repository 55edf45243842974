#pragma once
// The little HTTP/1.x the gateway needs: an incremental request reader with hard limits, query
// and form decoding, and reply text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvgw {

struct HttpRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;  // values trimmed
    std::string body;

    std::string path() const { return target.substr(0, target.find('?')); }
    std::string query() const
    {
        const std::size_t q = target.find('?');
        return q == std::string::npos ? std::string() : target.substr(q + 1);
    }
    // First header of that name, any letter case.
    std::optional<std::string> header(std::string_view name) const;
    // A cookie from the Cookie headers.
    std::optional<std::string> cookie(std::string_view name) const;
};

class HttpRequestReader {
public:
    enum class State { NeedMore, Complete, Bad };
    static constexpr std::size_t kMaxHead = 16 * 1024;
    static constexpr std::size_t kMaxBody = 64 * 1024;

    // Takes bytes; once Complete, request() holds it and leftover() the bytes after it.
    State feed(const char* data, std::size_t n);
    const HttpRequest& request() const { return m_request; }
    // The blank line after the headers has arrived (a body may still follow).
    bool headComplete() const { return m_headEnd != 0; }
    std::string leftover() const { return m_buffer.substr(m_consumed); }
    const std::string& error() const { return m_error; }

private:
    State fail(std::string why);

    std::string m_buffer;
    std::size_t m_headEnd = 0;     // 0 until the blank line was seen
    std::size_t m_bodyLength = 0;
    std::size_t m_consumed = 0;
    State m_state = State::NeedMore;
    HttpRequest m_request;
    std::string m_error;
};

struct HttpReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string contentType = "text/xml";
    enum class Delivery { Send, Drop, Stall } delivery = Delivery::Send;  // the last two are faults

    static HttpReply redirect(std::string location);
    static HttpReply error(int status);
    std::string text() const;  // the reply as sent, with Content-Length and Connection: close
};

const char* reasonPhrase(int status);

// "a=1&b=%41": every pair, %XX and (for forms) '+' decoded. A malformed %-sequence is kept as is.
std::vector<std::pair<std::string, std::string>> decodePairs(std::string_view text, bool plusIsSpace);
std::optional<std::string> pairValue(const std::vector<std::pair<std::string, std::string>>& pairs,
                                     std::string_view name);
std::string xmlEscape(std::string_view text);
bool equalNoCase(std::string_view a, std::string_view b);

} // namespace orvgw
