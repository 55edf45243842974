#pragma once
// The gateway's end of the PPP link (RFC 1661 LCP, RFC 1332 IPCP, RFC 5072 IPV6CP), written from
// the gateway's side: it accepts the client's link options it can honour, assigns the client's
// IPv4 address and IPv6 interface identifier by Configure-Nak, answers echoes and terminates.
// No I/O: frames come in and go out as Orv frames (C7 00, length, PPP frame).

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvgw {

using Bytes = std::vector<std::uint8_t>;

namespace ppp {
constexpr std::uint16_t kLcp = 0xC021;
constexpr std::uint16_t kIpcp = 0x8021;
constexpr std::uint16_t kIpv6cp = 0x8057;
constexpr std::uint16_t kIpv4 = 0x0021;
constexpr std::uint16_t kIpv6 = 0x0057;
enum Code : std::uint8_t {
    ConfReq = 1, ConfAck, ConfNak, ConfRej, TermReq, TermAck, CodeRej, ProtRej, EchoReq, EchoRep, DiscardReq
};
} // namespace ppp

struct PppSettings {
    std::uint16_t mru = 1500;
    std::array<std::uint8_t, 4> gatewayAddress{};
    std::array<std::uint8_t, 4> clientAddress{};
    bool ipv6 = false;
    std::array<std::uint8_t, 8> gatewayInterfaceId{};
    std::array<std::uint8_t, 8> clientInterfaceId{};
    unsigned restartMs = 3000;  // Configure-Request retransmission interval
    unsigned maxConfigure = 10; // Configure-Requests sent before giving up
    unsigned maxNak = 5;        // Naks for one protocol before Rejecting instead
};

// Faults the gateway can be told to commit on its PPP side, for the client's error paths.
struct PppFaults {
    bool ignoreEchoes = false;     // Echo-Requests go unanswered
    bool rejectIpcp = false;       // IPCP is Protocol-Rejected
    bool silent = false;           // the gateway never answers or starts any negotiation
};

class GatewayPpp {
public:
    using Sink = std::function<void(const Bytes& orvFrame)>;
    using IpHandler = std::function<void(std::uint16_t protocol, const std::uint8_t* packet, std::size_t length)>;
    using Log = std::function<void(const std::string&)>;

    GatewayPpp(PppSettings settings, Sink sink, IpHandler ip, Log log = {}, PppFaults faults = {});

    // Sends the first LCP Configure-Request.
    void start(std::uint64_t nowMs);
    // One Orv frame from the client.
    void receive(const std::uint8_t* frame, std::size_t length, std::uint64_t nowMs);
    // Retransmissions; false once a negotiation has given up (the link is then dead).
    bool tick(std::uint64_t nowMs);
    // An IP packet to the client; false when its control protocol is not open.
    bool sendIp(std::uint16_t protocol, const std::uint8_t* packet, std::size_t length);
    std::uint8_t sendEchoRequest();
    void terminate(std::uint64_t nowMs);

    bool lcpOpen() const { return m_lcp.open(); }
    bool ipcpOpen() const { return m_ipcp.open(); }
    bool ipv6cpOpen() const { return m_ipv6cp.open(); }
    // The client asked to end the link (and was acknowledged), or our own Terminate was answered.
    bool finished() const { return m_finished; }
    bool clientUsesPfc() const { return m_clientPfc; }
    bool clientUsesAcfc() const { return m_clientAcfc; }
    std::uint16_t clientMru() const { return m_clientMru; }
    int echoesAnswered() const { return m_echoesAnswered; }
    int echoRepliesSeen() const { return m_echoRepliesSeen; }
    int framesDropped() const { return m_dropped; }
    const std::array<std::uint8_t, 8>& clientInterfaceId() const { return m_settings.clientInterfaceId; }

private:
    struct Option {
        std::uint8_t type;
        Bytes value;
    };
    struct Negotiation {
        std::uint16_t protocol = 0;
        bool active = false;       // we take part (started and not rejected)
        bool oursAcked = false;
        bool theirsAcked = false;
        std::uint8_t ourId = 0;
        unsigned sent = 0;
        unsigned naks = 0;
        std::uint64_t resendAt = 0;
        std::vector<Option> ours;  // what our next Configure-Request carries
        bool open() const { return active && oursAcked && theirsAcked; }
    };

    static bool decodeOptions(const std::uint8_t* p, std::size_t n, std::vector<Option>& out);
    static Bytes encodeOptions(const std::vector<Option>& options);
    void emit(std::uint16_t protocol, const Bytes& info);
    void control(std::uint16_t protocol, std::uint8_t code, std::uint8_t id, const Bytes& data);
    void sendRequest(Negotiation& n, std::uint64_t nowMs);
    void startNcps(std::uint64_t nowMs);
    void linkDown();
    Negotiation* negotiation(std::uint16_t protocol);

    void onControl(std::uint16_t protocol, const std::uint8_t* info, std::size_t length, std::uint64_t nowMs);
    void onConfigureRequest(Negotiation& n, std::uint8_t id, const std::vector<Option>& options, std::uint64_t nowMs);
    void judgeLcp(const Option& o, std::vector<Option>& nak, std::vector<Option>& reject);
    void judgeIpcp(const Option& o, std::vector<Option>& nak, std::vector<Option>& reject);
    void judgeIpv6cp(const Option& o, std::vector<Option>& nak, std::vector<Option>& reject);
    void onNakOrReject(Negotiation& n, std::uint8_t code, const std::vector<Option>& options, std::uint64_t nowMs);
    void protocolReject(std::uint16_t protocol, const std::uint8_t* info, std::size_t length);
    void log(const std::string& line) const;

    PppSettings m_settings;
    PppFaults m_faults;
    Sink m_sink;
    IpHandler m_ip;
    Log m_log;
    Negotiation m_lcp, m_ipcp, m_ipv6cp;
    std::uint8_t m_nextId = 0;
    bool m_clientPfc = false;
    bool m_clientAcfc = false;
    bool m_finished = false;
    bool m_terminating = false;
    std::uint64_t m_terminateAt = 0;
    std::uint16_t m_clientMru = 1500;
    int m_echoesAnswered = 0;
    int m_echoRepliesSeen = 0;
    int m_dropped = 0;
};

} // namespace orvgw
