#pragma once
// Builds a channel stack from channel flags and a property list, bottom-up, and destroys it
// top-down while logging each layer's traffic. Owns its channels and its socket. Each built stack
// gets a fresh cancellation for its connect attempt, shared by all its channels and the socket:
// Close on the top channel (from any thread) or cancel() on it ends every wait of the attempt.

#include "IAutoRef.h"
#include "IUChannel.h"
#include "USocketBlocking.h"

#include <cstdint>
#include <vector>

class IUEventHandler;

enum : std::uint32_t {
    U_ENABLE_SOCKET_CHANNEL = 0x1,
    U_ENABLE_PROXY_CHANNEL = 0x2,
    U_ENABLE_SSL_CHANNEL = 0x4,
    U_ENABLE_HTTP_CHANNEL = 0x8,
    U_ENABLE_COMPRESSION_CHANNEL = 0x10,
    U_ENABLE_PASSIVE_FTP_CHANNEL = 0x20,
    U_USE_UDP_SOCKET = 0x40,
    U_ENABLE_FRAME_PACKETIZER_CHANNEL = 0x100,
    U_USE_BLOCKING_SOCKET = 0x400,
    U_ENABLE_PPP_EMULATION_CHANNEL = 0x800,
};

// The record of the find-proxy event (5): OnEvent(5, 0, &request, const UString* url, nullptr).
// A handler that knows a proxy sets found, host and port and answers 0.
struct UFindProxyRequest {
    int version = 1;
    int found = 0;
    UString host;
    std::uint32_t port = 0;
};

class UChannelChain : public UObject, public IAutoRef<UChannelChain> {
public:
    UChannelChain() = default;
    ~UChannelChain() override;
    UChannelChain(const UChannelChain&) = delete;
    UChannelChain& operator=(const UChannelChain&) = delete;

    // The top channel's last error; 0 without channels.
    virtual int getLastError();
    // The top channel's last error text; empty without channels.
    virtual UString getLastErrorText();

    // Destroys any earlier stack, then creates the flagged channels, each over the previous one,
    // and hands a copy of properties (with "TargetURL" when asked for) to the top channel.
    // Raises UException; channels created before a failure stay until the next build or the end.
    void BuildChannels(std::uint32_t flags, const UPropertyList& properties);
    // Deletes all channels top-down (logging their statistics), then the socket.
    void cleanup() noexcept;

    // The cancellation of the built stack's connect attempt; null before the first build.
    platform::CancellationPtr getCancellation() const { return m_cancellation; }
    // Starts a new attempt on the same stack (to open it again after a Close): a fresh
    // cancellation, handed to every channel. Not while the stack is being opened.
    void newAttempt();

    int getChannelCount() const noexcept { return static_cast<int>(m_channels.size()); }
    IUChannel* getChannel(int index) const noexcept;
    IUChannel* getTopChannel() const noexcept { return m_channels.empty() ? nullptr : m_channels.back(); }
    USocketBlocking* getSocket() const noexcept { return m_socket.get(); }

    // The handler asked for a proxy; not owned.
    void setEventHandler(IUEventHandler* handler) noexcept { m_pEventHandler = handler; }
    const UString& getProxyHost() const noexcept { return m_proxyHost; }
    std::uint32_t getProxyPort() const noexcept { return m_proxyPort; }

    // "0x<flags>:" followed by the name of each set flag, and any unnamed bits.
    static UString flagsToText(std::uint32_t flags);

private:
    void append(IUChannel* channel, const char16_t* failure);
    // 0 with host and port filled in, 3 when not handled, or the handler's error code.
    int findProxyForUrl(const UString& url, UString& host, std::uint32_t& port);

    std::vector<IUChannel*> m_channels;  // bottom first; owned
    UAutoRefPtr<USocketBlocking> m_socket;
    IUEventHandler* m_pEventHandler = nullptr;
    UString m_proxyHost;
    std::uint32_t m_proxyPort = 0;
    platform::CancellationPtr m_cancellation;
};
