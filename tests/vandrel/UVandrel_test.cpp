// The gateway client's request texts, scanners and values, and the HTTP adapter over a recording
// platform client. Conversations with a real HTTPS server are in tests/linux.

#include "AppStoreHttpClient.h"
#include "UEncoding.h"
#include "UEventHandlerImplBase.h"
#include "USignature.h"
#include "UVandrel.h"
#include "LogCapture.h"
#include "Utf.h"
#include "platform/HttpClient.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// The user agent that the request builders are expected to write verbatim; several expected texts
// below splice it in, so they all depend on it matching the builders.
constexpr const char16_t* kUA = u"Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90; Orv Networks Client)";

// --- request texts -------------------------------------------------------------------------

struct HostCase {
    std::uint16_t port;
    std::uint32_t flags;
    const char16_t* expected;
};

TEST(UVandrelRequestText, HostLineOmitsOnlyTheSchemesDefaultPort)
{
    // The default port is 443, or 80 when UVANDREL_PLAIN_HTTP is set, and only that port is
    // dropped. Other flags such as NO_BODY and NO_SESSION_COOKIE leave the Host line alone, so 443
    // with just those flags still prints no port.
    const HostCase cases[] = {
        {443, 0, u"Host: gw.example"},
        {8443, 0, u"Host: gw.example:8443"},
        {80, 0, u"Host: gw.example:80"},
        {80, UVANDREL_PLAIN_HTTP, u"Host: gw.example"},
        {443, UVANDREL_PLAIN_HTTP, u"Host: gw.example:443"},
        {443, UVANDREL_NO_BODY | UVANDREL_NO_SESSION_COOKIE, u"Host: gw.example"},
    };
    for (const HostCase& c : cases)
        EXPECT_EQ(u8(UVandrel::hostLine(u"gw.example", c.port, c.flags)), u8(c.expected))
            << c.port << " flags " << c.flags;
}

// One expectation for buildGetRequest. The text after the address's first slash becomes the VHOST
// cookie. The session becomes the ZEVIvuvuvi cookie unless it is empty or suppressed by
// UVANDREL_NO_SESSION_COOKIE.
struct GetCase {
    const char16_t* address;
    const char16_t* session;
    std::uint32_t flags;
    const char16_t* cookieLine;  // null: no Cookie line
};

TEST(UVandrelRequestText, GetRequestCookieRules)
{
    const GetCase cases[] = {
        {u"gw.example/portal", u"abc123", 0, u"Cookie: ZEVIvuvuvi=abc123; VHOST=portal\r\n"},
        {u"gw.example/portal", u"abc123", UVANDREL_NO_SESSION_COOKIE, u"Cookie: VHOST=portal\r\n"},
        {u"gw.example", u"abc123", UVANDREL_NO_SESSION_COOKIE, nullptr},
        {u"gw.example", u"abc123", 0, u"Cookie: ZEVIvuvuvi=abc123\r\n"},
        // No session yet: no empty session cookie.
        {u"gw.example", u"", 0, nullptr},
        {u"gw.example/portal", u"", 0, u"Cookie: VHOST=portal\r\n"},
        // Only the first "/" separates the virtual host.
        {u"gw.example/a/b", u"s", 0, u"Cookie: ZEVIvuvuvi=s; VHOST=a/b\r\n"},
    };
    for (const GetCase& c : cases) {
        // The expected request has a fixed line order: request line, Host, the optional Cookie
        // line, User-Agent, then Connection: close and a blank line. Every case uses port 443, so
        // the Host line carries no port.
        UString expected(u"GET /vdesk/x?y=1 HTTP/1.0\r\nHost: gw.example\r\n");
        if (c.cookieLine)
            expected += c.cookieLine;
        expected += u"User-Agent: ";
        expected += kUA;
        expected += u"\r\nConnection: close\r\n\r\n";
        EXPECT_EQ(u8(UVandrel::buildGetRequest(c.address, 443, c.session, u"/vdesk/x?y=1", c.flags)), u8(expected))
            << u8(c.address) << " / " << u8(c.session) << " / " << c.flags;
    }
}

TEST(UVandrelRequestText, ResourceListRequest)
{
    // The favorite list request differs from the plain GET. Content-Length: 0 stands before Host,
    // and the text ends with "Connection: closed", so the whole text is compared exactly.
    const UString text = UVandrel::buildFavListRequest(u"gw.example/portal", 8443, u"sid9", 0);
    EXPECT_EQ(u8(text), u8(UString(u"GET /vdesk/vpn/index.php3?outform=xml&client_version=2.0 HTTP/1.0\r\n"
                                   u"Content-Length: 0\r\n"
                                   u"Host: gw.example:8443\r\n"
                                   u"Cookie: ZEVIvuvuvi=sid9; VHOST=portal\r\n"
                                   u"User-Agent: ") +
                           kUA + u"\r\nConnection: closed\r\n\r\n"));
    // Plain HTTP on port 80 drops the port. With no virtual host, the cookie line holds only the
    // session. Find returns -1 when the text is absent.
    const UString plain = UVandrel::buildFavListRequest(u"gw.example", 80, u"sid9", UVANDREL_PLAIN_HTTP);
    EXPECT_NE(plain.Find(u"\r\nHost: gw.example\r\nCookie: ZEVIvuvuvi=sid9\r\nUser-Agent: "), -1) << u8(plain);
}

TEST(UVandrelRequestText, LogonPostCountsBodyBytesNotCharacters)
{
    // "é" is two UTF-8 bytes and "€" three: 14 characters, 17 bytes.
    const UString body(u"client_data=\u00e9\u20ac");
    // The logon POST uses HTTP/1.1 and Keep-Alive, and puts its Cookie line after Connection with
    // only VHOST and no session. Content-Length counts UTF-8 bytes: 12 ASCII bytes plus 2 plus 3
    // gives 17.
    const UString text = UVandrel::buildLogonRequest(u"gw.example/portal", 443, 0, body);
    EXPECT_EQ(u8(text), u8(UString(u"POST /my.activation.php3 HTTP/1.1\r\n"
                                   u"Content-Length: 17\r\n"
                                   u"Host: gw.example\r\n"
                                   u"Content-Type: application/x-www-form-urlencoded\r\n"
                                   u"User-Agent: ") +
                           kUA +
                           u"\r\nConnection: Keep-Alive\r\n"
                           u"Cookie: VHOST=portal\r\n"
                           u"\r\n"
                           u"client_data=\u00e9\u20ac"));
    // With no virtual host there is no Cookie line at all. The body "a=b" is 3 bytes, and the
    // non-default port 4433 appears in Host.
    const UString noVhost = UVandrel::buildLogonRequest(u"gw.example", 4433, 0, u"a=b");
    EXPECT_EQ(noVhost.Find(u"Cookie"), -1);
    EXPECT_NE(noVhost.Find(u"Content-Length: 3\r\nHost: gw.example:4433\r\n"), -1);
}

struct UnsafeCase {
    const char16_t* address;
    const char16_t* session;
    const char16_t* path;
};

TEST(UVandrelRequestText, RefusesValuesThatWouldAddLinesOrCookies)
{
    // Each case puts a CR, an LF, a control byte, DEL, a semicolon or a blank into the address,
    // session or path. The builder must refuse these instead of writing them into a header or
    // cookie line.
    const UnsafeCase cases[] = {
        {u"gw.example", u"abc\r\nX-Evil: 1", u"/"},
        {u"gw.example", u"abc\n", u"/"},
        {u"gw.example", u"abc; VHOST=other", u"/"},
        {u"gw.example", u"a\x01z", u"/"},
        {u"gw.example/por\rtal", u"s", u"/"},
        {u"gw.example/portal;x=1", u"s", u"/"},
        {u"gw.example", u"s", u"/a HTTP/1.0\r\nX: y"},
        {u"gw.example", u"s", u"/a b"},
        {u"gw.ex\x7f" u"ample", u"s", u"/"},
    };
    for (const UnsafeCase& c : cases) {
        // The capture is scoped to one case, so any log lines from a refusal stay out of the
        // normal output.
        testsupport::ScopedLogCapture capture;
        try {
            UVandrel::buildGetRequest(c.address, 443, c.session, c.path, 0);
            ADD_FAILURE() << "accepted " << u8(c.address) << " | " << u8(c.session) << " | " << u8(c.path);
        } catch (const UException& e) {
            // A refusal arrives as a UException with code -1 and a message naming the invalid
            // character. A request that builds instead is counted as a failure by the line above.
            EXPECT_EQ(e.code(), -1);
            EXPECT_NE(UString(e.message()).Find(u"invalid character in request value"), -1) << u8(e.message());
        }
    }
    // The same character check guards the favorite list builder's session and the logon builder's
    // virtual host.
    EXPECT_THROW(UVandrel::buildFavListRequest(u"gw.example", 443, u"s\r\n", 0), UException);
    EXPECT_THROW(UVandrel::buildLogonRequest(u"gw.example/p\nq", 443, 0, u"a=b"), UException);
}

// --- scanners ------------------------------------------------------------------------------

struct NodeCase {
    const char16_t* text;
    const char16_t* tag;
    int index;
    const char16_t* expected;
};

TEST(UVandrelGetNode, ReadsElementsByTextSearch)
{
    // getNode finds the index-th opening "<tag>" or "<tag " by plain text search. It returns
    // everything up to the first "</tag>" after that opening, or the default when either is
    // missing. An empty element yields an empty string, not the default.
    const NodeCase cases[] = {
        {u"<data><token>T1</token></data>", u"token", 0, u"T1"},
        {u"<data><token>T1</token></data>", u"data", 0, u"<token>T1</token>"},
        {u"<a>1</a><a>2</a><a>3</a>", u"a", 2, u"3"},
        {u"<a>1</a>", u"a", 1, u"DEF"},               // only one element: the default
        {u"<b>1</b>", u"a", 0, u"DEF"},
        {u"<a>unterminated", u"a", 0, u"DEF"},
        // An opening with attributes: the value starts right after the blank.
        {u"<form id=\"x\"><p>1</p></form>", u"form", 0, u"id=\"x\"><p>1</p>"},
        // A closing tag that stands before the opening is not the element's end.
        {u"</a><a>x</a>", u"a", 0, u"x"},
        {u"</a></a><a>y</a>", u"a", 0, u"y"},
        // No entity decoding, no nesting.
        {u"<v>&amp;</v>", u"v", 0, u"&amp;"},
        {u"<p><p>in</p></p>", u"p", 0, u"<p>in"},
        {u"<ab>no</ab><a>yes</a>", u"a", 0, u"yes"},
        {u"", u"a", 0, u"DEF"},
        {u"<a></a>", u"a", 0, u""},
    };
    for (const NodeCase& c : cases)
        EXPECT_EQ(u8(UVandrel::getNode(c.text, c.tag, c.index, u"DEF")), u8(c.expected))
            << u8(c.text) << " tag " << u8(c.tag) << " index " << c.index;
    // Without a default argument, a missing element yields an empty string.
    EXPECT_EQ(u8(UVandrel::getNode(u"<x>", u"a")), "");
}

// A fixed 200 status line is put in front, so each case varies only in its header lines. The
// parser takes raw bytes and a length.
UHTTPResponseHeader replyHeader(const std::string& headerLines)
{
    const std::string text = "HTTP/1.0 200 CODE\r\n" + headerLines;
    UHTTPResponseHeader header;
    header.parse(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    return header;
}

// seen is getSessionCookie's return, 1 when a Set-Cookie for ZEVIvuvuvi was found and 0 otherwise.
// sessionAfter is the session string after the call.
struct CookieCase {
    const char* name;
    std::string headers;
    const char16_t* sessionBefore;
    int seen;
    const char16_t* sessionAfter;
};

TEST(UVandrelSessionCookie, ReadsSetsAndDeletes)
{
    const std::string longValue(300, 'k');
    // Taken together, the cases fix these rules. Header names match without case. The value ends
    // at ';' or a blank. Exactly "deleted" clears the session and stops the scan, otherwise the
    // last setting wins. An empty value clears the session. A 300-character value counts as seen
    // but keeps the old session.
    const CookieCase cases[] = {
        {"plain", "Set-Cookie: ZEVIvuvuvi=abc123; path=/; secure\r\n", u"old", 1, u"abc123"},
        {"no attributes", "set-cookie: ZEVIvuvuvi=abc123\r\n", u"", 1, u"abc123"},
        {"ends at blank", "Set-Cookie: ZEVIvuvuvi=abc def\r\n", u"", 1, u"abc"},
        {"deleted", "Set-Cookie: ZEVIvuvuvi=deleted; expires=Thu, 01-Jan-1970 00:00:01 GMT\r\n", u"old", 1, u""},
        {"deleted only in path", "Set-Cookie: ZEVIvuvuvi=abc; path=/deleted\r\n", u"old", 1, u"abc"},
        {"value starting with deleted", "Set-Cookie: ZEVIvuvuvi=deletedX\r\n", u"", 1, u"deletedX"},
        {"last wins", "Set-Cookie: ZEVIvuvuvi=one\r\nSet-Cookie: ZEVIvuvuvi=two\r\n", u"", 1, u"two"},
        {"deleted stops the scan", "Set-Cookie: ZEVIvuvuvi=deleted\r\nSet-Cookie: ZEVIvuvuvi=two\r\n", u"old", 1, u""},
        {"other cookies", "Set-Cookie: VHOST=portal\r\nSet-Cookie: MRHSession=x\r\n", u"old", 0, u"old"},
        {"name that only ends the same", "Set-Cookie: LastZEVIvuvuvi=abc\r\n", u"old", 0, u"old"},
        {"not a Set-Cookie header", "X-Note: ZEVIvuvuvi=abc\r\n", u"old", 0, u"old"},
        {"empty value", "Set-Cookie: ZEVIvuvuvi=; path=/\r\n", u"old", 1, u""},
        {"too long", "Set-Cookie: ZEVIvuvuvi=" + longValue + "\r\n", u"old", 1, u"old"},
        {"no headers", "", u"old", 0, u"old"},
    };
    for (const CookieCase& c : cases) {
        testsupport::ScopedLogCapture capture;
        const UHTTPResponseHeader header = replyHeader(c.headers);
        UString session(c.sessionBefore);
        EXPECT_EQ(UVandrel::getSessionCookie(header, session), c.seen) << c.name;
        EXPECT_EQ(u8(session), u8(c.sessionAfter)) << c.name;
    }
}

// --- values --------------------------------------------------------------------------------

TEST(UVandrelValues, UniqueIsSixteenLowerCaseHexDigitsAndVaries)
{
    // Gathers every result so the end can check that 50 consecutive calls gave 50 distinct values.
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string u = u8(UVandrel::unique());
        ASSERT_EQ(u.size(), 16u) << u;
        // Each pair of digits is one byte, checked as lower-case hex.
        for (std::size_t b = 0; b < u.size(); b += 2) {
            EXPECT_NE(u.substr(b, 2), "ff") << u;  // bytes run from 0 to 254
            for (char c : u.substr(b, 2))
                EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << u;
        }
        seen.insert(u);
    }
    // Calls within the same second differ.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(UVandrelValues, DefaultAgentInfo)
{
    // With no device: a standalone agent, version 2.0, Windows on x64, every capability "no", an
    // empty landing URI, and lockedmode instead of jailbreak.
    EXPECT_EQ(u8(UVandrel::defaultAgentInfo()),
              "<agent_info><type>standalone</type><version>2.0</version><platform>Windows</platform><cpu>x64</cpu>"
              "<javascript>no</javascript><activex>no</activex><plugin>no</plugin><landinguri></landinguri>"
              "<lockedmode>no</lockedmode></agent_info>");
}

TEST(UVandrelValues, DeviceAgentInfoEscapesItsFields)
{
    // Only the fields that are set appear. Plugin turns to yes, the platform replaces Windows, and
    // model and app fields are added before jailbreak. The five XML special characters become
    // entities, in the model and in the landing URI alike.
    UDeviceDescription device;
    device.plugin = true;
    device.platform = u"Win8.1";
    device.model = u"A<B>&\"C'";
    device.appId = u"vpn_plugin";
    device.appVersion = u"1.0";
    EXPECT_EQ(u8(UVandrel::buildAgentInfo(device, u"/portal?a=1&b=2")),
              "<agent_info><type>standalone</type><version>2.0</version><platform>Win8.1</platform><cpu>x64</cpu>"
              "<javascript>no</javascript><activex>no</activex><plugin>yes</plugin>"
              "<landinguri>/portal?a=1&amp;b=2</landinguri>"
              "<model>A&lt;B&gt;&amp;&quot;C&apos;</model><app_id>vpn_plugin</app_id><app_version>1.0</app_version>"
              "<jailbreak>no</jailbreak></agent_info>");

    // Every optional field is set, which fixes their output order: model, platform_version, imei,
    // mac_address, unique_id, serial_number, vendor_data, app_id, app_version, jailbreak. The
    // platform is left unset and so still reads Windows.
    UDeviceDescription full;
    full.javascript = true;
    full.activex = true;
    full.cpu = u"arm64";
    full.model = u"m";
    full.platformVersion = u"pv";
    full.imei = u"i";
    full.macAddress = u"mac";
    full.uniqueId = u"u";
    full.serialNumber = u"s";
    full.vendorData = u"vd";
    full.appId = u"a";
    full.appVersion = u"av";
    full.jailbroken = true;
    EXPECT_EQ(u8(UVandrel::buildAgentInfo(full, u"")),
              "<agent_info><type>standalone</type><version>2.0</version><platform>Windows</platform><cpu>arm64</cpu>"
              "<javascript>yes</javascript><activex>yes</activex><plugin>no</plugin><landinguri></landinguri>"
              "<model>m</model><platform_version>pv</platform_version><imei>i</imei><mac_address>mac</mac_address>"
              "<unique_id>u</unique_id><serial_number>s</serial_number><vendor_data>vd</vendor_data>"
              "<app_id>a</app_id><app_version>av</app_version><jailbreak>yes</jailbreak></agent_info>");
}

TEST(UVandrelValues, PreInspectionIsTheSignedMessageInBase64)
{
    const UString info(u"<agent_info><type>standalone</type></agent_info>");
    // The message joins an empty session, the device info, an empty agent result and the token,
    // all unescaped. Then "&signature=" and sign of that message are appended. The whole is base64
    // over its UTF-8 bytes, so it is decoded here to compare.
    const UString value = UVandrel::buildPreInspection(info, u"TOK\u00e9N");
    std::vector<std::uint8_t> bytes;
    base64Decode(value.view(), bytes);
    const UString decoded = UString::fromUtf8(std::string(bytes.begin(), bytes.end()));
    const UString message(u"session=&device_info=<agent_info><type>standalone</type></agent_info>&agent_result=&token=TOK\u00e9N");
    EXPECT_EQ(u8(decoded), u8(message + u"&signature=" + sign(message)));

    // The key setting is what signs.
    std::array<std::uint8_t, kSignatureKeyBytes> other{};
    // The test expects a key filled with one repeated byte to give a different signature, and so a
    // different encoded value.
    other.fill(0x42);
    setSignatureKey(other);
    const UString withOtherKey = UVandrel::buildPreInspection(info, u"TOK\u00e9N");
    // The default key is restored before the checks, so later tests sign with it.
    resetSignatureKey();
    EXPECT_NE(u8(withOtherKey), u8(value));
    bytes.clear();
    base64Decode(withOtherKey.view(), bytes);
    EXPECT_EQ(u8(UString::fromUtf8(std::string(bytes.begin(), bytes.end()))),
              u8(message + u"&signature=" + sign(message, other)));
}

// --- HTTP adapter over a recording platform client -------------------------------------------

struct Exchange {
    // The fixture shares this with every recording client its factory makes. Each send appends the
    // request and its certificate pointer. reply is returned for every send, and fail makes send
    // throw instead.
    std::vector<platform::HttpRequest> requests;
    std::vector<const platform::ClientCertificate*> certificates;
    platform::HttpResponse reply;
    bool fail = false;
};

class RecordingHttpClient : public platform::HttpClient {
public:
    explicit RecordingHttpClient(Exchange& exchange) : m_exchange(exchange) {}
    platform::HttpResponse send(const platform::HttpRequest& request) override
    {
        // The request is recorded before the possible throw, so tests can still inspect what was
        // sent when sending fails.
        m_exchange.requests.push_back(request);
        m_exchange.certificates.push_back(request.clientCertificate);
        if (m_exchange.fail)
            throw platform::PlatformException(static_cast<platform::HResult>(0x8007274Cu), u"timed out");
        return m_exchange.reply;
    }

private:
    Exchange& m_exchange;
};

// Hands out the address of its own certificate member, so a test can compare that exact pointer
// with the one the client received. The password "secret" must never reach the log.
class CertificateHandler : public UEventHandlerImplBase {
public:
    void* getClientCertificate() override { return &certificate; }
    platform::ClientCertificate certificate{"client.pem", "client.key", "secret"};
};

class AppStoreHttpClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The lambda captures this, so the previous factory is kept and restored in TearDown. The
        // fixture's factory must not outlive the fixture.
        m_previous = platform::setHttpClientFactory(
            [this] { return std::make_unique<RecordingHttpClient>(m_exchange); });
    }
    void TearDown() override { platform::setHttpClientFactory(std::move(m_previous)); }

    // The URL's host and port come from these properties, not from the request text. Location is
    // set too, yet the URLs the tests check never contain it.
    int run(const UString& text, std::uint32_t flags = 0, IUEventHandler* handler = nullptr)
    {
        UPropertyList properties;
        properties.setValue(u"TunnelHost", u"gw.example");
        properties.setValue(u"TunnelPort", u"8443");
        properties.setValue(u"Location", u"/ignored");
        return AppStoreHttpClient::makeRequest(text, m_buffer, m_header, properties, flags, handler);
    }

    Exchange m_exchange;
    // Receives the reply body. It stays empty when the reply has none, as the POST test expects.
    UAutoRefPtr<UXBuf> m_buffer;
    UHTTPResponseHeader m_header;
    platform::HttpClientFactory m_previous;
};

TEST_F(AppStoreHttpClientTest, GetBecomesMethodUrlAndHeadersInOrder)
{
    m_exchange.reply.status = 200;
    m_exchange.reply.headers = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "ZEVIvuvuvi=xyz; path=/"}, {"Location", "/n"}};
    m_exchange.reply.body = "<r>\xc3\xa9</r>";
    testsupport::ScopedLogCapture capture;
    // The lower-case "get" still maps to Get. The text's Host line is dropped because the URL is
    // built from the properties. The remaining headers pass in their original order.
    ASSERT_EQ(run(u"get /a/b?c=d HTTP/1.0\r\nHost: ignored\r\nCookie: ZEVIvuvuvi=s1\r\nUser-Agent: UA\r\n"
                  u"Connection: close\r\n\r\n"),
              0);
    ASSERT_EQ(m_exchange.requests.size(), 1u);
    const platform::HttpRequest& r = m_exchange.requests[0];
    EXPECT_EQ(r.method, platform::HttpMethod::Get);
    EXPECT_EQ(r.url, "https://gw.example:8443/a/b?c=d");
    const std::vector<platform::HttpHeader> expected = {
        {"Cookie", "ZEVIvuvuvi=s1"}, {"User-Agent", "UA"}, {"Connection", "close"}};
    EXPECT_EQ(r.headers, expected);
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(r.clientCertificate, nullptr);

    // The status line is rebuilt as "HTTP/1.0 <status> CODE". All three reply headers are kept,
    // including both Set-Cookie entries, so the session scan finds the second one.
    EXPECT_EQ(m_header.getStatusCode(), 200);
    EXPECT_EQ(u8(m_header.getStatusText()), "HTTP/1.0 200 CODE");
    ASSERT_EQ(m_header.getItems().size(), 3u);
    UString session;
    EXPECT_EQ(UVandrel::getSessionCookie(m_header, session), 1);
    EXPECT_EQ(u8(session), "xyz");
    ASSERT_TRUE(m_buffer);
    // The body is kept as raw bytes: "<r>" is 3, é is 2 and "</r>" is 4, which makes 9.
    EXPECT_EQ(m_buffer->getTotalLength(), 9);
    // Session cookies are traced without their values.
    for (const std::string& line : capture.lines()) {
        EXPECT_EQ(line.find("s1"), std::string::npos) << line;
        EXPECT_EQ(line.find("xyz"), std::string::npos) << line;
    }
    // The masked form keeps the cookie name and replaces the value with three asterisks.
    EXPECT_TRUE(capture.contains("request header: Cookie: ZEVIvuvuvi=***"));
}

TEST_F(AppStoreHttpClientTest, PostCarriesTheBodyAsUtf8WithItsContentType)
{
    m_exchange.reply.status = 302;
    CertificateHandler handler;
    testsupport::ScopedLogCapture capture;
    // Neither Host nor the mismatching Content-Length: 99 is forwarded. Content-Type moves after
    // User-Agent. The body after the blank line is sent as UTF-8, so é becomes the bytes C3 A9.
    ASSERT_EQ(run(u"POST /my.activation.php3 HTTP/1.1\r\nContent-Length: 99\r\nHost: x\r\n"
                  u"Content-Type: application/x-www-form-urlencoded\r\nUser-Agent: UA\r\n\r\nu=\u00e9&p=1",
                  UVANDREL_PLAIN_HTTP, &handler),
              0);
    const platform::HttpRequest& r = m_exchange.requests.at(0);
    EXPECT_EQ(r.method, platform::HttpMethod::Post);
    // UVANDREL_PLAIN_HTTP switches the scheme to http, while the port still comes from the
    // properties.
    EXPECT_EQ(r.url, "http://gw.example:8443/my.activation.php3");
    EXPECT_EQ(r.body, "u=\xc3\xa9&p=1");
    const std::vector<platform::HttpHeader> expected = {
        {"User-Agent", "UA"}, {"Content-Type", "application/x-www-form-urlencoded"}};
    EXPECT_EQ(r.headers, expected);
    // No client certificate over plain http.
    EXPECT_EQ(r.clientCertificate, nullptr);
    EXPECT_EQ(m_header.getStatusCode(), 302);
    // A reply with no body leaves the buffer unset.
    EXPECT_FALSE(m_buffer);
}

TEST_F(AppStoreHttpClientTest, ClientCertificateFromTheHandlerOnHttps)
{
    m_exchange.reply.status = 200;
    CertificateHandler handler;
    testsupport::ScopedLogCapture capture;
    // Over https, the handler's certificate pointer reaches the platform request unchanged. A log
    // line says so without revealing the password.
    ASSERT_EQ(run(u"GET / HTTP/1.0\r\n\r\n", 0, &handler), 0);
    EXPECT_EQ(m_exchange.certificates.at(0), &handler.certificate);
    EXPECT_TRUE(capture.contains("client cert will be used for connection"));
    for (const std::string& line : capture.lines())
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST_F(AppStoreHttpClientTest, BadHeaderLinesAreLoggedAndSkipped)
{
    m_exchange.reply.status = 200;
    testsupport::ScopedLogCapture capture;
    // A header line with a control byte is logged and dropped while the others still go out. A
    // cookie value is masked even in that failure message.
    ASSERT_EQ(run(u"GET / HTTP/1.0\r\nX-Bad\x01: 1\r\nCookie: ZEVIvuvuvi=topsecret\x02\r\nX-Good: 2\r\n\r\n"), 0);
    const std::vector<platform::HttpHeader> expected = {{"X-Good", "2"}};
    EXPECT_EQ(m_exchange.requests.at(0).headers, expected);
    EXPECT_TRUE(capture.contains("Failed to add HTTP header: 'X-Bad\x01: 1'"));
    EXPECT_TRUE(capture.contains("Failed to add HTTP header: 'Cookie: ZEVIvuvuvi=***'"));
    for (const std::string& line : capture.lines())
        EXPECT_EQ(line.find("topsecret"), std::string::npos) << line;
}

TEST_F(AppStoreHttpClientTest, FailuresBecomeStatuses)
{
    testsupport::ScopedLogCapture capture;
    // An unsupported method returns -1 before anything is sent.
    EXPECT_EQ(run(u"PUT / HTTP/1.0\r\n\r\n"), -1);
    EXPECT_TRUE(m_exchange.requests.empty());

    m_exchange.fail = true;
    // A thrown platform error comes back as its own code, and the reply header keeps status 0.
    EXPECT_EQ(run(u"GET / HTTP/1.0\r\n\r\n"), static_cast<int>(0x8007274Cu));
    EXPECT_EQ(m_header.getStatusCode(), 0);

    // No client installed.
    platform::setHttpClientFactory({});
    // With no factory installed, makeRequest returns a fixed failure code rather than 0. TearDown
    // puts the previous factory back.
    EXPECT_EQ(run(u"GET / HTTP/1.0\r\n\r\n"), static_cast<int>(0x80004005u));
}

} // namespace

// A reply whose status line does not parse (status 0 after parsing) is a failure, never the
// success code 0: the fuzzer found connection parameters "fetched" from a reply with status 032.
TEST_F(AppStoreHttpClientTest, UnparsableStatusNeverReadsAsSuccess)
{
    // None of these statuses is a valid reply. The body's object names the requested resource, so
    // only the status can make the call fail.
    for (const int status : {32, 0, 99}) {
        SCOPED_TRACE(status);
        m_exchange.reply.status = status;
        m_exchange.reply.body = "<favorite><object><ur_Z>/Common/na</ur_Z></object></favorite>";
        UPropertyList list;
        const int result = UVandrel::GetVandrelConnectionParams(u"gw.example", 8443, u"0123456789abcdef",
                                                                u"resourcename=/Common/na", list, 0);
        EXPECT_NE(result, 0);
    }
}
