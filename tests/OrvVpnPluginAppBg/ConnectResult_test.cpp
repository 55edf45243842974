// Connect's result reporting: the mapping table, the user message with its fallback, and the
// switch between a shown message and a diagnostic line.

#include "ConnectResult.h"
#include "FakeResourceLoader.h"
#include "LogCapture.h"
#include "RecordingVpnChannel.h"
#include "Utf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace OrvVpnPluginAppBg;
using platform::PlatformException;
using platform::fake::FakeResourceMaps;
using platform::fake::RecordingVpnChannel;

namespace {

// Stands in for the context store: the first-attempt flag per channel, and the clean-up calls.
class FakeContexts : public FirstConnectAttempt, public SavedSessionCleanup {
public:
    // A channel id never written to `first` counts as a first attempt. Only an explicit false
    // makes it a reconnect, so the fixture's channel 4242 shows its messages unless a test sets
    // its flag.
    bool isFirstConnectAttempt(std::uint64_t channelId) override
    {
        auto it = first.find(channelId);
        return it == first.end() || it->second;
    }
    // Records "deleteContext <id>" as text so the table rows can compare the calls with kDelete or
    // kRemove as plain strings.
    void deleteContext(std::uint64_t channelId) override { calls.push_back("deleteContext " + std::to_string(channelId)); }
    // Recorded the same way as deleteContext. Rows expect one of the two clean-up calls, never
    // both.
    void removeContextFromMemory(std::uint64_t channelId) override
    {
        calls.push_back("removeContextFromMemory " + std::to_string(channelId));
    }

    // Per-channel first-attempt flag, read by isFirstConnectAttempt. A missing entry means true.
    std::map<std::uint64_t, bool> first;
    // Clean-up calls in the order they arrived. The table test clears this before each row.
    std::vector<std::string> calls;
};

// Each test gets the fake resource maps as the installed loader and puts the previous loader
// factory back afterwards, so translations added in one test never reach another.
class ConnectResultTest : public ::testing::Test {
protected:
    // install() hands back the factory it replaced, kept here so TearDown can put it back.
    void SetUp() override { m_previous = m_maps->install(); }
    // Without this restore the fake maps would stay the global loader for every later test in the
    // binary.
    void TearDown() override { platform::setResourceLoaderFactory(std::move(m_previous)); }

    // Adds one key-to-text pair to the map named kErrorsResourceMap. The translation test shows
    // that map is read as "OrvVpnPluginAppBg/errors".
    void translate(std::u16string key, std::u16string text)
    {
        m_maps->set(std::u16string(kErrorsResourceMap), std::move(key), std::move(text));
    }

    // Runs the reporting; the raised error, if any.
    std::optional<PlatformException> report(ResultCode result)
    {
        // The same FakeContexts serves both roles: the source of the first-attempt flag and the
        // target of the clean-up calls.
        try {
            reportConnectResult(m_channel, result, m_contexts, m_contexts);
        } catch (const PlatformException& e) {
            // The exception comes back as a value, so the table loop can check its code and
            // message and still go on to the next row.
            return e;
        }
        return std::nullopt;
    }

    // The fixture keeps its own pointer to the maps, so tests can add translations and read the
    // lookups made through the installed loader.
    std::shared_ptr<FakeResourceMaps> m_maps = std::make_shared<FakeResourceMaps>();
    platform::ResourceLoaderFactory m_previous;
    // Id 4242 is the number built into kDelete and kRemove.
    RecordingVpnChannel m_channel{4242};
    FakeContexts m_contexts;
    // Captures the plugin's log lines for contains() and lineWith(). The table test clears it
    // before each row.
    testsupport::ScopedLogCapture m_log{95};
};

// One expected outcome per result code: the clean-up call, the shown message, and the raised text
// and code.
struct Row {
    ResultCode result;
    const char* cleanup; // "" for none
    const char* message; // "" for none
    const char* errorText; // "" for a normal return
    // Compared only when errorText is non-empty. Rows that return normally carry 0.
    platform::HResult raised;
};

// The log line holding text, or "" when none does.
std::string lineWith(const testsupport::ScopedLogCapture& log, const std::string& text)
{
    // Returns the first matching line, so a check made on it sees only the earliest line holding
    // the text.
    for (const std::string& line : log.lines())
        if (line.find(text) != std::string::npos)
            return line;
    return {};
}

// rfind starting at position 0 can only match at the very start, so this is a prefix test. For
// example, "1, Failed to load…" starts with "1, " but not with "0, ".
bool startsWith(const std::string& line, const char* prefix) { return line.rfind(prefix, 0) == 0; }

// The exact strings FakeContexts records for channel 4242. In the table, cancellations and
// credential or card refusals delete the context, while the other failures only drop it from
// memory.
const char* const kDelete = "deleteContext 4242";
const char* const kRemove = "removeContextFromMemory 4242";

// Rows fall into three kinds: success does nothing; the two cancellations only delete the context;
// every failure shows a key and raises "Error: " plus English text. The last two rows show that a
// small positive code such as 3 is raised as 0x80070003, while 0x12345 is raised as E_FAIL_HR.
const Row kRows[] = {
    {RESULT_SUCCESS, "", "", "", 0},
    {RESULT_LOGON_CANCELLED, kDelete, "", "", 0},
    {RESULT_USER_CANCELLED, kDelete, "", "", 0},
    // A refused logon is raised as E_ACCESSDENIED: code 0 would report the failure as success.
    {RESULT_LOGON_REFUSED, kDelete, "Invalid credentials", "Error: Invalid credentials",
     static_cast<platform::HResult>(0x80070005u)},
    {RESULT_CLIENT_CERT_REQUIRED, kDelete, "Client certificate required", "Error: Client certificate required",
     static_cast<platform::HResult>(0x80072F0Cu)},
    {RESULT_CARD_BLOCKED, kDelete,
     "The card cannot be accessed because the maximum number of PIN entry attempts has been reached",
     "Error: The card cannot be accessed because the maximum number of PIN entry attempts has been reached",
     static_cast<platform::HResult>(0x8010006Cu)},
    // 1232 and 11001 are raised as their HRESULTs, for the same reason as -2002.
    {RESULT_SERVER_UNREACHABLE, kRemove, "Server cannot be reached", "Error: Server cannot be reached",
     static_cast<platform::HResult>(0x800704D0u)},
    {RESULT_HOST_NOT_FOUND, kRemove, "Server name cannot be resolved", "Error: Server cannot be resolved",
     static_cast<platform::HResult>(0x80072AF9u)},
    {RESULT_GENERIC_FAILURE, kRemove, "Failed to establish VPN connection", "Error: Failed to establish VPN connection",
     -1},
    {RESULT_NO_RESULT, kRemove, "Failed to establish VPN connection", "Error: Failed to establish VPN connection",
     -2001},
    {static_cast<ResultCode>(0x80090010u), kRemove, "Failed to establish VPN connection",
     "Error: Failed to establish VPN connection", static_cast<platform::HResult>(0x80090010u)},
    {resultFromPlatformCode(0x2EFD), kRemove, "Failed to establish VPN connection",
     "Error: Failed to establish VPN connection", static_cast<platform::HResult>(0x80002EFDu)},
    // Other positive codes are failures too and must not be raised as success codes.
    {3, kRemove, "Failed to establish VPN connection", "Error: Failed to establish VPN connection",
     static_cast<platform::HResult>(0x80070003u)},
    {0x12345, kRemove, "Failed to establish VPN connection", "Error: Failed to establish VPN connection",
     platform::E_FAIL_HR},
};

// The channel is not cleared between rows, so its messages pile up. Each row checks growth from
// messagesBefore rather than the total.
TEST_F(ConnectResultTest, EveryResultCodeCleansUpShowsAndRaisesAsTheTableSays)
{
    for (const Row& row : kRows) {
        SCOPED_TRACE("result " + std::to_string(row.result));
        m_contexts.calls.clear();
        m_log.log().clear();
        const std::size_t messagesBefore = m_channel.errorMessages().size();

        const std::optional<PlatformException> raised = report(row.result);

        std::vector<std::string> expectedCleanup;
        // *row.cleanup is false for "", meaning the row expects no clean-up call at all.
        if (*row.cleanup)
            expectedCleanup.push_back(row.cleanup);
        EXPECT_EQ(m_contexts.calls, expectedCleanup);

        const std::vector<std::u16string> messages = m_channel.errorMessages();
        // Exactly one new message when the row names a key, and none otherwise. ASSERT stops the
        // row before messages.back() could read a message left by an earlier row.
        ASSERT_EQ(messages.size(), messagesBefore + (*row.message ? 1 : 0));
        if (*row.message) {
            // No translation is installed here, so the shown text is the English key itself.
            EXPECT_EQ(u8(messages.back()), row.message);
        }

        if (*row.errorText) {
            ASSERT_TRUE(raised.has_value());
            EXPECT_EQ(u8(raised->message()), row.errorText);
            EXPECT_EQ(raised->code(), row.raised);
            // A code of 0 or above would read as success to the caller, so every raised code must
            // be negative.
            EXPECT_LT(raised->code(), 0) << "a failure must be raised with a failure code";
            EXPECT_TRUE(m_log.contains("Throw an exception"));
        } else {
            EXPECT_FALSE(raised.has_value());
            EXPECT_FALSE(m_log.contains("Throw an exception"));
        }
        // Every path, success or not, logs the EXIT line with the result in decimal.
        EXPECT_TRUE(m_log.contains("EXIT " + std::to_string(row.result)));
        EXPECT_EQ(m_log.contains("VPN connection established"), row.result == RESULT_SUCCESS);
        if (row.result == RESULT_SUCCESS) {
            // The success line must start with "0, ", while the fallback warning checked later
            // starts with "1, ".
            EXPECT_TRUE(startsWith(lineWith(m_log, "VPN connection established"), "0, "));
        }

        // The pure table agrees with what was done.
        const ConnectResultAction action = connectResultAction(row.result);
        // connectResultAction is the pure table. Its key and text must match what
        // reportConnectResult just did, so the table and the reporting cannot drift apart.
        EXPECT_EQ(u8(action.messageKey), row.message);
        EXPECT_EQ(u8(action.errorText), row.errorText);
    }
}

// OrderingContexts checks, inside deleteContext, that no message has been shown yet. EXPECT_THROW
// then shows the raise comes after both, so the order is clean-up, message, raise.
TEST_F(ConnectResultTest, CleanUpAndMessageComeBeforeTheErrorIsRaised)
{
    struct OrderingContexts : FakeContexts {
        // Holds the fixture's channel so the override can look at its messages at the moment
        // clean-up runs.
        explicit OrderingContexts(RecordingVpnChannel& c) : channel(c) {}
        void deleteContext(std::uint64_t id) override
        {
            EXPECT_TRUE(channel.errorMessages().empty()) << "clean-up first, then the message";
            FakeContexts::deleteContext(id);
        }
        RecordingVpnChannel& channel;
    } contexts(m_channel);

    // A refused logon is used because its row both deletes the context and shows a message, so the
    // order of the two can be seen.
    EXPECT_THROW(reportConnectResult(m_channel, RESULT_LOGON_REFUSED, contexts, contexts), PlatformException);
    EXPECT_EQ(contexts.calls, std::vector<std::string>{kDelete});
    // The message is still shown, after clean-up and before the raise.
    EXPECT_EQ(m_channel.errorMessages().size(), 1u);
}

TEST_F(ConnectResultTest, MessageIsTranslatedThroughTheErrorsMap)
{
    translate(u"Invalid credentials", u"Ungültige Anmeldedaten");
    const std::optional<PlatformException> raised = report(RESULT_LOGON_REFUSED);

    ASSERT_EQ(m_channel.errorMessages().size(), 1u);
    EXPECT_EQ(u8(m_channel.errorMessages()[0]), "Ungültige Anmeldedaten");
    // The raised text stays English: it goes to logs and support.
    ASSERT_TRUE(raised.has_value());
    EXPECT_EQ(u8(raised->message()), "Error: Invalid credentials");
    // When the key is found, no fallback warning is logged.
    EXPECT_FALSE(m_log.contains("Failed to load message from a resource file"));

    // Exactly one lookup, for the message key. The raised errorText is never looked up, which is
    // why it stays English.
    const auto lookups = m_maps->lookups();
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(u8(lookups[0].mapName), "OrvVpnPluginAppBg/errors");
    EXPECT_EQ(u8(lookups[0].key), "Invalid credentials");
}

TEST_F(ConnectResultTest, MissingMessageFallsBackToTheEnglishKeyAndSaysSo)
{
    // The map now holds only a different key, so a loader is present but this lookup misses.
    translate(u"Invalid credentials", u"Ungültige Anmeldedaten"); // another key only
    // setErrorMessage is called directly here, without the result table or a raise.
    setErrorMessage(m_channel, u"Server cannot be reached", m_contexts);

    EXPECT_EQ(m_channel.errorMessages(), std::vector<std::u16string>{u"Server cannot be reached"});
    const std::string fallback
        = lineWith(m_log, "Failed to load message from a resource file (message) Server cannot be reached");
    // The fallback line carries the "1, " prefix, unlike the "0, " of the success line.
    EXPECT_TRUE(startsWith(fallback, "1, ")) << "an error line: " << fallback;
    // The warning names the reporting function in full, so a reader of the log can find where the
    // lookup failed.
    EXPECT_NE(fallback.find("OrvVpnPluginAppBg::VpnPlugInImpl::setErrorMessage"), std::string::npos) << fallback;
    EXPECT_TRUE(m_log.contains("Exit with error 'Server cannot be reached'"));
}

TEST_F(ConnectResultTest, NoResourceLoaderStillShowsTheEnglishKey)
{
    // An empty factory means there is no loader at all. TearDown still restores the original
    // factory.
    platform::setResourceLoaderFactory({});
    setErrorMessage(m_channel, u"Client certificate required", m_contexts);

    // Even with no loader, the English key is shown, and the same warning is logged.
    EXPECT_EQ(m_channel.errorMessages(), std::vector<std::u16string>{u"Client certificate required"});
    EXPECT_TRUE(m_log.contains("Failed to load message from a resource file (message) Client certificate required"));
}

TEST_F(ConnectResultTest, FirstAttemptShowsTheMessageAReconnectOnlyLogsIt)
{
    struct Case {
        bool first;
        std::size_t shown;
        std::size_t logged;
        const char* flagLine;
    };
    // On a first attempt the text is shown once and not written as a diagnostic. On a reconnect it
    // is not shown but written once as a diagnostic.
    for (const Case& c : {Case{true, 1, 0, "first connect attempt 1"}, Case{false, 0, 1, "first connect attempt 0"}}) {
        SCOPED_TRACE(c.flagLine);
        // A fresh channel 777 per case keeps both counts at zero. Its flag is set explicitly,
        // because an absent entry would mean a first attempt.
        RecordingVpnChannel channel(777);
        m_contexts.first[777] = c.first;
        m_log.log().clear();

        EXPECT_THROW(reportConnectResult(channel, RESULT_SERVER_UNREACHABLE, m_contexts, m_contexts),
                     PlatformException);

        EXPECT_EQ(channel.errorMessages().size(), c.shown);
        const auto diagnostics = channel.diagnostics();
        const std::size_t logged
            = std::count(diagnostics.begin(), diagnostics.end(), std::u16string(u"Server cannot be reached"));
        EXPECT_EQ(logged, c.logged);
        // The flag is logged as 1 or 0, the form checked in flagLine.
        EXPECT_TRUE(m_log.contains(c.flagLine));
    }
}

TEST_F(ConnectResultTest, ChannelRefusingTheMessageDoesNotHideTheConnectError)
{
    // The channel refuses the next SetErrorMessage with E_FAIL_HR. The raised error must still
    // carry the connect's own code and text, not E_FAIL_HR, and clean-up must still happen.
    m_channel.failNext(RecordingVpnChannel::Operation::SetErrorMessage, platform::E_FAIL_HR);
    const std::optional<PlatformException> raised = report(RESULT_CLIENT_CERT_REQUIRED);

    ASSERT_TRUE(raised.has_value());
    EXPECT_EQ(raised->code(), static_cast<platform::HResult>(0x80072F0Cu));
    EXPECT_EQ(u8(raised->message()), "Error: Client certificate required");
    EXPECT_TRUE(m_log.contains("The channel did not take the message"));
    EXPECT_EQ(m_contexts.calls, std::vector<std::string>{kDelete});
}

// resultFromPlatformCode sets bit 31: 0x2EFD becomes 0x80002EFD, and a code already carrying the
// bit comes out unchanged.
TEST(ResultCodes, PlatformCodesGetBit31)
{
    EXPECT_EQ(resultFromPlatformCode(0x2EFD), static_cast<ResultCode>(0x80002EFDu));
    EXPECT_EQ(resultFromPlatformCode(static_cast<std::int32_t>(0x80072F0Cu)), static_cast<ResultCode>(0x80072F0Cu));
    EXPECT_EQ(RESULT_USER_CANCELLED, static_cast<ResultCode>(0x800704C7u));
}

// Every way the socket tells that a gateway could not be reached shows the same message.
TEST(ReachabilityResult, SocketFailuresReadAsUnreachableOrUnresolved)
{
    // Each case maps a socket result through reachabilityResult and then through the pure table,
    // checking only the key that would be shown.
    struct Case {
        const char* name;
        int socketResult;
        std::u16string_view message;
    };
    // A result of -1, and each platform code listed above host-not-found, show "Server cannot be
    // reached". Host-not-found gets the name message, and the untrusted-root code falls through to
    // the generic one.
    const Case cases[] = {
        {"no answer", -1, u"Server cannot be reached"},
        {"refused", platform::HR_CONNECTION_REFUSED, u"Server cannot be reached"},
        {"timed out", platform::HR_TIMED_OUT, u"Server cannot be reached"},
        {"host unreachable", platform::HR_HOST_UNREACHABLE, u"Server cannot be reached"},
        {"network unreachable", platform::HR_NETWORK_UNREACHABLE, u"Server cannot be reached"},
        {"network down", platform::HR_NETWORK_DOWN, u"Server cannot be reached"},
        {"address not available", platform::HR_ADDRESS_NOT_AVAILABLE, u"Server cannot be reached"},
        {"reset", platform::HR_CONNECTION_RESET, u"Server cannot be reached"},
        {"aborted", platform::HR_CONNECTION_ABORTED, u"Server cannot be reached"},
        {"location unreachable", platform::HR_LOCATION_UNREACHABLE, u"Server cannot be reached"},
        {"name not resolved", platform::HR_HOST_NOT_FOUND, u"Server name cannot be resolved"},
        {"untrusted certificate", platform::SEC_E_UNTRUSTED_ROOT_HR, u"Failed to establish VPN connection"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(connectResultAction(reachabilityResult(c.socketResult)).messageKey, c.message);
    }
    // Anything else keeps its own code.
    EXPECT_EQ(reachabilityResult(platform::SEC_E_UNTRUSTED_ROOT_HR), platform::SEC_E_UNTRUSTED_ROOT_HR);
}

} // namespace
