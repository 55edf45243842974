/*
 * Implements the handshake channel. setProperties fills the request settings, and Open checks them
 * and runs beginConnection. That method refreshes the session through the event handler, builds
 * the GET, opens the channel below, writes the request and reads the reply header one byte at a
 * time up to the blank line. The status code, the gzip answer and the address headers come from
 * the parsed reply; on failure, an error page already waiting is kept as error text. m_bOpen
 * drives passesThrough, and faceRoutesChanged follows every change to it; Close cancels the
 * attempt first so a blocked wait returns.
 */
#include "UHTTPChannel.h"

#include "FastPPPMode.h"
#include "IUErrorLog.h"
#include "IUEventHandler.h"
#include "UConvert.h"
#include "UEncoding.h"
#include "UGuard.h"
#include "URedact.h"

#include <chrono>
#include <optional>

namespace {

// Used only after a failed handshake, to pick up an error page the gateway may already have sent.
constexpr int kErrorPageWaitMs = 10;

std::uint64_t nowMs()
{
    // steady_clock keeps the reply timeout unaffected by wall-clock changes.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The end of a reply header: an empty line, ended by CR LF or by a bare LF.
bool headerComplete(const std::string& header)
{
    // Called after every byte, so only the tail matters: "...\n\n" and "...\r\n\r\n" both end a
    // header, the latter via the '\r' at n-2 and the '\n' at n-3.
    const std::size_t n = header.size();
    if (n < 2 || header[n - 1] != '\n')
        return false;
    if (header[n - 2] == '\n')
        return true;
    return n >= 3 && header[n - 2] == '\r' && header[n - 3] == '\n';
}

UString latin1(const std::string& bytes)
{
    // Each byte becomes the code point of the same value, so any bytes convert without decoding
    // errors; used for the log line.
    std::u16string text(bytes.size(), u'\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        text[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[i]));
    return UString(std::u16string_view(text));
}

} // namespace

UHTTPChannel::UHTTPChannel(IUChannel* transport) : IUChannelImpl(transport) {}

UHTTPChannel::~UHTTPChannel()
{
    // The channel below is closed only when the handshake had succeeded, and m_bOpen is cleared
    // first so this runs once.
    if (m_bOpen) {
        m_bOpen = 0;
        if (m_iTransport)
            m_iTransport->Close();
    }
}

int UHTTPChannel::Open()
{
    return U_GUARDED(u"UHTTPChannel::Open()", -1, [&](int& result) {
        clearError();
        try {
            if (!m_iTransport)
                U_RAISE(u"UHTTPChannel::Open()", u"EXCEPTION - %s", u"m_iTransport is NULL");
            // Type 2 skips these checks: its request names no host or port, and beginConnection
            // itself rejects an empty session after the event handler has had its turn.
            if (m_tunnelType != 2) {
                if (m_remoteHost.IsEmpty())
                    U_RAISE(u"UHTTPChannel::Open()", u"EXCEPTION - %s", u"server is not specified");
                if (m_remotePort == 0)
                    U_RAISE(u"UHTTPChannel::Open()", u"EXCEPTION - %s", u"port is not specified");
                if (m_sessionId.IsEmpty())
                    U_RAISE(u"UHTTPChannel::Open()", u"EXCEPTION - %s", u"SessionID is not specified");
            }
            // A second Open on an open channel succeeds without reconnecting.
            if (m_bOpen) {
                result = 0;
                return;
            }
            const int r = beginConnection();
            if (r != 0)
                U_RAISE_CODE(r, u"UHTTPChannel::Open()", u"EXCEPTION - %s", u"beginConnection() error");
            // Set only after the full handshake, so bytes never pass through before the reply is
            // checked.
            m_bOpen = 1;
            faceRoutesChanged();  // bytes pass through from now on
            result = 0;
        } catch (...) {
            m_bOpen = 0;
            if (m_iTransport)
                m_iTransport->Close();
            throw;
        }
    });
}

int UHTTPChannel::Close()
{
    cancelAttempt();  // a waiting beginConnection ends at once
    // Cleared before the channel below closes, so the layers above stop passing bytes through it.
    m_bOpen = 0;
    faceRoutesChanged();
    if (m_iTransport)
        m_iTransport->Close();
    return 0;
}

void UHTTPChannel::checkInsertedText(const UString& value, const char16_t* name, bool spaceAllowed) const
{
    // Inserted values must not add lines or words to the request, nor lose bits on the wire.
    for (const char16_t c : value.view()) {
        // Control characters, DEL and anything outside ASCII are refused; CR or LF would start a
        // new header line, and a space would end the request target early.
        if (c < 0x20 || c > 0x7E || (c == 0x20 && !spaceAllowed))
            U_RAISE(u"UHTTPChannel::beginConnection()", u"EXCEPTION - %s, %s", u"invalid character in request", name);
    }
}

std::string UHTTPChannel::buildRequest() const
{
    // Types 0 to 3 pass; only 0 and 2 change the wording, while 1 and 3 share the iSession or
    // tunnel path.
    if (m_tunnelType > 3)
        U_RAISE(u"UHTTPChannel::beginConnection()", u"EXCEPTION - %s, %lu", u"invalid tunnel type", m_tunnelType);

    checkInsertedText(m_sessionId, u"SessionID", false);
    UString text;
    // Three request forms: type 2 uses /myvpn with optional IP and hostname; iSession uses
    // /isession; otherwise /tunnel, e.g. host gw, port 443, session abc gives "GET
    // /tunnel?host=gw&port=443&sess=abc".
    if (m_tunnelType == 2) {
        text = u"GET /myvpn?sess=";
        text += m_sessionId;
        if (!m_clientIPv4.IsEmpty()) {
            checkInsertedText(m_clientIPv4, u"X-VPN-client-IP", false);
            text += u"&IP=";
            text += m_clientIPv4;
        }
        if (!m_workstationHostname.IsEmpty()) {
            checkInsertedText(m_workstationHostname, u"WorkstationHostname", false);
            text += u"&hostname=";
            text += m_workstationHostname;
        }
    } else if (m_useISession) {
        text = u"GET /isession?sess=";
        text += m_sessionId;
    } else {
        checkInsertedText(m_remoteHost, u"RemoteHost", false);
        text = u"GET /tunnel?host=";
        text += m_remoteHost;
        text.AppendFormat(u"&port=%u", m_remotePort);
        text += u"&sess=";
        text += m_sessionId;
    }
    if (m_negotiateCompression)
        text += u"&gzip=yes";
    // The framing choice is sent only for type 2.
    if (m_tunnelType == 2) {
        if (m_fastPPPMode) {
            ULOG(48, u"UHTTPChannel::beginConnection()", u"hdlc_framing=no");
            text += u"&hdlc_framing=no";
        } else {
            ULOG(48, u"UHTTPChannel::beginConnection()", u"hdlc_framing=yes");
            text += u"&hdlc_framing=yes";
        }
    }
    if (m_tunnelType == 0)
        text += u"&apptype=geekster";
    text += u"&ipv4=yes&ipv6=yes";
    if (m_clientKeepAlive)
        text += u"&client_keepalive=yes";
    // Appended after a bare '&'; since '&' and '=' pass the check, it can add several parameters.
    if (!m_params.IsEmpty()) {
        checkInsertedText(m_params, u"Params", false);
        text += u"&";
        text += m_params;
    }
    // The User-Agent is the only inserted value that may contain spaces.
    checkInsertedText(m_userAgent, u"UserAgent", true);
    text += u" HTTP/1.0\r\nUser-Agent: ";
    text += m_userAgent;
    text += u"\r\n";
    if (!m_tunnelHost.IsEmpty()) {
        checkInsertedText(m_tunnelHost, u"TunnelHost", false);
        text += u"Host: ";
        text += m_tunnelHost;
        text += u"\r\n";
    }
    // The empty line ends the request header; no body follows.
    text += u"\r\n";

    // One byte per UTF-16 unit, so the byte count equals the text length.
    std::string bytes(static_cast<std::size_t>(text.GetLength()), '\0');
    for (int i = 0; i < text.GetLength(); ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>(text[i]);  // all checked to be ASCII
    return bytes;
}

void UHTTPChannel::readReplyHeader(std::string& header)
{
    // The timeout covers the whole header from the start of reading, not each byte.
    const std::uint64_t sentAt = nowMs();
    for (;;) {
        if (attemptCancelled())
            U_RAISE(u"UHTTPChannel::beginConnection()", u"EXCEPTION - %s", u"requested to stop. abort");
        // At the limit an incomplete header is returned as it stands.
        if (header.size() >= static_cast<std::size_t>(kReplyHeaderLimit))
            return;  // the parse decides
        for (;;) {
            // Waits in kPollMs slices so that a cancel and the timeout are checked at least that
            // often.
            const int available = m_iTransport->isAvailable(kPollMs);
            if (attemptCancelled())
                U_RAISE(u"UHTTPChannel::beginConnection()", u"EXCEPTION - %s", u"requested to stop. abort");
            if (available > 0)
                break;
            if (available < 0)  // the peer closed or the connection failed: nothing more will come
                U_RAISE(u"UHTTPChannel::beginConnection()", u"EXCEPTION - %s, %d", u"m_iTransport->Read() error",
                        available);
            // The timeout is checked only while nothing is available.
            if (nowMs() - sentAt >= m_responseTimeoutMs)
                U_RAISE(u"UHTTPChannel::beginConnection()", u"EXCEPTION - %s", u"response wait timeout");
        }
        unsigned char byte = 0;
        // Reading one byte at a time leaves every byte after the header unread, for the layers
        // above.
        const int n = m_iTransport->Read(&byte, 1);
        if (n < 1)
            U_RAISE(u"UHTTPChannel::beginConnection()", u"EXCEPTION - %s, %d", u"m_iTransport->Read() error", n);
        header.push_back(static_cast<char>(byte));
        if (headerComplete(header))
            return;
    }
}

int UHTTPChannel::beginConnection()
{
    const int status = U_GUARDED(u"UHTTPChannel::beginConnection()", -1, ([&](int& result) {
        setErrorCode(0);
        if (!m_iTransport)
            U_RAISE(u"UHTTPChannel::beginConnection()", u"EXCEPTION - %s", u"invalid transport");

        // Kept to detect whether the event handler replaced the session.
        const UString previousSession = m_sessionId;
        UString serverUrl;
        if (m_pEventHandler)
            m_pEventHandler->OnEvent(uEventHandlerHttpTunnelRequest, 0, &m_sessionId, &serverUrl, nullptr);
        else
            ULOG(48, u"UHTTPChannel::beginConnection()", u"WARNING: m_pEventHandler is NULL");

        if (m_sessionId.IsEmpty()) {
            setErrorCode(kErrorInvalidSession);
            U_RAISE_CODE(kErrorInvalidSession, u"UHTTPChannel::beginConnection()", u"EXCEPTION - %s",
                         u"invalid session");
        }
        // A new session drops the client IPv4 learned under the old one, so the stale value is not
        // sent as &IP=.
        if (m_sessionId != previousSession)
            m_clientIPv4.Empty();

        // An unparsable URL is only logged; the connection then goes on with the channel below's
        // previous target.
        if (!serverUrl.IsEmpty()) {
            int scheme = 0;
            int port = 0;
            UString host;
            UString path;
            if (parseURL(serverUrl, scheme, host, path, port)) {
                UPropertyList target;
                target.setValue(u"TunnelHost", host);
                target.setValue(u"TunnelPort", UFormat(u"%u", static_cast<std::uint32_t>(port)));
                m_iTransport->setProperties(target);
            } else {
                ULOG(2, u"UHTTPChannel::beginConnection()", u"server URL is not valid");
            }
        }

        // Built before connecting so that a value that cannot be sent fails before anything goes out.
        const std::string request = buildRequest();

        // A cancel that came before Open: nothing is connected.
        if (attemptCancelled())
            U_RAISE(u"UHTTPChannel::beginConnection()", u"EXCEPTION - %s", u"requested to stop. abort");
        // A failed Open that coincides with a cancel is reported as the abort rather than as an
        // open error.
        if (m_iTransport->Open() != 0) {
            if (attemptCancelled())
                U_RAISE(u"UHTTPChannel::beginConnection()", u"EXCEPTION - %s", u"requested to stop. abort");
            U_RAISE(u"UHTTPChannel::beginConnection()", u"EXCEPTION - %s", u"m_iTransport->Open() error");
        }
        if (attemptCancelled())
            U_RAISE(u"UHTTPChannel::beginConnection()", u"EXCEPTION - %s", u"requested to stop. abort");

        const int length = static_cast<int>(request.size());
        const int written =
            m_iTransport->Write(reinterpret_cast<const unsigned char*>(request.data()), 0, length);
        // A short write counts as failure; the request is not resent.
        if (written != length)
            U_RAISE(u"UHTTPChannel::beginConnection()", u"EXCEPTION - %s, %d", u"send request error, count", written);

        std::string header;
        header.reserve(kReplyHeaderLimit);
        readReplyHeader(header);
        // The header is logged only in redacted form.
        ULOG(48, u"UHTTPChannel::beginConnection()", u"find header pos, %d, %s", static_cast<int>(header.size()),
             redactForLog(latin1(header).view()));

        UHTTPResponseHeader reply;
        if (!reply.parse(reinterpret_cast<const unsigned char*>(header.data()), static_cast<int>(header.size())))
            U_RAISE(u"UHTTPChannel::beginConnection()", u"EXCEPTION - %s", u"Could not parse HTTP header");
        const int code = reply.getStatusCode();
        ULOG(48, u"UHTTPChannel::beginConnection()", u"server returned HTTP code, %d", code);

        // 504 maps to the invalid-session code rather than to 504 itself.
        if (code == 504) {
            setErrorCode(kErrorInvalidSession);
            U_RAISE_CODE(kErrorInvalidSession, u"UHTTPChannel::beginConnection()", u"EXCEPTION - %s, %s",
                         u"wrong response HTTP code", reply.getStatusText());
        }
        // Any other status, e.g. 403, becomes the error code as is.
        if (code != 200) {
            setErrorCode(code);
            U_RAISE_CODE(code, u"UHTTPChannel::beginConnection()", u"EXCEPTION - %s, %d", u"wrong response HTTP code",
                         code);
        }

        // Compression stays on only when the gateway answers gzip: yes (trimmed, any case); a
        // missing header turns it off.
        if (m_negotiateCompression) {
            UString gzip;
            if (reply.getHeader(u"gzip", gzip)) {
                gzip.Trim();
                m_negotiateCompression = gzip.CompareNoCase(u"yes") == 0 ? 1 : 0;
            } else {
                m_negotiateCompression = 0;
            }
            ULOG(48, u"UHTTPChannel::beginConnection()", u"httpheader:gzip, %s", gzip);
        }

        const struct {
            const char16_t* name;
            UString* field;
        } addresses[] = {
            {u"X-VPN-client-IP", &m_clientIPv4},
            {u"X-VPN-server-IP", &m_serverIPv4},
            {u"X-VPN-client-IPv6", &m_clientIPv6},
            {u"X-VPN-server-IPv6", &m_serverIPv6},
        };
        // A header that is present overwrites the field; an absent one leaves its earlier value,
        // such as a client IP from the properties.
        for (const auto& address : addresses) {
            UString value;
            if (reply.getHeader(address.name, value)) {
                value.Trim();
                *address.field = value;
            }
        }
        result = 0;
    }));

    // Keep the gateway's error page, when it sent one, for the caller's message.
    if (status < 0 && m_iTransport && m_iTransport->isOpen() && m_iTransport->isAvailable(kErrorPageWaitMs) > 0) {
        // At most kErrorPageLimit bytes in one Read; the rest of the page is ignored, and the
        // bytes are decoded as UTF-8.
        unsigned char page[kErrorPageLimit];
        const int n = m_iTransport->Read(page, kErrorPageLimit);
        if (n > 0)
            setErrorText(
                UString::fromUtf8(std::string_view(reinterpret_cast<const char*>(page), static_cast<std::size_t>(n))));
    }
    return status;
}

int UHTTPChannel::setProperties(UPropertyList& properties)
{
    // Full replace: every setting is read, and a missing key yields an empty value or a default.
    m_remoteHost = properties.getValue(u"RemoteHost");
    // A missing or unusable port gives 0, which Open rejects for tunnel types other than 2.
    m_remotePort = static_cast<std::uint16_t>(properties.getUnsigned(u"RemotePort", 0xFFFF).value_or(0));
    m_tunnelHost = properties.getValue(u"TunnelHost");
    // Only the exact value "Negotiate" enables compression.
    m_negotiateCompression = properties.getValue(u"NegotiateGZIPCompression") == u"Negotiate" ? 1 : 0;
    m_sessionId = properties.getValue(u"SessionID");
    m_userAgent = properties.getValue(u"UserAgent");
    m_clientIPv4 = properties.getValue(u"X-VPN-client-IP");
    m_clientIPv6 = properties.getValue(u"X-VPN-client-IPv6");
    m_workstationHostname = properties.getValue(u"WorkstationHostname");
    m_tunnelType = properties.getUnsigned(u"TunnelTypeInt").value_or(0);
    const std::optional<int> isession = properties.getInt(u"iSessionTunnelType");
    // iSession is used when the key holds a number other than -1.
    m_useISession = isession && *isession != -1 ? 1 : 0;
    m_fastPPPMode = fastPPPMode(properties).value_or(0);
    // Keep-alive requests only for the exact value 1.
    m_clientKeepAlive = properties.getUnsigned(u"TunnelKeepAliveRequests") == 1u;
    m_params = properties.getValue(u"Params");
    ULOG(48, u"UHTTPChannel::setProperties()", u"m_bFastPPPMode = %d", m_fastPPPMode);
    ULOG(48, u"UHTTPChannel::setProperties()", u"m_bUseISession = %d", m_useISession);
    // The same list is passed on to the channel below.
    return m_iTransport ? m_iTransport->setProperties(properties) : 0;
}

int UHTTPChannel::setProperties(UPropertyList& properties, int mode)
{
    // Mode 0 merges: only keys with usable values change a setting; any other mode replaces
    // everything.
    if (mode != 0)
        return setProperties(properties);

    const struct {
        const char16_t* key;
        UString* field;
    } texts[] = {
        {u"SessionID", &m_sessionId},
        {u"Params", &m_params},
        {u"UserAgent", &m_userAgent},
        {u"RemoteHost", &m_remoteHost},
        {u"WorkstationHostname", &m_workstationHostname},
        {u"TunnelHost", &m_tunnelHost},
        {u"X-VPN-client-IP", &m_clientIPv4},
        {u"X-VPN-client-IPv6", &m_clientIPv6},
    };
    for (const auto& text : texts) {
        UString value = properties.getValue(text.key);
        if (!value.IsEmpty())
            *text.field = value;
    }
    // "-1", like any other value that is not a number from 0 up, leaves the setting.
    if (const std::optional<std::uint32_t> type = properties.getUnsigned(u"TunnelTypeInt"))
        m_tunnelType = *type;
    if (const std::optional<int> fast = fastPPPMode(properties))
        m_fastPPPMode = *fast;
    // A missing or zero port leaves the current one.
    if (const std::uint32_t port = properties.getUnsigned(u"RemotePort", 0xFFFF).value_or(0); port != 0)
        m_remotePort = static_cast<std::uint16_t>(port);
    const UString compression = properties.getValue(u"NegotiateGZIPCompression");
    // Any value other than these two leaves compression unchanged.
    if (compression == u"Negotiate")
        m_negotiateCompression = 1;
    else if (compression == u"Disabled")
        m_negotiateCompression = 0;

    // The keep-alive setting is written back into the list before it is forwarded, so the channel
    // below and the caller both see it.
    properties.setValue(u"TunnelKeepAliveRequests", UFormat(u"%d", m_clientKeepAlive ? 1 : 0));
    return m_iTransport ? m_iTransport->setProperties(properties, 0) : 0;
}

int UHTTPChannel::getProperties(UPropertyList& properties)
{
    // The channel below fills the list first, so this channel's values win on shared keys.
    const int result = m_iTransport ? m_iTransport->getProperties(properties) : 0;
    properties.setValue(u"Params", m_params);
    properties.setValue(u"TunnelTypeInt", UFormat(u"%d", static_cast<int>(m_tunnelType)));
    properties.setValue(u"X-VPN-client-IP", m_clientIPv4);
    properties.setValue(u"X-VPN-server-IP", m_serverIPv4);
    properties.setValue(u"X-VPN-client-IPv6", m_clientIPv6);
    properties.setValue(u"X-VPN-server-IPv6", m_serverIPv6);
    properties.setValue(u"SessionID", m_sessionId);
    properties.setValue(u"TunnelKeepAliveRequests", UFormat(u"%d", m_clientKeepAlive ? 1 : 0));
    // After a handshake this reflects the gateway's answer, not only the requested setting.
    properties.setValue(u"NegotiateGZIPCompression", m_negotiateCompression ? u"Enabled" : u"Disabled");
    return result;
}
