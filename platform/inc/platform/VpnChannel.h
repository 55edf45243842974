#pragma once
// The VPN framework's channel object, as the plug-in sees it. The host implements it for real;
// platform/fake has a recording implementation for tests. Operations are added here as the parts
// that call them are built; each may throw platform::PlatformException.

#include <string_view>

namespace platform {

class VpnChannel {
public:
    virtual ~VpnChannel() = default;

    // Appends one line to the channel's diagnostic log.
    virtual void LogDiagnosticMessage(std::u16string_view text) = 0;
};

// The channel the calling thread is working for. The plug-in sets it on entry to each platform
// callback so that log lines of that thread reach that channel's diagnostic log.
inline VpnChannel*& currentChannelSlot() noexcept
{
    thread_local VpnChannel* channel = nullptr;
    return channel;
}

inline VpnChannel* currentChannel() noexcept { return currentChannelSlot(); }

// Publishes a channel for the calling thread for the scope's lifetime, restoring the previous one.
class CurrentChannelScope {
public:
    explicit CurrentChannelScope(VpnChannel* channel) noexcept : m_previous(currentChannelSlot())
    {
        currentChannelSlot() = channel;
    }
    ~CurrentChannelScope() { currentChannelSlot() = m_previous; }
    CurrentChannelScope(const CurrentChannelScope&) = delete;
    CurrentChannelScope& operator=(const CurrentChannelScope&) = delete;

private:
    VpnChannel* m_previous;
};

} // namespace platform
