// The Linux stream socket against loopback servers (plain TCP and TLS with test-time certificates).

#include "ConnectProxy.h"
#include "LinuxStreamSocket.h"
#include "PlatformOutcome.h"
#include "StdinTrap.h"
#include "TestTls.h"
#include "Utf.h"
#include "platform/ErrorCodes.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdio>
#include <functional>
#include <future>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

using namespace platform;
using testsupport::TestPki;
using testsupport::TlsIdentity;
using testsupport::TlsTestConnection;
using testsupport::TlsTestServer;
using testsupport::TlsTestServerOptions;

namespace {

// Upper bound on every wait in this file, so a hang fails the test instead of stalling the run.
constexpr auto kHangGuard = std::chrono::seconds(10);

// The server's port as the UTF-16 service string that connect() takes.
std::u16string portOf(const TlsTestServer& server) { return u16(std::to_string(server.port())); }

using testsupport::Outcome;
using testsupport::outcomeOf;

// Codes are compared as "0x%08X" text so a mismatch prints readably. The cast to unsigned prints a
// negative HResult as eight hex digits, and 16 chars hold "0x", eight digits and the terminator.
std::string hex(HResult code)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

StreamSocketOptions trusting(const std::string& caFile)
{
    StreamSocketOptions options;
    options.tls.extraCaFile = caFile;
    return options;
}

// read() may return fewer bytes than asked, so this loops. When read returns 0 (peer closed) it
// stops and returns only what arrived, so a short result shows in the comparison.
std::string readExactly(StreamSocket& socket, std::size_t count)
{
    std::string out(count, '\0');
    std::size_t have = 0;
    while (have < count) {
        const std::size_t n = socket.read(out.data() + have, count - have);
        if (n == 0)
            break;
        have += n;
    }
    out.resize(have);
    return out;
}

// Reads one byte at a time so nothing past the newline is taken from the socket. If the peer
// closes first, it returns the partial line without '\n', or an empty string.
std::string readLine(StreamSocket& socket)
{
    std::string line;
    char c = 0;
    while (line.empty() || line.back() != '\n') {
        if (socket.read(&c, 1) == 0)
            break;
        line.push_back(c);
    }
    return line;
}

void writeText(StreamSocket& socket, std::string_view text) { socket.writeAll(text.data(), text.size()); }

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closedPort() { return testsupport::closedLoopbackPort(); }

// Binding to ::1 shows whether this host has an IPv6 loopback at all; the descriptor is closed
// either way.
bool ipv6LoopbackUsable()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// CPU time of the calling thread only, in milliseconds. Time spent blocked in the kernel does not
// count, which is how a busy loop is told from a real wait.
double threadCpuMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// Answers each line with "<line minus newline>|<SNI>|<TLS version>\n" until the client closes.
void describeHandler(TlsTestConnection& c)
{
    // On a plain connection the SNI and version are empty, so "hello\n" comes back as "hello||\n".
    for (;;) {
        std::string line;
        try {
            line = c.readUntil("\n");
        } catch (const std::exception&) {
            // readUntil throws once the client closes, and that ends the handler normally.
            return; // client closed
        }
        // readUntil keeps the delimiter, and this drops it before the fields are appended.
        line.pop_back();
        c.write(line + "|" + c.serverName() + "|" + c.protocolVersion() + "\n");
    }
}

// Bytes without a pattern a transfer could hide a fault in, the same for the same seed.
std::string scrambled(std::size_t size, std::uint32_t seed)
{
    std::string data(size, '\0');
    for (char& ch : data) {
        // Each step updates the seed and keeps its top 8 bits as the byte. The sequence depends
        // only on the seed, so a sender and a checker built from the same seed agree.
        seed = seed * 1103515245u + 12345u;
        ch = static_cast<char>(seed >> 24);
    }
    return data;
}

// Failures inside the server's handler are collected by the server instead of failing the test on
// its own thread. They are turned into test failures here.
void expectNoServerErrors(const TlsTestServer& server)
{
    for (const std::string& e : server.errors())
        ADD_FAILURE() << "server: " << e;
}

} // namespace

// ---- TCP ------------------------------------------------------------------------------------------

TEST(LinuxStreamSocket, PlainRoundTrip)
{
    TlsTestServer server(describeHandler, {.tls = false});
    auto socket = makeLinuxStreamSocket();
    socket->connect(HostName(u"127.0.0.1"), portOf(server), SocketProtectionLevel::PlainSocket);
    writeText(*socket, "hello\n");
    EXPECT_EQ(readLine(*socket), "hello||\n");
    writeText(*socket, "again\n");
    EXPECT_EQ(readLine(*socket), "again||\n");
    socket->close();
    // Waits until the server has finished handling its one connection, so its error list is
    // complete before it is checked.
    ASSERT_TRUE(server.waitFinished(1, kHangGuard));
    expectNoServerErrors(server);
}

TEST(LinuxStreamSocket, ConnectFailuresCarryTheWindowsCodes)
{
    const std::string closed = std::to_string(closedPort());
    struct Case {
        const char* name;
        std::string host;
        std::string service;
        HResult code;
        std::vector<std::string> inMessage;
    };
    // An empty host counts as host not found. An unknown service name is rejected as an invalid
    // argument, not as a connection failure.
    const Case cases[] = {
        {"closed port", "127.0.0.1", closed, HR_CONNECTION_REFUSED, {"127.0.0.1", closed, "refused"}},
        {"unknown host", "no-such-host.invalid", "443", HR_HOST_NOT_FOUND, {"host not found", "no-such-host.invalid"}},
        {"empty host", "", "443", HR_HOST_NOT_FOUND, {"host not found"}},
        {"bad service", "127.0.0.1", "no-such-service-name", E_INVALIDARG_HR, {"no-such-service-name"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto socket = makeLinuxStreamSocket();
        const Outcome outcome = outcomeOf(
            [&] { socket->connect(HostName(u16(c.host)), u16(c.service), SocketProtectionLevel::PlainSocket); });
        ASSERT_TRUE(outcome.threw);
        EXPECT_EQ(hex(outcome.code), hex(c.code)) << outcome.message;
        for (const std::string& part : c.inMessage)
            EXPECT_NE(outcome.message.find(part), std::string::npos) << outcome.message;
    }
    // These two codes are fixed at these values, so the table above cannot pass with codes that
    // changed together.
    EXPECT_EQ(hex(HR_HOST_NOT_FOUND), "0x80072AF9");
    EXPECT_EQ(hex(HR_CONNECTION_REFUSED), "0x8007274D");
}

// The server listens on only one address family, so the first resolved address always fails.
// Success shows that connect() went on to the next address and did not stop at the first error.
TEST(LinuxStreamSocket, EveryResolvedAddressIsTriedInOrder)
{
    struct Case {
        const char* serverAddress;
        std::vector<std::string> resolved;
    };
    std::vector<Case> cases = {{"127.0.0.1", {"::1", "127.0.0.1"}}};
    // The reverse order needs a usable ::1, so it is tested only where binding to it works.
    if (ipv6LoopbackUsable())
        cases.push_back({"::1", {"127.0.0.1", "::1"}});
    else
        std::cout << "[  NOTE    ] ::1 unusable here: only the IPv4-last order is tested\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serverAddress);
        TlsTestServer server(describeHandler, {.tls = false, .bindAddress = c.serverAddress});
        std::vector<std::string> asked;
        // The injected lookup records each host it is asked for; exactly one lookup is expected
        // per connect.
        auto socket = makeLinuxStreamSocket({}, [&](const std::string& host) {
            asked.push_back(host);
            return c.resolved;
        });
        socket->connect(HostName(u"gateway.test"), portOf(server), SocketProtectionLevel::PlainSocket);
        EXPECT_EQ(asked, std::vector<std::string>{"gateway.test"});
        writeText(*socket, "x\n");
        EXPECT_EQ(readLine(*socket), "x||\n");
    }
}

TEST(LinuxStreamSocket, WhenNoAddressAnswersTheLastFailureIsReportedWithAll)
{
    const std::string port = std::to_string(closedPort());
    // Both addresses are refused. The message lists each one's failure, joined by "; " in order,
    // and the code is that of the last.
    auto socket = makeLinuxStreamSocket({}, [](const std::string&) {
        return std::vector<std::string>{"127.0.0.1", "127.0.0.1"};
    });
    const Outcome outcome
        = outcomeOf([&] { socket->connect(HostName(u"gw"), u16(port), SocketProtectionLevel::PlainSocket); });
    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(hex(outcome.code), hex(HR_CONNECTION_REFUSED));
    EXPECT_NE(outcome.message.find("127.0.0.1: connection refused; 127.0.0.1: connection refused"),
              std::string::npos)
        << outcome.message;
}

TEST(LinuxStreamSocket, ConnectsByNameThroughTheSystemResolver)
{
    TlsTestServer server(describeHandler, {.tls = false});
    auto socket = makeLinuxStreamSocket();
    socket->connect(HostName(u"localhost"), portOf(server), SocketProtectionLevel::PlainSocket);
    writeText(*socket, "n\n");
    EXPECT_EQ(readLine(*socket), "n||\n");
}

TEST(LinuxStreamSocket, AReconnectWhoseLookupFailsDialsTheAddressesThatWorkedBefore)
{
    // The name resolves once; every later lookup fails, as when the resolver is behind a dead tunnel.
    auto lookups = std::make_shared<std::atomic<int>>(0);
    // One table is shared by every socket below. The first lookup answers, and every later one
    // throws.
    auto names = std::make_shared<GatewayNames>([lookups](const std::string& host) -> std::vector<std::string> {
        if ((*lookups)++ == 0)
            return {"127.0.0.1"};
        throw PlatformException(HR_HOST_NOT_FOUND, u16("host not found: " + host + " (no resolver reachable)"));
    });
    TlsTestServer server(describeHandler, {.tls = false});
    for (const char* attempt : {"first", "reconnect"}) {
        SCOPED_TRACE(attempt);
        auto socket = makeLinuxStreamSocket({}, names);
        socket->connect(HostName(u"gateway.test"), portOf(server), SocketProtectionLevel::PlainSocket);
        writeText(*socket, "r\n");
        EXPECT_EQ(readLine(*socket), "r||\n");
    }
    // The reconnect still asks first (lookup 2); it falls back only after that lookup fails.
    EXPECT_EQ(lookups->load(), 2);

    // When the remembered addresses do not answer either, the error says where they came from.
    auto refused = makeLinuxStreamSocket({}, names);
    // The third lookup also fails, and the remembered address is dialled at a closed port. The
    // error keeps the refusal's code, and its message says where the address came from and why the
    // lookup failed.
    const Outcome outcome = outcomeOf([&] {
        refused->connect(HostName(u"gateway.test"), u16(std::to_string(closedPort())), SocketProtectionLevel::PlainSocket);
    });
    EXPECT_EQ(hex(outcome.code), hex(HR_CONNECTION_REFUSED));
    EXPECT_NE(outcome.message.find("from an earlier lookup; this one failed: host not found: gateway.test"),
              std::string::npos)
        << outcome.message;

    // A table with no earlier answer has nothing to fall back on: the failure is the lookup's.
    auto fresh = makeLinuxStreamSocket({}, std::make_shared<GatewayNames>(
                                               [](const std::string&) -> std::vector<std::string> {
                                                   throw PlatformException(HR_HOST_NOT_FOUND, u"host not found: gateway.test");
                                               }));
    // With nothing remembered, the code is the lookup's HR_HOST_NOT_FOUND, not a connection error.
    EXPECT_EQ(hex(outcomeOf([&] {
                  fresh->connect(HostName(u"gateway.test"), portOf(server), SocketProtectionLevel::PlainSocket);
              }).code),
              hex(HR_HOST_NOT_FOUND));
}

// ---- TLS ------------------------------------------------------------------------------------------

TEST(LinuxStreamSocket, TlsTrustDecisions)
{
    const TestPki& pki = TestPki::instance();
    struct Case {
        const char* name;
        TlsIdentity identity;
        const char* host;
        std::string extraCa;
        bool disableVerification;
        HResult code; // 0: the connection works
        std::string inMessage;
        // The expected SNI, read only when the case succeeds. In the IPv4-literal case it is
        // empty, so an address literal is not sent as SNI.
        const char* sni;
    };
    const Case cases[] = {
        {"trusted CA, name", pki.server(), "localhost", pki.caFile(), false, 0, "", "localhost"},
        {"trusted CA, IPv4 literal", pki.server(), "127.0.0.1", pki.caFile(), false, 0, "", ""},
        {"unknown CA", pki.server(), "localhost", pki.otherCaFile(), false, SEC_E_UNTRUSTED_ROOT_HR,
         "server certificate refused: unable to get local issuer certificate (host localhost)", nullptr},
        {"system store only", pki.server(), "localhost", "", false, SEC_E_UNTRUSTED_ROOT_HR,
         "server certificate refused", nullptr},
        {"name not in certificate", pki.wrongNameServer(), "localhost", pki.caFile(), false, CERT_E_CN_NO_MATCH_HR,
         "server certificate refused: hostname mismatch (host localhost)", nullptr},
        {"address not in certificate", pki.wrongNameServer(), "127.0.0.1", pki.caFile(), false,
         CERT_E_CN_NO_MATCH_HR, "IP address mismatch", nullptr},
        {"expired", pki.expiredServer(), "localhost", pki.caFile(), false, CERT_E_EXPIRED_HR,
         "certificate has expired", nullptr},
        {"missing CA file", pki.server(), "localhost", pki.directory() + "/missing.pem", false, E_INVALIDARG_HR,
         "missing.pem", nullptr},
        {"verification disabled", pki.wrongNameServer(), "localhost", pki.otherCaFile(), true, 0, "", "localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestServer server(describeHandler, {.identity = c.identity});
        StreamSocketOptions options = trusting(c.extraCa);
        options.tls.disableVerification = c.disableVerification;
        auto socket = makeLinuxStreamSocket(options);
        const Outcome outcome = outcomeOf(
            [&] { socket->connect(HostName(u16(c.host)), portOf(server), SocketProtectionLevel::Tls12); });
        if (c.code != 0) {
            ASSERT_TRUE(outcome.threw);
            EXPECT_EQ(hex(outcome.code), hex(c.code)) << outcome.message;
            // Both sides are lower-cased, so the check does not depend on how the TLS library
            // capitalises its reasons.
            std::string lower = outcome.message;
            for (char& ch : lower)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            std::string expected = c.inMessage;
            for (char& ch : expected)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_NE(lower.find(expected), std::string::npos) << outcome.message;
            continue;
        }
        ASSERT_FALSE(outcome.threw) << hex(outcome.code) << " " << outcome.message;
        writeText(*socket, "hi\n");
        const std::string reply = readLine(*socket);
        // The reply is "hi|<sni>|<version>\n". Cutting at the last '|' drops the version, so these
        // cases do not depend on which TLS version was negotiated.
        EXPECT_EQ(reply.substr(0, reply.rfind('|')), std::string("hi|") + c.sni);
        socket->close();
        ASSERT_TRUE(server.waitFinished(1, kHangGuard));
        expectNoServerErrors(server);
    }
}

TEST(LinuxStreamSocket, ProtectionLevelsAdmitTls12AndNewer)
{
    struct Case {
        SocketProtectionLevel level;
        // 0 leaves the server at its default, which the expected results show is TLS 1.3.
        int serverMax;
        const char* version;
    };
    // Even the Tls11 level only ever negotiates TLS 1.2 or 1.3 here, per the expected versions.
    const Case cases[] = {
        {SocketProtectionLevel::Tls12, 0, "TLSv1.3"},
        {SocketProtectionLevel::Tls12, TLS1_2_VERSION, "TLSv1.2"},
        {SocketProtectionLevel::Tls11, 0, "TLSv1.3"},
        {SocketProtectionLevel::Tls11, TLS1_2_VERSION, "TLSv1.2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("level ") + std::to_string(static_cast<int>(c.level)) + " server max "
                     + std::to_string(c.serverMax));
        TlsTestServer server(describeHandler, {.maxTlsVersion = c.serverMax});
        auto socket = makeLinuxStreamSocket(trusting(TestPki::instance().caFile()));
        socket->connect(HostName(u"localhost"), portOf(server), c.level);
        writeText(*socket, "v\n");
        EXPECT_EQ(readLine(*socket), std::string("v|localhost|") + c.version + "\n");
    }
}

TEST(LinuxStreamSocket, UpgradeInPlaceAfterAPlainPrelude)
{
    struct Case {
        const char* name;
        const char16_t* host;
        HResult code;
    };
    const Case cases[] = {
        {"matching name", u"localhost", 0},
        {"name not in certificate", u"other.example", CERT_E_CN_NO_MATCH_HR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server reads a plain header up to the blank line, answers on the plain connection,
        // and only then starts TLS on the same connection.
        TlsTestServer server(
            [](TlsTestConnection& conn) {
                if (conn.readUntil("\r\n\r\n") != "CONNECT tunnel\r\n\r\n")
                    throw std::runtime_error("unexpected prelude");
                conn.write("200 go\r\n");
                conn.startTls();
                describeHandler(conn);
            },
            {.tls = false});
        auto socket = makeLinuxStreamSocket(trusting(TestPki::instance().caFile()));
        // The connect uses the address literal, while the upgrade names the host. The certificate
        // is checked against the name given to upgradeToSsl, so "other.example" fails.
        socket->connect(HostName(u"127.0.0.1"), portOf(server), SocketProtectionLevel::PlainSocket);
        writeText(*socket, "CONNECT tunnel\r\n\r\n");
        ASSERT_EQ(readLine(*socket), "200 go\r\n");
        const Outcome outcome
            = outcomeOf([&] { socket->upgradeToSsl(SocketProtectionLevel::Tls12, HostName(c.host)); });
        if (c.code != 0) {
            ASSERT_TRUE(outcome.threw);
            EXPECT_EQ(hex(outcome.code), hex(c.code)) << outcome.message;
            continue;
        }
        ASSERT_FALSE(outcome.threw) << outcome.message;
        writeText(*socket, "secret\n");
        // The SNI the server saw is the upgrade's host name, not the address the socket was
        // connected to.
        EXPECT_EQ(readLine(*socket), "secret|localhost|TLSv1.3\n");
        socket->close();
        ASSERT_TRUE(server.waitFinished(1, kHangGuard));
        expectNoServerErrors(server);
    }
}

TEST(LinuxStreamSocket, HandshakeWithASilentServerTimesOut)
{
    // A plain server that reads but never answers, so the client's TLS hello gets no reply and
    // only the 200 ms handshake time-out can end connect().
    TlsTestServer server([](TlsTestConnection& c) { c.readToEnd(); }, {.tls = false});
    StreamSocketOptions options = trusting(TestPki::instance().caFile());
    options.handshakeTimeoutMs = 200;
    auto socket = makeLinuxStreamSocket(options);
    const Outcome outcome
        = outcomeOf([&] { socket->connect(HostName(u"localhost"), portOf(server), SocketProtectionLevel::Tls12); });
    ASSERT_TRUE(outcome.threw);
    EXPECT_EQ(hex(outcome.code), hex(HR_TIMED_OUT)) << outcome.message;
    EXPECT_NE(outcome.message.find("TLS handshake timed out"), std::string::npos) << outcome.message;
}

// ---- client certificate ---------------------------------------------------------------------------

namespace {

// Tells the client the common name of the certificate it presented (empty line: none).
void subjectHandler(TlsTestConnection& c)
{
    // In the upgrade cases the server starts plain and begins TLS itself. Whether a certificate
    // was asked for depends on the server's clientCaFile.
    if (!c.isTls())
        c.startTls();
    c.write(c.peerSubject() + "\n");
}

std::string lowerCase(std::string text)
{
    for (char& ch : text)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
}

// A PEM file holding the client certificate and then its key.
std::string combinedClientFile()
{
    const TestPki& pki = TestPki::instance();
    const std::string path = pki.directory() + "/client-combined.pem";
    std::string text;
    for (const std::string& part : {pki.client().certFile, pki.client().keyFile}) {
        FILE* f = std::fopen(part.c_str(), "r");
        EXPECT_NE(f, nullptr) << part;
        // If a part cannot be read, the failed EXPECT has already been recorded, and the path is
        // returned anyway so the case fails where it uses the file.
        if (f == nullptr)
            return path;
        char chunk[4096];
        while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, f))
            text.append(chunk, n);
        std::fclose(f);
    }
    FILE* out = std::fopen(path.c_str(), "w");
    EXPECT_NE(out, nullptr) << path;
    if (out != nullptr) {
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
    }
    return path;
}

} // namespace

TEST(LinuxStreamSocket, ClientCertificateInTheHandshake)
{
    const TestPki& pki = TestPki::instance();
    // The fields are the certificate file, the key file and the key passphrase; an empty
    // passphrase means none.
    const ClientCertificate right{pki.client().certFile, pki.client().keyFile, ""};
    const ClientCertificate stranger{pki.otherClient().certFile, pki.otherClient().keyFile, ""};
    const ClientCertificate chained{pki.chainedClient().certFile, pki.chainedClient().keyFile, ""};
    const ClientCertificate combined{combinedClientFile(), "", ""};
    const ClientCertificate encrypted{pki.encryptedKeyClient().certFile, pki.encryptedKeyClient().keyFile,
                                      TestPki::kKeyPassphrase};
    const std::string refusedStranger = "the server refused the client certificate CN=Stranger Client";
    const std::string noneSet = "the server requires a client certificate and none is set";

    struct Case {
        const char* name;
        const ClientCertificate* certificate; // null: none set
        bool serverAsks;
        int serverMax;  // 0: TLS 1.3, where the refusal arrives with the first read
        bool upgrade;   // plain connect, then upgradeToSsl
        std::string subject;  // what the server saw, when it succeeds
        HResult code;         // 0: succeeds
        std::string inMessage;
    };
    const Case cases[] = {
        {"issued by the trusted CA, TLS 1.3", &right, true, 0, false, TestPki::kClientName, 0, ""},
        {"issued by the trusted CA, TLS 1.2", &right, true, TLS1_2_VERSION, false, TestPki::kClientName, 0, ""},
        {"upgraded in place", &right, true, 0, true, TestPki::kClientName, 0, ""},
        {"chain in the certificate file", &chained, true, 0, false, TestPki::kChainedClientName, 0, ""},
        {"chain in the certificate file, TLS 1.2", &chained, true, TLS1_2_VERSION, false,
         TestPki::kChainedClientName, 0, ""},
        {"key in the certificate file", &combined, true, 0, false, TestPki::kClientName, 0, ""},
        {"encrypted key with its passphrase", &encrypted, true, 0, false, TestPki::kClientName, 0, ""},
        {"server that does not ask", &right, false, 0, false, "", 0, ""},
        {"none set, TLS 1.3", nullptr, true, 0, false, "", HR_CLIENT_CERT_REQUIRED, noneSet},
        {"none set, TLS 1.2", nullptr, true, TLS1_2_VERSION, false, "", HR_CLIENT_CERT_REQUIRED, noneSet},
        {"issued by another CA, TLS 1.3", &stranger, true, 0, false, "", HR_CLIENT_CERT_REQUIRED, refusedStranger},
        {"issued by another CA, TLS 1.2", &stranger, true, TLS1_2_VERSION, false, "", HR_CLIENT_CERT_REQUIRED,
         refusedStranger},
        {"issued by another CA, upgraded", &stranger, true, 0, true, "", HR_CLIENT_CERT_REQUIRED, refusedStranger},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestServerOptions options;
        // The upgrade cases need a plain server; subjectHandler starts TLS once the client
        // upgrades.
        options.tls = !c.upgrade;
        options.maxTlsVersion = c.serverMax;
        // The server asks for a client certificate only when it has a CA to check it against.
        if (c.serverAsks)
            options.clientCaFile = pki.caFile();
        TlsTestServer server(subjectHandler, options);
        auto socket = makeLinuxStreamSocket(trusting(pki.caFile()));
        std::string line;
        const Outcome outcome = outcomeOf([&] {
            if (c.certificate != nullptr)
                socket->setClientCertificate(*c.certificate);
            if (c.upgrade) {
                socket->connect(HostName(u"localhost"), portOf(server), SocketProtectionLevel::PlainSocket);
                socket->upgradeToSsl(SocketProtectionLevel::Tls12, HostName(u"localhost"));
            } else {
                socket->connect(HostName(u"localhost"), portOf(server), SocketProtectionLevel::Tls12);
            }
            // The read stays inside outcomeOf because under TLS 1.3 a refused certificate surfaces
            // only on the first read, not during connect.
            line = readLine(*socket);
        });
        // The server is waited for first, so its error list is complete before either branch looks
        // at it.
        ASSERT_TRUE(server.waitFinished(1, kHangGuard));
        if (c.code != 0) {
            ASSERT_TRUE(outcome.threw) << "read: " << line;
            EXPECT_EQ(hex(outcome.code), hex(c.code)) << outcome.message;
            EXPECT_NE(lowerCase(outcome.message).find(lowerCase(c.inMessage)), std::string::npos) << outcome.message;
            // The refusal must also show on the server's side, so a client that only reported
            // failure while the server accepted would not pass.
            EXPECT_FALSE(server.errors().empty()) << "the server accepted the handshake";
            continue;
        }
        ASSERT_FALSE(outcome.threw) << hex(outcome.code) << " " << outcome.message;
        EXPECT_EQ(line, c.subject + "\n");
        expectNoServerErrors(server);
    }
}

TEST(LinuxStreamSocket, UnusableClientCertificateFailsWhenSet)
{
    const TestPki& pki = TestPki::instance();
    const std::string missing = pki.directory() + "/no-such-client.pem";
    struct Case {
        const char* name;
        ClientCertificate certificate;
        std::vector<std::string> inMessage;
    };
    const Case cases[] = {
        {"missing certificate file", {missing, pki.client().keyFile, ""},
         {"cannot open the certificate file " + missing, "No such file or directory"}},
        {"missing key file", {pki.client().certFile, missing, ""},
         {"cannot open the private key file " + missing, "No such file or directory"}},
        {"no certificate file named", {"", pki.client().keyFile, ""}, {"no certificate file given"}},
        {"key of another certificate", {pki.client().certFile, pki.server().keyFile, ""},
         {"the private key in " + pki.server().keyFile + " does not belong to the certificate in "
          + pki.client().certFile}},
        {"certificate file without a certificate", {pki.client().keyFile, pki.client().keyFile, ""},
         {"no PEM certificate in " + pki.client().keyFile}},
        {"key file without a key", {pki.client().certFile, "", ""},
         {"no PEM private key in " + pki.client().certFile}},
        {"encrypted key without passphrase", {pki.encryptedKeyClient().certFile, pki.encryptedKeyClient().keyFile, ""},
         {"the private key in " + pki.encryptedKeyClient().keyFile + " is encrypted and no passphrase was given"}},
        {"encrypted key, wrong passphrase",
         {pki.encryptedKeyClient().certFile, pki.encryptedKeyClient().keyFile, "not-the-passphrase"},
         {"cannot decrypt the private key in " + pki.encryptedKeyClient().keyFile}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto socket = makeLinuxStreamSocket(trusting(pki.caFile()));
        Outcome outcome;
        // Runs the call under a trap on standard input. A key loader that prompted for a
        // passphrase would block there, and the bounded run turns that into a failure instead of a
        // hang.
        testsupport::StdinTrap trap;
        ASSERT_TRUE(trap.runFinishes([&] { outcome = outcomeOf([&] { socket->setClientCertificate(c.certificate); }); },
                                     kHangGuard))
            << "asked for a passphrase on standard input";
        ASSERT_TRUE(outcome.threw);
        // Every unusable certificate is reported when it is set, with SEC_E_NO_CREDENTIALS_HR, not
        // later during a handshake.
        EXPECT_EQ(hex(outcome.code), hex(SEC_E_NO_CREDENTIALS_HR)) << outcome.message;
        for (const std::string& part : c.inMessage)
            EXPECT_NE(outcome.message.find(part), std::string::npos) << outcome.message << "\nlacks: " << part;
        // The message must not quote PEM contents, and the next check keeps a wrong passphrase out
        // of it too.
        EXPECT_EQ(outcome.message.find("BEGIN"), std::string::npos) << outcome.message;
        if (!c.certificate.keyPassword.empty()) {
            EXPECT_EQ(outcome.message.find(c.certificate.keyPassword), std::string::npos) << outcome.message;
        }
    }
}

TEST(LinuxStreamSocket, ALaterClientCertificateReplacesTheFirstUntilTlsStarts)
{
    const TestPki& pki = TestPki::instance();
    TlsTestServerOptions options;
    options.tls = false;
    options.clientCaFile = pki.caFile();
    TlsTestServer server(subjectHandler, options);
    auto socket = makeLinuxStreamSocket(trusting(pki.caFile()));
    // This first certificate is from another CA. If it were the one presented, the server would
    // refuse the handshake and report an error.
    socket->setClientCertificate({pki.otherClient().certFile, pki.otherClient().keyFile, ""});
    socket->connect(HostName(u"localhost"), portOf(server), SocketProtectionLevel::PlainSocket);
    // A plain connection may still take one; the upgrade presents the last one set.
    socket->setClientCertificate({pki.client().certFile, pki.client().keyFile, ""});
    socket->upgradeToSsl(SocketProtectionLevel::Tls12, HostName(u"localhost"));
    EXPECT_EQ(readLine(*socket), std::string(TestPki::kClientName) + "\n");

    // Once TLS has started, the certificate can no longer change, and the call is refused with
    // E_ILLEGAL_METHOD_CALL_HR.
    const Outcome late
        = outcomeOf([&] { socket->setClientCertificate({pki.client().certFile, pki.client().keyFile, ""}); });
    EXPECT_EQ(hex(late.code), hex(E_ILLEGAL_METHOD_CALL_HR)) << late.message;
    ASSERT_TRUE(server.waitFinished(1, kHangGuard));
    expectNoServerErrors(server);
}

// ---- reading, closing -----------------------------------------------------------------------------

namespace {

enum class Mode { Plain, Tls };

const char* nameOf(Mode m) { return m == Mode::Plain ? "plain" : "TLS"; }

// options is taken by value, so adding the test CA never changes the caller's copy. The host is
// always "localhost", which the test certificates are expected to name.
std::shared_ptr<StreamSocket> connectTo(const TlsTestServer& server, Mode mode, StreamSocketOptions options = {})
{
    options.tls.extraCaFile = TestPki::instance().caFile();
    auto socket = makeLinuxStreamSocket(options);
    socket->connect(HostName(u"localhost"), portOf(server),
                    mode == Mode::Plain ? SocketProtectionLevel::PlainSocket : SocketProtectionLevel::Tls12);
    return socket;
}

} // namespace

TEST(LinuxStreamSocket, ReadReturnsZeroOnceThePeerHasClosed)
{
    struct Case {
        Mode mode;
        bool closeNotify;
    };
    // TLS is tried both with a proper close_notify and with the connection simply dropped; in each
    // case the end must read as 0, not as an error.
    const Case cases[] = {{Mode::Plain, false}, {Mode::Tls, true}, {Mode::Tls, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.mode)) + (c.closeNotify ? " with close notify" : " abrupt"));
        TlsTestServer server(
            [&](TlsTestConnection& conn) {
                conn.write("bye");
                c.closeNotify ? conn.close() : conn.closeAbruptly();
            },
            {.tls = c.mode == Mode::Tls});
        auto socket = connectTo(server, c.mode);
        EXPECT_EQ(readExactly(*socket, 3), "bye");
        char buffer[16];
        EXPECT_EQ(socket->read(buffer, sizeof buffer), 0u);
        // End of stream is repeatable: a second read also returns 0 instead of throwing or
        // blocking.
        EXPECT_EQ(socket->read(buffer, sizeof buffer), 0u);
        // At end of stream waitReadable reports ready, so a caller waiting on it sees the close
        // instead of sleeping forever.
        EXPECT_TRUE(socket->waitReadable(0));
        expectNoServerErrors(server);
    }
}

TEST(LinuxStreamSocket, WaitReadableReportsDataAndTimesOutWithoutSpinning)
{
    for (const Mode mode : {Mode::Plain, Mode::Tls}) {
        SCOPED_TRACE(nameOf(mode));
        TlsTestServer server(
            [](TlsTestConnection& c) {
                c.readUntil("go\n");
                c.write("x");
                c.readToEnd();
            },
            {.tls = mode == Mode::Tls});
        auto socket = connectTo(server, mode);

        // Nothing sent yet (a TLS 1.3 server does send session tickets, which are not data).
        const double cpuBefore = threadCpuMs();
        EXPECT_FALSE(socket->waitReadable(300));
        // A busy loop would burn about the whole time-out; a kernel wait burns next to nothing.
        EXPECT_LT(threadCpuMs() - cpuBefore, 150.0);
        // A zero time-out only polls, and no data has been sent yet.
        EXPECT_FALSE(socket->waitReadable(0));

        writeText(*socket, "go\n");
        EXPECT_TRUE(socket->waitReadable(StreamSocket::kInfinite));
        // waitReadable does not consume anything; the byte stays there until read() takes it.
        EXPECT_TRUE(socket->waitReadable(0)) << "data stays ready until it is read";
        char c = 0;
        EXPECT_EQ(socket->read(&c, 1), 1u);
        EXPECT_EQ(c, 'x');
        // The server sent exactly one byte, so once it is read nothing is ready.
        EXPECT_FALSE(socket->waitReadable(0));
    }
}

TEST(LinuxStreamSocket, CloseFromAnotherThreadWakesABlockedCall)
{
    enum class Op { WaitReadable, Read, Handshake };
    struct Case {
        const char* name;
        Mode mode;
        Op op;
    };
    const Case cases[] = {
        {"plain waitReadable", Mode::Plain, Op::WaitReadable},
        {"plain read", Mode::Plain, Op::Read},
        {"TLS waitReadable", Mode::Tls, Op::WaitReadable},
        {"TLS read", Mode::Tls, Op::Read},
        {"TLS handshake", Mode::Plain, Op::Handshake},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestServer server([](TlsTestConnection& conn) { conn.readToEnd(); }, {.tls = c.mode == Mode::Tls});
        auto socket = connectTo(server, c.mode);
        std::atomic<bool> started{false};
        auto blocked = std::async(std::launch::async, [&] {
            return outcomeOf([&] {
                started = true;
                char buffer[64];
                switch (c.op) {
                case Op::WaitReadable: socket->waitReadable(StreamSocket::kInfinite); break;
                case Op::Read: socket->read(buffer, sizeof buffer); break;
                case Op::Handshake: socket->upgradeToSsl(SocketProtectionLevel::Tls12, HostName(u"localhost")); break;
                }
            });
        });
        // Spins until the worker has entered its lambda; the sleep after that gives it time to
        // block in the kernel before close() is called.
        while (!started)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let it reach the kernel wait
        socket->close();
        const bool woke = blocked.wait_for(kHangGuard) == std::future_status::ready;
        EXPECT_TRUE(woke) << "close() did not wake the blocked call";
        // If close() failed to wake it, stopping the server ends the call from the peer's side, so
        // blocked.get() returns and the failure is reported instead of hanging.
        if (!woke)
            server.stop(); // the peer's end unblocks it, so the test ends instead of hanging
        const Outcome outcome = blocked.get();
        EXPECT_TRUE(outcome.threw);
        // A call ended by close() throws HR_OPERATION_ABORTED, not an end-of-stream or connection
        // error.
        EXPECT_EQ(hex(outcome.code), hex(HR_OPERATION_ABORTED)) << outcome.message;
    }
}

TEST(LinuxStreamSocket, CancelFromAnotherThreadEndsABlockedCallForGood)
{
    enum class Op { WaitReadable, Read, Handshake };
    struct Case {
        const char* name;
        Mode mode;
        Op op;
    };
    const Case cases[] = {
        {"plain waitReadable", Mode::Plain, Op::WaitReadable},
        {"TLS read", Mode::Tls, Op::Read},
        {"TLS handshake", Mode::Plain, Op::Handshake},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestServer server([](TlsTestConnection& conn) { conn.readToEnd(); }, {.tls = c.mode == Mode::Tls});
        auto socket = connectTo(server, c.mode);
        auto cancellation = std::make_shared<Cancellation>();
        socket->setCancellation(cancellation);
        std::atomic<bool> started{false};
        auto blocked = std::async(std::launch::async, [&] {
            return outcomeOf([&] {
                started = true;
                char buffer[64];
                switch (c.op) {
                case Op::WaitReadable: socket->waitReadable(StreamSocket::kInfinite); break;
                case Op::Read: socket->read(buffer, sizeof buffer); break;
                case Op::Handshake: socket->upgradeToSsl(SocketProtectionLevel::Tls12, HostName(u"localhost")); break;
                }
            });
        });
        while (!started)
            std::this_thread::yield();
        // No pause before the cancel: the cancel is sticky, so it aborts the call whether it lands
        // before or during the wait.
        cancellation->cancel();
        const bool woke = blocked.wait_for(kHangGuard) == std::future_status::ready;
        EXPECT_TRUE(woke) << "the cancel did not wake the blocked call";
        if (!woke)
            server.stop();
        const Outcome outcome = blocked.get();
        EXPECT_TRUE(outcome.threw);
        EXPECT_EQ(hex(outcome.code), hex(HR_OPERATION_ABORTED)) << outcome.message;
        // Sticky: later calls end at once as well.
        const Outcome later = outcomeOf([&] { socket->waitReadable(StreamSocket::kInfinite); });
        EXPECT_EQ(hex(later.code), hex(HR_OPERATION_ABORTED)) << later.message;
    }
}

TEST(LinuxStreamSocket, CancelledNameResolutionReturnsAtOnceAndTheLookupCleansUpAfterItself)
{
    // The resolver blocks until released; what it holds shows when its thread has let go.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
    };
    auto gate = std::make_shared<Gate>();
    // The weak pointer expires only once every copy of the gate is gone, including the one held by
    // the lookup's lambda, so expiry shows the abandoned lookup has let go of its state.
    std::weak_ptr<Gate> watch = gate;
    auto socket = makeLinuxStreamSocket({}, [gate](const std::string&) -> std::vector<std::string> {
        std::unique_lock lock(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->released; });
        return {"127.0.0.1"};
    });
    auto cancellation = std::make_shared<Cancellation>();
    socket->setCancellation(cancellation);
    auto connecting = std::async(std::launch::async, [&] {
        return outcomeOf([&] { socket->connect(HostName(u"gateway.test"), u"443", SocketProtectionLevel::PlainSocket); });
    });
    {
        std::unique_lock lock(gate->mutex);
        // Cancels only after the lookup is running, so connect() is cancelled while blocked in
        // name resolution.
        ASSERT_TRUE(gate->changed.wait_for(lock, kHangGuard, [&] { return gate->entered; }));
    }
    cancellation->cancel();
    // The lookup is still blocked at this point, so a ready future shows connect() returned
    // without waiting for it.
    ASSERT_EQ(connecting.wait_for(kHangGuard), std::future_status::ready) << "connect waited for the lookup";
    const Outcome outcome = connecting.get();
    EXPECT_EQ(hex(outcome.code), hex(HR_OPERATION_ABORTED)) << outcome.message;

    // The socket goes away before the lookup ends; the lookup then finishes and frees its state.
    socket.reset();
    {
        std::lock_guard lock(gate->mutex);
        gate->released = true;
        gate->changed.notify_all();
    }
    // Drops the test's own reference, so the only remaining owner is the lookup still holding its
    // copy.
    gate.reset();
    const auto end = std::chrono::steady_clock::now() + kHangGuard;
    // Polls in 1 ms steps until the lookup's copy is released or the hang guard runs out.
    while (!watch.expired() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(watch.expired()) << "the abandoned lookup kept its state";
}

TEST(LinuxStreamSocket, CancelBeforeConnectConnectsNowhere)
{
    std::atomic<int> lookups{0};
    auto socket = makeLinuxStreamSocket({}, [&lookups](const std::string& host) {
        ++lookups;
        return std::vector<std::string>{host};
    });
    auto cancellation = std::make_shared<Cancellation>();
    cancellation->cancel();
    socket->setCancellation(cancellation);
    const Outcome outcome =
        outcomeOf([&] { socket->connect(HostName(u"127.0.0.1"), u"9", SocketProtectionLevel::PlainSocket); });
    EXPECT_EQ(hex(outcome.code), hex(HR_OPERATION_ABORTED)) << outcome.message;
    // A cancel already made before connect() stops it before any lookup is asked.
    EXPECT_EQ(lookups.load(), 0);
}

TEST(LinuxStreamSocket, OperationsInTheWrongStateThrow)
{
    TlsTestServer server(describeHandler, {.tls = false});
    auto fresh = makeLinuxStreamSocket();
    char buffer[4];
    EXPECT_EQ(hex(outcomeOf([&] { fresh->read(buffer, sizeof buffer); }).code), hex(E_ILLEGAL_METHOD_CALL_HR));
    EXPECT_EQ(hex(outcomeOf([&] { fresh->upgradeToSsl(SocketProtectionLevel::Tls12, HostName(u"localhost")); }).code),
              hex(E_ILLEGAL_METHOD_CALL_HR));

    auto socket = connectTo(server, Mode::Plain);
    // A zero-length read is refused as an invalid argument instead of returning 0, which would
    // look like end of stream.
    EXPECT_EQ(hex(outcomeOf([&] { socket->read(buffer, 0); }).code), hex(E_INVALIDARG_HR));
    EXPECT_EQ(hex(outcomeOf([&] {
                  socket->connect(HostName(u"127.0.0.1"), portOf(server), SocketProtectionLevel::PlainSocket);
              }).code),
              hex(E_ILLEGAL_METHOD_CALL_HR));
    // upgradeToSsl needs a TLS level; PlainSocket is rejected as an invalid argument.
    EXPECT_EQ(hex(outcomeOf([&] { socket->upgradeToSsl(SocketProtectionLevel::PlainSocket, HostName(u"x")); }).code),
              hex(E_INVALIDARG_HR));

    socket->close();
    socket->close(); // twice is harmless
    // After close(), every operation throws HR_OPERATION_ABORTED, not end-of-stream or a usage
    // error.
    for (const auto& op : std::vector<std::function<void()>>{
             [&] { socket->read(buffer, sizeof buffer); },
             [&] { socket->waitReadable(0); },
             [&] { writeText(*socket, "x"); },
         })
        EXPECT_EQ(hex(outcomeOf(op).code), hex(HR_OPERATION_ABORTED));
}

// ---- volume and broken peers ----------------------------------------------------------------------

TEST(LinuxStreamSocket, LargeTransfersBothWaysAtOnce)
{
    // 4 MiB plus 7 bytes, so the size is not a multiple of any buffer used and the last chunk is
    // partial.
    constexpr std::size_t kSize = 4 * 1024 * 1024 + 7;
    const std::string data = scrambled(kSize, 12345);
    for (const Mode mode : {Mode::Plain, Mode::Tls}) {
        SCOPED_TRACE(nameOf(mode));
        // Echoes as it reads, so both directions are busy at the same time.
        TlsTestServer server(
            [&](TlsTestConnection& c) {
                std::size_t echoed = 0;
                char chunk[32768];
                while (echoed < kSize) {
                    // The server never reads past kSize, so it finishes exactly when all bytes
                    // have been echoed.
                    const std::size_t n = c.read(chunk, std::min(sizeof chunk, kSize - echoed));
                    if (n == 0)
                        throw std::runtime_error("client closed early");
                    c.write(std::string_view(chunk, n));
                    echoed += n;
                }
            },
            {.tls = mode == Mode::Tls});
        auto socket = connectTo(server, mode);
        // The write runs on its own thread. If this thread wrote everything before reading, the
        // echoes would fill both sides' buffers and both ends would block.
        auto writer = std::async(std::launch::async, [&] {
            return outcomeOf([&] { socket->writeAll(data.data(), data.size()); });
        });
        std::string received;
        received.reserve(kSize);
        std::vector<char> buffer(65536);
        while (received.size() < kSize) {
            const std::size_t n = socket->read(buffer.data(), buffer.size());
            if (n == 0)
                break;
            received.append(buffer.data(), n);
        }
        ASSERT_EQ(writer.wait_for(kHangGuard), std::future_status::ready);
        const Outcome written = writer.get();
        EXPECT_FALSE(written.threw) << written.message;
        ASSERT_EQ(received.size(), kSize);
        // The bytes are compared as a whole; on a mismatch only a short message is printed, not 4
        // MiB of data.
        EXPECT_TRUE(received == data) << "echoed bytes differ";
        socket->close();
        ASSERT_TRUE(server.waitFinished(1, kHangGuard));
        expectNoServerErrors(server);
    }
}

TEST(LinuxStreamSocket, WriteSomeTakesWhatTheConnectionTakesAndTheRestLater)
{
    // 24 MiB plus 5 bytes, well beyond what the kernel and TLS buffers can hold while the server
    // reads nothing.
    constexpr std::size_t kSize = 24 * 1024 * 1024 + 5;
    const std::string data = scrambled(kSize, 777);
    for (const Mode mode : {Mode::Plain, Mode::Tls}) {
        SCOPED_TRACE(nameOf(mode));
        std::promise<void> go;
        std::shared_future<void> started = go.get_future().share();
        std::string received;
        // Reads nothing until told to, so the client's writes back up.
        TlsTestServer server(
            [&](TlsTestConnection& c) {
                started.wait();
                char chunk[65536];
                while (received.size() < kSize) {
                    const std::size_t n = c.read(chunk, std::min(sizeof chunk, kSize - received.size()));
                    if (n == 0)
                        throw std::runtime_error("client closed early");
                    received.append(chunk, n);
                }
            },
            {.tls = mode == Mode::Tls});
        auto socket = connectTo(server, mode);

        std::size_t sent = 0;
        while (sent < kSize) {
            // writeSome takes what the connection accepts without blocking and returns 0 once
            // nothing more fits.
            const std::size_t n = socket->writeSome(data.data() + sent, kSize - sent);
            if (n == 0)
                break;
            sent += n;
        }
        // If everything was taken while the server read nothing, writeSome would have blocked or
        // buffered without limit.
        ASSERT_LT(sent, kSize) << "a peer that reads nothing took everything";

        // From here the server drains the data. Each writeSome waits for the descriptor to report
        // writable, so the loop waits in poll instead of spinning on zero.
        go.set_value();
        while (sent < kSize) {
            pollfd p{socket->nativeHandle(), POLLOUT, 0};
            ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kHangGuard).count())), 1);
            sent += socket->writeSome(data.data() + sent, kSize - sent);
        }
        // received is filled on the server's thread and is read only after the server has
        // finished.
        ASSERT_TRUE(server.waitFinished(1, kHangGuard));
        expectNoServerErrors(server);
        EXPECT_EQ(received.size(), kSize);
        EXPECT_TRUE(received == data) << "the bytes arrived changed";
        socket->close();
    }
}

TEST(LinuxStreamSocket, WritingToAVanishedPeerThrowsInsteadOfRaisingSigpipe)
{
    for (const Mode mode : {Mode::Plain, Mode::Tls}) {
        SCOPED_TRACE(nameOf(mode));
        TlsTestServer server([](TlsTestConnection& c) { c.closeAbruptly(); }, {.tls = mode == Mode::Tls});
        auto socket = connectTo(server, mode);
        // Waits until the server has dropped the connection, so every write below goes to a peer
        // that has gone.
        ASSERT_TRUE(server.waitFinished(1, kHangGuard));
        const std::string block(65536, 'z');
        Outcome outcome;
        // The first writes may still be accepted by the kernel; the peer's reset fails a later one.
        for (int i = 0; i < 200 && !outcome.threw; ++i)
            outcome = outcomeOf([&] { socket->writeAll(block.data(), block.size()); });
        ASSERT_TRUE(outcome.threw);
        // Either code is accepted, since the failing write may meet the reset in either form.
        EXPECT_TRUE(outcome.code == HR_CONNECTION_RESET || outcome.code == HR_CONNECTION_ABORTED)
            << hex(outcome.code) << " " << outcome.message;
    }
}

TEST(LinuxStreamSocket, ConnectAddressAndProxyLeaveTheTlsNameAlone)
{
    // ".invalid" never resolves: only the connect address or the proxy can reach the server.
    const TlsIdentity identity = TestPki::instance().issue("sock-invalid", "tunnel.orv.invalid", {"DNS:tunnel.orv.invalid"});
    TlsTestServerOptions serverOptions;
    serverOptions.identity = identity;
    TlsTestServer server(describeHandler, serverOptions);
    testsupport::ConnectProxy proxy(std::map<std::string, std::string>{{"tunnel.orv.invalid", "127.0.0.1"}});

    struct Case {
        const char* name;
        bool viaProxy;
        const char* connectAddress;
    };
    const Case cases[] = {{"connect address", false, "127.0.0.1"}, {"proxy", true, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamSocketOptions options = trusting(TestPki::instance().caFile());
        // connectAddress chooses where to dial; the name given to connect() is still used for SNI
        // and verification.
        options.connectAddress = c.connectAddress;
        if (c.viaProxy)
            options.proxy = {"127.0.0.1", proxy.port()};
        auto socket = makeLinuxStreamSocket(options);
        const Outcome connected = outcomeOf(
            [&] { socket->connect(HostName(u"tunnel.orv.invalid"), portOf(server), SocketProtectionLevel::Tls12); });
        ASSERT_FALSE(connected.threw) << hex(connected.code) << " " << connected.message;
        writeText(*socket, "hi\n");
        // The server saw the name, not the address, as SNI.
        EXPECT_EQ(readLine(*socket).substr(0, 22), "hi|tunnel.orv.invalid|");
        socket->close();
    }
    // The proxy was asked for exactly one target, the name with the port, and only in the proxy
    // case.
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{"tunnel.orv.invalid:" + std::to_string(server.port())});

    // Neither: the name does not resolve.
    auto direct = makeLinuxStreamSocket(trusting(TestPki::instance().caFile()));
    const Outcome outcome = outcomeOf(
        [&] { direct->connect(HostName(u"tunnel.orv.invalid"), portOf(server), SocketProtectionLevel::Tls12); });
    // Without a connect address or a proxy, the name has to be resolved, and .invalid never
    // resolves.
    EXPECT_EQ(outcome.code, HR_HOST_NOT_FOUND) << outcome.message;
}
