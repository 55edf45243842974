// "FastPPPMode" through every layer that reads it: the two framing channels, the HTTP channel (both
// property forms), the plug-in's network configuration and the properties the plug-in builds the
// stack with. One value must mean the same framing in all of them.

#include "FastPPPMode.h"

#include "LogCapture.h"
#include "NetworkConfiguration.h"
#include "UFramePacketizerChannel.h"
#include "UHTTPChannel.h"
#include "UOrvFramePacketizerChannel.h"
#include "Utf.h"
#include "VpnPlugInImpl.h"
#include "tunnelContext.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace {

enum class Framing { Hdlc, Fast, Kept, Swapped };

std::string nameOf(Framing f)
{
    switch (f) {
    case Framing::Hdlc:
        return "HDLC";
    case Framing::Fast:
        return "fast";
    case Framing::Kept:
        return "kept";
    case Framing::Swapped:
        break;
    }
    return "swapped";
}

// A layer's framing after it read the value (null: key absent), having used the other framing
// (startFast) before.
using Path = std::function<bool(bool startFast, const char16_t* value)>;

UPropertyList withValue(const char16_t* value, UPropertyList list = UPropertyList())
{
    if (value)
        list.setValue(u"FastPPPMode", value);
    return list;
}

bool framingFast(bool startFast, const char16_t* value, bool passedDown)
{
    UFramePacketizerChannel channel(nullptr);
    UPropertyList start = withValue(startFast ? u"1" : u"0");
    channel.setProperties(start);
    UPropertyList given = withValue(value);
    passedDown ? channel.setProperties(given, 0) : channel.setProperties(given);
    return channel.framingMode() == UFramePacketizerChannel::kFastFraming;
}

bool orvFramingFast(bool startFast, const char16_t* value)
{
    UOrvFramePacketizerChannel channel(nullptr);
    UPropertyList start = withValue(startFast ? u"1" : u"0");
    channel.setProperties(start);
    UPropertyList given = withValue(value);
    channel.setProperties(given);
    return channel.framingMode() == UOrvFramePacketizerChannel::kFastFraming;
}

// The tunnel request of type 2 names the framing it asks for.
bool httpFast(bool startFast, const char16_t* value, bool passedDown)
{
    UHTTPChannel channel(nullptr);
    UPropertyList base;
    base.setValue(u"SessionID", u"s");
    base.setValue(u"TunnelTypeInt", u"2");
    UPropertyList start = withValue(startFast ? u"1" : u"0", base);
    channel.setProperties(start);
    UPropertyList given = passedDown ? withValue(value) : withValue(value, base);
    passedDown ? channel.setProperties(given, 0) : channel.setProperties(given);
    const std::string request = channel.buildRequest();
    EXPECT_NE(request.find("hdlc_framing="), std::string::npos) << request;
    return request.find("hdlc_framing=no") != std::string::npos;
}

bool networkConfigurationFast(bool startFast, const char16_t* value)
{
    OrvVpnPluginAppBg::tunnelContext context;
    context.m_ipv4Enabled = true;
    context.m_fastFraming = startFast;
    UPropertyList tunnel;
    tunnel.setValue(u"X-PPP-client-IPv4", u"10.1.2.3");
    tunnel = withValue(value, tunnel);
    UPropertyList parameters;
    OrvVpnPluginAppBg::configureNetwork(context, tunnel, parameters);
    return context.m_fastFraming;
}

// The gateway's connection parameter, as the plug-in hands it to the stack.
bool stackPropertiesFast(bool, const char16_t* value)
{
    OrvVpnPluginAppBg::tunnelContext context;
    UPropertyList parameters;
    if (value)
        parameters.setValue(u"fastpppmode", value);
    UPropertyList tunnel;
    OrvVpnPluginAppBg::VpnPlugInImpl::tunnelPropertiesFor(context, parameters, tunnel);
    const std::string written = u8(tunnel.getValue(u"FastPPPMode"));
    EXPECT_TRUE(written == "1" || written == "0") << written;
    return written == "1";
}

Framing outcome(const Path& path, const char16_t* value)
{
    const bool fromHdlc = path(false, value);
    const bool fromFast = path(true, value);
    if (fromHdlc == fromFast)
        return fromFast ? Framing::Fast : Framing::Hdlc;
    return !fromHdlc && fromFast ? Framing::Kept : Framing::Swapped;
}

TEST(FastPPPMode, EveryLayerReadsAValueAlike)
{
    testsupport::ScopedLogCapture quiet;
    using F = Framing;
    struct Case {
        const char16_t* value;  // null: key absent
        F configured;           // the full property form of each layer, and the network configuration
        F passedDown;           // the form that changes only what it is given
        F fromGateway;          // the connection parameter, which asks for fast framing with 1 only
    } cases[] = {
        {u"1", F::Fast, F::Fast, F::Fast},
        {u" 1 ", F::Fast, F::Fast, F::Fast},
        {u"01", F::Fast, F::Fast, F::Fast},
        {u"+1", F::Fast, F::Fast, F::Fast},
        {u"2", F::Fast, F::Fast, F::Hdlc},
        {u"0", F::Hdlc, F::Hdlc, F::Hdlc},
        {u"yes", F::Hdlc, F::Kept, F::Hdlc},
        {u"", F::Hdlc, F::Kept, F::Hdlc},
        {u"1x", F::Hdlc, F::Kept, F::Hdlc},
        {u"-1", F::Hdlc, F::Kept, F::Hdlc},
        {u"2147483648", F::Hdlc, F::Kept, F::Hdlc},
        {nullptr, F::Hdlc, F::Kept, F::Hdlc},
    };
    struct Layer {
        const char* name;
        F Case::*expected;
        Path path;
    } layers[] = {
        {"frame packetizer", &Case::configured, [](bool s, const char16_t* v) { return framingFast(s, v, false); }},
        {"Orv frame packetizer", &Case::configured, orvFramingFast},
        {"HTTP channel", &Case::configured, [](bool s, const char16_t* v) { return httpFast(s, v, false); }},
        {"network configuration", &Case::configured, networkConfigurationFast},
        {"frame packetizer, passed down", &Case::passedDown,
         [](bool s, const char16_t* v) { return framingFast(s, v, true); }},
        {"HTTP channel, passed down", &Case::passedDown, [](bool s, const char16_t* v) { return httpFast(s, v, true); }},
        {"stack properties from the gateway", &Case::fromGateway, stackPropertiesFast},
    };
    for (const Case& c : cases) {
        const std::string value = c.value ? "\"" + u8(c.value) + "\"" : "absent";
        for (const Layer& layer : layers)
            EXPECT_EQ(nameOf(outcome(layer.path, c.value)), nameOf(c.*layer.expected)) << layer.name << ", " << value;
        UPropertyList list = withValue(c.value);
        EXPECT_EQ(fastPPPMode(list).has_value(), c.passedDown != F::Kept) << value;
    }
}

} // namespace
