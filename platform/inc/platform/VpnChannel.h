#pragma once
// The VPN framework's channel object, as the plug-in sees it. The host implements it for real;
// platform/fake has a recording implementation for tests. Every operation may throw
// platform::PlatformException; that is also how the plug-in raises an error to the platform: a
// PlatformException (code and text) leaving Connect fails the connect attempt with that text.

#include "platform/HostName.h"
#include "platform/StreamSocket.h"
#include "platform/VpnCredential.h"
#include "platform/VpnPacketBuffer.h"
#include "platform/VpnRoute.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Base of whatever the plug-in keeps on a channel; the channel holds it without knowing its type.
class VpnPlugInContext {
public:
    virtual ~VpnPlugInContext() = default;
};

// The VPN profile as the channel presents it.
struct VpnChannelConfiguration {
    // The gateways in profile order.
    std::vector<HostName> ServerHostNameList;
    // The profile's custom configuration text; may be empty.
    std::u16string CustomField;
};

// Everything Start is given, as one plain description: the core describes, the host applies.
struct VpnStartArguments {
    // Client addresses; an empty list is the platform's null.
    std::vector<HostName> AssignedClientIpv4List;
    std::vector<HostName> AssignedClientIpv6List;
    // The virtual interface id; the plug-in always passes none.
    std::optional<std::u16string> InterfaceId;
    VpnRouteAssignment RouteAssignment;
    // nullopt: no namespace configuration.
    std::optional<VpnNamespaceAssignment> NamespaceAssignment;
    std::uint32_t MtuSize = 0;
    std::uint32_t MaxFrameSize = 0;
    bool OptimizeForLowCostNetwork = false;
    std::shared_ptr<StreamSocket> MainOuterTunnelTransport;
    std::shared_ptr<StreamSocket> OptionalOuterTunnelTransport;

    // Linux extension: gateway settings the Linux host enforces and other platforms have no
    // field for. Both off unless the gateway's connection parameters turn them on.
    struct LinuxExtension {
        // EnforceStoneWall: nothing may leave outside the tunnel (the host's kill switch).
        bool EnforceStoneWall = false;
        // EnforceRouteTable: a route of the tunnel that someone deletes is to be put back.
        bool EnforceRouteTable = false;
        friend bool operator==(const LinuxExtension&, const LinuxExtension&) = default;
    };
    LinuxExtension Linux;
};

class VpnChannel {
public:
    virtual ~VpnChannel() = default;

    // Stable for the channel's life.
    virtual std::uint64_t Id() const = 0;

    // Returns what was last set (initially null).
    virtual std::shared_ptr<VpnPlugInContext> PlugInContext() const = 0;
    virtual void SetPlugInContext(std::shared_ptr<VpnPlugInContext> context) = 0;

    // nullopt when the platform has no configuration for the channel.
    virtual std::optional<VpnChannelConfiguration> Configuration() const = 0;

    // The main socket becomes the platform's outer transport; the optional one is null here.
    virtual void AssociateTransport(std::shared_ptr<StreamSocket> mainOuterTunnelTransport,
                                    std::shared_ptr<StreamSocket> optionalOuterTunnelTransport)
        = 0;

    // Applies the network configuration and starts the tunnel; the packet entries begin after it.
    virtual void Start(const VpnStartArguments& arguments) = 0;

    // Stops the tunnel.
    virtual void Stop() = 0;

    // Prompts the user. A cancelled prompt throws HR_CANCELLED; other failures throw their code.
    virtual VpnPickedCredential RequestCredentials(VpnCredentialType type, bool isRetry, bool isSingleSignOn,
                                                   CertificatePtr certificate)
        = 0;

    // An empty buffer (length 0) of the channel's capacity for that direction.
    virtual VpnPacketBufferPtr RequestVpnPacketBuffer(VpnDataPathType type) = 0;

    // Appends one line to the channel's diagnostic log.
    virtual void LogDiagnosticMessage(std::u16string_view text) = 0;

    // The text shown to the user for the failure of the connect attempt.
    virtual void SetErrorMessage(std::u16string_view text) = 0;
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
