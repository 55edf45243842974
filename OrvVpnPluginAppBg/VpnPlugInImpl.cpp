/*
 * Drives a VPN channel through the plug-in's five entries: Connect brings a tunnel up, Encapsulate
 * and Decapsulate move packets through the PPP emulation stack, GetKeepAlivePayload makes a
 * keep-alive and Disconnect tears the link down. Each entry looks up the channel's tunnelContext
 * through ContextHelper, holds its mutex and runs inside a U_GUARDED block, so failures end as
 * logged result codes. Connect tries a saved session first, then each server host in turn: ping,
 * DoLogin2, then tryTunnel into establishTunnel. establishTunnel fetches the resource list and
 * connection parameters, builds the channel chain, runs the handshake over the outer socket and
 * then points the bottom channel at an in-memory packet channel, which the packet entries feed and
 * drain. While the context is marked disconnected, the packet entries answer only with a fixed
 * Echo-Request, and Disconnect cancels a running connect before it waits for the lock.
 */
#include "VpnPlugInImpl.h"

#include "BackgroundRunner.h"
#include "ConnectResult.h"
#include "ContextHelper.h"
#include "CredentialHandler.h"
#include "FastPPPMode.h"
#include "IUErrorLog.h"
#include "ModuleObjects.h"
#include "NetworkConfiguration.h"
#include "UAutoSync.h"
#include "UChannelChain.h"
#include "UConvert.h"
#include "UException.h"
#include "UFileErrorLog.h"
#include "UGuard.h"
#include "UOrvPPPEmulationChannel.h"
#include "UPacketMemoryBufChannel.h"
#include "USocketBlocking.h"
#include "USocketChannel.h"
#include "UVandrel.h"
#include "UXBuf.h"
#include "tunnelContextWrapper.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>
#include <utility>

namespace OrvVpnPluginAppBg {

namespace {

// Entry names, used as the owner or function label that ULOG, U_RAISE, U_GUARDED and ContextLock
// attach to log lines.
constexpr const char16_t* kConnect = u"OrvVpnPluginAppBg::VpnPlugInImpl::Connect";
constexpr const char16_t* kDisconnect = u"OrvVpnPluginAppBg::VpnPlugInImpl::Disconnect";
constexpr const char16_t* kEncapsulate = u"OrvVpnPluginAppBg::VpnPlugInImpl::Encapsulate";
constexpr const char16_t* kDecapsulate = u"OrvVpnPluginAppBg::VpnPlugInImpl::Decapsulate";
constexpr const char16_t* kKeepAlive = u"OrvVpnPluginAppBg::VpnPlugInImpl::GetKeepAlivePayload";
constexpr const char16_t* kDoLogin2 = u"OrvVpnPluginAppBg::VpnPlugInImpl::DoLogin2";
constexpr const char16_t* kEstablishTunnel = u"OrvVpnPluginAppBg::VpnPlugInImpl::establishTunnel";
constexpr const char16_t* kDisconnectInternal = u"OrvVpnPluginAppBg::VpnPlugInImpl::_disconnect";
// How long the background logout may take in all.
constexpr std::chrono::milliseconds kLogoutLimit{3000};

// Sent to the gateway as the "UserAgent" tunnel property by tunnelPropertiesFor.
constexpr const char16_t* kUserAgent
    = u"Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; Win 9x 4.90; Orv Networks Client)";

// LCP Echo-Request, identifier 0, magic number 0: an Orv frame, and the same frame in HDLC-like
// framing with every octet below 0x20 escaped and its FCS.
constexpr unsigned char kFastEchoRequest[] = {0xC7, 0x00, 0x00, 0x0C, 0xFF, 0x03, 0xC0, 0x21,
                                              0x09, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};
// fixedEchoRequest picks between the two tables by the context's m_fastFraming; sizeof gives 16
// bytes for the Orv frame and 25 for the HDLC one.
constexpr unsigned char kHdlcEchoRequest[] = {0x7E, 0xFF, 0x7D, 0x23, 0xC0, 0x21, 0x7D, 0x29, 0x7D,
                                              0x20, 0x7D, 0x20, 0x7D, 0x28, 0x7D, 0x20, 0x7D, 0x20,
                                              0x7D, 0x20, 0x7D, 0x20, 0xBB, 0x6E, 0x7E};

// Flags handed to every UVandrel request: 0 when the context uses SSL encryption, 0x2 when it does
// not.
std::uint32_t requestFlags(const tunnelContext& context) { return context.m_sslEncryption ? 0u : 0x2u; }

// Formats an unsigned 64-bit value as decimal text, for example a port of 443 as "443"; it is used
// for ports and channel ids.
UString decimal(std::uint64_t value) { return UFormat(u"%I64u", value); }

// Holds a context's m_mutex for the scope; throws when it cannot be taken.
class ContextLock {
public:
    // UAutoSync tries to take the mutex; a result of 0 or kAbandoned counts as taken, and any
    // other result throws before the entry's work can touch the context.
    ContextLock(tunnelContext& context, const char16_t* owner) : m_sync(&context.m_mutex, owner)
    {
        if (m_sync.result() != 0 && m_sync.result() != UMutex::kAbandoned)
            throw UException(u"Acquire() failed");
    }

private:
    // Held only as a member, so the lock lasts exactly as long as the ContextLock object.
    UAutoSync m_sync;
};

// An entry's work in the frame every entry shares: the channel published for the thread's log
// lines, its context found and locked, every failure caught and logged with the entry's name.
template <class Work>
ResultCode inEntryFrame(const char16_t* entry, platform::VpnChannel& channel, Work&& work)
{
    // Published before the context lookup, so log lines written during the lookup are attributed
    // to this channel as well.
    platform::CurrentChannelScope current(&channel);
    // The work reports its outcome through result; the caller receives the code, and the packet
    // entries and Disconnect discard it.
    return U_GUARDED(entry, 0, [&](int& result) {
        // Holding the wrapper in a local shared_ptr keeps the context alive for the whole work,
        // even after Disconnect's deleteContext drops it from the store.
        const std::shared_ptr<tunnelContextWrapper> wrapper = ContextHelper::findContext(channel);
        tunnelContext& context = wrapper->context();
        // Declared after the wrapper, so the lock is released before the wrapper can let the
        // context go.
        ContextLock lock(context, entry);
        work(context, result);
    });
}

// Connect's view of the saved-session store. The first-attempt flag is the one the context had
// when the connect ended: the clean-up may already have dropped the context when the message is
// shown, and a context made afresh would always say "first".
class ConnectSessions final : public FirstConnectAttempt, public SavedSessionCleanup {
public:
    // The flag is copied in at construction; later changes to the context do not reach it.
    explicit ConnectSessions(bool firstConnectAttempt) : m_first(firstConnectAttempt) {}
    // The channel id is ignored: every query gets the value the connect ended with.
    bool isFirstConnectAttempt(std::uint64_t) override { return m_first; }
    // Both clean-up calls go straight to ContextHelper with the channel id they are given.
    void deleteContext(std::uint64_t channelId) override { ContextHelper::deleteContext(channelId); }
    void removeContextFromMemory(std::uint64_t channelId) override
    {
        ContextHelper::removeContextFromMemory(channelId);
    }

private:
    bool m_first;
};

// Marks the context's connect attempt for the scope, so a Disconnect can cancel it.
class AttemptScope {
public:
    // beginAttempt hands out the token that sockets, pings and logons of this attempt watch;
    // endAttempt runs in the destructor on every exit, exceptions included.
    explicit AttemptScope(tunnelContext& context) : m_context(context), m_cancellation(context.beginAttempt()) {}
    ~AttemptScope() { m_context.endAttempt(); }
    AttemptScope(const AttemptScope&) = delete;
    AttemptScope& operator=(const AttemptScope&) = delete;
    // The token Connect copies into ConnectState so every try of the attempt shares it.
    const platform::CancellationPtr& cancellation() const noexcept { return m_cancellation; }

private:
    tunnelContext& m_context;
    platform::CancellationPtr m_cancellation;
};

// Asks the installed factory for a platform socket; a missing factory or a null socket both throw
// E_FAIL. The attempt's token is set on the socket so the connect can be interrupted.
std::shared_ptr<platform::StreamSocket> newOuterSocket(const platform::CancellationPtr& cancellation)
{
    const USocketBlocking::SocketFactory factory = USocketBlocking::defaultSocketFactory();
    std::shared_ptr<platform::StreamSocket> socket = factory ? factory() : nullptr;
    if (!socket)
        throw platform::PlatformException(platform::E_FAIL_HR, u"no stream socket is installed");
    socket->setCancellation(cancellation);
    return socket;
}

// Searched only when the profile names an issuer; without one no store is needed.
class NoCertificates final : public platform::CertificateStore {
public:
    // Returns nothing for any query, so getClientCert finds no candidates when the profile names
    // no issuer.
    std::vector<platform::CertificatePtr> FindAll(const platform::CertificateQuery&) const override { return {}; }
};

// Copies the egress packets of the memory channel, oldest first, into Send buffers of the list. A
// packet longer than the largest frame is logged and dropped, never cut; no platform buffer is
// taken for it. Only this entry's thread adds to the queue while it runs, so it drains what the
// entry produced.
void drainEgress(platform::VpnChannel& channel, tunnelContext& context, platform::VpnPacketBufferList& list,
                 const char16_t* function, const char16_t* tooBig)
{
    // One lock for all that is queued: the platform's pool and the log never call into the stack.
    context.m_packetChannel->takeEgressPackets([&](UXBuf& packet) {
        // Packets that report zero or a negative length are skipped without a log line.
        const int length = packet.getTotalLength();
        if (length <= 0)
            return;
        // Checked before a platform buffer is requested, so an oversized packet costs no buffer
        // from the Send pool.
        if (static_cast<std::uint32_t>(length) > context.m_maxFrameSize) {
            ULOG(1, function, u"%s %u, %d", tooBig, static_cast<unsigned>(context.m_maxFrameSize), length);
            return;
        }
        // setLength(0) starts the fresh buffer empty before the capacity check and the copy.
        platform::VpnPacketBufferPtr buffer = channel.RequestVpnPacketBuffer(platform::VpnDataPathType::Send);
        buffer->setLength(0);
        // A buffer too small for the packet is dropped with the packet: it goes out of scope
        // without being added to the list.
        if (buffer->capacity() < static_cast<std::size_t>(length)) {
            ULOG(1, function, u"%s %u, %d", u"The platform's packet buffer is too small (capacity, PPP packet size)",
                 static_cast<unsigned>(buffer->capacity()), length);
            return;
        }
        // The reference outlives the move below; the buffer object now belongs to the list, and
        // the copy fills it there.
        platform::VpnPacketBuffer& bytes = *buffer;
        // Listed before the bytes move: a list that cannot grow leaves the packet queued whole.
        list.Append(std::move(buffer));
        // The buffer's length becomes the count extractToBuf actually copied, at most length
        // bytes.
        bytes.setLength(static_cast<std::size_t>(packet.extractToBuf(bytes.data(), length)));
    });
}

// Adds the fixed Echo-Request for the framing in use; AppendByteBufferToPacketList throws when the
// platform's buffer is too small for it.
void appendFixedEchoRequest(platform::VpnChannel& channel, platform::VpnPacketBufferList& list, bool fastFraming)
{
    std::size_t length = 0;
    const unsigned char* frame = VpnPlugInImpl::fixedEchoRequest(fastFraming, length);
    VpnPlugInImpl::AppendByteBufferToPacketList(channel, list, frame, length);
}

// The channel id replaces %1, so channel 7 logs "Plugin (id=7) ppp_channel is NULL". Being
// noreturn, the call lets answeredWithoutLink continue only when the stack is complete.
[[noreturn]] void raiseNoPppChannel(const char16_t* function, platform::VpnChannel& channel)
{
    U_RAISE(function, u"EXCEPTION - %s", UString(u"Plugin (id=%1) ppp_channel is NULL").arg(decimal(channel.Id())));
}

// While no link runs the packet entries answer only the fixed Echo-Request: true when that is done.
// Raises when the link should run but its stack is missing.
bool answeredWithoutLink(platform::VpnChannel& channel, tunnelContext& context, platform::VpnPacketBufferList& list,
                         const char16_t* entry)
{
    // While disconnected, nothing from the platform's input is used; only the Echo-Request is
    // added to the given list.
    if (context.m_disconnected) {
        appendFixedEchoRequest(channel, list, context.m_fastFraming);
        return true;
    }
    // All three stack objects are needed by the packet entries; any one missing raises, and the
    // entry's guarded frame logs it.
    if (!context.m_topChannel || !context.m_pppChannel || !context.m_packetChannel)
        raiseNoPppChannel(entry, channel);
    return false;
}

// An IPv4 or IPv6 packet within the MTU.
bool sendable(const platform::VpnPacketBuffer& packet, const tunnelContext& context)
{
    // The high nibble of the first byte is the IP version, for example 0x45 gives 4 and 0x60 gives
    // 6. The byte is read unchecked, so callers test for a nonzero length first, as Encapsulate
    // does.
    const int version = packet.data()[0] >> 4;
    // m_mtu is the MTU Connect copied from the start arguments.
    return (version == 4 || version == 6) && packet.length() <= context.m_mtu;
}


} // namespace

VpnPlugInImpl::VpnPlugInImpl() = default;
VpnPlugInImpl::~VpnPlugInImpl() = default;

// Only sets the flag; each of the five channel entries then throws RO_E_CLOSED through
// throwIfClosed, and no context is torn down here.
void VpnPlugInImpl::Close() { m_closed = true; }

void VpnPlugInImpl::throwIfClosed() const
{
    if (m_closed)
        throw platform::PlatformException(platform::RO_E_CLOSED_HR, u"The plug-in object has been closed");
}

// Sets length through the out parameter and returns a pointer into a static table, never null,
// which the caller must not free or change.
const unsigned char* VpnPlugInImpl::fixedEchoRequest(bool fastFraming, std::size_t& length) noexcept
{
    length = fastFraming ? sizeof kFastEchoRequest : sizeof kHdlcEchoRequest;
    return fastFraming ? kFastEchoRequest : kHdlcEchoRequest;
}

// Unlike drainEgress, a buffer too small for the bytes throws here instead of dropping them, and
// nothing is added to the list.
void VpnPlugInImpl::AppendByteBufferToPacketList(platform::VpnChannel& channel, platform::VpnPacketBufferList& list,
                                                 const unsigned char* bytes, std::size_t length)
{
    platform::VpnPacketBufferPtr buffer = channel.RequestVpnPacketBuffer(platform::VpnDataPathType::Send);
    buffer->setLength(0);
    if (buffer->capacity() < length)
        throw platform::PlatformException(platform::E_INVALIDARG_HR, u"VpnPacketBuffer: capacity too small");
    std::memcpy(buffer->data(), bytes, length);
    buffer->setLength(length);
    list.Append(std::move(buffer));
}

// ---------------------------------------------------------------------------------------------
// Connect

namespace {

// State carried across all tries of one Connect; the tries share the cancellation token, and
// whatever ends up in cause is the text reportConnectResult shows.
struct ConnectState {
    std::shared_ptr<platform::VpnChannel> channel;
    platform::CancellationPtr cancellation;
    // The socket the platform currently has associated with the channel, and the one the next try
    // will use.
    std::shared_ptr<platform::StreamSocket> socket;
    // The socket has carried a handshake: a socket connects once, so the next try needs another.
    bool socketUsed = false;
    // Failure text collected by notingFirstFailure, pings and logons; it is cleared again when a
    // new host is tried.
    UString cause;
};

// A fresh outer socket for the next try when the last one was used, handed to the platform in
// place of the old one.
void renewSocketIfUsed(ConnectState& state)
{
    // The first try uses the socket connectSteps made; only a try that has already used its socket
    // makes the next one start with a new socket.
    if (!state.socketUsed)
        return;
    state.socket = newOuterSocket(state.cancellation);
    // The new socket is associated with the channel before the handshake, so the platform reads
    // the socket the tunnel was built on.
    state.channel->AssociateTransport(state.socket, nullptr);
    state.socketUsed = false;
}

ResultCode tryTunnel(ConnectState& state, tunnelContext& context, UPropertyList& tunnelProperties,
                     UPropertyList& connectionParameters)
{
    renewSocketIfUsed(state);
    // The context's client certificate, when there is one, is set on the socket before the
    // handshake.
    if (const auto certificate = context.clientTlsCertificate())
        state.socket->setClientCertificate(*certificate);
    // establishTunnel gives context.m_socket to the USocketBlocking it creates.
    context.m_socket = state.socket;
    const ResultCode result
        = VpnPlugInImpl::establishTunnel(context, tunnelProperties, connectionParameters, state.cause);
    // Once set, the flag stays set. The socket counts as used when the context holds a
    // USocketBlocking, which establishTunnel creates only after its resource and parameter
    // requests succeed.
    state.socketUsed = state.socketUsed || context.m_socketBlocking;
    return result;
}

// Steps of the connect inside its guarded block; the result code.
ResultCode connectSteps(ConnectState& state, tunnelContext& context)
{
    platform::VpnChannel& channel = *state.channel;
    ResultCode result = 0;
    bool tunnelUp = false;

    // Raises inside end the steps; their code becomes the returned value, and notingFirstFailure
    // keeps the first failure text in state.cause.
    const ResultCode caught = U_GUARDED(kConnect, 0, ([&](int& code) {
        ulog::notingFirstFailure(state.cause, [&] {
            const std::optional<platform::VpnChannelConfiguration> configuration = channel.Configuration();
            if (!configuration)
                U_RAISE(kConnect, u"EXCEPTION - %s", u"Error: Received a null configuration.");
            // The hosts are tried in list order by the new-session loop below.
            const std::vector<platform::HostName>& hosts = configuration->ServerHostNameList;
            if (hosts.empty())
                U_RAISE(kConnect, u"EXCEPTION - %s", u"Error: Did not receive a server host name to connect to.");

            // The custom XML is parsed into the context before any server setting is read.
            if (!configuration->CustomField.empty()) {
                ULOG(0, kConnect, u"Read custom configuration");
                context.parseCustomXML(UString(configuration->CustomField));
            }

            // Stays true until Start has succeeded, so a failed connect leaves the packet entries
            // answering only the Echo-Request.
            context.m_disconnected = true;
            ULOG(48, kConnect, u"Creating outer tunnel transport socket.");
            UPropertyList tunnelProperties;
            UPropertyList connectionParameters;
            state.socket = newOuterSocket(state.cancellation);
            // Wrapped in its own guarded block so the failure code comes back as a value; the
            // steps then end with that code and no raise.
            result = U_GUARDED(kConnect, 0, ([&](int&) { channel.AssociateTransport(state.socket, nullptr); }));
            if (result != 0) {
                ULOG(1, kConnect, u"EXCEPTION - channel->AssociateTransport block");
                code = result;
                return;
            }

            // A session id already in the context means a session to restore: only the stored
            // server is pinged, and the tunnel is tried with no new logon.
            if (!context.m_sessionId.IsEmpty()) {
                ULOG(0, kConnect, u"Restoring VPN connection for existing session to server: %s:%hu",
                     context.m_serverName, context.m_port);
                UString unreachable;
                const int r = UVandrel::pingServer(context.m_serverName, context.m_port, state.cancellation,
                                                   &unreachable);
                if (r != 0) {
                    ULOG(2, kConnect, u"Cannot connect to server: %s:%hu", context.m_serverName, context.m_port);
                    result = reachabilityResult(r);
                    state.cause = unreachable;
                    // With one host the unreachable server is raised. With more, nothing is
                    // raised: the session id is still set, so the new-session block is skipped and
                    // the steps end with the reachability code in the !tunnelUp branch.
                    if (hosts.size() == 1)
                        U_RAISE_CODE(result, kConnect, u"EXCEPTION - %s", u"Failed to connect to VPN server");
                } else if (tryTunnel(state, context, tunnelProperties, connectionParameters) == 0) {
                    tunnelUp = true;
                } else {
                    // A failed restore drops the session, counts the attempt as no longer first
                    // and clears cause and result, so the new-session path starts clean if the id
                    // is now empty.
                    ULOG(0, kConnect, u"Failed to restore VPN connection for existing session");
                    context.resetSessionInfo();
                    context.m_firstConnectAttempt = false;
                    state.cause.Empty();
                    result = 0;
                }
            }

            if (!tunnelUp && context.m_sessionId.IsEmpty()) {
                ULOG(0, kConnect, u"Establishing a new session");
                context.m_socket = state.socket;
                // The certificate lookup has its own guarded block so its code can be inspected
                // here instead of ending the steps.
                const ResultCode certificate = U_GUARDED(u"getClientCert", 0, ([&](int&) {
                    ulog::notingFirstFailure(state.cause, [&] {
                        std::unique_ptr<platform::CertificateStore> store;
                        // A certificate store is opened only when the profile names an issuer;
                        // otherwise the empty NoCertificates store is searched.
                        if (!context.m_issuer.IsEmpty())
                            store = platform::createCertificateStore();
                        const NoCertificates none;
                        getClientCert(channel, context, store ? *store : static_cast<const platform::CertificateStore&>(none));
                    });
                }));
                result = certificate;
                if (certificate == RESULT_USER_CANCELLED) {
                    // A cancelled prompt ends the connect as the user's cancel, never as a failure
                    // to be shown or retried.
                    ULOG(0, kConnect, u"The operation was canceled by the user");
                    code = result;
                    return;
                }
                // Both a denied key and a missing certificate become RESULT_CLIENT_CERT_REQUIRED;
                // any other nonzero code is raised as it is.
                if (certificate == static_cast<ResultCode>(platform::NTE_PERM_HR)) {
                    ULOG(0, kConnect, u"Access to certifcate key denied");
                    result = RESULT_CLIENT_CERT_REQUIRED;
                } else if (certificate == static_cast<ResultCode>(platform::WIN32_ERROR_NOT_FOUND)) {
                    ULOG(0, kConnect, u"certifcate not found");
                    result = RESULT_CLIENT_CERT_REQUIRED;
                }
                if (result != 0)
                    U_RAISE_CODE(result, kConnect, u"EXCEPTION - %s", u"Failed to get access to certificate key");

                // The sentinel shows whether any host has set a result yet. With hosts a and b,
                // where a cannot be resolved and b is unreachable, a sets HOST_NOT_FOUND and b
                // then overwrites it with its reachability code.
                result = RESULT_NO_RESULT;
                for (const platform::HostName& host : hosts) {
                    // An empty server name after setServerName means the canonical name could not
                    // be resolved.
                    context.setServerName(UString(host.canonicalName()));
                    if (context.m_serverName.IsEmpty()) {
                        ULOG(0, kConnect, u"VPN servers name cannot be resolved: %s.", UString(host.rawName()));
                        if (result == RESULT_NO_RESULT)
                            result = RESULT_HOST_NOT_FOUND;
                        continue;
                    }
                    // Each resolved host starts with an empty cause, so the text shown describes
                    // the last host that was tried.
                    state.cause.Empty();
                    ULOG(0, kConnect, u"Attempting a connection to VPN server (%s)", context.getServerUrl());
                    ULOG(48, kConnect, u"Ping server first");
                    UString unreachable;
                    int r = UVandrel::pingServer(context.m_serverName, context.m_port, state.cancellation,
                                                 &unreachable);
                    if (r != 0) {
                        ULOG(2, kConnect, u"Failed to connect to server: %s:%hu", context.m_serverName,
                             context.m_port);
                        result = reachabilityResult(r);
                        state.cause = unreachable;
                        continue;
                    }
                    UString failure;
                    r = VpnPlugInImpl::DoLogin2(state.channel, context, &failure);
                    // A refused or cancelled logon stops the whole connect; any other failure
                    // records its cause and moves to the next host. For example, r = 5 gives "the
                    // logon to <url> failed (0x00000005)" followed by the client's failure text.
                    if (r == RESULT_LOGON_REFUSED)
                        U_RAISE_CODE(r, kConnect, u"EXCEPTION - %s", u"Multiple login attempts failed - stop.");
                    if (r == RESULT_LOGON_CANCELLED)
                        U_RAISE_CODE(r, kConnect, u"EXCEPTION - %s", u"User cancelled logon - stop.");
                    if (r != 0) {
                        state.cause = UFormat(u"the logon to %s failed (0x%08X)", context.getServerUrl(),
                                              static_cast<std::uint32_t>(r));
                        if (!failure.IsEmpty()) {
                            state.cause += u": ";
                            state.cause += failure;
                        }
                        continue;
                    }
                    // A successful tunnel ends the loop; a failed one keeps its code and the next
                    // host is tried.
                    r = tryTunnel(state, context, tunnelProperties, connectionParameters);
                    if (r == 0) {
                        tunnelUp = true;
                        break;
                    }
                    result = r;
                }
            }

            if (!tunnelUp) {
                ULOG(1, kConnect, u"Unable to establish a VPN server connection.");
                // A zero code with no tunnel becomes RESULT_GENERIC_FAILURE, so a connect that did
                // not bring a tunnel up is never reported as success.
                if (result == 0)
                    result = RESULT_GENERIC_FAILURE;
                code = result;
                return;
            }

            ULOG(48, kConnect, u"Configure the VPN tunnel");
            // The start arguments come from both property lists; their MTU is kept for the
            // Encapsulate check.
            const platform::VpnStartArguments arguments
                = configureNetwork(context, tunnelProperties, connectionParameters);
            context.m_mtu = arguments.MtuSize;
            channel.Start(arguments);
            // Cleared only after Start returns; if Start throws, the link stays marked
            // disconnected.
            context.m_disconnected = false;
            context.m_firstConnectAttempt = false;
            // The context is stored under the channel id with its session id, which the restore
            // path reads.
            ContextHelper::saveContext(channel.Id(), context);
            code = 0;
        });
    }));
    return caught;
}

} // namespace

void VpnPlugInImpl::Connect(const std::shared_ptr<platform::VpnChannel>& channel)
{
    throwIfClosed();
    if (!channel)
        throw platform::PlatformException(platform::E_INVALIDARG_HR, u"Connect: no channel");

    platform::CurrentChannelScope current(channel.get());
    // Level 31 is set on the process log before the pointer is published with release ordering.
    processChannelErrorLog().setLevel(31);
    g_pErrorLog.store(&processChannelErrorLog(), std::memory_order_release);
    ULOG(0, kConnect, u"Orv VPN plugin, revision = %d", kRevision);
    // Logs the address of the thread's current channel as hex.
    ULOG(48, kConnect, u"threadlocal 0x%I64x",
         static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(platform::currentChannel())));

    ConnectState state;
    state.channel = channel;
    bool firstConnectAttempt = true;
    bool cancelledByDisconnect = false;
    const ResultCode framed = U_GUARDED(kConnect, 0, ([&](int& result) {
        channel->SetPlugInContext(nullptr);
        const std::shared_ptr<tunnelContextWrapper> wrapper = ContextHelper::findContext(*channel);
        tunnelContext& context = wrapper->context();
        ContextLock lock(context, kConnect);
        // Declared after the lock, so endAttempt runs while the lock is still held.
        const AttemptScope attempt(context);
        state.cancellation = attempt.cancellation();
        result = connectSteps(state, context);
        // Read while the lock is held, because the context may be gone by the time
        // reportConnectResult runs.
        firstConnectAttempt = context.m_firstConnectAttempt;
        cancelledByDisconnect = context.attemptCancelled();
    }));

    ResultCode result = framed;
    // A failure after Disconnect cancelled the attempt is reported as the user's cancel; for
    // example, an interrupted ping's nonzero code becomes RESULT_USER_CANCELLED.
    if (result != 0 && cancelledByDisconnect) {
        ULOG(0, kConnect, u"The operation was canceled by the user");
        result = RESULT_USER_CANCELLED;
    }
    ConnectSessions sessions(firstConnectAttempt);
    // Runs outside the lock and after the attempt has ended; one ConnectSessions object serves
    // both the first-attempt query and the clean-up calls.
    reportConnectResult(*channel, result, sessions, sessions, std::u16string(state.cause.view()));
}

ResultCode VpnPlugInImpl::DoLogin2(const std::shared_ptr<platform::VpnChannel>& channel, tunnelContext& context,
                                   UString* failure)
{
    CredentialHandler handler(channel, context);
    // False on the first pass; it is set true after a refusal, before the next pass.
    handler.m_retry = false;
    // The logon target is the server name followed by the landing URI.
    const UString target = context.m_serverName + context.m_landingUri.view();
    const std::uint32_t flags = requestFlags(context);

    ResultCode result = 0;
    // At most m_authenticateRetries passes: only a refusal decrements n and loops, and every other
    // outcome breaks. With 3 retries and three refusals, n goes 3, 2, 1, 0 and
    // RESULT_LOGON_REFUSED is returned; with 0 retries the body never runs and 0 is returned.
    for (std::uint32_t n = context.m_authenticateRetries; n >= 1;) {
        // Each pass uses a new client, bound to the attempt's cancellation token.
        UVandrel client(&handler, target, context.m_port, UString(), flags);
        client.setCancellation(context.attempt());
        UString sessionId;
        result = client.DoVandrelLogin(sessionId);
        // When the handler has no more credentials to ask for, any failure other than a cancel
        // becomes a refusal and ends the loop, which makes Connect stop with "Multiple login
        // attempts failed".
        if (result != 0 && result != RESULT_LOGON_CANCELLED && handler.m_retryUnanswered) {
            ULOG(1, kDoLogin2, u"No other credentials can be asked for: the refused logon stands.");
            result = RESULT_LOGON_REFUSED;
            break;
        }
        if (result == RESULT_LOGON_REFUSED) {
            ULOG(48, kDoLogin2, u"Login attempt to server (%s) failed - access denied.", context.getServerUrl());
            handler.m_retry = true;
            --n;
            continue;
        }
        if (result == RESULT_LOGON_CANCELLED) {
            ULOG(48, kDoLogin2, u"Logon to server (%s) canceled.", context.getServerUrl());
        } else if (result == 0) {
            // The session id reaches the context only on a successful logon.
            context.m_sessionId = sessionId;
            ULOG(48, kDoLogin2, u"Logged in to server (%s).", context.getServerUrl());
        } else {
            // The client's failure text is passed back only for errors that are neither a refusal
            // nor a cancel.
            if (failure)
                *failure = client.lastFailure();
            ULOG(1, kDoLogin2, u"DoVandrelLogin2() failed with error : %d.", result);
            ULOG(48, kDoLogin2, u"Cannot connect to server (%s).", context.getServerUrl());
        }
        break;
    }
    return result;
}

// Rebuilds the list from scratch, so no key from an earlier try survives.
void VpnPlugInImpl::tunnelPropertiesFor(const tunnelContext& context, const UPropertyList& connectionParameters,
                                        UPropertyList& tunnelProperties)
{
    tunnelProperties.clear();
    tunnelProperties.setValue(u"TunnelHost", context.m_serverName);
    tunnelProperties.setValue(u"TunnelPort", decimal(context.m_port));
    tunnelProperties.setValue(u"SessionID", context.m_sessionId);
    // Only 1 asks for fast framing here; the layers below take any number but 0.
    tunnelProperties.setValue(u"FastPPPMode", fastPPPMode(connectionParameters) == 1 ? u"1" : u"0");
    tunnelProperties.setValue(u"TunnelTypeInt", u"2");
    tunnelProperties.setValue(u"UseTUNPacketInfo", u"0");
    tunnelProperties.setValue(u"TunnelKeepAliveRequests", context.m_keepAliveAllowed ? u"1" : u"0");
    // The TLS 1.2 key is written only when SSL encryption is on.
    if (context.m_sslEncryption)
        tunnelProperties.setValue(u"TunnelTransportEnableTls12Int", context.m_tls12 ? u"1" : u"0");
    if (!context.m_ipv4Address.IsEmpty())
        tunnelProperties.setValue(u"X-VPN-client-IP", context.m_ipv4Address);
    // The IPv6 keys are written only when IPv6 is enabled; the address key also needs a nonempty
    // address.
    if (context.m_ipv6Enabled) {
        tunnelProperties.setValue(u"NegotiateIPCPv6", u"1");
        if (!context.m_ipv6Address.IsEmpty())
            tunnelProperties.setValue(u"X-VPN-client-IPv6", context.m_ipv6Address);
    }
    tunnelProperties.setValue(u"UserAgent", kUserAgent);
    tunnelProperties.setValue(u"MemoryBufChannelPreserverPacketsBoundary", u"0");
}

// Order matters: resource list, connection parameters, chain, sockets, handshake over the socket
// channel, then a switch of the bottom channel to the in-memory packet channel. Without a code
// from the block, the result stays -1.
ResultCode VpnPlugInImpl::establishTunnel(tunnelContext& context, UPropertyList& tunnelProperties,
                                          UPropertyList& connectionParameters, UString& failureCause)
{
    return U_GUARDED(kEstablishTunnel, -1, ([&](int& result) {
        ulog::notingFirstFailure(failureCause, [&] {
            // PPP emulation and HTTP channels are always built; the SSL channel only with
            // encryption on.
            const std::uint32_t channelFlags = U_ENABLE_PPP_EMULATION_CHANNEL | U_ENABLE_HTTP_CHANNEL
                                               | (context.m_sslEncryption ? U_ENABLE_SSL_CHANNEL : 0u);
            const std::uint32_t flags = requestFlags(context);
            const platform::CancellationPtr cancellation = context.attempt();

            // A single certificate handler serves both requests below.
            CertificateHandler certificate(context.clientTlsCertificate());
            // Why a request failed (a reply too large, say) is the cause, not the step's name.
            UString failure;
            // Fills the cause only when it is still empty, so an earlier, more specific cause is
            // kept.
            auto keepCause = [&] {
                if (failureCause.IsEmpty())
                    failureCause = failure;
            };
            UPropertyList resources;
            int r = UVandrel::GetVandrelFavList(context.m_serverName, context.m_port, context.m_sessionId, resources,
                                                flags, cancellation, &certificate, &failure);
            if (r != 0) {
                keepCause();
                U_RAISE_CODE(r, kEstablishTunnel, u"EXCEPTION - %s", u"GetVandrelFavList() failed");
            }
            ULOG(48, kEstablishTunnel, u"%s %s", u"list of available NA resources", resources.toString());

            // A missing favCount reads as 0 and raises, just as an explicit 0 does.
            if (resources.getInt(u"favCount", 0) == 0)
                U_RAISE(kEstablishTunnel, u"EXCEPTION - %s", u"no VPN resources found");
            // Only the first resource's parameters, favParams0, are requested.
            r = UVandrel::GetVandrelConnectionParams(context.m_serverName, context.m_port, context.m_sessionId,
                                                     resources.getValue(u"favParams0"), connectionParameters, flags,
                                                     cancellation, &certificate, &failure);
            if (r != 0) {
                keepCause();
                U_RAISE(kEstablishTunnel, u"EXCEPTION - %s", u"GetVandrelConnectionParams() failed");
            }
            ULOG(48, kEstablishTunnel, u"%s %s", u"NA resource properties", connectionParameters.toString());

            // When the keys are absent, IPv4 defaults to on and IPv6 to off.
            context.m_ipv4Enabled = connectionParameters.getInt(u"IPv4", 1) != 0;
            context.m_ipv6Enabled = connectionParameters.getInt(u"IPv6", 0) != 0;
            // Only "no", in any case, turns keep-alive off; any other value leaves
            // m_keepAliveAllowed as it was.
            if (connectionParameters.getValue(u"AllowClientKeepAlive").CompareNoCase(u"no") == 0)
                context.m_keepAliveAllowed = false;

            tunnelPropertiesFor(context, connectionParameters, tunnelProperties);

            context.m_chain = new UChannelChain();
            // The chain is built from the channel flags and the tunnel properties; the top channel
            // must be the PPP emulation channel, and channel 0 is the bottom.
            context.m_chain->BuildChannels(channelFlags, tunnelProperties);
            context.m_topChannel = context.m_chain->getTopChannel();
            context.m_bottomChannel = context.m_chain->getChannel(0);
            // dynamic_cast yields null when the top channel is not a UOrvPPPEmulationChannel,
            // which the check below raises.
            context.m_pppChannel = dynamic_cast<UOrvPPPEmulationChannel*>(context.m_topChannel);
            if (!context.m_pppChannel || !context.m_bottomChannel)
                U_RAISE(kEstablishTunnel, u"EXCEPTION - %s", u"the channel stack could not be built");
            context.m_packetChannel = std::make_unique<UPacketMemoryBufChannel>();
            context.m_packetChannel->setProperties(tunnelProperties);
            // The blocking socket wraps the platform socket; the socket channel over it is the
            // bottom channel's transport during the handshake.
            context.m_socketBlocking = new USocketBlocking();
            context.m_socketBlocking->setSuppliedSocket(context.m_socket);
            context.m_socketChannel = std::make_unique<USocketChannel>(context.m_socketBlocking.get());
            context.m_socketChannel->setProperties(tunnelProperties);
            context.m_bottomChannel->setTransport(context.m_socketChannel.get());
            // The stack gets its own cancellation token from the context.
            context.m_topChannel->setCancellation(context.newStackCancellation());

            // Its result decides nothing here: a failed handshake leaves the link without
            // addresses, which the network configuration reports. Its reason is kept, as that
            // report cannot tell it.
            const int opened = context.m_topChannel->Open();
            if (opened != 0) {
                UString reason = context.m_chain->getLastErrorText();
                if (reason.IsEmpty())
                    reason = UFormat(u"the tunnel handshake failed (%d)", opened);
                ULOG(1, kEstablishTunnel, u"%s, %d, %s", u"Tunnel handshake failed", opened, reason);
                if (failureCause.IsEmpty())
                    failureCause = reason;
            }
            // Properties read back after Open update tunnelProperties, which configureNetwork
            // later reads.
            context.m_topChannel->getProperties(tunnelProperties);

            // From here the bottom channel talks to the memory channel, fed by Decapsulate's
            // ingress and emptied by drainEgress.
            context.m_packetChannel->Open();
            context.m_bottomChannel->setTransport(context.m_packetChannel.get());
            // What the handshake read past its end belongs to the data path: the platform reads
            // the socket from here on and would never see these bytes.
            if (const int buffered = context.m_socketBlocking->bufferedCount(); buffered > 0) {
                // With 40 bytes buffered, a 40-byte vector is read and whatever receive returns
                // goes in as one ingress packet.
                std::vector<unsigned char> rest(static_cast<std::size_t>(buffered));
                const int n = context.m_socketBlocking->receive(rest.data(), buffered);
                if (n > 0)
                    context.m_packetChannel->putIngressPacket(rest.data(), n);
            }
            result = 0;
        });
    }));
}

// ---------------------------------------------------------------------------------------------
// Packet path and disconnect

void VpnPlugInImpl::_disconnect(platform::VpnChannel& channel, tunnelContext& context)
{
    ULOG(48, kDisconnectInternal, u"Enter");
    // A repeated call only logs here and still runs the logout and Stop below.
    if (context.m_disconnected) {
        ULOG(2, kDisconnectInternal, u"VPN connection is not connected");
    } else {
        context.m_disconnected = true;
        if (!context.m_topChannel) {
            ULOG(2, kDisconnectInternal, u"ppp_channel is NULL");
        } else {
            if (!context.m_bottomChannel)
                ULOG(2, kDisconnectInternal, u"low_channel is NULL");
            else
                context.m_bottomChannel->setTransport(context.m_socketChannel.get());
            context.m_topChannel->Close();
        }
        ULOG(0, kDisconnectInternal, u"VPN connection disconnected");
    }

    // The logout values are copied and the id is cleared before posting, so the task never touches
    // the context and a second call does not log out again.
    if (!context.m_sessionId.IsEmpty()) {
        const UString server = context.m_serverName;
        const std::uint16_t port = context.m_port;
        const UString sessionId = context.m_sessionId;
        const std::uint32_t flags = requestFlags(context);
        std::optional<platform::ClientCertificate> certificate = context.clientTlsCertificate();
        context.m_sessionId.Empty();
        // Runs on the background runner, not on the entry's thread, so Disconnect does not wait
        // for the gateway.
        BackgroundRunner::instance().post([server, port, sessionId, flags, certificate = std::move(certificate)] {
            CertificateHandler handler(certificate);
            // The runner is drained at exit: a gateway that is gone must not hold the exit for the
            // HTTP client's whole time limit.
            const auto cancellation = std::make_shared<platform::Cancellation>();
            // Used only as a signal: the limit thread waits up to 3000 ms, and if the logout has
            // not ended by then it cancels the logout's token.
            platform::Cancellation finished;
            std::thread limit([&] {
                if (!finished.waitFor(kLogoutLimit))
                    cancellation->cancel();
            });
            UVandrel::DoVandrelLogout(server, port, sessionId, flags, cancellation, &handler);
            // Wakes the limit thread early when the logout ends first.
            finished.cancel();
            // Joined before returning, because the thread refers to locals of this task.
            limit.join();
            ULOG(0, kDisconnectInternal, u"VPN session finished");
        });
    }

    ULOG(48, kDisconnectInternal, u"About to call channel->Stop");
    // Stop is called on every path, even when the link was already down.
    channel.Stop();
    ULOG(48, kDisconnectInternal, u"Exit");
}

void VpnPlugInImpl::Disconnect(const std::shared_ptr<platform::VpnChannel>& channel)
{
    throwIfClosed();
    if (!channel)
        return;
    {
        // A connect still running holds the context's lock for as long as its logon and
        // handshake take; cancel it first so this call does not wait that out.
        platform::CurrentChannelScope current(channel.get());
        // cachedContext only finds an existing context, and cancelAttempt is called without the
        // lock; this scope ends before inEntryFrame sets its own.
        if (const std::shared_ptr<tunnelContextWrapper> cached = ContextHelper::cachedContext(channel->Id()))
            cached->context().cancelAttempt();
    }
    // Under the lock: the link is torn down and the context removed from the store; the reset then
    // acts on the object the frame's wrapper still holds.
    inEntryFrame(kDisconnect, *channel, [&](tunnelContext& context, int&) {
        ULOG(0, kDisconnect, u"Request to disconnect VPN session");
        ULOG(48, kDisconnect, u"ENTER, id=%I64u", channel->Id());
        _disconnect(*channel, context);
        ContextHelper::deleteContext(channel->Id());
        context.resetSessionInfo();
    });
    // A second scope for the exit line, since the first one has ended.
    platform::CurrentChannelScope current(channel.get());
    ULOG(48, kDisconnect, u"EXIT");
}

void VpnPlugInImpl::Encapsulate(const std::shared_ptr<platform::VpnChannel>& channel,
                                platform::VpnPacketBufferList& packets,
                                platform::VpnPacketBufferList& encapsulatedPackets)
{
    throwIfClosed();
    if (!channel)
        return;
    inEntryFrame(kEncapsulate, *channel, [&](tunnelContext& context, int&) {
        if (answeredWithoutLink(*channel, context, encapsulatedPackets, kEncapsulate))
            return;

        // Each packet once, and the list left in the order it came in. The link's data path is
        // taken once for all of them, and given back before a failure closes the link. The frames
        // are handed over a few at a time: one lock for several, and the queue stays short.
        constexpr std::size_t kDrainEvery = 16;
        // The batch is released before _disconnect, so the link is not closed while its data path
        // is still taken.
        UOrvPPPEmulationChannel::Batch batch(*context.m_pppChannel);
        const std::size_t count = packets.Size();
        for (std::size_t i = 0; i < count; ++i) {
            // Null and empty entries are skipped without a log line, but they still count toward
            // the drain schedule.
            const platform::VpnPacketBufferPtr& packet = packets.at(i);
            if (packet && packet->length() != 0 && !sendable(*packet, context)) {
                // The link refuses such a packet; refusing it here keeps one bad packet from
                // reading as a broken link and tearing the tunnel down.
                ULOG(1, kEncapsulate, u"%s %u, %u",
                     u"Outgoing packet dropped: not an IP packet or larger than the MTU (MTU, packet size)",
                     static_cast<unsigned>(context.m_mtu), static_cast<unsigned>(packet->length()));
            } else if (packet && packet->length() != 0) {
                const int written
                    = context.m_pppChannel->Write(batch, packet->data(), 0, static_cast<int>(packet->length()));
                if (written < 0) {
                    batch.release();
                    ULOG(1, kEncapsulate, u"ppp_channel->Write() failed");
                    _disconnect(*channel, context);
                    // Ends the work at once; the entry's frame catches and logs it.
                    throw UBreakException();
                }
            }
            // With 20 packets, egress is drained after the 16th and after the 20th; with no
            // packets, nothing is drained.
            if ((i + 1) % kDrainEvery == 0 || i + 1 == count)
                drainEgress(*channel, context, encapsulatedPackets, kEncapsulate,
                            u"Encapsulated PPP data packet is too big (max frame size, PPP packet size)");
        }
    });
}

void VpnPlugInImpl::Decapsulate(const std::shared_ptr<platform::VpnChannel>& channel,
                                platform::VpnPacketBuffer& encapBuffer,
                                platform::VpnPacketBufferList& decapsulatedPackets,
                                platform::VpnPacketBufferList& controlPacketsToSend)
{
    throwIfClosed();
    if (!channel)
        return;
    inEntryFrame(kDecapsulate, *channel, [&](tunnelContext& context, int&) {
        if (answeredWithoutLink(*channel, context, controlPacketsToSend, kDecapsulate))
            return;

        // The whole outer buffer is queued as one ingress chunk for the stack to parse.
        if (encapBuffer.length() != 0)
            context.m_packetChannel->putIngressPacket(encapBuffer.data(), static_cast<int>(encapBuffer.length()));

        // Taken before the read so that the packet lands in it with no copy of its own; kept for
        // the next packet when a read gives none.
        platform::VpnPacketBufferPtr buffer;
        UOrvPPPEmulationChannel::Batch batch(*context.m_pppChannel);
        // Reads continue for as long as the top channel reports data.
        while (context.m_topChannel->isAvailable(10) != 0) {
            if (!buffer) {
                buffer = channel->RequestVpnPacketBuffer(platform::VpnDataPathType::Receive);
                buffer->setLength(0);
            }
            // Clamped because the read takes an int length.
            const int capacity = static_cast<int>(std::min<std::size_t>(buffer->capacity(), INT_MAX));
            // readFitting reads one packet into the platform buffer; a negative length tears the
            // link down below.
            const int length = context.m_pppChannel->readFitting(buffer->data(), capacity, &batch);
            if (length < 0) {
                batch.release();
                ULOG(1, kDecapsulate, u"%s %d", u"ppp_channel->Read() failed", length);
                _disconnect(*channel, context);
                throw UBreakException();
            }
            // No packet this time: the buffer is kept for the next read.
            if (length == 0)
                continue;
            // Oversized packets are dropped with a log line, and the same buffer is reused for the
            // next read.
            if (static_cast<std::uint32_t>(length) > context.m_maxFrameSize) {
                ULOG(1, kDecapsulate, u"%s %u, %d", u"Decapsulated PPP packet is too big (max frame size, PPP packet size)",
                     static_cast<unsigned>(context.m_maxFrameSize), length);
                continue;
            }
            if (length > capacity) {
                ULOG(1, kDecapsulate, u"%s %u, %d", u"The platform's packet buffer is too small (capacity, PPP packet size)",
                     static_cast<unsigned>(buffer->capacity()), length);
                continue;
            }
            buffer->setLength(static_cast<std::size_t>(length));
            decapsulatedPackets.Append(std::move(buffer));
            // Cleared so the next packet gets a new buffer and never writes into one already in
            // the list.
            buffer.reset();
        }

        // Control frames the stack produced while reading go to controlPacketsToSend.
        drainEgress(*channel, context, controlPacketsToSend, kDecapsulate,
                    u"Encpsulated PPP control packet is too big (max frame size, PPP packet size)");
    });
}

void VpnPlugInImpl::GetKeepAlivePayload(const std::shared_ptr<platform::VpnChannel>& channel,
                                        platform::VpnPacketBufferPtr* keepAlivePacket)
{
    throwIfClosed();
    if (!channel)
        return;
    inEntryFrame(kKeepAlive, *channel, [&](tunnelContext& context, int&) {
        // A null out pointer raises before any state is touched.
        if (!keepAlivePacket)
            U_RAISE(kKeepAlive, u"EXCEPTION - %s", u"Invalid argument - keepAlivePacket is NULL");
        // With keep-alive off, the out pointer is left exactly as it came in.
        if (!context.m_keepAliveAllowed)
            return;

        ULOG(48, kKeepAlive, u"sending Keep-Alive packet");
        // Any failure in this inner block, including a disconnected link, falls back to the fixed
        // Echo-Request below.
        const int failed = U_GUARDED(kKeepAlive, 0, ([&](int&) {
            if (context.m_disconnected)
                U_RAISE(kKeepAlive, u"EXCEPTION - %s",
                        UString(u"Plugin (id=%1) is not connected").arg(decimal(channel->Id())));
            if (!context.m_topChannel || !context.m_packetChannel)
                raiseNoPppChannel(kKeepAlive, *channel);
            // A negative result tears the link down before the raise.
            const int io = context.m_topChannel->IOControl(0, nullptr, nullptr, nullptr);
            if (io < 0) {
                _disconnect(*channel, context);
                U_RAISE(kKeepAlive, u"EXCEPTION - %s %d", u"Failed to generate Keep-Alive packet", io);
            }
            const int queued = context.m_packetChannel->egressCount();
            if (queued < 1)
                U_RAISE(kKeepAlive, u"EXCEPTION - %s %d", u"no Keep-Alive packet generated", queued);
            // A buffer the caller passed in is reused; otherwise a new one comes from the Send
            // pool.
            if (!*keepAlivePacket) {
                *keepAlivePacket = channel->RequestVpnPacketBuffer(platform::VpnDataPathType::Send);
                (*keepAlivePacket)->setLength(0);
            }
            platform::VpnPacketBuffer& payload = **keepAlivePacket;
            const int copied = context.m_packetChannel->getEgressPacket(payload.data(), static_cast<int>(payload.capacity()));
            // A negative count or one past the capacity is treated as a failed copy.
            if (copied < 0 || copied > static_cast<int>(payload.capacity()))
                U_RAISE(kKeepAlive, u"EXCEPTION - %s", u"getEgressPacket() failed");
            payload.setLength(static_cast<std::size_t>(copied));
        }));

        // The fallback writes the fixed Echo-Request for the current framing into the same out
        // buffer.
        if (failed != 0) {
            if (!*keepAlivePacket)
                *keepAlivePacket = channel->RequestVpnPacketBuffer(platform::VpnDataPathType::Send);
            platform::VpnPacketBuffer& payload = **keepAlivePacket;
            std::size_t length = 0;
            const unsigned char* frame = fixedEchoRequest(context.m_fastFraming, length);
            payload.setLength(0);
            // Throws when even the fixed frame does not fit; the entry's frame logs it.
            if (payload.capacity() < length)
                throw platform::PlatformException(platform::E_INVALIDARG_HR, u"VpnPacketBuffer: capacity too small");
            std::memcpy(payload.data(), frame, length);
            payload.setLength(length);
        }
        ULOG(48, kKeepAlive, u"Leaving GetKeepAlivePayload.");
    });
}

} // namespace OrvVpnPluginAppBg
