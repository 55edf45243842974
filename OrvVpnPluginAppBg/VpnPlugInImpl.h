#pragma once
// The plug-in the VPN framework drives: Connect brings a tunnel up (logon or saved session,
// tunnel handshake, PPP, network configuration, Start); Encapsulate, Decapsulate and
// GetKeepAlivePayload move packets through the channel stack; Disconnect tears it down and logs
// off. The object holds no state of its own: everything about a channel lives in its
// tunnelContext, found through ContextHelper. Every entry runs in one frame: the channel is
// published for the thread's log lines, the context's m_mutex is held for the whole call, and
// nothing escapes except Connect's reported failure.

#include "ModuleObjects.h"
#include "ResultCodes.h"
#include "UPropertyList.h"
#include "UString.h"
#include "platform/VpnPlugIn.h"

#include <atomic>
#include <memory>

namespace OrvVpnPluginAppBg {

class tunnelContext;

class VpnPlugInImpl final : public platform::Activatable, public platform::IVpnPlugIn {
public:
    // The revision logged at each Connect.
    static constexpr int kRevision = 20130905;

    VpnPlugInImpl();
    ~VpnPlugInImpl() override;

    // ---- IVpnPlugIn ----
    // Raises platform::PlatformException when the connect fails (not for a cancel); its cause()
    // carries what went wrong underneath when the message is a general one.
    void Connect(const std::shared_ptr<platform::VpnChannel>& channel) override;
    void Disconnect(const std::shared_ptr<platform::VpnChannel>& channel) override;
    void GetKeepAlivePayload(const std::shared_ptr<platform::VpnChannel>& channel,
                             platform::VpnPacketBufferPtr* keepAlivePacket) override;
    void Encapsulate(const std::shared_ptr<platform::VpnChannel>& channel, platform::VpnPacketBufferList& packets,
                     platform::VpnPacketBufferList& encapsulatedPackets) override;
    void Decapsulate(const std::shared_ptr<platform::VpnChannel>& channel, platform::VpnPacketBuffer& encapBuffer,
                     platform::VpnPacketBufferList& decapsulatedPackets,
                     platform::VpnPacketBufferList& controlPacketsToSend) override;

    // ---- Activatable ----
    void Close() override;
    platform::IVpnPlugIn* asVpnPlugIn() noexcept override { return this; }

    // The logon attempts of one connect: the last gateway result.
    // failure, when given, receives what ended a logon that failed (other than a refusal).
    static ResultCode DoLogin2(const std::shared_ptr<platform::VpnChannel>& channel, tunnelContext& context,
                               UString* failure = nullptr);
    // Resource list, connection parameters, the channel stack over the context's socket and its
    // handshake; 0 or a code. A handshake that fails leaves its explanation in failureCause.
    static ResultCode establishTunnel(tunnelContext& context, UPropertyList& tunnelProperties,
                                      UPropertyList& connectionParameters, UString& failureCause);
    // The properties the channel stack is built with: the gateway, the session and what the
    // connection parameters ask of the tunnel. Replaces what the list held.
    static void tunnelPropertiesFor(const tunnelContext& context, const UPropertyList& connectionParameters,
                                    UPropertyList& tunnelProperties);
    // Closes the stack, starts the gateway logout in the background and stops the channel.
    static void _disconnect(platform::VpnChannel& channel, tunnelContext& context);
    // A Send buffer from the channel holding the bytes, appended to the list.
    static void AppendByteBufferToPacketList(platform::VpnChannel& channel, platform::VpnPacketBufferList& list,
                                             const unsigned char* bytes, std::size_t length);

    // The fixed LCP Echo-Request sent while no link runs: 16 bytes in fast framing, 25 in HDLC.
    static const unsigned char* fixedEchoRequest(bool fastFraming, std::size_t& length) noexcept;

private:
    void throwIfClosed() const;

    std::atomic<bool> m_closed{false};
    ModuleObject m_counted;
};

} // namespace OrvVpnPluginAppBg
