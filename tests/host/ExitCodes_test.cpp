// Every ending of Connect's result table gets its own exit code, read through what Connect
// actually raises for it.

#include "ExitCodes.h"

#include "ConnectResult.h"
#include "ResultCodes.h"

#include "platform/ErrorCodes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using host::ExitCode;
namespace plugin = OrvVpnPluginAppBg;

namespace {

TEST(ExitCodes, EachRowOfConnectsResultTableHasItsExitCode)
{
    struct Row {
        const char* name;
        plugin::ResultCode result;
        ExitCode expected;
    };
    const std::vector<Row> rows = {
        {"logon refused", plugin::RESULT_LOGON_REFUSED, ExitCode::InvalidCredentials},
        {"client certificate required", plugin::RESULT_CLIENT_CERT_REQUIRED, ExitCode::ClientCertificateRequired},
        {"smart card blocked", plugin::RESULT_CARD_BLOCKED, ExitCode::CardBlocked},
        {"server unreachable", plugin::RESULT_SERVER_UNREACHABLE, ExitCode::ServerUnreachable},
        {"host not found", plugin::RESULT_HOST_NOT_FOUND, ExitCode::ServerNameUnresolved},
        {"generic failure", plugin::RESULT_GENERIC_FAILURE, ExitCode::ConnectFailed},
        {"no gateway produced a result", plugin::RESULT_NO_RESULT, ExitCode::ConnectFailed},
        {"a Win32 number", 87, ExitCode::ConnectFailed},
        {"a platform failure", plugin::resultFromPlatformCode(platform::HR_CONNECTION_RESET), ExitCode::ConnectFailed},
        // The same codes as the specific rows, reached as platform failures: the general message
        // wins, so the exit code agrees with what the user reads.
        {"resolver failure under the general message", plugin::resultFromPlatformCode(platform::HR_HOST_NOT_FOUND),
         ExitCode::ConnectFailed},
        {"unreachable location under the general message",
         plugin::resultFromPlatformCode(platform::HR_LOCATION_UNREACHABLE), ExitCode::ConnectFailed},
        {"access denied under the general message", plugin::resultFromPlatformCode(plugin::HR_ACCESS_DENIED),
         ExitCode::ConnectFailed},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const plugin::ConnectResultAction action = plugin::connectResultAction(row.result);
        ASSERT_FALSE(action.errorText.empty()) << "Connect raises nothing for this row";
        const platform::PlatformException raised(action.raisedCode, std::u16string(action.errorText));
        EXPECT_EQ(host::exitCodeForConnectError(raised), row.expected);
    }
}

TEST(ExitCodes, EndingsWithoutARaisedErrorAreDecidedByTheHost)
{
    // Success and the user's cancel return normally from Connect: the host tells them apart by
    // whether the tunnel started. Were a cancel ever raised, it stays a cancel.
    for (const plugin::ResultCode result :
         {plugin::RESULT_SUCCESS, plugin::RESULT_LOGON_CANCELLED, plugin::RESULT_USER_CANCELLED}) {
        SCOPED_TRACE(result);
        EXPECT_TRUE(plugin::connectResultAction(result).errorText.empty());
    }
    EXPECT_EQ(host::exitCodeForConnectError(platform::HR_CANCELLED), ExitCode::Cancelled);
}

TEST(ExitCodes, ARaisedErrorIsNeverSuccess)
{
    for (const platform::HResult code : {0, 1, 0x7FFFFFFF}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(host::exitCodeForConnectError(code), ExitCode::ConnectFailed);
        EXPECT_EQ(host::exitCodeForConnectError(code, u"Error: Invalid credentials"), ExitCode::ConnectFailed);
    }
}

TEST(ExitCodes, TheTableListsEveryCodeOnceInOrder)
{
    std::set<int> seen;
    int previous = -1;
    for (const host::ExitCodeInfo& info : host::exitCodes()) {
        EXPECT_GT(host::toInt(info.code), previous);
        previous = host::toInt(info.code);
        EXPECT_TRUE(seen.insert(host::toInt(info.code)).second);
        EXPECT_FALSE(info.meaning.empty());
    }
    EXPECT_EQ(seen, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    // Exit codes above 125 collide with the shell's own.
    EXPECT_LE(previous, 125);
}

TEST(ExitCodes, TheUnitRestartsExactlyTheEndingsAnotherTryCanMend)
{
    // The example unit's RestartPreventExitStatus list: a wrong password must stop the restarts
    // (it made the service log on again and again), a lost tunnel must not.
    std::ifstream unit(ORVVPN_UNIT_FILE);
    ASSERT_TRUE(unit) << ORVVPN_UNIT_FILE;
    std::set<int> final;
    std::string line;
    while (std::getline(unit, line)) {
        if (line.rfind("RestartPreventExitStatus=", 0) != 0)
            continue;
        std::istringstream codes(line.substr(line.find('=') + 1));
        for (int code = 0; codes >> code;)
            final.insert(code);
    }
    const plugin::ConnectResultAction refused = plugin::connectResultAction(plugin::RESULT_LOGON_REFUSED);
    const ExitCode refusedExit =
        host::exitCodeForConnectError(platform::PlatformException(refused.raisedCode, std::u16string(refused.errorText)));
    EXPECT_EQ(refusedExit, ExitCode::InvalidCredentials);
    const std::set<int> expected = {host::toInt(ExitCode::Usage), host::toInt(refusedExit),
                                    host::toInt(ExitCode::ClientCertificateRequired), host::toInt(ExitCode::CardBlocked),
                                    host::toInt(ExitCode::Cancelled)};
    EXPECT_EQ(final, expected);
}

} // namespace
