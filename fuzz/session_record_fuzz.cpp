// The saved session-data record, read into a fresh tunnel context; what it loads writes back as
// a record that reads back to the same fields.

#include "FuzzSupport.h"
#include "PugiXmlDocument.h"
#include "platform/PlatformException.h"
#include "tunnelContext.h"

using namespace fuzzsupport;

namespace {

// Text an XML element carries unchanged: printable ASCII (markup characters are escaped).
bool plain(const UString& text)
{
    for (const char16_t c : text.view())
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    installDiscardingLog();
    static const bool installed = [] {
        platform::setXmlDocumentFactory([] { return platform::makePugiXmlDocument(); });
        return true;
    }();
    (void)installed;

    OrvVpnPluginAppBg::tunnelContext loaded;
    try {
        loaded.readSessionData(latin1(data, size));
    } catch (const platform::PlatformException&) {
        return 0;  // not well-formed XML
    }
    FUZZ_CHECK(!loaded.m_firstConnectAttempt);
    if (!plain(loaded.m_serverName) || !plain(loaded.m_sessionId) || !plain(loaded.m_ipv4Address) ||
        !plain(loaded.m_ipv6Address))
        return 0;

    OrvVpnPluginAppBg::tunnelContext again;
    again.readSessionData(loaded.writeSessionData());
    FUZZ_CHECK(again.m_channelId == loaded.m_channelId);
    FUZZ_CHECK(again.m_serverName == loaded.m_serverName);
    FUZZ_CHECK(again.m_sessionId == loaded.m_sessionId);
    FUZZ_CHECK(again.m_ipv4Address == loaded.m_ipv4Address);
    FUZZ_CHECK(again.m_ipv6Address == loaded.m_ipv6Address);
    return 0;
}
