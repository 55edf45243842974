// The libcurl HTTP client against a loopback HTTPS server with a test-time certificate.

#include "ConnectProxy.h"
#include "CurlHttpClient.h"
#include "FakeGateway.h"
#include "PlatformOutcome.h"
#include "StdinTrap.h"
#include "Utf.h"
#include "platform/ErrorCodes.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace platform;
using testsupport::FakeGateway;
using testsupport::GatewayReply;
using testsupport::RecordedRequest;
using testsupport::TestPki;
using testsupport::TlsTestConnection;
using testsupport::TlsTestServer;
using testsupport::TlsTestServerOptions;

namespace {

// Adds the test PKI's CA file to the client's trust so the loopback servers' certificates verify,
// and sets a 5 s connect limit and a 1 s idle limit so a server that stalls ends the test within
// seconds.
HttpClientOptions trusting()
{
    HttpClientOptions options;
    options.extraCaFile = TestPki::instance().caFile();
    options.connectTimeoutMs = 5000;
    options.idleTimeoutMs = 1000;
    return options;
}

std::string urlOf(std::uint16_t port, const std::string& path, const std::string& host = "127.0.0.1")
{
    return "https://" + host + ":" + std::to_string(port) + path;
}

using Failure = testsupport::Outcome;

// Runs a single send and records whether it threw, with the code and message, so tests can assert
// on failures without writing their own try/catch.
Failure failureOf(CurlHttpClient& client, const HttpRequest& request)
{
    return testsupport::outcomeOf([&] { client.send(request); });
}

// The test expects the client to replace the caller's Host with host:port from the URL, drop the
// caller's Content-Length on a bodiless GET, keep the remaining headers in their given order and
// add none of its own; reply headers keep duplicates and order.
TEST(CurlHttpClient, GetSendsTheGivenHeadersInOrderAndNothingOfItsOwnBesidesHost)
{
    // Two Set-Cookie headers with another header between them check that repeated reply headers
    // are neither merged nor reordered.
    FakeGateway gateway([](const RecordedRequest&) {
        return GatewayReply::ok("hello", {{"Set-Cookie", "a=1; path=/"}, {"X-Two", "  spaced  "},
                                          {"Set-Cookie", "ZEVIvuvuvi=s2; secure"}});
    });
    CurlHttpClient client(trusting());
    HttpRequest request;
    // The %2F escape must reach the server unchanged, which the raw request line below checks byte
    // for byte.
    request.url = urlOf(gateway.port(), "/my.logon.php3?outform=xml&x=%2F");
    request.headers = {{"Host", "dropped"}, {"Content-Length", "5"}, {"Cookie", "ZEVIvuvuvi=abc; VHOST=portal"},
                       {"User-Agent", "UA/1"}, {"Connection", "close"}};
    const HttpResponse response = client.send(request);

    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, "hello");
    // The padded value "  spaced  " is expected back trimmed; the trailing Content-Length and
    // Connection headers come from the gateway's own reply framing, 5 matching the length of
    // "hello".
    const std::vector<HttpHeader> expectedReply = {{"Set-Cookie", "a=1; path=/"}, {"X-Two", "spaced"},
                                                   {"Set-Cookie", "ZEVIvuvuvi=s2; secure"}, {"Content-Length", "5"},
                                                   {"Connection", "close"}};
    EXPECT_EQ(response.headers, expectedReply);

    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 1u);
    // A byte-exact comparison of the whole request head, so any header the client added by itself,
    // or any change of order, makes this fail.
    EXPECT_EQ(requests[0].raw, "GET /my.logon.php3?outform=xml&x=%2F HTTP/1.1\r\n"
                               "Host: 127.0.0.1:" + std::to_string(gateway.port()) + "\r\n"
                               "Cookie: ZEVIvuvuvi=abc; VHOST=portal\r\n"
                               "User-Agent: UA/1\r\n"
                               "Connection: close\r\n\r\n");
}

// A POST body must arrive byte for byte with a Content-Length counted in bytes, and a 500 status
// must come back as a response rather than as a thrown failure.
TEST(CurlHttpClient, PostSendsTheBodyBytesWithTheirLength)
{
    FakeGateway gateway([](const RecordedRequest&) { return GatewayReply::failing(500); });
    CurlHttpClient client(trusting());
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = urlOf(gateway.port(), "/my.activation.php3", "localhost");
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Connection", "Keep-Alive"}};
    // "%61" is sent as literal text, not decoded, and the two escaped bytes at the end make the
    // byte count differ from the character count.
    request.body = "username=%61&client_data=\xc3\xa9";
    const HttpResponse response = client.send(request);
    EXPECT_EQ(response.status, 500);

    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, request.body);
    // The expected length is taken from body.size(), so it is a byte count.
    EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(request.body.size()));
    // With "localhost" in the URL, the Host header carries that name and the port.
    EXPECT_EQ(requests[0].header("Host"), "localhost:" + std::to_string(gateway.port()));
    const std::vector<std::string> expected = {"Content-Type: application/x-www-form-urlencoded",
                                               "Connection: Keep-Alive"};
    // Apart from Host and Content-Length, only the caller's two headers appear, in the caller's
    // order.
    EXPECT_EQ(requests[0].headerLinesWithout({"Host", "Content-Length"}), expected);
}

// A 302 must reach the caller instead of being followed, and a Set-Cookie from one reply must not
// come back on a later request from the same client.
TEST(CurlHttpClient, NeverFollowsRedirectsNorKeepsCookies)
{
    FakeGateway gateway([](const RecordedRequest& r) {
        // Every target except "/next" gets a redirect that also sets a cookie, so following the
        // redirect would leave a second recorded request for "/next".
        GatewayReply reply = GatewayReply::redirect("/next");
        reply.headers.emplace_back("Set-Cookie", "ZEVIvuvuvi=fromserver; path=/");
        if (r.target == "/next")
            reply = GatewayReply::ok("next");
        return reply;
    });
    CurlHttpClient client(trusting());
    HttpRequest request;
    request.url = urlOf(gateway.port(), "/start");
    const HttpResponse first = client.send(request);
    EXPECT_EQ(first.status, 302);
    // A single recorded request shows that "/next" was never fetched.
    ASSERT_EQ(gateway.requests().size(), 1u);

    request.url = urlOf(gateway.port(), "/start");
    client.send(request);
    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The second request has no Cookie header, so the cookie from the first reply was not stored
    // between sends.
    EXPECT_FALSE(requests[1].header("Cookie").has_value());
}

// A server that takes the request but never answers must end in HR_TIMED_OUT after the 1 s idle
// limit from trusting(), with a message saying so, rather than leaving the send hanging.
TEST(CurlHttpClient, AReplyThatNeverComesTimesOut)
{
    FakeGateway gateway([](const RecordedRequest&) { return GatewayReply::silence(); });
    CurlHttpClient client(trusting());
    HttpRequest request;
    request.url = urlOf(gateway.port(), "/slow");
    const Failure f = failureOf(client, request);
    ASSERT_TRUE(f.threw);
    EXPECT_EQ(f.code, HR_TIMED_OUT);
    EXPECT_NE(f.message.find("timed out"), std::string::npos) << f.message;
}

// Answers the request with a reply header of which one byte comes every intervalMs (none with 0),
// until the client goes away.
TlsTestServer::Handler trickling(int intervalMs)
{
    // The handler runs once per connection on the server side and returns when the client
    // disconnects.
    return [intervalMs](TlsTestConnection& c) {
        // Reads the whole request head before replying.
        c.readUntil("\r\n\r\n");
        // The reply is 229 bytes (17 for the status line, 8 for "X-Slow: ", 200 for the value, 4
        // for the two line ends), so at 100 ms a byte it would need about 23 s, longer than any
        // limit in the cases below.
        const std::string reply = "HTTP/1.1 200 OK\r\nX-Slow: " + std::string(200, 's') + "\r\n\r\n";
        for (const char byte : reply) {
            if (intervalMs > 0)
                c.write(std::string(1, byte));
            // The wait for readability also serves as the pause between bytes; with intervalMs 0
            // nothing is written and each wait lasts 60 s, so the client sees only silence.
            if (c.waitReadable(intervalMs > 0 ? intervalMs : 60000))
                return; // the client closed
        }
    };
}

// One row per timeout scenario, where says is the text the failure message must contain for that
// row.
struct LimitCase {
    const char* name;
    int intervalMs; // 0: the server sends nothing after the handshake
    // silenceMs becomes idleTimeoutMs and requestMs becomes requestTimeoutMs.
    std::uint32_t silenceMs;
    std::uint32_t requestMs;
    const char* says;
};

// Row one sends nothing, so the 1 s idle limit fires. Row two sends a byte every 100 ms, which
// never leaves 2 s of silence, so the 3 s deadline fires. Row three has a 1 s deadline that fires
// before the 5 s idle limit could.
TEST(CurlHttpClient, SilenceAndTheRequestDeadlineEachSayWhichFired)
{
    const LimitCase cases[] = {
        {"silent after the handshake", 0, 1000, 30000, "the server sent nothing for 1 s"},
        {"a trickle is not silence", 100, 2000, 3000, "the reply did not complete within 3 s ("},
        {"deadline before silence", 100, 5000, 1000, "the reply did not complete within 1 s ("},
    };
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own server and client, so a trickle left over from one row cannot
        // affect the next.
        TlsTestServer server(trickling(c.intervalMs));
        HttpClientOptions options = trusting();
        options.idleTimeoutMs = c.silenceMs;
        options.requestTimeoutMs = c.requestMs;
        CurlHttpClient client(options);
        HttpRequest request;
        request.url = urlOf(server.port(), "/slow");
        const Failure f = failureOf(client, request);
        ASSERT_TRUE(f.threw);
        EXPECT_EQ(f.code, HR_TIMED_OUT) << f.message;
        EXPECT_NE(f.message.find(c.says), std::string::npos) << f.message;
        // When bytes were trickled, the message must not contain "(0 bytes", so the count it
        // reports reflects the partial header that arrived.
        if (c.intervalMs > 0) {
            EXPECT_EQ(f.message.find("(0 bytes"), std::string::npos) << f.message;
        }
    }
}

// withTimeoutSettings takes two optional strings in whole seconds and returns the limits in
// milliseconds. Each value is judged on its own, and anything rejected keeps the base value. The
// rows accept 1 to 3600 and reject 0, 3601, decimals, negatives, suffixes, leading spaces and
// numbers too large to fit.
TEST(CurlHttpClient, RequestLimitsFromTheHostsSettings)
{
    struct Case {
        const char* request;
        const char* silence;
        std::uint32_t requestMs;
        std::uint32_t silenceMs;
    };
    HttpClientOptions base;
    base.requestTimeoutMs = 7000;
    base.idleTimeoutMs = 3000;
    // For example, "90" and "20" become 90000 and 20000 ms, while "0" and "3601" leave the base
    // values 7000 and 3000.
    const Case cases[] = {
        {nullptr, nullptr, 7000, 3000},  {"", "", 7000, 3000},       {"90", "20", 90000, 20000},
        {"3600", "1", 3600000, 1000},    {"0", "3601", 7000, 3000}, {"1.5", "-2", 7000, 3000},
        {"30s", " 5", 7000, 3000},       {"99999999999", "5", 7000, 5000},
    };
    for (const Case& c : cases) {
        // A null setting is labelled "(none)" in the trace, to tell it apart from the empty-string
        // row.
        SCOPED_TRACE(std::string(c.request ? c.request : "(none)") + " / " + (c.silence ? c.silence : "(none)"));
        // base is passed by value and only the returned options are checked, so every row starts
        // from the same 7000/3000.
        const HttpClientOptions options = withTimeoutSettings(base, c.request, c.silence);
        EXPECT_EQ(options.requestTimeoutMs, c.requestMs);
        EXPECT_EQ(options.idleTimeoutMs, c.silenceMs);
    }
}

// A 1 MiB header line, whether a custom header or a redirect's Location, must fail with
// WEB_E_RESOURCE_TOO_LARGE_HR and a message naming a reply header line, rather than being read in
// full.
TEST(CurlHttpClient, AnOverlongReplyHeaderLineIsNamedAsSuch)
{
    const std::string huge(1024 * 1024, 'x');
    const GatewayReply replies[] = {
        GatewayReply::ok("x", {{"X-Huge", huge}}),
        GatewayReply::redirect("/" + huge),
    };
    for (const GatewayReply& reply : replies) {
        // Tracing the status tells the 200 row apart from the redirect row.
        SCOPED_TRACE(reply.status);
        // The handler captures the reply by reference, which stays valid because the gateway is
        // destroyed at the end of the same iteration.
        FakeGateway gateway([&](const RecordedRequest&) { return reply; });
        CurlHttpClient client(trusting());
        HttpRequest request;
        request.url = urlOf(gateway.port(), "/huge");
        const Failure f = failureOf(client, request);
        ASSERT_TRUE(f.threw);
        EXPECT_EQ(f.code, WEB_E_RESOURCE_TOO_LARGE_HR) << f.message;
        EXPECT_NE(f.message.find("a reply header line exceeds"), std::string::npos) << f.message;
    }
}

// identity picks which certificate the server presents, and expected is the HResult the client
// must map the resulting verification failure to.
struct TrustCase {
    const char* name;
    bool trustCa;
    int identity;  // 0 server, 1 wrong name, 2 expired
    HResult expected;
};

// Each certificate problem must produce its own code: an untrusted root when the test CA is not
// trusted, a name mismatch, and expiry.
TEST(CurlHttpClient, ServerCertificatesAreVerified)
{
    const TrustCase cases[] = {
        {"unknown CA", false, 0, SEC_E_UNTRUSTED_ROOT_HR},
        {"wrong name", true, 1, CERT_E_CN_NO_MATCH_HR},
        {"expired", true, 2, CERT_E_EXPIRED_HR},
    };
    for (const TrustCase& c : cases) {
        TlsTestServerOptions options;
        const TestPki& pki = TestPki::instance();
        // Nested conditional following the identity numbering: 0 picks the normal server
        // certificate, 1 the wrong-name one, anything else the expired one.
        options.identity = c.identity == 0 ? pki.server() : c.identity == 1 ? pki.wrongNameServer() : pki.expiredServer();
        // The handler only reads the request head; the handshake is expected to fail before any
        // reply is needed.
        TlsTestServer server([](TlsTestConnection& connection) { connection.readUntil("\r\n\r\n"); }, options);
        HttpClientOptions clientOptions = trusting();
        // Clearing the extra CA file takes the test CA out of the client's trust, so the server's
        // chain has no known root.
        if (!c.trustCa)
            clientOptions.extraCaFile.clear();
        CurlHttpClient client(clientOptions);
        HttpRequest request;
        request.url = urlOf(server.port(), "/");
        const Failure f = failureOf(client, request);
        EXPECT_TRUE(f.threw) << c.name;
        EXPECT_EQ(f.code, c.expected) << c.name << ": " << f.message;
    }
}

// Transport problems must map to specific codes: a refused connection, a malformed URL and a
// header that would break the request framing.
TEST(CurlHttpClient, TransportFailuresCarryWindowsCodes)
{
    // A port nothing listens on.
    const std::uint16_t closedPort = testsupport::closedLoopbackPort();

    CurlHttpClient client(trusting());
    HttpRequest request;
    request.url = urlOf(closedPort, "/");
    Failure f = failureOf(client, request);
    EXPECT_EQ(f.code, HR_CONNECTION_REFUSED) << f.message;

    // A raw space makes the URL malformed, which is expected to be rejected as an invalid argument
    // rather than reported as a connection failure to port 1.
    request.url = "https://127.0.0.1:1/a b";
    f = failureOf(client, request);
    EXPECT_EQ(f.code, E_INVALIDARG_HR) << f.message;

    request.url = "https://127.0.0.1:1/";
    // A value containing CR LF would put a second header line on the wire, so the send must be
    // refused with E_INVALIDARG_HR.
    request.headers = {{"X-Evil", "1\r\nInjected: yes"}};
    f = failureOf(client, request);
    EXPECT_EQ(f.code, E_INVALIDARG_HR) << f.message;
}

// A 5000-byte body against a 4096-byte cap must fail with a message naming the cap, while a cap of
// exactly 5000 succeeds, so the limit is inclusive.
TEST(CurlHttpClient, LimitsTheReplyBody)
{
    FakeGateway gateway([](const RecordedRequest&) { return GatewayReply::ok(std::string(5000, 'x')); });
    HttpClientOptions options = trusting();
    options.maxBodyBytes = 4096;
    CurlHttpClient client(options);
    HttpRequest request;
    request.url = urlOf(gateway.port(), "/big");
    const Failure f = failureOf(client, request);
    EXPECT_EQ(f.code, WEB_E_RESOURCE_TOO_LARGE_HR) << f.message;
    EXPECT_NE(f.message.find("the reply body exceeds 4096 bytes"), std::string::npos) << f.message;

    options.maxBodyBytes = 5000;
    // A new client is built because the options are taken at construction.
    CurlHttpClient roomy(options);
    EXPECT_EQ(roomy.send(request).body.size(), 5000u);
}

TEST(CurlHttpClient, AnUnusableClientCertificateFailsTheRequest)
{
    FakeGateway gateway([](const RecordedRequest&) { return GatewayReply::ok("x"); });
    CurlHttpClient client(trusting());
    // The fields are the certificate file, the key file and the passphrase, the same order used
    // with kKeyPassphrase further down.
    const ClientCertificate missing{TestPki::instance().directory() + "/no-such-cert.pem", "", ""};
    HttpRequest request;
    request.url = urlOf(gateway.port(), "/");
    // The request holds only a pointer, so the certificate object must outlive every send that
    // uses it.
    request.clientCertificate = &missing;
    const Failure f = failureOf(client, request);
    EXPECT_EQ(f.code, SEC_E_NO_CREDENTIALS_HR) << f.message;

    // A usable one does not disturb a server that asks for none.
    const ClientCertificate usable{TestPki::instance().server().certFile, TestPki::instance().server().keyFile, ""};
    // The server certificate and key are used here only as a valid pair that the client can load.
    request.clientCertificate = &usable;
    EXPECT_EQ(client.send(request).status, 200);
}

// Passing the CA file as the gateway's fourth argument makes it demand a client certificate from
// that CA, as the failing "none" row shows.
TEST(CurlHttpClient, ClientCertificateForAServerThatRequiresOne)
{
    const TestPki& pki = TestPki::instance();
    const ClientCertificate right{pki.client().certFile, pki.client().keyFile, ""};
    const ClientCertificate encrypted{pki.encryptedKeyClient().certFile, pki.encryptedKeyClient().keyFile,
                                      TestPki::kKeyPassphrase};
    const ClientCertificate encryptedNoPassphrase{pki.encryptedKeyClient().certFile,
                                                  pki.encryptedKeyClient().keyFile, ""};
    const ClientCertificate stranger{pki.otherClient().certFile, pki.otherClient().keyFile, ""};
    struct Case {
        const char* name;
        const ClientCertificate* certificate;
        std::string subject; // what the server saw; empty: the request fails
        HResult code;        // when it fails, the code if it is a known one
    };
    // Rows with a code of 0 only require the request to fail, because which code results is not
    // pinned for them.
    const Case cases[] = {
        {"issued by the trusted CA", &right, TestPki::kClientName, 0},
        {"encrypted key with its passphrase", &encrypted, TestPki::kClientName, 0},
        {"encrypted key without passphrase", &encryptedNoPassphrase, "", SEC_E_NO_CREDENTIALS_HR},
        {"issued by another CA", &stranger, "", 0},
        {"none", nullptr, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh gateway per row keeps each row's recorded requests and client subject separate.
        FakeGateway gateway([](const RecordedRequest&) { return GatewayReply::ok("x"); }, {}, {}, pki.caFile());
        CurlHttpClient client(trusting());
        HttpRequest request;
        request.url = urlOf(gateway.port(), "/");
        request.clientCertificate = c.certificate;
        Failure f;
        // A key loader that prompts for a passphrase would block reading standard input; the trap
        // turns that block into a failed assertion after 20 s instead of a hung test.
        testsupport::StdinTrap trap;
        ASSERT_TRUE(trap.runFinishes([&] { f = failureOf(client, request); }, std::chrono::seconds(20)))
            << "asked for a passphrase on standard input";
        if (c.subject.empty()) {
            EXPECT_TRUE(f.threw);
            if (c.code != 0) {
                EXPECT_EQ(f.code, c.code) << f.message;
            }
            // A failing row must never reach the handler, so no request is recorded.
            EXPECT_TRUE(gateway.requests().empty());
            continue;
        }
        ASSERT_FALSE(f.threw) << f.message;
        ASSERT_EQ(gateway.requests().size(), 1u);
        // clientSubject is the subject of the certificate the server received during the
        // handshake.
        EXPECT_EQ(gateway.requests()[0].clientSubject, c.subject);
    }
}

} // namespace

// --- sharing, proxy, connect address, cancellation -------------------------------------------

namespace {

// Builds a GET whose only header asks for the connection to close after the reply.
HttpRequest getOf(std::uint16_t port, const std::string& path, const std::string& host = "127.0.0.1")
{
    HttpRequest request;
    request.url = urlOf(port, path, host);
    request.headers = {{"Connection", "close"}};
    return request;
}

// Sets environment variables for the scope and restores them after.
class ScopedEnvironment {
public:
    // Each variable's earlier value is saved before it is overwritten; an unset variable is saved
    // as nullopt, so the destructor unsets it instead of leaving it set to something.
    explicit ScopedEnvironment(std::vector<std::pair<std::string, std::string>> values)
    {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    // Restores every saved variable when the scope ends, including when an assertion leaves the
    // test early.
    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    // nullopt marks a variable that was not set before.
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

} // namespace

// The first connection does a full handshake and later ones are expected to resume the TLS
// session, including one made by a second client with the same trust settings, so the session
// cache is shared between client instances.
TEST(CurlHttpClient, LaterConnectionsResumeTheTlsSession)
{
    FakeGateway gateway([](const RecordedRequest&) { return GatewayReply::ok("ok"); });
    CurlHttpClient client(trusting());
    // getOf asks for Connection: close, so each send opens a new connection and resumption is what
    // carries over between them.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(client.send(getOf(gateway.port(), "/r" + std::to_string(i))).status, 200);
    // A second client with the same trust settings shares the sessions.
    CurlHttpClient other(trusting());
    EXPECT_EQ(other.send(getOf(gateway.port(), "/r3")).status, 200);

    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 4u);
    // Only the very first handshake may be a full one.
    EXPECT_FALSE(requests[0].tlsResumed);
    for (std::size_t i = 1; i < requests.size(); ++i)
        EXPECT_TRUE(requests[i].tlsResumed) << i;
}

// With Keep-Alive and a server that frames its replies with Content-Length, three sends must share
// one connection.
TEST(CurlHttpClient, KeepsTheConnectionWhenTheServerDoes)
{
    std::mutex mutex;
    std::vector<std::string> targets;
    TlsTestServer server([&](TlsTestConnection& c) {
        // Serves requests on this connection until the client closes it.
        for (;;) {
            std::string head;
            try {
                // readUntil throws once the client closes the connection, which ends this handler.
                head = c.readUntil("\r\n\r\n");
            } catch (const std::exception&) {
                return;
            }
            {
                std::lock_guard lock(mutex);
                // Records each request line, for example "GET /k0 HTTP/1.1".
                targets.push_back(head.substr(0, head.find("\r\n")));
            }
            // Content-Length lets the client find the end of the reply without the server closing
            // the connection.
            c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
    });
    CurlHttpClient client(trusting());
    for (int i = 0; i < 3; ++i) {
        HttpRequest request;
        request.url = urlOf(server.port(), "/k" + std::to_string(i));
        request.headers = {{"Connection", "Keep-Alive"}};
        EXPECT_EQ(client.send(request).status, 200);
    }
    // Locks before reading targets because the handler thread may still be running.
    std::lock_guard lock(mutex);
    EXPECT_EQ(targets.size(), 3u);
    // One connection carried all three: no handler has returned yet.
    EXPECT_EQ(server.finishedCount(), 0);
}

// Proxy variables in the environment must be ignored, and a configured proxy must be used for
// CONNECT with the URL's host name and port.
TEST(CurlHttpClient, NoProxyUnlessConfiguredThenOnlyThatOne)
{
    FakeGateway gateway([](const RecordedRequest&) { return GatewayReply::ok("direct"); });
    testsupport::ConnectProxy proxy;
    // Proxies named by the environment lead nowhere and must be ignored.
    ScopedEnvironment environment({{"https_proxy", "http://127.0.0.1:9"},
                                   {"HTTPS_PROXY", "http://127.0.0.1:9"},
                                   {"http_proxy", "http://127.0.0.1:9"},
                                   {"all_proxy", "http://127.0.0.1:9"},
                                   {"ALL_PROXY", "http://127.0.0.1:9"}});
    // If this client honoured the environment it would try port 9 and fail, and the test proxy
    // would stay unused either way.
    CurlHttpClient direct(trusting());
    EXPECT_EQ(direct.send(getOf(gateway.port(), "/direct")).body, "direct");
    EXPECT_TRUE(proxy.targets().empty());

    HttpClientOptions viaProxy = trusting();
    // The proxy option is a host and a port.
    viaProxy.proxy = {"127.0.0.1", proxy.port()};
    CurlHttpClient proxied(viaProxy);
    EXPECT_EQ(proxied.send(getOf(gateway.port(), "/proxied", "localhost")).status, 200);
    // The CONNECT target keeps the URL's name "localhost" rather than an address resolved by the
    // client.
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{"localhost:" + std::to_string(gateway.port())});
    // Both the direct and the tunnelled request reached the gateway.
    EXPECT_EQ(gateway.requests().size(), 2u);
}

// connectAddress changes only where the client dials; the Host header and certificate verification
// still use the URL's name.
TEST(CurlHttpClient, ConnectAddressKeepsTheTlsNameOfTheUrl)
{
    // ".invalid" never resolves: the request can only succeed by connecting to the address given.
    const testsupport::TlsIdentity identity =
        TestPki::instance().issue("gw-invalid", "gw.orv.invalid", {"DNS:gw.orv.invalid"});
    // The gateway presents a certificate issued for gw.orv.invalid, so only that name passes
    // verification.
    FakeGateway gateway([](const RecordedRequest&) { return GatewayReply::ok("named"); }, identity);

    HttpClientOptions options = trusting();
    options.connectAddress = "127.0.0.1";
    CurlHttpClient client(options);
    const HttpResponse response = client.send(getOf(gateway.port(), "/n", "gw.orv.invalid"));
    EXPECT_EQ(response.body, "named");
    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Host"), "gw.orv.invalid:" + std::to_string(gateway.port()));

    // The name is still what the certificate is checked against.
    CurlHttpClient byAddressName(options);
    // Same address, different URL name: verification fails with CERT_E_CN_NO_MATCH_HR, showing the
    // name comes from the URL.
    EXPECT_EQ(failureOf(byAddressName, getOf(gateway.port(), "/n", "other.orv.invalid")).code, CERT_E_CN_NO_MATCH_HR);
    // And without the address the name does not resolve.
    CurlHttpClient plain(trusting());
    // Without connectAddress the name must be looked up, and the lookup fails with
    // HR_HOST_NOT_FOUND.
    EXPECT_EQ(failureOf(plain, getOf(gateway.port(), "/n", "gw.orv.invalid")).code, HR_HOST_NOT_FOUND);
}

// A name table whose lookup answers from a script (nullopt: the resolver cannot be reached) and
// records the names asked.
struct ScriptedNames {
    // Shared by the lookup lambda and asked(), behind a shared_ptr so the lambda's copy stays
    // valid for as long as the client keeps the name table.
    struct State {
        std::mutex mutex;
        std::vector<std::string> asked;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    // Passed to CurlHttpClient as its name table.
    std::shared_ptr<GatewayNames> names;

    explicit ScriptedNames(std::vector<std::optional<std::vector<std::string>>> answers)
        : names(std::make_shared<GatewayNames>([state = state, answers](const std::string& host) {
              std::lock_guard lock(state->mutex);
              state->asked.push_back(host);
              // Zero-based index of this call, taken after the name has been recorded.
              const std::size_t turn = state->asked.size() - 1;
              // A nullopt entry or a call past the script both throw, as if no resolver were
              // reachable.
              if (turn >= answers.size() || !answers[turn])
                  throw PlatformException(HR_HOST_NOT_FOUND, u16("host not found: " + host + " (no resolver reachable)"));
              return *answers[turn];
          }))
    {
    }

    // Returns a copy taken under the lock, so callers never read the vector while a lookup appends
    // to it.
    std::vector<std::string> asked() const
    {
        std::lock_guard lock(state->mutex);
        return state->asked;
    }
};

// Hosts must be resolved only through the table; when a later lookup fails, the client falls back
// on addresses from an earlier successful lookup and names both in its error.
TEST(CurlHttpClient, NamesGoThroughTheNameTableAndARequestFallsBackOnTheAddressesThatWorked)
{
    // ".invalid" never resolves: only the table's answer can lead curl to the server.
    const testsupport::TlsIdentity identity =
        TestPki::instance().issue("gw-invalid", "gw.orv.invalid", {"DNS:gw.orv.invalid"});
    FakeGateway gateway([](const RecordedRequest&) { return GatewayReply::ok("named"); }, identity);
    const std::string name = "gw.orv.invalid";

    ScriptedNames once({std::vector<std::string>{"127.0.0.1"}});
    CurlHttpClient client(trusting(), once.names);
    // The second send's lookup throws (past the script), yet the request must still succeed using
    // the address remembered from the first.
    for (const char* attempt : {"first", "while the lookup fails"}) {
        SCOPED_TRACE(attempt);
        const Failure outcome = testsupport::outcomeOf([&] {
            EXPECT_EQ(client.send(getOf(gateway.port(), "/n", name)).body, "named");
        });
        EXPECT_FALSE(outcome.threw) << outcome.message;
    }
    // The table was asked both times, so the client consults it on every request and uses
    // remembered addresses only when the lookup fails.
    EXPECT_EQ(once.asked(), (std::vector<std::string>{name, name}));
    // When the remembered addresses do not answer either, the error says where they came from.
    const Failure refused = failureOf(client, getOf(testsupport::closedLoopbackPort(), "/n", name));
    EXPECT_TRUE(refused.threw);
    EXPECT_NE(refused.message.find("from an earlier lookup; this one failed: host not found: gw.orv.invalid"),
              std::string::npos)
        << refused.message;

    // A connect address given by name is the name looked up.
    ScriptedNames dial({std::vector<std::string>{"127.0.0.1"}});
    HttpClientOptions options = trusting();
    // A connectAddress given as a name is itself resolved through the table, and the URL's host is
    // not looked up.
    options.connectAddress = "dial.orv.invalid";
    CurlHttpClient dialing(options, dial.names);
    EXPECT_EQ(dialing.send(getOf(gateway.port(), "/n", name)).body, "named");
    EXPECT_EQ(dial.asked(), std::vector<std::string>{"dial.orv.invalid"});

    // Curl never looks a name up itself, not even one it could: with no answer, no request.
    FakeGateway local([](const RecordedRequest&) { return GatewayReply::ok("local"); });
    // A single nullopt answer, so the first lookup through this table fails.
    ScriptedNames never({std::nullopt});
    CurlHttpClient unresolved(trusting(), never.names);
    // Even "localhost" is not resolved by curl itself: the table's failure ends the request before
    // anything is sent.
    const Failure notFound = failureOf(unresolved, getOf(local.port(), "/n", "localhost"));
    EXPECT_EQ(notFound.code, HR_HOST_NOT_FOUND);
    EXPECT_NE(notFound.message.find("localhost (no resolver reachable)"), std::string::npos) << notFound.message;
    EXPECT_TRUE(local.requests().empty());

    // Address literals and proxied requests are not looked up here.
    testsupport::ConnectProxy proxy;
    HttpClientOptions viaProxy = trusting();
    viaProxy.proxy = {"127.0.0.1", proxy.port()};
    CurlHttpClient proxied(viaProxy, never.names);
    // Through a proxy the table is not consulted, since the proxy is an address literal and the
    // target name travels in the CONNECT request.
    EXPECT_EQ(proxied.send(getOf(local.port(), "/p", "localhost")).body, "local");
    // An address literal in the URL is dialed directly without a lookup.
    EXPECT_EQ(unresolved.send(getOf(local.port(), "/a", "127.0.0.1")).body, "local");
    // The only recorded name is from the failing "localhost" lookup, which shows that neither the
    // proxied send nor the literal send asked the table.
    EXPECT_EQ(never.asked(), std::vector<std::string>{"localhost"});
}

TEST(CurlHttpClient, CancellationEndsAStalledRequestAndPreventsANewOne)
{
    FakeGateway gateway([](const RecordedRequest&) { return GatewayReply::silence(); });
    HttpClientOptions options = trusting();
    options.idleTimeoutMs = 60000;  // only the cancellation can end the wait in time
    CurlHttpClient client(options);

    HttpRequest request = getOf(gateway.port(), "/stall");
    // The request carries a shared Cancellation, so the canceller thread and the sending thread
    // act on the same object.
    request.cancellation = std::make_shared<Cancellation>();
    // Waits until the gateway has recorded the request, so the cancel lands while the send is in
    // flight. The 10 s cap makes the thread cancel even if nothing arrives, and waitFor serves as
    // a short pause between checks.
    std::thread canceller([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (gateway.requests().empty() && std::chrono::steady_clock::now() < deadline)
            request.cancellation->waitFor(std::chrono::milliseconds(5));
        request.cancellation->cancel();
    });
    const Failure stalled = failureOf(client, request);
    // Joined before the assertions, so the thread never outlives the request and gateway it
    // captures.
    canceller.join();
    EXPECT_TRUE(stalled.threw);
    EXPECT_EQ(stalled.code, HR_OPERATION_ABORTED) << stalled.message;
    // The exact message is expected, not just a substring.
    EXPECT_EQ(stalled.message, "HTTP request cancelled");
    ASSERT_EQ(gateway.requests().size(), 1u);

    // Already cancelled: nothing is sent.
    const Failure early = failureOf(client, request);
    EXPECT_EQ(early.code, HR_OPERATION_ABORTED);
    // The count staying at 1 confirms that the cancelled request never reached the server.
    EXPECT_EQ(gateway.requests().size(), 1u);
}
