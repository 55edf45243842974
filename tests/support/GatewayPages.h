/*
 * Holds canned gateway XML pages and a Pages struct whose answer method maps each recorded request
 * to a GatewayReply, so it can serve as a FakeGateway route. answer checks a request in a fixed
 * order: token query, pre-inspection query, logon-form target, any POST, the test's other hook,
 * then four fixed paths, with 404 for the rest. Because of that order, a POST never reaches other
 * or the path checks, and other can override only the path-based pages. posts counts the POSTs
 * given to the post hook, so a logon in several steps can answer each step differently.
 */
#pragma once
// The pages of a scripted gateway for the logon, the resource list, the connection parameters
// and the logout, as the gateway client expects them; a test changes the fields it cares about.

#include "FakeGateway.h"

#include <functional>
#include <optional>
#include <string>

namespace testsupport {

namespace pages {

inline const std::string kTokenPage = R"(<?xml version="1.0" encoding="utf-8"?><data><token>tok-1234</token></data>)";
// Well-formed, but it has no token element.
inline const std::string kNoTokenPage = R"(<?xml version="1.0"?><data><version>5.4</version></data>)";
// The parameters here are flat name/value pairs, unlike kLogonFormPage, where each pair sits in
// its own parameter element.
inline const std::string kPrelogonPage = R"(<?xml version="1.0"?>
<data><form id="auth_form" action="/my.logon.php3"><parameters>
  <name>client_data</name><value>cd-XYZ-01</value>
  <name>username</name><value>prefilled</value>
</parameters></form></data>)";
inline const std::string kLogonFormPage = R"(<?xml version="1.0"?>
<data><forms><form id="auth_form"><parameters>
  <parameter><name>username</name><value>bob</value></parameter>
  <parameter><name>password</name><value></value></parameter>
</parameters></form></forms></data>)";
// Entry 2 has no name, and entry 3 has two name elements and an escaped ampersand in its caption.
inline const std::string kFavoritesPage = R"(<?xml version="1.0" encoding="utf-8"?>
<res><favorites type="VPN">
  <favorite id="1"><name>/Common/na_main</name><caption>Main network</caption><params>resourcename=/Common/na_main</params></favorite>
  <favorite id="2"><caption>Unnamed</caption><params>x=1</params></favorite>
  <favorite id="3"><name>/Common/na_lab</name><caption>Lab &amp; test</caption><params>resourcename=/Common/na_lab</params><name>/Common/na_lab2</name></favorite>
</favorites></res>)";
// Mixes comma and semicolon separators, empty elements, a numbered and an unnumbered DTLS port,
// and entities escaped twice in TrafficControl0.
inline const std::string kParamsPage = R"(<?xml version="1.0"?><favorite><object>
<DNS0>10.0.0.53,10.0.0.54;10.0.0.55</DNS0>
<WINS0></WINS0>
<DNSSuffix0>corp.example,lab.example</DNSSuffix0>
<ClientProxy0>YES</ClientProxy0>
<AutoconfigUrl0>http://wpad/wpad.dat</AutoconfigUrl0>
<ProxyHost0>proxy.corp</ProxyHost0>
<ProxyPort0>3128</ProxyPort0>
<ProxyExclusion0>*.corp;10.*</ProxyExclusion0>
<UseDefaultGateway0>0</UseDefaultGateway0>
<SplitTunneling0>2</SplitTunneling0>
<LAN0>10.0.0.0/255.0.0.0 192.168.10.0/255.255.255.0</LAN0>
<DNS_SPLIT0>corp.example,*.lab</DNS_SPLIT0>
<ExcludeDomainNames0></ExcludeDomainNames0>
<EnforceRouteTable0>no</EnforceRouteTable0>
<EnforceStoneWall0>no</EnforceStoneWall0>
<AllowLocalSubnetAccess0>yes</AllowLocalSubnetAccess0>
<ExcludeSubnets0>10.1.0.0/255.255.0.0</ExcludeSubnets0>
<IPV6_0>1</IPV6_0>
<LAN6_0>fd00::/8</LAN6_0>
<DNS6_0>fd00::53,fd00::54</DNS6_0>
<GzipDeflate0>Yes</GzipDeflate0>
<hdlc_framing>NO</hdlc_framing>
<tunnel_port_dtls0></tunnel_port_dtls0>
<tunnel_port_dtls>4433</tunnel_port_dtls>
<TrafficControl0>&lt;tc a=&apos;1&apos; b=&quot;2&quot;&gt;&amp;lt;</TrafficControl0>
</object></favorite>)";

// A resource list of count named entries: name "na_<k>", params "resourcename=na_<k>".
inline std::string favoritesPage(int count)
{
    // For example, count 2 gives entries na_0 and na_1; a count of zero or less gives an empty
    // favorites element.
    std::string page = R"(<?xml version="1.0"?><res><favorites type="VPN">)";
    for (int k = 0; k < count; ++k) {
        const std::string n = "na_" + std::to_string(k);
        page += "<favorite><name>" + n + "</name><caption>" + n + "</caption><params>resourcename=" + n
                + "</params></favorite>";
    }
    return page + "</favorites></res>";
}
} // namespace pages

// Every page of the gateway; a test changes the fields it cares about.
struct Pages {
    std::string tokenPage = pages::kTokenPage;
    std::string tokenCookie;  // Set-Cookie value of the token reply; empty for none
    // When set, it is returned as-is, and tokenPage and tokenCookie are ignored.
    std::optional<GatewayReply> tokenReply;
    std::string prelogonPage = pages::kPrelogonPage;
    std::string logonFormPage = pages::kLogonFormPage;
    // Receives the number of earlier POSTs it handled, starting at 0; without it, every POST is
    // redirected to /my.policy.
    std::function<GatewayReply(const RecordedRequest&, int postIndex)> post;
    GatewayReply policy = GatewayReply::ok("<html>welcome</html>", {{"Set-Cookie", "ZEVIvuvuvi=sess-42; path=/; secure"}});
    GatewayReply favorites = GatewayReply::ok(pages::kFavoritesPage);
    GatewayReply params = GatewayReply::ok(pages::kParamsPage);
    GatewayReply hangup = GatewayReply::ok("<html>bye</html>");
    // Asked only after the token, logon and POST checks; returning nullopt falls through to the
    // fixed paths.
    std::function<std::optional<GatewayReply>(const RecordedRequest&)> other;

    GatewayReply answer(const RecordedRequest& r)
    {
        // Substring match on the whole target, so the parameter may appear anywhere in the query.
        if (r.has("get_token=1")) {
            if (tokenReply)
                return *tokenReply;
            GatewayReply reply = GatewayReply::ok(tokenPage);
            if (!tokenCookie.empty())
                reply.headers.emplace_back("Set-Cookie", tokenCookie);
            return reply;
        }
        if (r.has("pre_inspection="))
            return GatewayReply::ok(prelogonPage);
        if (r.targetStartsWith("/my.logon.php3?"))
            return GatewayReply::ok(logonFormPage);
        // Every POST ends here, whatever its path.
        if (r.method == "POST")
            return post ? post(r, posts++) : GatewayReply::redirect("/my.policy");
        if (other)
            if (auto reply = other(r))
                return *reply;
        // path() drops the query, so "/my.policy?x=1" also matches.
        if (r.path() == "/my.policy")
            return policy;
        if (r.path() == "/vdesk/vpn/index.php3")
            return favorites;
        if (r.path() == "/vdesk/vpn/connect.php3")
            return params;
        if (r.path() == "/vdesk/hangup.php3")
            return hangup;
        return GatewayReply::failing(404);
    }

    // Incremented only when post is set.
    int posts = 0;
};

} // namespace testsupport
