// The per-channel context: its initial values, the custom XML configuration, the session-data
// record, the session reset and the gateway URL.

#include "tunnelContext.h"

#include "DataPhaseStack.h"
#include "LogCapture.h"
#include "PugiXmlDocument.h"
#include "UChannelChain.h"
#include "UException.h"
#include "UPacketMemoryBufChannel.h"
#include "USocketBlocking.h"
#include "USocketChannel.h"
#include "platform/PlatformException.h"
#include "platform/StreamSocket.h"
#include "platform/XmlDocument.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using OrvVpnPluginAppBg::tunnelContext;

namespace {

std::string utf8(std::u16string_view text)
{
    return UString(text).toUtf8();
}

} // namespace

void PrintTo(const UString& s, std::ostream* os)
{
    *os << '"' << s.toUtf8() << '"';
}

namespace {

// Installs the pugixml document and captures the log at level 95 for each test.
class TunnelContextTest : public ::testing::Test {
protected:
    // Each test that parses XML gets its document from this factory. The factory that was
    // installed before is kept, so TearDown can put it back and the setting does not leak into
    // other tests.
    void SetUp() override
    {
        m_previousXml = platform::setXmlDocumentFactory([] { return platform::makePugiXmlDocument(); });
    }
    // Restores the factory that SetUp replaced, so later tests see the setting they started with.
    void TearDown() override { platform::setXmlDocumentFactory(std::move(m_previousXml)); }

    // True when a line of that priority carries the text (the priority opens every line).
    bool logged(int priority, const std::string& text) const
    {
        // The prefix ends in a comma and a blank, so only that exact priority matches. For
        // example, priority 4 gives "4, ", which does not match a line that starts "48, ".
        const std::string prefix = std::to_string(priority) + ", ";
        for (const std::string& line : m_capture.lines())
            if (line.rfind(prefix, 0) == 0 && line.find(text) != std::string::npos)
                return true;
        return false;
    }
    // Counts matching lines at every priority. Across one test this total grows, because the
    // capture is cleared only where a test clears it.
    int countLines(const std::string& text) const
    {
        int n = 0;
        for (const std::string& line : m_capture.lines())
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    // This member is built before m_previousXml and records every line up to level 95 for the life
    // of one test.
    testsupport::ScopedLogCapture m_capture{95};
    platform::XmlDocumentFactory m_previousXml;
};

// --- initial values --------------------------------------------------------------------------

TEST_F(TunnelContextTest, StartsWithItsInitialValues)
{
    // The expected values here are the baseline that the Config defaults and the reset tests
    // measure against.
    tunnelContext c;
    EXPECT_EQ(c.m_socket, nullptr);
    EXPECT_FALSE(c.m_socketBlocking);
    EXPECT_EQ(c.m_topChannel, nullptr);
    EXPECT_EQ(c.m_bottomChannel, nullptr);
    EXPECT_EQ(c.m_packetChannel, nullptr);
    EXPECT_EQ(c.m_socketChannel, nullptr);
    EXPECT_FALSE(c.m_chain);
    EXPECT_TRUE(c.m_serverName.IsEmpty());
    EXPECT_EQ(c.m_port, 443);
    EXPECT_TRUE(c.m_landingUri.IsEmpty());
    EXPECT_TRUE(c.m_sessionId.IsEmpty());
    EXPECT_TRUE(c.m_sslEncryption);
    EXPECT_TRUE(c.m_tls12);
    EXPECT_FALSE(c.m_optimizeForLowCostNetwork);
    EXPECT_TRUE(c.m_singleSignOn);
    EXPECT_FALSE(c.m_fastFraming);
    EXPECT_TRUE(c.m_issuer.IsEmpty());
    EXPECT_TRUE(c.m_ipv4Address.IsEmpty());
    EXPECT_TRUE(c.m_ipv6Address.IsEmpty());
    EXPECT_FALSE(c.m_ipv4Enabled);
    EXPECT_FALSE(c.m_ipv6Enabled);
    EXPECT_TRUE(c.m_disconnected);
    EXPECT_TRUE(c.m_keepAliveAllowed);
    EXPECT_EQ(c.m_clientCertificate, nullptr);
    EXPECT_EQ(c.m_channelId, 0u);
    EXPECT_EQ(c.m_localMru, 0);
    EXPECT_EQ(c.m_peerMru, 0);
    EXPECT_EQ(c.m_maxFrameSize, 0u);
    EXPECT_TRUE(c.m_firstConnectAttempt);
    EXPECT_EQ(c.m_slot, 0);
    EXPECT_EQ(c.m_authenticateRetries, 3u);
    // Locking and unlocking a fresh context both return 0, so the mutex starts out usable and
    // unlocked.
    EXPECT_EQ(c.m_mutex.lock(), 0);
    EXPECT_EQ(c.m_mutex.unlock(), 0);
}

// --- parseCustomXML --------------------------------------------------------------------------

// The configuration fields a custom text can change, and the log level.
struct Config {
    // These defaults match the initial values checked above, plus level 95, which the fixture's
    // capture sets. A case with no change therefore expects exactly these values.
    std::uint16_t port = 443;
    bool ssl = true;
    bool tls12 = true;
    std::u16string landingUri;
    std::uint32_t retries = 3;
    bool lowCost = false;
    bool singleSignOn = true;
    std::u16string issuer;
    int logLevel = 95;

    // Takes the level as an argument because it is read from the log, not from the context.
    // Strings are copied into std::u16string so that the defaulted comparison can see them.
    static Config of(const tunnelContext& c, int level)
    {
        return {c.m_port,           c.m_sslEncryption,
                c.m_tls12,          std::u16string(c.m_landingUri.view()),
                c.m_authenticateRetries, c.m_optimizeForLowCostNetwork,
                c.m_singleSignOn,   std::u16string(c.m_issuer.view()),
                level};
    }
    // The defaulted comparison covers all nine fields, so one EXPECT_EQ reports any field a node
    // changed by mistake.
    bool operator==(const Config&) const = default;
};

// Lets gtest print both sides of a failed Config comparison field by field, with the strings in
// UTF-8.
void PrintTo(const Config& c, std::ostream* os)
{
    *os << "{port " << c.port << ", ssl " << c.ssl << ", tls12 " << c.tls12 << ", landing '" << utf8(c.landingUri)
        << "', retries " << c.retries << ", lowCost " << c.lowCost << ", sso " << c.singleSignOn << ", issuer '"
        << utf8(c.issuer) << "', level " << c.logLevel << "}";
}

struct ParseCase {
    // Shown through SCOPED_TRACE, so a failure names the case that produced it.
    const char* name;
    std::u16string xml;
    std::function<void(Config&)> change;          // applied to the defaults: the expected result
    std::vector<std::pair<int, std::string>> logs;  // lines expected at that priority
};

// A null change leaves the defaults. That is how a case says the text must change nothing.
Config with(const std::function<void(Config&)>& change)
{
    Config c;
    if (change)
        change(c);
    return c;
}

// Wraps the children in the orv-vpn-conf element that the parser looks for.
std::u16string conf(std::u16string_view children)
{
    return u"<orv-vpn-conf>" + std::u16string(children) + u"</orv-vpn-conf>";
}

UString text(const std::u16string& s)
{
    return UString(std::u16string_view(s));
}

// The list is built once and shared. The last entry is also used by
// ParseCustomXmlWarnsOnlyAboutUnknownNodes through back(), so the full configuration must stay
// last.
const std::vector<ParseCase>& parseCases()
{
    static const std::vector<ParseCase> cases{
        {"port", conf(u"<port>8443</port>"), [](Config& c) { c.port = 8443; },
         {{48, "found 'port' parameter, 8443"}}},
        {"port at the top of its range", conf(u"<port>65535</port>"), [](Config& c) { c.port = 65535; }, {}},
        {"port that is no number keeps the port", conf(u"<port>abc</port>"), nullptr,
         {{48, "found 'port' parameter, abc"}}},
        {"port surrounded by blanks", conf(u"<port> 8080 </port>"), [](Config& c) { c.port = 8080; }, {}},
        {"ssl-encryption false", conf(u"<ssl-encryption>false</ssl-encryption>"), [](Config& c) { c.ssl = false; },
         {{48, "found 'ssl-encryption' parameter, false"}}},
        {"ssl-encryption of another word keeps the value", conf(u"<ssl-encryption>yes</ssl-encryption>"), nullptr,
         {{48, "found 'ssl-encryption' parameter, yes"}, {1, "unknow value, expected 'true' or 'false'"}}},
        {"ssl-encryption empty keeps the value", conf(u"<ssl-encryption/>"), nullptr,
         {{48, "input value is empty string"}}},
        {"tls1.2 in capitals", conf(u"<tls1.2>FALSE</tls1.2>"), [](Config& c) { c.tls12 = false; },
         {{48, "found 'tls1.2' parameter, FALSE"}}},
        {"landing-uri without slash", conf(u"<landing-uri>portal</landing-uri>"),
         [](Config& c) { c.landingUri = u"/portal"; }, {{48, "found 'landing-uri' parameter, portal"}}},
        {"landing-uri with blanks", conf(u"<landing-uri>  /portal  </landing-uri>"),
         [](Config& c) { c.landingUri = u"/portal"; }, {}},
        {"landing-uri empty", conf(u"<landing-uri></landing-uri>"), nullptr, {{48, "found 'landing-uri' parameter"}}},
        {"landing-uri of blanks only", conf(u"<landing-uri>   </landing-uri>"), nullptr, {}},
        {"authenticate-retries", conf(u"<authenticate-retries>5</authenticate-retries>"),
         [](Config& c) { c.retries = 5; }, {{48, "found 'authenticate-retries' parameter, 5"}}},
        {"authenticate-retries 0", conf(u"<authenticate-retries>0</authenticate-retries>"),
         [](Config& c) { c.retries = 0; }, {}},
        {"optimize-for-low-cost-network", conf(u"<optimize-for-low-cost-network>true</optimize-for-low-cost-network>"),
         [](Config& c) { c.lowCost = true; }, {{48, "found 'optimize-for-low-cost-network' parameter, true"}}},
        {"single-sign-on-credential", conf(u"<single-sign-on-credential>False</single-sign-on-credential>"),
         [](Config& c) { c.singleSignOn = false; }, {{48, "found 'single-sign-on-credential' parameter, False"}}},
        {"log-level info in capitals", conf(u"<log-level>INFO</log-level>"), [](Config& c) { c.logLevel = 63; },
         {{48, "found 'log-level' parameter, INFO"}}},
        {"log-level default", conf(u"<log-level>default</log-level>"), [](Config& c) { c.logLevel = 31; }, {}},
        {"log-level minimum", conf(u"<log-level>Minimum</log-level>"), [](Config& c) { c.logLevel = 31; }, {}},
        {"log-level debug after info", conf(u"<log-level>info</log-level><log-level>debug</log-level>"), nullptr, {}},
        {"log-level unknown keeps the level", conf(u"<log-level>verbose</log-level>"), nullptr,
         {{2, "Configuration warning: unknown log-level value(the expected values are 'default', 'minimum', 'info' "
              "or 'debug'), verbose"}}},
        {"client-certificate issuer", conf(u"<client-certificate><issuer>Example CA</issuer></client-certificate>"),
         [](Config& c) { c.issuer = u"Example CA"; }, {{48, "found 'issuer' parameter, Example CA"}}},
        {"client-certificate with an unknown child",
         conf(u"<client-certificate><subject>x</subject><issuer>CA 2</issuer></client-certificate>"),
         [](Config& c) { c.issuer = u"CA 2"; }, {{2, "Configuration warning: unknown node, subject"}}},
        {"names are case-sensitive", conf(u"<Port>8443</Port>"), nullptr,
         {{2, "Configuration warning: unknown node, Port"}}},
        {"unknown node", conf(u"<colour>blue</colour>"), nullptr, {{2, "Configuration warning: unknown node, colour"}}},
        {"repeated nodes: the last wins", conf(u"<port>1</port><port>2</port><landing-uri>a</landing-uri><landing-uri>b</landing-uri>"),
         [](Config& c) {
             // Both port nodes are applied in order, so 2 wins. The last landing-uri "b" gains a
             // leading slash and becomes "/b".
             c.port = 2;
             c.landingUri = u"/b";
         },
         {{48, "found 'port' parameter, 1"}, {48, "found 'port' parameter, 2"}}},
        {"no orv-vpn-conf element keeps all values", u"<other/>", nullptr,
         {{2, "Configuration warning: customXML is empty or invalid, use default settings, <other/>"}}},
        {"orv-vpn-conf below the document element", u"<profile><orv-vpn-conf><port>444</port></orv-vpn-conf></profile>",
         [](Config& c) { c.port = 444; }, {}},
        {"the first orv-vpn-conf counts",
         u"<p><orv-vpn-conf><port>1</port></orv-vpn-conf><orv-vpn-conf><port>2</port></orv-vpn-conf></p>",
         [](Config& c) { c.port = 1; }, {}},
        {"comments and text between nodes are not nodes",
         u"<orv-vpn-conf>\n  <!-- gateway -->\n  <port>8443</port>\n</orv-vpn-conf>", [](Config& c) { c.port = 8443; },
         {}},
        {"a full configuration",
         conf(u"<port>8443</port><ssl-encryption>true</ssl-encryption><tls1.2>false</tls1.2><landing-uri>vpn</landing-uri>"
              u"<authenticate-retries>2</authenticate-retries><single-sign-on-credential>false</single-sign-on-credential>"
              u"<log-level>debug</log-level><client-certificate><issuer>Example CA</issuer></client-certificate>"),
         [](Config& c) {
             // 8443, "vpn" becomes "/vpn", retries 2, and the other listed fields differ from the
             // defaults. ssl-encryption true and the absent low-cost node leave their defaults.
             c.port = 8443;
             c.tls12 = false;
             c.landingUri = u"/vpn";
             c.retries = 2;
             c.singleSignOn = false;
             // The debug level is 95, the same level the fixture starts at. That is also why
             // "log-level debug after info" expects no change.
             c.logLevel = 95;
             c.issuer = u"Example CA";
         },
         {}},
    };
    // Returns a reference to the static, so callers never copy the cases.
    return cases;
}

TEST_F(TunnelContextTest, ParseCustomXmlAppliesEachNodeAndLogsIt)
{
    // Every case gets a fresh context but shares the fixture's capture.
    for (const ParseCase& tc : parseCases()) {
        SCOPED_TRACE(tc.name);
        // The log is cleared so each case's expected lines are matched only against its own
        // output. The level is set back to 95 because an earlier case such as "log-level info"
        // leaves it at 63.
        m_capture.log().clear();
        m_capture.log().setLevel(95);
        tunnelContext c;
        // None of these texts may throw. Texts that do throw are tested separately below.
        ASSERT_NO_THROW(c.parseCustomXML(text(tc.xml)));
        // The log level is read after parsing, so log-level nodes are checked together with the
        // context's fields.
        EXPECT_EQ(Config::of(c, m_capture.log().getLevel()), with(tc.change));
        for (const auto& [priority, text] : tc.logs)
            EXPECT_TRUE(logged(priority, text)) << priority << ", " << text;
    }
}

// Uses the full configuration. No unknown-node warnings must appear, and exactly eight "found"
// lines must be logged.
TEST_F(TunnelContextTest, ParseCustomXmlWarnsOnlyAboutUnknownNodes)
{
    tunnelContext c;
    c.parseCustomXML(text(parseCases().back().xml));
    EXPECT_EQ(countLines("Configuration warning"), 0);
    // Eight lines: seven leaf nodes plus issuer. The client-certificate element that holds issuer
    // logs no "found" line of its own.
    EXPECT_EQ(countLines("found '"), 8);
}

// Each call starts from the values left by earlier calls, not from the initial values. Text
// without orv-vpn-conf changes nothing.
TEST_F(TunnelContextTest, ParseCustomXmlStartsFromTheCurrentValues)
{
    tunnelContext c;
    c.parseCustomXML(text(conf(u"<port>8443</port><landing-uri>x</landing-uri>")));
    c.parseCustomXML(text(conf(u"<ssl-encryption>false</ssl-encryption>")));
    c.parseCustomXML(u"<other/>");
    EXPECT_EQ(c.m_port, 8443);
    EXPECT_EQ(c.m_landingUri, u"/x");
    EXPECT_FALSE(c.m_sslEncryption);
    // A value that is no number keeps what an earlier text set, not the initial value.
    c.parseCustomXML(text(conf(u"<port>abc</port><authenticate-retries>none</authenticate-retries>")));
    // 8443 survives "abc", and "none" leaves retries at 3, so a non-numeric value never resets a
    // field.
    EXPECT_EQ(c.m_port, 8443);
    EXPECT_EQ(c.m_authenticateRetries, 3u);
}

TEST_F(TunnelContextTest, ParseCustomXmlRaisesForNumbersOutOfRangeAndBadXml)
{
    // Lists texts that make parseCustomXML throw, with the exception type each one raises.
    struct Bad {
        const char* name;
        std::u16string xml;
        bool platform;  // a platform exception rather than a UException
    };
    // Ports and retries are both limited to 16 bits. For example, 70000 is above 65535 and throws,
    // and so does 65536 for retries, even though the retries field holds 32 bits.
    const Bad cases[] = {
        {"port above 16 bits", conf(u"<port>70000</port>"), false},
        {"negative port", conf(u"<port>-1</port>"), false},
        {"retries above 16 bits", conf(u"<authenticate-retries>65536</authenticate-retries>"), false},
        {"negative retries", conf(u"<authenticate-retries>-3</authenticate-retries>"), false},
        {"not well-formed", u"<orv-vpn-conf><port>1</orv-vpn-conf>", true},
        {"not XML at all", u"port=8443", true},
    };
    for (const Bad& tc : cases) {
        SCOPED_TRACE(tc.name);
        tunnelContext c;
        // A malformed document raises a platform exception from the XML layer. A well-formed
        // document with a number out of range raises a UException.
        if (tc.platform)
            EXPECT_THROW(c.parseCustomXML(text(tc.xml)), platform::PlatformException);
        else
            EXPECT_THROW(c.parseCustomXML(text(tc.xml)), UException);
        // After a throw, port and retries still hold their initial values.
        EXPECT_EQ(c.m_port, 443);
        EXPECT_EQ(c.m_authenticateRetries, 3u);
    }
}

// --- the session-data record ----------------------------------------------------------------

TEST_F(TunnelContextTest, WriteSessionDataGivesTheExactRecord)
{
    // A fresh context writes id 0 and every other element empty, with no attributes or blanks.
    tunnelContext c;
    EXPECT_EQ(c.writeSessionData().toUtf8(),
              "<session-data><id>0</id><server-name></server-name><session></session><ipv4-address></ipv4-address>"
              "<ipv6-address></ipv6-address></session-data>");

    // The largest 64-bit id is written in full decimal.
    c.m_channelId = 18446744073709551615ull;
    // An IPv6 literal is stored with brackets, so the record carries "[fe80::1]".
    c.setServerName(u"fe80::1");
    c.m_sessionId = u"0123456789abcdef";
    c.m_ipv4Address = u"10.1.2.3";
    c.m_ipv6Address = u"fd00::5";
    EXPECT_EQ(c.writeSessionData().toUtf8(),
              "<session-data><id>18446744073709551615</id><server-name>[fe80::1]</server-name>"
              "<session>0123456789abcdef</session><ipv4-address>10.1.2.3</ipv4-address>"
              "<ipv6-address>fd00::5</ipv6-address></session-data>");
}

TEST_F(TunnelContextTest, SessionDataReadsBackAsWritten)
{
    struct Values {
        std::uint64_t id;
        std::u16string server, session, ipv4, ipv6;
    };
    // Ids 2147483648 and 4294967295 sit on the 31-bit and 32-bit boundaries. 18446744073709551615
    // is the 64-bit maximum.
    const Values cases[] = {
        {7, u"gateway.example.test", u"abc123", u"10.0.0.2", u""},
        {0, u"", u"", u"", u""},
        {2147483648ull, u"[2001:db8::1]", u"s", u"", u"2001:db8::2"},
        {4294967295ull, u"gw", u"s", u"", u""},
        {18446744073709551615ull, u"gw", u"s", u"", u""},
        // Markup characters in a value must neither break the record nor turn into other fields.
        {9, u"a&b<c>", u"x</session><ipv4-address>6.6.6.6", u"", u""},
        {10, u"gw", u"&amp;&lt;\"'", u"", u""},
    };
    for (const Values& v : cases) {
        // The record is written by one context and read by another, so nothing can come from
        // shared state.
        tunnelContext a;
        a.m_channelId = v.id;
        a.m_serverName = v.server;
        a.m_sessionId = v.session;
        a.m_ipv4Address = v.ipv4;
        a.m_ipv6Address = v.ipv6;
        const UString record = a.writeSessionData();
        SCOPED_TRACE(record.toUtf8());

        // "stale" values prove that reading overwrites a field even when the record's value is
        // empty, as in the all-empty case.
        tunnelContext b;
        b.m_serverName = u"stale";
        b.m_sessionId = u"stale";
        ASSERT_NO_THROW(b.readSessionData(record));
        EXPECT_EQ(b.m_channelId, v.id);
        EXPECT_EQ(b.m_serverName, v.server);
        EXPECT_EQ(b.m_sessionId, v.session);
        EXPECT_EQ(b.m_ipv4Address, v.ipv4);
        EXPECT_EQ(b.m_ipv6Address, v.ipv6);
        // Reading a record always clears the first-attempt flag.
        EXPECT_FALSE(b.m_firstConnectAttempt);
    }
}

TEST_F(TunnelContextTest, ReadSessionDataOfForeignAndPartialRecords)
{
    // Ids that are not numbers, empty ids and ids above 64 bits all read as this all-ones value.
    constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
    // Each case lists the values expected after reading its record.
    struct Case {
        const char* name;
        std::u16string record;
        std::uint64_t id;
        std::u16string server, session, ipv4, ipv6;
    };
    // Fields a record does not name keep the values the context had: 5, "old", "oldsess", "1.1.1.1", "".
    const Case cases[] = {
        {"record written by an earlier build",
         u"<session-data><id>12</id><server-name>gw.example.test</server-name><session>9f8e</session>"
         u"<ipv4-address>10.9.8.7</ipv4-address><ipv6-address></ipv6-address></session-data>",
         12, u"gw.example.test", u"9f8e", u"10.9.8.7", u""},
        {"id that is no number", u"<session-data><id>abc</id></session-data>", kAllOnes, u"old", u"oldsess",
         u"1.1.1.1", u""},
        {"empty id", u"<session-data><id/></session-data>", kAllOnes, u"old", u"oldsess", u"1.1.1.1", u""},
        {"negative id", u"<session-data><id>-5</id></session-data>", static_cast<std::uint64_t>(-5), u"old",
         u"oldsess", u"1.1.1.1", u""},
        {"id with blanks", u"<session-data><id> 42 </id></session-data>", 42, u"old", u"oldsess", u"1.1.1.1", u""},
        {"id above 64 bits", u"<session-data><id>18446744073709551616</id></session-data>", kAllOnes, u"old",
         u"oldsess", u"1.1.1.1", u""},
        {"only a session", u"<session-data><session>new</session></session-data>", 5, u"old", u"new", u"1.1.1.1",
         u""},
        {"unknown and differently cased nodes are ignored",
         u"<session-data><Session>x</Session><extra>y</extra><ipv6-address>fd00::9</ipv6-address></session-data>", 5,
         u"old", u"oldsess", u"1.1.1.1", u"fd00::9"},
        {"another document", u"<settings><id>77</id><session>zzz</session></settings>", 5, u"old", u"oldsess",
         u"1.1.1.1", u""},
        {"session-data below the document element",
         u"<wrap><session-data><id>8</id><server-name>inner</server-name></session-data></wrap>", 8, u"inner",
         u"oldsess", u"1.1.1.1", u""},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        tunnelContext c;
        c.m_channelId = 5;
        c.m_serverName = u"old";
        c.m_sessionId = u"oldsess";
        c.m_ipv4Address = u"1.1.1.1";
        ASSERT_NO_THROW(c.readSessionData(text(tc.record)));
        EXPECT_EQ(c.m_channelId, tc.id);
        EXPECT_EQ(c.m_serverName, tc.server);
        EXPECT_EQ(c.m_sessionId, tc.session);
        EXPECT_EQ(c.m_ipv4Address, tc.ipv4);
        EXPECT_EQ(c.m_ipv6Address, tc.ipv6);
        EXPECT_FALSE(c.m_firstConnectAttempt);
    }
}

TEST_F(TunnelContextTest, ReadSessionDataRaisesForTextThatIsNotXml)
{
    // The empty string, an unclosed element and plain text are all rejected by the XML layer.
    for (const char16_t* text : {u"", u"<session-data><id>1</id>", u"garbage"}) {
        SCOPED_TRACE(utf8(text));
        tunnelContext c;
        c.m_sessionId = u"kept";
        // The throw leaves the session id as it was, yet the first-attempt flag already reads
        // false.
        EXPECT_THROW(c.readSessionData(text), platform::PlatformException);
        EXPECT_EQ(c.m_sessionId, u"kept");
        EXPECT_FALSE(c.m_firstConnectAttempt);
    }
}

// --- resetSessionInfo ------------------------------------------------------------------------

// Fills every field with something other than its initial value and gives the context a channel
// stack whose bottom channel runs over the context's packet channel.
void fill(tunnelContext& c, std::weak_ptr<int>& socketOwner, std::weak_ptr<int>& certificateOwner)
{
    // Plain ints stand in as owners, so their weak pointers can show when the context lets go.
    auto socket = std::make_shared<int>(1);
    auto certificate = std::make_shared<int>(2);
    socketOwner = socket;
    certificateOwner = certificate;
    // Aliasing pointers: the test only watches the owners being released.
    c.m_socket = std::shared_ptr<platform::StreamSocket>(socket, nullptr);
    c.m_clientCertificate = std::shared_ptr<platform::Certificate>(certificate, nullptr);
    c.m_socketBlocking = new USocketBlocking();
    c.m_socketChannel = std::make_unique<USocketChannel>(c.m_socketBlocking.get());
    c.m_packetChannel = std::make_unique<UPacketMemoryBufChannel>();
    c.m_chain = new UChannelChain();
    UPropertyList properties;
    properties.setValue(u"TunnelHost", u"gw.example.test");
    properties.setValue(u"TunnelPort", u"443");
    properties.setValue(u"SessionID", u"0123456789abcdef");
    // The HTTP and PPP-emulation flags give a stack of at least two channels. The ASSERT inside
    // this void helper is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    c.m_chain->BuildChannels(U_ENABLE_HTTP_CHANNEL | U_ENABLE_PPP_EMULATION_CHANNEL, properties);
    ASSERT_GE(c.m_chain->getChannelCount(), 2);
    c.m_topChannel = c.m_chain->getTopChannel();
    c.m_bottomChannel = c.m_chain->getChannel(0);
    // The packet channel is opened and made the bottom channel's transport, so the reset has to
    // tear down a linked stack.
    c.m_packetChannel->Open();
    c.m_bottomChannel->setTransport(c.m_packetChannel.get());

    // Every value from here on differs from its initial value, so the reset test can tell cleared
    // fields from kept ones.
    c.m_serverName = u"gw.example.test";
    c.m_port = 8443;
    c.m_landingUri = u"/vpn";
    c.m_sessionId = u"sess";
    c.m_sslEncryption = false;
    c.m_tls12 = false;
    c.m_optimizeForLowCostNetwork = true;
    c.m_singleSignOn = false;
    c.m_fastFraming = true;
    c.m_issuer = u"Example CA";
    c.m_ipv4Address = u"10.0.0.2";
    c.m_ipv6Address = u"fd00::2";
    c.m_ipv4Enabled = true;
    c.m_ipv6Enabled = true;
    c.m_disconnected = false;
    c.m_keepAliveAllowed = false;
    c.m_channelId = 99;
    c.m_localMru = 1400;
    c.m_peerMru = 1500;
    c.m_maxFrameSize = 1504;
    c.m_firstConnectAttempt = false;
    c.m_slot = 4;
    c.m_authenticateRetries = 7;
}

// Splits the fields into session state that the reset clears and configuration that it keeps.
TEST_F(TunnelContextTest, ResetSessionInfoForgetsTheSessionAndKeepsTheConfiguration)
{
    tunnelContext c;
    std::weak_ptr<int> socket, certificate;
    ASSERT_NO_FATAL_FAILURE(fill(c, socket, certificate));
    // The log is cleared so that only the reset's own lines are matched.
    m_capture.log().clear();

    c.resetSessionInfo();

    // Cleared.
    EXPECT_TRUE(socket.expired());
    EXPECT_TRUE(certificate.expired());
    // A use count of 0 means the pointers are empty, not merely shared elsewhere.
    EXPECT_EQ(c.m_socket.use_count(), 0);
    EXPECT_EQ(c.m_clientCertificate.use_count(), 0);
    EXPECT_FALSE(c.m_socketBlocking);
    EXPECT_FALSE(c.m_chain);
    EXPECT_EQ(c.m_topChannel, nullptr);
    EXPECT_EQ(c.m_bottomChannel, nullptr);
    EXPECT_EQ(c.m_packetChannel, nullptr);
    EXPECT_EQ(c.m_socketChannel, nullptr);
    EXPECT_TRUE(c.m_serverName.IsEmpty());
    EXPECT_TRUE(c.m_disconnected);
    EXPECT_TRUE(c.m_sessionId.IsEmpty());
    EXPECT_FALSE(c.m_ipv4Enabled);
    EXPECT_FALSE(c.m_ipv6Enabled);
    EXPECT_TRUE(c.m_ipv4Address.IsEmpty());
    EXPECT_TRUE(c.m_ipv6Address.IsEmpty());
    EXPECT_EQ(c.m_localMru, 0);
    EXPECT_EQ(c.m_peerMru, 0);
    EXPECT_EQ(c.m_maxFrameSize, 0u);

    // Kept.
    EXPECT_EQ(c.m_port, 8443);
    EXPECT_EQ(c.m_landingUri, u"/vpn");
    EXPECT_FALSE(c.m_sslEncryption);
    EXPECT_FALSE(c.m_tls12);
    EXPECT_TRUE(c.m_optimizeForLowCostNetwork);
    EXPECT_FALSE(c.m_singleSignOn);
    EXPECT_TRUE(c.m_fastFraming);
    EXPECT_EQ(c.m_issuer, u"Example CA");
    EXPECT_FALSE(c.m_keepAliveAllowed);
    // The channel id, slot and first-attempt flag survive the reset along with the configuration.
    EXPECT_EQ(c.m_channelId, 99u);
    EXPECT_FALSE(c.m_firstConnectAttempt);
    EXPECT_EQ(c.m_slot, 4);
    EXPECT_EQ(c.m_authenticateRetries, 7u);

    EXPECT_TRUE(logged(48, "tunnelContext::resetSessionInfo, ENTER"));
    EXPECT_TRUE(logged(48, "tunnelContext::resetSessionInfo, EXIT"));

    // A second reset of an empty context is harmless.
    c.resetSessionInfo();
    // Two ENTER lines are expected because the capture is not cleared between the two resets.
    EXPECT_EQ(countLines("tunnelContext::resetSessionInfo, ENTER"), 2);
}

// Checks that the reset drops only the context's own references, leaving the chain and socket
// alive for other holders.
TEST_F(TunnelContextTest, ResetSessionInfoReleasesOnlyTheContextsReferences)
{
    tunnelContext c;
    c.m_chain = new UChannelChain();
    c.m_socketBlocking = new USocketBlocking();
    UAutoRefPtr<UChannelChain> chain = c.m_chain;
    UAutoRefPtr<USocketBlocking> socket = c.m_socketBlocking;
    c.resetSessionInfo();
    // The other holders' references are the only ones left.
    EXPECT_EQ(chain->addRef(), 2);
    EXPECT_EQ(chain->release(), 1);
    EXPECT_EQ(socket->addRef(), 2);
    EXPECT_EQ(socket->release(), 1);
}

// The context's destructor runs the same reset, as the released owners and the log lines show.
TEST_F(TunnelContextTest, DestructionResetsTheSession)
{
    std::weak_ptr<int> socket, certificate;
    {
        tunnelContext c;
        ASSERT_NO_FATAL_FAILURE(fill(c, socket, certificate));
        m_capture.log().clear();
    }
    EXPECT_TRUE(socket.expired());
    EXPECT_TRUE(certificate.expired());
    EXPECT_TRUE(logged(48, "tunnelContext::resetSessionInfo, ENTER"));
    EXPECT_TRUE(logged(48, "tunnelContext::resetSessionInfo, EXIT"));
}

// The packet channel below an open stack: records when it is closed and when it is destroyed.
class WatchedPacketChannel : public UPacketMemoryBufChannel {
public:
    // The events vector is held by reference, so it must outlive the channel. In the test below it
    // is declared before the context, so it is destroyed after it.
    explicit WatchedPacketChannel(std::vector<std::string>& events) : m_events(events) {}
    ~WatchedPacketChannel() override { m_events.push_back("packet channel destroyed"); }
    // Records the close before delegating to the base class.
    int Close() override
    {
        m_events.push_back("packet channel closed");
        return UPacketMemoryBufChannel::Close();
    }

private:
    std::vector<std::string>& m_events;
};

TEST_F(TunnelContextTest, ResetSessionInfoTearsTheStackDownBeforeItsTransport)
{
    // An open tunnel channel closes its transport when destroyed, so the packet channel below it
    // must still be there at that moment.
    ppptest::FakeClock clock;
    ppptest::GatewayPeer peer{ppptest::PeerConfig{}};
    datapath::SetupWire wire(peer, true, clock);
    std::vector<std::string> events;

    tunnelContext c;
    c.m_chain = new UChannelChain();
    UPropertyList properties;
    properties.setValue(u"TunnelHost", u"gw.example.test");
    properties.setValue(u"TunnelPort", u"443");
    properties.setValue(u"SessionID", u"0123456789abcdef");
    properties.setValue(u"TunnelTypeInt", u"2");
    c.m_chain->BuildChannels(U_ENABLE_HTTP_CHANNEL, properties);
    ASSERT_EQ(c.m_chain->getChannelCount(), 1);
    // With only the HTTP flag there is one channel, which is both the top and the bottom of the
    // stack.
    c.m_topChannel = c.m_bottomChannel = c.m_chain->getChannel(0);
    c.m_bottomChannel->setTransport(&wire);
    // On failure, the captured log is printed to show why opening failed.
    ASSERT_EQ(c.m_topChannel->Open(), 0) << ::testing::PrintToString(m_capture.lines());
    // Opening sent a request that carries the session id from the properties.
    ASSERT_NE(wire.request.find("/myvpn?sess="), std::string::npos);

    // The transport is switched to the watched channel, so the reset's teardown is recorded
    // against it.
    c.m_packetChannel = std::make_unique<WatchedPacketChannel>(events);
    c.m_packetChannel->Open();
    c.m_bottomChannel->setTransport(c.m_packetChannel.get());

    c.resetSessionInfo();
    // "closed" must come before "destroyed". The other order would mean the tunnel channel closed
    // a transport that was already gone.
    EXPECT_EQ(events, (std::vector<std::string>{"packet channel closed", "packet channel destroyed"}));
}

// --- setServerName / getServerUrl -----------------------------------------------------------

TEST_F(TunnelContextTest, ServerNameAndUrl)
{
    // Each case gives the input host, the SSL flag, the port and the landing path, then the stored
    // name and the URL expected.
    struct Case {
        std::u16string host;
        bool ssl;
        std::uint16_t port;
        std::u16string landing;
        std::u16string stored;
        std::u16string url;
    };
    const Case cases[] = {
        {u"gateway", true, 443, u"/x", u"gateway", u"https://gateway:443/x"},
        {u"gw.example.test", false, 80, u"", u"gw.example.test", u"http://gw.example.test:80"},
        {u"192.0.2.1", true, 8443, u"/portal", u"192.0.2.1", u"https://192.0.2.1:8443/portal"},
        {u"fe80::1", true, 443, u"", u"[fe80::1]", u"https://[fe80::1]:443"},
        {u"[2001:db8::1]", true, 443, u"", u"[2001:db8::1]", u"https://[2001:db8::1]:443"},
        {u"::1", true, 65535, u"/a", u"[::1]", u"https://[::1]:65535/a"},
        // A zone index that looks like a placeholder stays as it is.
        {u"fe80::1%2", true, 443, u"/x", u"[fe80::1%2]", u"https://[fe80::1%2]:443/x"},
        {u"gw%1", true, 0, u"/%3", u"gw%1", u"https://gw%1:0/%3"},
        {u"", true, 443, u"", u"", u"https://:443"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(utf8(tc.host));
        tunnelContext c;
        c.m_sslEncryption = tc.ssl;
        c.m_port = tc.port;
        c.m_landingUri = tc.landing;
        // The bracketing is applied by setServerName itself, before getServerUrl ever sees the
        // name.
        c.setServerName(text(tc.host));
        EXPECT_EQ(c.m_serverName, tc.stored);
        EXPECT_EQ(c.getServerUrl(), tc.url);
    }
}

} // namespace
