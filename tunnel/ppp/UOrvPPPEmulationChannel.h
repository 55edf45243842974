#pragma once
// The client side of a PPP link (LCP, IPCP and, when asked, IPV6CP) over a transport that carries
// one Orv frame per Read and Write: C7 00, the PPP frame's length (big-endian), the PPP frame.
//
// Open negotiates the link on the caller's thread for up to 40 seconds. Afterwards Write turns IP
// packets into PPP data frames, Read turns data frames back into IP packets and answers the
// control packets that arrive in between, and IOControl(0) sends an LCP Echo-Request. Over a
// stack with an IUFrameTransport face (findFace), frames are read where they lie and written in
// two parts; over any other, through buffers of this channel.
//
// Threads: after Open one thread at a time may call Read, Write and IOControl; they hold the
// data-path lock while they run. Close may come from any thread at any time. While Open is
// negotiating on another thread, Close cancels the stack's attempt (every wait below ends at once;
// the set-up notices within a second at most) and returns once the set-up has ended. In the
// Network phase Close first ends the link properly: it takes the data-path lock (waiting at most
// a second for a running call), sends an LCP Terminate-Request and waits, at most a second on the
// channel's clock, for the Terminate-Ack, reading the transport itself; from then on Read, Write
// and IOControl fail with -2. Nothing Close does frees memory a running call uses.

#include "IUChannelImpl.h"
#include "IUFrameTransport.h"
#include "UPPPTransitionTable.h"
#include "XCP_PROTOCOL.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

class UOrvPPPEmulationChannel : public IUChannelImpl {
public:
    static constexpr int kBufferSize = 7500;      // each of the four frame buffers
    // The largest IP packet a frame buffer carries (Orv header, address/control, protocol).
    static constexpr int kMaxPacket = kBufferSize - 8;
    static constexpr int kSetupSeconds = 40;      // Open gives up after this long
    static constexpr int kWaitMs = 1000;          // one wait for data during set-up
    static constexpr int kTerminateWaitMs = 1000;  // Close waits this long for the Terminate-Ack
    static constexpr int kTerminatePollMs = 100;
    static constexpr std::uint8_t kOrvMarker = 0xC7;
    static constexpr std::uint16_t kProtocolIPv4 = 0x0021;
    static constexpr std::uint16_t kProtocolIPv6 = 0x0057;
    static constexpr std::uint16_t kProtocolLCP = 0xC021;
    static constexpr std::uint16_t kProtocolIPCP = 0x8021;
    static constexpr std::uint16_t kProtocolIPV6CP = 0x8057;
    static constexpr std::uint32_t kFamilyIPv4 = 2;   // address-family prefix values
    static constexpr std::uint32_t kFamilyIPv6 = 23;

    enum Phase : int { PHASE_DEAD = 0, PHASE_ESTABLISH = 1, PHASE_AUTHENTICATE = 2, PHASE_NETWORK = 3, PHASE_TERMINATE = 4 };

    enum Code : std::uint8_t {
        CODE_VENDOR = 0,
        CODE_CONFIGURE_REQUEST = 1,
        CODE_CONFIGURE_ACK = 2,
        CODE_CONFIGURE_NAK = 3,
        CODE_CONFIGURE_REJECT = 4,
        CODE_TERMINATE_REQUEST = 5,
        CODE_TERMINATE_ACK = 6,
        CODE_CODE_REJECT = 7,
        CODE_PROTOCOL_REJECT = 8,
        CODE_ECHO_REQUEST = 9,
        CODE_ECHO_REPLY = 10,
        CODE_DISCARD_REQUEST = 11,
    };

    // The 32-bit millisecond tick counter the timers run on (wraps are handled).
    using TickSource = std::function<std::uint32_t()>;

    explicit UOrvPPPEmulationChannel(IUChannel* transport);
    ~UOrvPPPEmulationChannel() override;

    int getType() override { return U_CHANNEL_ORV_PPP_EMULATION; }
    // 0 once the link is in the Network phase with IPCP (and IPV6CP when wanted) done.
    int Open() override;
    int Close() override;
    using IUChannelImpl::Read;
    using IUChannelImpl::Write;
    // One IP packet (with the address-family prefix when configured), 0 when a control packet or
    // a rejected frame was consumed instead, -2 outside the Network phase, -1 on failure.
    int Read(unsigned char* data, int length) override;
    class Batch;
    // Read for a buffer that may be smaller than a packet: a data packet that does not fit is
    // dropped, nothing copied, and its length (above length) returned instead of a failure.
    // With a batch held, the call does not take the data path itself.
    int readFitting(unsigned char* data, int length, const Batch* batch = nullptr);
    // Write within a batch held by the caller.
    int Write(const Batch& batch, const unsigned char* data, int offset, int count);
    // count bytes at data + offset: the optional prefix and one IP packet.
    int Write(const unsigned char* data, int offset, int count) override;
    // Code 0 sends an LCP Echo-Request; other codes go to the transport.
    int IOControl(int code, void* arg1, void* arg2, void* arg3) override;
    using IUChannelImpl::setProperties;
    // NegotiateIPCPv6, UseTUNPacketInfo, IPCPV6_IFACEID; then the transport's.
    int setProperties(UPropertyList& properties) override;
    // The transport's keys, then the negotiated addresses and MRUs.
    int getProperties(UPropertyList& properties) override;
    int getStatistics(std::uint64_t* received, std::uint64_t* sent) override;

    void setTickSource(TickSource source);
    // Ticks (of the tick source) when the peer last answered our Echo-Request and when any frame
    // last arrived from it; 0 until then. A host compares them with the time of its keep-alive
    // to tell a dead gateway. Also published as LastEchoReplyTick and LastReceiveTick.
    std::uint32_t lastEchoReplyTick() const noexcept { return m_lastEchoReplyTick.load(std::memory_order_relaxed); }
    std::uint32_t lastReceiveTick() const noexcept { return m_lastReceiveTick.load(std::memory_order_relaxed); }
    int phase() const noexcept { return m_phase; }
    static const char16_t* phaseName(int phase) noexcept;
    static const char16_t* codeName(int code) noexcept;

protected:
    // --- automaton ---
    // Runs the cell of (state, event): stores the next state, then its actions in order. The
    // result is the first negative action result, else the last one (0 when none ran).
    int SendEvent(XCP_PROTOCOL* protocol, int event);
    int ChangePhase(int phase);
    int runAction(XCP_PROTOCOL& protocol, XCP_ACTION action);
    int linkUp(XCP_PROTOCOL& protocol);
    // Raises TO+ or TO- for every expired restart timer; the last event's result.
    int checkRestartTimers();
    int beginConnection();
    // Close in the Network phase: Terminate-Request, then the Ack (bounded).
    void terminateLink();
    // Holds the data path (Read, Write, IOControl, or Close's Terminate exchange) while it lives.
    class DataPathHold {
    public:
        explicit DataPathHold(UOrvPPPEmulationChannel* owner = nullptr) : m_owner(owner) {}
        DataPathHold(DataPathHold&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
        DataPathHold& operator=(DataPathHold&&) = delete;
        ~DataPathHold();
        explicit operator bool() const noexcept { return m_owner != nullptr; }

    private:
        UOrvPPPEmulationChannel* m_owner;
    };
    // The data path for Read, Write and IOControl; raises -2 once Close has begun.
    DataPathHold lockDataPath(const char16_t* function);
    // The data path for Close, waiting at most timeout for a running call; empty when it did not come.
    DataPathHold tryLockDataPath(std::chrono::milliseconds timeout);
    void resetLink();
    void startRestartTimer(XCP_PROTOCOL& protocol);

    // --- control messages ---
    int XCPWrite(const std::uint8_t* packet, int length);
    int XCPRead(std::uint8_t* out, int outSize, std::uint16_t& protocol);
    // One frame from the transport: its length with frame pointing at it (in the transport, or
    // copied into m_readBuffer), or the transport's result when there is none.
    int receiveFrame(const std::uint8_t*& frame);
    // 1 when the frame is usable: offset of the protocol field (4 or 6), the protocol, and
    // whether the field is one byte. 0 (logged) when the frame must be dropped.
    int GetProtocol(const std::uint8_t* frame, int count, int& offset, std::uint16_t& protocol, bool& compressed);
    int ReadControlMessage();
    // Read's work; dropTooBig: readFitting.
    int readPacket(unsigned char* data, int length, bool dropTooBig, const Batch* batch);
    int writePacket(const unsigned char* data, int offset, int count, const Batch* batch);
    // The data path for one call, unless the caller's batch holds it already.
    std::optional<DataPathHold> holdFor(const Batch* batch, const char16_t* function);
    // The packet in m_controlBuffer, length bytes from its protocol field on.
    int ProcessControlMessage(std::uint16_t protocol, int length);
    int NegotiateData(XCP_PROTOCOL* protocol, const std::uint8_t* packet, int length);
    // 0 acceptable, 1 Nak prepared, 2 Reject prepared, 3 malformed (nothing prepared).
    int ValidateRequest(XCP_PROTOCOL* protocol, std::uint8_t identifier, const std::uint8_t* options, int length);
    int ProcessRCX(XCP_PROTOCOL* protocol, std::uint8_t code, const std::uint8_t* options, int length);
    int SendConfigRequest(XCP_PROTOCOL* protocol);
    int SendConfigAck(XCP_PROTOCOL* protocol);
    int SendTerminateRequest(XCP_PROTOCOL* protocol);
    int SendTerminateAck(XCP_PROTOCOL* protocol);
    int SendEchoRequest();
    int SendEchoReply();
    int SendProtocolReject(const std::uint8_t* rejected, int length);
    int SendPreparedReply(XCP_PROTOCOL& protocol, bool nak);
    int AddRequestOption(const XCP_OPTION* option, std::uint8_t* out, int space);
    int AddReplyOption(std::uint8_t* out, int space, std::uint8_t type, std::uint8_t length, const std::uint8_t* value);

    XCP_PROTOCOL* findProtocol(std::uint16_t protocol) noexcept;
    bool optionInUse(std::uint16_t type) const noexcept;  // an LCP option not rejected by the peer
    bool networkDone() const noexcept { return m_ipcp.isDone() && m_ipv6cp.isDone(); }
    std::uint64_t nowMs();
    // Where every control packet we send is built: right behind the Orv header of m_writeBuffer,
    // so that it never overwrites the reply prepared in m_replyBuffer.
    std::uint8_t* outgoing() noexcept { return m_writeBuffer.get() + 4; }
    static constexpr int kOutgoingSize = kBufferSize - 4;
    int writeHeader(std::uint8_t* out, std::uint16_t protocol, std::uint8_t code, std::uint8_t identifier) const;

    // The control packet being handled (code onwards); valid while its event runs.
    struct ReceivedPacket {
        ReceivedPacket() = default;
        ReceivedPacket(XCP_PROTOCOL* p, const std::uint8_t* bytes, int n, std::uint8_t c, std::uint8_t id)
            : protocol(p), packet(bytes), length(n), code(c), identifier(id)
        {
        }
        XCP_PROTOCOL* protocol = nullptr;
        const std::uint8_t* packet = nullptr;
        int length = 0;  // its length field, checked against the data
        std::uint8_t code = 0;
        std::uint8_t identifier = 0;
    };
    // Options of the current request that were answered with a Nak: offset and length within it.
    struct NakedOption {
        int offset;
        int length;
    };

    int m_negotiateIPCPv6 = 0;
    int m_useTUNPacketInfo = 1;
    std::vector<std::uint8_t> m_interfaceId;
    std::unique_ptr<std::uint8_t[]> m_readBuffer;
    std::unique_ptr<std::uint8_t[]> m_writeBuffer;
    std::unique_ptr<std::uint8_t[]> m_controlBuffer;
    std::unique_ptr<std::uint8_t[]> m_replyBuffer;
    int m_replyLength = 0;
    std::atomic<int> m_phase{PHASE_DEAD};  // read by Close on another thread
    int m_restartInterval = 2;  // seconds: 2, 4, 8
    std::uint32_t m_magicNumber = 0;
    UString m_clientIPv4;
    UString m_serverIPv4;
    UString m_clientIPv6LL;
    UString m_serverIPv6LL;
    int m_peerMRU = 1500;   // largest IP packet we may send (the peer's MRU, at most kMaxPacket)
    int m_localMRU = 1500;  // largest packet we receive
    XCP_PROTOCOL m_lcp{u"LCP", kProtocolLCP};
    XCP_PROTOCOL m_ipcp{u"IPCP", kProtocolIPCP};
    XCP_PROTOCOL m_ipv6cp{u"IPV6CP", kProtocolIPV6CP};
    // LCP's compression options, owned by m_lcp.m_options: set where resetLink creates them.
    XCP_OPTION* m_pfcOption = nullptr;
    XCP_OPTION* m_acfcOption = nullptr;

    ReceivedPacket m_received;
    std::vector<NakedOption> m_nakedOptions;

private:
    // The stack below, when it carries whole frames in buffers of its own.
    UFaceLink<IUFrameTransport> m_frameTransport;

    TickSource m_tickSource;
    std::atomic<std::uint32_t> m_lastEchoReplyTick{0};
    std::atomic<std::uint32_t> m_lastReceiveTick{0};
    std::uint32_t m_lastTick = 0;
    std::uint64_t m_clockMs = 0;
    bool m_clockStarted = false;

    // The data path is held by Read, Write and IOControl, and by Close while it terminates the
    // link (a flag under a mutex, so that Close can wait for it with a bound).
    std::mutex m_ioMutex;
    std::condition_variable m_ioFree;
    bool m_ioBusy = false;
    std::atomic<bool> m_closing{false};  // set by Close; the data path then stays out

    // A set-up in progress, for Close on another thread.
    std::mutex m_setupMutex;
    std::condition_variable m_setupEnded;
    bool m_settingUp = false;
    std::thread::id m_setupThread;
    void enterSetup();
    void leaveSetup() noexcept;
    // Wraps the body of a public operation so that a failure is also kept as the last error.
    template <class Body>
    auto recording(Body body);
};

// The data path held across a run of readFitting and Write calls that one thread makes with it, so
// that they do not take it one by one: the packet path holds it for a whole batch of packets.
// Nothing else of the channel may be called on that thread meanwhile (Close would wait for it).
// Not held once Close has begun: the calls then take the data path themselves and fail as alone.
class UOrvPPPEmulationChannel::Batch {
public:
    explicit Batch(UOrvPPPEmulationChannel& channel);
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // Gives the data path back before the end of the scope.
    void release() noexcept { m_hold.reset(); }
    bool holds(const UOrvPPPEmulationChannel& channel) const noexcept
    {
        return m_owner == &channel && m_hold && static_cast<bool>(*m_hold);
    }

private:
    UOrvPPPEmulationChannel* m_owner;
    std::optional<DataPathHold> m_hold;
};

