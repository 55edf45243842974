// The profile file: what a well-formed file yields, and the file and line named for each fault.

#include "Profile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class ProfileFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "orvvpn-profile-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    fs::path write(const std::string& text)
    {
        const fs::path file = m_dir / "work.profile";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        return file;
    }

    fs::path m_dir;
};

constexpr const char* kXml = "<orv-vpn-conf>\n"
                             "  <landing-uri>/vpn</landing-uri>\n"
                             "\n"
                             "  <!-- a comment # that looks like one of ours -->\n"
                             "  <ssl-encryption>true</ssl-encryption>\n"
                             "</orv-vpn-conf>";

TEST_F(ProfileFile, ReadsEveryKeyAndKeepsTheXmlBlockAsWritten)
{
    const fs::path file = write(std::string("# office\n"
                                            "server = gw1.example.com\n"
                                            "  server=gw2.example.com  \n"
                                            "\n"
                                            "ca-file = /etc/orvvpn/ca.pem\n"
                                            "user = alice\n"
                                            "request-timeout = 90\n"
                                            "silence-timeout = 3600\n"
                                            "allow-other-family = yes\n"
                                            "kill-switch = yes\n"
                                            "configuration <<XML\n")
                                + kXml + "\nXML\n");
    const host::Profile profile = host::loadProfile(file);
    EXPECT_EQ(profile.servers, (std::vector<std::string>{"gw1.example.com", "gw2.example.com"}));
    EXPECT_EQ(profile.caFile, "/etc/orvvpn/ca.pem");
    EXPECT_EQ(profile.user, "alice");
    EXPECT_EQ(profile.requestTimeoutSeconds, 90u);
    EXPECT_EQ(profile.silenceTimeoutSeconds, 3600u);
    EXPECT_TRUE(profile.allowOtherFamily);
    EXPECT_TRUE(profile.killSwitch);
    EXPECT_EQ(profile.customConfiguration, kXml);
    EXPECT_FALSE(host::loadProfile(write("server = gw\nallow-other-family = no\n")).allowOtherFamily);
    EXPECT_FALSE(host::loadProfile(write("server = gw\n")).allowOtherFamily) << "blocked unless asked";
    EXPECT_FALSE(host::loadProfile(write("server = gw\nkill-switch = no\n")).killSwitch);
    EXPECT_FALSE(host::loadProfile(write("server = gw\n")).killSwitch) << "off unless asked";
}

TEST_F(ProfileFile, LeavesTheRequestLimitsToThePlugInUnlessGiven)
{
    const host::Profile profile = host::loadProfile(write("server = gw\n"));
    EXPECT_EQ(profile.requestTimeoutSeconds, 0u);
    EXPECT_EQ(profile.silenceTimeoutSeconds, 0u);
}

TEST_F(ProfileFile, AcceptsVariants)
{
    struct Case {
        const char* name;
        std::string text;
        std::string configuration;
        std::string user;
    };
    const std::vector<Case> cases = {
        {"server only", "server = gw\n", "", ""},
        {"one-line configuration", "server = gw\nconfiguration = <orv-vpn-conf/>\n", "<orv-vpn-conf/>", ""},
        {"empty one-line configuration", "server = gw\nconfiguration =\n", "", ""},
        {"empty block", "server = gw\nconfiguration <<END\nEND\n", "", ""},
        {"block before the server, closing word indented", "configuration <<END\n<a>\n  END\nserver = gw\n", "<a>",
         ""},
        {"CRLF line endings", "server = gw\r\nuser = bob\r\nconfiguration <<END\r\n<a>\r\n<b/>\r\nEND\r\n",
         "<a>\n<b/>", "bob"},
        {"no final newline", "server = gw\nuser = bob", "", "bob"},
        {"a value may hold '='", "server = gw\nuser = a=b\n", "", "a=b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const host::Profile profile = host::loadProfile(write(c.text));
        EXPECT_EQ(profile.servers.size(), 1u);
        EXPECT_EQ(profile.customConfiguration, c.configuration);
        EXPECT_EQ(profile.user, c.user);
    }
}

TEST_F(ProfileFile, TakesARelativeCaFileFromTheProfilesFolder)
{
    const fs::path file = write("server = gw\nca-file = certs/../ca.pem\n");
    EXPECT_EQ(host::loadProfile(file).caFile, (m_dir / "ca.pem").string());
}

TEST_F(ProfileFile, NamesFileAndLineOfEachFault)
{
    struct Case {
        const char* name;
        std::string text;
        std::string where; // ":line:" or "" for faults of the whole file
        std::string what;
    };
    const std::vector<Case> cases = {
        {"unknown key", "server = gw\nport = 443\n", ":2:", "unknown key 'port'"},
        {"misspelt key", "servers = gw\n", ":1:", "unknown key 'servers'"},
        {"no equals sign", "server = gw\nuser alice\n", ":2:", "expected 'key = value'"},
        {"no key", "server = gw\n= x\n", ":2:", "names no key"},
        {"empty server", "server =\n", ":1:", "'server' needs a value"},
        {"two servers on a line", "server = a b\n", ":1:", "a line of its own"},
        {"servers separated by a comma", "server = a,b\n", ":1:", "a line of its own"},
        {"user twice", "server = gw\nuser = a\n\nuser = b\n", ":4:", "given twice (first on line 2)"},
        {"ca-file twice", "ca-file = a\nca-file = b\nserver = gw\n", ":2:", "given twice"},
        {"configuration twice", "server = gw\nconfiguration = x\nconfiguration <<E\nE\n", ":3:", "given twice"},
        {"unterminated block", "server = gw\nconfiguration <<END\n<a>\nEN D\n", ":2:", "no closing 'END' line"},
        {"block without a closing word", "server = gw\nconfiguration <<\n", ":2:", "closing word"},
        {"block closing word with spaces", "server = gw\nconfiguration << A B\n", ":2:", "closing word"},
        {"request limit zero", "server = gw\nrequest-timeout = 0\n", ":2:", "whole seconds from 1 to 3600"},
        {"silence limit above an hour", "server = gw\nsilence-timeout = 3601\n", ":2:", "whole seconds"},
        {"request limit with a unit", "server = gw\nrequest-timeout = 30s\n", ":2:", "not '30s'"},
        {"silence limit a fraction", "server = gw\nsilence-timeout = 1.5\n", ":2:", "whole seconds"},
        {"request limit negative", "server = gw\nrequest-timeout = -5\n", ":2:", "whole seconds"},
        {"silence limit twice", "server = gw\nsilence-timeout = 5\nsilence-timeout = 6\n", ":3:", "given twice"},
        {"block on another key", "user <<END\nx\nEND\nserver = gw\n", ":1:", "only 'configuration'"},
        {"no server", "user = alice\nconfiguration = <x/>\n", "", "no 'server' line"},
        {"empty file", "", "", "no 'server' line"},
        {"allow-other-family not yes or no", "server = gw\nallow-other-family = 1\n", ":2:",
         "'allow-other-family' is 'yes' or 'no', not '1'"},
        {"allow-other-family twice", "server = gw\nallow-other-family = yes\nallow-other-family = no\n", ":3:",
         "given twice"},
        {"kill-switch not yes or no", "server = gw\nkill-switch = on\n", ":2:",
         "'kill-switch' is 'yes' or 'no', not 'on'"},
        {"kill-switch twice", "server = gw\nkill-switch = yes\nkill-switch = yes\n", ":3:", "given twice"},
        {"only comments", "# server = gw\n", "", "no 'server' line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = write(c.text);
        try {
            host::loadProfile(file);
            ADD_FAILURE() << "accepted";
        } catch (const host::ProfileError& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind(file.string() + c.where, 0), 0u) << message;
            EXPECT_NE(message.find(c.what), std::string::npos) << message;
        }
    }
}

TEST_F(ProfileFile, MissingFileNamesTheFile)
{
    const fs::path file = m_dir / "absent.profile";
    try {
        host::loadProfile(file);
        ADD_FAILURE() << "accepted";
    } catch (const host::ProfileError& e) {
        EXPECT_NE(std::string(e.what()).find(file.string() + ": cannot open"), std::string::npos) << e.what();
    }
}

} // namespace
