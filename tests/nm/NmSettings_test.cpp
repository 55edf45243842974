// vpn.data <-> profile, the profile text an export writes, and import/export of connections.

#include "NmImportExport.h"
#include "NmSettings.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Makes a fresh directory under /tmp and deletes it, with everything in it, when the test ends.
struct TempDir {
    fs::path path;
    TempDir()
    {
        char name[] = "/tmp/nm-settings-XXXXXX";
        // mkdtemp fills in the X's of the local array in place, so the name is copied into path
        // before the array goes out of scope.
        path = ::mkdtemp(name);
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path write(const std::string& file, const std::string& text) const
    {
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before its path is returned and read.
        std::ofstream(path / file) << text;
        return path / file;
    }
};

// Arguments left out default to empty, zero or false, so a one-server profile checks that those
// defaults survive a round trip.
host::Profile profileOf(std::vector<std::string> servers, std::string configuration = {}, std::string ca = {},
                        std::string user = {}, std::uint32_t request = 0, std::uint32_t silence = 0, bool allow = false,
                        bool killSwitch = false)
{
    host::Profile p;
    p.servers = std::move(servers);
    p.customConfiguration = std::move(configuration);
    p.caFile = std::move(ca);
    p.user = std::move(user);
    p.requestTimeoutSeconds = request;
    p.silenceTimeoutSeconds = silence;
    p.allowOtherFamily = allow;
    p.killSwitch = killSwitch;
    return p;
}

// Compares exactly the eight fields that profileOf sets; a field not listed here is not checked by
// these tests.
void expectSame(const host::Profile& a, const host::Profile& b)
{
    EXPECT_EQ(a.servers, b.servers);
    EXPECT_EQ(a.customConfiguration, b.customConfiguration);
    EXPECT_EQ(a.caFile, b.caFile);
    EXPECT_EQ(a.user, b.user);
    EXPECT_EQ(a.requestTimeoutSeconds, b.requestTimeoutSeconds);
    EXPECT_EQ(a.silenceTimeoutSeconds, b.silenceTimeoutSeconds);
    EXPECT_EQ(a.allowOtherFamily, b.allowOtherFamily);
    EXPECT_EQ(a.killSwitch, b.killSwitch);
}

const std::vector<host::Profile>& profiles()
{
    // Built once on first use. Tests below pick entries by index, so the order matters: entry 1
    // sets every field and entry 2 asks for a client certificate.
    static const std::vector<host::Profile> list = {
        profileOf({"vpn.example.com"}),
        profileOf({"vpn1.example.com", "vpn2.example.com", "192.0.2.1"}, "<orv-vpn-conf><port>8443</port></orv-vpn-conf>",
                  "/etc/orvvpn/ca.pem", "alice", 60, 30, true, true),
        // A configuration over several lines, one of which is the usual closing word.
        profileOf({"gw"}, "<orv-vpn-conf>\nEND\n  <client-certificate><issuer>Corp CA</issuer></client-certificate>\n"
                          "</orv-vpn-conf>"),
    };
    return list;
}

TEST(NmSettings, ProfileSurvivesVpnDataAndBack)
{
    for (const host::Profile& p : profiles()) {
        SCOPED_TRACE(p.servers.front());
        const nm::StringMap data = nm::vpnDataFromProfile(p);
        expectSame(nm::profileFromVpnData(data), p);
    }
}

TEST(NmSettings, VpnDataKeysAreThoseOfTheConnection)
{
    const nm::StringMap data = nm::vpnDataFromProfile(profiles()[1]);
    const nm::StringMap expected = {
        {"gateways", "vpn1.example.com,vpn2.example.com,192.0.2.1"},
        {"configuration", "<orv-vpn-conf><port>8443</port></orv-vpn-conf>"},
        {"ca-file", "/etc/orvvpn/ca.pem"},
        {"user", "alice"},
        {"request-timeout", "60"},
        {"silence-timeout", "30"},
        {"allow-other-family", "yes"},
        {"kill-switch", "yes"},
    };
    // Gateways are joined with commas and no spaces, timeouts are written in decimal and both
    // flags as "yes".
    EXPECT_EQ(data, expected);
}

TEST(NmSettings, KillSwitchYesAndNoAreRead)
{
    EXPECT_TRUE(nm::profileFromVpnData({{"gateways", "gw"}, {"kill-switch", "yes"}}).killSwitch);
    EXPECT_FALSE(nm::profileFromVpnData({{"gateways", "gw"}, {"kill-switch", "no"}}).killSwitch);
    // Only "yes" turns the flag on; "no" and an absent key both leave it off.
    EXPECT_FALSE(nm::profileFromVpnData({{"gateways", "gw"}}).killSwitch);
}

TEST(NmSettings, GatewaysWrittenByHandSplitOnCommasAndSpaces)
{
    // Leading spaces, a space used as a separator and a trailing comma give no empty server.
    // "password-flags" is accepted even though no profile field is read from it.
    const host::Profile p = nm::profileFromVpnData({{"gateways", " a.example, b.example  c.example,"},
                                                    {"password-flags", "1"}});
    EXPECT_EQ(p.servers, (std::vector<std::string>{"a.example", "b.example", "c.example"}));
}

TEST(NmSettings, BadVpnDataIsRefusedNamingTheKey)
{
    // Each row pairs vpn.data with a piece the error message must contain. Separators alone count
    // as no gateway, a request-timeout of 0 and a silence-timeout of 3601 are refused, "12s" is
    // not a number, flags accept only "yes" or "no", and any other key is named as unknown.
    const struct {
        nm::StringMap data;
        const char* says;
    } cases[] = {
        {{}, "no gateway"},
        {{{"gateways", " , "}}, "no gateway"},
        {{{"gateways", "gw"}, {"request-timeout", "0"}}, "request-timeout"},
        {{{"gateways", "gw"}, {"silence-timeout", "3601"}}, "silence-timeout"},
        {{{"gateways", "gw"}, {"silence-timeout", "12s"}}, "silence-timeout"},
        {{{"gateways", "gw"}, {"allow-other-family", "maybe"}}, "allow-other-family"},
        {{{"gateways", "gw"}, {"kill-switch", "1"}}, "kill-switch"},
        {{{"gateways", "gw"}, {"remote", "x"}}, "unknown key 'remote'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        try {
            nm::profileFromVpnData(c.data);
            ADD_FAILURE() << "accepted";
        } catch (const host::ProfileError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST(NmSettings, ProfileTextReadsBackTheSame)
{
    TempDir dir;
    for (const host::Profile& p : profiles()) {
        SCOPED_TRACE(p.servers.front());
        // Each profile is written to the same file in turn, overwriting the one before, and read
        // back with the host's own loader.
        const fs::path file = dir.write("x.profile", nm::profileText(p));
        expectSame(host::loadProfile(file), p);
    }
}

TEST(NmSettings, ClientCertificateIsSeenInTheConfiguration)
{
    // Entry 2's configuration holds a client-certificate element, while entry 1's holds only a
    // port.
    EXPECT_TRUE(nm::wantsClientCertificate(profiles()[2].customConfiguration));
    EXPECT_FALSE(nm::wantsClientCertificate(profiles()[1].customConfiguration));
}

TEST(NmImportExport, ImportMakesAVpnConnectionWithAnAbsoluteCaFile)
{
    TempDir dir;
    // The file name without its extension, "office", becomes the connection id, and the relative
    // ca-file is resolved against the profile's own directory.
    const fs::path file = dir.write("office.profile", "server = vpn1.example.com\nserver = vpn2.example.com\n"
                                                      "ca-file = office-ca.pem\nuser = alice\n"
                                                      "configuration <<END\n<orv-vpn-conf/>\nEND\n");
    GError* error = nullptr;
    NMConnection* connection = nm::importProfile(file.c_str(), &error);
    ASSERT_NE(connection, nullptr) << (error ? error->message : "");
    EXPECT_STREQ(nm_connection_get_id(connection), "office");
    EXPECT_STREQ(nm_connection_get_connection_type(connection), NM_SETTING_VPN_SETTING_NAME);
    NMSettingVpn* vpn = nm_connection_get_setting_vpn(connection);
    ASSERT_NE(vpn, nullptr);
    EXPECT_STREQ(nm_setting_vpn_get_service_type(vpn), nm::kServiceType);
    // The two server lines are joined into one comma-separated gateways value.
    EXPECT_STREQ(nm_setting_vpn_get_data_item(vpn, "gateways"), "vpn1.example.com,vpn2.example.com");
    EXPECT_EQ(std::string(nm_setting_vpn_get_data_item(vpn, "ca-file")), (dir.path / "office-ca.pem").string());
    EXPECT_STREQ(nm_setting_vpn_get_data_item(vpn, "configuration"), "<orv-vpn-conf/>");
    // Import sets password-flags to "1" even though the profile file has no such key.
    EXPECT_STREQ(nm_setting_vpn_get_data_item(vpn, "password-flags"), "1");
    EXPECT_STREQ(nm_setting_vpn_get_user_name(vpn), "alice");
    EXPECT_TRUE(nm_connection_verify(connection, &error)) << (error ? error->message : "");

    // Exported and imported again, the connection holds the same data.
    const fs::path out = dir.path / "again.profile";
    ASSERT_TRUE(nm::exportProfile(out.c_str(), connection, &error)) << (error ? error->message : "");
    NMConnection* again = nm::importProfile(out.c_str(), &error);
    ASSERT_NE(again, nullptr) << (error ? error->message : "");
    NMSettingVpn* vpnAgain = nm_connection_get_setting_vpn(again);
    // EXPECT_STREQ treats two null pointers as equal, so a key absent from both connections also
    // passes.
    for (const char* key : {"gateways", "ca-file", "user", "configuration"})
        EXPECT_STREQ(nm_setting_vpn_get_data_item(vpnAgain, key), nm_setting_vpn_get_data_item(vpn, key)) << key;
    // importProfile hands back an owned reference, released here.
    g_object_unref(again);
    g_object_unref(connection);
}

TEST(NmImportExport, ImportOfABadProfileSaysWhere)
{
    TempDir dir;
    const fs::path file = dir.write("bad.profile", "server = gw\ncolour = blue\n");
    GError* error = nullptr;
    EXPECT_EQ(nm::importProfile(file.c_str(), &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error->message).find("bad.profile:2: unknown key 'colour'"), std::string::npos)
        << error->message;
    // g_clear_error frees the error and sets it back to null, as GLib requires before it is passed
    // to another call.
    g_clear_error(&error);
    EXPECT_EQ(nm::importProfile((dir.path / "missing.profile").c_str(), &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error->message).find("cannot open"), std::string::npos) << error->message;
    g_clear_error(&error);
}

} // namespace
