// The credential requests answered from a connection's secrets.

#include "SecretPrompter.h"

#include "platform/ErrorCodes.h"
#include "platform/TextUtf.h"

#include <gtest/gtest.h>

namespace {

using platform::VpnCredentialType;
using platform::text::toUtf16;

// Builds a prompter for user "alice" that holds the given password and PIN as SecretText.
nm::SecretPrompter prompter(const std::string& password, const std::string& pin)
{
    return nm::SecretPrompter("alice", platform::SecretText(toUtf16(password)), platform::SecretText(toUtf16(pin)));
}

TEST(SecretPrompter, AnswersFromTheSecrets)
{
    auto p = prompter("s3cret", "1234");
    // A UsernamePassword request is answered with the user name and the stored password; asking
    // again with the third argument true gives the same password.
    const auto password = p.ask(VpnCredentialType::UsernamePassword, false, false, nullptr);
    ASSERT_TRUE(password.PasskeyCredential);
    EXPECT_EQ(password.PasskeyCredential->UserName, u"alice");
    EXPECT_EQ(password.PasskeyCredential->Password.reveal(), u"s3cret");
    // A reconnect asks again and gets the same.
    EXPECT_EQ(p.ask(VpnCredentialType::UsernamePassword, false, true, nullptr).PasskeyCredential->Password.reveal(),
              u"s3cret");
    // A SmartCard request returns the stored PIN in the Password field.
    const auto pin = p.ask(VpnCredentialType::SmartCard, false, false, nullptr);
    ASSERT_TRUE(pin.PasskeyCredential);
    EXPECT_EQ(pin.PasskeyCredential->Password.reveal(), u"1234");
}

TEST(SecretPrompter, RefusesWhatItCannotAnswer)
{
    const struct {
        const char* name;
        std::string password, pin;
        VpnCredentialType type;
        bool retry;
        const char16_t* says;
    } cases[] = {
        {"refused password", "s3cret", "", VpnCredentialType::UsernamePassword, true, u"refused"},
        {"no password", "", "", VpnCredentialType::UsernamePassword, false, u"no password"},
        {"no PIN", "s3cret", "", VpnCredentialType::SmartCard, false, u"PIN"},
        {"refused PIN", "s3cret", "1234", VpnCredentialType::SmartCard, true, u"refused"},
        {"password change", "s3cret", "", VpnCredentialType::UsernamePasswordChange, false, u"UsernamePasswordChange"},
    };
    // Each case must throw a PlatformException whose code is not HR_CANCELLED and whose message
    // holds the expected piece. A retry is refused even when the secret is stored, and an unserved
    // credential type is named in the message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = prompter(c.password, c.pin);
        try {
            p.ask(c.type, c.retry, false, nullptr);
            ADD_FAILURE() << "answered";
        } catch (const platform::PlatformException& e) {
            EXPECT_NE(e.code(), platform::HR_CANCELLED);
            EXPECT_NE(e.message().find(c.says), std::u16string::npos);
        }
    }
}

} // namespace
