/*
 * Maps a Connect result code to its consequences and then carries them out. connectResultAction
 * turns the code into a saved-session action, a message key, a raised text and a raised HRESULT.
 * reportConnectResult applies that action to the session store, shows or logs the translated
 * message through setErrorMessage, and throws a PlatformException when there is error text.
 * reachabilityResult folds the reachability test's socket and resolver failures into two result
 * codes, and failureHResult picks the raised code for results that are not already negative.
 */
#include "ConnectResult.h"

#include "IUErrorLog.h"
#include "platform/ResourceLoader.h"

#include <exception>
#include <string>

namespace OrvVpnPluginAppBg {

namespace {

constexpr const char16_t* kConnect = u"OrvVpnPluginAppBg::VpnPlugInImpl::Connect";
constexpr const char16_t* kSetErrorMessage = u"OrvVpnPluginAppBg::VpnPlugInImpl::setErrorMessage";

// The English texts are both the resource keys and, prefixed, the raised error texts.
constexpr std::u16string_view kInvalidCredentials = u"Invalid credentials";
constexpr std::u16string_view kClientCertRequired = u"Client certificate required";
constexpr std::u16string_view kCardBlocked
    = u"The card cannot be accessed because the maximum number of PIN entry attempts has been reached";
constexpr std::u16string_view kServerUnreachable = u"Server cannot be reached";
constexpr std::u16string_view kServerNameUnresolved = u"Server name cannot be resolved";
constexpr std::u16string_view kConnectFailed = u"Failed to establish VPN connection";

// The user cannot influence a failure to look a text up; the key is shown instead.
std::u16string lookUpMessage(std::u16string_view key)
{
    try {
        // A new resource loader is made for each lookup. Platform and standard exceptions are both
        // logged and turned into an empty result, which setErrorMessage then replaces with the
        // key.
        return platform::createResourceLoader(kErrorsResourceMap)->GetString(key);
    } catch (const platform::PlatformException& e) {
        ULOG(1, kSetErrorMessage, u"%s, %s, 0x%08X", u"Cannot open the message resources", e.message().c_str(),
             static_cast<std::uint32_t>(e.code()));
    } catch (const std::exception& e) {
        ULOG(1, kSetErrorMessage, u"%s, %hs", u"Cannot open the message resources", e.what());
    }
    return {};
}

} // namespace

ResultCode reachabilityResult(int r) noexcept
{
    switch (r) {
    // -1 is grouped with the connection-level errors, so it also becomes
    // RESULT_SERVER_UNREACHABLE. Any code not listed, including 0, is returned unchanged:
    // HR_HOST_NOT_FOUND becomes RESULT_HOST_NOT_FOUND, while an unrelated code stays as it was.
    case -1:
    case platform::HR_CONNECTION_REFUSED:
    case platform::HR_TIMED_OUT:
    case platform::HR_HOST_UNREACHABLE:
    case platform::HR_NETWORK_UNREACHABLE:
    case platform::HR_NETWORK_DOWN:
    case platform::HR_ADDRESS_NOT_AVAILABLE:
    case platform::HR_CONNECTION_RESET:
    case platform::HR_CONNECTION_ABORTED:
    case platform::HR_LOCATION_UNREACHABLE:
        return RESULT_SERVER_UNREACHABLE;
    case platform::HR_HOST_NOT_FOUND:
        return RESULT_HOST_NOT_FOUND;
    default:
        return r;
    }
}

platform::HResult failureHResult(ResultCode result) noexcept
{
    // Negative codes are raised as they are. Values 1 to 0xFFFF go through hresultFromWin32, so 5
    // becomes hresultFromWin32(5). 0 and anything above 0xFFFF fall back to E_FAIL_HR.
    if (result < 0)
        return result;
    if (result > 0 && result <= 0xFFFF)
        return platform::hresultFromWin32(static_cast<std::uint32_t>(result));
    return platform::E_FAIL_HR;
}

ConnectResultAction connectResultAction(ResultCode result) noexcept
{
    using enum SavedSessionAction;
    switch (result) {
    case RESULT_SUCCESS:
        // Success keeps the context and its slot, with no message and no raised text, so
        // reportConnectResult returns normally.
        return {Keep, {}, {}, 0};
    case RESULT_LOGON_CANCELLED:
    case RESULT_USER_CANCELLED:
        // Both cancels drop the context and its slot but raise nothing: empty texts and code 0.
        return {DeleteContext, {}, {}, 0};
    case RESULT_LOGON_REFUSED:
        // A refused logon is raised as HR_ACCESS_DENIED, not as its own result code.
        return {DeleteContext, kInvalidCredentials, u"Error: Invalid credentials", HR_ACCESS_DENIED};
    case RESULT_CLIENT_CERT_REQUIRED:
        // This case and the blocked-card case raise the result code itself as the HRESULT.
        return {DeleteContext, kClientCertRequired, u"Error: Client certificate required", result};
    case RESULT_CARD_BLOCKED:
        return {DeleteContext, kCardBlocked,
                u"Error: The card cannot be accessed because the maximum number of PIN entry attempts has been "
                u"reached",
                result};
    case RESULT_SERVER_UNREACHABLE:
        // Network failures drop only the in-memory context and keep the saved slot for the next
        // attempt.
        return {RemoveContextFromMemory, kServerUnreachable, u"Error: Server cannot be reached",
                failureHResult(result)};
    case RESULT_HOST_NOT_FOUND:
        // The message key names the server name; the raised text has always said "Server cannot be
        // resolved". Both are kept: hosts and catalogues match on them.
        return {RemoveContextFromMemory, kServerNameUnresolved, u"Error: Server cannot be resolved",
                failureHResult(result)};
    default:
        // Every other code, including an unknown one, gets the generic text, and its raised code
        // goes through failureHResult.
        return {RemoveContextFromMemory, kConnectFailed, u"Error: Failed to establish VPN connection",
                failureHResult(result)};
    }
}

void setErrorMessage(platform::VpnChannel& channel, std::u16string_view key, FirstConnectAttempt& attempts)
{
    const bool first = attempts.isFirstConnectAttempt(channel.Id());
    const std::u16string keyText(key);
    ULOG(48, kSetErrorMessage, u"Exit with error '%s'", keyText.c_str());

    std::u16string text = lookUpMessage(key);
    // An empty lookup falls back to the English key text, whether the loader failed or the entry
    // is absent.
    if (text.empty()) {
        ULOG(1, kSetErrorMessage, u"%s %s", u"Failed to load message from a resource file (message)",
             keyText.c_str());
        text = keyText;
    }

    ULOG(48, kSetErrorMessage, u"%s %d", u"first connect attempt", first ? 1 : 0);
    try {
        if (first)
            channel.SetErrorMessage(text);
        else
            channel.LogDiagnosticMessage(text);
    } catch (const platform::PlatformException& e) {
        // Only platform exceptions are swallowed here. Any other exception leaves
        // reportConnectResult before the connect error itself is thrown.
        ULOG(1, kSetErrorMessage, u"%s, %s, 0x%08X", u"The channel did not take the message", e.message().c_str(),
             static_cast<std::uint32_t>(e.code()));
    }
}

void reportConnectResult(platform::VpnChannel& channel, ResultCode result, SavedSessionCleanup& sessions,
                         FirstConnectAttempt& attempts, std::u16string_view cause)
{
    ULOG(48, kConnect, u"%s %d", u"EXIT", result);
    const ConnectResultAction action = connectResultAction(result);

    // The saved session is cleaned up before any message or throw, so this happens for every
    // result, including those that end in an exception.
    switch (action.savedSession) {
    case SavedSessionAction::Keep:
        break;
    case SavedSessionAction::DeleteContext:
        sessions.deleteContext(channel.Id());
        break;
    case SavedSessionAction::RemoveContextFromMemory:
        sessions.removeContextFromMemory(channel.Id());
        break;
    }

    // Success returns here after logging. A cancel carries on, but its key and text are empty, so
    // it sets no message and returns at the next check without throwing.
    if (result == RESULT_SUCCESS) {
        ULOG(0, kConnect, u"VPN connection established");
        return;
    }
    if (!action.messageKey.empty())
        setErrorMessage(channel, action.messageKey, attempts);
    if (action.errorText.empty())
        return;

    // Owned copies are needed because the log calls take c_str(), which a string_view does not
    // have.
    const std::u16string errorText(action.errorText);
    ULOG(48, kConnect, u"%s 0x%08X, %s", u"Throw an exception", static_cast<std::uint32_t>(action.raisedCode),
         errorText.c_str());
    const std::u16string causeText(cause);
    if (!causeText.empty())
        ULOG(1, kConnect, u"%s %s", u"Cause:", causeText.c_str());
    // For example, RESULT_LOGON_REFUSED deletes the context and its slot, shows or logs "Invalid
    // credentials", and then throws HR_ACCESS_DENIED with "Error: Invalid credentials".
    throw platform::PlatformException(action.raisedCode, errorText, causeText);
}

} // namespace OrvVpnPluginAppBg
