// The socket and TLS channels over the Linux stream socket, against loopback servers.

#include "LinuxStreamSocket.h"
#include "IUEventHandler.h"
#include "LogCapture.h"
#include "TestTls.h"
#include "USSLChannel.h"
#include "USocketBlocking.h"
#include "USocketChannel.h"
#include "Utf.h"
#include "platform/ErrorCodes.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

using testsupport::TestPki;
using testsupport::TlsIdentity;
using testsupport::TlsTestConnection;
using testsupport::TlsTestServer;

namespace {

// Upper bound for each waitFinished call, so a server handler that never sees the client close
// fails the test instead of hanging it.
constexpr auto kHangGuard = std::chrono::seconds(10);

// The returned factory builds a fresh Linux stream socket on each call, adding caFile as an extra
// trusted CA; the lambda captures the path by value, so it outlives the caller's string.
USocketBlocking::SocketFactory trusting(const std::string& caFile)
{
    return [caFile] {
        platform::StreamSocketOptions options;
        options.tls.extraCaFile = caFile;
        return platform::makeLinuxStreamSocket(options);
    };
}

// Builds the two properties the channels read for their endpoint; the port is formatted as decimal
// text, so port 8443 becomes "8443".
UPropertyList target(const std::string& host, std::uint16_t port)
{
    UPropertyList properties;
    properties.setValue(u"TunnelHost", UString::fromUtf8(host));
    properties.setValue(u"TunnelPort", UFormat(u"%u", port));
    return properties;
}

// The member order matters: socket is declared first, so it is built before channel takes its
// address and destroyed after channel. By default it trusts the test PKI's CA.
struct SocketStack {
    USocketBlocking socket;
    USocketChannel channel{&socket};
    explicit SocketStack(const std::string& caFile = TestPki::instance().caFile()) : socket(trusting(caFile)) {}
};

// Reads through the channel until count bytes arrived or the channel reports an end.
std::string readExactly(IUChannel& channel, std::size_t count)
{
    std::string out;
    unsigned char chunk[256];
    while (out.size() < count) {
        // Each call asks for at most 256 bytes and never more than is still missing, so count 10
        // requests exactly 10.
        const int n = channel.Read(chunk, static_cast<int>(std::min(sizeof chunk, count - out.size())));
        // Zero or a negative result ends the loop early, so the string can be shorter than count;
        // callers compare the whole string to catch that.
        if (n <= 0)
            break;
        out.append(reinterpret_cast<char*>(chunk), static_cast<std::size_t>(n));
    }
    return out;
}

int writeText(IUChannel& channel, const std::string& text)
{
    // Writes the whole string from offset 0; callers expect the return value to be the number of
    // bytes written.
    return channel.Write(reinterpret_cast<const unsigned char*>(text.data()), 0, static_cast<int>(text.size()));
}

// Sets the top bit of the code and reinterprets it as int, so any code gives a negative result;
// the channels and socket report their HResult failures in this form.
int asResult(platform::HResult code) { return static_cast<int>(static_cast<std::uint32_t>(code) | 0x80000000u); }

} // namespace

// The server answers one line with "pong:" plus the line, then closes, so the client sees data
// followed by the peer's shutdown.
TEST(SocketChannelLoopbackTest, PlainRoundTripThenPeerCloseGivesZeroThenMinusTwo)
{
    testsupport::ScopedLogCapture capture;
    TlsTestServer server(
        [](TlsTestConnection& c) {
            const std::string line = c.readUntil("\n");
            c.write("pong:" + line);
            c.close();
        },
        {.tls = false});
    SocketStack stack;
    UPropertyList properties = target("127.0.0.1", server.port());
    stack.channel.setProperties(properties);
    ASSERT_EQ(stack.channel.Open(), 0);
    EXPECT_EQ(stack.channel.isOpen(), 1);
    EXPECT_EQ(stack.channel.isConnected(), 1);
    EXPECT_EQ(writeText(stack.channel, "ping\n"), 5);
    EXPECT_EQ(readExactly(stack.channel, 10), "pong:ping\n");

    // After the peer closed, the first Read reports the end with 0 and each later Read returns -2.
    unsigned char byte = 0;
    EXPECT_EQ(stack.channel.Read(&byte, 1), 0);
    EXPECT_EQ(stack.channel.Read(&byte, 1), -2);
    EXPECT_EQ(stack.channel.Read(&byte, 1), -2);
    EXPECT_TRUE(capture.contains("connection shut down"));

    // The counters hold payload bytes only: 5 for "ping\n" sent and 10 for "pong:ping\n" received.
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    stack.channel.getStatistics(&received, &sent);
    EXPECT_EQ(received, 10u);
    EXPECT_EQ(sent, 5u);
    EXPECT_EQ(stack.channel.Close(), 0);
    EXPECT_EQ(stack.channel.isOpen(), 0);
}

// A second Open on an open channel returns 0 but only logs; the server counting a single finished
// connection shows that no second connect happened.
TEST(SocketChannelLoopbackTest, SecondOpenIsLoggedAndDoesNotReconnect)
{
    testsupport::ScopedLogCapture capture;
    TlsTestServer server([](TlsTestConnection& c) { c.readToEnd(); }, {.tls = false});
    SocketStack stack;
    UPropertyList properties = target("127.0.0.1", server.port());
    stack.channel.setProperties(properties);
    ASSERT_EQ(stack.channel.Open(), 0);
    EXPECT_EQ(stack.channel.Open(), 0);
    EXPECT_TRUE(capture.contains("already opened"));
    // Close must come first: the server handler's readToEnd only returns once the client side is
    // closed, and waitFinished waits for that.
    stack.channel.Close();
    ASSERT_TRUE(server.waitFinished(1, kHangGuard));
    server.stop();
    EXPECT_EQ(server.finishedCount(), 1);
}

TEST(SocketChannelLoopbackTest, HandlerAddressesAreTriedInTurn)
{
    // The server listens on 127.0.0.1 only: 127.0.0.2 and .3 refuse.
    class Handler : public IUEventHandler {
    public:
        // Connected events record the address in a_data1. Any other event asks for the address
        // with index a_param, which the handler writes back through a_data1. Once the list is used
        // up, runDry is returned.
        int OnEvent(int eventId, int a_param, void* a_data1, void*, void*) override
        {
            auto* address = static_cast<UString*>(a_data1);
            if (eventId == uEventHandlerConnected) {
                connected.push_back(u8(*address));
                return 0;
            }
            attempts.push_back(a_param);
            if (a_param < static_cast<int>(addresses.size())) {
                *address = UString::fromUtf8(addresses[static_cast<std::size_t>(a_param)]);
                return 0;
            }
            return runDry;
        }
        IUEventHandler2* getEventHandler2() override { return nullptr; }
        std::vector<std::string> addresses;
        int runDry = 3;
        std::vector<int> attempts;
        std::vector<std::string> connected;
    };

    struct Case {
        const char* name;
        std::vector<std::string> addresses;
        int runDry;
        int result;
        std::vector<int> attempts;
        std::vector<std::string> connected;
        int error;
    };
    const Case cases[] = {
        {"second address answers", {"127.0.0.2", "127.0.0.1"}, 3, 0, {0, 1}, {"127.0.0.1"}, 0},
        {"falls back to the plain host", {"127.0.0.2", "127.0.0.3"}, 3, 0, {0, 1, 2}, {"127.0.0.1"}, 0},
        {"handler runs dry with an error", {"127.0.0.2"}, 9, -1, {0, 1}, {}, 11001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScopedLogCapture capture;
        TlsTestServer server([](TlsTestConnection& conn) { conn.readToEnd(); }, {.tls = false});
        SocketStack stack;
        UPropertyList properties = target("127.0.0.1", server.port());
        stack.channel.setProperties(properties);
        Handler handler;
        handler.addresses = c.addresses;
        handler.runDry = c.runDry;
        stack.channel.setEventHandler(&handler);
        EXPECT_EQ(stack.channel.Open(), c.result);
        EXPECT_EQ(handler.attempts, c.attempts);
        EXPECT_EQ(handler.connected, c.connected);
        EXPECT_EQ(stack.channel.getLastError(), c.error);
        EXPECT_TRUE(capture.contains("Retry with next IP address"));
        // This line is expected in every case, which shows that the address from index 0 is tried
        // before TunnelHost.
        EXPECT_TRUE(capture.contains("Failed to open socket channel to 127.0.0.2"));
    }
}

TEST(SocketChannelLoopbackTest, RefusedPortGives1232AndItsText)
{
    // The server is created and destroyed in this scope, so its port was bound and then released,
    // and connecting to it is refused.
    std::uint16_t closedPort = 0;
    {
        TlsTestServer server([](TlsTestConnection&) {}, {.tls = false});
        closedPort = server.port();
    }
    SocketStack stack;
    UPropertyList properties = target("127.0.0.1", closedPort);
    stack.channel.setProperties(properties);
    EXPECT_EQ(stack.channel.Open(), -1);
    EXPECT_EQ(stack.channel.isOpen(), 0);
    // The channel maps the refusal to 1232 and a fixed text, while the socket keeps the refused
    // HResult in m_error.
    EXPECT_EQ(stack.channel.getLastError(), 1232);
    EXPECT_EQ(u8(stack.channel.getLastErrorText()), "The network location cannot be reached.");
    EXPECT_EQ(stack.socket.m_error, asResult(platform::HR_CONNECTION_REFUSED));
    EXPECT_FALSE(stack.socket.getLastErrorText().IsEmpty());
}

TEST(SocketChannelLoopbackTest, TlsUpgradeThroughTheSslChannel)
{
    struct Case {
        const char* name;
        const char16_t* tls12;
        const char* host;
    };
    // TunnelTransportEnableTls12Int picks the protocol level. With a host name the server receives
    // it as the SNI name; with an IP literal it receives an empty name, as checked after the
    // exchange.
    const Case cases[] = {
        {"TLS 1.2 level by name", u"1", "localhost"},
        {"TLS 1.1 level by address", u"0", "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string seenName;
        bool seenTls = false;
        TlsTestServer server([&](TlsTestConnection& conn) {
            seenTls = conn.isTls();
            seenName = conn.serverName();
            const std::string line = conn.readUntil("\n");
            conn.write("tls:" + line);
            conn.readToEnd();
        });
        SocketStack stack;
        // USSLChannel wraps the socket channel and upgrades the same socket to TLS during its own
        // Open.
        USSLChannel ssl(&stack.channel);
        UPropertyList properties = target(c.host, server.port());
        properties.setValue(u"TunnelTransportEnableTls12Int", c.tls12);
        ssl.setProperties(properties);
        ASSERT_EQ(ssl.Open(), 0) << u8(ssl.getLastErrorText());
        EXPECT_EQ(ssl.isOpen(), 1);
        EXPECT_TRUE(stack.socket.isTlsEnabled());
        EXPECT_EQ(writeText(ssl, "hello\n"), 6);
        EXPECT_EQ(readExactly(ssl, 10), "tls:hello\n");
        ssl.Close();
        ASSERT_TRUE(server.waitFinished(1, kHangGuard));
        EXPECT_TRUE(seenTls);
        EXPECT_EQ(seenName, std::string(c.host) == "localhost" ? "localhost" : "");
    }
}

TEST(SocketChannelLoopbackTest, CertificateFailuresReachTheLastErrorText)
{
    struct Case {
        const char* name;
        bool unknownCa;
        const char* host;
        platform::HResult code;
    };
    // "unknown CA" pairs the server's default identity with a client that trusts only the other
    // CA. "wrong host name" uses a certificate from the trusted CA issued for another name.
    const Case cases[] = {
        {"unknown CA", true, "localhost", platform::SEC_E_UNTRUSTED_ROOT_HR},
        {"wrong host name", false, "localhost", platform::CERT_E_CN_NO_MATCH_HR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TlsTestServer server([](TlsTestConnection& conn) { conn.readToEnd(); },
                             {.identity = c.unknownCa ? TlsIdentity{} : TestPki::instance().wrongNameServer()});
        SocketStack stack(c.unknownCa ? TestPki::instance().otherCaFile() : TestPki::instance().caFile());
        USSLChannel ssl(&stack.channel);
        UPropertyList properties = target(c.host, server.port());
        properties.setValue(u"TunnelTransportEnableTls12Int", u"1");
        ssl.setProperties(properties);
        // A certificate failure comes back from Open as the negative HResult, and both the SSL
        // channel and the socket channel below it are left closed.
        EXPECT_EQ(ssl.Open(), asResult(c.code));
        EXPECT_EQ(ssl.isOpen(), 0);
        EXPECT_EQ(stack.channel.isOpen(), 0);
        EXPECT_EQ(ssl.getLastError(), asResult(c.code));
        EXPECT_NE(u8(ssl.getLastErrorText()).find("server certificate refused"), std::string::npos)
            << u8(ssl.getLastErrorText());
    }
}

TEST(SocketChannelLoopbackTest, TlsFromTheStartWhenSwitchedOnBeforeOpen)
{
    TlsTestServer server([](TlsTestConnection& conn) {
        conn.write("hi");
        conn.readToEnd();
    });
    SocketStack stack;
    UPropertyList properties = target("127.0.0.1", server.port());
    // TLS is switched on through a property applied before Open, so the handshake happens during
    // the connect. The server uses TLS from its first byte, and "hi" can only be read once the
    // handshake succeeded.
    properties.setValue(u"TunnelTransportEnableSSLInt", u"1");
    stack.channel.setProperties(properties, 1);
    ASSERT_EQ(stack.channel.Open(), 0) << u8(stack.channel.getLastErrorText());
    EXPECT_EQ(readExactly(stack.channel, 2), "hi");
}

TEST(SocketChannelLoopbackTest, ClientCertificateSetOnTheSocketBlocking)
{
    const TestPki& pki = TestPki::instance();
    struct Case {
        const char* name;
        std::optional<platform::ClientCertificate> certificate;
        int serverMax; // TLS 1.2 refuses within the handshake, so within Open
        std::string subject;
        platform::HResult code;
        const char* inText;
    };
    // serverMax 0 leaves the server version uncapped. When the server refuses a certificate, the
    // TLS 1.2 cap makes that refusal happen inside Open, so it shows up in Open's result.
    const Case cases[] = {
        {"issued by the trusted CA", platform::ClientCertificate{pki.client().certFile, pki.client().keyFile, ""}, 0,
         TestPki::kClientName, 0, ""},
        {"none", std::nullopt, TLS1_2_VERSION, "", platform::HR_CLIENT_CERT_REQUIRED, "none is set"},
        {"issued by another CA",
         platform::ClientCertificate{pki.otherClient().certFile, pki.otherClient().keyFile, ""}, TLS1_2_VERSION,
         "", platform::HR_CLIENT_CERT_REQUIRED, "refused the client certificate CN=Stranger Client"},
        {"key of another certificate",
         platform::ClientCertificate{pki.client().certFile, pki.otherClient().keyFile, ""}, 0, "",
         platform::SEC_E_NO_CREDENTIALS_HR, "does not belong to the certificate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The server accepts in plain mode and upgrades itself with startTls. It verifies client
        // certificates against the test CA and then echoes the peer subject plus a newline.
        testsupport::TlsTestServerOptions options;
        options.tls = false;
        options.maxTlsVersion = c.serverMax;
        options.clientCaFile = pki.caFile();
        TlsTestServer server(
            [](TlsTestConnection& conn) {
                conn.startTls();
                conn.write(conn.peerSubject() + "\n");
                conn.readToEnd();
            },
            options);
        SocketStack stack;
        // std::nullopt means no client certificate is set on the socket.
        stack.socket.setClientCertificate(c.certificate);
        USSLChannel ssl(&stack.channel);
        UPropertyList properties = target("localhost", server.port());
        properties.setValue(u"TunnelTransportEnableTls12Int", u"1");
        ssl.setProperties(properties);
        const int opened = ssl.Open();
        // A key that does not belong to its certificate is caught when the socket loads the pair.
        // The channel only sees a failed connect (1232), while the socket's m_error and error text
        // hold the cause.
        if (c.code == platform::SEC_E_NO_CREDENTIALS_HR) {
            // Loading happens in the socket's connect: the channel reports a failed connect and
            // the socket keeps the cause.
            EXPECT_EQ(opened, -1);
            EXPECT_EQ(ssl.getLastError(), 1232);
            EXPECT_EQ(stack.socket.m_error, asResult(c.code));
            EXPECT_NE(u8(stack.socket.getLastErrorText()).find(c.inText), std::string::npos)
                << u8(stack.socket.getLastErrorText());
            continue;
        }
        if (c.code != 0) {
            EXPECT_EQ(opened, asResult(c.code));
            EXPECT_EQ(ssl.isOpen(), 0);
            EXPECT_NE(u8(ssl.getLastErrorText()).find(c.inText), std::string::npos) << u8(ssl.getLastErrorText());
            continue;
        }
        ASSERT_EQ(opened, 0) << u8(ssl.getLastErrorText());
        // Reads the subject plus its newline. For example, a subject of length 20 means reading 21
        // bytes.
        EXPECT_EQ(readExactly(ssl, c.subject.size() + 1), c.subject + "\n");
        ssl.Close();
        ASSERT_TRUE(server.waitFinished(1, kHangGuard));
        // After a successful exchange the server handler must have recorded no errors.
        EXPECT_TRUE(server.errors().empty());
    }
}
