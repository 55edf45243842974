/*
 * Builds a stack of channels from flag bits and a property list, each new channel wrapping the one
 * below. The stack runs from a blocking socket at the bottom through SSL, HTTP and frame
 * packetizing (or an Orv packetizer with PPP emulation) up to the top. m_channels owns the
 * channels in bottom-to-top order; cleanup deletes them top first, and the chain's socket only
 * after that. Error queries go to the top channel. newAttempt gives the top channel a fresh
 * cancellation object. With the proxy flag, the proxy for the target URL is asked of the event
 * handler.
 */
#include "UChannelChain.h"

#include "IUErrorLog.h"
#include "IUEventHandler.h"
#include "UConvert.h"
#include "UFramePacketizerChannel.h"
#include "UHTTPChannel.h"
#include "UOrvFramePacketizerChannel.h"
#include "UOrvPPPEmulationChannel.h"
#include "USSLChannel.h"
#include "USocketChannel.h"

#include <new>

namespace {

// Source name used for the log lines and raises of BuildChannels.
constexpr char16_t kBuild[] = u"UChannelChain::BuildChannels()";

struct FlagName {
    std::uint32_t flag;
    const char16_t* name;
};

// In the order the flags text lists them.
constexpr FlagName kFlagNames[] = {
    {U_ENABLE_SOCKET_CHANNEL, u"U_ENABLE_SOCKET_CHANNEL"},
    {U_ENABLE_SSL_CHANNEL, u"U_ENABLE_SSL_CHANNEL"},
    {U_ENABLE_PROXY_CHANNEL, u"U_ENABLE_PROXY_CHANNEL"},
    {U_ENABLE_HTTP_CHANNEL, u"U_ENABLE_HTTP_CHANNEL"},
    {U_ENABLE_PPP_EMULATION_CHANNEL, u"U_ENABLE_PPP_EMULATION_CHANNEL"},
    {U_ENABLE_COMPRESSION_CHANNEL, u"U_ENABLE_COMPRESSION_CHANNEL"},
    {U_ENABLE_PASSIVE_FTP_CHANNEL, u"U_ENABLE_PASSIVE_FTP_CHANNEL"},
    {U_USE_UDP_SOCKET, u"U_USE_UDP_SOCKET"},
    {U_ENABLE_FRAME_PACKETIZER_CHANNEL, u"U_ENABLE_FRAME_PACKETIZER_CHANNEL"},
    {U_USE_BLOCKING_SOCKET, u"U_USE_BLOCKING_SOCKET"},
};

// Only these bits add a channel; proxy, UDP, blocking, compression and passive FTP bits alone are
// refused by BuildChannels.
constexpr std::uint32_t kChannelFlags = U_ENABLE_SOCKET_CHANNEL | U_ENABLE_SSL_CHANNEL | U_ENABLE_HTTP_CHANNEL |
                                        U_ENABLE_FRAME_PACKETIZER_CHANNEL | U_ENABLE_PPP_EMULATION_CHANNEL;

// Being noreturn, callers need no code after a failed check.
[[noreturn]] void raise(const char16_t* text) { U_RAISE(kBuild, u"EXCEPTION - %s", text); }

} // namespace

UChannelChain::~UChannelChain() { cleanup(); }

// 0 when no channel has been built.
int UChannelChain::getLastError()
{
    IUChannel* top = getTopChannel();
    return top ? top->getLastError() : 0;
}

UString UChannelChain::getLastErrorText()
{
    IUChannel* top = getTopChannel();
    return top ? top->getLastErrorText() : UString();
}

// An index outside the built stack gives null rather than failing.
IUChannel* UChannelChain::getChannel(int index) const noexcept
{
    return index >= 0 && index < getChannelCount() ? m_channels[static_cast<std::size_t>(index)] : nullptr;
}

// Gives the flags in hex, then the name of each set table flag in table order, then any leftover
// bits as unknown.
UString UChannelChain::flagsToText(std::uint32_t flags)
{
    UString text = UFormat(u"0x%I64x:", static_cast<std::uint64_t>(flags));
    // Collects every table bit during the loop, so the unknown bits are computed only after the
    // loop is done.
    std::uint32_t named = 0;
    for (const FlagName& f : kFlagNames) {
        named |= f.flag;
        if (flags & f.flag) {
            text += u' ';
            text += f.name;
        }
    }
    if (const std::uint32_t unknown = flags & ~named)
        text.AppendFormat(u" unknown flags:0x%I64x", static_cast<std::uint64_t>(unknown));
    return text;
}

// A failed nothrow new arrives as null and becomes a raise. Channels already appended stay in
// m_channels and are deleted by the next cleanup.
void UChannelChain::append(IUChannel* channel, const char16_t* failure)
{
    if (!channel)
        raise(failure);
    m_channels.push_back(channel);
}

void UChannelChain::BuildChannels(std::uint32_t flags, const UPropertyList& properties)
{
    // Rebuilding first discards the previous stack.
    cleanup();
    // A private copy, so TargetURL can be added without changing the caller's list.
    UPropertyList copy;
    copy.copyFrom(properties);
    ULOG(48, kBuild, u"enter, %s", flagsToText(flags));

    const UString host = copy.getValue(u"TunnelHost");
    // An empty host or a zero port is only logged; building goes on.
    if (host.IsEmpty())
        ULOG(2, u"UChannelChain::BuildChannels", u"Argument Host is empty");
    // A port beyond 16 bits is refused like a missing one rather than wrapped onto another port.
    const auto port = static_cast<std::uint16_t>(copy.getUnsigned(u"TunnelPort", 0xFFFF).value_or(0));
    if (port == 0)
        ULOG(2, u"UChannelChain::BuildChannels", u"Argument Port is 0");

    // Each flag in kChannelFlags appends at least one channel, so past this check top is never
    // null at setProperties.
    if ((flags & kChannelFlags) == 0)
        raise(u"UChannelChain::BuildChannels() - no channel flag is set");

    IUChannel* top = nullptr;
    // Without the socket flag, top stays null and the first upper channel is given null as its
    // lower channel.
    if (flags & U_ENABLE_SOCKET_CHANNEL) {
        if (flags & U_USE_UDP_SOCKET)
            raise(u"UChannelChain::BuildChannels() - cannot create UDP socket channel instance");
        USocketBlocking* socket = new (std::nothrow) USocketBlocking();
        if (!socket)
            raise(u"UChannelChain::BuildChannels() - cannot create socket instance");
        // The socket stays with the chain; cleanup resets it only after the channel using it has
        // been deleted.
        m_socket = socket;
        append(new (std::nothrow) USocketChannel(socket),
               u"UChannelChain::BuildChannels() - cannot create socket channel instance");
        top = m_channels.back();
    }

    if (flags & U_ENABLE_PROXY_CHANNEL) {
        UString url((flags & U_ENABLE_SSL_CHANNEL) ? u"https://" : u"http://");
        url += host;
        if (port != 443 && port != 80)
            url.AppendFormat(u":%u", static_cast<unsigned>(port));
        url += copy.getValue(u"Location");
        copy.setValue(u"TargetURL", url);

        // Cleared first, so a lookup that finds no proxy leaves none from an earlier build.
        m_proxyHost.Empty();
        m_proxyPort = 0;
        ULOG(48, kBuild, u"obtain proxy information");
        UString proxyHost;
        std::uint32_t proxyPort = 0;
        const int result = findProxyForUrl(url, proxyHost, proxyPort);
        // A proxy is used only when the handler answered and gave both a host and a port. Handled
        // without an answer, or not handled, means a direct connection. Any other result is thrown
        // with its code.
        if (result == kEventHandled && !proxyHost.IsEmpty() && proxyPort != 0) {
            m_proxyHost = proxyHost;
            m_proxyPort = proxyPort;
        } else if (result == kEventHandled || result == kEventNotHandled) {
            ULOG(48, kBuild, u"dont use proxy");
        } else {
            throw UException(result, U_HERE(kBuild),
                             u"EXCEPTION - UChannelChain::BuildChannels() - error(%d) in uEventHandlerFindProxyForUrl",
                             result);
        }
    }

    if (flags & U_ENABLE_SSL_CHANNEL) {
        append(new (std::nothrow) USSLChannel(top), u"UChannelChain::BuildChannels() - cannot create SSL channel instance");
        top = m_channels.back();
    }
    if (flags & U_ENABLE_HTTP_CHANNEL) {
        if (copy.getValue(u"SessionID").IsEmpty())
            ULOG(2, u"UChannelChain::BuildChannels", u"Session ID is empty");
        append(new (std::nothrow) UHTTPChannel(top), u"UChannelChain::BuildChannels() - cannot create HTTP channel instance");
        top = m_channels.back();
    }
    if (flags & U_ENABLE_FRAME_PACKETIZER_CHANNEL) {
        append(new (std::nothrow) UFramePacketizerChannel(top),
               u"UChannelChain::BuildChannels() - cannot create frame packetizer channel instance");
        top = m_channels.back();
    }
    if (flags & U_ENABLE_PPP_EMULATION_CHANNEL) {
        // This raise comes after the frame packetizer channel was appended; cleanup deletes it
        // later.
        if (flags & U_ENABLE_FRAME_PACKETIZER_CHANNEL)
            raise(u"UChannelChain::BuildChannels() - U_ENABLE_PPP_EMULATION_CHANNEL is not compatible with "
                  u"U_ENABLE_FRAME_PACKETIZER_CHANNEL options");
        append(new (std::nothrow) UOrvFramePacketizerChannel(top),
               u"UChannelChain::BuildChannels() - cannot create Orv frame packetizer channel instance");
        top = m_channels.back();
        append(new (std::nothrow) UOrvPPPEmulationChannel(top),
               u"UChannelChain::BuildChannels() - cannot create PPP emulation channel instance");
        top = m_channels.back();
    }

    // The cancellation is set before the properties reach the top channel.
    newAttempt();
    top->setProperties(copy);
}

void UChannelChain::newAttempt()
{
    // A new shared object: holders of the previous one keep it, and only the top channel is given
    // the new one.
    m_cancellation = std::make_shared<platform::Cancellation>();
    if (IUChannel* top = getTopChannel())
        top->setCancellation(m_cancellation);
}

int UChannelChain::findProxyForUrl(const UString& url, UString& host, std::uint32_t& port)
{
    // Outputs are cleared first, so every path without an answer leaves them empty and zero.
    host.Empty();
    port = 0;
    if (!m_pEventHandler)
        return kEventNotHandled;
    UFindProxyRequest request;
    UString target(url);
    // The handler's result is returned unchanged; host and port are filled only when it handled
    // the event and found a proxy.
    const int result = m_pEventHandler->OnEvent(uEventHandlerFindProxyForUrl, 0, &request, &target, nullptr);
    if (result == kEventHandled && request.found) {
        host = request.host;
        port = request.port;
    }
    return result;
}

void UChannelChain::cleanup() noexcept
{
    // Deletes from the top down, so each channel is gone before the one beneath it. The number in
    // each log line counts from 1 at the bottom.
    for (int number = getChannelCount(); number >= 1; --number) {
        IUChannel* channel = m_channels[static_cast<std::size_t>(number - 1)];
        std::uint64_t received = 0;
        std::uint64_t sent = 0;
        const int result = channel->getStatistics(&received, &sent);
        ULOG(48, u"UChannelChain::~UChannelChain()", u"destroying channel #%d. Stats (%d) - Recv=%I64u Send=%I64u",
             number, result, received, sent);
        delete channel;
    }
    m_channels.clear();
    // Last, after every channel that could use the socket is deleted.
    m_socket.reset();
}
