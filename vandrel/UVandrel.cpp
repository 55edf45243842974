/*
 * Runs a gateway logon, resource-list and connection-parameter exchange over text HTTP requests
 * sent through AppStoreHttpClient::makeRequest. The build functions compose request texts, the
 * request functions send them and turn unexpected statuses into coded raises, and the scanners
 * pull values from Set-Cookie headers and from reply XML using plain string search. m_sessionId is
 * shared state: the token reply and the logon post fill it from a cookie, and later requests send
 * it. Logon runs in order: prelogon (token, then a pre-inspection check), or the logon form as a
 * fallback, then a credential prompt when no password is known, the post, and a final session-id
 * check. Public methods wrap their Impl in U_GUARDED, record failures in m_lastFailure, and static
 * overloads run on a temporary instance.
 */
#include "UVandrel.h"

#include "AppStoreHttpClient.h"
#include "IUErrorLog.h"
#include "UChannelChain.h"
#include "UConvert.h"
#include "UEncoding.h"
#include "UGuard.h"
#include "URedact.h"
#include "USignature.h"
#include "UTextCodec.h"
#include "platform/ErrorCodes.h"
#include "platform/XmlDocument.h"

#include <chrono>
#include <random>
#include <string>

namespace {

// Where a redirect leads: a path on the same server, or a URL naming another one. address and
// port keep the current server for a path. False when the URL cannot be used.
bool redirectTarget(const UString& location, UString& address, std::uint16_t& port, UString& path)
{
    // A location that starts with "/" is a path on the current server, so address and port keep
    // the values the caller preset.
    if (location.GetAt(0) == u'/') {
        path = location;
        return true;
    }
    int scheme = 0;
    int urlPort = 0;
    UString urlHost;
    // A URL without a host, or with a port outside 1..65535, is refused; this range check is what
    // keeps the uint16 cast below from truncating.
    if (!parseURL(location, scheme, urlHost, path, urlPort) || urlHost.IsEmpty() || urlPort <= 0 || urlPort > 0xFFFF)
        return false;
    address = urlHost;
    port = static_cast<std::uint16_t>(urlPort);
    return true;
}

// postLogon sends at most this many follow-up GETs for a 302 chain before it gives up.
constexpr int kMaxRedirects = 5;
// A session id is a short token; anything longer is not taken.
constexpr int kMaxSessionIdChars = 256;

// The place where a value lands in the request, which chooses the extra characters that
// requireSafe refuses.
enum class Place { RequestLine, Header, Cookie, Body };

// Refuses a value that could end a line, split a request line or add a cookie where it is put.
void requireSafe(const UString& value, Place place, const char16_t* what, const char16_t* function)
{
    // Every place refuses control characters and DEL, since CR or LF would end a line; RequestLine
    // also refuses space and Cookie also refuses ';' and ',', so a session id "a;b" raises, while
    // Body checks only control characters.
    for (char16_t c : value.view()) {
        bool bad = c < 0x20 || c == 0x7F;
        if (place == Place::RequestLine && c == u' ')
            bad = true;
        if (place == Place::Cookie && (c == u';' || c == u','))
            bad = true;
        if (bad)
            U_RAISE(function, u"EXCEPTION - %s, %s", u"invalid character in request value", what);
    }
}

UString codeText(int code) { return UFormat(u"%d", code); }

// A failure never carries 0 (success): a reply whose status line did not parse has status 0.
int failureCode(int code) { return code != 0 ? code : -1; }

[[noreturn]] void raiseCoded(int code, const char16_t* function, const char16_t* message)
{
    // A request that got no reply says why (a refused certificate, say), for the user's cause.
    if (const UString& why = AppStoreHttpClient::lastFailure(); !why.IsEmpty())
        U_RAISE_CODE(failureCode(code), function, u"EXCEPTION - %s, %s, %s", message, codeText(code), why);
    U_RAISE_CODE(failureCode(code), function, u"EXCEPTION - %s, %s", message, codeText(code));
}

// Joins the buffer's spans into one byte string before decoding it as UTF-8, so a multi-byte
// character split across two spans still decodes; a null or empty buffer gives an empty string.
UString bytesToText(const UAutoRefPtr<UXBuf>& buffer)
{
    if (!buffer || buffer->getTotalLength() == 0)
        return UString();
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(buffer->getTotalLength()));
    buffer->forEachSpan([&](std::span<const std::uint8_t> s) { bytes.append(reinterpret_cast<const char*>(s.data()), s.size()); });
    return UString::fromUtf8(bytes);
}

// Returns raw bytes without decoding, for the favorites parser, which decodes them itself.
std::string bufferBytes(const UAutoRefPtr<UXBuf>& buffer)
{
    std::string bytes;
    if (buffer)
        buffer->forEachSpan([&](std::span<const std::uint8_t> s) { bytes.append(reinterpret_cast<const char*>(s.data()), s.size()); });
    return bytes;
}

// Used to check the character before a cookie name: the name must stand at the start of the value
// or after a blank, tab, ';' or ','.
bool isCookieBoundary(char16_t c) { return c == u' ' || c == u'\t' || c == u';' || c == u','; }

UString separatorsToBlanks(UString value)
{
    value.Replace(u",", u" ");
    value.Replace(u";", u" ");
    return value;
}

UString yesNo(bool on) { return UString(on ? u"yes" : u"no"); }

// The socket stack's target for a request: the host without its virtual-host part, the port and
// the path.
UPropertyList targetProperties(const UString& address, std::uint16_t port, const UString& location)
{
    // For example, address "gw/vh" with port 443 gives TunnelHost "gw" and TunnelPort "443"; the
    // virtual host travels only in the VHOST cookie.
    UString host, virtualHost;
    UVandrel::splitAddress(address, host, virtualHost);
    UPropertyList properties;
    properties.setValue(u"TunnelHost", host);
    properties.setValue(u"TunnelPort", UFormat(u"%u", static_cast<unsigned>(port)));
    properties.setValue(u"Location", location);
    return properties;
}

} // namespace

UVandrel::UVandrel(IUEventHandler* eventHandler, const UString& address, std::uint16_t port, const UString& sessionId,
                   std::uint32_t flags)
    : m_pEventHandler(eventHandler), m_address(address), m_port(port), m_sessionId(sessionId), m_flags(flags)
{
}

UVandrel::~UVandrel() = default;

IUEventHandler2* UVandrel::handler2() const
{
    // Null when there is no event handler or when the handler gives no second interface, and
    // callers check it before use.
    return m_pEventHandler ? m_pEventHandler->getEventHandler2() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Request texts

void UVandrel::splitAddress(const UString& address, UString& host, UString& virtualHost)
{
    // Splits at the first '/': "gw/vh/x" gives host "gw" and virtual host "vh/x", and an address
    // without a slash gives an empty virtual host.
    const int slash = address.Find(u'/');
    if (slash < 0) {
        host = address;
        virtualHost.Empty();
    } else {
        host = address.Left(slash);
        virtualHost = address.Mid(slash + 1);
    }
}

UString UVandrel::hostLine(const UString& host, std::uint16_t port, std::uint32_t flags)
{
    // Leaves out the scheme's default port: https on 443 gives "Host: gw", while 8443 gives "Host:
    // gw:8443".
    const std::uint16_t defaultPort = (flags & UVANDREL_PLAIN_HTTP) ? 80 : 443;
    if (port == defaultPort)
        return UFormat(u"Host: %s", host);
    return UFormat(u"Host: %s:%u", host, static_cast<unsigned>(port));
}

UString UVandrel::buildGetRequest(const UString& address, std::uint16_t port, const UString& sessionId,
                                  const UString& path, std::uint32_t flags)
{
    static constexpr const char16_t* fn = u"UVandrel::buildGetRequest";
    UString host, virtualHost;
    splitAddress(address, host, virtualHost);
    // The host is held to the request-line rule as well, so it cannot contain a space or line
    // break in the Host line either.
    requireSafe(path, Place::RequestLine, u"path", fn);
    requireSafe(host, Place::RequestLine, u"host", fn);

    UString text = UFormat(u"GET %s HTTP/1.0\r\n", path);
    text += hostLine(host, port, flags);
    text += u"\r\n";

    // An empty session id sends no session cookie rather than an empty one.
    UString cookie;
    // No session cookie is sent when UVANDREL_NO_SESSION_COOKIE is set, even if a session id is
    // passed.
    if (!(flags & UVANDREL_NO_SESSION_COOKIE) && !sessionId.IsEmpty()) {
        requireSafe(sessionId, Place::Cookie, u"session id", fn);
        cookie = UFormat(u"ZEVIvuvuvi=%s", sessionId);
    }
    // With both cookies present the line reads "Cookie: <session cookie>; VHOST=vh"; a virtual
    // host alone gives "Cookie: VHOST=vh".
    if (!virtualHost.IsEmpty()) {
        requireSafe(virtualHost, Place::Cookie, u"virtual host", fn);
        if (!cookie.IsEmpty())
            cookie += u"; ";
        cookie.AppendFormat(u"VHOST=%s", virtualHost);
    }
    if (!cookie.IsEmpty())
        text.AppendFormat(u"Cookie: %s\r\n", cookie);
    text.AppendFormat(u"User-Agent: %s\r\n", kUserAgent);
    text += u"Connection: close\r\n";
    // The blank line ends the head; a GET carries no body.
    text += u"\r\n";
    return text;
}

UString UVandrel::buildFavListRequest(const UString& address, std::uint16_t port, const UString& sessionId,
                                      std::uint32_t flags)
{
    static constexpr const char16_t* fn = u"UVandrel::buildFavListRequest";
    UString host, virtualHost;
    splitAddress(address, host, virtualHost);
    requireSafe(host, Place::RequestLine, u"host", fn);
    // Unlike buildGetRequest, this always writes the session cookie, so an empty id is sent as an
    // empty cookie value; requireSafe accepts an empty string.
    requireSafe(sessionId, Place::Cookie, u"session id", fn);

    UString text = UFormat(u"GET %s HTTP/1.0\r\n", u"/vdesk/vpn/index.php3?outform=xml&client_version=2.0");
    // makeRequest drops Content-Length and Host lines from the text, so these lines affect only
    // the logged and built text.
    text += u"Content-Length: 0\r\n";
    text += hostLine(host, port, flags);
    text += u"\r\n";
    text.AppendFormat(u"Cookie: ZEVIvuvuvi=%s", sessionId);
    if (!virtualHost.IsEmpty()) {
        requireSafe(virtualHost, Place::Cookie, u"virtual host", fn);
        text.AppendFormat(u"; VHOST=%s", virtualHost);
    }
    text += u"\r\n";
    text.AppendFormat(u"User-Agent: %s\r\n", kUserAgent);
    text += u"Connection: closed\r\n";
    text += u"\r\n";
    return text;
}

UString UVandrel::buildLogonRequest(const UString& address, std::uint16_t port, std::uint32_t flags,
                                    const UString& body)
{
    static constexpr const char16_t* fn = u"UVandrel::buildLogonRequest";
    UString host, virtualHost;
    splitAddress(address, host, virtualHost);
    requireSafe(host, Place::RequestLine, u"host", fn);

    UString text = UFormat(u"POST %s HTTP/1.1\r\n", u"/my.activation.php3");
    // The body travels as UTF-8: count its bytes, not its characters.
    text.AppendFormat(u"Content-Length: %d\r\n", static_cast<int>(utf8Length(body.view())));
    text += hostLine(host, port, flags);
    text += u"\r\n";
    // makeRequest forwards this Content-Type only because a non-empty body follows the blank line.
    text += u"Content-Type: application/x-www-form-urlencoded\r\n";
    text.AppendFormat(u"User-Agent: %s\r\n", kUserAgent);
    text += u"Connection: Keep-Alive\r\n";
    if (!virtualHost.IsEmpty()) {
        requireSafe(virtualHost, Place::Cookie, u"virtual host", fn);
        text.AppendFormat(u"Cookie: VHOST=%s\r\n", virtualHost);
    }
    text += u"\r\n";
    // The body follows the first blank line, which is where makeRequest splits the text into head
    // and body.
    text += body;
    return text;
}

// ---------------------------------------------------------------------------------------------
// Requests

UString UVandrel::doGetRequestWithoutRedirect(const UString& address, std::uint16_t port, const UString& sessionId,
                                              const UString& path, std::uint32_t flags, UHTTPResponseHeader& header,
                                              IUEventHandler* eventHandler,
                                              const platform::CancellationPtr& cancellation)
{
    static constexpr const char16_t* fn = u"UVandrel::doGetRequestWithoutRedirect";
    // The properties give makeRequest the host and port for its URL; the path it sends comes from
    // the request line.
    UPropertyList properties = targetProperties(address, port, path);

    const UString text = buildGetRequest(address, port, sessionId, path, flags);
    UAutoRefPtr<UXBuf> reply;
    // r is the transport result and status is the parsed reply code, which is 0 when no status
    // line was parsed.
    const int r = AppStoreHttpClient::makeRequest(text, reply, header, properties, flags, eventHandler, cancellation);
    const int status = header.getStatusCode();
    ULOG(48, fn, u"server returned HTTP code %d", status);

    // A 302 returns an empty string but leaves the filled header to the caller, which can read its
    // Location; UVANDREL_NO_BODY skips decoding a 200 body.
    if (status == 200)
        return (flags & UVANDREL_NO_BODY) ? UString() : bytesToText(reply);
    if (status == 302)
        return UString();
    // r == 0 means a reply arrived with some other status, which is raised with that status as its
    // code (404 raises code 404); otherwise the transport code is raised.
    if (r == 0)
        U_RAISE_CODE(failureCode(status), fn, u"EXCEPTION - %s, %s, %s", u"wrong response HTTP code", codeText(status),
                     header.getStatusText());
    raiseCoded(r, fn, u"Channel error");
}

UString UVandrel::doGetRequest(const UString& address, std::uint16_t port, const UString& sessionId,
                               const UString& path, std::uint32_t flags, int redirectBudget,
                               IUEventHandler* eventHandler, const platform::CancellationPtr& cancellation)
{
    static constexpr const char16_t* fn = u"UVandrel::doGetRequest";
    UHTTPResponseHeader header;
    UString result =
        doGetRequestWithoutRedirect(address, port, sessionId, path, flags, header, eventHandler, cancellation);
    // Any status other than 302 has already raised or returned in the call above, so only a 200
    // result reaches this return.
    if (header.getStatusCode() != 302)
        return result;

    // Budgets of 6 or more are clamped to 5. Every caller in this file passes 0, so for them any
    // 302 raises code 302 without being followed.
    if (redirectBudget >= 6) {
        ULOG(2, fn, u"Invalid parameter.  Only a maximum of 5 redirection is allowed.");
        redirectBudget = 5;
    }
    if (redirectBudget < 1)
        raiseCoded(302, fn, u"Maximum number of redirections reached.");

    UString location;
    if (!header.getHeader(u"Location", location))
        raiseCoded(302, fn, u"Unable to obtain Location header");
    location.Trim();

    // Preset to the current server so that a path-only Location stays on it.
    UString nextAddress = address;
    std::uint16_t nextPort = port;
    UString nextPath;
    if (!redirectTarget(location, nextAddress, nextPort, nextPath))
        raiseCoded(302, fn, u"Unable to parse redirect location");
    // Each hop uses a fresh header and one less budget, carrying over the session id, flags,
    // handler and cancellation.
    return doGetRequest(nextAddress, nextPort, sessionId, nextPath, flags, redirectBudget - 1, eventHandler,
                        cancellation);
}

int UVandrel::pingServer(const UString& address, std::uint16_t port, const platform::CancellationPtr& cancellation,
                         UString* errorText)
{
    static constexpr const char16_t* fn = u"UVandrel::pingServer";
    // Only opens the socket and proxy channel chain to host:port, with no HTTP exchange; 0 means
    // the chain opened.
    return U_GUARDED(fn, -1, ([&](int& result) {
        UPropertyList properties = targetProperties(address, port, u"/");

        UChannelChain chain;
        chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_PROXY_CHANNEL, properties);
        int r = -1;
        // Without a top channel, r stays -1 and is reported as a failure.
        if (IUChannel* top = chain.getTopChannel()) {
            if (cancellation)
                top->setCancellation(cancellation);
            r = top->Open();
            // An Open that returns 0 or -1 while the channel holds a last error is reported with
            // that error's code instead.
            if ((r == 0 || r == -1) && top->getLastError() != 0)
                r = top->getLastError();
        }
        if (r != 0) {
            ULOG(2, fn, u"Channel error: %s (result: %d)", chain.getLastErrorText(), r);
            if (errorText)
                *errorText = chain.getLastErrorText();
        }
        // The chain is cleaned up on both success and failure before the result is set.
        chain.cleanup();
        result = r;
    }));
}

// ---------------------------------------------------------------------------------------------
// Scanners and values

int UVandrel::getSessionCookie(const UHTTPResponseHeader& header, UString& sessionId)
{
    // Scans every header whose upper-cased name contains "SET-COOKIE", so each occurrence is seen;
    // the last accepted value wins. Returns 1 when any header names the cookie, even when its
    // value was refused or was "deleted".
    static constexpr std::u16string_view kName = u"ZEVIvuvuvi=";
    int seen = 0;
    for (const KeyValue& item : header.getItems()) {
        UString name = item.m_key;
        name.MakeUpper();
        if (name.Find(u"SET-COOKIE") < 0)
            continue;
        const std::u16string_view value = item.m_value.view();
        // The cookie itself, not one whose name merely ends the same way.
        std::size_t at = value.find(kName);
        // A cookie whose name only ends the same way, such as "X" followed by the full name, is
        // skipped because its preceding character is not a boundary; the search resumes one
        // character further on.
        while (at != std::u16string_view::npos && at > 0 && !isCookieBoundary(value[at - 1]))
            at = value.find(kName, at + 1);
        if (at == std::u16string_view::npos)
            continue;
        seen = 1;

        // The value ends at the first blank or ";"; the header's length bounds it.
        const std::size_t start = at + kName.size();
        std::size_t end = start;
        // For "name=abc123; path=/" the value is "abc123"; a value at the end of the header stops
        // at its length.
        while (end < value.size() && value[end] != u';' && !isWideSpace(value[end]))
            ++end;
        const std::u16string_view cookie = value.substr(start, end - start);
        // "deleted" clears the session id and ends the scan, so a later header cannot set it
        // again.
        if (cookie == u"deleted") {
            sessionId.Empty();
            break;
        }
        // An over-long value is skipped and leaves the previously held session id in place.
        if (cookie.size() > static_cast<std::size_t>(kMaxSessionIdChars)) {
            ULOG(2, u"UVandrel::getSessionCookie", u"session cookie of %d characters ignored",
                 static_cast<int>(cookie.size()));
            continue;
        }
        sessionId = UString(cookie);
    }
    return seen;
}

// Finds the index-th element by plain text search, with no XML parsing. For "<a>1</a><a>2</a>",
// tag "a" and index 1: pass 0 finds start 0, value start 3 and end 4, then moves pos to 8; pass 1
// finds start 8, value start 11 and end 12, and returns "2". A missing tag, a missing close or any
// exception gives def.
UString UVandrel::getNode(const UString& text, const UString& tag, int index, const UString& def)
{
    try {
        const UString open = UFormat(u"<%s>", tag);
        const UString openWithAttributes = UFormat(u"<%s ", tag);
        const UString close = UFormat(u"</%s>", tag);
        int pos = 0;
        for (int pass = 0; pass <= index; ++pass) {
            // The plain "<tag>" form is searched first, and "<tag " is tried only when no plain
            // form follows pos.
            int start = text.Find(open.view(), pos);
            if (start < 0)
                start = text.Find(openWithAttributes.view(), pos);
            if (start < 0)
                return def;
            const int valueStart = start + tag.GetLength() + 2;
            // The closing tag that follows this opening, not one that stands before it.
            const int end = text.Find(close.view(), valueStart);
            if (end < 0) {
                ULOG(2, u"UVandrel::getNode", u"closing tag for specified node was not found");
                return def;
            }
            if (pass == index)
                return text.Mid(valueStart, end - valueStart);
            // The next pass searches after this element's closing tag, so the same element is
            // never counted twice.
            pos = end + close.GetLength();
        }
    } catch (...) {
    }
    return def;
}

// Returns 16 lowercase hex characters from 8 draws and is used as the "unique" query value, so no
// two requests share a URL.
UString UVandrel::unique()
{
    // Seeded once per thread: seeding from the clock on every call repeats the value within a second.
    thread_local std::mt19937 generator([] {
        std::random_device device;
        std::seed_seq seq{device(), device(),
                          static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())};
        return std::mt19937(seq);
    }());
    static constexpr char16_t kHex[] = u"0123456789abcdef";
    UString out;
    for (int i = 0; i < 8; ++i) {
        const unsigned byte = generator() % 255;  // 0..254, as the gateway has always seen it
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
    }
    return out;
}

// Escapes the five XML special characters: "a<b&c" becomes "a&lt;b&amp;c", and everything else is
// copied unchanged.
UString UVandrel::xmlEscape(const UString& text)
{
    UString out;
    for (char16_t c : text.view()) {
        switch (c) {
        case u'&': out += u"&amp;"; break;
        case u'<': out += u"&lt;"; break;
        case u'>': out += u"&gt;"; break;
        case u'"': out += u"&quot;"; break;
        case u'\'': out += u"&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

UString UVandrel::defaultAgentInfo()
{
    // A fixed agent description, used by prelogon when no second handler interface exists or when
    // getClientData returns 3.
    return UFormat(u"<agent_info><type>%s</type><version>%s</version><platform>%s</platform><cpu>%s</cpu>"
                   u"<javascript>%s</javascript><activex>%s</activex><plugin>no</plugin><landinguri>%s</landinguri>"
                   u"<lockedmode>%s</lockedmode></agent_info>",
                   u"standalone", u"2.0", u"Windows", u"x64", u"no", u"no", u"", u"no");
}

UString UVandrel::buildAgentInfo(const UDeviceDescription& device, const UString& landingUri)
{
    // Optional elements are written only when their value is non-empty, and each value is escaped;
    // the jailbreak element is always written.
    UString optional;
    auto add = [&](const char16_t* element, const UString& value) {
        if (!value.IsEmpty())
            optional.AppendFormat(u"<%s>%s</%s>", element, xmlEscape(value), element);
    };
    add(u"model", device.model);
    add(u"platform_version", device.platformVersion);
    add(u"imei", device.imei);
    add(u"mac_address", device.macAddress);
    add(u"unique_id", device.uniqueId);
    add(u"serial_number", device.serialNumber);
    add(u"vendor_data", device.vendorData);
    add(u"app_id", device.appId);
    add(u"app_version", device.appVersion);
    optional.AppendFormat(u"<jailbreak>%s</jailbreak>", yesNo(device.jailbroken));

    // Platform and cpu fall back to "Windows" and "x64" when empty, the same values as
    // defaultAgentInfo.
    return UFormat(u"<agent_info><type>%s</type><version>%s</version><platform>%s</platform><cpu>%s</cpu>"
                   u"<javascript>%s</javascript><activex>%s</activex><plugin>%s</plugin><landinguri>%s</landinguri>"
                   u"%s</agent_info>",
                   u"standalone", u"2.0", xmlEscape(device.platform.IsEmpty() ? UString(u"Windows") : device.platform),
                   xmlEscape(device.cpu.IsEmpty() ? UString(u"x64") : device.cpu), yesNo(device.javascript),
                   yesNo(device.activex), yesNo(device.plugin), xmlEscape(landingUri), optional);
}

UString UVandrel::buildPreInspection(const UString& clientInfo, const UString& token)
{
    // session and agent_result are sent empty; the signature covers this exact text, and the whole
    // string including the signature is then base64-encoded.
    const UString message =
        UFormat(u"session=%s&device_info=%s&agent_result=%s&token=%s", u"", clientInfo, u"", token);
    const UString signature = sign(message);
    return base64EncodeText(message + u"&signature=" + signature);
}

// ---------------------------------------------------------------------------------------------
// Logon sequence

UString UVandrel::getVandrelTokenImpl()
{
    static constexpr const char16_t* fn = u"UVandrel::getVandrelToken";
    // A fresh unique value is added on each call.
    const UString path = u"/my.logon.php3?outform=xml&client_version=2.0&get_token=1&unique=" + unique();
    UHTTPResponseHeader header;
    // No session cookie is sent and no redirect is followed, so a 302 here ends in the raise below
    // with code 302.
    const UString reply = doGetRequestWithoutRedirect(m_address, m_port, UString(), path,
                                                      m_flags | UVANDREL_NO_SESSION_COOKIE, header, m_pEventHandler, m_cancellation);
    if (header.getStatusCode() != 200)
        raiseCoded(header.getStatusCode(), fn, u"Failed to get pre-logon token");
    // The token is taken from the first <token> inside the first <data>, and is getNode's default
    // when either element is missing.
    const UString token = getNode(getNode(reply, u"data"), u"token");
    // A session cookie set by the token reply is kept in m_sessionId for the requests that follow.
    getSessionCookie(header, m_sessionId);
    return token;
}

int UVandrel::getVandrelToken(UString& token)
{
    return U_GUARDED(u"UVandrel::getVandrelToken", -1, ([&](int& result) {
        token = getVandrelTokenImpl();
        result = 0;
    }));
}

void UVandrel::sendPrelogonClientDataImpl(UString& clientData, const UString& preInspection, UString& userName,
                                          UString& password)
{
    static constexpr const char16_t* fn = u"UVandrel::sendPrelogonClientData";
    const UString path =
        UFormat(u"/my.logon.php3?outform=xml&client_version=2.0&pre_inspection=%s&check=1&unique=%s", preInspection,
                unique());
    const UString reply =
        doGetRequest(m_address, m_port, m_sessionId, path, m_flags | UVANDREL_NO_SESSION_COOKIE, 0, m_pEventHandler, m_cancellation);
    if (getNode(reply, u"form").IsEmpty())
        U_RAISE(fn, u"EXCEPTION - %s", u"node <form> was not found");
    const UString parameters = getNode(reply, u"parameters");
    if (parameters.IsEmpty())
        U_RAISE(fn, u"EXCEPTION - %s", u"node <parameters> was not found");
    // The i-th <name> is paired with the i-th <value>, and the loop ends at the first empty name.
    // For example, "username"/"u1" then "password"/"" gives userName "u1"; names other than the
    // three known ones are ignored.
    for (int i = 0;; ++i) {
        const UString name = getNode(parameters, u"name", i);
        if (name.IsEmpty()) {
            if (i == 0)
                U_RAISE(fn, u"EXCEPTION - %s", u"node <name> was not found");
            break;
        }
        const UString value = getNode(parameters, u"value", i);
        if (name == u"client_data")
            clientData = value;
        else if (name == u"username")
            userName = value;
        else if (name == u"password")
            password = value;
    }
}

int UVandrel::sendPrelogonClientData(UString& clientData, const UString& preInspection, UString& userName,
                                     UString& password)
{
    return U_GUARDED(u"UVandrel::sendPrelogonClientData", -1, ([&](int& result) {
        sendPrelogonClientDataImpl(clientData, preInspection, userName, password);
        result = 0;
    }));
}

void UVandrel::DoPrelogonImpl(UString& clientData, UString& userName, UString& password)
{
    static constexpr const char16_t* fn = u"UVandrel::DoPrelogon";
    // All outputs and the session id are cleared first, so an early return or a raise leaves
    // nothing from an earlier run.
    clientData.Empty();
    userName.Empty();
    password.Empty();
    m_sessionId.Empty();

    const UString token = getVandrelTokenImpl();
    // An empty token is not an error: the outputs stay empty, and DoVandrelLoginImpl then falls
    // back to the logon form.
    if (token.IsEmpty()) {
        ULOG(1, fn, u"Failed to obtain logon token: prelogon is not enabled or Vandrel server has version below 5.5");
        return;
    }

    UString clientInfo;
    IUEventHandler2* h2 = handler2();
    // Any getClientData result other than 3 keeps whatever clientInfo it was given.
    if (!h2 || h2->getClientData(clientInfo) == 3)
        clientInfo = defaultAgentInfo();

    sendPrelogonClientDataImpl(clientData, buildPreInspection(clientInfo, token), userName, password);
    if (clientData.IsEmpty())
        U_RAISE(fn, u"EXCEPTION - %s", u"logon denied page");
}

int UVandrel::DoPrelogon(UString& clientData, UString& userName, UString& password)
{
    return U_GUARDED(u"UVandrel::DoPrelogon", -1, ([&](int& result) {
        // m_lastFailure is handed to ulog::notingFirstFailure around the Impl call; DoPrelogon
        // does not clear it itself.
        ulog::notingFirstFailure(m_lastFailure, [&] { DoPrelogonImpl(clientData, userName, password); });
        result = 0;
    }));
}

void UVandrel::GetVandrelLogonFormImpl(UString& userName, UString& password)
{
    const UString path = u"/my.logon.php3?outform=xml&client_version=2.0&unique=" + unique();
    // No session id is sent, and a redirect raises because the budget is 0.
    const UString reply = doGetRequest(m_address, m_port, UString(), path, m_flags, 0, m_pEventHandler, m_cancellation);
    const UString parameters =
        getNode(getNode(getNode(getNode(reply, u"data"), u"forms"), u"form"), u"parameters");
    for (int i = 0;; ++i) {
        const UString parameter = getNode(parameters, u"parameter", i);
        if (parameter.IsEmpty())
            break;
        const UString name = getNode(parameter, u"name");
        if (name == u"username")
            userName = getNode(parameter, u"value");
        else if (name == u"password")
            password = getNode(parameter, u"value");
    }
}

int UVandrel::GetVandrelLogonForm(UString& userName, UString& password)
{
    return U_GUARDED(u"UVandrel::GetVandrelLogonForm", -1, ([&](int& result) {
        GetVandrelLogonFormImpl(userName, password);
        result = 0;
    }));
}

// Posts the logon body, then takes the session cookie from a 200 reply or from the end of a
// redirect chain; it can return normally without having set a session id.
void UVandrel::postLogon(const UString& body)
{
    static constexpr const char16_t* fn = u"UVandrel::DoVandrelLogin";
    UPropertyList properties = targetProperties(m_address, m_port, u"/my.activation.php3");

    UHTTPResponseHeader header;
    UAutoRefPtr<UXBuf> reply;
    const int r = AppStoreHttpClient::makeRequest(buildLogonRequest(m_address, m_port, m_flags, body), reply, header,
                                                  properties, m_flags, m_pEventHandler, m_cancellation);
    const int status = header.getStatusCode();
    ULOG(48, fn, u"HTTP RESPONSE code %d", status);

    switch (status) {
    case 302: {
        UString location;
        if (!header.getHeader(u"Location", location))
            U_RAISE(fn, u"EXCEPTION - %s", u"Unable to obtain Location header");
        // followed counts the GETs sent: 0 through 4 are sent, and reaching 5 raises.
        // doGetRequestWithoutRedirect raises on any status other than 200 or 302, so a reply that
        // reaches the Location lookup below is a 302.
        for (int followed = 0;; ++followed) {
            if (followed == kMaxRedirects)
                U_RAISE(fn, u"EXCEPTION - %s", u"Failed to login. Only a maximum of 5 redirection is allowed.");
            location.Trim();
            UString address = m_address;
            std::uint16_t port = m_port;
            UString path;
            if (!redirectTarget(location, address, port, path))
                U_RAISE(fn, u"EXCEPTION - %s, %s", u"Unable to parse redirect location", redactForLog(location.view()));
            UHTTPResponseHeader next;
            // Each hop sends m_sessionId, so a cookie set before the post travels with these
            // requests.
            doGetRequestWithoutRedirect(address, port, m_sessionId, path, m_flags, next, m_pEventHandler, m_cancellation);
            if (next.getStatusCode() == 200) {
                getSessionCookie(next, m_sessionId);
                break;
            }
            if (!next.getHeader(u"Location", location))
                U_RAISE(fn, u"EXCEPTION - %s", u"Unable to obtain Location header");
        }
        break;
    }
    case 200: getSessionCookie(header, m_sessionId); break;
    case 0:
        // Status 0 with r == 0 means a reply came back without a usable status line; otherwise the
        // transport failed with code r.
        if (r == 0)
            U_RAISE(fn, u"EXCEPTION - %s", u"wrong response HTTP code");
        raiseCoded(r, fn, u"channel error");
    default:
        // A refused post must not pass as a logon on a cookie the token reply set.
        U_RAISE_CODE(UVANDREL_LOGON_FAILED, fn, u"EXCEPTION - %s, %s, %s", u"logon failed", codeText(status),
                     header.getStatusText());
    }
}

void UVandrel::DoVandrelLoginImpl(UString& sessionId)
{
    static constexpr const char16_t* fn = u"UVandrel::DoVandrelLogin";
    UString clientData, userName, password;
    // Any negative result counts as a prelogon failure, not only -1.
    if (DoPrelogon(clientData, userName, password) < 0)
        U_RAISE_CODE(UVANDREL_PRELOGON_FAILED, fn, u"EXCEPTION - %s", u"prelogon failed");
    // Without client data, the logon form supplies the user name and password defaults.
    if (clientData.IsEmpty())
        GetVandrelLogonForm(userName, password);

    // The user is prompted only when no password is known yet; answer 2 raises
    // UVANDREL_LOGON_CANCELLED.
    if (password.IsEmpty()) {
        IUEventHandler2* h2 = handler2();
        if (!h2)
            U_RAISE(fn, u"EXCEPTION - %s", u"event handler is not set");
        const int answer = h2->getCredentials(userName, password);
        if (answer == 2)
            U_RAISE_CODE(UVANDREL_LOGON_CANCELLED, fn, u"EXCEPTION - %s", u"user cancelled logon");
        // A prompt that failed gave no credentials: posting empty ones would only be refused,
        // retried as a wrong password and counted against the account.
        if (answer < 0)
            U_RAISE(fn, u"EXCEPTION - %s", u"credential request failed");
    }

    // Only the user name and password are URL-encoded; every other field is fixed text.
    UString body = UFormat(u"username=%s&password=%s&login=Logon&state=&mrhlogonform=1&miniui=1&tzoffsetmin=1"
                           u"&sessContentType=HTML&overpass=&lang=en&charset=iso-8859-1",
                           urlEncodeAll(userName), urlEncodeAll(password));
    if (!clientData.IsEmpty()) {
        // client_data is appended as received, after a check that refuses control characters only.
        requireSafe(clientData, Place::Body, u"client data", fn);
        body += u"&client_data=";
        body += clientData;
    }
    postLogon(body);

    // A post that set no session id, or one whose cookie was "deleted", fails here with
    // UVANDREL_LOGON_FAILED.
    if (m_sessionId.IsEmpty())
        U_RAISE_CODE(UVANDREL_LOGON_FAILED, fn, u"EXCEPTION - %s", u"logon failed");
    // The user name is stored only after a session id has been obtained.
    m_userName = userName;
    sessionId = m_sessionId;
}

int UVandrel::DoVandrelLogin(UString& sessionId)
{
    // Cleared before the attempt and again on success, so only a failed logon leaves a message.
    m_lastFailure.Empty();
    const int status = U_GUARDED(u"UVandrel::DoVandrelLogin", -1, ([&](int& result) {
        ulog::notingFirstFailure(m_lastFailure, [&] { DoVandrelLoginImpl(sessionId); });
        result = 0;
    }));
    if (status == 0)
        m_lastFailure.Empty();
    // One line is written to the current error log for every outcome, when such a log exists.
    if (IUErrorLog* log = currentErrorLog())
        log->WriteLog(0, u"0,,,, %s\n", status == 0 ? u"Logon is successfull" : u"Logon failed");
    // A logon ended by the user's cancel is a cancelled logon, whichever request it interrupted.
    if (status != 0 && m_cancellation && m_cancellation->cancelled())
        return UVANDREL_LOGON_CANCELLED;
    return status;
}

int UVandrel::DoVandrelLogout()
{
    return U_GUARDED(u"UVandrel::DoVandrelLogout", -1, ([&](int& result) {
        // UVANDREL_NO_BODY skips reading the reply body, and a budget of 0 makes a redirect raise.
        doGetRequest(m_address, m_port, m_sessionId, u"/vdesk/hangup.php3", m_flags | UVANDREL_NO_BODY, 0,
                     m_pEventHandler, m_cancellation);
        ULOG(48, u"UVandrel::DoVandrelLogout", u"logout is successful");
        result = 0;
    }));
}

int UVandrel::DoVandrelLogout(const UString& address, std::uint16_t port, const UString& sessionId,
                              std::uint32_t flags, const platform::CancellationPtr& cancellation,
                              IUEventHandler* eventHandler)
{
    // A temporary instance carries the caller's session id and cancellation for a single logout.
    UVandrel client(eventHandler, address, port, sessionId, flags);
    client.setCancellation(cancellation);
    return client.DoVandrelLogout();
}

// ---------------------------------------------------------------------------------------------
// Resources

namespace {

constexpr const char16_t* kParseFavorites = u"UVandrel::ParseFavorites";

// A cancel must not wait for a long list to be walked to its end.
void stopIfCancelled(const platform::CancellationPtr& cancellation)
{
    // Raises HR_OPERATION_ABORTED; it is checked before parsing and before each entry.
    if (cancellation && cancellation->cancelled())
        U_RAISE_CODE(platform::HR_OPERATION_ABORTED, kParseFavorites, u"EXCEPTION - %s",
                     u"the connect attempt was cancelled");
}

void readFavorites(const unsigned char* reply, int length, UPropertyList& list,
                   const platform::CancellationPtr& cancellation)
{
    static constexpr const char16_t* fn = kParseFavorites;
    stopIfCancelled(cancellation);
    const UString text = (reply && length > 0)
                             ? UString::fromUtf8(std::string_view(reinterpret_cast<const char*>(reply),
                                                                  static_cast<std::size_t>(length)))
                             : UString();
    std::unique_ptr<platform::XmlDocument> document = platform::createXmlDocument();
    document->loadXml(text.view());
    // The first element named "favorites" anywhere in the document is used, and its type attribute
    // must be exactly "VPN", with case counted.
    std::unique_ptr<platform::XmlElement> favorites = document->firstElementByName(u"favorites");
    if (!favorites)
        U_RAISE(fn, u"EXCEPTION - %s", u"favorites element is missing");
    const std::optional<std::u16string> type = favorites->attribute(u"type");
    if (!type)
        U_RAISE(fn, u"EXCEPTION - %s", u"favorites type is missing");
    if (*type != u"VPN")
        U_RAISE(fn, u"EXCEPTION - %s, %s", u"wrong favorite type", *type);

    const std::vector<std::unique_ptr<platform::XmlElement>> entries = favorites->children();
    // A list that is too long is refused before any entry is written to list.
    if (entries.size() > static_cast<std::size_t>(UVandrel::kMaxResources))
        U_RAISE(fn, u"EXCEPTION - %s, %d entries (at most %d are accepted)", u"resource list too long",
                static_cast<int>(entries.size()), UVandrel::kMaxResources);

    int k = 0;
    for (const std::unique_ptr<platform::XmlElement>& favorite : entries) {
        stopIfCancelled(cancellation);
        UString name, caption, params;
        // Only the name, caption and params children are read; a repeated child overwrites the
        // earlier one.
        for (const std::unique_ptr<platform::XmlElement>& field : favorite->children()) {
            const std::u16string fieldName = field->name();
            if (fieldName == u"name")
                name = UString(field->innerText());
            else if (fieldName == u"caption")
                caption = UString(field->innerText());
            else if (fieldName == u"params")
                params = UString(field->innerText());
        }
        // An entry without a name is skipped and takes no index: entries A, unnamed and B give
        // favName0 A, favName1 B and favCount 2.
        if (name.IsEmpty())
            continue;
        list.setValue(UFormat(u"favName%d", k), name);
        list.setValue(UFormat(u"favParams%d", k), params);
        list.setValue(UFormat(u"favCaption%d", k), caption);
        ++k;
    }
    // favCount is written last, so a cancel raised partway through leaves earlier favName,
    // favParams and favCaption keys without a count.
    list.setValue(u"favCount", UFormat(u"%d", k));
}

} // namespace

int UVandrel::ParseFavorites(const unsigned char* reply, int length, UPropertyList& list,
                             const platform::CancellationPtr& cancellation, UString* failure)
{
    UString why;
    const int status = U_GUARDED(kParseFavorites, -1, ([&](int& result) {
        ulog::notingFirstFailure(why, [&] { readFavorites(reply, length, list, cancellation); });
        result = 0;
    }));
    // failure gets the recorded reason only when parsing failed; on success it is set to empty.
    if (failure)
        *failure = status == 0 ? UString() : why;
    return status;
}

void UVandrel::GetVandrelFavListImpl(UPropertyList& list)
{
    static constexpr const char16_t* fn = u"UVandrel::GetVandrelFavList";
    // The Location property matches the path in the request text.
    UPropertyList properties = targetProperties(m_address, m_port, u"/vdesk/vpn/index.php3?outform=xml&client_version=2.0");

    UHTTPResponseHeader header;
    UAutoRefPtr<UXBuf> reply;
    const int r = AppStoreHttpClient::makeRequest(buildFavListRequest(m_address, m_port, m_sessionId, m_flags), reply,
                                                  header, properties, m_flags, m_pEventHandler, m_cancellation);
    const int status = header.getStatusCode();
    ULOG(48, fn, u"HTTP return code %d", status);
    // A 302 is not followed here: with r == 0 it raises as a wrong code, and a transport failure
    // raises with r.
    if (status != 200) {
        if (r == 0)
            U_RAISE(fn, u"EXCEPTION - %s, %s", u"wrong response HTTP code", codeText(status));
        raiseCoded(r, fn, u"Channel error");
    }

    // Raw bytes are passed on because ParseFavorites decodes UTF-8 itself.
    const std::string bytes = bufferBytes(reply);
    UString why;
    const int parsed = ParseFavorites(reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()), list, m_cancellation, &why);
    // Every negative result fails, not only -1: a platform failure must not pass as an empty list.
    if (parsed < 0) {
        // The parser's own words say more than this step's.
        if (m_lastFailure.IsEmpty())
            m_lastFailure = why;
        // The raise carries ParseFavorites' own negative code.
        U_RAISE_CODE(parsed, fn, u"EXCEPTION - %s", u"ParseFavorites error");
    }
}

int UVandrel::GetVandrelFavList(UPropertyList& list)
{
    m_lastFailure.Empty();
    const int status = U_GUARDED(u"UVandrel::GetVandrelFavList", -1, ([&](int& result) {
        ulog::notingFirstFailure(m_lastFailure, [&] { GetVandrelFavListImpl(list); });
        result = 0;
    }));
    if (status == 0)
        m_lastFailure.Empty();
    return status;
}

int UVandrel::GetVandrelFavList(const UString& address, std::uint16_t port, const UString& sessionId,
                                UPropertyList& list, std::uint32_t flags, const platform::CancellationPtr& cancellation,
                                IUEventHandler* eventHandler, UString* failure)
{
    // A temporary instance runs the fetch, and its lastFailure, which is empty after success, is
    // copied out afterwards.
    UVandrel client(eventHandler, address, port, sessionId, flags);
    client.setCancellation(cancellation);
    const int status = client.GetVandrelFavList(list);
    if (failure)
        *failure = client.lastFailure();
    return status;
}

void UVandrel::GetVandrelConnectionParamsImpl(const UString& resourceParams, UPropertyList& list)
{
    static constexpr const char16_t* fn = u"UVandrel::GetVandrelConnectionParams";
    // The resource parameters go into the query string verbatim, so spaces and control characters
    // are refused.
    requireSafe(resourceParams, Place::RequestLine, u"resource params", fn);
    const UString path = UFormat(u"/vdesk/vpn/connect.php3?%s&outform=xml&client_version=2.0", resourceParams);
    const UString reply = doGetRequest(m_address, m_port, m_sessionId, path, m_flags, 0, m_pEventHandler, m_cancellation);

    // read takes the first occurrence of a tag, with def used when the tag is missing.
    auto read = [&](const char16_t* tag, const char16_t* def = u"") { return getNode(reply, tag, 0, def); };
    // numbered splits a blank-separated value into pieces named after property and copies them
    // into list, next to the whole string set under the same property.
    auto numbered = [&](const char16_t* property, const UString& value) {
        UPropertyList pieces;
        pieces.splitToList(value, u' ', property);
        list.copyFrom(pieces);
    };

    const UString dns = separatorsToBlanks(read(u"DNS0"));
    list.setValue(u"DNS", dns);
    numbered(u"DNS", dns);
    const UString wins = separatorsToBlanks(read(u"WINS0"));
    list.setValue(u"WINS", wins);
    numbered(u"WINS", wins);
    list.setValue(u"DNSSuffix", separatorsToBlanks(read(u"DNSSuffix0")));

    const UString clientProxy = read(u"ClientProxy0");
    // The proxy keys are written only for "yes" or "1" in any case; otherwise none of them are
    // set.
    if (clientProxy.CompareNoCase(u"yes") == 0 || clientProxy.CompareNoCase(u"1") == 0) {
        list.setValue(u"ClientProxy", u"1");
        list.setValue(u"AutoconfigUrl", read(u"AutoconfigUrl0"));
        list.setValue(u"ProxyHost", read(u"ProxyHost0"));
        list.setValue(u"ProxyPort", read(u"ProxyPort0"));
        list.setValue(u"ProxyExclusion", separatorsToBlanks(read(u"ProxyExclusion0")));
    }

    list.setValue(u"UseDefaultGateway", read(u"UseDefaultGateway0"));
    list.setValue(u"SplitTunneling", read(u"SplitTunneling0"));
    list.setValue(u"LAN", read(u"LAN0"));
    list.setValue(u"DNS_SPLIT", separatorsToBlanks(read(u"DNS_SPLIT0")));
    list.setValue(u"ExcludeDomainNames", separatorsToBlanks(read(u"ExcludeDomainNames0")));
    list.setValue(u"EnforceRouteTable", read(u"EnforceRouteTable0"));
    list.setValue(u"EnforceStoneWall", read(u"EnforceStoneWall0"));
    list.setValue(u"AllowLocalSubnetAccess", read(u"AllowLocalSubnetAccess0"));
    list.setValue(u"ExcludeSubnets", read(u"ExcludeSubnets0"));
    // When the tags are missing, IPv4 defaults to "1" and IPv6 to "0".
    list.setValue(u"IPv4", read(u"IPV4_0", u"1"));
    list.setValue(u"IPv6", read(u"IPV6_0", u"0"));
    list.setValue(u"IPv6_LAN", read(u"LAN6_0"));
    list.setValue(u"IPv6_ExcludeSubnets", read(u"ExcludeSubnets6_0"));
    list.setValue(u"IPv6_DNS", separatorsToBlanks(read(u"DNS6_0")));

    // NegotiateGZIPCompression is written only for "yes"; otherwise the key is left unset.
    if (read(u"GzipDeflate0").CompareNoCase(u"yes") == 0)
        list.setValue(u"NegotiateGZIPCompression", u"Negotiate");
    // "1" only when hdlc_framing is "no"; a missing tag gives "0".
    list.setValue(u"fastpppmode", read(u"hdlc_framing").CompareNoCase(u"no") == 0 ? u"1" : u"0");

    // The suffixed tag is preferred, and the plain tag is read only when the suffixed one is
    // empty.
    UString dtlsPort = read(u"tunnel_port_dtls0");
    if (dtlsPort.IsEmpty())
        dtlsPort = read(u"tunnel_port_dtls");
    list.setValue(u"DTLS_PORT", dtlsPort);

    UString trafficControl = read(u"TrafficControl0");
    trafficControl.Replace(u"&apos;", u"'");
    trafficControl.Replace(u"&quot;", u"\"");
    trafficControl.Replace(u"&lt;", u"<");
    trafficControl.Replace(u"&gt;", u">");
    // &amp; is decoded last, so "&amp;lt;" becomes the text "&lt;" and not "<".
    trafficControl.Replace(u"&amp;", u"&");
    list.setValue(u"TrafficControl", trafficControl);
}

int UVandrel::GetVandrelConnectionParams(const UString& resourceParams, UPropertyList& list)
{
    m_lastFailure.Empty();
    return U_GUARDED(u"UVandrel::GetVandrelConnectionParams", -1, ([&](int& result) {
        // m_lastFailure is cleared before the attempt but, unlike the other public calls, not
        // again after a success.
        ulog::notingFirstFailure(m_lastFailure, [&] { GetVandrelConnectionParamsImpl(resourceParams, list); });
        result = 0;
    }));
}

int UVandrel::GetVandrelConnectionParams(const UString& address, std::uint16_t port, const UString& sessionId,
                                         const UString& resourceParams, UPropertyList& list, std::uint32_t flags,
                                         const platform::CancellationPtr& cancellation, IUEventHandler* eventHandler,
                                         UString* failure)
{
    // A temporary instance runs the request, and its lastFailure is copied into failure when one
    // is asked for.
    UVandrel client(eventHandler, address, port, sessionId, flags);
    client.setCancellation(cancellation);
    const int status = client.GetVandrelConnectionParams(resourceParams, list);
    if (failure)
        *failure = client.lastFailure();
    return status;
}
