// The connection-parameters reply of the gateway client, served by an HTTP client that answers
// with the input. Input: reply header lines up to an empty line (the first may be a status code
// alone), then the body; without an empty line the whole input is the body of a 200 reply.

#include "FuzzSupport.h"
#include "UVandrel.h"
#include "platform/HttpClient.h"

#include <string>
#include <string_view>
#include <vector>

using namespace fuzzsupport;

namespace {

platform::HttpResponse g_reply;

class InputHttpClient : public platform::HttpClient {
public:
    platform::HttpResponse send(const platform::HttpRequest& request) override
    {
        FUZZ_CHECK(request.url.rfind("https://gw.example:8443/vdesk/vpn/connect.php3?resourcename=/Common/na&", 0) == 0);
        return g_reply;
    }
};

platform::HttpResponse replyOf(std::string_view input)
{
    platform::HttpResponse reply;
    reply.status = 200;
    const std::size_t blank = input.find("\n\n");
    if (blank == std::string_view::npos) {
        reply.body = std::string(input);
        return reply;
    }
    reply.body = std::string(input.substr(blank + 2));
    std::string_view head = input.substr(0, blank);
    bool first = true;
    while (!head.empty()) {
        std::string_view line, rest;
        split(head, '\n', line, rest);
        if (line.empty() && rest == head) {  // the last line
            line = head;
            rest = {};
        }
        head = rest;
        if (first && line.size() == 3 && line.find_first_not_of("0123456789") == std::string_view::npos) {
            reply.status = std::stoi(std::string(line));
        } else {
            std::string_view name, value;
            split(line, ':', name, value);
            // The platform client hands over neither CR nor LF inside a header.
            if (line.find('\r') == std::string_view::npos)
                reply.headers.push_back({std::string(name), std::string(value)});
        }
        first = false;
    }
    return reply;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    installDiscardingLog();
    static const bool installed = [] {
        platform::setHttpClientFactory([] { return std::make_unique<InputHttpClient>(); });
        return true;
    }();
    (void)installed;

    g_reply = replyOf(std::string_view(reinterpret_cast<const char*>(data), size));
    UPropertyList list;
    const int result = UVandrel::GetVandrelConnectionParams(u"gw.example", 8443, u"0123456789abcdef",
                                                            u"resourcename=/Common/na", list, 0);
    if (g_reply.status != 200) {
        FUZZ_CHECK(result != 0);
        return 0;
    }
    FUZZ_CHECK(result == 0);
    const UString fast = list.getValue(u"fastpppmode");
    FUZZ_CHECK(fast == u"0" || fast == u"1");
    FUZZ_CHECK(list.contains(u"IPv4") && list.contains(u"IPv6") && list.contains(u"TrafficControl"));
    // Lists come with one numbered key per piece between blanks, counted from the end. Each piece
    // is trimmed, so a piece of other white space only (a tab, a line feed) gets no key.
    for (const char16_t* key : {u"DNS", u"WINS"}) {
        const UString value = list.getValue(key);
        const std::u16string_view text = value.view();
        std::vector<UString> pieces;
        for (std::size_t start = 0;;) {
            const std::size_t blank = text.find(u' ', start);
            UString piece(text.substr(start, blank == std::u16string_view::npos ? blank : blank - start));
            piece.Trim();
            if (!piece.IsEmpty())
                pieces.push_back(piece);
            if (blank == std::u16string_view::npos)
                break;
            start = blank + 1;
        }
        const int count = static_cast<int>(pieces.size());
        for (int i = 0; i < count; ++i)
            FUZZ_CHECK(list.getValue(UFormat(u"%s%d", key, i)) == pieces[static_cast<std::size_t>(count - 1 - i)]);
        FUZZ_CHECK(!list.contains(UFormat(u"%s%d", key, count)));
    }
    return 0;
}
