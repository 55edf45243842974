/*
 * Holds everything about one VPN channel: the settings read from the profile's custom XML, the
 * saved-session record written and read back as XML, the socket and channel chain of a running
 * tunnel, and the state of the current connect attempt. parseCustomXML applies the known children
 * of orv-vpn-conf through a table of setters and logs any unknown ones. writeSessionData and
 * readSessionData carry the id, server name, session and addresses through one record.
 * resetSessionInfo drops the chain before its transports and clears the session fields. Attempt
 * state sits under m_attemptMutex: beginAttempt creates a fresh Cancellation, cancelAttempt fires
 * it only while connecting, and newStackCancellation ties a stack-level Cancellation to it.
 */
#include "tunnelContext.h"

#include "IUErrorLog.h"
#include "UChannelChain.h"
#include "UConvert.h"
#include "UPacketMemoryBufChannel.h"
#include "USocketBlocking.h"
#include "USocketChannel.h"
#include "platform/StreamSocket.h"
#include "platform/TextUtf.h"
#include "platform/XmlDocument.h"

#include <array>
#include <limits>

namespace OrvVpnPluginAppBg {

namespace {

// Log source name for every line parseCustomXML writes.
constexpr const char16_t* kParseCustomXml = u"tunnelContext::parseCustomXML";

bool toFlag(const UString& text, bool current)
{
    // The current value becomes toBool's fallback, so a text it cannot read leaves the flag
    // unchanged.
    return toBool(text, current ? 1 : 0) != 0;
}

// Channel ids are written as unsigned 64-bit decimals, so they are read back the same way; any
// other text keeps the signed reading, which gives -1 (all ones) for a text that is no number.
std::uint64_t readChannelId(const UString& text)
{
    UString trimmed = text;
    trimmed.Trim();
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    // An empty or all-blank text counts as no number.
    bool digits = !trimmed.IsEmpty();
    for (char16_t c : trimmed.view()) {
        // The overflow test runs before the multiply. For example, "18446744073709551615" is read
        // whole, while "18446744073709551616" fails at its last digit, since 1844674407370955161
        // exceeds (max-6)/10 = 1844674407370955160.
        if (c < u'0' || c > u'9' || value > (kMax - (c - u'0')) / 10) {
            digits = false;
            break;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - u'0');
    }
    if (digits)
        return value;
    // Text with a sign, an inner space or more than 64 bits lands here, and toInt's result is
    // sign-extended before being reinterpreted as unsigned.
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(toInt(text, -1)));
}

void setLogLevel(int level)
{
    // When no error log is current, the requested level is ignored.
    if (IUErrorLog* log = currentErrorLog())
        log->setLevel(level);
}

} // namespace

tunnelContext::tunnelContext() = default;

tunnelContext::~tunnelContext()
{
    // Destruction goes through the same ordered teardown as a reset, so the chain is gone before
    // its transports.
    resetSessionInfo();
}

void tunnelContext::parseCustomXML(const UString& customXml)
{
    std::unique_ptr<platform::XmlDocument> document = platform::createXmlDocument();
    document->loadXml(customXml.view());
    std::unique_ptr<platform::XmlElement> config = document->firstElementByName(u"orv-vpn-conf");
    // A text with no orv-vpn-conf element leaves every setting at its current value.
    if (!config) {
        ULOG(2, kParseCustomXml, u"%s, %s",
             u"Configuration warning: customXML is empty or invalid, use default settings", customXml);
        return;
    }

    struct Setting {
        const char16_t* node;
        const char16_t* logText;
        void (*apply)(tunnelContext&, const UString&);
    };
    // Each setter falls back to the field's current value, so an unreadable value changes nothing;
    // log-level is the exception and maps default or minimum to 31, info to 63 and debug to 95.
    static constexpr std::array<Setting, 8> kSettings{{
        {u"port", u"found 'port' parameter",
         [](tunnelContext& c, const UString& v) { c.m_port = IntToUSHORT(toInt(v, c.m_port)); }},
        {u"ssl-encryption", u"found 'ssl-encryption' parameter",
         [](tunnelContext& c, const UString& v) { c.m_sslEncryption = toFlag(v, c.m_sslEncryption); }},
        {u"tls1.2", u"found 'tls1.2' parameter",
         [](tunnelContext& c, const UString& v) { c.m_tls12 = toFlag(v, c.m_tls12); }},
        {u"landing-uri", u"found 'landing-uri' parameter",
         [](tunnelContext& c, const UString& v) {
             UString uri = v;
             uri.Trim();
             // For example, "portal" becomes "/portal" and "/portal" stays as it is. An empty
             // value stays empty, so getServerUrl ends at the port.
             c.m_landingUri = uri.IsEmpty() || uri[0] == u'/' ? uri : UString(u"/") + uri.view();
         }},
        {u"authenticate-retries", u"found 'authenticate-retries' parameter",
         [](tunnelContext& c, const UString& v) {
             c.m_authenticateRetries = IntToUSHORT(toInt(v, static_cast<int>(c.m_authenticateRetries)));
         }},
        {u"optimize-for-low-cost-network", u"found 'optimize-for-low-cost-network' parameter",
         [](tunnelContext& c, const UString& v) {
             c.m_optimizeForLowCostNetwork = toFlag(v, c.m_optimizeForLowCostNetwork);
         }},
        {u"single-sign-on-credential", u"found 'single-sign-on-credential' parameter",
         [](tunnelContext& c, const UString& v) { c.m_singleSignOn = toFlag(v, c.m_singleSignOn); }},
        {u"log-level", u"found 'log-level' parameter",
         [](tunnelContext&, const UString& v) {
             if (equalsNoCase(v.view(), u"default") || equalsNoCase(v.view(), u"minimum"))
                 setLogLevel(31);
             else if (equalsNoCase(v.view(), u"info"))
                 setLogLevel(63);
             else if (equalsNoCase(v.view(), u"debug"))
                 setLogLevel(95);
             else
                 ULOG(2, kParseCustomXml, u"%s, %s",
                      u"Configuration warning: unknown log-level value(the expected values are 'default', "
                      u"'minimum', 'info' or 'debug')",
                      v);
         }},
    }};

    // Children are applied in document order, so a repeated setting keeps its last value.
    for (const std::unique_ptr<platform::XmlElement>& node : config->children()) {
        const UString name(node->name());
        const Setting* setting = nullptr;
        // The search does not stop at a match, but the table's names are distinct, so at most one
        // entry matches.
        for (const Setting& candidate : kSettings)
            if (name == candidate.node)
                setting = &candidate;
        if (setting) {
            const UString value(node->innerText());
            ULOG(48, kParseCustomXml, u"%s, %s", setting->logText, value);
            setting->apply(*this, value);
        } else if (name == u"client-certificate") {
            for (const std::unique_ptr<platform::XmlElement>& child : node->children()) {
                const UString childName(child->name());
                if (childName == u"issuer") {
                    const UString issuer(child->innerText());
                    ULOG(48, kParseCustomXml, u"%s, %s", u"found 'issuer' parameter", issuer);
                    m_issuer = issuer;
                } else {
                    ULOG(2, kParseCustomXml, u"%s, %s", u"Configuration warning: unknown node", childName);
                }
            }
        } else {
            ULOG(2, kParseCustomXml, u"%s, %s", u"Configuration warning: unknown node", name);
        }
    }
}

// Only &, < and > are replaced, because every value goes into element text and never into an
// attribute. For example, "a&b" is written as "a&amp;b".
UString tunnelContext::xmlEscape(const UString& text)
{
    UString out;
    for (char16_t c : text.view()) {
        switch (c) {
        case u'&': out += u"&amp;"; break;
        case u'<': out += u"&lt;"; break;
        case u'>': out += u"&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// The id is written unescaped as an unsigned decimal, which is the form readChannelId reads back
// first.
UString tunnelContext::writeSessionData() const
{
    // Escaped so that any value reads back as itself; ordinary values are written unchanged.
    return UFormat(u"<session-data><id>%I64u</id><server-name>%s</server-name><session>%s</session>"
                   u"<ipv4-address>%s</ipv4-address><ipv6-address>%s</ipv6-address></session-data>",
                   m_channelId, xmlEscape(m_serverName), xmlEscape(m_sessionId), xmlEscape(m_ipv4Address),
                   xmlEscape(m_ipv6Address));
}

void tunnelContext::readSessionData(const UString& record)
{
    // A context loaded from a saved session is never a first attempt, whatever the record holds.
    m_firstConnectAttempt = false;

    std::unique_ptr<platform::XmlDocument> document = platform::createXmlDocument();
    document->loadXml(record.view());
    std::unique_ptr<platform::XmlElement> data = document->firstElementByName(u"session-data");
    // A record with no session-data element still clears m_firstConnectAttempt and leaves every
    // other field as it was.
    if (!data)
        return;
    // Unknown children are skipped, and a child that is missing keeps the field's earlier value.
    for (const std::unique_ptr<platform::XmlElement>& node : data->children()) {
        const UString name(node->name());
        if (name == u"id")
            m_channelId = readChannelId(UString(node->innerText()));
        else if (name == u"server-name")
            m_serverName = node->innerText();
        else if (name == u"session")
            m_sessionId = node->innerText();
        else if (name == u"ipv4-address")
            m_ipv4Address = node->innerText();
        else if (name == u"ipv6-address")
            m_ipv6Address = node->innerText();
    }
}

void tunnelContext::resetSessionInfo() noexcept
{
    ULOG(48, u"tunnelContext::resetSessionInfo", u"ENTER");
    // The chain's channels close their transports when destroyed, so the chain goes first and
    // the transports below it after.
    m_topChannel = nullptr;
    m_pppChannel = nullptr;
    m_bottomChannel = nullptr;
    m_chain.reset();
    m_packetChannel.reset();
    m_socketChannel.reset();
    m_socketBlocking.reset();
    m_socket.reset();
    m_stackLink.reset();

    m_serverName.Empty();
    // Addresses, MRUs, frame size and MTU go back to empty or 0, so nothing from the last tunnel
    // carries into the next one.
    m_disconnected = true;
    m_clientCertificate.reset();
    m_sessionId.Empty();
    m_ipv4Enabled = false;
    m_ipv6Enabled = false;
    m_ipv4Address.Empty();
    m_ipv6Address.Empty();
    m_localMru = 0;
    m_peerMru = 0;
    m_maxFrameSize = 0;
    m_mtu = 0;
    ULOG(48, u"tunnelContext::resetSessionInfo", u"EXIT");
}

platform::CancellationPtr tunnelContext::beginAttempt()
{
    std::lock_guard lock(m_attemptMutex);
    // Each attempt gets a new Cancellation, so a cancel of an earlier attempt cannot reach this
    // one; the request flag is cleared together with it.
    m_attempt = std::make_shared<platform::Cancellation>();
    m_connecting = true;
    m_cancelRequested = false;
    return m_attempt;
}

void tunnelContext::endAttempt() noexcept
{
    std::lock_guard lock(m_attemptMutex);
    // m_attempt is kept, so attempt() still returns it afterwards, but cancelAttempt no longer
    // acts on it.
    m_connecting = false;
}

platform::CancellationPtr tunnelContext::attempt()
{
    std::lock_guard lock(m_attemptMutex);
    return m_attempt;
}

void tunnelContext::cancelAttempt() noexcept
{
    std::lock_guard lock(m_attemptMutex);
    // A cancel that arrives outside beginAttempt..endAttempt is neither applied nor remembered, so
    // attemptCancelled stays false.
    if (m_connecting && m_attempt) {
        m_cancelRequested = true;
        m_attempt->cancel();
    }
}

bool tunnelContext::attemptCancelled()
{
    std::lock_guard lock(m_attemptMutex);
    // This tells a cancel apart from a failure: it is true only when cancelAttempt ran during the
    // current attempt.
    return m_cancelRequested;
}

platform::CancellationPtr tunnelContext::newStackCancellation()
{
    auto stack = std::make_shared<platform::Cancellation>();
    auto link = std::make_unique<StackLink>();
    link->attempt = attempt();
    if (link->attempt)
        link->registration = link->attempt->onCancel([stack] { stack->cancel(); });
    // Storing the link keeps the registration alive as long as the context holds it; a later call
    // replaces the previous link.
    m_stackLink = std::move(link);
    return stack;
}

std::optional<platform::ClientCertificate> tunnelContext::clientTlsCertificate() const
{
    // Without a certificate, no client certificate is offered, and the passphrase is converted to
    // UTF-8 only when one is set.
    if (!m_clientCertificate)
        return std::nullopt;
    return platform::ClientCertificate{m_clientCertificate->CertificateFile, m_clientCertificate->PrivateKeyFile,
                                       platform::text::toUtf8(m_clientKeyPassphrase.reveal())};
}

void tunnelContext::setServerName(const UString& host)
{
    // An IPv6 literal such as fe80::1 becomes [fe80::1], so getServerUrl's ":port" is not read as
    // part of the address. A host that is already bracketed, or has no colon, is kept as given.
    if (host.Find(u':') >= 0 && host.GetAt(0) != u'[')
        m_serverName = UString(u"[") + host.view() + u"]";
    else
        m_serverName = host;
}

UString tunnelContext::getServerUrl() const
{
    // Concatenated rather than filled placeholder by placeholder: a host such as fe80::1%2 carries
    // a "%2" of its own that a later placeholder fill would replace.
    UString url(m_sslEncryption ? u"https://" : u"http://");
    url += m_serverName;
    url += u':';
    url.AppendNumber(m_port);
    url += m_landingUri;
    return url;
}

} // namespace OrvVpnPluginAppBg
