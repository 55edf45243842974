#pragma once
// Everything the plug-in keeps about one VPN channel between platform calls: the profile's
// configuration, the gateway session, the negotiated addresses and frame sizes, the channel stack
// and the lock that serialises the platform's calls on the channel.

#include "IAutoRef.h"
#include "UMutex.h"
#include "UString.h"
#include "platform/Cancellation.h"
#include "platform/Certificate.h"
#include "platform/VpnCredential.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class IUChannel;
class UChannelChain;
class UOrvPPPEmulationChannel;
class UPacketMemoryBufChannel;
class USocketBlocking;
class USocketChannel;

namespace platform {
class StreamSocket;
} // namespace platform

namespace OrvVpnPluginAppBg {

// Not locked by itself: the entry frame holds m_mutex around every use once the context is shared.
class tunnelContext {
public:
    tunnelContext();
    ~tunnelContext();
    tunnelContext(const tunnelContext&) = delete;
    tunnelContext& operator=(const tunnelContext&) = delete;

    // Applies the profile's custom XML ("orv-vpn-conf") on top of the current values. Raises a
    // platform exception for text that is not well-formed, UException for a number out of range.
    void parseCustomXML(const UString& customXml);

    // The one-line session-data record saved between connections.
    UString writeSessionData() const;
    // Loads the fields of a session-data record; a load failure raises a platform exception.
    void readSessionData(const UString& record);

    // Forgets the gateway session and tears the channel stack down; keeps the configuration,
    // m_keepAliveAllowed, m_channelId, m_slot, m_firstConnectAttempt and m_clientKeyPassphrase.
    void resetSessionInfo() noexcept;

    // What the TLS handshakes present: m_clientCertificate with the passphrase of its key; none
    // without a certificate.
    std::optional<platform::ClientCertificate> clientTlsCertificate() const;

    // IPv6 literals are stored in brackets so that the URL can carry them.
    void setServerName(const UString& host);
    UString getServerUrl() const;

    std::shared_ptr<platform::StreamSocket> m_socket;
    UAutoRefPtr<USocketBlocking> m_socketBlocking;
    IUChannel* m_topChannel = nullptr;     // owned by m_chain
    UOrvPPPEmulationChannel* m_pppChannel = nullptr;  // m_topChannel as what it is
    IUChannel* m_bottomChannel = nullptr;  // owned by m_chain
    // Transports below the chain: they outlive its channels, which close them when destroyed.
    std::unique_ptr<UPacketMemoryBufChannel> m_packetChannel;
    std::unique_ptr<USocketChannel> m_socketChannel;
    UAutoRefPtr<UChannelChain> m_chain;
    UString m_serverName;
    std::uint16_t m_port = 443;
    UString m_landingUri;
    UString m_sessionId;
    bool m_sslEncryption = true;
    bool m_tls12 = true;
    bool m_optimizeForLowCostNetwork = false;
    bool m_singleSignOn = true;
    bool m_fastFraming = false;
    UString m_issuer;
    UString m_ipv4Address;
    UString m_ipv6Address;
    bool m_ipv4Enabled = false;
    bool m_ipv6Enabled = false;
    bool m_disconnected = true;
    bool m_keepAliveAllowed = true;
    platform::CertificatePtr m_clientCertificate;
    // Given for an encrypted key on the first connect; reconnects use it without asking again.
    platform::SecretText m_clientKeyPassphrase;
    std::uint64_t m_channelId = 0;
    std::uint16_t m_localMru = 0;
    std::uint16_t m_peerMru = 0;
    std::uint32_t m_maxFrameSize = 0;  // wide: a frame size is never squeezed into 16 bits
    bool m_firstConnectAttempt = true;
    std::uint16_t m_slot = 0;
    std::uint32_t m_authenticateRetries = 3;
    UMutex m_mutex;

    // Starts a connect attempt: a fresh cancellation that every wait of this connect observes.
    platform::CancellationPtr beginAttempt();
    void endAttempt() noexcept;
    // Cancels the connect attempt in progress, if any, from any thread and without m_mutex (which
    // the connect holds): a Disconnect must not wait out a logon or a 40-second handshake. A
    // finished connect is left alone; its stack is closed in order by _disconnect.
    void cancelAttempt() noexcept;
    // The current attempt's cancellation; null before the first connect.
    platform::CancellationPtr attempt();
    // True when cancelAttempt stopped the current attempt (a stack that closes itself after a
    // failure cancels only its own stack cancellation).
    bool attemptCancelled();
    // The cancellation of one channel stack of the current attempt: cancelled with the attempt,
    // while the stack's own Close cancels only it, so the next gateway of the walk can still be
    // tried. Replaces the link of an earlier stack.
    platform::CancellationPtr newStackCancellation();

    // The MTU handed to Start: the packet path sends nothing larger.
    std::uint32_t m_mtu = 0;

    // Text made safe for element content: & < > " ' become their predefined entities.
    static UString xmlEscape(const UString& text);

private:
    struct StackLink {
        platform::CancellationPtr attempt;  // outlives the registration
        platform::Cancellation::Registration registration;
    };

    std::mutex m_attemptMutex;
    platform::CancellationPtr m_attempt;
    bool m_connecting = false;
    bool m_cancelRequested = false;
    std::unique_ptr<StackLink> m_stackLink;
};

} // namespace OrvVpnPluginAppBg
