// Where orvvpn looks for the plug-in without --plugin: beside itself (a build tree, a copy) first,
// else in the private library folder of an installed layout, found from the program's own place.

#include "PlugInHost.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

TEST(PlugInHost, LibraryIsFoundBesideTheProgramElseInTheInstalledLayout)
{
    struct Case {
        const char* name;
        std::vector<const char*> libraries;  // made under the root
        const char* expected;                // relative to the root
    };
    const std::vector<Case> cases = {
        {"beside the program", {"usr/bin/libOrvVpnPluginAppBg.so"}, "usr/bin/libOrvVpnPluginAppBg.so"},
        {"installed layout", {"usr/lib/orvvpn/libOrvVpnPluginAppBg.so"}, "usr/lib/orvvpn/libOrvVpnPluginAppBg.so"},
        {"beside wins over installed",
         {"usr/bin/libOrvVpnPluginAppBg.so", "usr/lib/orvvpn/libOrvVpnPluginAppBg.so"},
         "usr/bin/libOrvVpnPluginAppBg.so"},
        {"the public library folder is not searched", {"usr/lib/libOrvVpnPluginAppBg.so"},
         "usr/bin/libOrvVpnPluginAppBg.so"},
        {"none: beside, for the error to name", {}, "usr/bin/libOrvVpnPluginAppBg.so"},
    };
    char pattern[] = "/tmp/orv-pluginpath-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path base = pattern;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = base / std::to_string(n++);
        fs::create_directories(root / "usr/bin");
        for (const char* library : c.libraries) {
            fs::create_directories((root / library).parent_path());
            std::ofstream(root / library) << "not loaded here";
        }
        EXPECT_EQ(host::PlugInHost::libraryPathFor(root / "usr/bin/orvvpn"), (root / c.expected).string());
    }
    fs::remove_all(base);
}

} // namespace
