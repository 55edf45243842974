// The profile's custom XML configuration ("orv-vpn-conf"), applied to a fresh tunnel context.

#include "FuzzSupport.h"
#include "PugiXmlDocument.h"
#include "UException.h"
#include "platform/PlatformException.h"
#include "tunnelContext.h"

using namespace fuzzsupport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    installDiscardingLog();
    static const bool installed = [] {
        platform::setXmlDocumentFactory([] { return platform::makePugiXmlDocument(); });
        return true;
    }();
    (void)installed;

    OrvVpnPluginAppBg::tunnelContext context;
    try {
        context.parseCustomXML(latin1(data, size));
    } catch (const platform::PlatformException&) {
        // not well-formed XML: Connect fails with the platform's code
    } catch (const UException&) {
        // a number out of range
    }
    // Whatever was applied keeps the fields' own rules.
    const std::u16string_view landing = context.m_landingUri.view();
    FUZZ_CHECK(landing.empty() || landing.front() == u'/');
    FUZZ_CHECK(context.m_authenticateRetries <= 65535u);
    const int level = g_pErrorLog.load()->getLevel();
    FUZZ_CHECK(level == 31 || level == 63 || level == 95);
    g_pErrorLog.load()->setLevel(95);  // the next input starts from the same level
    return 0;
}
