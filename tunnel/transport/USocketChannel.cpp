/*
 * setProperties picks the target host and port. Open connects through the USocketBlocking and
 * retries while the event handler keeps supplying addresses. Read, Write and isAvailable forward
 * to the socket and count bytes. Errors set by this channel take precedence over the socket's
 * platform failure in getLastError and getLastErrorText.
 */
#include "USocketChannel.h"

#include "IUErrorLog.h"
#include "IUEventHandler.h"
#include "UConvert.h"
#include "UGuard.h"

namespace {

// 0 when missing or not a 16-bit number.
std::uint16_t portValue(const UPropertyList& properties, std::u16string_view key)
{
    return static_cast<std::uint16_t>(properties.getUnsigned(key, 0xFFFF).value_or(0));
}

} // namespace

USocketChannel::USocketChannel(USocketBlocking* socket) : IUChannelImpl(nullptr), m_pSocket(socket) {}

USocketChannel::~USocketChannel() { m_pSocket = nullptr; }

int USocketChannel::Open()
{
    // Each pass of the loop is one connect attempt. attempt counts from 0 and is handed to the
    // handler so it can offer a different address each time.
    for (int attempt = 0;; ++attempt) {
        UString address = m_targetHost;
        int resolution = kEventNotHandled;
        bool alreadyOpen = false;
        const int status = U_GUARDED(u"USocketChannel::Open()", -1, [&](int& result) {
            if (m_serverMode)
                U_RAISE(u"USocketChannel::Open()", u"EXCEPTION - %s",
                        u"USocketChannel::Open() - server mode is not supported\n");
            if (!m_pSocket)
                U_RAISE(u"USocketChannel::Open()", u"EXCEPTION - %s", u"m_pSocket is NULL");
            // isOpen also drops m_bOpen once the socket is no longer connected, so a stale channel
            // connects again here instead of returning 0 at once.
            if (isOpen()) {
                ULOG(2, u"USocketChannel::Open()", u"already opened");
                alreadyOpen = true;
                result = 0;
                return;
            }
            clearError();
            // A cancelled attempt connects nowhere, and tries no further address.
            m_pSocket->setCancellation(getCancellation());
            if (attemptCancelled())
                U_RAISE(u"USocketChannel::Open()", u"EXCEPTION - %s", u"requested to stop. abort");

            // The handler may rewrite address. kEventHandled uses the rewritten value and
            // kEventNotHandled falls back to m_targetHost. Any other answer is a failed name
            // resolution, and no further attempt follows.
            if (m_pEventHandler)
                resolution = m_pEventHandler->OnEvent(uEventHandlerResolveHostName, attempt, &address, nullptr,
                                                      &m_targetHost);
            if (resolution == kEventHandled) {
                m_pSocket->setHost(address);
            } else if (resolution == kEventNotHandled) {
                address = m_targetHost;
                m_pSocket->setHost(m_targetHost);
            } else {
                setError(kErrorHostNotFound, u"No such host is known.");
                U_RAISE(u"USocketChannel::Open()", u"EXCEPTION - %s", u"name resolution failed");
            }

            // Any nonzero result, including -1 for a socket already in use, is reported as
            // unreachable. This channel's code and text then shadow the socket's platform failure.
            if (m_pSocket->connect() != 0) {
                setError(kErrorLocationUnreachable, u"The network location cannot be reached.");
                U_RAISE(u"USocketChannel::Open()", u"EXCEPTION - %s", u"connect failed");
            }

            if (m_pEventHandler)
                m_pEventHandler->OnEvent(uEventHandlerConnected, 0, &address, nullptr, &m_targetHost);
            m_bOpen = 1;
            result = 0;
        });
        if (alreadyOpen)
            return 0;

        // Closing after a failure clears the published socket, so the next attempt's connect does
        // not fail as already connected.
        if (status != 0) {
            if (m_pSocket)
                m_pSocket->close();
            m_bOpen = 0;
            ULOG(2, u"USocketChannel::Open()", u"%s",
                 UString(u"Failed to open socket channel to %1").arg(address));
        }
        // A retry happens only after a failure with a handler-supplied address that was not
        // cancelled. With no handler, for example, the first failure is returned at once.
        if (status == 0 || resolution != kEventHandled || attemptCancelled())
            return status;
        // With kMaxAttempts at 64, attempts 0 to 63 run and the last failure is returned.
        if (attempt + 1 >= kMaxAttempts) {
            ULOG(2, u"USocketChannel::Open()", u"no more attempts, %d", kMaxAttempts);
            return status;
        }
        ULOG(48, u"USocketChannel::Open()", u"Retry with next IP address");
    }
}

int USocketChannel::Close()
{
    // Ends a connect or TLS handshake in progress on another thread.
    cancelAttempt();
    if (m_bOpen) {
        if (m_pSocket)
            m_pSocket->close();
        m_bOpen = 0;
    }
    return 0;
}

int USocketChannel::isOpen()
{
    // The flag is checked against the socket on each call, so it falls to 0 once the socket has
    // been closed.
    if (m_bOpen)
        m_bOpen = m_pSocket && m_pSocket->isConnected() ? 1 : 0;
    return m_bOpen;
}

int USocketChannel::Read(unsigned char* data, int length)
{
    if (!m_pSocket)
        return -1;
    const int n = m_pSocket->receive(data, length);
    // -2 is the socket's end-of-stream answer. Only non-negative counts are added to m_received.
    if (n == -2)
        ULOG(48, u"USocketChannel::Read()", u"connection shut down");
    else if (n < 0)
        ULOG(48, u"USocketChannel::Read()", u"read error, %d", n);
    else
        m_received += static_cast<std::uint64_t>(n);
    return n;
}

int USocketChannel::Write(const unsigned char* data, int offset, int length)
{
    if (!m_pSocket)
        return -1;
    // The offset is applied here, so the socket sees data + offset. A null data pointer stays
    // null, which the socket accepts only with length 0.
    const int n = m_pSocket->send(data ? data + offset : nullptr, length);
    if (n >= 0)
        m_sent += static_cast<std::uint64_t>(n);
    return n;
}

int USocketChannel::Shutdown(int how) { return m_pSocket ? m_pSocket->shutdown(how) : 0; }

int USocketChannel::isConnected() { return m_pSocket ? m_pSocket->isConnected() : 0; }

int USocketChannel::isAvailable(int timeoutMs)
{
    if (!m_pSocket) {
        ULOG(48, u"USocketChannel::isAvailable()", u"no m_pSocket");
        return -1;
    }
    return m_pSocket->isAvailable(timeoutMs);
}

int USocketChannel::getLastError()
{
    if (const int code = errorCode(); code != 0)
        return code;
    // This is the socket's last recorded platform failure; its connect resets it to 0.
    return m_pSocket ? m_pSocket->m_error : 0;
}

UString USocketChannel::getLastErrorText()
{
    if (errorCode() != 0)
        return errorText();
    return m_pSocket ? m_pSocket->getLastErrorText() : UString();
}

// The protection level is set before TLS is switched on, so an upgrade in the same call uses it. A
// value of 1 means TLS 1.2 and any other value means TLS 1.1. Mode 1 also applies host and port; a
// TLS failure takes precedence over that result.
int USocketChannel::setProperties(UPropertyList& properties, int mode)
{
    int result = 0;
    if (m_pSocket) {
        if (properties.contains(u"TunnelTransportEnableTls12Int")) {
            const int tls12 = properties.getInt(u"TunnelTransportEnableTls12Int", 1);
            using platform::SocketProtectionLevel;
            const auto level = tls12 == 1 ? SocketProtectionLevel::Tls12 : SocketProtectionLevel::Tls11;
            m_pSocket->setProtectionLevel(static_cast<std::uint32_t>(level));
        }
        if (properties.contains(u"TunnelTransportEnableSSLInt")) {
            const int ssl = properties.getInt(u"TunnelTransportEnableSSLInt", 0);
            // A failed upgrade is reported, not swallowed: the stream is unusable after it.
            result = m_pSocket->enableTls(ssl == 1);
        }
    }
    if (mode == 1) {
        const int applied = setProperties(properties);
        return result != 0 ? result : applied;
    }
    return result;
}

int USocketChannel::setProperties(UPropertyList& properties)
{
    if (!m_pSocket) {
        ULOG(2, u"USocketChannel::setProperties()", u"Invalid socket");
        return -1;
    }
    const UString proxyHost = properties.getValue(u"ProxyHost");
    const std::uint16_t proxyPort = portValue(properties, u"ProxyPort");
    // The proxy replaces the tunnel target only when both its host and a nonzero port are given. A
    // proxy host with port 0 falls back to TunnelHost and TunnelPort.
    if (!proxyHost.IsEmpty() && proxyPort != 0) {
        m_targetHost = proxyHost;
        m_pSocket->setPort(proxyPort);
    } else {
        m_targetHost = properties.getValue(u"TunnelHost");
        m_pSocket->setPort(portValue(properties, u"TunnelPort"));
    }
    return 0;
}

int USocketChannel::getProperties(UPropertyList& properties)
{
    properties.setValue(u"TunnelHost", m_targetHost);
    // Reports m_targetHost, which is the proxy host when one was chosen.
    properties.setValue(u"TunnelPort", UFormat(u"%u", m_pSocket ? m_pSocket->getPort() : 0));
    properties.setValue(u"TunnelTransportProto", u"TCP");
    return 0;
}

void USocketChannel::setCancellation(platform::CancellationPtr cancellation)
{
    IUChannelImpl::setCancellation(std::move(cancellation));
    // The value is read back from the base class so the socket gets exactly what the base now
    // holds.
    if (m_pSocket)
        m_pSocket->setCancellation(getCancellation());
}

void USocketChannel::setTransport(IUChannel*)
{
    U_RAISE(u"USocketChannel::setTransport()", u"EXCEPTION - %s", u"operation is not supported");
}
