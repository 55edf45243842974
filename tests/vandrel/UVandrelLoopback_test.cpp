// The gateway client against a scripted HTTPS gateway on loopback: logon with and without
// pre-logon, resource list, connection parameters and logout, and every way the gateway can fail.

#include "CurlHttpClient.h"
#include "LinuxStreamSocket.h"
#include "USocketBlocking.h"
#include "FakeGateway.h"
#include "GatewayPages.h"
#include "LogCapture.h"
#include "PugiXmlDocument.h"
#include "UEncoding.h"
#include "UEventHandlerImplBase.h"
#include "USignature.h"
#include "UVandrel.h"
#include "Utf.h"
#include "platform/ErrorCodes.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <regex>
#include <thread>

using testsupport::FakeGateway;
using testsupport::GatewayReply;
using testsupport::Pages;
using namespace testsupport::pages;
using testsupport::RecordedRequest;

namespace {

// Drives the UVandrel gateway client against FakeGateway, a scripted HTTPS server on loopback, and
// checks status codes, session ids, the property lists built from replies, the exact recorded
// requests and the captured log. The UVandrelGateway fixture installs a curl HTTP client factory
// and a pugixml XML factory in SetUp and restores the previous ones in TearDown. A test first
// edits its Pages script, then calls start() to build the gateway, whose handler asks that same
// Pages object for every reply. Several table tests reset Pages and the gateway per row so that
// requests() holds only that row's traffic. TestHandler plays the user, and the ParseFavorites and
// ping tests swap their own XML and socket factories and put the old ones back.
constexpr const char* kUA = "Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90; Orv Networks Client)";
// The timed-out platform code with bit 31 set, which makes the int negative; this is the status
// the rows expect when the gateway accepts a request and then stays silent until the client's idle
// timeout ends the wait.
constexpr int kTimedOut = static_cast<int>(static_cast<std::uint32_t>(platform::HR_TIMED_OUT) | 0x80000000u);

// The list the client builds from the default connection-parameters page, compared as a whole with
// UPropertyList::toString, so every key, its order and each value, including the raw markup kept
// in TrafficControl, must match.
const std::string kParamsList = "DNS=10.0.0.53 10.0.0.54 10.0.0.55\n"
                                "DNS0=10.0.0.55\n"
                                "DNS1=10.0.0.54\n"
                                "DNS2=10.0.0.53\n"
                                "WINS=\n"
                                "DNSSuffix=corp.example lab.example\n"
                                "ClientProxy=1\n"
                                "AutoconfigUrl=http://wpad/wpad.dat\n"
                                "ProxyHost=proxy.corp\n"
                                "ProxyPort=3128\n"
                                "ProxyExclusion=*.corp 10.*\n"
                                "UseDefaultGateway=0\n"
                                "SplitTunneling=2\n"
                                "LAN=10.0.0.0/255.0.0.0 192.168.10.0/255.255.255.0\n"
                                "DNS_SPLIT=corp.example *.lab\n"
                                "ExcludeDomainNames=\n"
                                "EnforceRouteTable=no\n"
                                "EnforceStoneWall=no\n"
                                "AllowLocalSubnetAccess=yes\n"
                                "ExcludeSubnets=10.1.0.0/255.255.0.0\n"
                                "IPv4=1\n"
                                "IPv6=1\n"
                                "IPv6_LAN=fd00::/8\n"
                                "IPv6_ExcludeSubnets=\n"
                                "IPv6_DNS=fd00::53 fd00::54\n"
                                "NegotiateGZIPCompression=Negotiate\n"
                                "fastpppmode=1\n"
                                "DTLS_PORT=4433\n"
                                "TrafficControl=<tc a='1' b=\"2\">&lt;\n";


// Answers the client's prompts from fields a test sets beforehand, and counts the credential
// requests so rows can check how often the user would have been asked.
class TestHandler : public UEventHandlerImplBase {
public:
    // Returns 2 when cancel is set, -1 when fail is set, else fills in user and secret and returns
    // 0; cancel is tested first, so it wins when both are set.
    int getCredentials(UString& userName, UString& password) override
    {
        // The count and the proposed user are recorded before any outcome is chosen, so cancelled
        // and failed prompts are counted too.
        ++credentialCalls;
        // Keeps the user name the client proposes, which the tests compare with the name the
        // gateway's page supplied.
        proposedUser = userName;
        if (cancel)
            return 2;
        if (fail)
            return -1;
        userName = user;
        password = secret;
        return 0;
    }
    // Without clientInfo the handler returns 3 and leaves clientData untouched; none of the tests
    // shown sets clientInfo.
    int getClientData(UString& clientData) override
    {
        if (!clientInfo)
            return 3;
        clientData = *clientInfo;
        return 0;
    }

    // Hands out a pointer into the optional, which stays valid only while this handler lives and
    // certificate is not reset; an empty optional means no client certificate.
    void* getClientCertificate() override { return certificate ? &*certificate : nullptr; }

    UString user = u"alice";
    // The password holds '&', '=' and a non-ASCII letter, so the posted body shows whether each
    // UTF-8 byte gets percent-encoded and whether the form separators leak through.
    UString secret = u"S3cr3t&pw=\u00e9";
    std::optional<platform::ClientCertificate> certificate;
    bool cancel = false;
    bool fail = false;
    std::optional<UString> clientInfo;
    // Compared with each row's expected number of credential requests.
    int credentialCalls = 0;
    UString proposedUser;
};

// Installs the HTTP and XML factories the client uses, owns the scripted gateway and captures the
// log for each test.
class UVandrelGateway : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The client trusts the test CA and gives up on an idle connection after 1000 ms, so rows
        // whose gateway stays silent fail in about a second instead of hanging; the previous
        // factory is kept for TearDown.
        m_previousHttp = platform::setHttpClientFactory([] {
            platform::HttpClientOptions options;
            options.extraCaFile = testsupport::TestPki::instance().caFile();
            options.connectTimeoutMs = 5000;
            options.idleTimeoutMs = 1000;
            return platform::makeCurlHttpClient(options);
        });
        // ParseFavorites and the other XML readers get their documents from this factory.
        m_previousXml = platform::setXmlDocumentFactory([] { return platform::makePugiXmlDocument(); });
    }
    // Restoring here also undoes factories a test replaces during its body, as the cancel test
    // does.
    void TearDown() override
    {
        platform::setHttpClientFactory(std::move(m_previousHttp));
        platform::setXmlDocumentFactory(std::move(m_previousXml));
    }

    // clientCaFile: when not empty, the gateway requires a client certificate issued by it.
    void start(std::string clientCaFile = {})
    {
        // emplace destroys any running gateway before building a new one, and the handler lambda
        // reads m_pages on every request, so edits to m_pages made after start() still shape later
        // replies.
        m_gateway.emplace([this](const RecordedRequest& r) { return m_pages.answer(r); }, testsupport::TlsIdentity{},
                          FakeGateway::Takeover{}, std::move(clientCaFile));
    }
    // Valid only after start(); m_gateway is empty before it and after a reset.
    std::uint16_t port() const { return m_gateway->port(); }
    std::vector<RecordedRequest> requests() const { return m_gateway->requests(); }
    // The Host header every request must carry: the loopback address and port, without any path
    // given in the client's host string.
    std::string hostHeader() const { return "127.0.0.1:" + std::to_string(port()); }

    Pages m_pages;
    std::optional<FakeGateway> m_gateway;
    testsupport::ScopedLogCapture m_log;

private:
    platform::HttpClientFactory m_previousHttp;
    platform::XmlDocumentFactory m_previousXml;
};

// Sixteen lowercase hex digits; regex_match needs the whole tail to match, so a trailing parameter
// after unique would fail.
const std::regex kUniqueTail("[0-9a-f]{16}");

// Everything after "unique=", skipping its 7 characters, or an empty string when the parameter is
// absent, which then fails kUniqueTail.
std::string uniqueOf(const std::string& target)
{
    const std::size_t at = target.find("unique=");
    return at == std::string::npos ? std::string() : target.substr(at + 7);
}

// Builds the exact form body the client posts; the arguments must already be percent-encoded, and
// client_data is appended only when clientData is not null.
std::string postBody(const char* user, const char* password, const char* clientData)
{
    std::string body = std::string("username=") + user + "&password=" + password +
                       "&login=Logon&state=&mrhlogonform=1&miniui=1&tzoffsetmin=1&sessContentType=HTML&overpass=&lang=en"
                       "&charset=iso-8859-1";
    if (clientData)
        body += std::string("&client_data=") + clientData;
    return body;
}

// %XX for every UTF-8 byte.
std::string encodeAll(const std::string& utf8)
{
    // High nibble then low nibble, in capitals: the byte 0x61 becomes "%61" and the byte 0xC3
    // becomes "%C3".
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : utf8) {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

using Lines = std::vector<std::string>;

// --- the whole conversation ------------------------------------------------------------------

TEST_F(UVandrelGateway, ConversationWithPrelogon)
{
    // The token reply sets a session cookie, so the redirect after the post can be checked for
    // carrying it.
    m_pages.tokenCookie = "ZEVIvuvuvi=pre-777; path=/";
    start();
    TestHandler handler;
    // The host string's path part, "portal", becomes the VHOST cookie value seen in every request
    // of this conversation.
    UVandrel client(&handler, u"127.0.0.1/portal", port(), u"stale", 0);

    UString session;
    // Runs token request, pre-inspection, credential prompt, post and redirect in one call, and
    // returns 0 with the session id on success.
    ASSERT_EQ(client.DoVandrelLogin(session), 0);
    EXPECT_EQ(u8(session), "sess-42");
    EXPECT_EQ(u8(client.getSessionId()), "sess-42");
    EXPECT_EQ(u8(client.getUserName()), "alice");
    // The user is asked exactly once, with the user name from the pre-logon page proposed.
    EXPECT_EQ(handler.credentialCalls, 1);
    EXPECT_EQ(u8(handler.proposedUser), "prefilled");
    EXPECT_TRUE(m_log.contains("0,,,, Logon is successfull"));

    UPropertyList favorites;
    ASSERT_EQ(client.GetVandrelFavList(favorites), 0);
    // The names and params come from separate fields of each entry: the second entry's name ends
    // in "lab2" while its params name "na_lab".
    EXPECT_EQ(u8(favorites.toString()), "favName0=/Common/na_main\n"
                                        "favParams0=resourcename=/Common/na_main\n"
                                        "favCaption0=Main network\n"
                                        "favName1=/Common/na_lab2\n"
                                        "favParams1=resourcename=/Common/na_lab\n"
                                        "favCaption1=Lab & test\n"
                                        "favCount=2\n");
    UPropertyList params;
    // The params value of the first entry is sent as the resource selector of the connect request.
    ASSERT_EQ(client.GetVandrelConnectionParams(favorites.getValue(u"favParams0"), params), 0);
    EXPECT_EQ(u8(params.toString()), kParamsList);
    ASSERT_EQ(client.DoVandrelLogout(), 0);
    EXPECT_TRUE(m_log.contains("logout is successful"));

    const auto rs = requests();
    // Seven requests in order: token, pre-inspection, post, the redirect to /my.policy, resource
    // list, connection parameters and hangup.
    ASSERT_EQ(rs.size(), 7u);
    for (const RecordedRequest& r : rs)
        EXPECT_EQ(r.header("Host"), hostHeader()) << r.target;

    // Token: no session cookie, a fresh unique value.
    EXPECT_EQ(rs[0].method, "GET");
    // The first request carries get_token=1 and a fresh unique tail.
    EXPECT_TRUE(rs[0].targetStartsWith("/my.logon.php3?outform=xml&client_version=2.0&get_token=1&unique=")) << rs[0].target;
    EXPECT_TRUE(std::regex_match(uniqueOf(rs[0].target), kUniqueTail)) << rs[0].target;
    // Vector equality checks header order as well as content; only the VHOST cookie is sent before
    // a session exists.
    const Lines anonymous = {"Cookie: VHOST=portal", std::string("User-Agent: ") + kUA, "Connection: close"};
    EXPECT_EQ(rs[0].headerLinesWithout({"Host"}), anonymous);

    // Client data: the signed pre-inspection value, still without the session cookie.
    const std::string prefix = "/my.logon.php3?outform=xml&client_version=2.0&pre_inspection=";
    // The pre-inspection value runs from this prefix up to "&check=1".
    ASSERT_TRUE(rs[1].targetStartsWith(prefix)) << rs[1].target;
    const std::size_t check = rs[1].target.find("&check=1&unique=");
    ASSERT_NE(check, std::string::npos);
    EXPECT_TRUE(std::regex_match(uniqueOf(rs[1].target), kUniqueTail));
    const std::string value = rs[1].target.substr(prefix.size(), check - prefix.size());
    std::vector<std::uint8_t> decoded;
    // The value is base64 text; decoding it yields the signed message compared below.
    base64Decode(UString::fromUtf8(value).view(), decoded);
    // The message has an empty session and agent result, the default agent info, and the token
    // taken from the default token page.
    const UString message = u"session=&device_info=" + UVandrel::defaultAgentInfo() + u"&agent_result=&token=tok-1234";
    EXPECT_EQ(std::string(decoded.begin(), decoded.end()), u8(message + u"&signature=" + sign(message)));
    EXPECT_EQ(rs[1].headerLinesWithout({"Host"}), anonymous);

    // The post: credentials percent-encoded byte by byte, client data as received, no session cookie.
    EXPECT_EQ(rs[2].method, "POST");
    EXPECT_EQ(rs[2].target, "/my.activation.php3");
    // Even plain letters of the user name are encoded byte by byte, and the client data is posted
    // exactly as the pre-logon page gave it.
    EXPECT_EQ(rs[2].body, postBody("%61%6C%69%63%65", encodeAll("S3cr3t&pw=\xc3\xa9").c_str(), "cd-XYZ-01"));
    EXPECT_EQ(rs[2].header("Content-Length"), std::to_string(rs[2].body.size()));
    // Only the post uses Keep-Alive, and its headers come in this order, with Content-Type last.
    const Lines postHeaders = {std::string("User-Agent: ") + kUA, "Connection: Keep-Alive", "Cookie: VHOST=portal",
                               "Content-Type: application/x-www-form-urlencoded"};
    EXPECT_EQ(rs[2].headerLinesWithout({"Host", "Content-Length"}), postHeaders);

    // The redirect after the post carries the session the token reply set.
    EXPECT_EQ(rs[3].target, "/my.policy");
    // The token reply's cookie comes before VHOST in the redirect that follows the post.
    EXPECT_EQ(rs[3].header("Cookie"), "ZEVIvuvuvi=pre-777; VHOST=portal");

    const Lines listHeaders = {"Cookie: ZEVIvuvuvi=sess-42; VHOST=portal", std::string("User-Agent: ") + kUA,
                               "Connection: closed"};
    EXPECT_EQ(rs[4].target, "/vdesk/vpn/index.php3?outform=xml&client_version=2.0");
    EXPECT_EQ(rs[4].headerLinesWithout({"Host"}), listHeaders);

    const Lines sessionHeaders = {"Cookie: ZEVIvuvuvi=sess-42; VHOST=portal", std::string("User-Agent: ") + kUA,
                                  "Connection: close"};
    // The resource params are placed before outform and client_version in the connect request.
    EXPECT_EQ(rs[5].target, "/vdesk/vpn/connect.php3?resourcename=/Common/na_main&outform=xml&client_version=2.0");
    EXPECT_EQ(rs[5].headerLinesWithout({"Host"}), sessionHeaders);
    // The hangup request is checked byte for byte, including CRLF line ends and the empty line
    // that ends the headers.
    EXPECT_EQ(rs[6].raw, "GET /vdesk/hangup.php3 HTTP/1.1\r\nHost: " + hostHeader() +
                             "\r\nCookie: ZEVIvuvuvi=sess-42; VHOST=portal\r\nUser-Agent: " + kUA +
                             "\r\nConnection: close\r\n\r\n");

    // Secrets never reach the log.
    for (const std::string& line : m_log.lines()) {
        EXPECT_EQ(line.find("S3cr3t"), std::string::npos) << line;
        EXPECT_EQ(line.find("%53%33"), std::string::npos) << line;
        EXPECT_EQ(line.find("sess-42"), std::string::npos) << line;
        EXPECT_EQ(line.find("pre-777"), std::string::npos) << line;
    }
}

TEST_F(UVandrelGateway, DebugTracesCarryNoSecret)
{
    // Every value the gateway hands out carries "SECRET", so one search over the log finds any
    // leak.
    m_pages.tokenPage = R"(<?xml version="1.0"?><data><token>tok-SECRET-1</token></data>)";
    m_pages.tokenCookie = "ZEVIvuvuvi=pre-SECRET-2; path=/";
    m_pages.prelogonPage = R"(<?xml version="1.0"?><data><form><parameters>
      <name>client_data</name><value>cd-SECRET-3</value></parameters></form></data>)";
    m_pages.policy = GatewayReply::ok("<html>ok</html>", {{"Set-Cookie", "ZEVIvuvuvi=sess-SECRET-4; path=/"}});
    // A redirect location that carries a token.
    m_pages.post = [](const RecordedRequest&, int) { return GatewayReply::redirect("/my.policy?token=tok-SECRET-5"); };
    start();
    // Cleared after start so only the conversation's own lines are searched.
    m_log.log().clear();
    TestHandler handler;
    handler.secret = u"pw-SECRET-6";
    // No path in the host string, so no VHOST cookie is sent.
    UVandrel client(&handler, u"127.0.0.1", port(), u"", 0);
    UString session;
    ASSERT_EQ(client.DoVandrelLogin(session), 0);
    ASSERT_EQ(u8(session), "sess-SECRET-4");
    UPropertyList favorites;
    ASSERT_EQ(client.GetVandrelFavList(favorites), 0);
    ASSERT_EQ(client.DoVandrelLogout(), 0);

    // The request with the signed pre-inspection value was traced, without the value.
    const auto rs = requests();
    ASSERT_GE(rs.size(), 2u);
    // Cuts the pre-inspection value out of the second request's target, up to the next '&'.
    const std::string target = rs[1].target;
    const std::size_t at = target.find("pre_inspection=") + 15;
    const std::string preInspection = target.substr(at, target.find('&', at) - at);
    // A value longer than 20 characters guarantees a 16-character prefix that can only come from
    // the secret itself.
    ASSERT_GT(preInspection.size(), 20u);
    // The traced target, header and cookie lines replace each value with "***" but keep the names
    // around it.
    EXPECT_TRUE(m_log.contains("pre_inspection=***&check=1"));
    EXPECT_TRUE(m_log.contains("reply header: Set-Cookie: ZEVIvuvuvi=***; path=/"));
    EXPECT_TRUE(m_log.contains("request header: Cookie: ZEVIvuvuvi=***"));

    // Searches for the shared marker, the start of the signed value and the start of the handler's
    // password.
    const std::vector<std::string> secrets = {"SECRET", preInspection.substr(0, 16), "pw-"};
    for (const std::string& line : m_log.lines())
        for (const std::string& secret : secrets)
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(UVandrelGateway, CancelEndsALogonWaitingForTheGateway)
{
    // The gateway takes the post and never answers; the client would wait a minute for it.
    m_pages.post = [](const RecordedRequest&, int) { return GatewayReply::silence(); };
    // TearDown puts back the factory from before SetUp.
    platform::setHttpClientFactory([] {
        // A 60-second idle timeout, so only the cancel can end the wait within the test's time;
        // TearDown restores the fixture's factory afterwards.
        platform::HttpClientOptions options;
        options.extraCaFile = testsupport::TestPki::instance().caFile();
        options.idleTimeoutMs = 60000;
        return platform::makeCurlHttpClient(options);
    });
    start();
    TestHandler handler;
    UVandrel client(&handler, u"127.0.0.1", port(), u"", 0);
    // Shared between the client and the thread playing the user.
    auto cancellation = std::make_shared<platform::Cancellation>();
    client.setCancellation(cancellation);

    // Polls the recorded requests until a POST appears or 20 seconds pass, then cancels either
    // way, so the test ends even if the client never posts.
    std::thread user([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        auto posted = [&] {
            for (const RecordedRequest& r : requests())
                if (r.method == "POST")
                    return true;
            return false;
        };
        while (!posted() && std::chrono::steady_clock::now() < deadline)
            cancellation->waitFor(std::chrono::milliseconds(5));
        cancellation->cancel();
    });
    UString session;
    // Blocks in the post until the cancel arrives from the other thread.
    const int status = client.DoVandrelLogin(session);
    // Joined before the checks so the thread cannot outlive the objects it references.
    user.join();
    EXPECT_EQ(status, UVANDREL_LOGON_CANCELLED);
    EXPECT_TRUE(session.IsEmpty());
    EXPECT_TRUE(m_log.contains("HTTP request cancelled"));

    // Every later request of the attempt ends at once, with the aborted code, sending nothing.
    const std::size_t sent = requests().size();
    UPropertyList list;
    // The cancellation stays set on the client, so later calls return the aborted code, with bit
    // 31 set, without contacting the gateway.
    EXPECT_EQ(client.GetVandrelFavList(list),
              static_cast<int>(static_cast<std::uint32_t>(platform::HR_OPERATION_ABORTED) | 0x80000000u));
    EXPECT_EQ(client.DoVandrelLogout(),
              static_cast<int>(static_cast<std::uint32_t>(platform::HR_OPERATION_ABORTED) | 0x80000000u));
    EXPECT_EQ(requests().size(), sent);
}

TEST_F(UVandrelGateway, ConversationWithoutPrelogonThroughTheStaticConveniences)
{
    // The token page offers no token, so the client falls back to the plain logon form.
    m_pages.tokenPage = kNoTokenPage;
    // The post gets a 200 with the session cookie directly, with no redirect in between.
    m_pages.post = [](const RecordedRequest&, int) {
        return GatewayReply::ok("<html>ok</html>", {{"Set-Cookie", "ZEVIvuvuvi=direct-9; path=/"}});
    };
    start();
    TestHandler handler;
    // An empty host path, so no VHOST cookie appears in any request.
    UVandrel client(&handler, u"127.0.0.1", port(), UString(), 0);
    UString session;
    ASSERT_EQ(client.DoVandrelLogin(session), 0);
    EXPECT_EQ(u8(session), "direct-9");
    EXPECT_TRUE(m_log.contains(
        "Failed to obtain logon token: prelogon is not enabled or Vandrel server has version below 5.5"));
    // The form's user name is proposed; its empty password makes the request necessary.
    EXPECT_EQ(handler.credentialCalls, 1);
    // The user name proposed comes from the logon form.
    EXPECT_EQ(u8(handler.proposedUser), "bob");

    UPropertyList favorites;
    // The static overloads take host, port and session instead of using a client object.
    ASSERT_EQ(UVandrel::GetVandrelFavList(u"127.0.0.1", port(), session, favorites, 0), 0);
    UPropertyList params;
    // The second entry's params select na_lab, which the connect target below shows.
    ASSERT_EQ(UVandrel::GetVandrelConnectionParams(u"127.0.0.1", port(), session, favorites.getValue(u"favParams1"),
                                                   params, 0),
              0);
    EXPECT_EQ(u8(params.toString()), kParamsList);
    ASSERT_EQ(UVandrel::DoVandrelLogout(u"127.0.0.1", port(), session, 0), 0);

    const auto rs = requests();
    // Six requests: token, logon form, post, list, params and hangup; no redirect this time.
    ASSERT_EQ(rs.size(), 6u);
    EXPECT_TRUE(rs[0].has("get_token=1"));
    // The logon form: no session yet, so no cookie at all.
    EXPECT_TRUE(rs[1].targetStartsWith("/my.logon.php3?outform=xml&client_version=2.0&unique=")) << rs[1].target;
    EXPECT_TRUE(std::regex_match(uniqueOf(rs[1].target), kUniqueTail));
    EXPECT_EQ(rs[1].headerLinesWithout({"Host"}), (Lines{std::string("User-Agent: ") + kUA, "Connection: close"}));
    EXPECT_EQ(rs[2].body, postBody("%61%6C%69%63%65", encodeAll("S3cr3t&pw=\xc3\xa9").c_str(), nullptr));
    // The post goes out with no cookie at all, since neither the token nor the form reply set one.
    EXPECT_FALSE(rs[2].header("Cookie").has_value());
    // The list request carries the session from the post's cookie and nothing else.
    EXPECT_EQ(rs[3].header("Cookie"), "ZEVIvuvuvi=direct-9");
    EXPECT_EQ(rs[4].target, "/vdesk/vpn/connect.php3?resourcename=/Common/na_lab&outform=xml&client_version=2.0");
    EXPECT_EQ(rs[5].target, "/vdesk/hangup.php3");
    EXPECT_EQ(rs[5].header("Cookie"), "ZEVIvuvuvi=direct-9");
}

// --- logon failure rows ----------------------------------------------------------------------

struct LogonCase {
    const char* name;
    // Edits a fresh Pages script and handler before the gateway starts.
    std::function<void(Pages&, TestHandler&)> setUp;
    // When false, the client gets a null handler.
    bool withHandler;
    // The status DoVandrelLogin must return.
    int status;
    const char* session;       // the client's session id afterwards
    const char* logText;       // a line that must have been written, or null
    // How often the handler's credential prompt must have been called.
    int credentialCalls;
};

// Shortens the many redirect replies of the tables below.
GatewayReply redirectTo(const std::string& location) { return GatewayReply::redirect(location); }

TEST_F(UVandrelGateway, LogonOutcomes)
{
    // Each row scripts one way the logon can end and the state it must leave behind.
    const LogonCase cases[] = {
        {"pre-logon reply without form",
         [](Pages& p, TestHandler&) { p.prelogonPage = "<data><parameters><name>a</name></parameters></data>"; },
         true, UVANDREL_PRELOGON_FAILED, "", "node <form> was not found", 0},
        {"pre-logon reply without parameters",
         [](Pages& p, TestHandler&) { p.prelogonPage = "<data><form id=\"f\"></form></data>"; }, true,
         UVANDREL_PRELOGON_FAILED, "", "node <parameters> was not found", 0},
        {"pre-logon reply without names",
         [](Pages& p, TestHandler&) { p.prelogonPage = "<data><form><parameters><value>v</value></parameters></form></data>"; },
         true, UVANDREL_PRELOGON_FAILED, "", "node <name> was not found", 0},
        {"pre-logon reply without client data",
         [](Pages& p, TestHandler&) {
             // A form with a user name but no client_data field; the row expects a denied logon
             // with no prompt.
             p.prelogonPage = "<data><form><parameters><name>username</name><value>u</value></parameters></form></data>";
         },
         true, UVANDREL_PRELOGON_FAILED, "", "logon denied page", 0},
        {"token request never answered",
         [](Pages& p, TestHandler&) { p.tokenReply = GatewayReply::silence(); }, true, UVANDREL_PRELOGON_FAILED, "",
         "prelogon failed", 0},
        {"token request refused: the logon form is used",
         [](Pages& p, TestHandler&) { p.tokenReply = GatewayReply::failing(404); }, true, 0, "sess-42",
         "wrong response HTTP code, 404", 1},
        {"token request redirected: the logon form is used",
         [](Pages& p, TestHandler&) { p.tokenReply = GatewayReply::redirect("/elsewhere"); }, true, 0, "sess-42",
         "Failed to get pre-logon token, 302", 1},
        {"password given by the pre-logon reply: no credential request",
         [](Pages& p, TestHandler&) {
             // Names are listed before their values; the row expects the password from this page
             // to be used, so the handler is never asked.
             p.prelogonPage = "<data><form><parameters><name>username</name><name>client_data</name>"
                              "<name>password</name><value>u1</value><value>cd</value><value>pw1</value>"
                              "</parameters></form></data>";
         },
         true, 0, "sess-42", nullptr, 0},
        {"user cancels", [](Pages& p, TestHandler& h) { p.tokenPage = kNoTokenPage; h.cancel = true; }, true,
         UVANDREL_LOGON_CANCELLED, "", "user cancelled logon", 1},
        {"the prompt fails: nothing is posted",
         [](Pages& p, TestHandler& h) {
             // Without a token the logon form is used, and the failing prompt must stop the logon
             // before posting.
             p.tokenPage = kNoTokenPage;
             h.fail = true;
             // Reaching the post in this row is itself a test failure.
             p.post = [](const RecordedRequest&, int) {
                 ADD_FAILURE() << "empty credentials were posted";
                 return GatewayReply::failing(500);
             };
         },
         true, -1, "", "credential request failed", 1},
        {"password needed without a handler", [](Pages& p, TestHandler&) { p.tokenPage = kNoTokenPage; }, false, -1,
         "", "event handler is not set", 0},
        {"post answered 200 without cookie",
         [](Pages& p, TestHandler&) { p.post = [](const RecordedRequest&, int) { return GatewayReply::ok("<html/>"); }; },
         true, UVANDREL_LOGON_FAILED, "", "logon failed", 1},
        {"post answered 200 with a deleted cookie",
         [](Pages& p, TestHandler&) {
             // The token cookie lacks a path, and the post then deletes it with an expiry in the
             // past.
             p.tokenCookie = "ZEVIvuvuvi=pre-777";
             p.post = [](const RecordedRequest&, int) {
                 return GatewayReply::ok("<html/>", {{"Set-Cookie", "ZEVIvuvuvi=deleted; expires=Thu, 01-Jan-1970 00:00:01 GMT"}});
             };
         },
         true, UVANDREL_LOGON_FAILED, "", "Logon failed", 1},
        {"post answered 302 without Location",
         [](Pages& p, TestHandler&) { p.post = [](const RecordedRequest&, int) { return GatewayReply::failing(302); }; },
         true, -1, "", "Unable to obtain Location header", 1},
        {"six redirects",
         [](Pages& p, TestHandler&) {
             // Each /hopN redirects to /hop(N+1) without end; counting the post's own redirect,
             // the sixth redirect passes the limit of 5.
             p.post = [](const RecordedRequest&, int) { return redirectTo("/hop0"); };
             p.other = [](const RecordedRequest& r) -> std::optional<GatewayReply> {
                 if (r.targetStartsWith("/hop"))
                     return redirectTo("/hop" + std::to_string(std::stoi(r.target.substr(4)) + 1));
                 return std::nullopt;
             };
         },
         true, -1, "", "Failed to login. Only a maximum of 5 redirection is allowed.", 1},
        {"five redirects end in the session",
         [](Pages& p, TestHandler&) {
             // The post goes to /hop1, then hop1 to hop5 are four more redirects, five in all, and
             // /hop5 answers 200 with the cookie.
             p.post = [](const RecordedRequest&, int) { return redirectTo("/hop1"); };
             p.other = [](const RecordedRequest& r) -> std::optional<GatewayReply> {
                 if (r.target == "/hop5")
                     return GatewayReply::ok("", {{"Set-Cookie", "ZEVIvuvuvi=after-hops"}});
                 if (r.targetStartsWith("/hop"))
                     return redirectTo("  /hop" + std::to_string(std::stoi(r.target.substr(4)) + 1) + "  ");
                 return std::nullopt;
             };
         },
         true, 0, "after-hops", nullptr, 1},
        {"redirect ends in 200 without cookie: the token's session stays",
         [](Pages& p, TestHandler&) {
             // The token sets a session and the policy page answers 200 without a cookie; the
             // token's session is kept.
             p.tokenCookie = "ZEVIvuvuvi=pre-777; path=/";
             p.policy = GatewayReply::ok("<html/>");
         },
         true, 0, "pre-777", "Logon is successfull", 1},
        {"redirect ends in 200 without any cookie", [](Pages& p, TestHandler&) { p.policy = GatewayReply::ok("<html/>"); },
         true, UVANDREL_LOGON_FAILED, "", "logon failed", 1},
        {"post refused with 500 after the token set a cookie",
         [](Pages& p, TestHandler&) {
             // The token set a session, yet the refused post must not report success; the client
             // still holds pre-777 afterwards.
             p.tokenCookie = "ZEVIvuvuvi=pre-777";
             p.post = [](const RecordedRequest&, int) { return GatewayReply::failing(500); };
         },
         true, UVANDREL_LOGON_FAILED, "pre-777", "Logon failed", 1},
        {"post never answered",
         [](Pages& p, TestHandler&) { p.post = [](const RecordedRequest&, int) { return GatewayReply::silence(); }; },
         true, kTimedOut, "", "channel error", 1},
        {"redirect to an absolute URL",
         [](Pages& p, TestHandler&) {
             // An absolute URL built from the request's own Host header, pointing back at this
             // gateway.
             p.post = [](const RecordedRequest& r, int) {
                 return redirectTo("https://" + *r.header("Host") + "/my.policy?x=1");
             };
         },
         true, 0, "sess-42", nullptr, 1},
        {"redirect to an unparsable location",
         [](Pages& p, TestHandler&) { p.post = [](const RecordedRequest&, int) { return redirectTo("my.policy"); }; },
         true, -1, "", "Unable to parse redirect location", 1},
        {"redirect to a location with a blank",
         [](Pages& p, TestHandler&) { p.post = [](const RecordedRequest&, int) { return redirectTo("/a b"); }; }, true,
         -1, "", "invalid character in request value", 1},
        {"redirect answered with 404",
         [](Pages& p, TestHandler&) { p.policy = GatewayReply::failing(404); }, true, 404, "",
         "wrong response HTTP code", 1},
    };
    // Each row gets a fresh script, handler, log and gateway, so requests and log lines never
    // carry over.
    for (const LogonCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_pages = Pages();
        TestHandler handler;
        // Applied before start, so the row's replies are in place for the first request.
        c.setUp(m_pages, handler);
        m_log.log().clear();
        start();
        UVandrel client(c.withHandler ? &handler : nullptr, u"127.0.0.1", port(), UString(), 0);
        // Pre-set so failing rows can show that the out-parameter is left alone.
        UString session(u"untouched");
        EXPECT_EQ(client.DoVandrelLogin(session), c.status);
        EXPECT_EQ(u8(client.getSessionId()), c.session);
        // The session out-parameter is written only on success.
        EXPECT_EQ(u8(session), c.status == 0 ? c.session : "untouched");
        EXPECT_EQ(handler.credentialCalls, c.credentialCalls);
        if (c.logText) {
            EXPECT_TRUE(m_log.contains(c.logText)) << c.logText;
        }
        // Every outcome ends with one of these summary lines, whatever the row.
        EXPECT_TRUE(m_log.contains(c.status == 0 ? "0,,,, Logon is successfull" : "0,,,, Logon failed"));
        // Shuts this row's gateway before the next row builds one.
        m_gateway.reset();
    }
}

// --- redirects of plain requests -------------------------------------------------------------

struct Outcome {
    int code = 0;
    std::string message;
    std::string body;
};

// doGetRequest returns the body or throws UException; this keeps the exception's code and message,
// so each row needs only one call.
Outcome getWithBudget(std::uint16_t port, const char* path, int budget, std::uint32_t flags = 0)
{
    Outcome o;
    try {
        // Session "s1" and the given redirect budget; flags can ask for the body to be dropped.
        o.body = u8(UVandrel::doGetRequest(u"127.0.0.1", port, u"s1", UString::fromUtf8(path), flags, budget, nullptr));
    } catch (const UException& e) {
        o.code = e.code();
        o.message = u8(e.message());
    }
    return o;
}

struct RedirectCase {
    const char* name;
    const char* path;
    int budget;
    std::uint32_t flags;
    int code;
    const char* text;  // part of the message, or the body on success
};

TEST_F(UVandrelGateway, RedirectBudgetOfPlainRequests)
{
    // /chainN needs N redirects before "done": /chain2 goes to /chain1, then /chain0, which
    // answers, so two redirects.
    m_pages.other = [](const RecordedRequest& r) -> std::optional<GatewayReply> {
        // /chainN redirects N more times before answering.
        if (r.targetStartsWith("/chain")) {
            const int left = std::stoi(r.target.substr(6));
            return left == 0 ? GatewayReply::ok("done") : redirectTo("/chain" + std::to_string(left - 1));
        }
        if (r.target == "/nolocation")
            return GatewayReply::failing(302);
        if (r.target == "/badlocation")
            return redirectTo("gopher://x");
        if (r.target == "/absolute")
            return redirectTo("https://" + *r.header("Host") + "/chain0");
        if (r.target == "/broken")
            return GatewayReply::failing(500);
        if (r.target == "/silent")
            return GatewayReply::silence();
        return std::nullopt;
    };
    // One gateway serves all the rows below.
    start();
    // A budget of 0 follows no redirect, and a budget above 5 is cut to 5, so /chain5 fits and
    // /chain6 does not.
    const RedirectCase cases[] = {
        {"no redirect", "/chain0", 0, 0, 0, "done"},
        {"body not wanted", "/chain0", 0, UVANDREL_NO_BODY, 0, ""},
        {"budget 0", "/chain1", 0, 0, 302, "Maximum number of redirections reached."},
        {"within budget", "/chain2", 2, 0, 0, "done"},
        {"beyond budget", "/chain3", 2, 0, 302, "Maximum number of redirections reached."},
        {"budget above 5 counts as 5", "/chain5", 9, 0, 0, "done"},
        {"budget above 5 still ends", "/chain6", 9, 0, 302, "Maximum number of redirections reached."},
        {"no Location", "/nolocation", 3, 0, 302, "Unable to obtain Location header"},
        {"unparsable Location", "/badlocation", 3, 0, 302, "Unable to parse redirect location"},
        {"absolute Location", "/absolute", 1, 0, 0, "done"},
        {"server error", "/broken", 3, 0, 500, "wrong response HTTP code, 500, HTTP/1.0 500 CODE"},
        {"no reply", "/silent", 3, 0, kTimedOut, "Channel error"},
    };
    // The log is cleared per row so the warning check below sees only that row's call.
    for (const RedirectCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_log.log().clear();
        // Flags default to 0 in getWithBudget; the table passes them explicitly.
        const Outcome o = getWithBudget(port(), c.path, c.budget, c.flags);
        EXPECT_EQ(o.code, c.code) << o.message;
        if (c.code == 0) {
            EXPECT_EQ(o.body, c.text);
        } else {
            EXPECT_NE(o.message.find(c.text), std::string::npos) << o.message;
        }
        // The warning is logged exactly when a row's budget is above 5.
        EXPECT_EQ(m_log.contains("Invalid parameter.  Only a maximum of 5 redirection is allowed."), c.budget > 5);
    }
}

// --- resource list ---------------------------------------------------------------------------

struct ListCase {
    const char* name;
    GatewayReply reply;
    int status;
    const char* list;     // toString of the list afterwards
    std::string failure;  // what the failure text names; empty: the failure text is empty
};

// The gateway demands a certificate issued by the test CA, and the client may present only the one
// its handler gives.
TEST_F(UVandrelGateway, TheHandlersClientCertificateReachesAGatewayThatRequiresOne)
{
    const testsupport::TestPki& pki = testsupport::TestPki::instance();
    for (const bool withCertificate : {true, false}) {
        SCOPED_TRACE(withCertificate ? "with the certificate" : "without");
        // Passing the CA file makes the gateway require a client certificate.
        start(pki.caFile());
        TestHandler handler;
        if (withCertificate)
            handler.certificate = platform::ClientCertificate{pki.client().certFile, pki.client().keyFile, ""};
        UVandrel client(&handler, u"127.0.0.1/portal", port(), u"stale", 0);
        UString session;
        const int result = client.DoVandrelLogin(session);
        const auto rs = requests();
        // Without a certificate the logon fails and the gateway records no request at all.
        if (!withCertificate) {
            EXPECT_NE(result, 0);
            EXPECT_TRUE(rs.empty());
            m_gateway.reset();
            continue;
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(u8(session), "sess-42");
        ASSERT_FALSE(rs.empty());
        for (const RecordedRequest& r : rs)
            EXPECT_EQ(r.clientSubject, testsupport::TestPki::kClientName) << r.target;
        m_gateway.reset();
    }
}

TEST_F(UVandrelGateway, ResourceListOutcomes)
{
    // Each row is one reply to the list request and the status, list and failure text it must
    // produce.
    const ListCase cases[] = {
        {"empty list", GatewayReply::ok("<favorites type=\"VPN\"></favorites>"), 0, "favCount=0\n", ""},
        {"entries anywhere in the document",
         GatewayReply::ok("<a><b><favorites type=\"VPN\"><x><params>p</params><name>n</name></x></favorites></b>"
                          "<favorites type=\"VPN\"><x><name>ignored</name></x></favorites></a>"),
         0, "favName0=n\nfavParams0=p\nfavCaption0=\nfavCount=1\n", ""},
        {"wrong type", GatewayReply::ok("<favorites type=\"vpn\"><f><name>n</name></f></favorites>"), -1, "",
         "wrong favorite type, vpn"},
        {"type missing", GatewayReply::ok("<favorites><f><name>n</name></f></favorites>"), -1, "",
         "favorites type is missing"},
        {"no favorites element", GatewayReply::ok("<resources/>"), -1, "", "favorites element is missing"},
        {"malformed XML", GatewayReply::ok("<favorites type=\"VPN\"><f>"), platform::WEB_E_INVALID_XML_HR, "",
         "XML parse error"},
        {"empty reply", GatewayReply::ok(""), platform::WEB_E_INVALID_XML_HR, "", "XML parse error"},
        {"longer than the limit", GatewayReply::ok(favoritesPage(UVandrel::kMaxResources + 1)), -1, "",
         "resource list too long, " + std::to_string(UVandrel::kMaxResources + 1) + " entries (at most "
             + std::to_string(UVandrel::kMaxResources) + " are accepted)"},
        {"server error", GatewayReply::failing(500), -1, "", "wrong response HTTP code, 500"},
        {"redirect", GatewayReply::redirect("/elsewhere"), -1, "", "wrong response HTTP code, 302"},
        {"no reply", GatewayReply::silence(), kTimedOut, "", "Channel error"},
    };
    // The gateway is rebuilt per row so the single-request check below counts only this row's
    // request.
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_pages.favorites = c.reply;
        m_log.log().clear();
        start();
        UPropertyList list;
        UString failure;
        // The host path "vh" becomes the VHOST cookie next to the session id.
        EXPECT_EQ(UVandrel::GetVandrelFavList(u"127.0.0.1/vh", port(), u"sid-1", list, 0, {}, nullptr, &failure),
                  c.status);
        EXPECT_EQ(u8(list.toString()), c.list);
        if (c.failure.empty())
            EXPECT_EQ(u8(failure), "");
        else
            EXPECT_NE(u8(failure).find(c.failure), std::string::npos) << u8(failure);
        // Only rows whose reply was a 200 fail in the parser, so only they log a ParseFavorites
        // error.
        if (c.status == -1 && c.reply.status == 200) {
            EXPECT_TRUE(m_log.contains("ParseFavorites error"));
        }
        // Exactly one request: the list call follows no redirect.
        ASSERT_EQ(requests().size(), 1u);
        EXPECT_EQ(requests()[0].header("Cookie"), "ZEVIvuvuvi=sid-1; VHOST=vh");
        m_gateway.reset();
    }
}

TEST(UVandrelParseFavorites, WrongTypeIsNamedInTheLog)
{
    // No fixture here, so the test installs pugixml itself and restores the previous factory at
    // the end.
    auto previous = platform::setXmlDocumentFactory([] { return platform::makePugiXmlDocument(); });
    testsupport::ScopedLogCapture log;
    const std::string reply = "<favorites type=\"vpn\"/>";
    UPropertyList list;
    EXPECT_EQ(UVandrel::ParseFavorites(reinterpret_cast<const unsigned char*>(reply.data()),
                                       static_cast<int>(reply.size()), list),
              -1);
    EXPECT_TRUE(log.contains("wrong favorite type, vpn"));
    // The type error travels as an exception that is caught and logged.
    EXPECT_TRUE(log.contains("EXCEPTION caught"));
    const std::string missing = "<favorites/>";
    EXPECT_EQ(UVandrel::ParseFavorites(reinterpret_cast<const unsigned char*>(missing.data()),
                                       static_cast<int>(missing.size()), list),
              -1);
    EXPECT_TRUE(log.contains("favorites type is missing"));
    // Neither failed parse adds anything to the list.
    EXPECT_EQ(list.getCount(), 0);
    platform::setXmlDocumentFactory(std::move(previous));
}

TEST(UVandrelParseFavorites, AListAtTheLimitIsTakenOneBeyondIsRefusedWhole)
{
    auto previous = platform::setXmlDocumentFactory([] { return platform::makePugiXmlDocument(); });
    testsupport::ScopedLogCapture log;
    // The limit itself must be taken, and one entry more refused.
    for (const int count : {UVandrel::kMaxResources, UVandrel::kMaxResources + 1}) {
        SCOPED_TRACE(count);
        const std::string reply = favoritesPage(count);
        UPropertyList list;
        UString failure;
        const int status = UVandrel::ParseFavorites(reinterpret_cast<const unsigned char*>(reply.data()),
                                                    static_cast<int>(reply.size()), list, {}, &failure);
        if (count <= UVandrel::kMaxResources) {
            EXPECT_EQ(status, 0);
            EXPECT_EQ(u8(failure), "");
            EXPECT_EQ(u8(list.getValue(u"favCount")), std::to_string(count));
            // The last entry's params name na_ followed by count - 1.
            EXPECT_EQ(u8(list.getValue(UFormat(u"favParams%d", count - 1))),
                      "resourcename=na_" + std::to_string(count - 1));
            continue;
        }
        EXPECT_EQ(status, -1);
        // A list over the limit is refused whole; no entries are kept.
        EXPECT_EQ(list.getCount(), 0);
        const std::string why = "resource list too long, " + std::to_string(count) + " entries (at most "
                                + std::to_string(UVandrel::kMaxResources) + " are accepted)";
        EXPECT_NE(u8(failure).find(why), std::string::npos) << u8(failure);
        EXPECT_TRUE(log.contains(why));
    }
    platform::setXmlDocumentFactory(std::move(previous));
}

// The pugixml document, calling onEntry(k) when the fields of the k-th entry of the resource list
// are read.
class WatchedElement final : public platform::XmlElement {
public:
    // entry: the entry's index; -1 for the list itself.
    WatchedElement(std::unique_ptr<platform::XmlElement> inner, std::function<void(int)> onEntry, int entry)
        : m_inner(std::move(inner)), m_onEntry(std::move(onEntry)), m_entry(entry)
    {
    }
    std::u16string name() const override { return m_inner->name(); }
    std::optional<std::u16string> attribute(std::u16string_view name) const override
    {
        return m_inner->attribute(name);
    }
    std::u16string innerText() const override { return m_inner->innerText(); }
    std::unique_ptr<platform::XmlElement> child(std::u16string_view name) const override
    {
        return m_inner->child(name);
    }
    // For an entry, asking its children reports its index and returns them as they are; for the
    // list, each child is wrapped as an entry numbered by its position.
    std::vector<std::unique_ptr<platform::XmlElement>> children() const override
    {
        std::vector<std::unique_ptr<platform::XmlElement>> children = m_inner->children();
        if (m_entry >= 0) {
            m_onEntry(m_entry);
            return children;
        }
        std::vector<std::unique_ptr<platform::XmlElement>> entries;
        for (std::unique_ptr<platform::XmlElement>& c : children)
            entries.push_back(std::make_unique<WatchedElement>(std::move(c), m_onEntry, static_cast<int>(entries.size())));
        return entries;
    }

private:
    std::unique_ptr<platform::XmlElement> m_inner;
    std::function<void(int)> m_onEntry;
    int m_entry;
};

// Only firstElementByName wraps its result; root() hands back the plain element, so the watch
// fires only when the list is found by name.
class WatchedDocument final : public platform::XmlDocument {
public:
    explicit WatchedDocument(std::function<void(int)> onEntry)
        : m_inner(platform::makePugiXmlDocument()), m_onEntry(std::move(onEntry))
    {
    }
    void loadXml(std::u16string_view text) override { m_inner->loadXml(text); }
    std::unique_ptr<platform::XmlElement> root() const override { return m_inner->root(); }
    std::unique_ptr<platform::XmlElement> firstElementByName(std::u16string_view name) const override
    {
        std::unique_ptr<platform::XmlElement> found = m_inner->firstElementByName(name);
        return found ? std::make_unique<WatchedElement>(std::move(found), m_onEntry, -1) : nullptr;
    }

private:
    std::unique_ptr<platform::XmlDocument> m_inner;
    std::function<void(int)> m_onEntry;
};

// Disconnect or SIGTERM during a long list: the walk stops before the next entry, with the
// cancelled code and no favCount, instead of reading the list to its end.
TEST(UVandrelParseFavorites, ACancelStopsTheWalkBeforeTheNextEntry)
{
    // cancelAt picks the entry whose reading triggers the cancel.
    struct Case {
        const char* name;
        int cancelAt;  // the entry being read when the cancel comes; -1: before the parse
    };
    const Case cases[] = {{"cancelled before the parse", -1}, {"cancelled while the third entry is read", 2}};
    // Fifty entries, far more than the walk reaches before a cancel.
    const std::string reply = favoritesPage(50);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto cancellation = std::make_shared<platform::Cancellation>();
        int lastRead = -1;
        // The factory captures the case, the counter and the cancellation by reference; that holds
        // because the previous factory is restored before each iteration ends.
        auto previous = platform::setXmlDocumentFactory([&] {
            return std::make_unique<WatchedDocument>([&](int entry) {
                lastRead = entry;
                // The cancel comes while the entry's fields are being read, so that entry is still
                // stored.
                if (entry == c.cancelAt)
                    cancellation->cancel();
            });
        });
        // The -1 row cancels before parsing starts.
        if (c.cancelAt < 0)
            cancellation->cancel();
        testsupport::ScopedLogCapture log;
        UPropertyList list;
        UString failure;
        EXPECT_EQ(UVandrel::ParseFavorites(reinterpret_cast<const unsigned char*>(reply.data()),
                                           static_cast<int>(reply.size()), list, cancellation, &failure),
                  platform::HR_OPERATION_ABORTED);
        EXPECT_EQ(lastRead, c.cancelAt);
        // The entries read before the cancel are stored, the list is not finished.
        EXPECT_EQ(list.getCount(), 3 * (c.cancelAt + 1));
        // favCount is written only when the walk reaches the end.
        EXPECT_FALSE(list.contains(u"favCount"));
        EXPECT_NE(u8(failure).find("the connect attempt was cancelled"), std::string::npos) << u8(failure);
        platform::setXmlDocumentFactory(std::move(previous));
    }
}

// --- connection parameters -------------------------------------------------------------------

struct ParamsCase {
    // reply is the XML of the params page, and list the expected toString.
    const char* name;
    std::string reply;
    const char* list;
};

TEST_F(UVandrelGateway, ConnectionParameterDefaultsAndTreatments)
{
    // With no elements given these keys are still written, all empty except IPv4=1, IPv6=0 and
    // fastpppmode=0, and no proxy or compression keys appear.
    const std::string defaults = "DNS=\nWINS=\nDNSSuffix=\nUseDefaultGateway=\nSplitTunneling=\nLAN=\nDNS_SPLIT=\n"
                                 "ExcludeDomainNames=\nEnforceRouteTable=\nEnforceStoneWall=\nAllowLocalSubnetAccess=\n"
                                 "ExcludeSubnets=\nIPv4=1\nIPv6=0\nIPv6_LAN=\nIPv6_ExcludeSubnets=\nIPv6_DNS=\n"
                                 "fastpppmode=0\nDTLS_PORT=\nTrafficControl=\n";
    const ParamsCase cases[] = {
        {"nothing given", "<favorite></favorite>", defaults.c_str()},
        {"proxy switched off",
         "<x><ClientProxy0>no</ClientProxy0><ProxyHost0>p</ProxyHost0><IPV4_0>0</IPV4_0>"
         "<hdlc_framing>yes</hdlc_framing><tunnel_port_dtls0>4444</tunnel_port_dtls0><tunnel_port_dtls>1</tunnel_port_dtls>"
         "<GzipDeflate0>no</GzipDeflate0><WINS0>1.1.1.1;;2.2.2.2</WINS0></x>",
         "DNS=\nWINS=1.1.1.1  2.2.2.2\nWINS0=2.2.2.2\nWINS1=1.1.1.1\nDNSSuffix=\nUseDefaultGateway=\nSplitTunneling=\n"
         "LAN=\nDNS_SPLIT=\nExcludeDomainNames=\nEnforceRouteTable=\nEnforceStoneWall=\nAllowLocalSubnetAccess=\n"
         "ExcludeSubnets=\nIPv4=0\nIPv6=0\nIPv6_LAN=\nIPv6_ExcludeSubnets=\nIPv6_DNS=\nfastpppmode=0\nDTLS_PORT=4444\n"
         "TrafficControl=\n"},
        {"proxy by 1", "<x><ClientProxy0>1</ClientProxy0><ProxyPort0>8080</ProxyPort0></x>",
         "DNS=\nWINS=\nDNSSuffix=\nClientProxy=1\nAutoconfigUrl=\nProxyHost=\nProxyPort=8080\nProxyExclusion=\n"
         "UseDefaultGateway=\nSplitTunneling=\nLAN=\nDNS_SPLIT=\nExcludeDomainNames=\nEnforceRouteTable=\n"
         "EnforceStoneWall=\nAllowLocalSubnetAccess=\nExcludeSubnets=\nIPv4=1\nIPv6=0\nIPv6_LAN=\n"
         "IPv6_ExcludeSubnets=\nIPv6_DNS=\nfastpppmode=0\nDTLS_PORT=\nTrafficControl=\n"},
    };
    // One gateway for all rows; the handler reads m_pages per request, so changing params between
    // rows takes effect.
    start();
    for (const ParamsCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_pages.params = GatewayReply::ok(c.reply);
        UPropertyList list;
        ASSERT_EQ(UVandrel::GetVandrelConnectionParams(u"127.0.0.1", port(), u"sid", u"resourcename=/a", list, 0), 0);
        EXPECT_EQ(u8(list.toString()), c.list);
    }
}

TEST_F(UVandrelGateway, ConnectionParameterFailures)
{
    start();
    UPropertyList list;
    // A value set beforehand must survive every failing call below.
    list.setValue(u"kept", u"1");
    // Values that would add lines or split the request line are refused before anything is sent.
    EXPECT_EQ(UVandrel::GetVandrelConnectionParams(u"127.0.0.1", port(), u"sid", u"a=1\r\nX-Evil: 1", list, 0), -1);
    EXPECT_EQ(UVandrel::GetVandrelConnectionParams(u"127.0.0.1", port(), u"sid", u"a=1 HTTP/1.0", list, 0), -1);
    // The session id is checked for the same characters.
    EXPECT_EQ(UVandrel::GetVandrelConnectionParams(u"127.0.0.1", port(), u"sid\n", u"a=1", list, 0), -1);
    EXPECT_TRUE(m_log.contains("invalid character in request value, resource params"));
    EXPECT_TRUE(m_log.contains("invalid character in request value, session id"));
    // The gateway recorded nothing, so the checks happen before any connection.
    EXPECT_TRUE(requests().empty());

    m_pages.params = GatewayReply::redirect("/vdesk/vpn/connect2.php3");
    // A redirect is not followed; its HTTP status becomes the result.
    EXPECT_EQ(UVandrel::GetVandrelConnectionParams(u"127.0.0.1", port(), u"sid", u"a=1", list, 0), 302);
    m_pages.params = GatewayReply::failing(500);
    EXPECT_EQ(UVandrel::GetVandrelConnectionParams(u"127.0.0.1", port(), u"sid", u"a=1", list, 0), 500);
    // Failed calls leave the list as it was.
    EXPECT_EQ(u8(list.toString()), "kept=1\n");
}

TEST_F(UVandrelGateway, LogoutOutcomes)
{
    // Non-200 replies return their HTTP status, and silence returns kTimedOut after the idle
    // timeout.
    start();
    m_pages.hangup = GatewayReply::redirect("/vdesk/bye");
    EXPECT_EQ(UVandrel::DoVandrelLogout(u"127.0.0.1", port(), u"sid", 0), 302);
    m_pages.hangup = GatewayReply::failing(500);
    EXPECT_EQ(UVandrel::DoVandrelLogout(u"127.0.0.1", port(), u"sid", 0), 500);
    m_pages.hangup = GatewayReply::silence();
    EXPECT_EQ(UVandrel::DoVandrelLogout(u"127.0.0.1", port(), u"sid", 0), kTimedOut);
    // None of the three failures logs the success line.
    EXPECT_FALSE(m_log.contains("logout is successful"));
}

// --- reachability ----------------------------------------------------------------------------

std::uint16_t closedPort()
{
    // Binding port 0 lets the kernel pick a free loopback port; the socket is closed without
    // listening, so a connect to that port is then refused unless something else takes it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

TEST(UVandrelPing, OpensAPlainConnectionToTheGateway)
{
    // The ping goes through USocketBlocking's factory, so the Linux stream socket is installed
    // here and the previous factory restored at the end.
    const auto previous = USocketBlocking::defaultSocketFactory();
    USocketBlocking::setDefaultSocketFactory([] { return platform::makeLinuxStreamSocket(); });
    testsupport::ScopedLogCapture log;
    {
        // Only a TCP connection is made: the server sees a connection that closes without TLS.
        testsupport::TlsTestServerOptions options;
        // A plain TCP server that reads until the client closes.
        options.tls = false;
        testsupport::TlsTestServer server([](testsupport::TlsTestConnection& c) { c.readToEnd(); }, options);
        // The host's path part does not stop the ping from connecting.
        EXPECT_EQ(UVandrel::pingServer(u"127.0.0.1/portal", server.port()), 0);
        // The server saw one connection, and it finished.
        EXPECT_TRUE(server.waitFinished(1, std::chrono::seconds(10)));
        EXPECT_FALSE(log.contains("Channel error"));
    }
    // A port nobody listens on, so the connect fails.
    const int refused = UVandrel::pingServer(u"127.0.0.1", closedPort());
    // The socket channel's error for an unreachable gateway: "The network location cannot be reached."
    EXPECT_EQ(refused, 1232);
    EXPECT_TRUE(log.contains("Channel error: "));
    // The logged result matches the value pingServer returned.
    EXPECT_TRUE(log.contains("(result: " + std::to_string(refused) + ")"));
    USocketBlocking::setDefaultSocketFactory(previous);
}

} // namespace
