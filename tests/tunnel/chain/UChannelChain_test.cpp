/*
 * Tests what UChannelChain::BuildChannels stacks for each flag combination, in what order and with
 * which transports. They also cover how it asks the event handler for a proxy and treats the
 * answer, which combinations throw and what they leave built, what is only logged, and the order
 * of teardown. ProxyHandler stands in for the host's handler, and target() supplies the properties
 * most tests share. Every BuildChannels call replaces the chain's previous stack, as the changing
 * channel counts show.
 */
#include "LogCapture.h"
#include "UChannelChain.h"
#include "UEventHandlerImplBase.h"
#include "Utf.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

// Answers the find-proxy question and remembers the URL it was asked about.
class ProxyHandler : public UEventHandlerImplBase {
public:
    // Every event except the find-proxy request gets 3. For that request it records the URL from
    // data2 and fills the request from data1 only when answer is 0 and a proxy host is set. It
    // returns answer, which the chain gets as the handler's result.
    int m_EventHandlerUnknownEvent(int eventId, int, void* data1, void* data2, void*) override
    {
        if (eventId != uEventHandlerFindProxyForUrl)
            return 3;
        askedUrl = *static_cast<const UString*>(data2);
        auto* request = static_cast<UFindProxyRequest*>(data1);
        EXPECT_EQ(request->version, 1);
        if (answer == 0 && !proxyHost.IsEmpty()) {
            request->found = 1;
            request->host = proxyHost;
            request->port = proxyPort;
        }
        return answer;
    }
    // The value handed back to the chain. Tests set it to 0 to supply a proxy, or to another code
    // to make the request fail.
    int answer = 3;
    UString proxyHost;
    std::uint32_t proxyPort = 0;
    UString askedUrl;
};

UPropertyList target(const char16_t* host, const char16_t* port)
{
    UPropertyList p;
    p.setValue(u"TunnelHost", host);
    p.setValue(u"TunnelPort", port);
    p.setValue(u"Location", u"/myvpn?x=1");
    p.setValue(u"SessionID", u"abc");
    return p;
}

// 8443 stays in the URL. 443 with TLS and 80 without it are dropped. 65979 appears as port 0, not
// as 443, which is 65979 minus 65536, so only a real default port is left out.
TEST(UChannelChain, TargetUrlOmitsOnlyTheDefaultPorts)
{
    struct Case {
        std::uint32_t flags;
        const char16_t* port;
        const char* url;
    } cases[] = {
        {U_ENABLE_SOCKET_CHANNEL | U_ENABLE_PROXY_CHANNEL, u"8443", "http://gw.example:8443/myvpn?x=1"},
        {U_ENABLE_SOCKET_CHANNEL | U_ENABLE_PROXY_CHANNEL | U_ENABLE_SSL_CHANNEL, u"443", "https://gw.example/myvpn?x=1"},
        {U_ENABLE_SOCKET_CHANNEL | U_ENABLE_PROXY_CHANNEL, u"80", "http://gw.example/myvpn?x=1"},
        {U_ENABLE_SOCKET_CHANNEL | U_ENABLE_PROXY_CHANNEL | U_ENABLE_SSL_CHANNEL, u"65979", "https://gw.example:0/myvpn?x=1"},
    };
    for (const Case& c : cases) {
        ProxyHandler handler;
        UChannelChain chain;
        chain.setEventHandler(&handler);
        chain.BuildChannels(c.flags, target(u"gw.example", c.port));
        EXPECT_EQ(u8(handler.askedUrl), c.url);
    }
}

// A proxy with a port is used. A proxy found with port 0 is dropped and "dont use proxy" is
// logged. Answer 87 throws a UException carrying 87. A chain without a handler builds only the
// socket channel and does not throw.
TEST(UChannelChain, ProxyAnswers)
{
    testsupport::ScopedLogCapture capture(48);
    ProxyHandler handler;
    UChannelChain chain;
    chain.setEventHandler(&handler);
    handler.answer = 0;
    handler.proxyHost = u"proxy.example";
    handler.proxyPort = 3128;
    chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_PROXY_CHANNEL, target(u"gw", u"443"));
    EXPECT_EQ(u8(chain.getProxyHost()), "proxy.example");
    EXPECT_EQ(chain.getProxyPort(), 3128u);

    handler.proxyPort = 0;  // found, but no port: not used
    chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_PROXY_CHANNEL, target(u"gw", u"443"));
    EXPECT_EQ(u8(chain.getProxyHost()), "");
    EXPECT_TRUE(capture.contains("dont use proxy"));

    handler.answer = 87;
    try {
        chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_PROXY_CHANNEL, target(u"gw", u"443"));
        FAIL() << "no exception";
    } catch (const UException& e) {
        EXPECT_EQ(e.code(), 87);
        EXPECT_EQ(u8(e.message()),
                  "EXCEPTION - UChannelChain::BuildChannels() - error(87) in uEventHandlerFindProxyForUrl");
    }
    EXPECT_EQ(chain.getChannelCount(), 1);  // the socket channel made before the failure stays

    UChannelChain noHandler;
    noHandler.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_PROXY_CHANNEL, target(u"gw", u"443"));
    EXPECT_EQ(noHandler.getChannelCount(), 1);
}

// Each channel's transport is the one below it, and the Orv frame packetizer goes between HTTP and
// PPP emulation without a flag of its own. Without the socket flag the bottom has no transport and
// getSocket is null.
TEST(UChannelChain, StackOrderAndTransports)
{
    UChannelChain chain;
    chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_SSL_CHANNEL | U_ENABLE_HTTP_CHANNEL |
                            U_ENABLE_PPP_EMULATION_CHANNEL,
                        target(u"gw", u"443"));
    const int expected[] = {U_CHANNEL_SOCKET, U_CHANNEL_SSL, U_CHANNEL_HTTP, U_CHANNEL_ORV_FRAME_PACKETIZER,
                            U_CHANNEL_ORV_PPP_EMULATION};
    ASSERT_EQ(chain.getChannelCount(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(chain.getChannel(i)->getType(), expected[i]);
        EXPECT_EQ(chain.getChannel(i)->getTransport(), i == 0 ? nullptr : chain.getChannel(i - 1));
    }
    EXPECT_EQ(chain.getTopChannel(), chain.getChannel(4));
    EXPECT_NE(chain.getSocket(), nullptr);

    // The plug-in's stack: no socket; it supplies the bottom transport afterwards.
    chain.BuildChannels(U_ENABLE_HTTP_CHANNEL | U_ENABLE_PPP_EMULATION_CHANNEL, target(u"gw", u"443"));
    ASSERT_EQ(chain.getChannelCount(), 3);
    EXPECT_EQ(chain.getChannel(0)->getTransport(), nullptr);
    EXPECT_EQ(chain.getSocket(), nullptr);

    chain.BuildChannels(U_ENABLE_FRAME_PACKETIZER_CHANNEL, target(u"gw", u"443"));
    EXPECT_EQ(chain.getTopChannel()->getType(), U_CHANNEL_FRAME_PACKETIZER);
}

// Each refusal throws with code -1. channelsLeft is what stays built: nothing for UDP, the three
// channels made before the PPP and frame packetizer clash is found, and nothing when only modifier
// flags are set.
TEST(UChannelChain, RefusedFlagCombinations)
{
    testsupport::ScopedLogCapture capture(1);
    struct Case {
        std::uint32_t flags;
        const char* message;
        int channelsLeft;
    } cases[] = {
        {U_ENABLE_SOCKET_CHANNEL | U_USE_UDP_SOCKET,
         "EXCEPTION - UChannelChain::BuildChannels() - cannot create UDP socket channel instance", 0},
        {U_ENABLE_SOCKET_CHANNEL | U_ENABLE_HTTP_CHANNEL | U_ENABLE_FRAME_PACKETIZER_CHANNEL |
             U_ENABLE_PPP_EMULATION_CHANNEL,
         "EXCEPTION - UChannelChain::BuildChannels() - U_ENABLE_PPP_EMULATION_CHANNEL is not compatible with "
         "U_ENABLE_FRAME_PACKETIZER_CHANNEL options",
         3},
        {U_ENABLE_PROXY_CHANNEL | U_ENABLE_COMPRESSION_CHANNEL,
         "EXCEPTION - UChannelChain::BuildChannels() - no channel flag is set", 0},
    };
    for (const Case& c : cases) {
        UChannelChain chain;
        try {
            chain.BuildChannels(c.flags, target(u"gw", u"443"));
            ADD_FAILURE() << "no exception for " << c.message;
        } catch (const UException& e) {
            EXPECT_EQ(u8(e.message()), c.message);
            EXPECT_EQ(e.code(), -1);
        }
        EXPECT_EQ(chain.getChannelCount(), c.channelsLeft) << c.message;
    }
}

// An empty property list gives three log lines but no exception, and both channels are still
// built.
TEST(UChannelChain, MissingArgumentsAreOnlyLogged)
{
    testsupport::ScopedLogCapture capture(2);
    UChannelChain chain;
    chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_HTTP_CHANNEL, UPropertyList());
    EXPECT_EQ(chain.getChannelCount(), 2);
    EXPECT_TRUE(capture.contains("UChannelChain::BuildChannels, Argument Host is empty\n"));
    EXPECT_TRUE(capture.contains("UChannelChain::BuildChannels, Argument Port is 0\n"));
    EXPECT_TRUE(capture.contains("UChannelChain::BuildChannels, Session ID is empty\n"));
}

// The log is cleared after building, so only teardown lines remain. Channels go top first, #5 to
// #1, and the regex checks the whole line for #5 with its zero statistics.
TEST(UChannelChain, TeardownLogsTopDown)
{
    testsupport::ScopedLogCapture capture(48);
    {
        UChannelChain chain;
        chain.BuildChannels(U_ENABLE_SOCKET_CHANNEL | U_ENABLE_SSL_CHANNEL | U_ENABLE_HTTP_CHANNEL |
                                U_ENABLE_PPP_EMULATION_CHANNEL,
                            target(u"gw", u"443"));
        capture.log().clear();
    }
    std::vector<std::string> destroyed;
    for (const std::string& line : capture.lines())
        if (line.find("destroying channel #") != std::string::npos)
            destroyed.push_back(line);
    ASSERT_EQ(destroyed.size(), 5u);
    const std::regex first(R"(48, \\UChannelChain, \d+, UChannelChain::~UChannelChain\(\), destroying channel #5\. Stats \(0\) - Recv=0 Send=0\n)");
    EXPECT_TRUE(std::regex_match(destroyed.front(), first)) << destroyed.front();
    EXPECT_NE(destroyed.back().find("destroying channel #1."), std::string::npos);
}

// The hex value comes first, then the known flags in bit order whatever order they were given in,
// then the remaining bits. For example 0x1480 minus U_USE_BLOCKING_SOCKET leaves 0x1080. Zero
// gives only "0x0:".
TEST(UChannelChain, FlagsText)
{
    EXPECT_EQ(u8(UChannelChain::flagsToText(U_ENABLE_HTTP_CHANNEL | U_ENABLE_SOCKET_CHANNEL | U_ENABLE_PPP_EMULATION_CHANNEL)),
              "0x809: U_ENABLE_SOCKET_CHANNEL U_ENABLE_HTTP_CHANNEL U_ENABLE_PPP_EMULATION_CHANNEL");
    EXPECT_EQ(u8(UChannelChain::flagsToText(0x80 | 0x1000 | U_USE_BLOCKING_SOCKET)),
              "0x1480: U_USE_BLOCKING_SOCKET unknown flags:0x1080");
    EXPECT_EQ(u8(UChannelChain::flagsToText(0)), "0x0:");
}

// With no channels built, the error is 0 and its text is empty.
TEST(UChannelChain, LastErrorComesFromTheTop)
{
    UChannelChain chain;
    EXPECT_EQ(chain.getLastError(), 0);
    EXPECT_EQ(u8(chain.getLastErrorText()), "");
}

} // namespace
