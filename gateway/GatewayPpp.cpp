/*
 * Runs the gateway's half of a PPP link over framed messages. receive() checks the outer frame,
 * strips the optional FF 03 and the one- or two-byte protocol field, and passes IP packets to the
 * IP handler once the matching NCP is open; it sends LCP, IPCP and IPV6CP packets to onControl.
 * Each of the three Negotiation records tracks our own Configure-Request (ours, ourId, oursAcked)
 * and the client's (theirsAcked), and a protocol counts as open only when both are acked. LCP
 * opening starts the NCPs. tick() resends unanswered requests until maxConfigure is reached, and
 * terminate() waits restartMs for a Terminate-Ack. All output goes through control() and emit() to
 * the sink, and every packet draws its identifier from the one shared counter m_nextId.
 */
#include "GatewayPpp.h"

#include <algorithm>

namespace orvgw {

using namespace ppp;

namespace {

// Gives the text used in log lines; any protocol other than the three control protocols gives "?".
const char* name(std::uint16_t protocol)
{
    switch (protocol) {
    case kLcp: return "LCP";
    case kIpcp: return "IPCP";
    case kIpv6cp: return "IPV6CP";
    default: return "?";
    }
}

// Big-endian two bytes, as PPP option values carry them: 1500 (0x05DC) gives {0x05, 0xDC}.
Bytes be16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

} // namespace

// The protocol numbers are set here so that name() and control() can use the records before any
// start; start() and startNcps() reset the records and set them again.
GatewayPpp::GatewayPpp(PppSettings settings, Sink sink, IpHandler ip, Log log, PppFaults faults)
    : m_settings(settings), m_faults(faults), m_sink(std::move(sink)), m_ip(std::move(ip)), m_log(std::move(log))
{
    m_lcp.protocol = kLcp;
    m_ipcp.protocol = kIpcp;
    m_ipv6cp.protocol = kIpv6cp;
}

void GatewayPpp::log(const std::string& line) const
{
    if (m_log)
        m_log(line);
}

// Each option is type, length, value, where the length byte counts the two header bytes too: 01 04
// 05 DC gives type 1 with value 05 DC, and pos moves on by 4. Decoding fails on a lone trailing
// byte, on a length below 2, or on a length that runs past n. Options decoded before a failure
// stay in out, and callers then drop the packet. Empty input succeeds with no options.
bool GatewayPpp::decodeOptions(const std::uint8_t* p, std::size_t n, std::vector<Option>& out)
{
    std::size_t pos = 0;
    while (pos < n) {
        if (n - pos < 2 || p[pos + 1] < 2 || p[pos + 1] > n - pos)
            return false;
        out.push_back({p[pos], Bytes(p + pos + 2, p + pos + p[pos + 1])});
        pos += p[pos + 1];
    }
    return true;
}

// Inverse of decodeOptions. A decoded value is at most 253 bytes, so re-encoding decoded options
// gives back their exact bytes, which the Configure-Ack comparison in onControl relies on.
Bytes GatewayPpp::encodeOptions(const std::vector<Option>& options)
{
    Bytes out;
    for (const Option& o : options) {
        out.push_back(o.type);
        out.push_back(static_cast<std::uint8_t>(o.value.size() + 2));
        out.insert(out.end(), o.value.begin(), o.value.end());
    }
    return out;
}

// Wraps a PPP information field in an outer frame: byte 0 is 0xC7, byte 1 stays zero, bytes 2-3
// give the PPP length, then FF 03, the protocol and the info. A 10-byte info gives pppLength 14
// and an 18-byte frame.
void GatewayPpp::emit(std::uint16_t protocol, const Bytes& info)
{
    // Always sent uncompressed (FF 03, two-byte protocol): a peer must accept that form.
    const std::size_t pppLength = 4 + info.size();
    Bytes frame(4 + pppLength);  // sized first: GCC 12 warns falsely about insert into a fresh vector
    frame[0] = 0xC7;
    frame[2] = static_cast<std::uint8_t>(pppLength >> 8);
    frame[3] = static_cast<std::uint8_t>(pppLength);
    frame[4] = 0xFF;
    frame[5] = 0x03;
    frame[6] = static_cast<std::uint8_t>(protocol >> 8);
    frame[7] = static_cast<std::uint8_t>(protocol);
    std::copy(info.begin(), info.end(), frame.begin() + 8);
    if (m_sink)
        m_sink(frame);
}

// Builds a control packet: code, id, and a 16-bit length that includes the four header bytes, so
// empty data gives length 4.
void GatewayPpp::control(std::uint16_t protocol, std::uint8_t code, std::uint8_t id, const Bytes& data)
{
    const std::size_t length = 4 + data.size();
    Bytes packet(length);
    packet[0] = code;
    packet[1] = id;
    packet[2] = static_cast<std::uint8_t>(length >> 8);
    packet[3] = static_cast<std::uint8_t>(length);
    std::copy(data.begin(), data.end(), packet.begin() + 4);
    emit(protocol, packet);
}

// Returns null for any other protocol; onControl dereferences the result only because receive()
// calls it just for these three.
GatewayPpp::Negotiation* GatewayPpp::negotiation(std::uint16_t protocol)
{
    switch (protocol) {
    case kLcp: return &m_lcp;
    case kIpcp: return &m_ipcp;
    case kIpv6cp: return &m_ipv6cp;
    default: return nullptr;
    }
}

// Every request gets a fresh identifier, so an Ack to an earlier request fails the ourId check in
// onControl. Our side is unacked again until this request is answered. The counter is 8-bit and
// wraps from 255 to 0.
void GatewayPpp::sendRequest(Negotiation& n, std::uint64_t nowMs)
{
    n.ourId = ++m_nextId;
    n.oursAcked = false;
    ++n.sent;
    n.resendAt = nowMs + m_settings.restartMs;
    control(n.protocol, ConfReq, n.ourId, encodeOptions(n.ours));
}

// In the silent fault nothing is sent and the LCP record stays inactive. Resetting the record
// clears sent, naks and both acked flags; the only option we ask for is the MRU (type 1).
void GatewayPpp::start(std::uint64_t nowMs)
{
    if (m_faults.silent)
        return;
    m_lcp = {};
    m_lcp.protocol = kLcp;
    m_lcp.active = true;
    m_lcp.ours = {{1, be16(m_settings.mru)}};
    sendRequest(m_lcp, nowMs);
}

// IPCP asks for our fixed address (option 3) and IPV6CP for our interface identifier (option 1).
// The rejectIpcp fault skips IPCP altogether, and IPV6CP runs only when settings.ipv6 is set.
void GatewayPpp::startNcps(std::uint64_t nowMs)
{
    if (!m_faults.rejectIpcp) {
        m_ipcp = {};
        m_ipcp.protocol = kIpcp;
        m_ipcp.active = true;
        m_ipcp.ours = {{3, Bytes(m_settings.gatewayAddress.begin(), m_settings.gatewayAddress.end())}};
        sendRequest(m_ipcp, nowMs);
    }
    if (m_settings.ipv6) {
        m_ipv6cp = {};
        m_ipv6cp.protocol = kIpv6cp;
        m_ipv6cp.active = true;
        m_ipv6cp.ours = {{1, Bytes(m_settings.gatewayInterfaceId.begin(), m_settings.gatewayInterfaceId.end())}};
        sendRequest(m_ipv6cp, nowMs);
    }
}

// Takes both NCPs down but leaves LCP as it is; each caller clears the LCP flags itself where the
// link goes down.
void GatewayPpp::linkDown()
{
    m_ipcp.oursAcked = m_ipcp.theirsAcked = false;
    m_ipv6cp.oursAcked = m_ipv6cp.theirsAcked = false;
    m_ipcp.active = m_ipv6cp.active = false;
}

// While terminating, nothing is resent; the link is finished at m_terminateAt unless a
// Terminate-Ack finished it earlier.
bool GatewayPpp::tick(std::uint64_t nowMs)
{
    if (m_finished)
        return false;
    if (m_terminating) {
        if (nowMs >= m_terminateAt)
            m_finished = true;  // no Terminate-Ack: the link is down all the same
        return !m_finished;
    }
    // Only active negotiations whose own request is unanswered and overdue are handled. sent
    // counts every request including the first, so with maxConfigure 10 the tenth request still
    // gets one restartMs wait before the link is given up.
    for (Negotiation* n : {&m_lcp, &m_ipcp, &m_ipv6cp}) {
        if (!n->active || n->oursAcked || nowMs < n->resendAt)
            continue;
        if (n->sent >= m_settings.maxConfigure) {
            log(std::string(name(n->protocol)) + ": no answer to " + std::to_string(n->sent) +
                " Configure-Requests, giving up");
            m_finished = true;
            return false;
        }
        sendRequest(*n, nowMs);
    }
    return true;
}

// Refuses IPv4 while IPCP is not open, IPv6 while IPV6CP is not open, anything once finished, and
// any packet longer than the client's MRU (1500 until the client's LCP request is acked).
bool GatewayPpp::sendIp(std::uint16_t protocol, const std::uint8_t* packet, std::size_t length)
{
    if ((protocol == kIpv4 && !m_ipcp.open()) || (protocol == kIpv6 && !m_ipv6cp.open()) || m_finished)
        return false;
    if (length > m_clientMru)
        return false;
    emit(protocol, Bytes(packet, packet + length));
    return true;
}

// The data is a zero magic number. The request goes out whatever the LCP state is, and the
// returned value is the identifier it carries.
std::uint8_t GatewayPpp::sendEchoRequest()
{
    const std::uint8_t id = ++m_nextId;
    control(kLcp, EchoReq, id, {0, 0, 0, 0});
    return id;
}

// A second call does nothing. The NCPs and LCP are marked down at once, so sendIp refuses from
// here on; finished comes either from the Terminate-Ack in onControl or from the deadline in
// tick().
void GatewayPpp::terminate(std::uint64_t nowMs)
{
    if (m_finished || m_terminating)
        return;
    m_terminating = true;
    m_terminateAt = nowMs + m_settings.restartMs;
    linkDown();
    m_lcp.oursAcked = m_lcp.theirsAcked = false;
    control(kLcp, TermReq, ++m_nextId, {});
}

void GatewayPpp::receive(const std::uint8_t* frame, std::size_t length, std::uint64_t nowMs)
{
    // The outer frame needs at least 5 bytes, 0xC7 first, and bytes 2-3 equal to the length minus
    // the 4-byte header, so an 18-byte frame must declare 14. Byte 1 is not checked.
    if (length < 5 || frame[0] != 0xC7 || ((std::size_t{frame[2]} << 8) | frame[3]) != length - 4) {
        ++m_dropped;
        return;
    }
    const std::uint8_t* p = frame + 4;
    std::size_t n = length - 4;
    // The client may leave out address and control once it uses
    // Address-and-Control-Field-Compression.
    if (n >= 2 && p[0] == 0xFF && p[1] == 0x03) {
        p += 2;
        n -= 2;
    }
    std::uint16_t protocol = 0;
    // With Protocol-Field-Compression a protocol such as IPv4 comes as the single byte 0x21; a
    // two-byte field has an even first byte, which is how the two forms are told apart.
    if (n >= 1 && (p[0] & 1)) {  // compressed: the one byte is odd
        protocol = p[0];
        p += 1;
        n -= 1;
    } else if (n >= 2) {
        protocol = static_cast<std::uint16_t>(p[0] << 8 | p[1]);
        p += 2;
        n -= 2;
    } else {
        ++m_dropped;
        return;
    }
    // Framing errors above are counted even in the silent fault, while valid frames are ignored
    // here without counting.
    if (m_faults.silent || m_finished)
        return;
    switch (protocol) {
    case kIpv4:
        if (m_ipcp.open() && m_ip)
            m_ip(protocol, p, n);
        else
            ++m_dropped;
        return;
    case kIpv6:
        if (m_ipv6cp.open() && m_ip)
            m_ip(protocol, p, n);
        else
            ++m_dropped;
        return;
    case kLcp:
        onControl(protocol, p, n, nowMs);
        return;
    case kIpcp:
    case kIpv6cp:
        if (!m_lcp.open()) {
            ++m_dropped;  // before the network phase, NCP packets are silently discarded
            return;
        }
        // The rejectIpcp fault and disabled IPv6 answer the client's NCP with a Protocol-Reject,
        // so the client stops trying that protocol.
        if ((protocol == kIpcp && m_faults.rejectIpcp) || (protocol == kIpv6cp && !m_settings.ipv6)) {
            protocolReject(protocol, p, n);
            return;
        }
        onControl(protocol, p, n, nowMs);
        return;
    // Unknown protocols are rejected only once LCP is open; before that they are just counted.
    default:
        if (m_lcp.open())
            protocolReject(protocol, p, n);
        else
            ++m_dropped;
        return;
    }
}

// The reply data is the rejected protocol number followed by as much of the rejected information
// as fits; with a client MRU of 1500 at most 1492 bytes are kept.
void GatewayPpp::protocolReject(std::uint16_t protocol, const std::uint8_t* info, std::size_t length)
{
    // Keep the reply within the client's MRU.
    const std::size_t room = m_clientMru > 8 ? m_clientMru - 8 : 0;
    const std::size_t kept = std::min(length, room);
    // Sized up front: GCC 12 misreads a range insert into the 2-byte vector as out of bounds.
    Bytes data(2 + kept);
    data[0] = static_cast<std::uint8_t>(protocol >> 8);
    data[1] = static_cast<std::uint8_t>(protocol);
    std::copy(info, info + kept, data.begin() + 2);
    control(kLcp, ProtRej, ++m_nextId, data);
}

// The packet needs a 4-byte header, and its declared length must lie between 4 and the bytes
// received.
void GatewayPpp::onControl(std::uint16_t protocol, const std::uint8_t* info, std::size_t length, std::uint64_t nowMs)
{
    if (length < 4) {
        ++m_dropped;
        return;
    }
    const std::uint8_t code = info[0];
    const std::uint8_t id = info[1];
    const std::size_t declared = (std::size_t{info[2]} << 8) | info[3];
    if (declared < 4 || declared > length) {
        ++m_dropped;
        return;
    }
    const std::uint8_t* data = info + 4;
    const std::size_t dataLength = declared - 4;  // padding after the declared length is ignored
    // Not null: onControl is only reached for LCP, IPCP and IPV6CP.
    Negotiation& n = *negotiation(protocol);

    switch (code) {
    case ConfReq: {
        std::vector<Option> options;
        if (!decodeOptions(data, dataLength, options)) {
            ++m_dropped;
            return;
        }
        onConfigureRequest(n, id, options, nowMs);
        return;
    }
    case ConfAck:
        // An Ack must answer our latest request and carry back exactly its options, in the same
        // order and encoding.
        if (!n.active || id != n.ourId || Bytes(data, data + dataLength) != encodeOptions(n.ours)) {
            ++m_dropped;  // not an answer to our latest request
            return;
        }
        n.oursAcked = true;
        // When the client's request was acked first, this Ack opens the protocol; an open LCP
        // starts the NCPs.
        if (n.open()) {
            log(std::string(name(protocol)) + " up");
            if (protocol == kLcp)
                startNcps(nowMs);
        }
        return;
    case ConfNak:
    case ConfRej: {
        std::vector<Option> options;
        // A Nak or Reject is taken only for our latest request and only if its options decode.
        if (!n.active || id != n.ourId || !decodeOptions(data, dataLength, options)) {
            ++m_dropped;
            return;
        }
        onNakOrReject(n, code, options, nowMs);
        return;
    }
    // Every Terminate-Request is acked with its own identifier. For LCP the whole link ends. For
    // an NCP only that protocol goes down, and it stays inactive until the client sends a new
    // Configure-Request for it.
    case TermReq:
        control(protocol, TermAck, id, {});
        if (protocol == kLcp) {
            log("LCP: the client ends the link");
            linkDown();
            m_lcp.oursAcked = m_lcp.theirsAcked = false;
            m_finished = true;
        } else {
            n.oursAcked = n.theirsAcked = false;
            n.active = false;
        }
        return;
    // A Terminate-Ack ends the link only when we sent the Terminate-Request.
    case TermAck:
        if (protocol == kLcp && m_terminating)
            m_finished = true;
        return;
    case CodeRej:
        log(std::string(name(protocol)) + ": the client rejected a code we sent");
        return;
    case ProtRej:
        // Only an LCP Protocol-Reject naming IPCP or IPV6CP has an effect: that negotiation
        // becomes inactive, so open() is false and tick() stops resending it. A reject of LCP
        // itself or of an unknown protocol is ignored.
        if (protocol == kLcp && dataLength >= 2) {
            const std::uint16_t rejected = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
            if (Negotiation* r = negotiation(rejected); r && rejected != kLcp) {
                r->active = false;
                log(std::string(name(rejected)) + " rejected by the client");
            }
        }
        return;
    // Echoes are answered only on an open LCP and not in the ignoreEchoes fault. A 10-byte request
    // gives a 10-byte reply with bytes 0-3 zero and bytes 4-9 copied; shorter data gives four zero
    // bytes.
    case EchoReq:
        if (protocol != kLcp || !m_lcp.open() || m_faults.ignoreEchoes)
            return;
        {
            // Our magic number is 0 (never negotiated); the rest comes back unchanged.
            // Sized up front: GCC 12 misreads a range insert into the 4-byte vector as out of bounds.
            Bytes reply(std::max<std::size_t>(dataLength, 4), 0);
            if (dataLength > 4)
                std::copy(data + 4, data + dataLength, reply.begin() + 4);
            control(kLcp, EchoRep, id, reply);
            ++m_echoesAnswered;
        }
        return;
    // Counted without matching the identifier to one sent by sendEchoRequest.
    case EchoRep:
        if (protocol == kLcp)
            ++m_echoRepliesSeen;
        return;
    case DiscardReq:
        return;
    // Unknown codes get a Code-Reject with a fresh identifier, carrying the whole packet up to its
    // declared length.
    default: {
        Bytes rejected(info, info + declared);
        control(protocol, CodeRej, ++m_nextId, rejected);
        return;
    }
    }
}

// First brings our side into step: an inactive LCP restarts through start(), and an inactive NCP
// becomes active again with its default option and sends a request; its Nak count is not reset. An
// open protocol being renegotiated resends our request, and for LCP the NCPs go down. The options
// are then judged, and the reply is a Reject, a Nak or an Ack, in that order of precedence.
void GatewayPpp::onConfigureRequest(Negotiation& n, std::uint8_t id, const std::vector<Option>& options,
                                    std::uint64_t nowMs)
{
    if (!n.active) {
        if (&n == &m_lcp) {
            // The client starts (or restarts) the link: take part again.
            start(nowMs);
        } else {
            n.active = true;
            n.ours = &n == &m_ipcp
                         ? std::vector<Option>{{3, Bytes(m_settings.gatewayAddress.begin(), m_settings.gatewayAddress.end())}}
                         : std::vector<Option>{{1, Bytes(m_settings.gatewayInterfaceId.begin(),
                                                         m_settings.gatewayInterfaceId.end())}};
            sendRequest(n, nowMs);
        }
    } else if (n.open()) {
        // Renegotiation from an open state: everything above this protocol goes down.
        log(std::string(name(n.protocol)) + ": the client renegotiates");
        if (&n == &m_lcp)
            linkDown();
        n.theirsAcked = false;
        sendRequest(n, nowMs);
    }

    // The Reject carries only the rejected options, even when others would have been Nak'd as
    // well.
    std::vector<Option> nak, reject;
    for (const Option& o : options) {
        if (&n == &m_lcp)
            judgeLcp(o, nak, reject);
        else if (&n == &m_ipcp)
            judgeIpcp(o, nak, reject);
        else
            judgeIpv6cp(o, nak, reject);
    }
    if (!reject.empty()) {
        n.theirsAcked = false;
        control(n.protocol, ConfRej, id, encodeOptions(reject));
        return;
    }
    if (!nak.empty()) {
        n.theirsAcked = false;
        // naks counts across the client's requests and is cleared only when the record is reset.
        // With maxNak 5, five Naks go out, and the sixth request that still needs one gets a
        // Reject of those options.
        if (++n.naks > m_settings.maxNak) {
            control(n.protocol, ConfRej, id, encodeOptions(nak));  // the peer does not converge
            return;
        }
        control(n.protocol, ConfNak, id, encodeOptions(nak));
        return;
    }
    // The client's LCP request is acked, so its options are recorded: absent options mean no
    // compression and an MRU of 1500. judgeLcp has already ensured that an MRU value has two bytes
    // and is at least 576.
    if (&n == &m_lcp) {
        m_clientPfc = m_clientAcfc = false;
        m_clientMru = 1500;
        for (const Option& o : options) {
            if (o.type == 7)
                m_clientPfc = true;
            if (o.type == 8)
                m_clientAcfc = true;
            if (o.type == 1)
                m_clientMru = static_cast<std::uint16_t>(o.value[0] << 8 | o.value[1]);
        }
    }
    // judgeIpv6cp has ensured an 8-byte identifier that is neither zero nor ours;
    // clientInterfaceId() then reports the client's choice.
    if (&n == &m_ipv6cp)
        for (const Option& o : options)
            if (o.type == 1)
                std::copy(o.value.begin(), o.value.end(), m_settings.clientInterfaceId.begin());
    n.theirsAcked = true;
    // The Ack repeats the client's options as received, with the client's identifier.
    control(n.protocol, ConfAck, id, encodeOptions(options));
    if (n.open()) {
        log(std::string(name(n.protocol)) + " up");
        if (&n == &m_lcp)
            startNcps(nowMs);
    }
}

// MRUs below 576 are Nak'd with 1500 as the suggestion. Any 4-byte Async-Control-Character-Map or
// Magic-Number is accepted, and the compression options must carry no value.
void GatewayPpp::judgeLcp(const Option& o, std::vector<Option>& nak, std::vector<Option>& reject)
{
    switch (o.type) {
    case 1:  // Maximum-Receive-Unit
        if (o.value.size() != 2)
            reject.push_back(o);
        else if (((o.value[0] << 8) | o.value[1]) < 576)
            nak.push_back({1, be16(1500)});
        return;
    case 2:  // Async-Control-Character-Map: any map is honoured
    case 5:  // Magic-Number
        if (o.value.size() != 4)
            reject.push_back(o);
        return;
    case 7:  // Protocol-Field-Compression
    case 8:  // Address-and-Control-Field-Compression
        if (!o.value.empty())
            reject.push_back(o);
        return;
    default:  // authentication, callback, ...: the logon already authenticated the user
        reject.push_back(o);
        return;
    }
}

void GatewayPpp::judgeIpcp(const Option& o, std::vector<Option>& nak, std::vector<Option>& reject)
{
    if (o.type != 3 || o.value.size() != 4) {
        reject.push_back(o);  // compression, DNS and WINS requests: those come with the parameters
        return;
    }
    if (!std::equal(o.value.begin(), o.value.end(), m_settings.clientAddress.begin()))
        nak.push_back({3, Bytes(m_settings.clientAddress.begin(), m_settings.clientAddress.end())});
}

// An 8-byte identifier is required. An identifier of zero, or one equal to the gateway's, is Nak'd
// with the configured client identifier; any other is accepted as the client's own.
void GatewayPpp::judgeIpv6cp(const Option& o, std::vector<Option>& nak, std::vector<Option>& reject)
{
    if (o.type != 1 || o.value.size() != 8) {
        reject.push_back(o);
        return;
    }
    const bool zero = std::all_of(o.value.begin(), o.value.end(), [](std::uint8_t b) { return b == 0; });
    const bool ours = std::equal(o.value.begin(), o.value.end(), m_settings.gatewayInterfaceId.begin());
    if (zero || ours)
        nak.push_back({1, Bytes(m_settings.clientInterfaceId.begin(), m_settings.clientInterfaceId.end())});
}

// Options that are not in our request are ignored. A Reject drops the option from our next
// request. A Nak changes the LCP MRU only within 576 to 16384, and the IPV6CP identifier only when
// it is nonzero and not the client's. A new request always follows and counts towards
// maxConfigure.
void GatewayPpp::onNakOrReject(Negotiation& n, std::uint8_t code, const std::vector<Option>& options,
                               std::uint64_t nowMs)
{
    for (const Option& o : options) {
        auto it = std::find_if(n.ours.begin(), n.ours.end(), [&](const Option& mine) { return mine.type == o.type; });
        if (it == n.ours.end())
            continue;
        if (code == ConfRej) {
            n.ours.erase(it);
        } else if (n.protocol == kLcp && o.type == 1 && o.value.size() == 2) {
            const unsigned mru = (o.value[0] << 8) | o.value[1];
            if (mru >= 576 && mru <= 16384)
                it->value = o.value;
        } else if (n.protocol == kIpv6cp && o.type == 1 && o.value.size() == 8) {
            // The client's choice for our identifier, unless it is zero or the client's own.
            const bool zero = std::all_of(o.value.begin(), o.value.end(), [](std::uint8_t b) { return b == 0; });
            if (!zero && !std::equal(o.value.begin(), o.value.end(), m_settings.clientInterfaceId.begin()))
                it->value = o.value;
        }
        // An IPCP Nak of our own address is not taken: the gateway's address is fixed.
    }
    sendRequest(n, nowMs);
}

} // namespace orvgw
