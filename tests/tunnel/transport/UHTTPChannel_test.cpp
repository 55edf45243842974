// The reply-header record and the tunnel channel's property handling, without a network.

#include "LogCapture.h"
#include "UHTTPChannel.h"
#include "UHTTPResponseHeader.h"
#include "Utf.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// Passes the string's bytes as unsigned chars with an int length, and returns whatever parse
// returns; the table below expects 1 for an accepted header and 0 for a rejected one.
int parse(UHTTPResponseHeader& header, const std::string& text)
{
    return header.parse(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
}

// Sets each pair on a new list in the order given, so the tables can write their properties as
// short literal pairs.
UPropertyList listOf(const std::vector<std::pair<const char16_t*, const char16_t*>>& items)
{
    UPropertyList list;
    for (const auto& [key, value] : items)
        list.setValue(key, value);
    return list;
}

// Cuts the request at its first CRLF; if buildRequest gave none, find returns npos and substr
// keeps the whole string.
std::string requestLine(const UHTTPChannel& channel)
{
    const std::string request = channel.buildRequest();
    return request.substr(0, request.find("\r\n"));
}

} // namespace

// The result can be 0 while the status text and version are still filled in: "HTTP/1.0 2000 OK"
// fails because the code is too long, yet keeps its upper-cased text and "HTTP/1.0"; only "no
// blank" leaves the version empty, because no space follows it.
TEST(UHTTPResponseHeaderTest, ParseTable)
{
    struct Case {
        const char* name;
        std::string text;
        int result;
        int status;
        const char* statusText;
        const char* version;
        std::vector<std::pair<std::string, std::string>> items;
    };
    // Each item value is everything after the first colon up to the LF, with the leading space and
    // any CR kept. For "B:two \r" that is "two \r"; for "K: v:w" the value is " v:w\r", so only
    // the first colon splits the line.
    const Case cases[] = {
        {"empty", "", 0, 0, "", "", {}},
        {"status and items", "HTTP/1.0 200 OK\r\nA: 1\r\nB:two \r\n\r\n", 1, 200, "HTTP/1.0 200 OK", "HTTP/1.0",
         {{"A", " 1\r"}, {"B", "two \r"}}},
        {"upper-cased status line", "http/1.1 504 gateway timeout\r\n\r\n", 1, 504, "HTTP/1.1 504 GATEWAY TIMEOUT",
         "HTTP/1.1", {}},
        {"line without colon adds nothing", "HTTP/1.0 200 OK\r\nnothing here\r\nK: v:w\r\n\r\n", 1, 200,
         "HTTP/1.0 200 OK", "HTTP/1.0", {{"K", " v:w\r"}}},
        {"bare LF", "HTTP/1.0 302 Found\nLocation: /x\n\n", 1, 302, "HTTP/1.0 302 FOUND", "HTTP/1.0",
         {{"Location", " /x"}}},
        {"stops at the empty line", "HTTP/1.0 200 OK\r\nA: 1\r\n\r\nBody: no\r\n", 1, 200, "HTTP/1.0 200 OK",
         "HTTP/1.0", {{"A", " 1\r"}}},
        {"blanks before the code", "HTTP/1.0   404\r\n\r\n", 1, 404, "HTTP/1.0   404", "HTTP/1.0", {}},
        {"truncated header", "HTTP/1.0 200 OK\r\nX-Long: aaa", 1, 200, "HTTP/1.0 200 OK", "HTTP/1.0",
         {{"X-Long", " aaa"}}},
        {"code too long", "HTTP/1.0 2000 OK\r\n\r\n", 0, 0, "HTTP/1.0 2000 OK", "HTTP/1.0", {}},
        {"huge code", "HTTP/1.0 99999999999999999999\r\n\r\n", 0, 0, "HTTP/1.0 99999999999999999999", "HTTP/1.0", {}},
        {"code too small", "HTTP/1.0 099 x\r\n\r\n", 0, 0, "HTTP/1.0 099 X", "HTTP/1.0", {}},
        {"no code", "HTTP/1.0 OK\r\n\r\n", 0, 0, "HTTP/1.0 OK", "HTTP/1.0", {}},
        {"no blank", "HTTP/1.0\r\n\r\n", 0, 0, "HTTP/1.0", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new header for each case, so no items or status carry over from the previous input.
        UHTTPResponseHeader header;
        EXPECT_EQ(parse(header, c.text), c.result);
        EXPECT_EQ(header.getStatusCode(), c.status);
        EXPECT_EQ(u8(header.getStatusText()), c.statusText);
        EXPECT_EQ(u8(header.getProtocolVersion()), c.version);
        std::vector<std::pair<std::string, std::string>> items;
        // The items become UTF-8 pairs so the vector comparison checks both content and order.
        for (const KeyValue& item : header.getItems())
            items.emplace_back(u8(item.m_key), u8(item.m_value));
        EXPECT_EQ(items, c.items);
    }
}

// Two items differ only in case, so the lookup shows which one a case-blind search returns.
TEST(UHTTPResponseHeaderTest, LookupIgnoresCaseAndTakesTheFirst)
{
    UHTTPResponseHeader header;
    ASSERT_EQ(parse(header, "HTTP/1.0 200 OK\r\ngZiP: yes\r\nGZIP: no\r\n\r\n"), 1);
    UString value;
    // "Gzip" matches "gZiP", the first item, so the value is " yes\r" and not the later " no\r".
    EXPECT_EQ(header.getHeader(u"Gzip", value), 1);
    EXPECT_EQ(u8(value), " yes\r");
    // A key with no item returns 0.
    EXPECT_EQ(header.getHeader(u"X-VPN-client-IP", value), 0);
    // A new parse replaces everything.
    ASSERT_EQ(parse(header, "HTTP/1.1 204 No Content\r\n\r\n"), 1);
    // The second parse has no items, so the gzip item from the first parse is gone.
    EXPECT_EQ(header.getHeader(u"gzip", value), 0);
    EXPECT_EQ(header.getStatusCode(), 204);
}

TEST(UHTTPChannelPropertiesTest, FullSetReplacesEverySetting)
{
    // Captures the log so the settings dump written by setProperties can be checked.
    testsupport::ScopedLogCapture capture;
    // No transport is given; only properties and buildRequest are used, so no network is touched.
    UHTTPChannel channel(nullptr);
    EXPECT_EQ(channel.getType(), 3);
    UPropertyList first = listOf({{u"SessionID", u"s1"},
                                  {u"TunnelTypeInt", u"2"},
                                  {u"FastPPPMode", u"1"},
                                  {u"X-VPN-client-IP", u"10.0.0.1"},
                                  {u"Params", u"p=1"},
                                  {u"NegotiateGZIPCompression", u"Negotiate"},
                                  {u"TunnelKeepAliveRequests", u"1"},
                                  {u"TunnelHost", u"gw"}});
    // TunnelTypeInt 2 chooses the /myvpn path, FastPPPMode 1 gives hdlc_framing=no, Negotiate
    // gives gzip=yes, keep-alive 1 gives client_keepalive=yes, and Params is added after every
    // other field.
    EXPECT_EQ(channel.setProperties(first), 0);
    EXPECT_TRUE(capture.contains("m_bFastPPPMode = 1"));
    EXPECT_TRUE(capture.contains("m_bUseISession = 0"));
    EXPECT_EQ(requestLine(channel),
              "GET /myvpn?sess=s1&IP=10.0.0.1&gzip=yes&hdlc_framing=no&ipv4=yes&ipv6=yes&client_keepalive=yes&p=1 "
              "HTTP/1.0");

    // Every key that is missing now gives the empty or zero value, the user agent included.
    UPropertyList second = listOf({{u"SessionID", u"s2"}, {u"TunnelTypeInt", u"2"}});
    // Mode 1 treats the list as the full setting, so every key it lacks is reset.
    channel.setProperties(second, 1);
    const std::string request = channel.buildRequest();
    // With FastPPPMode reset the request says hdlc_framing=yes, and IP, gzip, keep-alive and
    // Params are left out. The User-Agent header is still sent, but empty.
    EXPECT_EQ(request, "GET /myvpn?sess=s2&hdlc_framing=yes&ipv4=yes&ipv6=yes HTTP/1.0\r\nUser-Agent: \r\n\r\n");

    UPropertyList published;
    channel.getProperties(published);
    // When compression is not negotiated it is published as "Disabled"; the unset keep-alive is
    // published as "0".
    EXPECT_EQ(u8(published.getValue(u"NegotiateGZIPCompression")), "Disabled");
    EXPECT_EQ(u8(published.getValue(u"TunnelKeepAliveRequests")), "0");
    EXPECT_EQ(u8(published.getValue(u"X-VPN-client-IP")), "");
    EXPECT_EQ(u8(published.getValue(u"Params")), "");
}

// Without setProperties the type is 0, which gives the /tunnel path with empty host and session,
// port 0, and the built-in user agent.
TEST(UHTTPChannelPropertiesTest, DefaultUserAgentAndHostLine)
{
    UHTTPChannel channel(nullptr);
    EXPECT_EQ(channel.buildRequest(),
              "GET /tunnel?host=&port=0&sess=&apptype=geekster&ipv4=yes&ipv6=yes HTTP/1.0\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90; Orv Networks Client)\r\n\r\n");
}

TEST(UHTTPChannelPropertiesTest, ModeZeroChangesOnlyWhatIsGiven)
{
    UHTTPChannel channel(nullptr);
    UPropertyList initial = listOf({{u"SessionID", u"s1"},
                                    {u"TunnelTypeInt", u"0"},
                                    {u"RemoteHost", u"h1"},
                                    {u"RemotePort", u"80"},
                                    {u"UserAgent", u"ua"},
                                    {u"NegotiateGZIPCompression", u"Negotiate"},
                                    {u"TunnelKeepAliveRequests", u"1"}});
    // Sets a full baseline first; the cases below change it one step at a time.
    channel.setProperties(initial);

    struct Case {
        const char* name;
        std::vector<std::pair<const char16_t*, const char16_t*>> given;
        std::string line;
    };
    // All cases act on the same channel in order, so each one starts from the state the previous
    // case left. The last case still sees s2 and port 81 from the case before it.
    const Case cases[] = {
        {"empty values keep", {{u"SessionID", u""}, {u"RemoteHost", u""}, {u"RemotePort", u"0"}},
         "GET /tunnel?host=h1&port=80&sess=s1&gzip=yes&apptype=geekster&ipv4=yes&ipv6=yes&client_keepalive=yes"},
        {"-1 keeps the type", {{u"TunnelTypeInt", u"-1"}, {u"FastPPPMode", u"-1"}},
         "GET /tunnel?host=h1&port=80&sess=s1&gzip=yes&apptype=geekster&ipv4=yes&ipv6=yes&client_keepalive=yes"},
        {"other compression values keep", {{u"NegotiateGZIPCompression", u"Enabled"}},
         "GET /tunnel?host=h1&port=80&sess=s1&gzip=yes&apptype=geekster&ipv4=yes&ipv6=yes&client_keepalive=yes"},
        {"given values change",
         {{u"SessionID", u"s2"}, {u"RemotePort", u"81"}, {u"NegotiateGZIPCompression", u"Disabled"}},
         "GET /tunnel?host=h1&port=81&sess=s2&apptype=geekster&ipv4=yes&ipv6=yes&client_keepalive=yes"},
        {"type and framing", {{u"TunnelTypeInt", u"2"}, {u"FastPPPMode", u"1"}, {u"X-VPN-client-IP", u"1.1.1.1"}},
         "GET /myvpn?sess=s2&IP=1.1.1.1&hdlc_framing=no&ipv4=yes&ipv6=yes&client_keepalive=yes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UPropertyList given = listOf(c.given);
        // Mode 0 returns 0 even when every given value is ignored.
        EXPECT_EQ(channel.setProperties(given, 0), 0);
        EXPECT_EQ(requestLine(channel), c.line + " HTTP/1.0");
        // The keep-alive flag is written into the list for the layers below.
        EXPECT_EQ(u8(given.getValue(u"TunnelKeepAliveRequests")), "1");
    }
}

TEST(UHTTPChannelPropertiesTest, OpenWithoutTransportOrSettings)
{
    testsupport::ScopedLogCapture capture;
    UHTTPChannel channel(nullptr);
    // Open fails with -1 and logs the missing transport; it does not throw.
    EXPECT_EQ(channel.Open(), -1);
    EXPECT_TRUE(capture.contains("m_iTransport is NULL"));
    EXPECT_EQ(channel.isOpen(), 0);
    // Close on a channel that never opened still returns 0.
    EXPECT_EQ(channel.Close(), 0);
}
