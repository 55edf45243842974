#pragma once
// Test-time TLS: a small certificate authority made with OpenSSL when a test first asks for it
// (no key files are checked in), and a loopback server that hands each accepted connection to a
// scripted handler on its own thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;
struct x509_st;
struct evp_pkey_st;

namespace testsupport {

// A certificate and its private key, as PEM files.
struct TlsIdentity {
    std::string certFile;
    std::string keyFile;
};

// Two unrelated CAs, server identities issued by the first and client identities issued by each,
// in a temporary directory that is removed with the object. Throws std::runtime_error when OpenSSL or the file system fails.
class TestPki {
public:
    TestPki();
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    // One instance per test program, made on first use.
    static const TestPki& instance();

    const std::string& directory() const { return m_directory; }
    // The CA that issued the identities below (PEM certificate).
    const std::string& caFile() const { return m_caFile; }
    // A CA unrelated to the first; it has issued otherClient() only.
    const std::string& otherCaFile() const { return m_otherCaFile; }
    // Names localhost, 127.0.0.1 and ::1.
    const TlsIdentity& server() const { return m_server; }
    // Names only other.example.
    const TlsIdentity& wrongNameServer() const { return m_wrongName; }
    // Names as server(), validity ended a day ago.
    const TlsIdentity& expiredServer() const { return m_expired; }

    // Client certificates (extended key usage clientAuth), common names kClientName and so on.
    static constexpr const char* kClientName = "Orv Test Client";
    static constexpr const char* kChainedClientName = "Orv Chained Client";
    static constexpr const char* kKeyPassphrase = "orv-test-passphrase";
    // Issued by the first CA.
    const TlsIdentity& client() const { return m_client; }
    // Issued by the other CA, common name "Stranger Client".
    const TlsIdentity& otherClient() const { return m_otherClient; }
    // Issued by an intermediate CA under the first; the certificate file holds the leaf and then
    // the intermediate, so a server that trusts the first CA can build the chain.
    const TlsIdentity& chainedClient() const { return m_chainedClient; }
    // client()'s certificate with its key encrypted (PKCS#8) under kKeyPassphrase.
    const TlsIdentity& encryptedKeyClient() const { return m_encryptedKeyClient; }

    // Issues a server certificate from the first CA. altNames use the subjectAltName syntax
    // ("DNS:gw.test", "IP:10.0.0.1"); validity runs from now + notBeforeDays to now + notAfterDays.
    TlsIdentity issue(const std::string& stem, const std::string& commonName, const std::vector<std::string>& altNames,
                      int notBeforeDays = -1, int notAfterDays = 30) const;

    // A client certificate (PEM text) for a key kept elsewhere (on a token, say), from the first
    // CA or from the other one.
    std::string issueClientFor(const std::string& commonName, evp_pkey_st* publicKey, bool fromOtherCa = false) const;

private:
    TlsIdentity issueClient(const std::string& stem, const std::string& commonName, x509_st* issuer,
                            evp_pkey_st* issuerKey) const;

    std::string m_directory;
    std::unique_ptr<evp_pkey_st, void (*)(evp_pkey_st*)> m_caKey;
    std::unique_ptr<x509_st, void (*)(x509_st*)> m_caCert;
    std::unique_ptr<evp_pkey_st, void (*)(evp_pkey_st*)> m_otherCaKey;
    std::unique_ptr<x509_st, void (*)(x509_st*)> m_otherCaCert;
    std::string m_caFile;
    std::string m_otherCaFile;
    TlsIdentity m_server;
    TlsIdentity m_wrongName;
    TlsIdentity m_expired;
    TlsIdentity m_client;
    TlsIdentity m_otherClient;
    TlsIdentity m_chainedClient;
    TlsIdentity m_encryptedKeyClient;
};

// One accepted connection, as the handler sees it. Reads and writes block (up to the server's
// I/O time-out); failures throw std::runtime_error, which the server records in errors().
class TlsTestConnection {
public:
    TlsTestConnection(int fd, ssl_ctx_st* ctx);
    ~TlsTestConnection();
    TlsTestConnection(const TlsTestConnection&) = delete;
    TlsTestConnection& operator=(const TlsTestConnection&) = delete;

    // Up to capacity bytes, at least one; 0 when the client closed.
    std::size_t read(void* buffer, std::size_t capacity);
    std::string readSome(std::size_t max = 16384);
    std::string readExactly(std::size_t count);
    // Everything up to and including delimiter; throws if the client closes first. On a plain
    // connection nothing after the delimiter is consumed, so startTls() can follow.
    std::string readUntil(std::string_view delimiter);
    // Reads until the client closes.
    std::string readToEnd();
    void write(std::string_view data);
    // True once read would not block (data, or the client closed); false after timeoutMs.
    bool waitReadable(int timeoutMs);

    // Runs the server side of a TLS handshake on a plain connection.
    void startTls();
    // Sends a TLS close notification (when TLS is on) and ends the sending direction.
    void close();
    // Ends the sending direction without a TLS close notification.
    void closeAbruptly();

    bool isTls() const { return m_ssl != nullptr; }
    // The name the client sent in SNI; empty when none.
    std::string serverName() const;
    // The common name of the certificate the client presented; empty when none.
    std::string peerSubject() const;
    // The negotiated TLS version, such as "TLSv1.3".
    std::string protocolVersion() const;
    // True when the client resumed an earlier TLS session instead of a full handshake.
    bool sessionReused() const;

private:
    std::size_t rawRead(void* buffer, std::size_t capacity);

    int m_fd;
    ssl_ctx_st* m_ctx;
    ssl_st* m_ssl = nullptr;
    bool m_closed = false;
    std::string m_pending; // TLS bytes read past a readUntil delimiter
};

struct TlsTestServerOptions {
    bool tls = true;                       // false: plain TCP; the handler may call startTls()
    std::string bindAddress = "127.0.0.1"; // "::1" for IPv6 (IPv6 only)
    std::uint16_t port = 0;                // 0 for any free port
    TlsIdentity identity{};                // empty: TestPki::instance().server()
    int maxTlsVersion = 0;                 // e.g. TLS1_2_VERSION; 0 for the library's newest
    std::uint32_t ioTimeoutMs = 10000;     // guards handlers against a client that stalls
    // Non-empty: the handshake requires a client certificate issued by a CA in this PEM file.
    std::string clientCaFile{};
};

class TlsTestServer {
public:
    using Handler = std::function<void(TlsTestConnection&)>;

    explicit TlsTestServer(Handler handler, TlsTestServerOptions options = {});
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    std::uint16_t port() const { return m_port; }
    // Stops accepting, wakes and joins every handler. Called by the destructor.
    void stop();
    // Connections whose handler has returned (successfully or not).
    int finishedCount() const { return m_finished.load(); }
    // Waits until count handlers have returned; false after timeout.
    bool waitFinished(int count, std::chrono::milliseconds timeout) const;
    // TLS handshake failures and handler exceptions, in order.
    std::vector<std::string> errors() const;

private:
    void acceptLoop();
    void serve(int fd);
    void recordError(std::string text);

    Handler m_handler;
    TlsTestServerOptions m_options;
    ssl_ctx_st* m_ctx = nullptr;
    int m_listenFd = -1;
    int m_wakeFd = -1;
    std::uint16_t m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_finished{0};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_finishedChanged;
    std::vector<int> m_liveFds;
    std::vector<std::thread> m_threads;
    std::vector<std::string> m_errors;
    std::thread m_acceptThread;
};

} // namespace testsupport
