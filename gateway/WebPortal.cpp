/*
 * Serves the HTTP side of the gateway: an optional pre-logon token exchange, the logon form and
 * password check, the policy step that turns a ticket into a session cookie, the resource list and
 * parameters, logout, and /myvpn admission. One-time values (token, client data, logon ticket) are
 * issued by m_sessions and each is redeemed by the next step of get_token, pre_inspection,
 * activation, policy. The session cookie then opens the /vdesk pages, while /myvpn names the
 * session in its sess parameter. admitTunnel takes an address from the resource's pool and
 * tunnelClosed gives it back. Logons pass a token bucket, and configured faults alter replies in
 * handle.
 */
#include "WebPortal.h"

#include "PasswordHash.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <arpa/inet.h>

#include <algorithm>

#include <cstring>

namespace orvgw {

namespace {

const char kXmlHead[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// Letters, digits and / _ - . pass unchanged, and any other byte becomes %XX in upper-case hex;
// "my vpn" gives resourcename=my%20vpn.
std::string resourceParam(const std::string& name)
{
    std::string out = "resourcename=";
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '/' || c == '_' || c == '-' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// Only whole 4-character groups are accepted. EVP_DecodeBlock counts padding as output, 3 bytes
// per group, so the loop trims one byte per trailing '='. For example, 8 characters ending in "=="
// give 6 bytes, trimmed to 4.
std::optional<std::string> base64Decode(const std::string& text)
{
    if (text.empty() || text.size() % 4 != 0)
        return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
    std::size_t length = static_cast<std::size_t>(n);
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '=' && length > 0; --i)
        --length;
    out.resize(length);
    return out;
}

std::string base64Encode(const unsigned char* data, std::size_t n)
{
    // EVP_EncodeBlock writes 4 characters per 3 input bytes plus a terminating NUL, hence the +1.
    // Resizing to its count drops the NUL: 16 bytes need 24 characters in a 25-byte buffer.
    std::string out((n + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// A user-supplied text fit for one log line: control characters and non-ASCII bytes escaped.
std::string printable(const std::string& text)
{
    static const char* hex = "0123456789abcdef";
    std::string out;
    // At most 64 bytes are shown. A backslash is escaped too, so a literal "\x" in the input
    // cannot pass for an escape; a tab becomes \x09.
    for (unsigned char c : text.substr(0, 64)) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return text.size() > 64 ? out + "..." : out;
}

// Inserts value as given; callers escape it where needed.
std::string element(const char* tag, const std::string& value)
{
    return std::string("<") + tag + ">" + value + "</" + tag + ">";
}

// Puts the 8-byte identifier in the low half of the prefix address, and an unparsable prefix
// yields an empty string. Prefix 2001:db8:: with identifier 00 00 00 00 00 00 00 01 gives
// 2001:db8::1.
std::string ipv6WithInterfaceId(const std::string& prefix, const std::array<std::uint8_t, 8>& iid)
{
    in6_addr a{};
    if (inet_pton(AF_INET6, prefix.c_str(), &a) != 1)
        return {};
    std::memcpy(&a.s6_addr[8], iid.data(), 8);
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &a, text, sizeof text);
    return text;
}

} // namespace

// Expects Base64 of "message&signature=sig", where sig is the Base64 text of the HMAC-MD5 of
// message under key, split at the last "&signature=". On a match it returns what follows the last
// "&token=" in message; any decoding, splitting or MAC failure gives nullopt.
std::optional<std::string> verifyPreInspection(const std::string& value, const std::vector<std::uint8_t>& key)
{
    const auto decoded = base64Decode(value);
    if (!decoded)
        return std::nullopt;
    const std::size_t at = decoded->rfind("&signature=");
    if (at == std::string::npos)
        return std::nullopt;
    const std::string message = decoded->substr(0, at);
    // 11 is the length of "&signature=".
    const std::string signature = decoded->substr(at + 11);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLength = 0;
    if (HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
             message.size(), mac, &macLength) == nullptr)
        return std::nullopt;
    // The MAC is compared as Base64 text, through constantTimeEqual.
    if (!constantTimeEqual(base64Encode(mac, macLength), signature))
        return std::nullopt;
    const std::size_t token = message.rfind("&token=");
    if (token == std::string::npos)
        return std::nullopt;
    // 7 is the length of "&token=".
    return message.substr(token + 7);
}

// The session lifetime becomes milliseconds in 64 bits, and the bucket starts full with
// logonsPerSecond tokens. There is one address pool per resource, keyed by its name.
WebPortal::WebPortal(const GatewayConfig& config, MilliClock clock, LogSink log)
    : m_config(config), m_sessions(std::uint64_t{config.sessionLifetimeSeconds} * 1000, clock),
      m_log(std::move(log)), m_clock(std::move(clock)), m_logonTokens(config.limits.logonsPerSecond)
{
    m_logonRefill = m_clock();
    for (const ResourceConfig& r : config.resources)
        m_pools[r.name] = std::make_unique<AddressPool>(r.poolFirst, r.poolLast);
    if (!config.sessionsFile.empty()) {
        const std::size_t restored = m_sessions.load(config.sessionsFile);
        this->log(std::to_string(restored) + " session(s) restored");  // the member, not the moved-from argument
    }
}

void WebPortal::saveSessions()
{
    if (m_config.sessionsFile.empty())
        return;
    // A save that throws is only logged, so the request that changed the sessions still gets its
    // reply.
    try {
        m_sessions.save(m_config.sessionsFile);
    } catch (const std::exception& e) {
        log(std::string("sessions not saved: ") + e.what());
    }
}

void WebPortal::log(const std::string& line) const
{
    if (m_log)
        m_log(line);
}

PasswordCheck WebPortal::passwordCheck(const std::string& user, const std::string& password) const
{
    // Every name is compared, so the time does not tell which user names exist; then one password
    // check, against a decoy hash when no name matched and hashes are in use.
    PasswordCheck check{user, {}, password, false};
    const UserAccount* account = nullptr;
    bool anyHashed = false;
    for (const UserAccount& a : m_config.users) {
        // The condition keeps the first matching account, but the loop still visits every user.
        if (constantTimeEqual(a.name, user) && account == nullptr)
            account = &a;
        // A decoy is run only when some stored password is a hash.
        anyHashed = anyHashed || looksLikePasswordHash(a.password);
    }
    if (account != nullptr)
        check.stored = account->password;
    else
        check.decoy = anyHashed;
    return check;
}

bool PasswordCheck::run() const
{
    // Stored is empty when no account matched or its password is empty; either way the result is
    // false, and the decoy only spends the time.
    if (stored.empty()) {
        if (decoy)
            passwordCheckDecoy(password);
        return false;
    }
    return passwordMatches(stored, password);
}

Session* WebPortal::sessionOf(const HttpRequest& request)
{
    const auto id = request.cookie(kSessionCookie);
    // A missing or empty cookie yields no session without a lookup.
    return id && !id->empty() ? m_sessions.find(*id) : nullptr;
}

bool WebPortal::isTunnelRequest(const HttpRequest& request) const
{
    return request.method == "GET" && request.path() == "/myvpn";
}

// Faults apply after routing, first match wins: stalling the configured path, then dropping the
// activation reply, then cutting a successful resource-list or parameters body in half so its XML
// is broken.
HttpReply WebPortal::handle(const HttpRequest& request)
{
    HttpReply reply = route(request);
    const Faults& faults = m_config.faults;
    const std::string path = request.path();
    if (!faults.stallPath.empty() && path == faults.stallPath) {
        log("fault: no reply to " + path);
        reply.delivery = HttpReply::Delivery::Stall;
    } else if (faults.dropLogon && path == "/my.activation.php3") {
        log("fault: the logon connection is dropped");
        reply.delivery = HttpReply::Delivery::Drop;
    } else if (faults.malformedXml && reply.status == 200 &&
               (path == "/vdesk/vpn/index.php3" || path == "/vdesk/vpn/connect.php3")) {
        log("fault: malformed XML for " + path);
        reply.body.resize(reply.body.size() / 2);
    }
    return reply;
}

// Only POST of /my.activation.php3 and GET of the paths below are served. Other methods get 405
// and other paths 404, including /myvpn.
HttpReply WebPortal::route(const HttpRequest& request)
{
    const std::string path = request.path();
    if (request.method == "POST") {
        if (path == "/my.activation.php3")
            return activation(request);
        return HttpReply::error(405);
    }
    if (request.method != "GET")
        return HttpReply::error(405);
    if (path == "/my.logon.php3")
        return logonPage(request);
    if (path == "/my.policy")
        return policy(request);
    if (path == "/vdesk/hangup.php3")
        return hangup(request);
    if (path == "/vdesk/vpn/index.php3" || path == "/vdesk/vpn/connect.php3") {
        Session* session = sessionOf(request);
        if (session == nullptr)
            return HttpReply::redirect("/my.logon.php3?errorcode=19");
        return path == "/vdesk/vpn/index.php3" ? favorites(*session) : parameters(*session, request);
    }
    return HttpReply::error(404);
}

HttpReply WebPortal::logonPage(const HttpRequest& request)
{
    const auto query = decodePairs(request.query(), false);
    HttpReply reply;
    // get_token=1 answers with a fresh token, or with a version-only reply when pre-logon is off.
    if (pairValue(query, "get_token") == "1") {
        if (!m_config.prelogon) {
            reply.body = std::string(kXmlHead) + "<data><version>orvgw</version></data>";
            return reply;
        }
        reply.body = std::string(kXmlHead) + "<data>" + element("token", m_sessions.issue(SessionStore::Kind::Token)) +
                     "</data>";
        return reply;
    }
    if (request.query().find("pre_inspection=") != std::string::npos) {
        // The value is Base64 put into the query unencoded: read it raw ('+' is not a blank here).
        const std::string q = request.query();
        // 15 is the length of "pre_inspection=". With no '&' after it, find gives npos and substr
        // takes the rest of the query.
        const std::size_t from = q.find("pre_inspection=") + 15;
        return prelogonCheck(q.substr(from, q.find('&', from) - from));
    }
    reply.body = std::string(kXmlHead) +
                 "<data><forms><form id=\"auth_form\" action=\"/my.activation.php3\"><parameters>"
                 "<parameter><name>username</name><value></value></parameter>"
                 "<parameter><name>password</name><value></value></parameter>"
                 "</parameters></form></forms></data>";
    return reply;
}

// Refuses unless pre-logon is on, the value verifies against the signing key, and the token
// redeems. On success it issues a ClientData value that activation then demands.
HttpReply WebPortal::prelogonCheck(const std::string& value)
{
    HttpReply reply;
    std::optional<std::string> token;
    if (m_config.prelogon)
        token = verifyPreInspection(value, m_config.signingKey);
    if (!token || !m_sessions.redeem(SessionStore::Kind::Token, *token)) {
        log("pre-logon refused: the client data is not signed with the configured key or its token is not ours");
        reply.body = std::string(kXmlHead) +
                     "<data><form id=\"auth_form\"><parameters><name>denied</name><value>1</value></parameters>"
                     "</form></data>";
        return reply;
    }
    reply.body = std::string(kXmlHead) + "<data><form id=\"auth_form\" action=\"/my.activation.php3\"><parameters>" +
                 element("name", "client_data") + element("value", m_sessions.issue(SessionStore::Kind::ClientData)) +
                 "</parameters></form></data>";
    return reply;
}

// beginLogon either ends the request with a reply or yields the password check, whose result
// finishLogon turns into a redirect.
HttpReply WebPortal::activation(const HttpRequest& request)
{
    auto start = beginLogon(request);
    if (auto* reply = std::get_if<HttpReply>(&start))
        return std::move(*reply);
    const PasswordCheck& check = std::get<PasswordCheck>(start);
    return finishLogon(check, check.run());
}

// True only for a request that route sends to activation and that handle neither stalls nor drops.
bool WebPortal::isLogon(const HttpRequest& request) const
{
    const std::string path = request.path();
    return request.method == "POST" && path == "/my.activation.php3" && !m_config.faults.dropLogon &&
           m_config.faults.stallPath != path;
}

// Checks run in order: pre-logon client data, the refuse fault, then the rate limit. A bucket
// token is taken only if the earlier checks passed; the rate limit answers 503, and the other
// refusals get the same redirect as a wrong password.
std::variant<HttpReply, PasswordCheck> WebPortal::beginLogon(const HttpRequest& request)
{
    const auto form = decodePairs(request.body, true);
    const std::string user = pairValue(form, "username").value_or("");
    const std::string password = pairValue(form, "password").value_or("");
    bool allowed = true;
    if (m_config.prelogon) {
        const auto clientData = pairValue(form, "client_data");
        // The client data is redeemed here, before the password is checked.
        allowed = clientData && m_sessions.redeem(SessionStore::Kind::ClientData, *clientData).has_value();
        if (!allowed)
            log("logon refused: no valid client data from the pre-logon check");
    }
    if (allowed && m_config.faults.refuseLogons) {
        allowed = false;
        log("fault: logon refused for user \"" + printable(user) + "\"");
    }
    if (allowed && !takeLogonToken()) {
        // Only the first refusal of a run is logged; takeLogonToken reports the total and resets
        // it once a token is granted again.
        if (m_logonsRefused++ == 0)
            log("logons refused for a moment: more than " + std::to_string(m_config.limits.logonsPerSecond) +
                " a second");
        return HttpReply::error(503);
    }
    if (!allowed)
        return HttpReply::redirect("/my.logon.php3?errorcode=1");
    return passwordCheck(user, password);
}

HttpReply WebPortal::finishLogon(const PasswordCheck& check, bool matched)
{
    if (!matched) {
        log("logon refused for user \"" + printable(check.user) + "\": wrong user name or password");
        return HttpReply::redirect("/my.logon.php3?errorcode=1");
    }
    return HttpReply::redirect("/my.policy?ticket=" + m_sessions.issue(SessionStore::Kind::Logon, check.user));
}

// Refills elapsed milliseconds times rate/1000, capped at rate, and a rate of 0 never grants.
// Example: rate 5 with 0.2 tokens and 400 ms gone gives 0.2 + 2 = 2.2, and taking one leaves 1.2.
bool WebPortal::takeLogonToken()
{
    // A token bucket: logonsPerSecond a second, bursts up to as many.
    const double rate = m_config.limits.logonsPerSecond;
    const std::uint64_t t = m_clock();
    m_logonTokens = std::min(rate, m_logonTokens + static_cast<double>(t - m_logonRefill) * rate / 1000.0);
    m_logonRefill = t;
    if (m_logonTokens < 1.0)
        return false;
    m_logonTokens -= 1.0;
    if (m_logonsRefused > 0) {
        log("taking logons again after refusing " + std::to_string(m_logonsRefused));
        m_logonsRefused = 0;
    }
    return true;
}

// The ticket from finishLogon is redeemed for the user name. Only then is a session created and
// saved, and its id sent as a secure cookie for the whole site.
HttpReply WebPortal::policy(const HttpRequest& request)
{
    const auto ticket = pairValue(decodePairs(request.query(), false), "ticket");
    const auto user = ticket ? m_sessions.redeem(SessionStore::Kind::Logon, *ticket) : std::nullopt;
    if (!user)
        return HttpReply::redirect("/my.logon.php3?errorcode=2");
    const Session& session = m_sessions.create(*user);
    log("user \"" + printable(*user) + "\" logged on");
    saveSessions();
    HttpReply reply;
    reply.contentType = "text/html";
    reply.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) + "=" + session.id + "; path=/; secure");
    reply.body = "<html><body>Logged on</body></html>";
    return reply;
}

// Lists every configured resource in config order with ids from 1; name, caption and the
// resourcename pair are XML-escaped.
HttpReply WebPortal::favorites(const Session&)
{
    HttpReply reply;
    reply.body = std::string(kXmlHead) + "<res><favorites type=\"VPN\">";
    int id = 1;
    for (const ResourceConfig& r : m_config.resources)
        reply.body += "<favorite id=\"" + std::to_string(id++) + "\">" + element("name", xmlEscape(r.name)) +
                      element("caption", xmlEscape(r.caption)) + element("params", xmlEscape(resourceParam(r.name))) +
                      "</favorite>";
    reply.body += "</favorites></res>";
    return reply;
}

// A known resourcename becomes the session's resource, saved only when it changes; admitTunnel
// falls back to it when /myvpn names none.
HttpReply WebPortal::parameters(Session& session, const HttpRequest& request)
{
    const auto name = pairValue(decodePairs(request.query(), false), "resourcename");
    const ResourceConfig* r = name ? m_config.resource(*name) : nullptr;
    if (r == nullptr)
        return HttpReply::error(404);
    if (session.resource != r->name) {
        session.resource = r->name;
        saveSessions();
    }
    HttpReply reply;
    // The client reads these with a plain tag scanner that decodes no entity: values go in raw.
    reply.body = std::string(kXmlHead) + "<favorite><object>" + element("DNS0", r->dns) +
                 element("DNSSuffix0", r->dnsSuffix) + element("UseDefaultGateway0", r->splitTunnelling ? "0" : "1") +
                 element("SplitTunneling0", r->splitTunnelling ? "1" : "0") + element("LAN0", r->routes) +
                 element("DNS_SPLIT0", r->dnsSplit) + element("ExcludeSubnets0", r->excludeRoutes) +
                 element("IPV4_0", r->ipv4 ? "1" : "0") + element("IPV6_0", r->ipv6 ? "1" : "0") +
                 element("LAN6_0", r->routes6) + element("DNS6_0", r->dns6) +
                 element("EnforceRouteTable0", r->enforceRouteTable ? "yes" : "no") +
                 element("EnforceStoneWall0", r->enforceStoneWall ? "yes" : "no") +
                 element("hdlc_framing", r->fastFraming ? "no" : "yes") + "</object></favorite>";
    return reply;
}

// Revokes the session named by the cookie, saving only if revoke succeeds. Every reply sets the
// cookie with an expiry in the past, so the client discards it.
HttpReply WebPortal::hangup(const HttpRequest& request)
{
    if (const auto id = request.cookie(kSessionCookie); id && m_sessions.revoke(*id)) {
        log("session ended by logout");
        saveSessions();
    }
    HttpReply reply;
    reply.contentType = "text/html";
    reply.headers.emplace_back("Set-Cookie", std::string(kSessionCookie) +
                                                 "=deleted; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/");
    reply.body = "<html><body>Logged out</body></html>";
    return reply;
}

// Resource choice is the resourcename parameter, else the session's stored resource, else the
// first configured one. Every refusal returns with only replyText set (504, 404 or 503).
TunnelAdmission WebPortal::admitTunnel(const HttpRequest& request)
{
    TunnelAdmission admission;
    const auto query = decodePairs(request.query(), false);
    const std::string sessionId = pairValue(query, "sess").value_or("");
    Session* session = sessionId.empty() ? nullptr : m_sessions.find(sessionId);
    if (session != nullptr && m_config.faults.rejectTunnel) {
        log("fault: the session is refused on /myvpn");
        session = nullptr;
    }
    if (session == nullptr) {
        // The client takes 504 as "the session is gone" and logs on again.
        log("tunnel refused: unknown or expired session");
        admission.replyText = HttpReply::error(504).text();
        return admission;
    }
    std::string resourceName = pairValue(query, "resourcename").value_or(session->resource);
    const ResourceConfig* r = resourceName.empty()
                                  ? (m_config.resources.empty() ? nullptr : &m_config.resources.front())
                                  : m_config.resource(resourceName);
    if (r == nullptr) {
        admission.replyText = HttpReply::error(404).text();
        return admission;
    }
    // r comes from m_config, whose resources each got a pool in the constructor.
    const auto address = m_pools.at(r->name)->acquire(session->id);
    if (!address) {
        log("tunnel refused: the address pool of " + r->name + " is used up");
        admission.replyText = HttpReply::error(503).text();
        return admission;
    }
    TunnelGrant grant;
    grant.sessionId = session->id;
    grant.resource = r;
    const auto framing = pairValue(query, "hdlc_framing");
    // A given hdlc_framing overrides the resource: only "no" selects fast framing, and any other
    // value selects HDLC.
    grant.fastFraming = framing ? *framing == "no" : r->fastFraming;
    // A missing ipv6 parameter compares unequal to "no", so IPv6 stays on whenever the resource
    // allows it and the client did not send ipv6=no.
    grant.ipv6 = r->ipv6 && pairValue(query, "ipv6") != "no";
    grant.clientAddress = *address;
    grant.clientInterfaceId = interfaceIdFor(*address);
    grant.gatewayInterfaceId = interfaceIdFor(r->gatewayAddress);
    std::string text = "HTTP/1.0 200 OK\r\nX-VPN-client-IP: " + ipv4Text(grant.clientAddress) +
                       "\r\nX-VPN-server-IP: " + ipv4Text(r->gatewayAddress) + "\r\n";
    // IPv6 headers need a prefix; client and gateway share it and differ only in the interface
    // identifier.
    if (grant.ipv6 && !r->ipv6Prefix.empty()) {
        grant.clientIPv6 = ipv6WithInterfaceId(r->ipv6Prefix, grant.clientInterfaceId);
        grant.gatewayIPv6 = ipv6WithInterfaceId(r->ipv6Prefix, grant.gatewayInterfaceId);
        text += "X-VPN-client-IPv6: " + grant.clientIPv6 + "\r\nX-VPN-server-IPv6: " + grant.gatewayIPv6 + "\r\n";
    }
    // The empty line ends the HTTP header.
    admission.replyText = text + "\r\n";
    log("tunnel for user \"" + printable(session->user) + "\" on " + r->name + ": client " + ipv4Text(grant.clientAddress) +
        (grant.fastFraming ? ", fast framing" : ", HDLC framing"));
    admission.grant = std::move(grant);
    return admission;
}

// A resource without a pool is ignored; otherwise the pool releases what it holds for this
// session.
void WebPortal::tunnelClosed(const TunnelGrant& grant)
{
    if (const auto it = m_pools.find(grant.resource->name); it != m_pools.end())
        it->second->release(grant.sessionId);
}

} // namespace orvgw
