// The gateway's web side without sockets: the request reader's limits, the configuration
// file's checks, sessions and one-use tickets under a fake clock, the signed pre-logon value.

#include "AddressPool.h"
#include "GatewayConfig.h"
#include "HttpMessage.h"
#include "PasswordHash.h"
#include "SessionStore.h"
#include "WebPortal.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using orvgw::HttpRequestReader;

// --- the request reader --------------------------------------------------------------------------

struct ReaderCase {
    // Each case feeds its pieces to one reader in order; `state` is what the last feed must
    // return, and `target`, `body` and `leftover` are checked only when that state is Complete.
    const char* name;
    std::vector<std::string> pieces;
    HttpRequestReader::State state;
    std::string target;
    std::string body;
    std::string leftover;
};

// The lambda at the end of the instantiation turns each case's `name` into its test name, so a
// failure names the case.
class RequestReader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(RequestReader, ReadsOrRefuses)
{
    const ReaderCase& c = GetParam();
    HttpRequestReader reader;
    // Each feed overwrites the state, so only the state returned by the last piece is compared.
    HttpRequestReader::State state = HttpRequestReader::State::NeedMore;
    for (const std::string& piece : c.pieces)
        state = reader.feed(piece.data(), piece.size());
    // The reader's error text is printed on a mismatch, so a wrong refusal shows its reason.
    ASSERT_EQ(state, c.state) << reader.error();
    // A request, body and leftover exist only once the reader is Complete, so refused and
    // unfinished cases end here.
    if (state != HttpRequestReader::State::Complete)
        return;
    EXPECT_EQ(reader.request().target, c.target);
    EXPECT_EQ(reader.request().body, c.body);
    // `leftover` holds the bytes fed after the head and its Content-Length body. In
    // TunnelBytesAfterTheHead, the two bytes after the blank line must come back untouched and not
    // count as body.
    EXPECT_EQ(reader.leftover(), c.leftover);
}

// With "GET /" in front, this piece is kMaxHead + 5 bytes with no line end in it, so the head
// limit is passed before the head could end.
const std::string kLong(HttpRequestReader::kMaxHead, 'x');

// GetInPieces splits "\r\n\r\n" across three feeds, so the search for the end of the head must
// span feed boundaries. BodyTooLong is refused from the head alone: the body limit lies below
// 70000. LengthHuge has 20 digits, beyond any 64-bit value. Chunked bodies, a missing or non-HTTP
// version and a header line without a colon are all refused.
INSTANTIATE_TEST_SUITE_P(
    Requests, RequestReader,
    ::testing::Values(
        ReaderCase{"Get", {"GET /a?b=1 HTTP/1.0\r\nHost: h\r\n\r\n"}, HttpRequestReader::State::Complete, "/a?b=1", "", ""},
        ReaderCase{"GetInPieces", {"GET /a HT", "TP/1.1\r\nHost: h\r", "\n\r", "\n"}, HttpRequestReader::State::Complete,
                   "/a", "", ""},
        ReaderCase{"PostBodyLater", {"POST /p HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "cde"},
                   HttpRequestReader::State::Complete, "/p", "abcde", ""},
        ReaderCase{"TunnelBytesAfterTheHead", {std::string("GET /myvpn?sess=1 HTTP/1.0\r\n\r\n") + std::string("\xC7\x00", 2)},
                   HttpRequestReader::State::Complete, "/myvpn?sess=1", "", std::string("\xC7\x00", 2)},
        ReaderCase{"NotYet", {"GET / HTTP/1.0\r\n"}, HttpRequestReader::State::NeedMore, "", "", ""},
        ReaderCase{"HeadTooLong", {"GET /" + kLong}, HttpRequestReader::State::Bad, "", "", ""},
        ReaderCase{"BodyTooLong", {"POST / HTTP/1.1\r\nContent-Length: 70000\r\n\r\n"}, HttpRequestReader::State::Bad, "",
                   "", ""},
        ReaderCase{"LengthNotANumber", {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n"}, HttpRequestReader::State::Bad,
                   "", "", ""},
        ReaderCase{"LengthHuge", {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n"},
                   HttpRequestReader::State::Bad, "", "", ""},
        ReaderCase{"Chunked", {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"}, HttpRequestReader::State::Bad,
                   "", "", ""},
        ReaderCase{"NoVersion", {"GET /\r\n\r\n"}, HttpRequestReader::State::Bad, "", "", ""},
        ReaderCase{"NotHttp", {"GET / SIP/2.0\r\n\r\n"}, HttpRequestReader::State::Bad, "", "", ""},
        ReaderCase{"HeaderWithoutColon", {"GET / HTTP/1.0\r\nbroken\r\n\r\n"}, HttpRequestReader::State::Bad, "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Cookies are read from both the "cookie" and the "Cookie" header, including a value in a second
// header. "ZEVI" is only the start of a cookie name, and a partial name does not match.
TEST(HttpMessage, CookiesFormsAndEscapes)
{
    orvgw::HttpRequest r;
    r.headers = {{"cookie", "VHOST=portal; ZEVIvuvuvi=abc123"}, {"Cookie", "other=1"}};
    EXPECT_EQ(r.cookie("ZEVIvuvuvi"), "abc123");
    EXPECT_EQ(r.cookie("VHOST"), "portal");
    EXPECT_EQ(r.cookie("other"), "1");
    EXPECT_FALSE(r.cookie("ZEVI"));

    // The second argument turns '+' into a space here. "%26" and "%3D" decode only after the pairs
    // are split, so they do not split the password. The lone trailing '%' stays literal. "flag"
    // with no '=' still yields an empty value, while an absent name yields nothing.
    const auto form = orvgw::decodePairs("username=%61%6C%69%63%65&password=a+b%26c%3D%&empty=&flag", true);
    EXPECT_EQ(orvgw::pairValue(form, "username"), "alice");
    EXPECT_EQ(orvgw::pairValue(form, "password"), "a b&c=%");
    EXPECT_EQ(orvgw::pairValue(form, "empty"), "");
    EXPECT_EQ(orvgw::pairValue(form, "flag"), "");
    EXPECT_FALSE(orvgw::pairValue(form, "missing"));
    // All five XML special characters are replaced, '&' included, so the escaping is not applied
    // twice.
    EXPECT_EQ(orvgw::xmlEscape("a<b>&'\""), "a&lt;b&gt;&amp;&apos;&quot;");
}

// --- the configuration file ----------------------------------------------------------------------

TEST(GatewayConfig, ReadsTheDocumentedExample)
{
    // The signing key is 128 hex digits, and each pair "aa" becomes one byte, giving the 64 bytes
    // of 0xAA checked below.
    const orvgw::GatewayConfig c = orvgw::parseConfig(R"(<orvgw>
  <listen address="0.0.0.0" port="9443" header-timeout="4"/>
  <tls names="vpn.example 192.0.2.1" ca-out="ca.pem" client-ca="clients-ca.pem"/>
  <logon prelogon="yes" session-lifetime="120" sessions-file="state/sessions.xml" signing-key=")" +
                                                      std::string(128, 'a') + R"("/>
  <user name="alice" password="secret"/>
  <resource name="/Common/na" caption="Net">
    <pool first="10.1.0.10" last="10.1.0.20" gateway="10.1.0.1"/>
    <ipv6 enabled="yes" prefix="fd00:1::"/>
    <routes split="yes">10.1.0.0/255.255.0.0</routes>
    <dns>10.1.0.53</dns>
    <framing>fast</framing>
    <ppp keepalive="15" mru="1400"/>
    <enforce stone-wall="yes" route-table="no"/>
  </resource>
</orvgw>)");
    EXPECT_EQ(c.listenAddress, "0.0.0.0");
    EXPECT_EQ(c.listenPort, 9443);
    EXPECT_EQ(c.headerTimeoutSeconds, 4u);
    // The `names` attribute is split at spaces into the list of server names, in order.
    EXPECT_EQ(c.serverNames, (std::vector<std::string>{"vpn.example", "192.0.2.1"}));
    EXPECT_EQ(c.clientCaFile, "clients-ca.pem");
    EXPECT_TRUE(c.prelogon);
    EXPECT_EQ(c.signingKey, std::vector<std::uint8_t>(64, 0xAA));
    EXPECT_EQ(c.sessionLifetimeSeconds, 120u);
    EXPECT_EQ(c.sessionsFile, "state/sessions.xml");
    ASSERT_EQ(c.users.size(), 1u);
    EXPECT_EQ(c.users[0].password, "secret");
    // `resource()` looks up by name and can return nullptr, hence the ASSERT before the
    // dereferences.
    const orvgw::ResourceConfig* r = c.resource("/Common/na");
    ASSERT_NE(r, nullptr);
    // Pool and gateway addresses are stored as four octets in the order written.
    EXPECT_EQ(r->poolFirst, (std::array<std::uint8_t, 4>{10, 1, 0, 10}));
    EXPECT_EQ(r->gatewayAddress, (std::array<std::uint8_t, 4>{10, 1, 0, 1}));
    EXPECT_TRUE(r->ipv6);
    EXPECT_EQ(r->ipv6Prefix, "fd00:1::");
    EXPECT_TRUE(r->splitTunnelling);
    EXPECT_TRUE(r->fastFraming);
    EXPECT_EQ(r->keepAliveSeconds, 15u);
    EXPECT_EQ(r->mru, 1400);
    EXPECT_TRUE(r->enforceStoneWall);
    EXPECT_FALSE(r->enforceRouteTable);
}

// An empty root element gives the built-in responder, no forwarding, a TCP sink on port 9 and a
// TCP source on port 19.
TEST(GatewayConfig, IpSide)
{
    const orvgw::GatewayConfig plain = orvgw::parseConfig("<orvgw/>");
    EXPECT_FALSE(plain.ipSide.tun) << "the built-in responder unless asked";
    EXPECT_FALSE(plain.ipSide.forwarding);
    EXPECT_EQ(plain.ipSide.tcpSinkPort, 9);
    EXPECT_EQ(plain.ipSide.tcpSourcePort, 19);
    const orvgw::GatewayConfig tun =
        orvgw::parseConfig(R"(<orvgw><ip-side mode="tun" device="gw%d" forwarding="yes"/></orvgw>)");
    EXPECT_TRUE(tun.ipSide.tun);
    EXPECT_EQ(tun.ipSide.tunName, "gw%d");
    EXPECT_TRUE(tun.ipSide.forwarding);
    const orvgw::GatewayConfig ports =
        orvgw::parseConfig(R"(<orvgw><ip-side mode="responder" tcp-sink="5001" tcp-source="0"/></orvgw>)");
    EXPECT_FALSE(ports.ipSide.tun);
    EXPECT_EQ(ports.ipSide.tcpSinkPort, 5001);
    // A port of 0 is accepted for the source, unlike `handshakes="0"`, which is an error below.
    EXPECT_EQ(ports.ipSide.tcpSourcePort, 0);
}

// The first `<listen>` sets the main address, port and header timeout. Each later one goes into
// `moreListen` in document order.
TEST(GatewayConfig, ListenAddressesLimitsAndRunAs)
{
    const orvgw::GatewayConfig plain = orvgw::parseConfig("<orvgw/>");
    EXPECT_TRUE(plain.moreListen.empty());
    // Only relations between the defaults are pinned here, not their values.
    EXPECT_GT(plain.limits.connections, plain.limits.handshakes) << "defaults leave room for tunnels";
    EXPECT_GE(plain.limits.logonsPerSecond, 1u);
    EXPECT_TRUE(plain.runAsUser.empty());

    const orvgw::GatewayConfig c = orvgw::parseConfig(R"(<orvgw>
  <listen address="127.0.0.1" port="8443" header-timeout="7"/>
  <listen address="::1"/>
  <listen address="127.0.0.2" port="0"/>
  <limits connections="500" handshakes="20" handshake-timeout="3" logons-per-second="4"/>
  <run-as user="nobody" group="nogroup"/>
</orvgw>)");
    EXPECT_EQ(c.listenAddress, "127.0.0.1");
    EXPECT_EQ(c.listenPort, 8443);
    ASSERT_EQ(c.moreListen.size(), 2u);
    EXPECT_EQ(c.moreListen[0].address, "::1");
    // The second element has no port and inherits 8443. The third gives port 0 and keeps it, so an
    // explicit 0 is not treated as absent.
    EXPECT_EQ(c.moreListen[0].port, 8443) << "a further address takes the first one's port by default";
    EXPECT_EQ(c.moreListen[1].address, "127.0.0.2");
    EXPECT_EQ(c.moreListen[1].port, 0);
    EXPECT_EQ(c.headerTimeoutSeconds, 7u);
    EXPECT_EQ(c.limits.connections, 500u);
    EXPECT_EQ(c.limits.handshakes, 20u);
    EXPECT_EQ(c.limits.handshakeTimeoutSeconds, 3u);
    EXPECT_EQ(c.limits.logonsPerSecond, 4u);
    EXPECT_EQ(c.runAsUser, "nobody");
    EXPECT_EQ(c.runAsGroup, "nogroup");
}

// `message` is a substring expected somewhere in the exception text, not the whole text.
struct ConfigError {
    const char* name;
    std::string xml;
    const char* message;
};

class GatewayConfigErrors : public ::testing::TestWithParam<ConfigError> {};

// Only `orvgw::ConfigError` is caught, so any other exception escapes and fails the test.
// Returning normally reaches FAIL.
TEST_P(GatewayConfigErrors, AreReportedWithTheReason)
{
    try {
        orvgw::parseConfig(GetParam().xml);
        FAIL() << "accepted";
    } catch (const orvgw::ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, GatewayConfigErrors,
    ::testing::Values(
        ConfigError{"NotXml", "<orvgw>", "not well-formed"},
        ConfigError{"WrongRoot", "<gateway/>", "root element"},
        ConfigError{"PortTooBig", R"(<orvgw><listen port="70000"/></orvgw>)", "port"},
        ConfigError{"PortNotANumber", R"(<orvgw><listen port="8x"/></orvgw>)", "port"},
        ConfigError{"NoHeaderTime", R"(<orvgw><listen header-timeout="0"/></orvgw>)", "header-timeout"},
        ConfigError{"CertificateWithoutKey", R"(<orvgw><tls certificate="c.pem"/></orvgw>)", "both certificate and key"},
        ConfigError{"PrelogonWithoutKey", R"(<orvgw><logon prelogon="yes"/></orvgw>)", "signing-key"},
        ConfigError{"ShortKey", R"(<orvgw><logon prelogon="yes" signing-key="abcd"/></orvgw>)", "signing-key"},
        ConfigError{"KeyNotHex", R"(<orvgw><logon signing-key="zz"/></orvgw>)", "not hexadecimal"},
        ConfigError{"BadFlag", R"(<orvgw><logon prelogon="maybe"/></orvgw>)", "yes or no"},
        ConfigError{"UserWithoutName", R"(<orvgw><user password="x"/></orvgw>)", "user without a name"},
        ConfigError{"ResourceWithoutName", R"(<orvgw><resource/></orvgw>)", "resource without a name"},
        ConfigError{"ResourceTwice", R"(<orvgw><resource name="a"/><resource name="a"/></orvgw>)", "defined twice"},
        ConfigError{"BadPoolAddress", R"(<orvgw><resource name="a"><pool first="10.0.0.300"/></resource></orvgw>)",
                    "not an IPv4 address"},
        ConfigError{"PoolBackwards",
                    R"(<orvgw><resource name="a"><pool first="10.0.0.9" last="10.0.0.2"/></resource></orvgw>)",
                    "first is above last"},
        ConfigError{"GatewayInPool",
                    R"(<orvgw><resource name="a"><pool first="10.0.0.2" last="10.0.0.9" gateway="10.0.0.5"/></resource></orvgw>)",
                    "inside the pool"},
        ConfigError{"BadFraming", R"(<orvgw><resource name="a"><framing>ppp</framing></resource></orvgw>)", "framing"},
        ConfigError{"BadIpv6Prefix", R"(<orvgw><resource name="a"><ipv6 prefix="fd00::g"/></resource></orvgw>)",
                    "ipv6 prefix"},
        ConfigError{"UnknownFault", R"(<orvgw><faults drop-everything="yes"/></orvgw>)", "unknown fault"},
        ConfigError{"StallWithoutPath", R"(<orvgw><faults stall="index"/></orvgw>)", "unknown fault or bad value"},
        ConfigError{"IpSideUnknownMode", R"(<orvgw><ip-side mode="bridge"/></orvgw>)", "responder or tun"},
        ConfigError{"IpSideDeviceNameTooLong", R"(<orvgw><ip-side mode="tun" device="a-name-of-16-char"/></orvgw>)",
                    "1 to 15 characters"},
        ConfigError{"IpSideSamePorts", R"(<orvgw><ip-side tcp-sink="19"/></orvgw>)", "different ports"},
        ConfigError{"IpSideBadForwarding", R"(<orvgw><ip-side forwarding="on"/></orvgw>)", "yes or no"},
        ConfigError{"MruTooSmall", R"(<orvgw><resource name="a"><ppp mru="100"/></resource></orvgw>)", "mru"},
        ConfigError{"FurtherListenWithoutAddress", R"(<orvgw><listen/><listen port="9"/></orvgw>)", "needs its address"},
        ConfigError{"NoHandshakes", R"(<orvgw><limits handshakes="0"/></orvgw>)", "handshakes"},
        ConfigError{"LogonRateNotANumber", R"(<orvgw><limits logons-per-second="many"/></orvgw>)", "logons-per-second"},
        ConfigError{"RunAsNobody", R"(<orvgw><run-as/></orvgw>)", "run-as"},
        ConfigError{"BrokenPasswordHash", R"(<orvgw><user name="a" password="$scrypt$ln=15$abc"/></orvgw>)",
                    "user a: password hash"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- logons ------------------------------------------------------------------------------------

// The status and Location of a logon POST through the portal.
std::pair<int, std::string> logon(orvgw::WebPortal& portal, const std::string& user, const std::string& password)
{
    orvgw::HttpRequest r;
    r.method = "POST";
    r.target = "/my.activation.php3";
    r.version = "HTTP/1.1";
    // User and password go into the form as they are, not percent-encoded, so any '&', '=', '+' or
    // '%' in them would be read as form syntax by the portal.
    r.body = "username=" + user + "&password=" + password;
    const orvgw::HttpReply reply = portal.handle(r);
    std::string location;
    // If several Location headers were present, the last one would win.
    for (const auto& [name, value] : reply.headers)
        if (name == "Location")
            location = value;
    return {reply.status, location};
}

// A failed logon is also a 302, to the logon page with an error code, so only the ticket redirect
// to /my.policy counts as success.
bool loggedOn(const std::pair<int, std::string>& reply)
{
    return reply.first == 302 && reply.second.rfind("/my.policy?ticket=", 0) == 0;
}

TEST(WebPortal, HashedAndPlainPasswordsBothLogOn)
{
    orvgw::GatewayConfig config = orvgw::parseConfig(R"(<orvgw><user name="plain" password="old"/></orvgw>)");
    // A hashed user is added after parsing with a small scrypt cost, and the portal must accept
    // both stored forms.
    config.users.push_back({"hashed", orvgw::hashPassword("new", orvgw::ScryptCost{10, 8, 1})});
    std::uint64_t now = 0;
    // The clock lambda reads `now` by reference, so raising `now` moves the portal's time. The
    // empty logger discards lines.
    orvgw::WebPortal portal(config, [&] { return now; }, {});
    EXPECT_TRUE(loggedOn(logon(portal, "plain", "old")));
    EXPECT_TRUE(loggedOn(logon(portal, "hashed", "new")));
    for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
             {"plain", "new"}, {"hashed", "old"}, {"hashed", config.users[1].password}, {"nobody", "new"}}) {
        now += 1000;  // clear of the rate limit
        const auto reply = logon(portal, user, password);
        EXPECT_EQ(reply.first, 302) << user;
        EXPECT_EQ(reply.second, "/my.logon.php3?errorcode=1") << user << " / " << password;
    }
}

TEST(WebPortal, LogonsOverTheRateGetBusyAndTheRateComesBack)
{
    orvgw::GatewayConfig config = orvgw::parseConfig(
        R"(<orvgw><user name="u" password="p"/><limits logons-per-second="3"/></orvgw>)");
    std::uint64_t now = 1000;
    std::vector<std::string> lines;
    // Every log line is kept, so the refusal and recovery lines can be counted at the end.
    orvgw::WebPortal portal(config, [&] { return now; }, [&](std::string_view l) { lines.emplace_back(l); });
    // A burst of the rate passes, wrong passwords included: each one cost a check.
    EXPECT_TRUE(loggedOn(logon(portal, "u", "p")));
    // A wrong password still takes one of the three logons allowed in this second.
    EXPECT_FALSE(loggedOn(logon(portal, "u", "wrong")));
    EXPECT_TRUE(loggedOn(logon(portal, "u", "p")));
    // The fourth to eighth attempts at the same instant get 503 rather than a logon page.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(logon(portal, "u", "p").first, 503) << i;
    // At 3 a second, 340 ms refills 3 × 0.34 = 1.02 logons: enough for exactly one.
    now += 340;  // one more a third of a second later
    EXPECT_TRUE(loggedOn(logon(portal, "u", "p")));
    EXPECT_EQ(logon(portal, "u", "p").first, 503);
    now += 10000;  // the bucket holds no more than the rate
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(loggedOn(logon(portal, "u", "p"))) << i;
    EXPECT_EQ(logon(portal, "u", "p").first, 503);
    // There are three refusal episodes: after the first burst, after the single refill and at the
    // end. Recovery is logged twice, at the first logon after each of the first two episodes.
    std::size_t refusedLines = 0, againLines = 0;
    for (const std::string& l : lines) {
        refusedLines += l.find("logons refused for a moment: more than 3 a second") != std::string::npos;
        againLines += l.find("taking logons again after refusing") != std::string::npos;
    }
    EXPECT_EQ(refusedLines, 3u) << "one line an episode";
    EXPECT_EQ(againLines, 2u);
}

// --- sessions and tickets ------------------------------------------------------------------------

TEST(SessionStore, SessionsExpireAndTicketsServeOnce)
{
    // Sessions live 10000 ms on this clock. One created at 5000 expires at 15000.
    std::uint64_t now = 5000;
    orvgw::SessionStore store(10000, [&] { return now; });
    const std::string id = store.create("alice").id;
    // A session id is 32 characters.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_NE(store.create("alice").id, id) << "every logon gets its own session";
    ASSERT_NE(store.find(id), nullptr);
    EXPECT_EQ(store.find(id)->user, "alice");
    EXPECT_EQ(store.find("unknown"), nullptr);
    // At 14999 the session is still found, and at exactly 15000 it is gone, so expiry is inclusive
    // of the lifetime's end.
    now += 9999;
    EXPECT_NE(store.find(id), nullptr);
    now += 1;
    EXPECT_EQ(store.find(id), nullptr) << "expired";

    // `revoke` reports true only while the session exists, so a second call returns false.
    const std::string other = store.create("bob").id;
    EXPECT_TRUE(store.revoke(other));
    EXPECT_EQ(store.find(other), nullptr);
    EXPECT_FALSE(store.revoke(other));

    using Kind = orvgw::SessionStore::Kind;
    // A ticket carries a kind and an optional user. `redeem` returns that user only for the
    // matching kind, and it spends the ticket even when the kind is wrong.
    const std::string ticket = store.issue(Kind::Logon, "bob");
    EXPECT_FALSE(store.redeem(Kind::ClientData, ticket)) << "a ticket of another kind";
    EXPECT_FALSE(store.redeem(Kind::Logon, ticket)) << "spent by the wrong-kind attempt";
    const std::string fresh = store.issue(Kind::Logon, "bob");
    EXPECT_EQ(store.redeem(Kind::Logon, fresh), "bob");
    EXPECT_FALSE(store.redeem(Kind::Logon, fresh)) << "one use only";
    // A Token ticket is issued without a user. It is refused at exactly kTicketLifetimeMs after
    // issue.
    const std::string late = store.issue(Kind::Token);
    now += orvgw::SessionStore::kTicketLifetimeMs;
    EXPECT_FALSE(store.redeem(Kind::Token, late)) << "expired";
}

TEST(SessionStore, SavedSessionsComeBackWithTheirRemainingLifetime)
{
    // The process id in the directory name keeps concurrent runs of this test from sharing a file.
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("orvgw-sessions-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "s.xml").string();

    std::uint64_t now = 1'000'000;
    std::uint64_t wall = 1'700'000'000'000;
    // The store takes a steady clock for expiry and a wall clock for what it writes to the file,
    // because the steady clock does not carry over to another process.
    orvgw::SessionStore first(60'000, [&] { return now; }, [&] { return wall; });
    const std::string longLived = first.create("alice").id;
    now += 50'000;
    wall += 50'000;
    const std::string young = first.create("bob").id;
    // `find` hands out a pointer into the store, so the resource set through it is part of what
    // `save` writes.
    first.find(young)->resource = "/Common/x";
    first.save(path);

    std::uint64_t later = 7;  // another process: another steady clock; the wall clock went on
    wall += 3000;
    orvgw::SessionStore second(60'000, [&] { return later; }, [&] { return wall; });
    EXPECT_EQ(second.load(path), 2u);
    ASSERT_NE(second.find(young), nullptr);
    EXPECT_EQ(second.find(young)->user, "bob");
    EXPECT_EQ(second.find(young)->resource, "/Common/x");
    later += 6999;  // alice had 10 s left at the save, 3 s of which passed before the load
    EXPECT_NE(second.find(longLived), nullptr);
    later += 1;
    EXPECT_EQ(second.find(longLived), nullptr);
    // Bob was created 50 s after alice, so he had 57 s left at the load and is found until `later`
    // reaches 7 + 57000.
    later += 49'999;
    EXPECT_NE(second.find(young), nullptr);
    later += 1;
    EXPECT_EQ(second.find(young), nullptr);

    // What is not a session of ours is skipped; a missing file is an empty start; garbage fails.
    std::ofstream(path) << R"(<sessions><session id="short" user="x" expires="99999999999999"/>
<session id="0123456789abcdef0123456789abcdeg" expires="99999999999999"/>
<session id="0123456789abcdef0123456789abcdef" user="old" expires="1700000053000"/></sessions>)";
    // All three entries are skipped. The first id is too short, the second has a non-hex 'g', and
    // the third expires at 1700000053000, which is exactly the current wall clock.
    EXPECT_EQ(second.load(path), 0u);
    // A missing file loads zero sessions rather than throwing.
    EXPECT_EQ(second.load((dir / "none.xml").string()), 0u);
    std::ofstream(path) << "<sessions";
    // A truncated document throws `runtime_error`, unlike entries that are merely unusable.
    EXPECT_THROW(second.load(path), std::runtime_error);
    std::filesystem::remove_all(dir);
}

TEST(SessionStore, ConstantTimeCompareIsACompare)
{
    struct Pair {
        const char* a;
        const char* b;
        bool equal;
    };
    // Strings of different length are unequal in both orders, and two empty strings are equal.
    for (const Pair& p : {Pair{"", "", true}, Pair{"secret", "secret", true}, Pair{"secret", "secreT", false},
                          Pair{"secret", "secret1", false}, Pair{"secret1", "secret", false}, Pair{"", "x", false}})
        EXPECT_EQ(orvgw::constantTimeEqual(p.a, p.b), p.equal) << p.a << " / " << p.b;
    // The length of 3 keeps the bytes after the NUL, so the comparison must run over the full
    // size, not up to a terminator.
    EXPECT_FALSE(orvgw::constantTimeEqual(std::string("a\0b", 3), std::string("a\0c", 3)));
}

// --- the address pool ----------------------------------------------------------------------------

TEST(AddressPool, OneAddressPerSessionSharedByItsTunnels)
{
    // The range holds three addresses across an octet boundary. Addresses are keyed by session,
    // and each acquire by the same session takes one more reference to its address.
    orvgw::AddressPool pool({10, 0, 0, 254}, {10, 0, 1, 0});  // crosses an octet
    const auto a = pool.acquire("s1");
    const auto b = pool.acquire("s2");
    const auto a2 = pool.acquire("s1");  // a second tunnel of s1
    ASSERT_TRUE(a && b && a2);
    EXPECT_EQ(orvgw::ipv4Text(*a), "10.0.0.254");
    EXPECT_EQ(orvgw::ipv4Text(*b), "10.0.0.255");
    EXPECT_EQ(*a2, *a);
    EXPECT_EQ(orvgw::ipv4Text(*pool.acquire("s3")), "10.0.1.0");
    EXPECT_FALSE(pool.acquire("s4")) << "used up";
    // The first release drops only one of s1's two references, so its address stays taken.
    pool.release("s1");
    EXPECT_FALSE(pool.acquire("s4")) << "s1 still has a tunnel";
    pool.release("s1");
    EXPECT_EQ(pool.acquire("s4"), a) << "back after the last tunnel";
    // Releasing an unknown session has no effect. In use afterwards are s2, s3, and s4 holding
    // s1's old address: 3 addresses.
    pool.release("unknown");
    EXPECT_EQ(pool.inUse(), 3u);
}

// `coveringPrefixes` must return the fewest aligned blocks that cover exactly first..last, in
// ascending order.
TEST(AddressPool, CoveringPrefixesAreExactAndFewest)
{
    struct Case {
        orvgw::IPv4 first, last;
        std::vector<std::string> prefixes;
    };
    // In the first case, blocks double from .2/31 up to .64/26, then halve down to .254/32. In the
    // third, .255 and 1.0 share no aligned /31, so they stay two /32s. The full address space is
    // one /0.
    const Case cases[] = {
        {{10, 10, 0, 2}, {10, 10, 0, 254}, {"10.10.0.2/31", "10.10.0.4/30", "10.10.0.8/29", "10.10.0.16/28",
                                            "10.10.0.32/27", "10.10.0.64/26", "10.10.0.128/26", "10.10.0.192/27",
                                            "10.10.0.224/28", "10.10.0.240/29", "10.10.0.248/30", "10.10.0.252/31",
                                            "10.10.0.254/32"}},
        {{10, 30, 0, 0}, {10, 30, 0, 255}, {"10.30.0.0/24"}},
        {{10, 0, 0, 255}, {10, 0, 1, 0}, {"10.0.0.255/32", "10.0.1.0/32"}},
        {{192, 0, 2, 7}, {192, 0, 2, 7}, {"192.0.2.7/32"}},
        {{0, 0, 0, 0}, {255, 255, 255, 255}, {"0.0.0.0/0"}},
        {{255, 255, 255, 254}, {255, 255, 255, 255}, {"255.255.255.254/31"}},
    };
    for (const Case& c : cases) {
        // Each failure is labelled with the range being tested.
        SCOPED_TRACE(orvgw::ipv4Text(c.first) + ".." + orvgw::ipv4Text(c.last));
        std::vector<std::string> got;
        for (const auto& [network, length] : orvgw::coveringPrefixes(c.first, c.last))
            got.push_back(orvgw::ipv4Text(network) + "/" + std::to_string(length));
        EXPECT_EQ(got, c.prefixes);
    }
}

// --- the signed pre-logon value ------------------------------------------------------------------

std::string base64(const std::string& bytes)
{
    // EVP_EncodeBlock writes 4 characters for every 3 bytes, rounded up, plus a terminating NUL,
    // hence the +1. A 16-byte MAC needs 24 + 1.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // Resizing to the returned count drops that NUL.
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// The test computes the signature independently: HMAC-MD5 of the message under the key, then
// Base64 of the 16-byte MAC.
std::string signature(const std::string& message, const std::vector<std::uint8_t>& key)
{
    unsigned char mac[16];
    unsigned int length = 0;
    HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), mac, &length);
    return base64(std::string(reinterpret_cast<char*>(mac), length));
}

// A value is accepted only as Base64 of the message, then "&signature=", then the HMAC of exactly
// that message. The token field is what is returned.
TEST(PreInspection, OnlyAValueSignedWithTheKeyGivesItsToken)
{
    const std::vector<std::uint8_t> key(64, 0x5A);
    std::vector<std::uint8_t> otherKey = key;
    // The other key differs by a single bit in its last byte.
    otherKey[63] ^= 1;
    const std::string message = "session=&device_info=<agent_info><type>standalone</type></agent_info>&agent_result=&token=t0k";
    std::string tampered = message;
    tampered.back() = 'K';
    EXPECT_EQ(orvgw::verifyPreInspection(base64(message + "&signature=" + signature(message, key)), key), "t0k");
    // Refused are a signature under the other key, a signature that does not match the altered
    // message, no signature, a signed message without a token, and three strings that do not
    // decode as Base64.
    const std::string refused[] = {
        base64(message + "&signature=" + signature(message, otherKey)),  // another key
        base64(tampered + "&signature=" + signature(message, key)),      // another message
        base64(message),                                                 // no signature
        base64("session=&signature=" + signature("session=", key)),      // no token
        "", "%%%%", "abc",                                               // not Base64
    };
    for (const std::string& value : refused)
        EXPECT_FALSE(orvgw::verifyPreInspection(value, key)) << value;
}

} // namespace
