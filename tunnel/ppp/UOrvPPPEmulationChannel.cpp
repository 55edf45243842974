/*
 * Emulates a PPP link over a transport whose frames start with a four-byte header (a marker byte,
 * a zero, a 16-bit big-endian length), followed by the PPP address/control bytes, the protocol
 * field and the payload. Open runs LCP, IPCP and, optionally, IPV6CP negotiation through a shared
 * transition table, with the path SendEvent, then runAction, then the Send builders, then
 * XCPWrite. It keeps reading control frames until the network protocols are done or the set-up
 * deadline passes. In the Network phase, Read and Write convert between IP packets (optionally
 * with a four-byte family prefix) and data frames, and any control frames that arrive are handed
 * to the same negotiation code. A data-path hold lets one thread at a time use the transport, and
 * Close cancels and waits for a set-up running on another thread before sending a
 * Terminate-Request when the link is up.
 */
#include "UOrvPPPEmulationChannel.h"

#include "IPCPIPAddressOption.h"
#include "IPV6CPInterfaceIDOption.h"
#include "IUErrorLog.h"
#include "LCPMRUOption.h"
#include "UConvert.h"
#include "UEncoding.h"
#include "UGuard.h"
#include "ULogBudget.h"
#include "platform/Process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <thread>

namespace {

// The HDLC address and control bytes, FF 03, that come before the protocol field unless ACFC is in
// use.
constexpr std::uint8_t kAddress = 0xFF;
constexpr std::uint8_t kControl = 0x03;
// LCP option types for Protocol-Field-Compression and Address-and-Control-Field-Compression.
// IPCP's IP-Address and IPV6CP's Interface-Identifier options use types 3 and 1.
constexpr std::uint8_t kOptionPFC = 7;
constexpr std::uint8_t kOptionACFC = 8;
constexpr std::uint8_t kOptionIPAddress = 3;
constexpr std::uint8_t kOptionInterfaceId = 1;
constexpr int kHeaderBytes = 8;        // FF 03, protocol, code, identifier, length
// Loaded by the IRC action: ten tries normally, two while the link phase is Terminate.
constexpr int kInitialRestartCounter = 10;
constexpr int kTerminateRestartCounter = 2;
// Number of Naks that go out in answer to one protocol's Configure-Requests before
// SendPreparedReply turns later Naks into Rejects.
constexpr int kMaxNakBeforeReject = 5;

// Indexed by phase number and by PPP packet code; phaseName and codeName return a fallback for any
// index outside the table.
constexpr const char16_t* kPhaseNames[] = {u"Dead", u"Establish", u"Authenticate", u"Network", u"Terminate"};
constexpr const char16_t* kCodeNames[] = {u"Vendor",           u"Configure-Request", u"Configure-Ack",
                                          u"Configure-Nak",    u"Configure-Reject",  u"Terminate-Request",
                                          u"Terminate-Ack",    u"Code-Reject",       u"Protocol-Reject",
                                          u"Echo-Request",     u"Echo-Reply",        u"Discard-Request"};

// Big-endian field readers and writers; writeBE16 keeps only the low 16 bits of v.
std::uint16_t readBE16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t readBE32(const std::uint8_t* p)
{
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}
void writeBE16(std::uint8_t* p, unsigned v)
{
    p[0] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    p[1] = static_cast<std::uint8_t>(v & 0xFF);
}
void writeBE32(std::uint8_t* p, std::uint32_t v)
{
    writeBE16(p, v >> 16);
    writeBE16(p + 2, v & 0xFFFF);
}

// A send result as an action result: the byte count of a successful write is not passed on.
int sendResult(int written) { return written < 0 ? written : 0; }

// Dotted-quad text of the first four bytes; the caller checks that the value has exactly four.
UString dotted(const std::vector<std::uint8_t>& v)
{
    return UFormat(u"%d.%d.%d.%d", v[0], v[1], v[2], v[3]);
}

// Walks type/length/value options; false at the first malformed one (fewer than 2 bytes left,
// a length byte beyond the data or below 2).
template <class F>
bool forEachOption(const std::uint8_t* options, int length, F&& f)
{
    // For options 01 04 05 DC 02 06 00 00 00 00 (length 10), f runs at pos 0 with type 1 and
    // length 4, then at pos 4 with type 2 and length 6. A length of 0 returns true without calling
    // f. f may already have run for earlier options when a later malformed one makes the result
    // false.
    int pos = 0;
    while (pos < length) {
        const int left = length - pos;
        if (left < 2 || options[pos + 1] > left || options[pos + 1] < 2)
            return false;
        f(pos, options[pos], options[pos + 1]);
        pos += options[pos + 1];
    }
    return true;
}

// Runs its action when it leaves scope, also when an exception leaves that scope; NegotiateData
// uses it to forget the received packet.
struct ScopeExit {
    std::function<void()> action;
    ~ScopeExit() { action(); }
};

} // namespace

// Wraps a U_GUARDED body. A UException leaving the body first becomes the channel's last error
// (code and message) and is then rethrown to U_GUARDED. A UBreakException is rethrown without
// being recorded.
template <class Body>
auto UOrvPPPEmulationChannel::recording(Body body)
{
    return [this, body](int& result) mutable {
        try {
            body(result);
        } catch (const UBreakException&) {
            throw;
        } catch (const UException& e) {
            setError(e.code(), e.message() ? UString(e.message()) : UString());
            throw;
        }
    };
}

// The clock uses the platform's 32-bit tick count until setTickSource replaces it. resetLink
// builds the option lists here, so option lookups work before the first Open.
UOrvPPPEmulationChannel::UOrvPPPEmulationChannel(IUChannel* transport)
    : IUChannelImpl(transport), m_tickSource(&platform::tickCount32)
{
    resetLink();
}

UOrvPPPEmulationChannel::~UOrvPPPEmulationChannel()
{
    // Closing an open channel here may send a Terminate-Request and wait as Close does.
    if (m_bOpen)
        Close();
}

const char16_t* UOrvPPPEmulationChannel::phaseName(int phase) noexcept
{
    return phase >= 0 && phase < static_cast<int>(std::size(kPhaseNames)) ? kPhaseNames[phase] : u"?";
}

const char16_t* UOrvPPPEmulationChannel::codeName(int code) noexcept
{
    return code >= 0 && code < static_cast<int>(std::size(kCodeNames)) ? kCodeNames[code] : u"Unknown";
}

void UOrvPPPEmulationChannel::setTickSource(TickSource source)
{
    // An empty source falls back to the platform tick. Clearing m_clockStarted makes the next
    // nowMs restart the millisecond clock at its base value, instead of adding ticks measured
    // against the old source.
    m_tickSource = source ? std::move(source) : TickSource(&platform::tickCount32);
    m_clockStarted = false;
}

// A 64-bit millisecond clock built from 32-bit ticks. Each call adds the ticks elapsed since the
// previous call, as elapsedTicks computes them, so the clock only advances when it is read.
std::uint64_t UOrvPPPEmulationChannel::nowMs()
{
    const std::uint32_t tick = m_tickSource();
    if (!m_clockStarted) {
        // Starts well above 0 so that a running timer is never 0.
        m_clockMs = 1000000;
        m_clockStarted = true;
    } else {
        m_clockMs += elapsedTicks(m_lastTick, tick);
    }
    m_lastTick = tick;
    return m_clockMs;
}

XCP_PROTOCOL* UOrvPPPEmulationChannel::findProtocol(std::uint16_t protocol) noexcept
{
    // Matches by PPP protocol number among the three control protocols; any other number, data
    // protocols included, gives nullptr.
    for (XCP_PROTOCOL* p : {&m_lcp, &m_ipcp, &m_ipv6cp})
        if (p->m_protocol == protocol)
            return p;
    return nullptr;
}

bool UOrvPPPEmulationChannel::optionInUse(std::uint16_t type) const noexcept
{
    // Every data packet asks about the two compressions: they are not searched for.
    const XCP_OPTION* option = type == kOptionACFC ? m_acfcOption
                               : type == kOptionPFC ? m_pfcOption
                                                    : m_lcp.findOption(type);
    // In use means present and not marked rejected, which ProcessRCX does when the peer sends a
    // Configure-Reject for it.
    return option && !option->isRejected();
}

void UOrvPPPEmulationChannel::resetLink()
{
    // Runs at construction and at every Open. Every option object is rebuilt, so values learned on
    // a previous link are dropped. The MRU option must stay first in m_lcp.m_options, because
    // linkUp reads front() as the MRU.
    m_phase = PHASE_DEAD;
    m_restartInterval = 2;
    m_peerMRU = m_localMRU = LCPMRUOption::kDefaultMRU;
    m_replyLength = 0;
    m_received = {};
    m_nakedOptions.clear();
    // Nulled before the lists are cleared, since these pointers refer to objects owned by
    // m_lcp.m_options.
    m_pfcOption = m_acfcOption = nullptr;
    for (XCP_PROTOCOL* p : {&m_lcp, &m_ipcp, &m_ipv6cp}) {
        p->m_options.clear();
        p->reset();
    }
    static constexpr std::uint8_t kNoMap[4] = {0, 0, 0, 0};
    auto mru = std::make_unique<LCPMRUOption>();
    // Limits how far a peer's Nak can raise our MRU: no higher than a frame can carry.
    mru->setReceiveLimit(kMaxPacket);
    m_lcp.m_options.push_back(std::move(mru));
    // The ACCM option holds a map of all zeros, meaning no control characters are escaped, as its
    // default, local and remote value.
    auto accm = std::make_unique<XCP_OPTION>(u"Asynchronous Control Character Map", 2, true, 6, 6);
    accm->SetValue(XCP_DEFAULT_VALUE, kNoMap, 4);
    accm->SetValue(XCP_LOCAL_VALUE, kNoMap, 4);
    accm->SetValue(XCP_REMOTE_VALUE, kNoMap, 4);
    m_lcp.m_options.push_back(std::move(accm));
    m_lcp.m_options.push_back(std::make_unique<XCP_OPTION>(u"Protocol Field Compression", kOptionPFC, true, 2, 2));
    m_pfcOption = m_lcp.m_options.back().get();
    m_lcp.m_options.push_back(
        std::make_unique<XCP_OPTION>(u"Address Control Field Compression", kOptionACFC, true, 2, 2));
    m_acfcOption = m_lcp.m_options.back().get();
    m_ipcp.m_options.push_back(std::make_unique<IPCPIPAddressOption>());
    // m_interfaceId comes from the IPCPV6_IFACEID property and is used only when it has exactly
    // eight bytes. Because the option is rebuilt here, a change made by setProperties takes effect
    // at the next Open.
    m_ipv6cp.m_options.push_back(std::make_unique<IPV6CPInterfaceIDOption>(m_interfaceId));
}

// ------------------------------------------------------------------------------------------------
// Open, Close and the set-up loop

void UOrvPPPEmulationChannel::enterSetup()
{
    // Records that a set-up is running and on which thread, so Close can tell a set-up on another
    // thread, which it must cancel and wait for, from one on its own thread.
    std::lock_guard lock(m_setupMutex);
    m_settingUp = true;
    m_setupThread = std::this_thread::get_id();
}

void UOrvPPPEmulationChannel::leaveSetup() noexcept
{
    {
        std::lock_guard lock(m_setupMutex);
        m_settingUp = false;
        m_setupThread = std::thread::id();
    }
    // Notified after the lock is released; Close's wait re-checks m_settingUp under the lock.
    m_setupEnded.notify_all();
}

int UOrvPPPEmulationChannel::Open()
{
    // Close on another thread waits until this returns, so nothing below races with it.
    enterSetup();
    const int opened = U_GUARDED(u"UOrvPPPEmulationChannel::Open", -1, [&](int& result) {
        clearError();
        try {
            if (!m_iTransport)
                U_RAISE(u"UOrvPPPEmulationChannel::Open()", u"EXCEPTION - %s", u"m_iTransport is NULL");
            // Open on a channel that is already open returns -1 and leaves the link as it is.
            if (m_bOpen) {
                result = -1;
                return;
            }
            // Cleared so that lockDataPath accepts callers again after an earlier Close.
            m_closing.store(false);
            try {
                resetLink();
                // The four buffers are allocated once and kept across Close and Open. With
                // nothrow, a failed allocation leads to the memory error below rather than
                // std::bad_alloc.
                if (!m_readBuffer || !m_writeBuffer || !m_controlBuffer || !m_replyBuffer) {
                    m_readBuffer.reset(new (std::nothrow) std::uint8_t[kBufferSize]);
                    m_writeBuffer.reset(new (std::nothrow) std::uint8_t[kBufferSize]);
                    m_controlBuffer.reset(new (std::nothrow) std::uint8_t[kBufferSize]);
                    m_replyBuffer.reset(new (std::nothrow) std::uint8_t[kBufferSize]);
                }
                if (!m_readBuffer || !m_writeBuffer || !m_controlBuffer || !m_replyBuffer)
                    U_RAISE(u"UOrvPPPEmulationChannel::Open()", u"EXCEPTION - %s", u"memory allocation error");
                if (beginConnection() != 0)
                    U_RAISE(u"UOrvPPPEmulationChannel::Open()", u"EXCEPTION - %s", u"beginConnection() error");
            } catch (const UException&) {
                // A failed set-up leaves the channel closed and Dead and takes the transport down;
                // the exception then goes on to the outer handler.
                m_bOpen = 0;
                m_phase = PHASE_DEAD;
                m_iTransport->Shutdown(2);
                m_iTransport->Close();
                throw;
            }
            m_bOpen = 1;
            result = 0;
        } catch (const UException& e) {
            // The set-up's own reason, when it gave one, stays the last error.
            if (errorCode() == 0)
                setError(e.code(), e.message() ? UString(e.message()) : UString());
            throw;
        }
    });
    // Also reached when the set-up failed, since U_GUARDED turns the exception into its -1 result.
    leaveSetup();
    return opened;
}

int UOrvPPPEmulationChannel::beginConnection()
{
    // Starts negotiation, then runs the set-up loop until the network protocols are done or
    // kSetupSeconds pass on the link clock. The result is 0 or the last control-frame result on
    // success, and negative on failure.
    return U_GUARDED(u"UOrvPPPEmulationChannel::beginConnection", -1, recording([&](int& result) {
        // Checked before and after the transport opens: a cancel may come before Open or while
        // the layers below connect, and neither is a transport failure.
        if (attemptCancelled())
            U_RAISE(u"UOrvPPPEmulationChannel::beginConnection()", u"EXCEPTION - %s", u"requested to stop. abort");
        if (m_iTransport->Open() != 0) {
            if (attemptCancelled())
                U_RAISE(u"UOrvPPPEmulationChannel::beginConnection()", u"EXCEPTION - %s", u"requested to stop. abort");
            U_RAISE(u"UOrvPPPEmulationChannel::beginConnection()", u"EXCEPTION - %s", u"m_iTransport->Open() error");
        }
        // IPCP is opened first; when the table's Open transition runs This-Layer-Started,
        // runAction opens LCP from there. IPV6CP is opened only when NegotiateIPCPv6 is set.
        // Otherwise it is marked finished, so the done checks, the Network-phase Up and the
        // Terminate-phase Down all skip it.
        int started = SendEvent(&m_ipcp, XCP_EV_OPEN);
        if (started == 0) {
            if (!m_negotiateIPCPv6)
                m_ipv6cp.m_finished = 1;
            else
                started = SendEvent(&m_ipv6cp, XCP_EV_OPEN);
        }
        if (started < 0)
            U_RAISE(u"UOrvPPPEmulationChannel::beginConnection()", u"EXCEPTION - %s",
                    u"Failed to start PPP negotiation");

        // The deadline is on the link clock, which advances as this loop reads it; each transport
        // wait lasts at most kWaitMs.
        const std::uint64_t deadline = nowMs() + kSetupSeconds * 1000ull;
        int last = 0;
        for (;;) {
            const int available = m_iTransport->isAvailable(kWaitMs);
            // Before the wait's result: a cancelled socket below fails the wait too.
            if (attemptCancelled())
                U_RAISE(u"UOrvPPPEmulationChannel::beginConnection()", u"EXCEPTION - %s", u"requested to stop. abort");
            if (available < 0) {
                const int error = errno;
                U_RAISE(u"UOrvPPPEmulationChannel::beginConnection()", u"EXCEPTION - %s, %d, %d, %hs",
                        u"select failed", available, error, std::strerror(error));
            }
            // At the deadline the set-up fails unless both IPCP and IPV6CP are done, in which case
            // the last result is returned.
            if (nowMs() > deadline) {
                if (!m_ipcp.isDone() || !m_ipv6cp.isDone())
                    U_RAISE(u"UOrvPPPEmulationChannel::beginConnection()", u"EXCEPTION - %s",
                            u"Maximum Connection Timeout Reached");
                result = last;
                return;
            }
            if (available > 0) {
                last = ReadControlMessage();
                // A positive result from the control frames is only logged; it does not end the
                // set-up.
                if (last > 0)
                    ULOG(1, u"UOrvPPPEmulationChannel::beginConnection()", u"Error Processing Incoming Data, %d", last);
                if (networkDone()) {
                    // -1 when neither network protocol can run, because both are marked finished,
                    // as after both are Protocol-Rejected, or IPV6CP is off and IPCP is rejected.
                    result = (m_ipcp.m_finished && m_ipv6cp.m_finished) ? -1 : last;
                    return;
                }
            } else {
                // Nothing arrived within the wait: expired restart timers resend requests or give
                // up.
                last = checkRestartTimers();
            }
        }
    }));
}

int UOrvPPPEmulationChannel::Close()
{
    return U_GUARDED(u"UOrvPPPEmulationChannel::Close", -1, [&](int& result) {
        // Works from any thread and on a closed channel. Setting m_closing first makes new Read,
        // Write, IOControl and Batch holds fail with -2 while the steps below take the link down.
        m_closing.store(true);
        {
            // A set-up running on another thread owns the transport until it has ended; the
            // cancel ends its waits, down to the socket.
            std::unique_lock lock(m_setupMutex);
            // A Close running on the set-up thread itself does not wait, because that wait could
            // never end.
            if (m_settingUp && m_setupThread != std::this_thread::get_id()) {
                cancelAttempt();
                m_setupEnded.wait(lock, [this] { return !m_settingUp; });
            }
        }
        // A link that is up is ended properly first: the cancel would stop the transport's waits.
        if (m_bOpen && m_phase == PHASE_NETWORK && m_iTransport)
            terminateLink();
        // The attempt is cancelled and any error left by the set-up or the link is cleared before
        // the transport goes down.
        cancelAttempt();
        clearError();
        m_bOpen = 0;
        m_phase = PHASE_DEAD;  // a closed link carries nothing until the next Open
        if (m_iTransport) {
            m_iTransport->Shutdown(2);
            m_iTransport->Close();
        }
        result = 0;
    });
}

void UOrvPPPEmulationChannel::terminateLink()
{
    constexpr const char16_t* kFunction = u"UOrvPPPEmulationChannel::Close()";
    // The data path's call in progress ends first: only one thread reads the transport.
    const DataPathHold io = tryLockDataPath(std::chrono::milliseconds(kTerminateWaitMs));
    if (!io) {
        ULOG(2, kFunction, u"data path busy, link closed without Terminate-Request");
        return;
    }
    if (m_phase != PHASE_NETWORK)
        return;  // the peer ended the link meanwhile
    const std::uint64_t deadline = nowMs() + kTerminateWaitMs;
    // Bounded in real time too: the link's clock may be one that does not move on its own, and a
    // packet-queue transport answers isAvailable without waiting.
    const auto realDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTerminateWaitMs);
    // Opened -> Closing: the network layers go down and a Terminate-Request goes out.
    SendEvent(&m_lcp, XCP_EV_CLOSE);
    // The loop runs no restart timers, so the Terminate-Request is not repeated. The loop ends on
    // a state change caused by a received frame, on a failed wait, or at either deadline.
    while (m_lcp.m_state == XCP_CLOSING) {
        const std::uint64_t now = nowMs();
        if (now >= deadline || std::chrono::steady_clock::now() >= realDeadline)
            break;
        // Each wait lasts at most kTerminatePollMs and never runs past the link-clock deadline.
        const int wait = static_cast<int>(std::min<std::uint64_t>(kTerminatePollMs, deadline - now));
        const int available = m_iTransport->isAvailable(wait);
        if (available < 0)
            break;
        if (available > 0)
            ReadControlMessage();  // a Terminate-Ack moves LCP to Closed
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (m_lcp.m_state == XCP_CLOSED)
        ULOG(48, kFunction, u"Terminate-Ack received");
    else
        ULOG(2, kFunction, u"no Terminate-Ack, closing anyway");
}

UOrvPPPEmulationChannel::DataPathHold UOrvPPPEmulationChannel::lockDataPath(const char16_t* function)
{
    // Gives one caller at a time the right to use the transport, waiting until the current hold
    // ends. It is not reentrant: a thread that already holds it and asks again waits forever,
    // which is why calls that pass a Batch go through holdFor. It fails with -2 once Close has
    // begun.
    if (m_closing.load())
        U_RAISE_CODE(-2, function, u"EXCEPTION - %s", u"Link is not network phase");
    std::unique_lock lock(m_ioMutex);
    m_ioFree.wait(lock, [this] { return !m_ioBusy; });
    m_ioBusy = true;
    return DataPathHold(this);
}

UOrvPPPEmulationChannel::DataPathHold UOrvPPPEmulationChannel::tryLockDataPath(std::chrono::milliseconds timeout)
{
    // Used by Close, so it ignores m_closing, which Close has already set. When the path is not
    // free within timeout it returns an empty hold.
    std::unique_lock lock(m_ioMutex);
    if (!m_ioFree.wait_for(lock, timeout, [this] { return !m_ioBusy; }))
        return DataPathHold();
    m_ioBusy = true;
    return DataPathHold(this);
}

UOrvPPPEmulationChannel::DataPathHold::~DataPathHold()
{
    // Only a hold made by lockDataPath or tryLockDataPath has an owner; an empty hold releases
    // nothing.
    if (!m_owner)
        return;
    {
        std::lock_guard lock(m_owner->m_ioMutex);
        m_owner->m_ioBusy = false;
    }
    m_owner->m_ioFree.notify_all();
}

// ------------------------------------------------------------------------------------------------
// Data path

UOrvPPPEmulationChannel::Batch::Batch(UOrvPPPEmulationChannel& channel) : m_owner(&channel)
{
    try {
        // The hold lasts as long as the Batch, so Read, Write and IOControl on other threads wait
        // until it ends.
        m_hold.emplace(channel.lockDataPath(u"UOrvPPPEmulationChannel::Batch"));
    } catch (const UException&) {
        // Closing: each call takes the data path itself and fails as it would alone.
    }
}

std::optional<UOrvPPPEmulationChannel::DataPathHold> UOrvPPPEmulationChannel::holdFor(const Batch* batch,
                                                                                     const char16_t* function)
{
    // Takes the data path unless this batch already holds it for this channel. A holding batch is
    // still refused once Close has begun, with the same -2 that lockDataPath gives. The returned
    // optional keeps any hold until the caller's scope ends.
    std::optional<DataPathHold> hold;
    if (!batch || !batch->holds(*this))
        hold.emplace(lockDataPath(function));
    else if (m_closing.load())
        U_RAISE_CODE(-2, function, u"EXCEPTION - %s", u"Link is not network phase");
    return hold;
}

int UOrvPPPEmulationChannel::Read(unsigned char* data, int length) { return readPacket(data, length, false, nullptr); }

int UOrvPPPEmulationChannel::readFitting(unsigned char* data, int length, const Batch* batch)
{
    // With dropTooBig, a packet longer than length is consumed and dropped, and its needed size is
    // returned instead of raising.
    return readPacket(data, length, true, batch);
}

int UOrvPPPEmulationChannel::readPacket(unsigned char* data, int length, bool dropTooBig, const Batch* batch)
{
    ulog::RemoteInputScope remoteInput;  // per-frame lines are the peer's to trigger
    return U_GUARDED(u"UOrvPPPEmulationChannel::Read", -1, recording([&](int& result) {
        const auto io = holdFor(batch, u"UOrvPPPEmulationChannel::Read()");
        // -2, raised through U_RAISE_CODE, tells the caller that the link is not carrying data, as
        // before set-up completes or after the peer ended the link.
        if (m_phase != PHASE_NETWORK)
            U_RAISE_CODE(-2, u"UOrvPPPEmulationChannel::Read()", u"EXCEPTION - %s", u"Link is not network phase");
        if (!m_iTransport)
            U_RAISE(u"UOrvPPPEmulationChannel::Read()", u"EXCEPTION - %s", u"m_iTransport is NULL");
        const std::uint8_t* frame = nullptr;
        const int count = receiveFrame(frame);
        // 0 or a negative count from the transport is passed back unchanged.
        if (count <= 0) {
            result = count;
            return;
        }
        if (count > kBufferSize)
            U_RAISE(u"UOrvPPPEmulationChannel::Read()", u"EXCEPTION - %s, %d", u"transport returned too many bytes", count);
        int offset = 0;
        std::uint16_t protocol = 0;
        bool compressed = false;
        // A frame whose protocol cannot be read is dropped and reported as a read of 0 bytes.
        if (!GetProtocol(frame, count, offset, protocol, compressed)) {
            result = 0;
            return;
        }
        if (protocol == kProtocolIPv4 || protocol == kProtocolIPv6) {
            // Example: a frame of 108 bytes holding FF 03 00 21 and a 100-byte IPv4 packet gives
            // offset 6 and an uncompressed protocol, so start is 8 and packetLength is 100; with
            // the family prefix, needed is 104.
            const int start = offset + (compressed ? 1 : 2);
            const int packetLength = count - start;
            if (packetLength <= 0) {
                ULOG(2, u"UOrvPPPEmulationChannel::Read()", u"empty data frame dropped");
                result = 0;
                return;
            }
            const int prefix = m_useTUNPacketInfo ? 4 : 0;
            const int needed = packetLength + prefix;
            // A result larger than length therefore tells a readFitting caller that the packet was
            // dropped.
            if (dropTooBig && length < needed) {
                result = needed;  // the frame is consumed: the packet is dropped
                return;
            }
            if (!data || length < needed)
                U_RAISE(u"UOrvPPPEmulationChannel::Read()", u"EXCEPTION - %s%d", u"Buffer not big enough. Needs: ", needed);
            // The prefix is the address family as a big-endian 32-bit value.
            if (prefix)
                writeBE32(data, protocol == kProtocolIPv4 ? kFamilyIPv4 : kFamilyIPv6);
            std::memcpy(data + prefix, frame + start, static_cast<std::size_t>(packetLength));
            result = needed;
            return;
        }
        const int controlLength = count - offset;
        // Control frames are handled inside Read: the frame from the protocol field on is copied
        // to m_controlBuffer, which ProcessControlMessage reads.
        std::memcpy(m_controlBuffer.get(), frame + offset, static_cast<std::size_t>(controlLength));
        const int processed = ProcessControlMessage(protocol, controlLength);
        // No data was placed: never report a byte count for a control packet.
        result = processed > 0 ? 0 : processed;
    }));
}

int UOrvPPPEmulationChannel::Write(const unsigned char* data, int offset, int count)
{
    return writePacket(data, offset, count, nullptr);
}

int UOrvPPPEmulationChannel::Write(const Batch& batch, const unsigned char* data, int offset, int count)
{
    return writePacket(data, offset, count, &batch);
}

int UOrvPPPEmulationChannel::writePacket(const unsigned char* data, int offset, int count, const Batch* batch)
{
    return U_GUARDED(u"UOrvPPPEmulationChannel::Write", -1, recording([&](int& result) {
        const auto io = holdFor(batch, u"UOrvPPPEmulationChannel::Write()");
        if (m_phase != PHASE_NETWORK)
            U_RAISE_CODE(-2, u"UOrvPPPEmulationChannel::Write()", u"EXCEPTION - %s", u"Link is not network phase");
        if (!m_iTransport)
            U_RAISE(u"UOrvPPPEmulationChannel::Write()", u"EXCEPTION - %s", u"m_iTransport is NULL");
        if (!data || offset < 0 || count < 0)
            U_RAISE(u"UOrvPPPEmulationChannel::Write()", u"EXCEPTION - %s", u"invalid input parameter");
        // count includes the four-byte family prefix when UseTUNPacketInfo is on; the IP packet
        // after the prefix must not exceed the peer's MRU.
        const int prefix = m_useTUNPacketInfo ? 4 : 0;
        if (count - prefix > m_peerMRU)
            U_RAISE(u"UOrvPPPEmulationChannel::Write()", u"EXCEPTION - %s, %d",
                    u"Input buffer count bigger than maximum transmit size", count);
        // A packet with no bytes after the prefix is not sent and returns -1.
        if (count <= prefix) {
            ULOG(2, u"UOrvPPPEmulationChannel::Write()", u"a_count less than address prefix, ignore");
            result = -1;
            return;
        }
        const std::uint8_t* packet = data + offset;
        bool ipv4 = false;
        // With the prefix, the family decides: kFamilyIPv4 means IPv4 and any other non-zero value
        // means IPv6. Without it, the IP version nibble decides.
        if (prefix) {
            const std::uint32_t family = readBE32(packet);
            if (family == 0)
                U_RAISE(u"UOrvPPPEmulationChannel::Write()", u"EXCEPTION - %s", u"Failed to identify address family");
            ipv4 = family == kFamilyIPv4;
        } else {
            const int version = packet[0] >> 4;
            if (version != 4 && version != 6)
                U_RAISE(u"UOrvPPPEmulationChannel::Write()", u"EXCEPTION - %s", u"Failed to identify address family");
            ipv4 = version == 4;
        }
        const int ipLength = count - prefix;
        const bool acfc = optionInUse(kOptionACFC);
        const bool pfc = optionInUse(kOptionPFC);
        // Example: a 100-byte IPv4 packet with neither compression in use gives 4 + 2 + 2 + 100 =
        // 108 bytes, with 104 in the length field; with both ACFC and PFC in use it gives 4 + 0 +
        // 1 + 100 = 105.
        const int frameLength = 4 + (acfc ? 0 : 2) + (pfc ? 1 : 2) + ipLength;
        if (frameLength > kBufferSize)
            U_RAISE(u"UOrvPPPEmulationChannel::Write()", u"EXCEPTION - %s%d", u"Write buffer is too small. Needed:",
                    frameLength);
        std::uint8_t head[8];
        head[0] = kOrvMarker;
        head[1] = 0;
        writeBE16(head + 2, static_cast<unsigned>(frameLength - 4));
        int pos = 4;
        if (!acfc) {
            head[pos++] = kAddress;
            head[pos++] = kControl;
        }
        if (!pfc)
            head[pos++] = 0;
        // 0x21 and 0x57 are the low bytes of the PPP protocol numbers for IPv4 and IPv6; the zero
        // written just above is their high byte when PFC is not in use.
        head[pos++] = ipv4 ? 0x21 : 0x57;
        // A frame transport takes the header and the payload as two parts, so the copy into
        // m_writeBuffer below is not needed; its result is counted by m_frameTransport.
        if (IUFrameTransport* frames = m_frameTransport.get(m_iTransport)) {
            result = frames->writeFrame(head, pos, packet + prefix, ipLength);
            m_frameTransport.countWrite(result);
            return;
        }
        std::uint8_t* frame = m_writeBuffer.get();
        std::memcpy(frame, head, static_cast<std::size_t>(pos));
        std::memcpy(frame + pos, packet + prefix, static_cast<std::size_t>(ipLength));
        // The result is the transport's own, byte count included.
        result = m_iTransport->Write(frame, 0, frameLength);
    }));
}

int UOrvPPPEmulationChannel::IOControl(int code, void* arg1, void* arg2, void* arg3)
{
    // Code 0 sends an LCP Echo-Request on a network-phase link, under the data path. Any other
    // code goes to the transport, or returns 3 when there is none.
    if (code != 0)
        return m_iTransport ? m_iTransport->IOControl(code, arg1, arg2, arg3) : 3;
    return U_GUARDED(u"UOrvPPPEmulationChannel::IOControl", -1, recording([&](int& result) {
        const auto io = lockDataPath(u"UOrvPPPEmulationChannel::IOControl()");
        if (m_phase != PHASE_NETWORK)
            U_RAISE_CODE(-2, u"UOrvPPPEmulationChannel::IOControl()", u"EXCEPTION - %s", u"Link is not network phase");
        result = SendEchoRequest();
    }));
}

int UOrvPPPEmulationChannel::setProperties(UPropertyList& properties)
{
    return U_GUARDED(u"UOrvPPPEmulationChannel::setProperties", -1, [&](int& result) {
        // Without the property, NegotiateIPCPv6 is 0 (off) and UseTUNPacketInfo is 1 (four-byte
        // family prefix). The first is read at the next Open, the second on every Read and Write.
        m_negotiateIPCPv6 = properties.getInt(u"NegotiateIPCPv6", 0, INT_MAX).value_or(0);
        m_useTUNPacketInfo = properties.getInt(u"UseTUNPacketInfo", 0, INT_MAX).value_or(1);
        if (properties.contains(u"IPCPV6_IFACEID")) {
            std::vector<std::uint8_t> identifier;
            // An identifier that fails to decode, or decodes to nothing, leaves the previous one
            // in place.
            if (base64Decode(properties.getValue(u"IPCPV6_IFACEID").view(), identifier) > 0)
                m_interfaceId = std::move(identifier);
        }
        // All properties are also passed to the transport, and its result is returned.
        result = m_iTransport ? m_iTransport->setProperties(properties) : -1;
    });
}

int UOrvPPPEmulationChannel::getProperties(UPropertyList& properties)
{
    return U_GUARDED(u"UOrvPPPEmulationChannel::getProperties", -1, [&](int& result) {
        // The transport's result is returned. The link's addresses, MRUs and tick times are added
        // as text after the transport's properties.
        result = m_iTransport ? m_iTransport->getProperties(properties) : 0;
        properties.setValue(u"X-PPP-client-IPv4", m_clientIPv4);
        properties.setValue(u"X-PPP-server-IPv4", m_serverIPv4);
        properties.setValue(u"X-PPP-client-IPv6-LL", m_clientIPv6LL);
        properties.setValue(u"X-PPP-server-IPv6-LL", m_serverIPv6LL);
        properties.setValue(u"LCP_PEERMRU", UFormat(u"%d", m_peerMRU));
        properties.setValue(u"LCP_LOCAL_MRU", UFormat(u"%d", m_localMRU));
        properties.setValue(u"NegotiateIPCPv6", UFormat(u"%d", m_negotiateIPCPv6));
        properties.setValue(u"LastEchoReplyTick", UFormat(u"%u", lastEchoReplyTick()));
        properties.setValue(u"LastReceiveTick", UFormat(u"%u", lastReceiveTick()));
    });
}

int UOrvPPPEmulationChannel::getStatistics(std::uint64_t* received, std::uint64_t* sent)
{
    return m_iTransport ? m_iTransport->getStatistics(received, sent) : IUChannelImpl::getStatistics(received, sent);
}

// ------------------------------------------------------------------------------------------------
// Automaton

int UOrvPPPEmulationChannel::SendEvent(XCP_PROTOCOL* protocol, int event)
{
    // Looks up the cell for the protocol's current state and the event. The new state is set
    // before the actions run, so an action that sends a further event sees it. The actions run in
    // the cell's order. The result is the first failure, or the last action's result when none
    // failed.
    if (!protocol || !UPPPTransitionTable::validEvent(event) || !UPPPTransitionTable::validState(protocol->m_state)) {
        ULOG(1, u"UOrvPPPEmulationChannel::SendEvent()", u"Invalid Parameter");
        return -1;
    }
    const XCP_TRANSITION& cell = UPPPTransitionTable::cell(protocol->m_state, event);
    const int from = protocol->m_state;
    // kSameState marks cells that keep the current state.
    if (cell.next != XCP_TRANSITION::kSameState)
        protocol->m_state = cell.next;
    ULOG(48, u"UOrvPPPEmulationChannel::SendEvent()", u"%s %s: %s -> %s", protocol->m_name,
         UPPPTransitionTable::eventName(event), UPPPTransitionTable::stateName(from),
         UPPPTransitionTable::stateName(protocol->m_state));
    int result = 0;
    int failure = 0;
    for (XCP_ACTION action : cell.actions) {
        if (action == XCP_ACT_NONE)
            continue;
        result = runAction(*protocol, action);
        if (result < 0 && failure == 0)
            failure = result;
        // A layer going down is reported, but the cell's answers to the peer still go out.
        if (result < 0 && action != XCP_ACT_TLD)
            break;
    }
    return failure < 0 ? failure : result;
}

void UOrvPPPEmulationChannel::startRestartTimer(XCP_PROTOCOL& protocol)
{
    // The restart interval is in seconds: 2 after IRC or ZRC, doubled up to 8 by
    // checkRestartTimers.
    protocol.m_restartTimer = nowMs() + static_cast<std::uint64_t>(m_restartInterval) * 1000u;
}

int UOrvPPPEmulationChannel::runAction(XCP_PROTOCOL& protocol, XCP_ACTION action)
{
    const bool isLCP = &protocol == &m_lcp;
    switch (action) {
    case XCP_ACT_IRC:
        // The count of tries depends on the phase at the moment IRC runs; ChangePhase sends its
        // events before it records the new phase.
        protocol.m_restartCounter = m_phase == PHASE_TERMINATE ? kTerminateRestartCounter : kInitialRestartCounter;
        m_restartInterval = 2;
        return 0;
    case XCP_ACT_ZRC:
        protocol.m_restartCounter = 0;
        m_restartInterval = 2;
        return 0;
    case XCP_ACT_SCR: {
        int result = 0;
        // A request goes out only while the counter is above zero, but the timer is restarted each
        // time; once the counter is spent, the next expiry raises TO- instead of TO+.
        if (protocol.m_restartCounter > 0) {
            --protocol.m_restartCounter;
            result = sendResult(SendConfigRequest(&protocol));
        }
        startRestartTimer(protocol);
        return result;
    }
    case XCP_ACT_STR: {
        int result = 0;
        if (protocol.m_restartCounter > 0) {
            --protocol.m_restartCounter;
            ULOG(2, u"UOrvPPPEmulationChannel::runAction()", u"******** Send Terminate-Req ********");
            result = sendResult(SendTerminateRequest(&protocol));
        }
        startRestartTimer(protocol);
        return result;
    }
    case XCP_ACT_STA: {
        const int result = sendResult(SendTerminateAck(&protocol));
        // After the Terminate-Ack the link phase becomes Dead.
        ChangePhase(PHASE_DEAD);
        return result;
    }
    case XCP_ACT_SCA:
        return sendResult(SendConfigAck(&protocol));
    // SCN and SCJ both send the reply that ValidateRequest prepared for the current
    // Configure-Request; only SCN counts towards the Nak limit.
    case XCP_ACT_SCN:
        return sendResult(SendPreparedReply(protocol, true));
    case XCP_ACT_SCJ:
        return sendResult(SendPreparedReply(protocol, false));
    case XCP_ACT_SER:
        // Only an Echo-Request is answered; a Discard-Request is dropped without a reply.
        if (isLCP && m_received.protocol == &protocol && m_received.code == CODE_ECHO_REQUEST)
            return sendResult(SendEchoReply());
        return 0;
    case XCP_ACT_TLS:
        // IPCP's This-Layer-Started opens LCP. For LCP or IPV6CP it moves to the Establish phase,
        // which sends LCP Up only when the phase was Dead.
        return &protocol == &m_ipcp ? SendEvent(&m_lcp, XCP_EV_OPEN) : ChangePhase(PHASE_ESTABLISH);
    case XCP_ACT_TLF:
        // IPCP's This-Layer-Finished closes LCP; for the other two protocols it moves to the
        // Terminate phase.
        return &protocol == &m_ipcp ? SendEvent(&m_lcp, XCP_EV_CLOSE) : ChangePhase(PHASE_TERMINATE);
    case XCP_ACT_TLD:
        // LCP going down moves to Terminate, which brings both network protocols down. A network
        // protocol going down returns -1, and SendEvent still runs the rest of the cell.
        if (isLCP)
            return ChangePhase(PHASE_TERMINATE);
        ULOG(48, u"UOrvPPPEmulationChannel::runAction()", u"%s down", protocol.m_name);
        return -1;
    case XCP_ACT_TLU: {
        const int result = linkUp(protocol);
        // Once the layer is up, the counter is refilled and a timer of 0 stops restarts.
        protocol.m_restartCounter = kInitialRestartCounter;
        protocol.m_restartTimer = 0;
        return result;
    }
    case XCP_ACT_NONE:
        break;
    }
    return 0;
}

int UOrvPPPEmulationChannel::linkUp(XCP_PROTOCOL& protocol)
{
    constexpr const char16_t* kFunction = u"UOrvPPPEmulationChannel::linkUp()";
    // Records what the opened protocol negotiated. For LCP these are the MRUs from its first
    // option, then the phase moves through Authenticate to Network. For IPCP they are the two IPv4
    // addresses, and for IPV6CP the two link-local addresses. Remote values come from the
    // Configure-Request we acknowledged in SendConfigAck; local values come from our own request
    // and the peer's Naks.
    if (&protocol == &m_lcp) {
        ULOG(48, kFunction, u"LCP up");
        if (m_lcp.m_options.empty() || !m_lcp.m_options.front()) {
            ULOG(1, kFunction, u"XCP_LCP options is incorrect - use default values (local MRU, remote MRU)");
        } else {
            const XCP_OPTION& mru = *m_lcp.m_options.front();
            if (mru.remoteValue().size() >= 2) {
                // m_peerMRU then limits the IP packets that Write accepts.
                m_peerMRU = readBE16(mru.remoteValue().data());
                ULOG(48, kFunction, u"Negotiated remote MRU: %d", m_peerMRU);
                if (m_peerMRU > kMaxPacket) {
                    // Larger packets could never be framed: do not offer them to the caller.
                    ULOG(2, kFunction, u"Remote MRU %d is more than a frame can carry, using %d", m_peerMRU, kMaxPacket);
                    m_peerMRU = kMaxPacket;
                }
            } else {
                ULOG(1, kFunction, u"No remote MRU negotiated (deafult value) %d", m_peerMRU);
            }
            if (mru.localValue().size() >= 2) {
                m_localMRU = readBE16(mru.localValue().data());
                ULOG(48, kFunction, u"Negotiated local MRU: %d", m_localMRU);
            } else {
                ULOG(1, kFunction, u"No local MRU negotiated (deafult value) %d", m_localMRU);
            }
        }
        return ChangePhase(PHASE_AUTHENTICATE);
    }
    if (&protocol == &m_ipcp) {
        ULOG(48, kFunction, u"IPCP up");
        const XCP_OPTION* address = m_ipcp.findOption(kOptionIPAddress);
        if (!address)
            return 0;
        // A value of the wrong size clears both texts and returns -1, which SendEvent passes on.
        if (address->localValue().size() != 4 || address->remoteValue().size() != 4) {
            ULOG(1, kFunction, u"State Error - IPCP UP, but no IP addresses");
            m_clientIPv4.Empty();
            m_serverIPv4.Empty();
            return -1;
        }
        m_clientIPv4 = dotted(address->localValue());
        m_serverIPv4 = dotted(address->remoteValue());
        ULOG(48, kFunction, u"Local address: %s", m_clientIPv4);
        ULOG(48, kFunction, u"Remote address: %s", m_serverIPv4);
        return 0;
    }
    ULOG(48, kFunction, u"IPV6CP up");
    const XCP_OPTION* identifier = m_ipv6cp.findOption(kOptionInterfaceId);
    if (!identifier)
        return 0;
    if (identifier->localValue().size() != 8 || identifier->remoteValue().size() != 8) {
        ULOG(1, kFunction, u"State Error - IPV6CP UP, but no LL addresses");
        m_clientIPv6LL.Empty();
        m_serverIPv6LL.Empty();
        return -1;
    }
    m_clientIPv6LL = IPV6CPInterfaceIDOption::linkLocalText(identifier->localValue().data());
    m_serverIPv6LL = IPV6CPInterfaceIDOption::linkLocalText(identifier->remoteValue().data());
    ULOG(48, kFunction, u"Local LL address: %s", m_clientIPv6LL);
    ULOG(48, kFunction, u"Remote LL address: %s", m_serverIPv6LL);
    return 0;
}

int UOrvPPPEmulationChannel::ChangePhase(int phase)
{
    ULOG(48, u"UOrvPPPEmulationChannel::ChangePhase()", u"Current link phase is %s, switching to %s",
         phaseName(m_phase), phaseName(phase));
    int result = 0;
    // Sends the events the new phase implies before recording it. Dead to Establish brings LCP up.
    // Authenticate to Network brings IPCP up, and IPV6CP too unless it is finished. Any move to
    // Terminate brings both down, and the result is IPCP's unless IPCP succeeded and IPV6CP
    // failed.
    if (phase == PHASE_ESTABLISH && m_phase == PHASE_DEAD) {
        result = SendEvent(&m_lcp, XCP_EV_UP);
    } else if (phase == PHASE_NETWORK && m_phase == PHASE_AUTHENTICATE) {
        result = SendEvent(&m_ipcp, XCP_EV_UP);
        if (result == 0 && !m_ipv6cp.m_finished)
            result = SendEvent(&m_ipv6cp, XCP_EV_UP);
    } else if (phase == PHASE_TERMINATE) {
        // Both network protocols go down, also when IPCP reports that it went down.
        result = SendEvent(&m_ipcp, XCP_EV_DOWN);
        if (!m_ipv6cp.m_finished) {
            const int v6 = SendEvent(&m_ipv6cp, XCP_EV_DOWN);
            if (result >= 0)
                result = v6;
        }
    }
    // Set after the events, so during them m_phase still names the phase being left.
    m_phase = phase;
    if (phase == PHASE_AUTHENTICATE)
        return ChangePhase(PHASE_NETWORK);  // no authentication protocol is negotiated
    return result;
}

int UOrvPPPEmulationChannel::checkRestartTimers()
{
    int result = 0;
    bool doubled = false;
    // Each protocol whose timer has run out gets TO+ while it has tries left, and TO- otherwise.
    // The interval doubles at most once per call, however many timers expired, going from 2 to 4
    // to 8 seconds. The result is the last served protocol's.
    for (XCP_PROTOCOL* p : {&m_lcp, &m_ipcp, &m_ipv6cp}) {
        if (!p->timerRunning() || nowMs() < p->m_restartTimer)
            continue;
        ULOG(2, u"UOrvPPPEmulationChannel::checkRestartTimers()", u"******* Restart Timer Expired!!! *******");
        p->m_restartTimer = 0;
        if (m_restartInterval < 8 && !doubled) {
            m_restartInterval *= 2;
            doubled = true;
        }
        result = SendEvent(p, p->m_restartCounter > 0 ? XCP_EV_TO_PLUS : XCP_EV_TO_MINUS);
    }
    return result;
}

// ------------------------------------------------------------------------------------------------
// Frames

int UOrvPPPEmulationChannel::XCPWrite(const std::uint8_t* packet, int length)
{
    return U_GUARDED(u"UOrvPPPEmulationChannel::XCPWrite", -1, [&](int& result) {
        // Frames a control packet that starts at FF 03 with the four-byte header: marker, zero,
        // then the packet length big-endian, for example 00 08 for an 8-byte Terminate-Request.
        // The frame is built in m_writeBuffer. A packet already four bytes into that buffer stays
        // in place; any other, such as one from m_replyBuffer, is moved there.
        if (!packet || length < 0 || !m_iTransport || !m_writeBuffer)
            U_RAISE(u"UOrvPPPEmulationChannel::XCPWrite()", u"EXCEPTION - %s", u"invalid input parameter");
        if (length + 4 > kBufferSize)
            U_RAISE(u"UOrvPPPEmulationChannel::XCPWrite()", u"EXCEPTION - %s%d", u"Write buffer is too small. Needed:",
                    length + 4);
        std::uint8_t* frame = m_writeBuffer.get();
        if (packet != frame + 4)
            std::memmove(frame + 4, packet, static_cast<std::size_t>(length));
        frame[0] = kOrvMarker;
        frame[1] = 0;
        writeBE16(frame + 2, static_cast<unsigned>(length));
        result = m_iTransport->Write(frame, 0, length + 4);
    });
}

int UOrvPPPEmulationChannel::GetProtocol(const std::uint8_t* frame, int count, int& offset, std::uint16_t& protocol,
                                         bool& compressed)
{
    // Finds where the protocol field starts and reads it. The result is 1 when the frame is
    // usable, and 0 when it is too short or not framed as expected, since raised errors become
    // U_GUARDED's 0.
    const int usable = U_GUARDED(u"UOrvPPPEmulationChannel::GetProtocol", 0, [&](int& result) {
        constexpr const char16_t* kFunction = u"UOrvPPPEmulationChannel::GetProtocol()";
        if (!frame || count < 5)
            U_RAISE(kFunction, u"EXCEPTION - %s, %d", u"Not enough bytes reads", count);
        if (frame[0] != kOrvMarker)
            U_RAISE(kFunction, u"EXCEPTION - %s", u"Buffer does not have Orv Framing");
        int start = 4;
        // FF 03 is skipped when present. Without it, a frame longer than 6 bytes is accepted only
        // while ACFC is in use; shorter frames are not checked and their protocol starts right
        // after the header.
        if (count > 6 && frame[4] == kAddress && frame[5] == kControl)
            start = 6;
        else if (count > 6 && !optionInUse(kOptionACFC))
            U_RAISE(kFunction, u"EXCEPTION - %s", u"Missing Address Control Fields and ACFC is not enabled!  Drop frame.");
        // Two bytes must follow, even when the protocol field turns out to be compressed.
        if (count < start + 2)
            U_RAISE(kFunction, u"EXCEPTION - %s", u"Buffer not big enough to determine its protocol");
        offset = start;
        const std::uint8_t first = frame[start];
        const std::uint8_t second = frame[start + 1];
        // PPP protocol numbers have an even high byte and an odd low byte. So 00 21 reads as
        // 0x0021 and is not compressed, while a leading odd byte such as 21 is a one-byte
        // compressed field.
        if ((first & 1) == 0 && (second & 1) == 1) {
            protocol = static_cast<std::uint16_t>((first << 8) | second);
            compressed = false;
        } else {
            protocol = first;
            compressed = true;
        }
        result = 1;
    });
    return usable == 1 ? 1 : 0;
}

int UOrvPPPEmulationChannel::XCPRead(std::uint8_t* out, int outSize, std::uint16_t& protocol)
{
    // Reads one frame and copies it from the protocol field on into out. It returns that length, 0
    // for no data or a dropped frame, and a negative value from the transport.
    return U_GUARDED(u"UOrvPPPEmulationChannel::XCPRead", -1, [&](int& result) {
        protocol = 0;
        const std::uint8_t* frame = nullptr;
        const int count = receiveFrame(frame);
        if (count <= 0) {
            result = count;
            return;
        }
        if (count > kBufferSize)
            U_RAISE(u"UOrvPPPEmulationChannel::XCPRead()", u"EXCEPTION - %s, %d", u"transport returned too many bytes", count);
        int offset = 0;
        std::uint16_t found = 0;
        bool compressed = false;
        result = 0;
        if (!GetProtocol(frame, count, offset, found, compressed))
            return;
        protocol = found;
        const int length = count - offset;
        if (!out || outSize < length)
            U_RAISE(u"UOrvPPPEmulationChannel::XCPRead()", u"EXCEPTION - %s%d", u"Buffer not big enough. Needs: ", length);
        std::memcpy(out, frame + offset, static_cast<std::size_t>(length));
        result = length;
    });
}

int UOrvPPPEmulationChannel::receiveFrame(const std::uint8_t*& frame)
{
    int count = 0;
    // A frame transport lends its own buffer, and frame points into it; otherwise the frame is
    // read into m_readBuffer. Any received bytes refresh the last-receive tick that getProperties
    // reports.
    if (IUFrameTransport* frames = m_frameTransport.get(m_iTransport)) {
        count = frames->readFrame(frame, kBufferSize);
        m_frameTransport.countRead(count);
    } else {
        frame = m_readBuffer.get();
        count = m_iTransport->Read(m_readBuffer.get(), kBufferSize);
    }
    if (count > 0)
        m_lastReceiveTick.store(m_tickSource(), std::memory_order_relaxed);
    return count;
}

int UOrvPPPEmulationChannel::ReadControlMessage()
{
    ulog::RemoteInputScope remoteInput;
    // Handles every frame already waiting, data frames included, and returns the result of the
    // last one processed.
    return U_GUARDED(u"UOrvPPPEmulationChannel::ReadControlMessage", -1, [&](int& result) {
        result = 0;
        for (;;) {
            std::uint16_t protocol = 0;
            const int length = XCPRead(m_controlBuffer.get(), kBufferSize, protocol);
            if (length < 0)
                U_RAISE(u"UOrvPPPEmulationChannel::ReadControlMessage()", u"EXCEPTION - %s", u"XCPRead fatal error");
            // No data or a dropped frame ends this run of reads.
            if (length == 0)
                return;
            result = ProcessControlMessage(protocol, length);
            if (networkDone())
                return;
            // Read on only while frames are waiting: a blocking read would stop the timers,
            // the deadline and the stop request.
            if (m_iTransport->isAvailable(0) <= 0)
                return;
        }
    });
}

// ------------------------------------------------------------------------------------------------
// Control packets

int UOrvPPPEmulationChannel::ProcessControlMessage(std::uint16_t protocol, int length)
{
    return U_GUARDED(u"UOrvPPPEmulationChannel::ProcessControlMessage", -1, [&](int& result) {
        constexpr const char16_t* kFunction = u"UOrvPPPEmulationChannel::ProcessControlMessage()";
        // The packet in m_controlBuffer starts at the protocol field.
        XCP_PROTOCOL* record = findProtocol(protocol);
        // A protocol marked finished, because it was Protocol-Rejected or is not negotiated, takes
        // the unknown path below, so it is Protocol-Rejected while LCP is open.
        if (record && !record->m_finished) {
            result = NegotiateData(record, m_controlBuffer.get(), length);
            return;
        }
        result = 0;
        if (protocol == kProtocolIPv4 || protocol == kProtocolIPv6) {
            // Data before the network phase: dropped, never Protocol-Rejected (that would make
            // the peer stop sending IP altogether).
            ULOG(48, kFunction, u"data frame before the network phase dropped, protocol %hu", protocol);
            return;
        }
        ULOG(48, kFunction, u"Unknown protocol %hu", protocol);
        if (m_lcp.m_state == XCP_OPENED) {
            ULOG(48, kFunction, u"Sending Protocol-Reject");
            result = sendResult(SendProtocolReject(m_controlBuffer.get(), length));
        }
    });
}

int UOrvPPPEmulationChannel::NegotiateData(XCP_PROTOCOL* record, const std::uint8_t* packet, int length)
{
    return U_GUARDED(u"UOrvPPPEmulationChannel::NegotiateData", -1, [&](int& result) {
        constexpr const char16_t* kFunction = u"UOrvPPPEmulationChannel::NegotiateData()";
        if (!record || !packet || length < 4)
            U_RAISE(kFunction, u"EXCEPTION - %s", u"Malformed negotiotion msg");
        // The packet starts with the protocol field, one byte when compressed (odd first byte),
        // followed by code, identifier and length.
        const int skip = (packet[0] & 1) ? 1 : 2;
        const int left = length - skip;
        const std::uint8_t* p = packet + skip;
        if (left < 4)
            U_RAISE(kFunction, u"EXCEPTION - %s", u"Malformed negotiotion msg.  Missing Code, ID, Length.");
        const std::uint8_t code = p[0];
        const std::uint8_t identifier = p[1];
        const int declared = readBE16(p + 2);
        // Example: with 20 bytes left, a declared length of 16 keeps 16 bytes and treats the rest
        // as padding; a declared length of 24 raises.
        if (declared > left)
            U_RAISE(kFunction, u"EXCEPTION - Truncated negotiation message; %d > %d.", declared, left);
        if (declared < 4)  // a length that does not even cover the header
            U_RAISE(kFunction, u"EXCEPTION - %s", u"Malformed negotiotion msg.  Missing Code, ID, Length.");
        if (declared < left)
            ULOG(2, kFunction, u"Trimmed negotiation message; %d < %d.", declared, left);
        ULOG(48, kFunction, u"%s received %s, id %d, length %d", record->m_name, codeName(code), identifier, declared);

        // While the events below run, their actions read the packet being answered from m_received
        // (SCA, STA, SER, SCN and SCJ). The ScopeExit clears it however this call ends.
        m_received = ReceivedPacket(record, p, declared, code, identifier);
        ScopeExit forget{[this] { m_received = {}; }};
        const std::uint8_t* data = p + 4;
        const int dataLength = declared - 4;
        result = 0;
        switch (code) {
        case CODE_CONFIGURE_REQUEST: {
            // The verdict is 0 to accept all, 1 for a Nak and 2 for a Reject. A malformed request
            // (3) raises no event and gets no answer.
            const int verdict = ValidateRequest(record, identifier, data, dataLength);
            if (verdict == 0)
                result = SendEvent(record, XCP_EV_RCR_PLUS);
            else if (verdict == 1 || verdict == 2)
                result = SendEvent(record, XCP_EV_RCR_MINUS);
            break;
        }
        case CODE_CONFIGURE_ACK:
            // An answer is applied only when its identifier matches our latest request; any other
            // is logged and ignored.
            if (identifier == record->m_identifier) {
                if (ProcessRCX(record, code, data, dataLength) >= 0)
                    result = SendEvent(record, XCP_EV_RCA);
                else
                    ULOG(2, kFunction, u"Failed to process Configure-Ack");
            } else {
                ULOG(2, kFunction, u"Configure-Ack ID does not match previous Configure-Req %d, %d", identifier,
                     record->m_identifier);
            }
            break;
        case CODE_CONFIGURE_NAK:
        case CODE_CONFIGURE_REJECT:
            if (identifier == record->m_identifier) {
                if (ProcessRCX(record, code, data, dataLength) >= 0)
                    result = SendEvent(record, XCP_EV_RCN);
                else
                    ULOG(2, kFunction, u"Failed to process %s", codeName(code));
            } else {
                ULOG(2, kFunction, u"Configure-Nak/Rej ID does not match previous Configure-Req %d, %d", identifier,
                     record->m_identifier);
            }
            break;
        case CODE_TERMINATE_REQUEST:
            ULOG(48, kFunction, u"Received Term-Req");
            result = SendEvent(record, XCP_EV_RTR);
            break;
        case CODE_TERMINATE_ACK:
            ULOG(2, kFunction, u"************** RECEIVED Term-Ack **************");
            if (identifier == record->m_identifier)
                result = SendEvent(record, XCP_EV_RTA);
            else
                ULOG(2, kFunction, u"Term-Ack ID does not match previous Term-Req %d, %d", identifier,
                     record->m_identifier);
            break;
        case CODE_CODE_REJECT:
            ULOG(2, kFunction, u"************** RECEIVED Code-Reject ************** %d", dataLength > 0 ? data[0] : -1);
            result = SendEvent(record, XCP_EV_RXJ_MINUS);
            break;
        case CODE_PROTOCOL_REJECT: {
            if (dataLength < 2)
                U_RAISE(kFunction, u"EXCEPTION - %s", u"Malformed Protocol-Reject");
            const std::uint16_t rejected = readBE16(data);
            ULOG(2, kFunction, u"************** RECEIVED Protocol-Reject ************** %hu", rejected);
            // A Protocol-Reject of LCP itself ends the link through RXJ-. Any other rejected
            // protocol is reset and marked finished, so it is not negotiated further and its
            // frames are Protocol-Rejected.
            if (rejected == kProtocolLCP) {
                result = SendEvent(record, XCP_EV_RXJ_MINUS);
                break;
            }
            result = SendEvent(record, XCP_EV_RXJ_PLUS);
            for (XCP_PROTOCOL* p : {&m_lcp, &m_ipcp, &m_ipv6cp})
                if (p->m_protocol == rejected) {
                    p->reset();
                    p->m_finished = 1;
                }
            break;
        }
        case CODE_ECHO_REQUEST:
        case CODE_DISCARD_REQUEST:
            result = SendEvent(record, XCP_EV_RXR);
            break;
        case CODE_ECHO_REPLY:
            // m_lcp.m_identifier is advanced by Configure-, Terminate- and Echo-Requests and by
            // Protocol-Rejects, so only a reply matching the latest of these records the time.
            if (identifier != record->m_identifier)
                ULOG(2, kFunction, u"Echo-Reply ID does not match previous Echo-Req %d, %d", identifier,
                     record->m_identifier);
            else
                m_lastEchoReplyTick.store(m_tickSource(), std::memory_order_relaxed);
            break;
        default:
            ULOG(2, kFunction, u"************** RECEIVED Unknown Code ************** %d", code);
            break;
        }
    });
}

int UOrvPPPEmulationChannel::writeHeader(std::uint8_t* out, std::uint16_t protocol, std::uint8_t code,
                                         std::uint8_t identifier) const
{
    // Writes FF 03, the protocol, the code and the identifier, and leaves the length at out+6 as 0
    // for the caller. The PPP length counts from the code byte, so it equals the total minus 4.
    out[0] = kAddress;
    out[1] = kControl;
    writeBE16(out + 2, protocol);
    out[4] = code;
    out[5] = identifier;
    out[6] = 0;
    out[7] = 0;
    return kHeaderBytes;
}

int UOrvPPPEmulationChannel::AddReplyOption(std::uint8_t* out, int space, std::uint8_t type, std::uint8_t length,
                                            const std::uint8_t* value)
{
    // Copies an option of length bytes in all, type and length included, and returns length. It
    // raises, giving -1, when the option does not fit, is shorter than 2, or has no value.
    return U_GUARDED(u"UOrvPPPEmulationChannel::AddReplyOption", -1, [&](int& result) {
        if (space < length)
            U_RAISE(u"UOrvPPPEmulationChannel::AddReplyOption()", u"EXCEPTION - %s%u", u"Write buffer is too small. Needed:",
                    static_cast<unsigned>(length));
        if (length < 2)
            U_RAISE(u"UOrvPPPEmulationChannel::AddReplyOption()", u"EXCEPTION - %s, %d",
                    u"Option Length is less than minimum size", static_cast<int>(length));
        if (!out || (length > 2 && !value))
            U_RAISE(u"UOrvPPPEmulationChannel::AddReplyOption()", u"EXCEPTION - %s", u"invalid input parameter");
        out[0] = type;
        out[1] = length;
        if (length > 2)
            std::memcpy(out + 2, value, static_cast<std::size_t>(length - 2));
        result = length;
    });
}

int UOrvPPPEmulationChannel::AddRequestOption(const XCP_OPTION* option, std::uint8_t* out, int space)
{
    // Writes type, length and our local value, where length is the value size plus 2; a value
    // longer than 253 bytes, or one that does not fit space, is refused.
    return U_GUARDED(u"UOrvPPPEmulationChannel::AddRequestOption", -1, [&](int& result) {
        if (!option || !out)
            U_RAISE(u"UOrvPPPEmulationChannel::AddRequestOption()", u"EXCEPTION - %s", u"NULL option");
        const int length = static_cast<int>(option->localValue().size()) + 2;
        // The length actually written is checked, not just the option's minimum.
        if (option->minLength() > space || length > space || length > 255)
            U_RAISE(u"UOrvPPPEmulationChannel::AddRequestOption()", u"EXCEPTION - %s%hu",
                    u"Write buffer is too small. Needed: ", option->maxLength());
        out[0] = static_cast<std::uint8_t>(option->type());
        out[1] = static_cast<std::uint8_t>(length);
        if (length > 2)
            std::memcpy(out + 2, option->localValue().data(), static_cast<std::size_t>(length - 2));
        result = length;
    });
}

int UOrvPPPEmulationChannel::ValidateRequest(XCP_PROTOCOL* record, std::uint8_t identifier,
                                             const std::uint8_t* options, int length)
{
    enum { ACCEPT = 0, NAK = 1, REJECT = 2, MALFORMED = 3 };
    // Judges a peer's Configure-Request option by option and prepares the answer in m_replyBuffer.
    // Nak entries carry our suggestions and Reject entries the peer's own options. The first
    // unknown option restarts the reply as a Reject and drops the Nak entries, and after that
    // known options are not checked. Example: MRU 1000 followed by an unknown type 13 first adds a
    // Nak entry for MRU 1280, then the reply becomes a Reject carrying only the type-13 option.
    m_replyLength = 0;
    m_nakedOptions.clear();
    int verdict = ACCEPT;
    const int outcome = U_GUARDED(u"UOrvPPPEmulationChannel::ValidateRequest", -1, [&](int& result) {
        constexpr const char16_t* kFunction = u"UOrvPPPEmulationChannel::ValidateRequest()";
        if (!record || (!options && length > 0) || length < 0 || !m_replyBuffer)
            U_RAISE(kFunction, u"EXCEPTION - %s", u"invalid input parameter");
        std::uint8_t* reply = m_replyBuffer.get();
        int running = kHeaderBytes;
        const bool wellFormed = forEachOption(options, length, [&](int pos, std::uint8_t type, std::uint8_t optionLength) {
            const std::uint8_t* value = options + pos + 2;
            XCP_OPTION* ours = record->findOption(type);
            if (ours && verdict != REJECT) {
                // scratch receives the option's suggestion. suggestionLength starts at the size of
                // scratch, and the shown options set it to the whole option's length, type and
                // length bytes included.
                std::uint8_t scratch[255] = {};
                std::uint8_t suggestionLength = sizeof(scratch);
                if (ours->ValidateReq(type, optionLength, value, suggestionLength, scratch) == 0) {
                    if (verdict != NAK) {
                        verdict = NAK;
                        writeHeader(reply, record->m_protocol, CODE_CONFIGURE_NAK, identifier);
                    }
                    const int added =
                        AddReplyOption(reply + running, kBufferSize - running, type, suggestionLength, scratch);
                    if (added < 0)
                        U_RAISE(kFunction, u"EXCEPTION - %s", u"Failed to formulate Configure-Nak");
                    running += added;
                    // The refused option's offset and length in the request, kept for
                    // SendPreparedReply's Reject fallback.
                    m_nakedOptions.push_back({pos, optionLength});
                }
            } else if (!ours) {
                if (verdict != REJECT) {
                    verdict = REJECT;
                    writeHeader(reply, record->m_protocol, CODE_CONFIGURE_REJECT, identifier);
                    running = kHeaderBytes;
                    m_nakedOptions.clear();
                }
                const int added = AddReplyOption(reply + running, kBufferSize - running, type, optionLength, value);
                if (added < 0)
                    U_RAISE(kFunction, u"EXCEPTION - %s", u"Failed to formulate Configure-Reject");
                running += added;
            }
        });
        if (!wellFormed) {
            ULOG(2, kFunction, u"Malformed Peer Configure Request");
            verdict = MALFORMED;
            result = 0;
            return;
        }
        if (verdict == NAK || verdict == REJECT) {
            if (running <= 0)
                U_RAISE(kFunction, u"EXCEPTION - %s", u"Out of Sync Parsing");
            writeBE16(reply + 6, static_cast<unsigned>(running - 4));
        }
        // For an accepted request this is 8, the header space alone, and no reply is written.
        m_replyLength = running;
        result = 0;
    });
    // A raised error also counts as malformed, so no prepared reply is left to send.
    if (outcome != 0 || verdict == MALFORMED) {
        m_replyLength = 0;
        m_nakedOptions.clear();
        return MALFORMED;
    }
    return verdict;
}

int UOrvPPPEmulationChannel::ProcessRCX(XCP_PROTOCOL* record, std::uint8_t code, const std::uint8_t* options,
                                        int length)
{
    return U_GUARDED(u"UOrvPPPEmulationChannel::ProcessRCX", -1, [&](int& result) {
        constexpr const char16_t* kFunction = u"UOrvPPPEmulationChannel::ProcessRCX()";
        if (!record || (!options && length > 0) || length < 0)
            U_RAISE(kFunction, u"EXCEPTION - %s", u"invalid input parameter");
        // The whole answer is checked before any of it is applied.
        if (!forEachOption(options, length, [](int, std::uint8_t, std::uint8_t) {}))
            U_RAISE(kFunction, u"EXCEPTION - Malformed Peer %s", codeName(code));
        result = 0;
        // Options we do not have are skipped.
        forEachOption(options, length, [&](int pos, std::uint8_t type, std::uint8_t optionLength) {
            XCP_OPTION* ours = record->findOption(type);
            if (!ours)
                return;
            const std::uint8_t* value = options + pos + 2;
            switch (code) {
            case CODE_CONFIGURE_ACK:
                // An Ack must repeat what we requested; a different value makes the result -1, and
                // no RCA event follows.
                if (ours->ValidateAck(type, optionLength, value) == 0) {
                    ULOG(1, kFunction, u"code_config_ack - Peer ack'ed value different than what we requested!");
                    result = -1;
                }
                break;
            case CODE_CONFIGURE_NAK:
                // A Nak we cannot satisfy is only logged, and the RCN event still follows.
                if (!ours->ValidateNak(type, optionLength, value))
                    ULOG(2, kFunction, u"code_config_nak - Unable to satisfy remote requested value");
                break;
            case CODE_CONFIGURE_REJECT:
                // A rejected option is no longer in use, as optionInUse reports.
                ours->setRejected(true);
                break;
            default:
                ULOG(1, kFunction, u"Unexpected code %d", code);
                break;
            }
        });
    });
}

int UOrvPPPEmulationChannel::SendConfigRequest(XCP_PROTOCOL* record)
{
    return U_GUARDED(u"UOrvPPPEmulationChannel::SendConfigRequest", -1, [&](int& result) {
        if (!record || !m_writeBuffer)
            U_RAISE(u"UOrvPPPEmulationChannel::SendConfigRequest()", u"EXCEPTION - %s", u"invalid input parameter");
        std::uint8_t* out = outgoing();
        // The identifier is advanced before it is written, so answers are matched against
        // m_identifier in NegotiateData.
        int pos = writeHeader(out, record->m_protocol, CODE_CONFIGURE_REQUEST, ++record->m_identifier);
        for (const auto& option : record->m_options) {
            if (!option)
                U_RAISE(u"UOrvPPPEmulationChannel::SendConfigRequest()", u"EXCEPTION - %s", u"NULL option");
            if (!option->isRequested())
                continue;
            const int added = AddRequestOption(option.get(), out + pos, kOutgoingSize - pos);
            if (added < 0)
                U_RAISE(u"UOrvPPPEmulationChannel::SendConfigRequest()", u"EXCEPTION - %s", u"Failed to add option");
            pos += added;
        }
        writeBE16(out + 6, static_cast<unsigned>(pos - 4));
        ULOG(48, u"UOrvPPPEmulationChannel::SendConfigRequest()", u"%s sending Configure-Request, id %d",
             record->m_name, record->m_identifier);
        result = XCPWrite(out, pos);
    });
}

int UOrvPPPEmulationChannel::SendConfigAck(XCP_PROTOCOL* record)
{
    return U_GUARDED(u"UOrvPPPEmulationChannel::SendConfigAck", -1, [&](int& result) {
        constexpr const char16_t* kFunction = u"UOrvPPPEmulationChannel::SendConfigAck()";
        // Echoes the received Configure-Request's options and identifier in the Ack, and stores
        // each option we know as its remote value, which linkUp reads later. total is the 4 bytes
        // of FF 03 and protocol plus the PPP packet, so a request of length 10 gives a 14-byte
        // packet.
        const ReceivedPacket& request = m_received;
        if (!record || request.protocol != record || request.code != CODE_CONFIGURE_REQUEST || !request.packet)
            U_RAISE(kFunction, u"EXCEPTION - %s", u"no Configure-Request to acknowledge");
        const int total = 4 + request.length;
        if (total > kOutgoingSize)
            U_RAISE(kFunction, u"EXCEPTION - %s%d", u"Write buffer is too small. Needed:", total);
        std::uint8_t* out = outgoing();
        writeHeader(out, record->m_protocol, CODE_CONFIGURE_ACK, request.identifier);
        writeBE16(out + 6, static_cast<unsigned>(request.length));
        const std::uint8_t* options = request.packet + 4;
        const int optionsLength = request.length - 4;
        std::memcpy(out + kHeaderBytes, options, static_cast<std::size_t>(optionsLength));
        forEachOption(options, optionsLength, [&](int pos, std::uint8_t type, std::uint8_t optionLength) {
            if (XCP_OPTION* ours = record->findOption(type))
                ours->SetValue(XCP_REMOTE_VALUE, options + pos + 2, optionLength - 2);
        });
        result = XCPWrite(out, total);
    });
}

int UOrvPPPEmulationChannel::SendTerminateRequest(XCP_PROTOCOL* record)
{
    return U_GUARDED(u"UOrvPPPEmulationChannel::SendTerminateRequest", -1, [&](int& result) {
        if (!record || !m_writeBuffer)
            U_RAISE(u"UOrvPPPEmulationChannel::SendTerminateRequest()", u"EXCEPTION - %s", u"invalid input parameter");
        std::uint8_t* out = outgoing();
        writeHeader(out, record->m_protocol, CODE_TERMINATE_REQUEST, ++record->m_identifier);
        // Length 4 covers only the code, the identifier and the length field.
        writeBE16(out + 6, 4);
        result = XCPWrite(out, kHeaderBytes);
    });
}

int UOrvPPPEmulationChannel::SendTerminateAck(XCP_PROTOCOL* record)
{
    return U_GUARDED(u"UOrvPPPEmulationChannel::SendTerminateAck", -1, [&](int& result) {
        if (!record || !m_writeBuffer)
            U_RAISE(u"UOrvPPPEmulationChannel::SendTerminateAck()", u"EXCEPTION - %s", u"invalid input parameter");
        // Answers with the identifier of the Terminate-Request being handled; a Terminate-Ack sent
        // when none was received for this protocol uses 0.
        const std::uint8_t identifier = m_received.protocol == record ? m_received.identifier : 0;
        std::uint8_t* out = outgoing();
        writeHeader(out, record->m_protocol, CODE_TERMINATE_ACK, identifier);
        writeBE16(out + 6, 4);
        result = XCPWrite(out, kHeaderBytes);
    });
}

int UOrvPPPEmulationChannel::SendEchoRequest()
{
    return U_GUARDED(u"UOrvPPPEmulationChannel::SendEchoRequest", -1, [&](int& result) {
        if (!m_writeBuffer)
            U_RAISE(u"UOrvPPPEmulationChannel::SendEchoRequest()", u"EXCEPTION - %s", u"invalid input parameter");
        std::uint8_t* out = outgoing();
        writeHeader(out, kProtocolLCP, CODE_ECHO_REQUEST, ++m_lcp.m_identifier);
        // The data is our magic number, so the length is 8.
        writeBE16(out + 6, 8);
        writeBE32(out + kHeaderBytes, m_magicNumber);
        result = XCPWrite(out, kHeaderBytes + 4);
    });
}

int UOrvPPPEmulationChannel::SendEchoReply()
{
    return U_GUARDED(u"UOrvPPPEmulationChannel::SendEchoReply", -1, [&](int& result) {
        if (!m_writeBuffer)
            U_RAISE(u"UOrvPPPEmulationChannel::SendEchoReply()", u"EXCEPTION - %s", u"invalid input parameter");
        std::uint8_t* out = outgoing();
        // Carries the request's identifier, so the peer can match the reply.
        writeHeader(out, kProtocolLCP, CODE_ECHO_REPLY, m_received.identifier);
        writeBE16(out + 6, 8);
        writeBE32(out + kHeaderBytes, m_magicNumber);
        result = XCPWrite(out, kHeaderBytes + 4);
    });
}

int UOrvPPPEmulationChannel::SendProtocolReject(const std::uint8_t* rejected, int length)
{
    return U_GUARDED(u"UOrvPPPEmulationChannel::SendProtocolReject", -1, [&](int& result) {
        // rejected starts at the protocol field of the unknown frame and runs to its end.
        if (!rejected || length < 1 || !m_writeBuffer)
            U_RAISE(u"UOrvPPPEmulationChannel::SendProtocolReject()", u"EXCEPTION - %s", u"invalid input parameter");
        std::uint8_t* out = outgoing();
        int pos = writeHeader(out, kProtocolLCP, CODE_PROTOCOL_REJECT, ++m_lcp.m_identifier);
        if (rejected[0] & 1)
            out[pos++] = 0;  // the rejected protocol always takes two bytes here
        // Cut to what fits our buffer and the peer's MRU.
        const int room = std::min(kOutgoingSize, m_peerMRU + 4) - pos;
        // Example: a peer MRU of 1500 and pos 9 (a compressed field padded to two bytes) leave a
        // room of 1495 when kOutgoingSize is the larger; a longer frame is cut, and a room below
        // zero copies nothing.
        const int copied = std::max(0, std::min(length, room));
        std::memcpy(out + pos, rejected, static_cast<std::size_t>(copied));
        pos += copied;
        writeBE16(out + 6, static_cast<unsigned>(pos - 4));
        result = XCPWrite(out, pos);
    });
}

int UOrvPPPEmulationChannel::SendPreparedReply(XCP_PROTOCOL& protocol, bool nak)
{
    return U_GUARDED(u"UOrvPPPEmulationChannel::SendPreparedReply", -1, [&](int& result) {
        // Sends the Nak or Reject that ValidateRequest left in m_replyBuffer for the current
        // request.
        if (m_replyLength < kHeaderBytes || !m_replyBuffer)
            U_RAISE(u"UOrvPPPEmulationChannel::SendPreparedReply()", u"EXCEPTION - %s", u"no reply prepared");
        std::uint8_t* reply = m_replyBuffer.get();
        // m_nakCount rises on every SCN, Reject replies included. Values 0 to 4 let five Naks go
        // out; from the sixth SCN on, a Nak is rebuilt as a Reject.
        if (nak && protocol.m_nakCount++ >= kMaxNakBeforeReject && reply[4] == CODE_CONFIGURE_NAK) {
            // Not converging: reject the options instead, as the peer sent them (a Reject carries
            // the peer's own values, not our suggestions).
            const ReceivedPacket& request = m_received;
            if (request.protocol == &protocol && request.packet && !m_nakedOptions.empty()) {
                int running = writeHeader(reply, protocol.m_protocol, CODE_CONFIGURE_REJECT, request.identifier);
                for (const NakedOption& naked : m_nakedOptions) {
                    std::memcpy(reply + running, request.packet + 4 + naked.offset, static_cast<std::size_t>(naked.length));
                    running += naked.length;
                }
                writeBE16(reply + 6, static_cast<unsigned>(running - 4));
                m_replyLength = running;
            } else {
                // Without the request's options at hand, our suggestions themselves go out as a
                // Reject.
                reply[4] = CODE_CONFIGURE_REJECT;
            }
        }
        result = XCPWrite(reply, m_replyLength);
    });
}
