#pragma once
// What Connect does with its result code: the saved session's fate, the user message, and the
// error raised to the platform.

#include "ResultCodes.h"

#include "platform/PlatformException.h"
#include "platform/VpnChannel.h"

#include <cstdint>
#include <string_view>

namespace OrvVpnPluginAppBg {

// The resource map holding the user messages, keyed by their English text.
inline constexpr std::u16string_view kErrorsResourceMap = u"OrvVpnPluginAppBg/errors";

enum class SavedSessionAction {
    Keep,
    // Drop the in-memory context and its saved slot.
    DeleteContext,
    // Drop only the in-memory context; the saved slot may serve the next attempt.
    RemoveContextFromMemory,
};

struct ConnectResultAction {
    SavedSessionAction savedSession;
    // Key of the user message (its English text); empty: no message.
    std::u16string_view messageKey;
    // Text of the error raised to the platform; empty: Connect returns normally.
    std::u16string_view errorText;
    // Code of the error raised; always a failure code (bit 31 set) when an error is raised.
    platform::HResult raisedCode;
};

// The action for a result code. Pure; never fails.
ConnectResultAction connectResultAction(ResultCode result) noexcept;

// The reachability test's failure as Connect reports it. The test answers the socket's own error
// where it has one; a gateway that refuses, times out or cannot be routed to is "not reachable"
// and a name the resolver does not know "cannot be resolved", with the detail in the cause.
ResultCode reachabilityResult(int r) noexcept;

// The HRESULT raised for a failure code that is not an HRESULT itself: a failure must never reach
// the platform as a success code (0 or positive).
platform::HResult failureHResult(ResultCode result) noexcept;

// Whether this channel has not been started before: then a failure is shown to the user,
// otherwise (a reconnect) it only goes to the diagnostic log.
class FirstConnectAttempt {
public:
    virtual ~FirstConnectAttempt() = default;
    virtual bool isFirstConnectAttempt(std::uint64_t channelId) = 0;
};

// The two clean-up calls of the saved-session store.
class SavedSessionCleanup {
public:
    virtual ~SavedSessionCleanup() = default;
    virtual void deleteContext(std::uint64_t channelId) = 0;
    virtual void removeContextFromMemory(std::uint64_t channelId) = 0;
};

// Shows (first attempt) or logs (reconnect) the message of the key, translated through the errors
// map with the key itself as fallback. A channel that fails to take the text is logged, not
// raised: the connect's own error must still reach the platform.
void setErrorMessage(platform::VpnChannel& channel, std::u16string_view key, FirstConnectAttempt& attempts);

// Connect's ending: logs "EXIT", cleans up the saved session, sets the user message, and raises
// platform::PlatformException for a failure; returns normally for success and for a cancel. The
// cause (what went wrong underneath) travels in the exception's cause() and is logged.
void reportConnectResult(platform::VpnChannel& channel, ResultCode result, SavedSessionCleanup& sessions,
                         FirstConnectAttempt& attempts, std::u16string_view cause = {});

} // namespace OrvVpnPluginAppBg
