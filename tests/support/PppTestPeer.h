/*
 * Outbound frames are built by orvFrame, controlPacket and encodeOptions. Inbound bytes go through
 * parseFrame, then parseControl, then decodeOptions, and each returns nullopt on malformed input.
 * GatewayPeer::receive logs every raw frame with a clock reading, then dispatches by protocol to
 * per-protocol handlers, each driving its own Negotiation record. IPCP and IPV6CP are ignored
 * until LCP is open in both directions. Every outgoing frame passes through emit, which applies
 * the frame limit and hands the frame to the sink. One mutex guards all peer state, and the sink
 * is called while it is held.
 */
#pragma once
// The gateway side of a PPP link, written for the tests from RFC 1661/1332/5072 on its own (it
// shares no code with the client channel): it answers the client's Configure-Requests, sends its
// own, assigns the client's IPv4 address with a Configure-Nak, answers echoes, records every
// frame it receives, and can be told to misbehave.
//
// Frames in and out are Orv frames: C7 00, length (big-endian), PPP frame.

#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace ppptest {

using Bytes = std::vector<std::uint8_t>;

// Two-byte protocol numbers as they appear on the wire; only kIPv4 and kIPv6 have a zero first
// byte, so only they can be sent with a one-byte protocol field.
constexpr std::uint16_t kLCP = 0xC021;
constexpr std::uint16_t kIPCP = 0x8021;
constexpr std::uint16_t kIPV6CP = 0x8057;
constexpr std::uint16_t kIPv4 = 0x0021;
constexpr std::uint16_t kIPv6 = 0x0057;

// Code byte of a control packet: onLcp acts on codes 1–5 and 9, onIpcp on 1, 2 and 5, onIpv6cp on
// 1–3; the rest are only sent or ignored.
enum : std::uint8_t {
    kConfReq = 1,
    kConfAck = 2,
    kConfNak = 3,
    kConfRej = 4,
    kTermReq = 5,
    kTermAck = 6,
    kCodeRej = 7,
    kProtoRej = 8,
    kEchoReq = 9,
    kEchoRep = 10,
    kDiscardReq = 11,
};

// A PPP frame with its framing choices recorded, so tests can check whether the client compressed
// address/control or the protocol field.
struct Frame {
    std::uint16_t protocol = 0;
    bool addressControl = true;     // FF 03 present
    bool shortProtocol = false;     // one-byte protocol field
    Bytes info;                     // what follows the protocol field
};

// A parsed control packet; protocol is copied from the frame it arrived in.
struct Control {
    std::uint16_t protocol = 0;
    std::uint8_t code = 0;
    std::uint8_t id = 0;
    Bytes data;  // after the 4-byte header, cut to the length field
};

struct Option {
    std::uint8_t type;
    Bytes value;
};

// Builds the PPP frame first so its size is known for the 16-bit length. Example: kLCP with 4 info
// bytes gives FF 03 C0 21 plus info, 8 bytes, framed as C7 00 00 08 followed by them, 12 bytes in
// all. shortProtocol keeps only the low byte.
inline Bytes orvFrame(std::uint16_t protocol, const Bytes& info, bool dropAddressControl = false,
                      bool shortProtocol = false)
{
    Bytes ppp;
    if (!dropAddressControl) {
        ppp.push_back(0xFF);
        ppp.push_back(0x03);
    }
    if (!shortProtocol)
        ppp.push_back(static_cast<std::uint8_t>(protocol >> 8));
    ppp.push_back(static_cast<std::uint8_t>(protocol & 0xFF));
    ppp.insert(ppp.end(), info.begin(), info.end());
    Bytes frame(ppp.size() + 4);
    frame[0] = 0xC7;
    frame[1] = 0x00;
    frame[2] = static_cast<std::uint8_t>(ppp.size() >> 8);
    frame[3] = static_cast<std::uint8_t>(ppp.size() & 0xFF);
    std::copy(ppp.begin(), ppp.end(), frame.begin() + 4);
    return frame;
}

// The length field counts the 4-byte header too: 4 data bytes give length 8, so the header reads
// code, id, 00 08.
inline Bytes controlPacket(std::uint8_t code, std::uint8_t id, const Bytes& data)
{
    const std::size_t length = data.size() + 4;
    // Sized first: GCC 12 warns falsely about insert after a list-initialised vector.
    Bytes packet(length);
    packet[0] = code;
    packet[1] = id;
    packet[2] = static_cast<std::uint8_t>(length >> 8);
    packet[3] = static_cast<std::uint8_t>(length & 0xFF);
    std::copy(data.begin(), data.end(), packet.begin() + 4);
    return packet;
}

// Control frames always keep address/control and the two-byte protocol, whatever compression the
// client negotiated.
inline Bytes controlFrame(std::uint16_t protocol, std::uint8_t code, std::uint8_t id, const Bytes& data)
{
    return orvFrame(protocol, controlPacket(code, id, data));
}

// Each option is its type, then a length byte that counts itself and the type, then the value: MRU
// 1500 (05 DC) encodes as 01 04 05 DC.
inline Bytes encodeOptions(const std::vector<Option>& options)
{
    Bytes out;
    for (const Option& o : options) {
        out.push_back(o.type);
        out.push_back(static_cast<std::uint8_t>(o.value.size() + 2));
        out.insert(out.end(), o.value.begin(), o.value.end());
    }
    return out;
}

// Empty when the options do not parse.
inline std::optional<std::vector<Option>> decodeOptions(const Bytes& data)
{
    std::vector<Option> options;
    std::size_t pos = 0;
    while (pos < data.size()) {
        // Each option needs both header bytes, a length of at least 2 (0 or 1 would never advance
        // pos) and no more than what remains; any violation discards the whole list. Example: 01
        // 04 05 DC 07 02 gives MRU 05 DC and an empty type-7 option, while 01 05 05 DC fails.
        if (data.size() - pos < 2 || data[pos + 1] < 2 || data[pos + 1] > data.size() - pos)
            return std::nullopt;
        options.push_back({data[pos], Bytes(data.begin() + static_cast<long>(pos) + 2,
                                            data.begin() + static_cast<long>(pos) + data[pos + 1])});
        pos += data[pos + 1];
    }
    return options;
}

inline std::optional<Frame> parseFrame(const Bytes& bytes)
{
    // The shortest accepted frame is the 4-byte header plus a one-byte protocol. The length must
    // match exactly, so extra or missing bytes reject the frame.
    if (bytes.size() < 5 || bytes[0] != 0xC7 || bytes[1] != 0)
        return std::nullopt;
    const std::size_t length = (static_cast<std::size_t>(bytes[2]) << 8) | bytes[3];
    if (length != bytes.size() - 4)
        return std::nullopt;
    Frame f;
    std::size_t pos = 4;
    // Address/control is optional; when FF 03 is absent, the protocol starts right after the
    // header and the frame is marked as compressed.
    if (bytes.size() >= 6 && bytes[4] == 0xFF && bytes[5] == 0x03)
        pos = 6;
    else
        f.addressControl = false;
    if (pos >= bytes.size())
        return std::nullopt;
    if (bytes[pos] & 1) {  // a protocol's last byte is odd: one-byte field
        // Example: C7 00 00 03 FF 03 21 parses as protocol 0x0021, with address/control present,
        // shortProtocol set and empty info.
        f.protocol = bytes[pos];
        f.shortProtocol = true;
        pos += 1;
    } else {
        if (pos + 2 > bytes.size())
            return std::nullopt;
        f.protocol = static_cast<std::uint16_t>((bytes[pos] << 8) | bytes[pos + 1]);
        pos += 2;
    }
    // Info keeps everything after the protocol, including any padding; parseControl trims it.
    f.info.assign(bytes.begin() + static_cast<long>(pos), bytes.end());
    return f;
}

inline std::optional<Control> parseControl(const Frame& f)
{
    if (f.info.size() < 4)
        return std::nullopt;
    const std::size_t length = (static_cast<std::size_t>(f.info[2]) << 8) | f.info[3];
    // The stated length must cover the header and fit inside info; bytes past it are dropped from
    // data.
    if (length < 4 || length > f.info.size())
        return std::nullopt;
    return Control{f.protocol, f.info[0], f.info[1], Bytes(f.info.begin() + 4, f.info.begin() + static_cast<long>(length))};
}

// Knobs read as each packet is handled, so tests may change them through config() between frames;
// gatewayMru and both interface IDs are also rewritten by negotiation.
struct PeerConfig {
    bool silent = false;                 // never answers anything
    bool rejectCompression = false;      // Configure-Rejects PFC and ACFC
    std::uint16_t nakClientMru = 0;      // asks the client (once) to use this MRU
    std::uint16_t gatewayMru = 0;        // MRU the gateway requests; 0 = none
    bool protocolRejectIPV6CP = false;   // answers IPV6CP with an LCP Protocol-Reject
    bool codeRejectEcho = false;         // answers Echo-Requests with a Code-Reject
    bool sendCompressed = true;          // compress data frames when the client allowed it
    bool answerIPCP = true;
    bool greetWithIpv4 = false;          // sends an IPv4 packet as soon as its IPCP is up
    int frameLimit = -1;                 // goes quiet after sending this many frames (-1: never)
    // clientAddress is the address the IPCP handler insists on through a Configure-Nak;
    // gatewayAddress is what the peer requests for itself.
    std::uint8_t clientAddress[4] = {10, 0, 0, 2};
    std::uint8_t gatewayAddress[4] = {10, 0, 0, 1};
    // A client's acceptable IPV6CP ID replaces clientInterfaceId, and a Nak from the client
    // replaces gatewayInterfaceId.
    Bytes clientInterfaceId = {0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
    Bytes gatewayInterfaceId = {0x02, 0xAA, 0xBB, 0xFF, 0xFE, 0xCC, 0xDD, 0xEE};
};

// Replies go out through the sink set with setSink; without a sink they are dropped. The sink runs
// with the peer's non-recursive mutex held, so it must not call back into the peer.
class GatewayPeer {
public:
    using Sink = std::function<void(const Bytes&)>;
    using Clock = std::function<std::uint64_t()>;

    struct Received {
        // Stays 0 when no clock has been set.
        std::uint64_t at;  // clock reading when it came
        Bytes bytes;
    };

    explicit GatewayPeer(PeerConfig config = {}) : m_config(std::move(config)) {}

    void setSink(Sink sink) { m_sink = std::move(sink); }
    void setClock(Clock clock) { m_clock = std::move(clock); }
    PeerConfig& config() { return m_config; }

    // One frame from the client.
    void receive(const Bytes& bytes)
    {
        // Recording comes before the silent check, so a silent peer still lists every frame,
        // including frames that fail to parse.
        std::lock_guard lock(m_mutex);
        m_received.push_back({m_clock ? m_clock() : 0, bytes});
        if (m_config.silent)
            return;
        const auto frame = parseFrame(bytes);
        if (!frame) {
            // Unparseable frames are only counted here; they get no reply.
            ++m_badFrames;
            return;
        }
        switch (frame->protocol) {
        case kLCP:
            onLcp(*frame);
            break;
        case kIPCP:
            // NCP packets that arrive before LCP is open in both directions are dropped without
            // reply, as if lost.
            if (m_lcp.open())
                onIpcp(*frame);
            break;
        case kIPV6CP:
            if (!m_lcp.open())
                break;
            // The Protocol-Reject replaces all IPV6CP handling, so that negotiation never starts.
            if (m_config.protocolRejectIPV6CP)
                protocolReject(*frame);
            else
                onIpv6cp(*frame);
            break;
        case kIPv4:
        case kIPv6:
            // Data frames are kept with their compression flags for data() to inspect; they get no
            // reply.
            m_data.push_back(*frame);
            break;
        default:
            // Any other protocol is stored without an answer.
            m_unknown.push_back(*frame);
            break;
        }
    }

    // --- what the peer has seen ---
    std::vector<Received> received() const { return locked([&] { return m_received; }); }
    std::vector<Frame> data() const { return locked([&] { return m_data; }); }
    // Control packets of one protocol received from the client, in order.
    std::vector<Control> controls(std::uint16_t protocol, int code = -1) const
    {
        // Re-parses the raw recorded bytes on each call, skipping frames that fail to parse or
        // carry a malformed control header; code -1 keeps every code.
        std::lock_guard lock(m_mutex);
        std::vector<Control> out;
        for (const Received& r : m_received)
            if (const auto f = parseFrame(r.bytes); f && f->protocol == protocol)
                if (const auto c = parseControl(*f); c && (code < 0 || c->code == code))
                    out.push_back(*c);
        return out;
    }
    std::vector<std::uint64_t> timesOf(std::uint16_t protocol, std::uint8_t code) const
    {
        // Same filter as controls, but returns the arrival time of each match, e.g. to measure the
        // spacing between the client's repeated Configure-Requests.
        std::lock_guard lock(m_mutex);
        std::vector<std::uint64_t> out;
        for (const Received& r : m_received)
            if (const auto f = parseFrame(r.bytes); f && f->protocol == protocol)
                if (const auto c = parseControl(*f); c && c->code == code)
                    out.push_back(r.at);
        return out;
    }
    // Open means our request and the client's were both acknowledged in the current negotiation.
    bool lcpOpen() const { return locked([&] { return m_lcp.open(); }); }
    bool ipcpOpen() const { return locked([&] { return m_ipcp.open(); }); }
    bool ipv6cpOpen() const { return locked([&] { return m_ipv6cp.open(); }); }
    bool clientAllowsPfc() const { return locked([&] { return m_clientPfc; }); }
    bool clientAllowsAcfc() const { return locked([&] { return m_clientAcfc; }); }
    // These report the config as negotiation may have rewritten it, not only what the test set.
    Bytes clientInterfaceIdInUse() const { return locked([&] { return m_config.clientInterfaceId; }); }
    Bytes gatewayInterfaceIdInUse() const { return locked([&] { return m_config.gatewayInterfaceId; }); }
    std::uint16_t gatewayMruInUse() const { return locked([&] { return m_config.gatewayMru; }); }
    int badFrames() const { return locked([&] { return m_badFrames; }); }

    // --- what the peer sends on its own ---
    void sendIp(std::uint16_t protocol, const Bytes& packet)
    {
        std::lock_guard lock(m_mutex);
        // Address/control and protocol compression are applied separately, each only if
        // sendCompressed is on and the client's last acknowledged LCP request offered it.
        const bool compress = m_config.sendCompressed;
        emit(orvFrame(protocol, packet, compress && m_clientAcfc, compress && m_clientPfc));
    }
    void sendControl(std::uint16_t protocol, std::uint8_t code, std::uint8_t id, const Bytes& data)
    {
        std::lock_guard lock(m_mutex);
        emit(controlFrame(protocol, code, id, data));
    }
    void sendRaw(const Bytes& bytes)
    {
        std::lock_guard lock(m_mutex);
        emit(bytes);
    }
    // Starts LCP over again while the link is up: a fresh Configure-Request.
    void renegotiateLcp()
    {
        std::lock_guard lock(m_mutex);
        // All three negotiations are reset, so IPCP and IPV6CP must be negotiated again once LCP
        // reopens. Unlike restart, this keeps m_mruNakSent, so the client's MRU is not Naked
        // again.
        m_lcp = {};
        m_ipcp = {};
        m_ipv6cp = {};
        sendOwnLcpRequest();
    }
    // Forgets the negotiation (the next client request starts it again).
    void restart()
    {
        std::lock_guard lock(m_mutex);
        // Sends nothing. Clearing m_mruNakSent allows one more MRU Nak; the compression flags and
        // m_greeted survive.
        m_lcp = {};
        m_ipcp = {};
        m_ipv6cp = {};
        m_mruNakSent = false;
    }
    void renegotiateIpcp()
    {
        std::lock_guard lock(m_mutex);
        // Only IPCP is reset; LCP stays open, so the client's answer is handled at once.
        m_ipcp = {};
        sendOwnIpcpRequest();
    }
    std::uint8_t sendEchoRequest()
    {
        std::lock_guard lock(m_mutex);
        // The id comes from the counter shared with every packet the peer starts and is returned
        // so a test can match the Echo-Reply. The data is a 4-byte magic-number field followed by
        // a payload.
        const std::uint8_t id = ++m_nextId;
        emit(controlFrame(kLCP, kEchoReq, id, {0x12, 0x34, 0x56, 0x78, 'p', 'i', 'n', 'g'}));
        return id;
    }

private:
    // sentOurs stops a second request of our own when the client repeats its requests. ourId ties
    // Acks to our latest request, and open needs both acks.
    struct Negotiation {
        bool sentOurs = false;
        bool oursAcked = false;
        bool theirsAcked = false;
        std::uint8_t ourId = 0;
        bool open() const { return oursAcked && theirsAcked; }
    };

    // Runs f under the mutex and returns its result by value, so accessors hand out copies rather
    // than references into guarded state.
    template <class F>
    auto locked(F f) const -> decltype(f())
    {
        std::lock_guard lock(m_mutex);
        return f();
    }

    void emit(const Bytes& bytes)
    {
        // frameLimit counts down once per frame: with 2, two frames go out and all later ones are
        // dropped, while a negative value never limits. Without a sink, the frame still uses up
        // the limit.
        if (m_config.frameLimit == 0)
            return;
        if (m_config.frameLimit > 0)
            --m_config.frameLimit;
        if (m_sink)
            m_sink(bytes);
    }

    void answer(std::uint16_t protocol, std::uint8_t code, std::uint8_t id, const std::vector<Option>& options)
    {
        emit(controlFrame(protocol, code, id, encodeOptions(options)));
    }

    void protocolReject(const Frame& f)
    {
        // The data is the rejected protocol number followed by the whole rejected packet, e.g. 80
        // 57 and then the IPV6CP packet, sent under a fresh id.
        Bytes data = {static_cast<std::uint8_t>(f.protocol >> 8), static_cast<std::uint8_t>(f.protocol & 0xFF)};
        data.insert(data.end(), f.info.begin(), f.info.end());
        emit(controlFrame(kLCP, kProtoRej, ++m_nextId, data));
    }

    void sendOwnLcpRequest()
    {
        std::vector<Option> options;
        // With gatewayMru 0 the request carries no options. Each call takes a new id, so Acks to
        // earlier requests stop counting.
        if (m_config.gatewayMru)
            options.push_back({1, {static_cast<std::uint8_t>(m_config.gatewayMru >> 8),
                                   static_cast<std::uint8_t>(m_config.gatewayMru & 0xFF)}});
        m_lcp.sentOurs = true;
        m_lcp.ourId = ++m_nextId;
        answer(kLCP, kConfReq, m_lcp.ourId, options);
    }
    void sendOwnIpcpRequest()
    {
        m_ipcp.sentOurs = true;
        m_ipcp.ourId = ++m_nextId;
        // Carries only the IP-Address option (type 3) with the gateway's address.
        answer(kIPCP, kConfReq, m_ipcp.ourId, {{3, Bytes(m_config.gatewayAddress, m_config.gatewayAddress + 4)}});
    }
    void sendOwnIpv6cpRequest()
    {
        m_ipv6cp.sentOurs = true;
        m_ipv6cp.ourId = ++m_nextId;
        // Carries only the Interface-Identifier option (type 1).
        answer(kIPV6CP, kConfReq, m_ipv6cp.ourId, {{1, m_config.gatewayInterfaceId}});
    }

    void onLcp(const Frame& f)
    {
        const auto c = parseControl(f);
        if (!c)
            return;
        switch (c->code) {
        case kConfReq: {
            // A malformed option list gets no answer at all, so the client has to retry.
            const auto options = decodeOptions(c->data);
            if (!options)
                return;
            std::vector<Option> reject, nak;
            bool pfc = false, acfc = false, sawMru = false;
            for (const Option& o : *options) {
                switch (o.type) {
                // Example with nakClientMru 1400: a request for 1500 (05 DC) is Naked once with 05
                // 78, and later requests are acked whatever they ask. A request for exactly 1400,
                // or with a value that is not 2 bytes, is not Naked.
                case 1:
                    sawMru = true;
                    if (m_config.nakClientMru && !m_mruNakSent && o.value.size() == 2 &&
                        ((o.value[0] << 8) | o.value[1]) != m_config.nakClientMru)
                        nak.push_back({1, {static_cast<std::uint8_t>(m_config.nakClientMru >> 8),
                                           static_cast<std::uint8_t>(m_config.nakClientMru & 0xFF)}});
                    break;
                // Type 2 is accepted without its value being checked.
                case 2:
                    break;
                // PFC and ACFC are only noted as offered here; they take effect only if the whole
                // request is acknowledged.
                case 7:
                case 8:
                    if (m_config.rejectCompression)
                        reject.push_back(o);
                    else
                        (o.type == 7 ? pfc : acfc) = true;
                    break;
                default:
                    // Every other type is rejected, and the client must drop it before anything
                    // else is answered.
                    reject.push_back(o);
                    break;
                }
            }
            // Not requested at all: a Nak may still ask the client to include it.
            if (m_config.nakClientMru && !m_mruNakSent && !sawMru)
                nak.push_back({1, {static_cast<std::uint8_t>(m_config.nakClientMru >> 8),
                                   static_cast<std::uint8_t>(m_config.nakClientMru & 0xFF)}});
            // A Reject wins over Naks, and Naks win over the Ack, so each request gets one answer.
            // m_mruNakSent is set only when the Nak actually goes out, so a Reject round does not
            // use up the one MRU Nak.
            if (!reject.empty()) {
                answer(kLCP, kConfRej, c->id, reject);
            } else if (!nak.empty()) {
                m_mruNakSent = true;
                answer(kLCP, kConfNak, c->id, nak);
            } else {
                // The compression flags change only on an Ack, to exactly what that request
                // offered; the Ack echoes the client's options byte for byte.
                m_clientPfc = pfc;
                m_clientAcfc = acfc;
                m_lcp.theirsAcked = true;
                emit(controlFrame(kLCP, kConfAck, c->id, c->data));
            }
            // Our own request follows the answer, once per negotiation.
            if (!m_lcp.sentOurs)
                sendOwnLcpRequest();
            break;
        }
        case kConfAck:
            // Acks carrying a stale id are ignored, leaving our request unacknowledged.
            if (c->id == m_lcp.ourId)
                m_lcp.oursAcked = true;
            break;
        case kConfNak: {
            const auto options = decodeOptions(c->data);
            if (!options || c->id != m_lcp.ourId)
                return;
            // Adopts the client's suggested MRU and repeats the request under a new id; other
            // suggested options are ignored.
            for (const Option& o : *options)
                if (o.type == 1 && o.value.size() == 2)
                    m_config.gatewayMru = static_cast<std::uint16_t>((o.value[0] << 8) | o.value[1]);
            sendOwnLcpRequest();
            break;
        }
        case kConfRej:
            if (c->id == m_lcp.ourId) {
                // Any Reject of our request drops the MRU, whichever option it names, so the next
                // request is empty.
                m_config.gatewayMru = 0;
                sendOwnLcpRequest();
            }
            break;
        case kTermReq:
            // Terminate tears down all three negotiations and is acked with the client's id and
            // empty data.
            m_lcp = {};
            m_ipcp = {};
            m_ipv6cp = {};
            emit(controlFrame(kLCP, kTermAck, c->id, {}));
            break;
        case kEchoReq:
            // The Code-Reject carries the whole Echo-Request packet under a fresh id; a normal
            // reply keeps the client's id and sends a zero magic number.
            if (m_config.codeRejectEcho)
                emit(controlFrame(kLCP, kCodeRej, ++m_nextId, f.info));
            else
                emit(controlFrame(kLCP, kEchoRep, c->id, {0, 0, 0, 0}));
            break;
        default:
            break;
        }
    }

    void onIpcp(const Frame& f)
    {
        const auto c = parseControl(f);
        // With answerIPCP off, every IPCP packet is ignored, Acks included, so IPCP never opens.
        if (!c || !m_config.answerIPCP)
            return;
        switch (c->code) {
        case kConfReq: {
            const auto options = decodeOptions(c->data);
            if (!options)
                return;
            std::vector<Option> reject, nak;
            for (const Option& o : *options) {
                // Only IP-Address (type 3) is known; any other option is rejected.
                if (o.type != 3) {
                    reject.push_back(o);
                    continue;
                }
                if (o.value.size() != 4 || std::memcmp(o.value.data(), m_config.clientAddress, 4) != 0)
                    nak.push_back({3, Bytes(m_config.clientAddress, m_config.clientAddress + 4)});
            }
            if (!reject.empty())
                answer(kIPCP, kConfRej, c->id, reject);
            else if (!nak.empty())
                answer(kIPCP, kConfNak, c->id, nak);
            else {
                m_ipcp.theirsAcked = true;
                emit(controlFrame(kIPCP, kConfAck, c->id, c->data));
            }
            if (!m_ipcp.sentOurs)
                sendOwnIpcpRequest();
            // Tried after both a client request and an Ack, since either can be the step that
            // opens IPCP.
            greetWhenOpen();
            break;
        }
        case kConfAck:
            if (c->id == m_ipcp.ourId)
                m_ipcp.oursAcked = true;
            greetWhenOpen();
            break;
        case kTermReq:
            // Resets only IPCP. Codes not listed, including a Nak or Reject of our request, are
            // ignored.
            m_ipcp = {};
            emit(controlFrame(kIPCP, kTermAck, c->id, {}));
            break;
        default:
            break;
        }
    }

    void greetWhenOpen()
    {
        // Sent once per peer lifetime, because m_greeted is never reset. The frame always drops
        // address/control and uses the one-byte protocol, whatever the client negotiated.
        if (m_config.greetWithIpv4 && !m_greeted && m_ipcp.open()) {
            m_greeted = true;
            // A 20-byte body filled with 0x01 whose first byte, 0x45, is an IPv4
            // version/header-length byte for a 20-byte header.
            Bytes packet(20, 0x01);
            packet[0] = 0x45;
            emit(orvFrame(kIPv4, packet, true, true));
        }
    }

    void onIpv6cp(const Frame& f)
    {
        const auto c = parseControl(f);
        if (!c)
            return;
        switch (c->code) {
        case kConfReq: {
            const auto options = decodeOptions(c->data);
            if (!options)
                return;
            std::vector<Option> reject, nak;
            for (const Option& o : *options) {
                // Only Interface-Identifier (type 1) is known; any other option is rejected.
                if (o.type != 1) {
                    reject.push_back(o);
                    continue;
                }
                // An ID is Naked with clientInterfaceId when it is not 8 bytes, is all zero, or
                // equals the gateway's. Otherwise it is stored as the client's ID, even if another
                // option in the same request draws a Reject.
                const bool zero = o.value == Bytes(8, 0);
                if (o.value.size() != 8 || zero || o.value == m_config.gatewayInterfaceId)
                    nak.push_back({1, m_config.clientInterfaceId});
                else
                    m_config.clientInterfaceId = o.value;
            }
            if (!reject.empty())
                answer(kIPV6CP, kConfRej, c->id, reject);
            else if (!nak.empty())
                answer(kIPV6CP, kConfNak, c->id, nak);
            else {
                m_ipv6cp.theirsAcked = true;
                emit(controlFrame(kIPV6CP, kConfAck, c->id, c->data));
            }
            if (!m_ipv6cp.sentOurs)
                sendOwnIpv6cpRequest();
            break;
        }
        case kConfAck:
            if (c->id == m_ipv6cp.ourId)
                m_ipv6cp.oursAcked = true;
            break;
        case kConfNak: {
            // The client refused our identifier: take its suggestion.
            const auto options = decodeOptions(c->data);
            // Only a Nak of our latest request counts. An 8-byte suggestion replaces the gateway
            // ID before the request is resent under a new id.
            if (!options || c->id != m_ipv6cp.ourId)
                return;
            for (const Option& o : *options)
                if (o.type == 1 && o.value.size() == 8)
                    m_config.gatewayInterfaceId = o.value;
            sendOwnIpv6cpRequest();
            break;
        }
        default:
            // Terminate and other codes are ignored for IPV6CP.
            break;
        }
    }

    PeerConfig m_config;
    Sink m_sink;
    Clock m_clock;
    mutable std::mutex m_mutex;
    // Every frame the client sent, raw, in arrival order.
    std::vector<Received> m_received;
    std::vector<Frame> m_data;
    std::vector<Frame> m_unknown;
    // Each is reset to defaults by restart, renegotiation or a Terminate-Request.
    Negotiation m_lcp, m_ipcp, m_ipv6cp;
    // What the client's last acknowledged LCP request offered; read by sendIp.
    bool m_clientPfc = false;
    bool m_clientAcfc = false;
    // Limits the MRU Nak to one; cleared only by restart.
    bool m_mruNakSent = false;
    bool m_greeted = false;
    // Shared counter for the ids of every packet the peer originates. It is incremented before
    // use, so the first id is 0x41, and it wraps after 0xFF.
    std::uint8_t m_nextId = 0x40;
    int m_badFrames = 0;
};

} // namespace ppptest
