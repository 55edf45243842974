// One failure, one code and one text: the tunnel's socket and the logon's HTTP client tell the same
// failure the same way, from the table and against real loopback servers.

#include "CurlHttpClient.h"
#include "LinuxStreamSocket.h"
#include "PlatformErrors.h"
#include "PlatformOutcome.h"
#include "TestTls.h"
#include "Utf.h"
#include "platform/ErrorCodes.h"

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstdio>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

using namespace platform;
using testsupport::TestPki;
using testsupport::TlsIdentity;
using testsupport::TlsTestConnection;
using testsupport::TlsTestServer;

namespace {

// Formats a code as "0x" and eight upper-case hex digits, so 255 gives "0x000000FF". The
// assertions compare these strings rather than the raw codes so that a mismatch prints both sides
// readably. The 16-byte buffer holds the 10 characters plus the terminator.
std::string hex(HResult code)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

// What the socket hands to the module at connect, where an errno without counterpart lands.
constexpr HResult kConnectFallback = HR_LOCATION_UNREACHABLE;

// One row of the table: the failure as the tunnel's socket reports it, the same failure as the
// logon's HTTP client reports it, and the code both must carry. `logon` is optional because
// `transferFailure` returns nothing for curl results it leaves to the client.
struct TableCase {
    const char* failure;
    FailureReason tunnel;                 // as the stream socket asks for it
    std::optional<FailureReason> logon;   // as the HTTP client asks for it, from curl's result
    HResult code;
};

TEST(PlatformErrors, EachFailureHasOneCodeAndOneTextOnBothPaths)
{
    // Wraps `transferFailure` so the rows stay short. The `address` flag picks the
    // address-mismatch text when curl's verify result is X509_V_OK. Without it, the same inputs
    // give the host-name text, and the two rows must not share a text.
    const auto curl = [](CURLcode rc, long osErrno, long verifyResult, bool address = false) {
        return transferFailure(rc, osErrno, verifyResult, address);
    };
    // A certificate rejection during the handshake: no errno, only OpenSSL's verify result.
    const auto verify = [&](long result) { return curl(CURLE_PEER_FAILED_VERIFICATION, 0, result); };
    // A failed connect that carries the errno curl saw, with the chain check not involved.
    const auto connect = [&](int e) { return curl(CURLE_COULDNT_CONNECT, e, X509_V_OK); };
    const TableCase cases[] = {
        {"untrusted root", certificateFailure(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY),
         verify(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY), SEC_E_UNTRUSTED_ROOT_HR},
        {"self-signed", certificateFailure(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT),
         verify(X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT), SEC_E_UNTRUSTED_ROOT_HR},
        {"expired", certificateFailure(X509_V_ERR_CERT_HAS_EXPIRED), verify(X509_V_ERR_CERT_HAS_EXPIRED),
         CERT_E_EXPIRED_HR},
        // curl checks the name itself after the chain passed: its verify result is then X509_V_OK.
        {"host name mismatch", certificateFailure(X509_V_ERR_HOSTNAME_MISMATCH), verify(X509_V_OK),
         CERT_E_CN_NO_MATCH_HR},
        {"address mismatch", certificateFailure(X509_V_ERR_IP_ADDRESS_MISMATCH),
         curl(CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_OK, true), CERT_E_CN_NO_MATCH_HR},
        {"revoked", certificateFailure(X509_V_ERR_CERT_REVOKED), verify(X509_V_ERR_CERT_REVOKED), CERT_E_REVOKED_HR},
        {"bad signature", certificateFailure(X509_V_ERR_CERT_SIGNATURE_FAILURE),
         verify(X509_V_ERR_CERT_SIGNATURE_FAILURE), SEC_E_CERT_UNKNOWN_HR},
        {"refused", socketFailure(ECONNREFUSED, kConnectFallback), connect(ECONNREFUSED), HR_CONNECTION_REFUSED},
        // The socket learns of a reset from a read; curl reports a cut transfer without an errno.
        {"reset", socketFailure(ECONNRESET, E_FAIL_HR), curl(CURLE_RECV_ERROR, 0, X509_V_OK), HR_CONNECTION_RESET},
        {"timed out", socketFailure(ETIMEDOUT, kConnectFallback), connect(ETIMEDOUT), HR_TIMED_OUT},
        {"host unreachable", socketFailure(EHOSTUNREACH, kConnectFallback), connect(EHOSTUNREACH),
         HR_HOST_UNREACHABLE},
        {"network unreachable", socketFailure(ENETUNREACH, kConnectFallback), connect(ENETUNREACH),
         HR_NETWORK_UNREACHABLE},
        {"network down", socketFailure(ENETDOWN, kConnectFallback), connect(ENETDOWN), HR_NETWORK_DOWN},
        {"address not available", socketFailure(EADDRNOTAVAIL, kConnectFallback), connect(EADDRNOTAVAIL),
         HR_ADDRESS_NOT_AVAILABLE},
        {"aborted", socketFailure(ECONNABORTED, kConnectFallback), connect(ECONNABORTED), HR_CONNECTION_ABORTED},
        {"name not resolved", hostNotFound(), curl(CURLE_COULDNT_RESOLVE_HOST, 0, X509_V_OK), HR_HOST_NOT_FOUND},
        {"other errno", socketFailure(EACCES, kConnectFallback), connect(EACCES), kConnectFallback},
    };
    // Every row's text goes in here, so two different failures can never end up worded alike. Host
    // name and address mismatch share a code but must still differ in text.
    std::set<std::string> texts;
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.failure);
        // An empty result means curl's code fell outside the table; stopping here keeps the
        // dereferences below from reading an empty optional.
        ASSERT_TRUE(c.logon.has_value());
        EXPECT_EQ(hex(c.tunnel.code), hex(c.code)) << c.tunnel.text;
        EXPECT_EQ(hex(c.logon->code), hex(c.code)) << c.logon->text;
        // Matching codes are not enough: the user must read the same words whichever path failed.
        EXPECT_EQ(c.logon->text, c.tunnel.text);
        EXPECT_FALSE(c.tunnel.text.empty());
        // `insert(...).second` is false when an earlier row already produced this text.
        EXPECT_TRUE(texts.insert(c.tunnel.text).second) << "shared with another failure: " << c.tunnel.text;
    }
    // An errno without a counterpart keeps the fallback code but still shows the system's own text
    // for that errno.
    EXPECT_EQ(socketFailure(EACCES, kConnectFallback).text, systemErrorText(EACCES));
    // A reset met while sending is the same failure.
    EXPECT_EQ(socketFailure(EPIPE, E_FAIL_HR), socketFailure(ECONNRESET, E_FAIL_HR));
    // On the curl side, a cut send and a cut receive both land on the "reset" row.
    EXPECT_EQ(curl(CURLE_SEND_ERROR, 0, X509_V_OK), curl(CURLE_RECV_ERROR, 0, X509_V_OK));
}

// Each code below is passed an errno and a verify result that would map to a row on their own.
// Getting nothing back shows that curl's result code is checked first.
TEST(PlatformErrors, CurlResultsOutsideTheTableAreLeftToTheClient)
{
    // The HTTP client words time-outs, reply limits and request faults itself.
    for (const CURLcode rc : {CURLE_OPERATION_TIMEDOUT, CURLE_WRITE_ERROR, CURLE_URL_MALFORMAT, CURLE_SSL_CERTPROBLEM,
                              CURLE_GOT_NOTHING}) {
        SCOPED_TRACE(curl_easy_strerror(rc));
        EXPECT_FALSE(transferFailure(rc, ECONNREFUSED, X509_V_ERR_CERT_HAS_EXPIRED, false).has_value());
    }
}

// ---- the real paths --------------------------------------------------------------------------------

using testsupport::Outcome;
using testsupport::outcomeOf;

// The tunnel path: a stream socket that trusts the extra CA file, connected at the TLS 1.2 level.
// `outcomeOf` records whether the call threw, along with the code and message.
Outcome throughSocket(const std::string& host, std::uint16_t port, const std::string& caFile)
{
    StreamSocketOptions options;
    options.tls.extraCaFile = caFile;
    auto socket = makeLinuxStreamSocket(options);
    return outcomeOf([&] {
        socket->connect(HostName(u16(host)), u16(std::to_string(port)), SocketProtectionLevel::Tls12);
    });
}

// The logon path: an HTTPS request to the server's root with the same extra CA file. The 5000 ms
// connect limit keeps a stuck case from holding up the run.
Outcome throughHttpClient(const std::string& host, std::uint16_t port, const std::string& caFile)
{
    HttpClientOptions options;
    options.extraCaFile = caFile;
    options.connectTimeoutMs = 5000;
    CurlHttpClient client(options);
    HttpRequest request;
    request.url = "https://" + host + ":" + std::to_string(port) + "/";
    return outcomeOf([&] { client.send(request); });
}

// Both paths must throw with the expected code. Their messages only need to contain the expected
// text, so each may add its own context around it.
void expectSameFailure(const Outcome& tunnel, const Outcome& logon, const FailureReason& expected)
{
    // ASSERT rather than EXPECT: if either path succeeded, its code and message mean nothing.
    ASSERT_TRUE(tunnel.threw);
    ASSERT_TRUE(logon.threw);
    EXPECT_EQ(hex(tunnel.code), hex(expected.code)) << tunnel.message;
    EXPECT_EQ(hex(logon.code), hex(expected.code)) << logon.message;
    EXPECT_NE(tunnel.message.find(expected.text), std::string::npos) << tunnel.message;
    EXPECT_NE(logon.message.find(expected.text), std::string::npos) << logon.message;
}

TEST(PlatformErrors, TrustFailuresReadTheSameOnTheTunnelAndTheLogon)
{
    const TestPki& pki = TestPki::instance();
    struct Case {
        const char* name;
        TlsIdentity identity;
        const char* host;
        std::string caFile;
        long verifyResult;
    };
    const Case cases[] = {
        {"untrusted root", pki.server(), "localhost", pki.otherCaFile(), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"host name mismatch", pki.wrongNameServer(), "localhost", pki.caFile(), X509_V_ERR_HOSTNAME_MISMATCH},
        {"address mismatch", pki.wrongNameServer(), "127.0.0.1", pki.caFile(), X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"expired", pki.expiredServer(), "localhost", pki.caFile(), X509_V_ERR_CERT_HAS_EXPIRED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case reads whatever the client sends; the failure is meant to happen
        // in the handshake, before any request is answered.
        TlsTestServer server([](TlsTestConnection& connection) { connection.readSome(); }, {.identity = c.identity});
        const Outcome tunnel = throughSocket(c.host, server.port(), c.caFile);
        const Outcome logon = throughHttpClient(c.host, server.port(), c.caFile);
        // The expected reason comes from the same `certificateFailure` the table checks, so the
        // table and the live servers cannot drift apart.
        expectSameFailure(tunnel, logon, certificateFailure(c.verifyResult));
    }
}

TEST(PlatformErrors, ARefusedConnectionReadsTheSameOnTheTunnelAndTheLogon)
{
    // A loopback port the test expects to refuse connections; no server is started on it.
    const std::uint16_t closed = testsupport::closedLoopbackPort();

    // No CA file is given because the connection fails before TLS begins.
    expectSameFailure(throughSocket("127.0.0.1", closed, ""), throughHttpClient("127.0.0.1", closed, ""),
                      socketFailure(ECONNREFUSED, kConnectFallback));
}

} // namespace
