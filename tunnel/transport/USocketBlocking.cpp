/*
 * connect takes a supplied or factory-made platform socket, publishes it under m_lock and connects
 * it plain or with TLS. Reads go through isAvailable, which refills the receive buffer only when
 * it is empty, and receive, which copies bytes out of that buffer. Each operation runs inside
 * U_GUARDED with -1 as its fallback. Every platform failure is recorded before it is rethrown.
 * close may run on another thread: it clears the references under the lock and closes an owned
 * socket outside it.
 */
#include "USocketBlocking.h"

#include "IUErrorLog.h"
#include "UGuard.h"

#include <algorithm>
#include <cstring>

namespace {

// This default factory is shared by every instance. The lock lets the host replace it while a
// connect on another thread copies it.
std::mutex g_factoryLock;
USocketBlocking::SocketFactory g_defaultFactory;

// Setting the top bit makes the int negative even for a platform code that lacks that bit. A code
// that already has it is unchanged.
int failureResult(const platform::PlatformException& e)
{
    return static_cast<int>(static_cast<std::uint32_t>(e.code()) | 0x80000000u);
}

} // namespace

void USocketBlocking::setDefaultSocketFactory(SocketFactory factory)
{
    std::lock_guard lock(g_factoryLock);
    g_defaultFactory = std::move(factory);
}

USocketBlocking::SocketFactory USocketBlocking::defaultSocketFactory()
{
    std::lock_guard lock(g_factoryLock);
    return g_defaultFactory;
}

USocketBlocking::USocketBlocking(SocketFactory factory) : m_factory(std::move(factory)) {}

USocketBlocking::~USocketBlocking() { close(); }

int USocketBlocking::shutdown(int) { return 0; }

int USocketBlocking::isConnected() { return m_connected.load() ? 1 : 0; }

int USocketBlocking::setPort(std::uint16_t port)
{
    m_port = port;
    return 0;
}

std::uint16_t USocketBlocking::getPort() { return m_port; }

int USocketBlocking::setHost(const UString& host)
{
    m_host = host;
    return 0;
}

UString USocketBlocking::getHost() { return m_host; }

UString USocketBlocking::getLastErrorText() { return m_errorText; }

void USocketBlocking::setSuppliedSocket(std::shared_ptr<platform::StreamSocket> socket)
{
    std::lock_guard lock(m_lock);
    m_suppliedSocket = std::move(socket);
}

// Stores the cancellation for the next connect and also passes it to a socket already in use. The
// platform call runs after the lock is released. A null cancellation is stored but not passed on.
void USocketBlocking::setCancellation(platform::CancellationPtr cancellation)
{
    std::shared_ptr<platform::StreamSocket> socket;
    {
        std::lock_guard lock(m_lock);
        m_cancellation = cancellation;
        socket = m_socket;
    }
    if (socket && cancellation)
        socket->setCancellation(std::move(cancellation));
}

void USocketBlocking::setClientCertificate(std::optional<platform::ClientCertificate> certificate)
{
    std::lock_guard lock(m_lock);
    m_clientCertificate = std::move(certificate);
}

std::shared_ptr<platform::StreamSocket> USocketBlocking::socketInUse() const { return currentSocket(); }

std::shared_ptr<platform::StreamSocket> USocketBlocking::currentSocket() const
{
    std::lock_guard lock(m_lock);
    return m_socket;
}

// Only the exact Tls11 value selects TLS 1.1; 0, Tls12 and any other number give TLS 1.2.
platform::SocketProtectionLevel USocketBlocking::tlsLevel() const noexcept
{
    // No level chosen yet: the stricter one rather than a plain "upgrade".
    return m_protectionLevel == static_cast<std::uint32_t>(platform::SocketProtectionLevel::Tls11)
               ? platform::SocketProtectionLevel::Tls11
               : platform::SocketProtectionLevel::Tls12;
}

void USocketBlocking::recordPlatformFailure(const platform::PlatformException& e)
{
    m_error = failureResult(e);
    m_errorText = UString(std::u16string_view(e.message()));
}

int USocketBlocking::connect()
{
    // The lock is taken only to snapshot settings and to publish the socket. The slow platform
    // connect runs unlocked, so close can clear m_socket meanwhile.
    return U_GUARDED(u"USocketBlocking::connect()", -1, [&](int& result) {
        std::shared_ptr<platform::StreamSocket> socket;
        platform::CancellationPtr cancellation;
        std::optional<platform::ClientCertificate> certificate;
        {
            std::lock_guard lock(m_lock);
            cancellation = m_cancellation;
            certificate = m_clientCertificate;
            // A second connect while a socket is published fails with -1 and does not replace that
            // socket; close must come first.
            if (m_socket) {
                ULOG(2, u"USocketBlocking::connect()", u"already connected");
                result = -1;
                return;
            }
            socket = m_suppliedSocket;
        }
        // Stale buffered bytes, the end-of-stream flag and the error text from an earlier
        // connection are cleared here.
        m_closed = false;
        m_begin = m_end = 0;
        m_error = 0;
        m_errorText.Empty();

        if (!socket) {
            // The instance's own factory wins. The default is read only now, so a default set
            // after construction still applies.
            const SocketFactory factory = m_factory ? m_factory : defaultSocketFactory();
            if (!factory)
                U_RAISE(u"USocketBlocking::connect()", u"EXCEPTION - %s", u"no stream socket factory");
            socket = factory();
            if (!socket)
                U_RAISE(u"USocketBlocking::connect()", u"EXCEPTION - %s", u"cannot create a stream socket");
            std::lock_guard lock(m_lock);
            m_ownSocket = socket;
        }
        {
            std::lock_guard lock(m_lock);
            // The socket is published before connecting. A close on another thread during the
            // connect then clears it, and the final check detects that.
            m_socket = socket;
        }
        if (cancellation)
            socket->setCancellation(cancellation);

        const platform::HostName host(std::u16string(m_host.view()));
        const UString service = UFormat(u"%u", m_port);
        // TLS is used from the start only if enableTls(true) came first; otherwise the connection
        // starts plain and may be upgraded later.
        const auto level = m_tls.load() ? tlsLevel() : platform::SocketProtectionLevel::PlainSocket;
        try {
            if (certificate)
                socket->setClientCertificate(*certificate);
            socket->connect(host, std::u16string(service.view()), level);
        } catch (const platform::PlatformException& e) {
            // Recording before rethrowing keeps the platform's code and text; U_GUARDED then turns
            // the exception into the result.
            recordPlatformFailure(e);
            throw;
        }

        std::lock_guard lock(m_lock);
        if (m_socket != socket)  // closed by another thread meanwhile
            U_RAISE(u"USocketBlocking::connect()", u"EXCEPTION - %s", u"closed while connecting");
        m_connected = true;
        result = 0;
    });
}

int USocketBlocking::enableTls(bool on)
{
    return U_GUARDED(u"USocketBlocking::enableTls()", -1, [&](int& result) {
        // exchange returns the previous setting, so only a switch from off to on over a live
        // connection upgrades it. Switching off never downgrades a live connection; it only
        // affects the next connect.
        const bool was = m_tls.exchange(on);
        const std::shared_ptr<platform::StreamSocket> socket = currentSocket();
        if (on && !was && m_connected.load() && socket) {
            try {
                socket->upgradeToSsl(tlsLevel(), platform::HostName(std::u16string(m_host.view())));
            } catch (const platform::PlatformException& e) {
                recordPlatformFailure(e);
                throw;
            }
        }
        result = 0;
    });
}

int USocketBlocking::isAvailable(int timeoutMs)
{
    return U_GUARDED(u"USocketBlocking::isAvailable()", -1, [&](int& result) {
        const std::shared_ptr<platform::StreamSocket> socket = currentSocket();
        // Fails with -1 before a connect, and with -2 once m_closed is set by end of stream or by
        // a read failure.
        if (!socket || !m_connected.load())
            U_RAISE(u"USocketBlocking::isAvailable()", u"EXCEPTION - %s", u"m_reader is NULL");
        if (m_closed.load())
            U_RAISE_CODE(-2, u"USocketBlocking::isAvailable()", u"EXCEPTION - %s", u"m_reader is NULL");
        // Buffered bytes are answered without touching the socket. For example, after a 100-byte
        // read of which receive took 30, m_begin is 30 and m_end is 100, so 70 is returned at
        // once.
        if (m_end > m_begin) {
            result = m_end - m_begin;
            return;
        }
        const std::uint32_t wait = timeoutMs < 0 ? kInfinite : static_cast<std::uint32_t>(timeoutMs);
        try {
            // One read of up to 10,240 bytes refills the buffer. A read of 0 bytes marks the
            // stream closed: this call returns 0, and the next one fails with -2.
            if (socket->waitReadable(wait)) {
                const std::size_t n = socket->read(m_buffer.data(), m_buffer.size());
                m_begin = 0;
                m_end = static_cast<int>(n);
                if (n == 0)
                    m_closed = true;
            }
        } catch (const platform::PlatformException& e) {
            // Nothing more will arrive: later reads answer -2 at once instead of waiting again.
            m_closed = true;
            recordPlatformFailure(e);
            throw;
        }
        result = m_end - m_begin;
    });
}

int USocketBlocking::receive(unsigned char* buffer, int capacity)
{
    return U_GUARDED(u"USocketBlocking::receive()", -1, [&](int& result) {
        if (!m_connected.load())
            U_RAISE(u"USocketBlocking::receive()", u"EXCEPTION - %s", u"m_writer is NULL");
        if (!buffer || capacity < 1)
            U_RAISE(u"USocketBlocking::receive()", u"EXCEPTION - %s, %d", u"invalid buffer", capacity);
        // Waits without limit, so receive blocks until bytes arrive, the peer closes, or a close
        // or cancellation wakes the wait. A 0 or negative answer is passed on.
        const int available = isAvailable(-1);
        if (available < 1) {
            result = available;
            return;
        }
        // Copies at most what is buffered. For example, capacity 4096 with 70 bytes buffered
        // copies 70 and empties the buffer, so the next receive reads the socket again.
        const int count = std::min(capacity, available);
        std::memcpy(buffer, m_buffer.data() + m_begin, static_cast<std::size_t>(count));
        m_begin += count;
        result = count;
    });
}

int USocketBlocking::send(const unsigned char* data, int length)
{
    return U_GUARDED(u"USocketBlocking::send()", -1, [&](int& result) {
        const std::shared_ptr<platform::StreamSocket> socket = currentSocket();
        if (!socket || !m_connected.load())
            U_RAISE(u"USocketBlocking::send()", u"EXCEPTION - %s", u"m_writer is NULL");
        // A null pointer is accepted only with length 0, which sends nothing and returns 0.
        if (length < 0 || (!data && length > 0))
            U_RAISE(u"USocketBlocking::send()", u"EXCEPTION - %s, %d", u"invalid buffer", length);
        if (length > 0) {
            try {
                socket->writeAll(data, static_cast<std::size_t>(length));
            } catch (const platform::PlatformException& e) {
                recordPlatformFailure(e);
                throw;
            }
        }
        result = length;
    });
}

int USocketBlocking::sendText(const char* text)
{
    // A null text sends nothing and returns 0; sendLine still sends its LF afterwards.
    if (!text)
        return send(nullptr, 0);
    return send(reinterpret_cast<const unsigned char*>(text), static_cast<int>(std::strlen(text)));
}

int USocketBlocking::sendLine(const char* text)
{
    const int sent = sendText(text);
    if (sent < 0)
        return sent;
    const unsigned char lf = 0x0A;
    const int end = send(&lf, 1);
    // For "abcd" this returns 5. If the LF fails, its error is returned even though the text was
    // already written.
    return end < 0 ? end : sent + end;
}

// m_connected is cleared first so that calls on other threads fail fast. A repeated call finds
// nothing to close and returns 0. Buffered bytes and m_closed remain until the next connect resets
// them.
int USocketBlocking::close()
{
    m_connected = false;
    std::shared_ptr<platform::StreamSocket> own;
    {
        std::lock_guard lock(m_lock);
        m_socket.reset();
        own = std::move(m_ownSocket);
        m_suppliedSocket.reset();
    }
    // Closing wakes a reader blocked in this socket on another thread.
    if (own)
        own->close();
    return 0;
}

std::uint64_t* USocketBlocking::getStatisticsBlock() { return m_statistics; }

// Slot 0 minus slot 1, wrapping modulo 2^64 when slot 1 is larger.
std::uint64_t USocketBlocking::getStatisticsDifference() { return m_statistics[0] - m_statistics[1]; }

int USocketBlocking::resetStatisticsBlock()
{
    std::fill(std::begin(m_statistics), std::end(m_statistics), 0);
    return 0;
}
