// String resources from real gettext catalogues, compiled with msgfmt into a private locale
// directory at test time.

#include "ConnectResult.h"
#include "GettextResourceLoader.h"
#include "RecordingVpnChannel.h"
#include "Utf.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace platform;
namespace fs = std::filesystem;

namespace {

// The catalogue is written in UTF-8 with one non-ASCII text, so a lost codeset shows.
const char* const kGermanErrors = R"(msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"

msgid "Invalid credentials"
msgstr "Ungültige Anmeldedaten"

msgid "Server cannot be reached"
msgstr "Server nicht erreichbar"

msgid "Client certificate required"
msgstr ""
)";

// Compiles a .po file by forking and running msgfmt from PATH. It returns msgfmt's exit status, or
// -1 if fork or waitpid fails or the child is killed by a signal.
int runMsgfmt(const fs::path& po, const fs::path& mo)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("msgfmt", "msgfmt", "-o", mo.c_str(), po.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The catalogue and the locale settings are made once per suite and shared by every test in it.
class GettextResourceLoaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string pattern = (fs::temp_directory_path() / "orv-locale-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, which is why it gets the string's writable buffer
        // and not a copy.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        s_dir = pattern;
        // Uses the <dir>/<language>/LC_MESSAGES/<domain>.mo layout, where gettext looks for the
        // catalogues of language "de".
        const fs::path messages = s_dir / "de" / "LC_MESSAGES";
        fs::create_directories(messages);
        const fs::path po = s_dir / "errors.po";
        std::ofstream(po) << kGermanErrors;
        // The file name is the domain that the map "OrvVpnPluginAppBg/errors" turns into: the
        // slash becomes a hyphen, as the first test checks.
        ASSERT_EQ(runMsgfmt(po, messages / "OrvVpnPluginAppBg-errors.mo"), 0)
            << "msgfmt (package gettext, installed by scripts/bootstrap) must compile the test catalogue";

        // LANGUAGE is honoured only outside the plain C locale.
        ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
        ::setenv("LANGUAGE", "de", 1);
    }
    // Removes the directory and undoes LANGUAGE and the locale, so later suites in the same
    // process no longer get German text.
    static void TearDownTestSuite()
    {
        std::error_code ignored;
        fs::remove_all(s_dir, ignored);
        ::unsetenv("LANGUAGE");
        std::setlocale(LC_ALL, "C");
    }

    static fs::path s_dir;
};

fs::path GettextResourceLoaderTest::s_dir;

TEST_F(GettextResourceLoaderTest, LooksKeysUpInTheCatalogueOfTheMapsDomain)
{
    GettextResourceLoader loader(u"OrvVpnPluginAppBg/errors", s_dir.string());
    // The domain is the map name with '/' replaced by '-'.
    EXPECT_EQ(loader.domain(), "OrvVpnPluginAppBg-errors");

    struct Case {
        std::u16string_view key;
        const char* expected;
    };
    const Case cases[] = {
        {u"Invalid credentials", "Ungültige Anmeldedaten"},
        {u"Server cannot be reached", "Server nicht erreichbar"},
        // An entry without a translation and a key the catalogue lacks are both missing.
        {u"Client certificate required", ""},
        {u"Failed to establish VPN connection", ""},
        // The empty id is the catalogue's header, never a message.
        {u"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(u8(c.key));
        // The umlaut arrives intact only if the catalogue's UTF-8 charset survives the lookup and
        // the conversion to UTF-16.
        EXPECT_EQ(u8(loader.GetString(c.key)), c.expected);
    }
}

TEST_F(GettextResourceLoaderTest, AMapWithoutCatalogueAnswersEmpty)
{
    GettextResourceLoader loader(u"OrvVpnPluginAppBg/other", s_dir.string());
    // With no catalogue for the domain, the loader answers empty, not with the key.
    EXPECT_EQ(u8(loader.GetString(u"Invalid credentials")), "");
}

TEST_F(GettextResourceLoaderTest, InstalledFactoryMakesGettextLoaders)
{
    // An empty factory is installed while the old one is kept. It is put back before any
    // expectation, so a failure cannot leave the gettext factory in place for other tests.
    const ResourceLoaderFactory previous = setResourceLoaderFactory({});
    installGettextResourceLoader(s_dir.string());
    const std::u16string text = createResourceLoader(u"OrvVpnPluginAppBg/errors")->GetString(u"Invalid credentials");
    setResourceLoaderFactory(previous);
    EXPECT_EQ(u8(text), "Ungültige Anmeldedaten");
}

// A refused logon shown in German through the real catalogue.
TEST_F(GettextResourceLoaderTest, ConnectFailureShowsTheTranslatedMessage)
{
    // One stub object serves both interfaces and claims every attempt is the first; its cleanup
    // calls do nothing.
    struct FirstAttempt : OrvVpnPluginAppBg::FirstConnectAttempt, OrvVpnPluginAppBg::SavedSessionCleanup {
        bool isFirstConnectAttempt(std::uint64_t) override { return true; }
        void deleteContext(std::uint64_t) override {}
        void removeContextFromMemory(std::uint64_t) override {}
    } contexts;
    const ResourceLoaderFactory previous = setResourceLoaderFactory({});
    installGettextResourceLoader(s_dir.string());
    fake::RecordingVpnChannel channel;

    // reportConnectResult shows the message on the channel and then throws. The channel records
    // every message shown.
    EXPECT_THROW(reportConnectResult(channel, OrvVpnPluginAppBg::RESULT_LOGON_REFUSED, contexts, contexts),
                 PlatformException);
    EXPECT_THROW(reportConnectResult(channel, OrvVpnPluginAppBg::RESULT_NO_RESULT, contexts, contexts),
                 PlatformException);
    setResourceLoaderFactory(previous);

    const auto shown = channel.errorMessages();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(u8(shown[0]), "Ungültige Anmeldedaten");
    // Not in the catalogue: the English key.
    EXPECT_EQ(u8(shown[1]), "Failed to establish VPN connection");
}

TEST(GettextResourceLoaderSettings, LocaleDirectoryComesFromTheEnvironmentWhenAbsolute)
{
    struct Case {
        const char* value; // nullptr: unset
        const char* expected;
    };
    const Case cases[] = {
        {nullptr, "/usr/share/locale"},
        {"relative/locale", "/usr/share/locale"},
        {"/opt/orvvpn/locale", "/opt/orvvpn/locale"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            ::setenv("ORVVPN_LOCALEDIR", c.value, 1);
        else
            ::unsetenv("ORVVPN_LOCALEDIR");
        EXPECT_EQ(GettextResourceLoader::defaultLocaleDirectory(), c.expected);
    }
    ::unsetenv("ORVVPN_LOCALEDIR");
}

} // namespace
