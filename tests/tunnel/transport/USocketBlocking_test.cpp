// USocketBlocking and USocketChannel over a scripted platform socket: buffering, waits, results
// after a peer close or a failure, TLS level selection and the channel's property handling.

#include "IUEventHandler.h"
#include "LogCapture.h"
#include "USSLChannel.h"
#include "USocketBlocking.h"
#include "USocketChannel.h"
#include "Utf.h"
#include "platform/ErrorCodes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using platform::HostName;
using platform::PlatformException;
using platform::SocketProtectionLevel;

namespace {

// A platform socket whose behaviour the test scripts: incoming chunks, failures, and a record of
// every call.
class ScriptedSocket : public platform::StreamSocket {
public:
    // Records one connect call: the host's raw name, the service string and the protection level
    // it asked for.
    struct Connect {
        std::u16string host;
        std::u16string service;
        SocketProtectionLevel level;
    };
    struct Upgrade {
        SocketProtectionLevel level;
        std::u16string host;
    };

    // The call is recorded before the scripted failure is thrown, so failed attempts are still
    // counted.
    void connect(const HostName& host, const std::u16string& service, SocketProtectionLevel level) override
    {
        connects.push_back({host.rawName(), service, level});
        if (connectFailure)
            throw *connectFailure;
    }
    void upgradeToSsl(SocketProtectionLevel level, const HostName& host) override
    {
        upgrades.push_back({level, host.rawName()});
        if (upgradeFailure)
            throw *upgradeFailure;
    }
    // Readable while a chunk is queued or the peer close is scripted; a scripted read failure is
    // thrown from here too, before any read.
    bool waitReadable(std::uint32_t timeoutMs) override
    {
        waits.push_back(timeoutMs);
        if (readFailure)
            throw *readFailure;
        return !incoming.empty() || peerClosed;
    }
    // Copies at most capacity bytes from the front chunk and keeps the rest of that chunk for the
    // next call. With "0123456789" queued and capacity 3, it returns 3 and leaves "3456789".
    std::size_t read(void* buffer, std::size_t capacity) override
    {
        ++reads;
        if (readFailure)
            throw *readFailure;
        if (incoming.empty())
            return 0;  // scripted peer close
        std::string& chunk = incoming.front();
        const std::size_t n = std::min(capacity, chunk.size());
        std::memcpy(buffer, chunk.data(), n);
        chunk.erase(0, n);
        if (chunk.empty())
            incoming.pop_front();
        return n;
    }
    // Throws before it appends, so a failed write leaves written unchanged.
    void writeAll(const void* data, std::size_t length) override
    {
        if (writeFailure)
            throw *writeFailure;
        written.append(static_cast<const char*>(data), length);
    }
    // Only counts, so a test can tell whether USocketBlocking closed this socket.
    void close() noexcept override { ++closes; }
    void setCancellation(platform::CancellationPtr c) override { cancellation = std::move(c); }
    // Stores how many connects had already run, so a test can check that the certificate was set
    // before the connect. The certificate is recorded even when a failure is scripted.
    void setClientCertificate(const platform::ClientCertificate& certificate) override
    {
        certificates.push_back({certificate.certFile, certificate.keyFile, connects.size()});
        if (certificateFailure)
            throw *certificateFailure;
    }

    struct CertificateSet {
        std::string certFile;
        std::string keyFile;
        std::size_t connectsBefore; // how many connects had run when it was set
    };

    platform::CancellationPtr cancellation;
    std::vector<CertificateSet> certificates;
    std::optional<PlatformException> certificateFailure;
    std::vector<Connect> connects;
    std::vector<Upgrade> upgrades;
    std::vector<std::uint32_t> waits;
    int reads = 0;
    int closes = 0;
    std::deque<std::string> incoming;
    bool peerClosed = false;
    std::string written;
    std::optional<PlatformException> connectFailure;
    std::optional<PlatformException> upgradeFailure;
    std::optional<PlatformException> readFailure;
    std::optional<PlatformException> writeFailure;
};

// Sets the top bit of the code, which makes the int negative; for example 0x5 becomes 0x80000005.
// Codes whose top bit is already set stay as they are.
int asResult(platform::HResult code) { return static_cast<int>(static_cast<std::uint32_t>(code) | 0x80000000u); }

// Each socket the factory makes is kept so tests can script and inspect it.
struct Factory {
    // Every socket the factory made, in order; made.at(n) is the socket of the n+1-th connect that
    // used the factory.
    std::vector<std::shared_ptr<ScriptedSocket>> made;
    // Runs on each new socket before it is handed out, so a failure can be scripted before connect
    // uses the socket.
    std::function<void(ScriptedSocket&)> prepare;
    USocketBlocking::SocketFactory get()
    {
        // The lambda captures this, so the Factory must outlive every USocketBlocking that holds
        // this function.
        return [this] {
            auto s = std::make_shared<ScriptedSocket>();
            if (prepare)
                prepare(*s);
            made.push_back(s);
            return s;
        };
    }
};

struct Connected {
    // Declared before socket, so it is built first and destroyed last, as the captured this
    // requires.
    Factory factory;
    USocketBlocking socket{factory.get()};
    ScriptedSocket* peer = nullptr;
    Connected()
    {
        socket.setHost(u"gw.test");
        socket.setPort(443);
        EXPECT_EQ(socket.connect(), 0);
        // at(0) throws if the connect made no socket, rather than reading past the end.
        peer = factory.made.at(0).get();
    }
};

} // namespace

TEST(USocketBlockingTest, ConnectUsesTheFactoryOnceAndRefusesASecondConnect)
{
    testsupport::ScopedLogCapture capture;
    Factory factory;
    USocketBlocking socket(factory.get());
    socket.setHost(u"gw.test");
    socket.setPort(40443);
    EXPECT_EQ(socket.isConnected(), 0);
    ASSERT_EQ(socket.connect(), 0);
    EXPECT_EQ(socket.isConnected(), 1);
    ASSERT_EQ(factory.made.size(), 1u);
    ASSERT_EQ(factory.made[0]->connects.size(), 1u);
    EXPECT_EQ(u8(factory.made[0]->connects[0].host), "gw.test");
    // The port reaches the platform as a decimal service string.
    EXPECT_EQ(u8(factory.made[0]->connects[0].service), "40443");
    EXPECT_EQ(factory.made[0]->connects[0].level, SocketProtectionLevel::PlainSocket);

    // The second connect fails and makes no new socket; the first one stays in use.
    EXPECT_EQ(socket.connect(), -1);
    EXPECT_TRUE(capture.contains("already connected"));
    EXPECT_EQ(factory.made.size(), 1u);

    // close releases and closes the own socket; a new connect makes a fresh one.
    EXPECT_EQ(socket.close(), 0);
    EXPECT_EQ(socket.isConnected(), 0);
    EXPECT_EQ(factory.made[0]->closes, 1);
    ASSERT_EQ(socket.connect(), 0);
    // A connect after close asks the factory for a second socket; the closed one is not reused.
    EXPECT_EQ(factory.made.size(), 2u);
}

TEST(USocketBlockingTest, SuppliedSocketIsUsedAndOnlyReleased)
{
    Factory factory;
    USocketBlocking socket(factory.get());
    auto supplied = std::make_shared<ScriptedSocket>();
    socket.setSuppliedSocket(supplied);
    socket.setHost(u"10.1.2.3");
    socket.setPort(443);
    // With a supplied socket, connect uses it and does not call the factory.
    ASSERT_EQ(socket.connect(), 0);
    EXPECT_TRUE(factory.made.empty());
    EXPECT_EQ(supplied->connects.size(), 1u);
    EXPECT_EQ(socket.socketInUse(), supplied);
    socket.close();
    EXPECT_EQ(supplied->closes, 0);  // the owner outside closes it
    EXPECT_EQ(socket.socketInUse(), nullptr);
}

TEST(USocketBlockingTest, WithoutAnyFactoryConnectFails)
{
    // Clears the default factory for the whole process; a socket built without a factory then has
    // nothing to connect with.
    USocketBlocking::setDefaultSocketFactory({});
    USocketBlocking socket;
    EXPECT_EQ(socket.connect(), -1);
    EXPECT_EQ(socket.isConnected(), 0);
}

TEST(USocketBlockingTest, DefaultFactoryServesSocketsMadeWithoutOne)
{
    Factory factory;
    USocketBlocking::setDefaultSocketFactory(factory.get());
    USocketBlocking socket;
    EXPECT_EQ(socket.connect(), 0);
    EXPECT_EQ(factory.made.size(), 1u);
    socket.close();
    // Restores the empty default so later tests do not pick up this factory; EXPECT does not
    // abort, so this line runs even after a failure.
    USocketBlocking::setDefaultSocketFactory({});
}

TEST(USocketBlockingTest, TlsLevelOfConnectAndUpgrade)
{
    struct Case {
        std::uint32_t level;
        SocketProtectionLevel expected;
    };
    // 0 is "not chosen": the stricter level, never a plain "TLS" connection.
    for (const Case c : {Case{8, SocketProtectionLevel::Tls12}, Case{7, SocketProtectionLevel::Tls11},
                         Case{0, SocketProtectionLevel::Tls12}}) {
        SCOPED_TRACE(c.level);
        {
            Factory factory;
            USocketBlocking socket(factory.get());
            socket.setHost(u"gw.test");
            socket.setProtectionLevel(c.level);
            EXPECT_EQ(socket.enableTls(true), 0);  // before a connection: only the flag
            ASSERT_EQ(socket.connect(), 0);
            EXPECT_EQ(factory.made[0]->connects[0].level, c.expected);
            EXPECT_TRUE(factory.made[0]->upgrades.empty());
        }
        {
            // This time TLS is turned on after a plain connect, so it must upgrade the open
            // socket.
            Connected s;
            s.socket.setProtectionLevel(c.level);
            EXPECT_EQ(s.socket.enableTls(true), 0);
            EXPECT_EQ(s.socket.enableTls(true), 0);  // already on: no second handshake
            ASSERT_EQ(s.peer->upgrades.size(), 1u);
            EXPECT_EQ(s.peer->upgrades[0].level, c.expected);
            EXPECT_EQ(u8(s.peer->upgrades[0].host), "gw.test");
            // The first connect stayed plain; TLS came only through the upgrade.
            EXPECT_EQ(s.peer->connects[0].level, SocketProtectionLevel::PlainSocket);
        }
    }
}

TEST(USocketBlockingTest, PlatformFailuresGiveTheirCodeAndKeepTheMessage)
{
    {
        Factory factory;
        factory.prepare = [](ScriptedSocket& s) {
            s.connectFailure.emplace(platform::HR_CONNECTION_REFUSED, u"connection refused (host gw.test)");
        };
        USocketBlocking socket(factory.get());
        // A thrown platform error becomes its code with the top bit set; m_error holds the same
        // value.
        EXPECT_EQ(socket.connect(), asResult(platform::HR_CONNECTION_REFUSED));
        EXPECT_EQ(socket.isConnected(), 0);
        EXPECT_EQ(socket.m_error, asResult(platform::HR_CONNECTION_REFUSED));
        EXPECT_EQ(u8(socket.getLastErrorText()), "connection refused (host gw.test)");
        // The failed socket stays in use until close, as after any connect.
        EXPECT_EQ(socket.connect(), -1);
        socket.close();
        factory.prepare = {};
        // After close, with nothing scripted, the next socket connects normally.
        EXPECT_EQ(socket.connect(), 0);
        EXPECT_EQ(u8(socket.getLastErrorText()), "");  // a new connect forgets the old failure
    }
    {
        Connected s;
        s.peer->upgradeFailure.emplace(platform::CERT_E_CN_NO_MATCH_HR, u"certificate verify failed: name");
        EXPECT_EQ(s.socket.enableTls(true), asResult(platform::CERT_E_CN_NO_MATCH_HR));
        EXPECT_EQ(u8(s.socket.getLastErrorText()), "certificate verify failed: name");
        EXPECT_TRUE(s.socket.isTlsEnabled());  // the flag takes the new value in every case
    }
    {
        Connected s;
        s.peer->writeFailure.emplace(platform::HR_CONNECTION_RESET, u"write failed");
        const unsigned char data[3] = {1, 2, 3};
        // A failed write returns the platform code with the top bit set, not -1.
        EXPECT_EQ(s.socket.send(data, 3), asResult(platform::HR_CONNECTION_RESET));
    }
}

TEST(USocketBlockingTest, ClientCertificateReachesEachPlatformSocketBeforeItConnects)
{
    Factory factory;
    USocketBlocking socket(factory.get());
    socket.setHost(u"gw.test");

    ASSERT_EQ(socket.connect(), 0);
    // No certificate set, so none reaches the platform socket.
    EXPECT_TRUE(factory.made.at(0)->certificates.empty());
    socket.close();

    socket.setClientCertificate(platform::ClientCertificate{"client.pem", "client-key.pem", "secret"});
    ASSERT_EQ(socket.connect(), 0);
    ASSERT_EQ(factory.made.at(1)->certificates.size(), 1u);
    EXPECT_EQ(factory.made[1]->certificates[0].certFile, "client.pem");
    EXPECT_EQ(factory.made[1]->certificates[0].keyFile, "client-key.pem");
    // connectsBefore is 0, so the certificate was set before this socket's first connect.
    EXPECT_EQ(factory.made[1]->certificates[0].connectsBefore, 0u);
    socket.close();

    // A supplied socket gets it too; the next connect without one sets none.
    auto supplied = std::make_shared<ScriptedSocket>();
    socket.setSuppliedSocket(supplied);
    ASSERT_EQ(socket.connect(), 0);
    ASSERT_EQ(supplied->certificates.size(), 1u);
    EXPECT_EQ(supplied->certificates[0].connectsBefore, 0u);
    socket.close();
    socket.setSuppliedSocket(nullptr);
    // nullopt clears the stored certificate for later connects.
    socket.setClientCertificate(std::nullopt);
    ASSERT_EQ(socket.connect(), 0);
    EXPECT_TRUE(factory.made.at(2)->certificates.empty());
    socket.close();

    // A certificate the platform cannot load fails the connect before any connection is tried.
    factory.prepare = [](ScriptedSocket& s) {
        s.certificateFailure.emplace(platform::SEC_E_NO_CREDENTIALS_HR,
                                     u"client certificate: cannot open the certificate file client.pem");
    };
    socket.setClientCertificate(platform::ClientCertificate{"client.pem", "", ""});
    EXPECT_EQ(socket.connect(), asResult(platform::SEC_E_NO_CREDENTIALS_HR));
    EXPECT_EQ(socket.isConnected(), 0);
    // The new socket records no connect, because the certificate failure ended the attempt before
    // it.
    EXPECT_TRUE(factory.made.at(3)->connects.empty());
    EXPECT_EQ(u8(socket.getLastErrorText()), "client certificate: cannot open the certificate file client.pem");
}

TEST(USocketBlockingTest, IsAvailableWaitsOnceAndServesTheBuffer)
{
    Connected s;
    // Nothing received, time-out 0: one non-blocking wait, no read.
    EXPECT_EQ(s.socket.isAvailable(0), 0);
    EXPECT_EQ(s.peer->waits, std::vector<std::uint32_t>{0});
    EXPECT_EQ(s.peer->reads, 0);
    EXPECT_EQ(s.socket.isAvailable(250), 0);
    EXPECT_EQ(s.peer->waits.back(), 250u);
    // A time-out of -1 becomes kInfinite on the platform wait.
    EXPECT_EQ(s.socket.isAvailable(-1), 0);
    EXPECT_EQ(s.peer->waits.back(), USocketBlocking::kInfinite);

    s.peer->incoming.push_back("0123456789");
    s.peer->waits.clear();
    // One wait and one read load all ten bytes into the socket's own buffer.
    EXPECT_EQ(s.socket.isAvailable(0), 10);
    unsigned char out[16] = {};
    EXPECT_EQ(s.socket.receive(out, 3), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "012");
    // The rest comes from the buffer without another wait or read.
    EXPECT_EQ(s.socket.isAvailable(0), 7);
    EXPECT_EQ(s.socket.receive(out, 16), 7);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 7), "3456789");
    EXPECT_EQ(s.peer->waits.size(), 1u);
    EXPECT_EQ(s.peer->reads, 1);
}

TEST(USocketBlockingTest, OneRefillTakesAtMostTheBufferSize)
{
    Connected s;
    s.peer->incoming.push_back(std::string(20000, 'x'));
    // The scripted read gives at most the capacity it is asked for, so the first refill is capped
    // at kReceiveBufferSize and the rest of the 20000 bytes stays queued.
    EXPECT_EQ(s.socket.isAvailable(0), USocketBlocking::kReceiveBufferSize);
    std::vector<unsigned char> out(30000);
    EXPECT_EQ(s.socket.receive(out.data(), 30000), USocketBlocking::kReceiveBufferSize);
    // The second receive triggers a new refill and gets the remainder.
    EXPECT_EQ(s.socket.receive(out.data(), 30000), 20000 - USocketBlocking::kReceiveBufferSize);
}

TEST(USocketBlockingTest, PeerCloseGivesZeroOnceThenMinusTwo)
{
    Connected s;
    s.peer->incoming.push_back("ab");
    s.peer->peerClosed = true;
    unsigned char out[8];
    // The queued bytes come first; the close shows only when the queue is empty.
    EXPECT_EQ(s.socket.receive(out, 8), 2);
    // The read that returns 0 is reported once as 0; after it the socket counts as closed.
    EXPECT_EQ(s.socket.receive(out, 8), 0);
    const std::size_t waits = s.peer->waits.size();
    // Once the close has been seen, both calls return -2 without waiting on the platform.
    EXPECT_EQ(s.socket.receive(out, 8), -2);
    EXPECT_EQ(s.socket.isAvailable(0), -2);
    EXPECT_EQ(s.peer->waits.size(), waits);  // no wait after the close was seen
}

TEST(USocketBlockingTest, FailedReadMarksTheSocketClosed)
{
    Connected s;
    s.peer->readFailure.emplace(platform::HR_CONNECTION_RESET, u"read failed: connection reset");
    unsigned char out[8];
    // A thrown read error returns its code with the top bit set and keeps the message; the socket
    // then counts as closed, so the next receive gives -2.
    EXPECT_EQ(s.socket.receive(out, 8), asResult(platform::HR_CONNECTION_RESET));
    EXPECT_EQ(u8(s.socket.getLastErrorText()), "read failed: connection reset");
    const std::size_t waits = s.peer->waits.size();
    EXPECT_EQ(s.socket.receive(out, 8), -2);
    EXPECT_EQ(s.peer->waits.size(), waits);
}

TEST(USocketBlockingTest, OperationsWithoutAConnection)
{
    testsupport::ScopedLogCapture capture;
    USocketBlocking socket;
    unsigned char data[4] = {};
    // Without a connection each call returns -1 and logs which side is missing; shutdown still
    // returns 0.
    EXPECT_EQ(socket.isAvailable(0), -1);
    EXPECT_TRUE(capture.contains("m_reader is NULL"));
    EXPECT_EQ(socket.receive(data, 4), -1);
    EXPECT_EQ(socket.send(data, 4), -1);
    EXPECT_TRUE(capture.contains("m_writer is NULL"));
    EXPECT_EQ(socket.shutdown(2), 0);
}

TEST(USocketBlockingTest, SendTextAndLine)
{
    Connected s;
    EXPECT_EQ(s.socket.sendText("GET /"), 5);
    // The written bytes show that sendLine appends a single "\n" and no CR.
    EXPECT_GE(s.socket.sendLine("x"), 0);
    EXPECT_EQ(s.peer->written, std::string("GET /x\n"));
}

// ---- USocketChannel over the scripted socket ----------------------------------------------------

TEST(USocketChannelUnitTest, TargetFromProperties)
{
    // A proxy is used only when both its host and its port are set; a missing, empty or
    // non-numeric port, or one above 65535 such as 70000, becomes 0.
    struct Case {
        const char* name;
        std::vector<std::pair<const char16_t*, const char16_t*>> properties;
        const char* host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"tunnel", {{u"TunnelHost", u"gw.test"}, {u"TunnelPort", u"443"}}, "gw.test", 443},
        {"proxy",
         {{u"ProxyHost", u"proxy.test"}, {u"ProxyPort", u"3128"}, {u"TunnelHost", u"gw.test"}, {u"TunnelPort", u"443"}},
         "proxy.test",
         3128},
        {"proxy port 0",
         {{u"ProxyHost", u"proxy.test"}, {u"ProxyPort", u"0"}, {u"TunnelHost", u"gw.test"}, {u"TunnelPort", u"443"}},
         "gw.test",
         443},
        {"proxy port missing", {{u"ProxyHost", u"proxy.test"}, {u"TunnelHost", u"gw.test"}, {u"TunnelPort", u"8443"}},
         "gw.test",
         8443},
        {"empty proxy host", {{u"ProxyHost", u""}, {u"ProxyPort", u"3128"}, {u"TunnelHost", u"gw.test"}}, "gw.test", 0},
        {"port not a number", {{u"TunnelHost", u"gw.test"}, {u"TunnelPort", u"https"}}, "gw.test", 0},
        {"port out of range", {{u"TunnelHost", u"gw.test"}, {u"TunnelPort", u"70000"}}, "gw.test", 0},
        {"high port", {{u"TunnelHost", u"gw.test"}, {u"TunnelPort", u"40000"}}, "gw.test", 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No factory is given; only setProperties and the getters run, so no connect is attempted.
        USocketBlocking socket;
        USocketChannel channel(&socket);
        UPropertyList properties;
        for (const auto& [key, value] : c.properties)
            properties.setValue(key, value);
        EXPECT_EQ(channel.setProperties(properties), 0);
        EXPECT_EQ(u8(channel.getTargetHost()), c.host);
        EXPECT_EQ(socket.getPort(), c.port);

        UPropertyList published;
        EXPECT_EQ(channel.getProperties(published), 0);
        EXPECT_EQ(u8(published.getValue(u"TunnelHost")), c.host);
        EXPECT_EQ(u8(published.getValue(u"TunnelPort")), std::to_string(c.port));
        // The published port is the decimal form of the port the socket holds; the protocol is
        // always published as TCP.
        EXPECT_EQ(u8(published.getValue(u"TunnelTransportProto")), "TCP");
    }
}

TEST(USocketChannelUnitTest, TlsPropertiesChooseLevelAndSwitch)
{
    struct Case {
        const char16_t* tls12;    // null: absent
        const char16_t* enable;   // null: absent
        std::uint32_t level;
        bool tls;
    };
    // A Tls12Int of 1 gives level 8 and any other number gives 7, while an unparsable value counts
    // as 1. Without that key the level stays 0, and TLS is switched on only by an EnableSSLInt of
    // exactly "1".
    const Case cases[] = {
        {u"1", nullptr, 8, false}, {u"0", nullptr, 7, false}, {u"2", nullptr, 7, false},
        {u"yes", nullptr, 8, false},  // does not parse: counts as 1
        {nullptr, u"1", 0, true},     {nullptr, u"0", 0, false}, {nullptr, u"on", 0, false},
        {u"0", u"1", 7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(u8(c.tls12) + "/" + u8(c.enable));
        USocketBlocking socket;
        USocketChannel channel(&socket);
        UPropertyList properties;
        if (c.tls12)
            properties.setValue(u"TunnelTransportEnableTls12Int", c.tls12);
        if (c.enable)
            properties.setValue(u"TunnelTransportEnableSSLInt", c.enable);
        EXPECT_EQ(channel.setProperties(properties, 0), 0);
        EXPECT_EQ(socket.getProtectionLevel(), c.level);
        EXPECT_EQ(socket.isTlsEnabled(), c.tls);
    }
}

TEST(USocketChannelUnitTest, ResolutionResultsOfTheHandler)
{
    class Handler : public IUEventHandler {
    public:
        // The connected event carries the host name in a_data1; every other event is expected to
        // be the resolve request, with the host in a_data3.
        int OnEvent(int eventId, int a_param, void* a_data1, void*, void* a_data3) override
        {
            if (eventId == uEventHandlerConnected) {
                connected.push_back(u8(*static_cast<UString*>(a_data1)));
                return 0;
            }
            EXPECT_EQ(eventId, uEventHandlerResolveHostName);
            EXPECT_EQ(u8(*static_cast<const UString*>(a_data3)), "gw.test");
            attempts.push_back(a_param);
            // The return value decides the outcome: 3 lets the channel connect by the plain host
            // name, and 7 makes the open fail before any connect.
            return answer;
        }
        IUEventHandler2* getEventHandler2() override { return nullptr; }
        int answer = 3;
        std::vector<int> attempts;
        std::vector<std::string> connected;
    };

    Factory factory;
    USocketBlocking socket(factory.get());
    USocketChannel channel(&socket);
    UPropertyList properties;
    properties.setValue(u"TunnelHost", u"gw.test");
    properties.setValue(u"TunnelPort", u"443");
    channel.setProperties(properties);
    Handler handler;
    channel.setEventHandler(&handler);

    // Not handled: one attempt with the plain host name.
    ASSERT_EQ(channel.Open(), 0);
    // a_param counts resolve attempts from 0; the channel asks only once.
    EXPECT_EQ(handler.attempts, std::vector<int>{0});
    EXPECT_EQ(u8(factory.made.at(0)->connects.at(0).host), "gw.test");
    EXPECT_EQ(handler.connected, std::vector<std::string>{"gw.test"});
    channel.Close();
    channel.setCancellation(std::make_shared<platform::Cancellation>());  // a new attempt

    // An error answer: no connect at all, 11001 and its text.
    handler.answer = 7;
    handler.attempts.clear();
    EXPECT_EQ(channel.Open(), -1);
    EXPECT_EQ(handler.attempts, std::vector<int>{0});
    // The error answer stops Open before the factory is asked, so it still holds only the first
    // socket.
    EXPECT_EQ(factory.made.size(), 1u);
    // Resolution failure is reported as 11001 with its system text, not as a platform code.
    EXPECT_EQ(channel.getLastError(), 11001);
    EXPECT_EQ(u8(channel.getLastErrorText()), "No such host is known.");
    EXPECT_EQ(channel.isOpen(), 0);
}

TEST(USocketChannelUnitTest, FailedConnectReports1232AndKeepsThePlatformReasonOnTheSocket)
{
    testsupport::ScopedLogCapture capture;
    Factory factory;
    factory.prepare = [](ScriptedSocket& s) {
        s.connectFailure.emplace(platform::HR_CONNECTION_REFUSED, u"connection refused");
    };
    USocketBlocking socket(factory.get());
    USocketChannel channel(&socket);
    UPropertyList properties;
    properties.setValue(u"TunnelHost", u"gw.test");
    properties.setValue(u"TunnelPort", u"443");
    channel.setProperties(properties);
    EXPECT_EQ(channel.Open(), -1);
    // The channel reports its own code 1232 and text; the platform's reason stays on the socket.
    EXPECT_EQ(channel.getLastError(), 1232);
    EXPECT_EQ(u8(channel.getLastErrorText()), "The network location cannot be reached.");
    EXPECT_EQ(u8(socket.getLastErrorText()), "connection refused");
    EXPECT_TRUE(capture.contains("Failed to open socket channel to gw.test"));
    EXPECT_EQ(socket.socketInUse(), nullptr);  // closed after the failed attempt
}

TEST(USocketChannelUnitTest, ClosedChannelAndMissingSocket)
{
    // Without a socket, each call returns -1 and getLastError stays 0.
    USocketChannel channel(nullptr);
    unsigned char data[4] = {};
    UPropertyList properties;
    EXPECT_EQ(channel.Open(), -1);
    EXPECT_EQ(channel.Read(data, 4), -1);
    EXPECT_EQ(channel.Write(data, 0, 4), -1);
    EXPECT_EQ(channel.isAvailable(0), -1);
    EXPECT_EQ(channel.setProperties(properties), -1);
    EXPECT_EQ(channel.getLastError(), 0);
    // setTransport with null throws instead of returning an error.
    EXPECT_THROW(channel.setTransport(nullptr), UException);
    EXPECT_EQ(channel.getType(), 0);
}

TEST(USocketChannelUnitTest, ReadAndWriteCountBytes)
{
    Factory factory;
    USocketBlocking socket(factory.get());
    USocketChannel channel(&socket);
    ASSERT_EQ(channel.Open(), 0);
    ScriptedSocket& peer = *factory.made.at(0);
    const unsigned char out[6] = {'h', 'e', 'l', 'l', 'o', '!'};
    // Write takes an offset and a length: offset 1 and length 4 send "ello" and return 4.
    EXPECT_EQ(channel.Write(out, 1, 4), 4);
    EXPECT_EQ(peer.written, "ello");
    peer.incoming.push_back("abc");
    UAutoRefPtr<UXBuf> buffer;
    // The three queued bytes arrive in one read.
    EXPECT_EQ(channel.Read(buffer, 0), 3);
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
    // The counters hold the bytes actually moved: 3 read and 4 written.
    channel.getStatistics(&received, &sent);
    EXPECT_EQ(received, 3u);
    EXPECT_EQ(sent, 4u);
}

TEST(USSLChannelUnitTest, OpenUpgradesTheSocketBelowAtTheCopiedLevel)
{
    Factory factory;
    USocketBlocking socket(factory.get());
    USocketChannel below(&socket);
    USSLChannel ssl(&below);
    // The TLS channel reports type 2; the plain socket channel above reports 0.
    EXPECT_EQ(ssl.getType(), 2);
    UPropertyList properties;
    properties.setValue(u"TunnelHost", u"gw.test");
    properties.setValue(u"TunnelPort", u"443");
    properties.setValue(u"TunnelTransportEnableTls12Int", u"0");
    ssl.setProperties(properties);
    // The list reached the socket channel in mode 1: target and level are set.
    EXPECT_EQ(u8(below.getTargetHost()), "gw.test");

    // Another level set directly below is overridden by the copy when the TLS channel opens.
    socket.setProtectionLevel(8);
    ASSERT_EQ(ssl.Open(), 0);
    ScriptedSocket& peer = *factory.made.at(0);
    // The socket connects plain first and is then upgraded once, at the copied level.
    EXPECT_EQ(peer.connects.at(0).level, SocketProtectionLevel::PlainSocket);
    ASSERT_EQ(peer.upgrades.size(), 1u);
    EXPECT_EQ(peer.upgrades[0].level, SocketProtectionLevel::Tls11);
    EXPECT_EQ(ssl.isOpen(), 1);
}

TEST(USSLChannelUnitTest, FailedUpgradeFailsTheOpenWithThePlatformReason)
{
    Factory factory;
    factory.prepare = [](ScriptedSocket& s) {
        s.upgradeFailure.emplace(platform::SEC_E_UNTRUSTED_ROOT_HR, u"certificate verify failed: unknown CA");
    };
    USocketBlocking socket(factory.get());
    USocketChannel below(&socket);
    USSLChannel ssl(&below);
    // The open fails with the platform code with the top bit set, and neither channel stays open.
    EXPECT_EQ(ssl.Open(), asResult(platform::SEC_E_UNTRUSTED_ROOT_HR));
    EXPECT_EQ(ssl.isOpen(), 0);
    EXPECT_EQ(below.isOpen(), 0);
    EXPECT_EQ(ssl.getLastError(), asResult(platform::SEC_E_UNTRUSTED_ROOT_HR));
    EXPECT_EQ(u8(ssl.getLastErrorText()), "certificate verify failed: unknown CA");
}
