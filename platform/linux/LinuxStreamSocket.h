#pragma once
// The stream socket on POSIX sockets and OpenSSL 3.
//
// Certificates are verified against the system trust store plus the optional extra CA file, and
// the server's name or IP address is checked. Sockets are non-blocking; every wait is a poll()
// that also watches an eventfd, which close() signals so blocked threads wake at once. Nothing
// raises SIGPIPE: plain sends use MSG_NOSIGNAL and TLS goes through a BIO that does the same.
// A cancelled attempt signals the same eventfd. Name resolution cannot be interrupted, so it runs
// on a thread of its own that the connect waits for; a cancelled connect returns at once and
// leaves the lookup to finish and free its state by itself. Names go through GatewayNames, so a
// reconnect whose lookup fails (or outlasts the connect limit) dials the last addresses found.
// A TCP end without a TLS close notification reads as an ordinary end of stream.
// A client certificate is loaded into memory when it is set and given to each handshake's session
// (the TLS contexts are shared between sockets, so they never hold one). Key files are read with a
// passphrase callback of our own: OpenSSL's default one would prompt on the terminal. A "pkcs11:"
// key reference takes the certificate and the key from an unlocked token; the handshake's
// signature is made on the token.
// With a proxy configured the connection is an HTTP CONNECT tunnel through it; a connect address
// replaces only where the TCP connection goes, never the name TLS verifies and sends as SNI.

#include "GatewayNames.h"

#include "platform/StreamSocket.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ssl_st;
struct ssl_ctx_st;

namespace platform {

// A socket given its own lookup gets its own GatewayNames (remembering nothing beyond the socket);
// without one it uses the process's. The lookup may outlive the socket that asked (after a cancel
// or close), so it must not refer to that socket.
using AddressResolver = NameLookup;

class LinuxStreamSocket final : public StreamSocket {
public:
    explicit LinuxStreamSocket(StreamSocketOptions options, AddressResolver resolver = {});
    LinuxStreamSocket(StreamSocketOptions options, std::shared_ptr<GatewayNames> names);
    ~LinuxStreamSocket() override;
    LinuxStreamSocket(const LinuxStreamSocket&) = delete;
    LinuxStreamSocket& operator=(const LinuxStreamSocket&) = delete;

    void connect(const HostName& host, const std::u16string& service, SocketProtectionLevel level) override;
    void upgradeToSsl(SocketProtectionLevel level, const HostName& host) override;
    bool waitReadable(std::uint32_t timeoutMs) override;
    std::size_t read(void* buffer, std::size_t capacity) override;
    void writeAll(const void* data, std::size_t length) override;
    std::size_t writeSome(const void* data, std::size_t length) override;
    void close() noexcept override;
    void setCancellation(CancellationPtr cancellation) override;
    void setClientCertificate(const ClientCertificate& certificate) override;

    // -1 before connect. Valid until destruction.
    int nativeHandle() override;

private:
    enum class Wait { Ready, TimedOut };
    class Deadline;
    struct ClientIdentity;

    static std::shared_ptr<const ClientIdentity> loadClientIdentity(const ClientCertificate& certificate);
    static int onCertificateRequest(ssl_st* ssl, void* self);
    // Why the handshake failed when the error is the server's answer to our certificate (or to
    // our having none) after it asked for one; empty otherwise.
    std::string clientCertificateRefusalLocked(unsigned long sslError) const;

    int connectOne(const std::string& address, const std::string& port, std::string& failure, HResult& code);
    void proxyConnect(int fd, const std::string& host, const std::string& port);
    void handshake(SocketProtectionLevel level, const std::string& host);
    Wait waitFor(int fd, short events, const Deadline& deadline);
    ResolvedName resolve(const std::string& host);
    [[noreturn]] void failStopped(const std::string& operation);
    void signalWake() noexcept;
    int liveFdLocked(const char* operation);
    // One try at sending without waiting: the bytes taken, or 0 and the poll events to wait for.
    std::size_t writeNowLocked(int fd, const void* data, std::size_t length, short& waitEvents);
    [[noreturn]] void throwSslFailure(int sslError, const char* operation);

    const StreamSocketOptions m_options;
    const std::shared_ptr<GatewayNames> m_names;

    std::mutex m_mutex; // guards the members below; never held while waiting
    int m_fd = -1;      // closed by the destructor only, so a waiting thread never sees it reused
    ssl_ctx_st* m_ctx = nullptr;
    ssl_st* m_ssl = nullptr;
    bool m_connectStarted = false;
    bool m_sslBroken = false; // a fatal TLS error happened: no close notification
    bool m_eof = false;
    std::string m_host; // for messages
    std::shared_ptr<const ClientIdentity> m_clientIdentity;
    bool m_clientCertificateRequested = false; // the server asked during the handshake

    std::mutex m_writeMutex; // keeps one writeAll's bytes together
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_cancelled{false};
    int m_wakeFd = -1; // eventfd, signalled by close() and by a cancel

    std::mutex m_cancelMutex; // guards the two below
    CancellationPtr m_cancellation;
    Cancellation::Registration m_cancelRegistration; // reset before m_cancellation goes
};

std::shared_ptr<StreamSocket> makeLinuxStreamSocket(StreamSocketOptions options = {}, AddressResolver resolver = {});
std::shared_ptr<StreamSocket> makeLinuxStreamSocket(StreamSocketOptions options, std::shared_ptr<GatewayNames> names);

} // namespace platform
