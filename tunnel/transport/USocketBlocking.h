#pragma once
// A blocking byte-stream socket over the platform stream socket. Reads are served from a receive
// buffer of 10,240 bytes that is refilled only when it is empty; every wait happens in the kernel
// (StreamSocket::waitReadable), never in a polling loop.
//
// Threads: one thread drives the socket; close() may come from any other thread and wakes a
// waiting reader (an owned socket is closed at once; a supplied one is only released). The
// cancellation given with setCancellation goes to the platform socket at connect, so cancelling
// it ends a connect, a TLS upgrade or a wait for data at once, from any thread.
//
// Results follow the failure convention: -1 for a failure of this class, -2 once the peer has
// closed the connection, a platform HRESULT (negative) for a failure of the platform socket. The
// platform's message of the last such failure is kept in m_errorText (and its code in m_error) so
// a caller can show why a connect or TLS handshake failed.

#include "IAutoRef.h"
#include "UObject.h"
#include "platform/StreamSocket.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class USocketBlocking : public UObject, public IAutoRef<USocketBlocking> {
public:
    // Makes a new, unconnected platform socket.
    using SocketFactory = std::function<std::shared_ptr<platform::StreamSocket>()>;

    static constexpr int kReceiveBufferSize = 10240;
    static constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;

    // The factory used by sockets constructed without one (the host and the tests set it; the
    // core cannot name the platform's implementation).
    static void setDefaultSocketFactory(SocketFactory factory);
    static SocketFactory defaultSocketFactory();

    // An empty factory means the default factory at the time of connect.
    explicit USocketBlocking(SocketFactory factory = {});
    ~USocketBlocking() override;
    USocketBlocking(const USocketBlocking&) = delete;
    USocketBlocking& operator=(const USocketBlocking&) = delete;

    // Ignored; answers 0.
    virtual int shutdown(int how);
    // Bytes ready to read now, 0 on time-out, negative on error (-2: the peer closed). A
    // negative time-out waits without limit.
    virtual int isAvailable(int timeoutMs);
    virtual int isConnected();
    virtual int setPort(std::uint16_t port);
    virtual std::uint16_t getPort();
    virtual int setHost(const UString& host);
    virtual UString getHost();
    // 0 on success, -1 when a socket is already in use, the platform's HRESULT on its failure.
    virtual int connect();
    // length on success, negative on error.
    virtual int send(const unsigned char* data, int length);
    // 1..capacity bytes, or the 0 or negative result of isAvailable.
    virtual int receive(unsigned char* buffer, int capacity);
    virtual int close();
    // The platform message of the last platform failure; empty when none.
    virtual UString getLastErrorText();
    // Sends the bytes of a zero-terminated text without the terminator; sendLine adds one LF.
    virtual int sendText(const char* text);
    virtual int sendLine(const char* text);
    // A block of four 64-bit statistics values that this class never advances.
    virtual std::uint64_t* getStatisticsBlock();
    virtual std::uint64_t getStatisticsDifference();
    virtual int resetStatisticsBlock();

    // TLS wanted. On a live plain connection switching it on upgrades the connection in place;
    // before a connection it only decides whether connect runs TLS. 0, or the upgrade's failure.
    int enableTls(bool on);
    bool isTlsEnabled() const noexcept { return m_tls.load(); }

    // The platform protection level (7 TLS 1.1, 8 TLS 1.2); 0 until set.
    void setProtectionLevel(std::uint32_t level) noexcept { m_protectionLevel = level; }
    std::uint32_t getProtectionLevel() const noexcept { return m_protectionLevel; }

    // The connect attempt this socket serves; handed to the platform socket at connect.
    void setCancellation(platform::CancellationPtr cancellation);

    // The client certificate the TLS handshake presents when the server asks for one; nullopt for
    // none. Handed to the platform socket at each connect, before it connects, so a certificate
    // that cannot be loaded fails that connect with the platform's code and message.
    void setClientCertificate(std::optional<platform::ClientCertificate> certificate);

    // A socket from outside (the host's outer transport), used by the next connect instead of a
    // new one. Released, not closed, by close().
    void setSuppliedSocket(std::shared_ptr<platform::StreamSocket> socket);
    // The socket in use, or null.
    std::shared_ptr<platform::StreamSocket> socketInUse() const;
    // Bytes already taken from the platform socket and not yet handed out. Whoever reads the
    // platform socket directly afterwards must take these first (receive) or they are lost.
    int bufferedCount() const noexcept { return m_end - m_begin; }

private:
    std::shared_ptr<platform::StreamSocket> currentSocket() const;
    platform::SocketProtectionLevel tlsLevel() const noexcept;
    void recordPlatformFailure(const platform::PlatformException& e);

    SocketFactory m_factory;
    std::uint16_t m_port = 0;
    UString m_host;
    std::atomic<bool> m_connected{false};
    std::atomic<bool> m_closed{false};
    std::atomic<bool> m_tls{false};
    std::uint32_t m_protectionLevel = 0;

    // Guards the three socket references, the cancellation and the certificate; never held while
    // waiting.
    mutable std::mutex m_lock;
    std::shared_ptr<platform::StreamSocket> m_socket;
    std::shared_ptr<platform::StreamSocket> m_ownSocket;
    std::shared_ptr<platform::StreamSocket> m_suppliedSocket;
    platform::CancellationPtr m_cancellation;
    std::optional<platform::ClientCertificate> m_clientCertificate;

    // Received bytes not yet handed out: [m_begin, m_end). Used by the reading thread only.
    std::array<unsigned char, kReceiveBufferSize> m_buffer{};
    int m_begin = 0;
    int m_end = 0;

    std::uint64_t m_statistics[4] = {};
};
