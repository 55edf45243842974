// The tunnel handshake over a real TLS stack (socket, TLS, HTTP channel) against a loopback TLS
// server that answers the tunnel request with scripted replies.

#include "LinuxStreamSocket.h"
#include "IUEventHandler.h"
#include "LogCapture.h"
#include "TestTls.h"
#include "UHTTPChannel.h"
#include "USSLChannel.h"
#include "USocketBlocking.h"
#include "USocketChannel.h"
#include "Utf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

using testsupport::TestPki;
using testsupport::TlsTestConnection;
using testsupport::TlsTestServer;

namespace {

// Upper bound on every cross-thread wait, so a hung open fails the test instead of blocking it
// forever.
constexpr auto kHangGuard = std::chrono::seconds(10);
// The result and last error expected for a 504 reply, in place of the HTTP status itself.
constexpr int kInvalidSession = static_cast<int>(0xC0000520u);
// Sent unchanged as the User-Agent header value unless a case overrides it.
const std::string kUserAgent = "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90; Orv Networks Client)";

// Layers in declaration order: each takes a pointer to the one declared before it. Members are
// built in that order and destroyed in reverse, so the HTTP channel goes before the layers it
// uses.
struct TunnelStack {
    USocketBlocking socket;
    USocketChannel socketChannel{&socket};
    USSLChannel ssl{&socketChannel};
    UHTTPChannel http{&ssl};

    TunnelStack()
        : socket([] {
              platform::StreamSocketOptions options;
              options.tls.extraCaFile = TestPki::instance().caFile();
              return platform::makeLinuxStreamSocket(options);
          })
    {
    }
};

using Properties = std::vector<std::pair<std::u16string, std::u16string>>;

// The configuration the plug-in hands the stack, plus overrides (an empty value removes a key).
UPropertyList tunnelProperties(std::uint16_t port, const Properties& overrides = {})
{
    // Defaults for tunnel type 2, which requests /myvpn. FastPPPMode 0 adds hdlc_framing=yes to
    // the request.
    Properties all = {
        {u"TunnelHost", u"127.0.0.1"},
        {u"TunnelPort", std::u16string(UFormat(u"%u", port).view())},
        {u"SessionID", u"abc123"},
        {u"TunnelTypeInt", u"2"},
        {u"FastPPPMode", u"0"},
        {u"TunnelTransportEnableTls12Int", u"1"},
        {u"UserAgent", std::u16string(UString::fromUtf8(kUserAgent).view())},
    };
    // Each override replaces every entry with the same key, or is appended when none matches.
    // TunnelHost set to an empty string thus replaces the default host.
    for (const auto& [key, value] : overrides) {
        bool replaced = false;
        for (auto& item : all)
            if (item.first == key) {
                item.second = value;
                replaced = true;
            }
        if (!replaced)
            all.emplace_back(key, value);
    }
    UPropertyList properties;
    // Keys whose value is empty are never set, which is how an empty override removes a key.
    for (const auto& [key, value] : all)
        if (!value.empty())
            properties.setValue(UString(key), UString(value));
    return properties;
}

// A server that records each request header and answers with reply; after the reply it either
// closes, or waits for the client to close.
struct ScriptedGateway {
    // Guards requests: the handler appends from the server's connection thread while the test
    // reads through seen().
    std::mutex mutex;
    std::vector<std::string> requests;
    // An empty reply writes nothing, so the client waits for a header that never starts.
    std::string reply;
    bool closeAfterReply = false;
    // Created in the constructor body after reply and closeAfterReply are set, so the handler sees
    // their final values. Declared last, it is destroyed before the members its handler uses.
    std::unique_ptr<TlsTestServer> server;

    explicit ScriptedGateway(std::string replyText, bool close = false)
        : reply(std::move(replyText)), closeAfterReply(close)
    {
        server = std::make_unique<TlsTestServer>([this](TlsTestConnection& c) {
            // The request header ends at the first blank line.
            const std::string request = c.readUntil("\r\n\r\n");
            {
                std::lock_guard lock(mutex);
                requests.push_back(request);
            }
            if (!reply.empty())
                c.write(reply);
            // Closing right after the reply lets the client see the end of the stream, even in the
            // middle of a header.
            if (closeAfterReply) {
                c.close();
                return;
            }
            // Echo what the client sends after the handshake, until it closes.
            for (;;) {
                const std::string data = c.readSome();
                if (data.empty())
                    return;
                c.write("echo:" + data);
            }
        });
    }
    std::uint16_t port() const { return server->port(); }
    // Returns a copy taken under the lock, safe to inspect while the server thread runs.
    std::vector<std::string> seen()
    {
        std::lock_guard lock(mutex);
        return requests;
    }
};

// Reads in chunks of at most 256 bytes until count bytes arrive; a read of 0 or less stops early.
// For count 9 that is a single read of min(256, 9) = 9 bytes. A short result means the stream
// ended or failed.
std::string readExactly(IUChannel& channel, std::size_t count)
{
    std::string out;
    unsigned char chunk[256];
    while (out.size() < count) {
        const int n = channel.Read(chunk, static_cast<int>(std::min(sizeof chunk, count - out.size())));
        if (n <= 0)
            break;
        out.append(reinterpret_cast<char*>(chunk), static_cast<std::size_t>(n));
    }
    return out;
}

int writeText(IUChannel& channel, const std::string& text)
{
    // Writes the whole text from offset 0 and returns the channel's result unchanged.
    return channel.Write(reinterpret_cast<const unsigned char*>(text.data()), 0, static_cast<int>(text.size()));
}

} // namespace

TEST(HttpTunnelTest, RequestTextForEveryTunnelTypeAndOption)
{
    struct Case {
        const char* name;
        Properties overrides;
        std::string requestLine;  // without " HTTP/1.0\r\n"
        std::string headers;      // the lines after the request line
    };
    const std::string ua = "User-Agent: " + kUserAgent + "\r\n";
    const std::string host = "Host: 127.0.0.1\r\n";
    // Query parameters appear in the order sess, IP, hostname, gzip, hdlc_framing, apptype, ipv4,
    // ipv6, client_keepalive, then Params. Types 0, 1 and 3 use /tunnel with host and port, and
    // only type 0 adds apptype=geekster. A non-negative iSessionTunnelType switches to /isession
    // without host and port; -1 keeps the plain tunnel.
    const Case cases[] = {
        {"myvpn, HDLC framing", {}, "GET /myvpn?sess=abc123&hdlc_framing=yes&ipv4=yes&ipv6=yes", ua + host},
        {"myvpn, fast framing with a client address",
         {{u"FastPPPMode", u"1"}, {u"X-VPN-client-IP", u"10.0.0.5"}},
         "GET /myvpn?sess=abc123&IP=10.0.0.5&hdlc_framing=no&ipv4=yes&ipv6=yes",
         ua + host},
        {"myvpn, every option",
         {{u"WorkstationHostname", u"ws-1"},
          {u"X-VPN-client-IP", u"10.0.0.5"},
          {u"NegotiateGZIPCompression", u"Negotiate"},
          {u"TunnelKeepAliveRequests", u"1"},
          {u"Params", u"x=1&y=2"}},
         "GET /myvpn?sess=abc123&IP=10.0.0.5&hostname=ws-1&gzip=yes&hdlc_framing=yes&ipv4=yes&ipv6=yes"
         "&client_keepalive=yes&x=1&y=2",
         ua + host},
        {"tunnel type 0",
         {{u"TunnelTypeInt", u"0"}, {u"RemoteHost", u"10.1.1.1"}, {u"RemotePort", u"8080"}},
         "GET /tunnel?host=10.1.1.1&port=8080&sess=abc123&apptype=geekster&ipv4=yes&ipv6=yes",
         ua + host},
        {"tunnel type 1 with keep-alive",
         {{u"TunnelTypeInt", u"1"},
          {u"RemoteHost", u"intra.test"},
          {u"RemotePort", u"40000"},
          {u"TunnelKeepAliveRequests", u"1"},
          {u"FastPPPMode", u"1"}},
         "GET /tunnel?host=intra.test&port=40000&sess=abc123&ipv4=yes&ipv6=yes&client_keepalive=yes",
         ua + host},
        {"tunnel type 3 with compression",
         {{u"TunnelTypeInt", u"3"},
          {u"RemoteHost", u"10.1.1.1"},
          {u"RemotePort", u"22"},
          {u"NegotiateGZIPCompression", u"Negotiate"}},
         "GET /tunnel?host=10.1.1.1&port=22&sess=abc123&gzip=yes&ipv4=yes&ipv6=yes",
         ua + host},
        {"isession type 0",
         {{u"TunnelTypeInt", u"0"}, {u"RemoteHost", u"h"}, {u"RemotePort", u"1"}, {u"iSessionTunnelType", u"0"}},
         "GET /isession?sess=abc123&apptype=geekster&ipv4=yes&ipv6=yes",
         ua + host},
        {"isession type 3 with params",
         {{u"TunnelTypeInt", u"3"},
          {u"RemoteHost", u"h"},
          {u"RemotePort", u"1"},
          {u"iSessionTunnelType", u"5"},
          {u"Params", u"a=b"}},
         "GET /isession?sess=abc123&ipv4=yes&ipv6=yes&a=b",
         ua + host},
        {"isession -1 is the plain tunnel",
         {{u"TunnelTypeInt", u"1"}, {u"RemoteHost", u"h"}, {u"RemotePort", u"1"}, {u"iSessionTunnelType", u"-1"}},
         "GET /tunnel?host=h&port=1&sess=abc123&ipv4=yes&ipv6=yes",
         ua + host},
        {"user agent missing", {{u"UserAgent", u""}}, "GET /myvpn?sess=abc123&hdlc_framing=yes&ipv4=yes&ipv6=yes",
         "User-Agent: \r\n" + host},
        {"compression other than Negotiate",
         {{u"NegotiateGZIPCompression", u"Enabled"}},
         "GET /myvpn?sess=abc123&hdlc_framing=yes&ipv4=yes&ipv6=yes",
         ua + host},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh gateway and stack per case, so exactly one request is recorded each time.
        ScriptedGateway gateway("HTTP/1.0 200 OK\r\n\r\n");
        TunnelStack stack;
        UPropertyList properties = tunnelProperties(gateway.port(), c.overrides);
        stack.http.setProperties(properties);
        // On failure the channel's error text is printed with the assertion.
        ASSERT_EQ(stack.http.Open(), 0) << u8(stack.http.getLastErrorText());
        const std::vector<std::string> seen = gateway.seen();
        ASSERT_EQ(seen.size(), 1u);
        // The whole request text is compared, including the blank line that ends the header.
        EXPECT_EQ(seen[0], c.requestLine + " HTTP/1.0\r\n" + c.headers + "\r\n");
    }
}

TEST(HttpTunnelTest, NoHostLineWithoutTunnelHost)
{
    // The socket goes to the proxy address; without TunnelHost no Host line is written.
    ScriptedGateway gateway("HTTP/1.0 200 OK\r\n\r\n");
    TunnelStack stack;
    // The gateway's port as text, for ProxyPort.
    const std::u16string port(UFormat(u"%u", gateway.port()).view());
    UPropertyList properties = tunnelProperties(
        gateway.port(), {{u"TunnelHost", u""}, {u"ProxyHost", u"127.0.0.1"}, {u"ProxyPort", port}});
    stack.http.setProperties(properties);
    ASSERT_EQ(stack.http.Open(), 0) << u8(stack.http.getLastErrorText());
    ASSERT_EQ(gateway.seen().size(), 1u);
    EXPECT_EQ(gateway.seen()[0],
              "GET /myvpn?sess=abc123&hdlc_framing=yes&ipv4=yes&ipv6=yes HTTP/1.0\r\nUser-Agent: " + kUserAgent
                  + "\r\n\r\n");
}

TEST(HttpTunnelTest, AcceptedReplyGivesAddressesAndPassesBytesThrough)
{
    struct Case {
        const char* name;
        std::string reply;
        bool askCompression;
        const char* compression;
    };
    // Header names in mixed case, extra blanks and a tab before a value check that names match
    // regardless of case and values are trimmed.
    const std::string addresses = "X-VPN-client-IP:  10.0.0.9 \r\nx-vpn-server-ip: 10.0.0.1\r\n"
                                  "X-VPN-client-IPv6: fd00::9\r\nX-VPN-server-IPv6:\tfd00::1\r\n";
    // gzip is Enabled only when it was asked for and the reply's gzip header says yes in any case.
    // A reply of yes without the request still gives Disabled. Replies using bare LF line ends, or
    // with a one-character line before the addresses, must still parse.
    const Case cases[] = {
        {"gzip granted", "HTTP/1.1 200 OK\r\n" + addresses + "GZIP:  Yes \r\n\r\n", true, "Enabled"},
        {"gzip refused", "HTTP/1.1 200 OK\r\n" + addresses + "gzip: no\r\n\r\n", true, "Disabled"},
        {"gzip header missing", "HTTP/1.1 200 OK\r\n" + addresses + "\r\n", true, "Disabled"},
        {"not asked", "HTTP/1.1 200 OK\r\n" + addresses + "gzip: yes\r\n\r\n", false, "Disabled"},
        {"bare LF lines", "HTTP/1.0 200 OK\n" + addresses + "gzip: yes\n\n", true, "Enabled"},
        {"one-character line before the addresses", "HTTP/1.0 200 OK\nA\n" + addresses + "\n", false, "Disabled"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedGateway gateway(c.reply);
        TunnelStack stack;
        UPropertyList properties = tunnelProperties(
            gateway.port(), {{u"NegotiateGZIPCompression", c.askCompression ? u"Negotiate" : u""}});
        stack.http.setProperties(properties);
        ASSERT_EQ(stack.http.Open(), 0) << u8(stack.http.getLastErrorText());
        EXPECT_EQ(stack.http.isOpen(), 1);

        UPropertyList result;
        stack.http.getProperties(result);
        EXPECT_EQ(u8(result.getValue(u"X-VPN-client-IP")), "10.0.0.9");
        EXPECT_EQ(u8(result.getValue(u"X-VPN-server-IP")), "10.0.0.1");
        EXPECT_EQ(u8(result.getValue(u"X-VPN-client-IPv6")), "fd00::9");
        EXPECT_EQ(u8(result.getValue(u"X-VPN-server-IPv6")), "fd00::1");
        EXPECT_EQ(u8(result.getValue(u"NegotiateGZIPCompression")), c.compression);
        // Settings passed in are reported back unchanged, with TunnelKeepAliveRequests filled in
        // as 0 when unset.
        EXPECT_EQ(u8(result.getValue(u"SessionID")), "abc123");
        EXPECT_EQ(u8(result.getValue(u"TunnelTypeInt")), "2");
        EXPECT_EQ(u8(result.getValue(u"TunnelKeepAliveRequests")), "0");
        EXPECT_EQ(u8(result.getValue(u"TunnelTransportProto")), "TCP");  // from the socket channel below

        // Nothing after the header was consumed by the handshake.
        EXPECT_EQ(writeText(stack.http, "ping"), 4);
        // "echo:ping" is the five-byte prefix plus the four bytes sent.
        EXPECT_EQ(readExactly(stack.http, 9), "echo:ping");
    }
}

TEST(HttpTunnelTest, TracesAtDebugLevelCarryNoSessionOrCookie)
{
    ScriptedGateway gateway("HTTP/1.1 200 OK\r\nSet-Cookie: ZEVIvuvuvi=cookie-secret-9; path=/\r\n"
                            "X-VPN-client-IP: 10.0.0.9\r\n\r\n");
    // The capture is made at level 95 so debug traces are recorded too.
    testsupport::ScopedLogCapture capture(95);
    TunnelStack stack;
    UPropertyList properties = tunnelProperties(gateway.port(), {{u"SessionID", u"session-secret-7"}});
    stack.http.setProperties(properties);
    ASSERT_EQ(stack.http.Open(), 0) << u8(stack.http.getLastErrorText());
    ASSERT_EQ(gateway.seen().size(), 1u);
    EXPECT_NE(gateway.seen()[0].find("sess=session-secret-7"), std::string::npos);

    EXPECT_TRUE(capture.contains("find header pos"));
    // A cookie's value is masked as *** while its name and attributes stay readable.
    EXPECT_TRUE(capture.contains("Set-Cookie: ZEVIvuvuvi=***; path=/"));
    // Every captured line is searched for both secret values, not just the traced header line.
    for (const std::string& line : capture.lines()) {
        EXPECT_EQ(line.find("session-secret-7"), std::string::npos) << line;
        EXPECT_EQ(line.find("cookie-secret-9"), std::string::npos) << line;
    }
}

TEST(HttpTunnelTest, RefusedRepliesGiveTheirCodes)
{
    struct Case {
        const char* name;
        std::string reply;
        int result;
        int lastError;
        std::string errorText;
    };
    // A 504 becomes kInvalidSession and keeps the page body as error text, or the numeric form
    // when there is no body. Other statuses are both the result and the last error. A status
    // outside the parsable range, or a missing status line, gives -1 with last error 0 and empty
    // text.
    const Case cases[] = {
        {"504 keeps the error page", "HTTP/1.0 504 Gateway Timeout\r\n\r\n<html>session gone</html>", kInvalidSession,
         kInvalidSession, "<html>session gone</html>"},
        {"504 without a page", "HTTP/1.0 504 Gateway Timeout\r\n\r\n", kInvalidSession, kInvalidSession,
         "error = -1073740512"},
        {"404", "HTTP/1.0 404 Not Found\r\n\r\nmissing", 404, 404, "error = 404"},
        {"302", "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n", 302, 302, "error = 302"},
        {"500", "HTTP/1.1 500 Internal Server Error\r\n\r\n", 500, 500, "error = 500"},
        {"status code out of bounds", "HTTP/1.0 2000 OK\r\n\r\n", -1, 0, ""},
        {"status code zero", "HTTP/1.0 000 OK\r\n\r\n", -1, 0, ""},
        {"no status line", "hello: world\r\n\r\n", -1, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScopedLogCapture capture;
        ScriptedGateway gateway(c.reply);
        TunnelStack stack;
        UPropertyList properties = tunnelProperties(gateway.port());
        stack.http.setProperties(properties);
        EXPECT_EQ(stack.http.Open(), c.result);
        EXPECT_EQ(stack.http.isOpen(), 0);
        EXPECT_EQ(stack.socketChannel.isOpen(), 0);  // closed below on failure
        EXPECT_EQ(stack.http.getLastError(), c.lastError);
        EXPECT_EQ(u8(stack.http.getLastErrorText()), c.errorText);
        // The log line tells an unparsable header from a parsed but refused status.
        if (c.result == -1)
            EXPECT_TRUE(capture.contains("Could not parse HTTP header"));
        else
            EXPECT_TRUE(capture.contains("wrong response HTTP code"));
    }
}

TEST(HttpTunnelTest, ReplyHeaderIsReadAtMost2000Bytes)
{
    // A header that never ends: reading stops at 2,000 bytes and the parse decides.
    const std::string start = "HTTP/1.0 200 OK\r\nX-Long: ";
    // start is 25 characters, so 1975 'a's bring the header to exactly 2000 bytes. "TAIL\r\n\r\n"
    // therefore lies past the part read for the header.
    std::string reply = start + std::string(2000 - start.size(), 'a') + "TAIL\r\n\r\n";
    ScriptedGateway gateway(reply);
    TunnelStack stack;
    UPropertyList properties = tunnelProperties(gateway.port());
    stack.http.setProperties(properties);
    // Open succeeds although no blank line was seen within the first 2000 bytes.
    ASSERT_EQ(stack.http.Open(), 0);
    // The bytes past the 2000 are left unread and come through as tunnel data.
    EXPECT_EQ(readExactly(stack.http, 8), "TAIL\r\n\r\n");
}

TEST(HttpTunnelTest, PeerThatClosesFailsTheOpen)
{
    struct Case {
        const char* name;
        std::string reply;
    };
    const Case cases[] = {
        {"before any reply", ""},
        {"in the middle of the header", "HTTP/1.0 200 OK\r\nX-VPN-client-IP: 1.2.3.4\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScopedLogCapture capture;
        // Both cases close after their reply; the first sends nothing at all.
        ScriptedGateway gateway(c.reply, true);
        TunnelStack stack;
        UPropertyList properties = tunnelProperties(gateway.port());
        stack.http.setProperties(properties);
        EXPECT_EQ(stack.http.Open(), -1);
        EXPECT_EQ(stack.http.isOpen(), 0);
        // A closed stream fails the open through a failed transport read, not through the header
        // parser.
        EXPECT_TRUE(capture.contains("m_iTransport->Read() error"));
    }
}

TEST(HttpTunnelTest, CloseFromAnotherThreadEndsAWaitingOpen)
{
    testsupport::ScopedLogCapture capture;
    std::promise<void> requested;
    TlsTestServer server([&](TlsTestConnection& c) {
        c.readUntil("\r\n\r\n");
        // Signals the test only once the request has arrived, so Close is called while Open waits
        // for the reply.
        requested.set_value();
        c.readToEnd();  // never answers; returns when the client closes
    });
    TunnelStack stack;
    UPropertyList properties = tunnelProperties(server.port());
    stack.http.setProperties(properties);
    auto open = std::async(std::launch::async, [&] { return stack.http.Open(); });
    // Without this guard a server that never received the request would block the test.
    ASSERT_EQ(requested.get_future().wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(stack.http.Close(), 0);
    ASSERT_EQ(open.wait_for(kHangGuard), std::future_status::ready);
    // Open ends with -1 and logs the stop request instead of waiting for a reply.
    EXPECT_EQ(open.get(), -1);
    EXPECT_EQ(stack.http.isOpen(), 0);
    EXPECT_TRUE(capture.contains("requested to stop. abort"));
    // The server's connection handler returned, because readToEnd saw the client close.
    EXPECT_TRUE(server.waitFinished(1, kHangGuard));  // the connection was really closed
}

TEST(HttpTunnelTest, ReplyThatNeverComesTimesOut)
{
    testsupport::ScopedLogCapture capture;
    // An empty reply without close leaves the server waiting in its echo loop, so the client only
    // ever waits.
    ScriptedGateway gateway("");
    TunnelStack stack;
    UPropertyList properties = tunnelProperties(gateway.port());
    stack.http.setProperties(properties);
    // A short response timeout keeps the test brief; Open must give up on its own and log the wait
    // timeout.
    stack.http.setResponseTimeout(300);
    EXPECT_EQ(stack.http.Open(), -1);
    EXPECT_TRUE(capture.contains("response wait timeout"));
}

TEST(HttpTunnelTest, UnsendableValuesAreRefusedBeforeConnecting)
{
    struct Case {
        const char* name;
        Properties overrides;
    };
    // Each value has a CR, LF, blank, tab or character outside ASCII where it would be written
    // into the request, or names an unknown tunnel type.
    const Case cases[] = {
        {"CR LF in the session id", {{u"SessionID", u"abc\r\nX-Injected: 1"}}},
        {"LF in the session id", {{u"SessionID", u"abc\nx"}}},
        {"blank in the session id", {{u"SessionID", u"abc HTTP/1.1"}}},
        {"non-ASCII in the host name", {{u"WorkstationHostname", u"h\u00f6st"}}},
        {"character beyond 8 bits in params", {{u"Params", u"a=\u0441"}}},
        {"CR in the user agent", {{u"UserAgent", u"agent\r"}}},
        {"LF in the client address", {{u"X-VPN-client-IP", u"1.2.3.4\nHost: evil"}}},
        {"tab in the remote host", {{u"TunnelTypeInt", u"0"}, {u"RemoteHost", u"a\tb"}, {u"RemotePort", u"1"}}},
        {"invalid tunnel type", {{u"TunnelTypeInt", u"4"}, {u"RemoteHost", u"h"}, {u"RemotePort", u"1"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedGateway gateway("HTTP/1.0 200 OK\r\n\r\n");
        TunnelStack stack;
        UPropertyList properties = tunnelProperties(gateway.port(), c.overrides);
        stack.http.setProperties(properties);
        EXPECT_EQ(stack.http.Open(), -1);
        EXPECT_EQ(stack.socket.isConnected(), 0);
        // Stopping the server first makes finishedCount final before it is checked.
        gateway.server->stop();
        EXPECT_EQ(gateway.server->finishedCount(), 0);  // no connection was made
        EXPECT_TRUE(gateway.seen().empty());
    }
}

TEST(HttpTunnelTest, MissingSettingsFailBeforeConnecting)
{
    struct Case {
        const char* name;
        Properties overrides;
        const char* message;
    };
    // Types 0 and 1 need both RemoteHost and RemotePort. Type 3 without a session logs that
    // SessionID is missing, while type 2 logs an invalid session.
    const Case cases[] = {
        {"no remote host", {{u"TunnelTypeInt", u"0"}, {u"RemotePort", u"1"}}, "server is not specified"},
        {"no remote port", {{u"TunnelTypeInt", u"1"}, {u"RemoteHost", u"h"}}, "port is not specified"},
        {"no session for type 3",
         {{u"TunnelTypeInt", u"3"}, {u"RemoteHost", u"h"}, {u"RemotePort", u"1"}, {u"SessionID", u""}},
         "SessionID is not specified"},
        {"no session for type 2", {{u"SessionID", u""}}, "invalid session"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScopedLogCapture capture;
        ScriptedGateway gateway("HTTP/1.0 200 OK\r\n\r\n");
        TunnelStack stack;
        UPropertyList properties = tunnelProperties(gateway.port(), c.overrides);
        stack.http.setProperties(properties);
        // Only a nonzero result is checked; the logged message identifies the cause.
        EXPECT_NE(stack.http.Open(), 0);
        EXPECT_TRUE(capture.contains(c.message));
        gateway.server->stop();
        EXPECT_EQ(gateway.server->finishedCount(), 0);
    }
}

TEST(HttpTunnelTest, SessionRefreshEventChangesSessionAndServer)
{
    // The handler renews the session and names the server; the configured port is wrong, so the
    // connection only works when the event's URL reaches the socket.
    class Handler : public IUEventHandler {
    public:
        // Only the tunnel-request event is handled, returning 0 after writing the new session and
        // server URL into the two strings passed in. Other events get 3.
        int OnEvent(int eventId, int, void* a_data1, void* a_data2, void*) override
        {
            if (eventId != uEventHandlerHttpTunnelRequest)
                return 3;
            *static_cast<UString*>(a_data1) = u"renewed";
            *static_cast<UString*>(a_data2) = serverUrl;
            return 0;
        }
        IUEventHandler2* getEventHandler2() override { return nullptr; }
        UString serverUrl;
    };
    ScriptedGateway gateway("HTTP/1.0 200 OK\r\n\r\n");
    TunnelStack stack;
    // Port 1 is deliberately wrong, so a working connection proves the URL from the event reached
    // the socket.
    UPropertyList properties = tunnelProperties(1, {{u"X-VPN-client-IP", u"10.0.0.5"}});
    stack.http.setProperties(properties);
    Handler handler;
    // The URL carries the gateway's real port.
    handler.serverUrl = UFormat(u"https://127.0.0.1:%u/", gateway.port());
    stack.http.setEventHandler(&handler);
    ASSERT_EQ(stack.http.Open(), 0) << u8(stack.http.getLastErrorText());
    ASSERT_EQ(gateway.seen().size(), 1u);
    // A changed session drops the client address.
    EXPECT_EQ(gateway.seen()[0].substr(0, gateway.seen()[0].find(" HTTP/1.0")),
              "GET /myvpn?sess=renewed&hdlc_framing=yes&ipv4=yes&ipv6=yes");
}

TEST(HttpTunnelTest, ReopenAfterCloseSendsTheSameSession)
{
    ScriptedGateway gateway("HTTP/1.0 200 OK\r\nX-VPN-client-IP: 10.0.0.7\r\n\r\n");
    TunnelStack stack;
    UPropertyList properties = tunnelProperties(gateway.port());
    stack.http.setProperties(properties);
    ASSERT_EQ(stack.http.Open(), 0);
    // The second Open reports success without sending a request; seen() holding only two requests
    // confirms it.
    EXPECT_EQ(stack.http.Open(), 0);  // already open: no second request
    EXPECT_EQ(stack.http.Close(), 0);
    stack.http.setCancellation(std::make_shared<platform::Cancellation>());  // a new attempt
    // The reopen sends the same session as before.
    ASSERT_EQ(stack.http.Open(), 0) << u8(stack.http.getLastErrorText());
    const std::vector<std::string> seen = gateway.seen();
    ASSERT_EQ(seen.size(), 2u);
    // The address the gateway gave is offered back on the next open.
    EXPECT_EQ(seen[1].substr(0, seen[1].find(" HTTP/1.0")),
              "GET /myvpn?sess=abc123&IP=10.0.0.7&hdlc_framing=yes&ipv4=yes&ipv6=yes");
}
