#pragma once
// The platform's stream socket: one TCP connection and, once upgraded, its TLS session.
// The plug-in drives it during the tunnel handshake and the host during the data phase, so it is
// shared (std::shared_ptr). Every failure throws platform::PlatformException with a code from
// platform/ErrorCodes.h and an English message naming the cause.

#include "platform/Cancellation.h"
#include "platform/Certificate.h"
#include "platform/HostName.h"
#include "platform/PlatformException.h"
#include "platform/ProxySettings.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace platform {

// The numbers are those of the Windows protection levels (the socket channel selects 8 or 7).
enum class SocketProtectionLevel : int {
    PlainSocket = 0,
    // TLS 1.1 or newer. The TLS library's security level still applies: with the defaults of
    // OpenSSL 3 a TLS 1.1 handshake is refused, so this behaves like Tls12 unless the system
    // policy lowers that level.
    Tls11 = 7,
    // TLS 1.2 or TLS 1.3, whichever the server prefers; nothing older.
    Tls12 = 8,
};

struct TlsSettings {
    // PEM file with CA certificates trusted in addition to the system store; empty for none.
    std::string extraCaFile;
    // Accept any server certificate. Only for tests that need it; never a default.
    bool disableVerification = false;
};

struct StreamSocketOptions {
    TlsSettings tls;
    // The proxy to tunnel through (HTTP CONNECT); direct when not enabled.
    ProxySettings proxy;
    // Connect to this address (an IP literal or a host name) instead of resolving the host given
    // to connect(); that host stays the name for SNI and certificate checks. Empty: resolve it.
    std::string connectAddress;
    // Limit for the TCP connect to each resolved address.
    std::uint32_t connectTimeoutMs = 20000;
    // Limit for one TLS handshake.
    std::uint32_t handshakeTimeoutMs = 30000;
    // Firewall mark (SO_MARK) set on the connection before it connects; 0: none. A host routes
    // its marked outer connections around its own tunnel.
    std::uint32_t fwmark = 0;
};

// Threads: one thread may read (waitReadable, read) while another writes, and any thread may call
// close() or cancel the socket's cancellation at any time; connect and upgradeToSsl must not
// overlap other operations.
class StreamSocket {
public:
    static constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

    virtual ~StreamSocket() = default;

    // The connect attempt this socket belongs to. Once it is cancelled every wait of the socket
    // (name resolution, TCP connect, TLS handshake, waitReadable, read, write) ends at once with
    // HR_OPERATION_ABORTED, also one already running on another thread, and the socket stays
    // unusable, as after close(). Set before connect; a later call replaces it.
    virtual void setCancellation(CancellationPtr cancellation) = 0;

    // The certificate and key presented when the server asks for one in the TLS handshake; set
    // before connect (or before upgradeToSsl), a later call replaces it. Both are read and checked
    // at once: an unreadable file, a key that does not belong to the certificate, or an encrypted
    // key without its keyPassword throws PlatformException (SEC_E_NO_CREDENTIALS_HR) naming the
    // file and the cause. A server that refuses the certificate, or asks for one when none is set,
    // fails the handshake (or, with TLS 1.3, the first read) with HR_CLIENT_CERT_REQUIRED.
    virtual void setClientCertificate(const ClientCertificate& certificate) = 0;

    // Resolves host and service (a port number or service name) and connects to each address in
    // the resolver's order, IPv6 and IPv4, until one answers; then runs the TLS handshake unless
    // level is PlainSocket. A socket connects once: a second connect, or one after close, throws.
    virtual void connect(const HostName& host, const std::u16string& service, SocketProtectionLevel level) = 0;

    // Turns the live plain connection into TLS in place. host is the name sent as SNI and checked
    // against the server certificate (an IP literal is checked against the IP addresses in it).
    virtual void upgradeToSsl(SocketProtectionLevel level, const HostName& host) = 0;

    // Waits in the kernel until read would not block (data, or the peer closed) and returns true;
    // false when timeoutMs passed first (kInfinite waits without limit). close() from another
    // thread ends the wait with an HR_OPERATION_ABORTED exception.
    virtual bool waitReadable(std::uint32_t timeoutMs) = 0;

    // Copies at least one and at most capacity bytes that have arrived, waiting for the first
    // one; 0 means the peer closed the connection. capacity must not be 0.
    virtual std::size_t read(void* buffer, std::size_t capacity) = 0;

    // Sends all length bytes, waiting while the network is busy. Concurrent writers are
    // serialised, so one call's bytes are never interleaved with another's.
    virtual void writeAll(const void* data, std::size_t length) = 0;

    // Sends what the connection takes now, without waiting, and returns how many bytes that was;
    // 0: none now, call again once nativeHandle() is writable. A TLS record once begun must be
    // finished, so until the bytes of a call are all taken, each later write starts with those
    // not yet taken. Sockets without a descriptor to wait on send everything, waiting.
    virtual std::size_t writeSome(const void* data, std::size_t length)
    {
        writeAll(data, length);
        return length;
    }

    // Ends the connection (sending a TLS close notification when it can) and wakes every thread
    // blocked in this socket. Safe to call from any thread, more than once.
    virtual void close() noexcept = 0;

    // The connected descriptor, for a host that waits on it in its own poll or epoll set and then
    // drains the socket with waitReadable(0) and read() (bytes already decrypted and buffered count
    // as readable there); -1 when the socket has none.
    virtual int nativeHandle() { return -1; }
};

} // namespace platform
