#pragma once
// The IP side of the gateway without a TUN device: answers ICMP echo, ICMPv6 echo and UDP echo
// (port 7) sent through the tunnel, to any unicast destination, and runs a minimal TCP endpoint
// for throughput probes: a sink that discards what it gets and a source that sends a chargen
// pattern. Everything else is counted and dropped.

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace orvgw {

struct IpDatagram;

struct TcpPorts {
    std::uint16_t sink = 9;     // discards; 0: none
    std::uint16_t source = 19;  // sends the chargen pattern until the client closes; 0: none
};

class IpResponder {
public:
    static constexpr std::uint16_t kEchoPort = 7;
    // Per tunnel; a SYN beyond this is refused with a reset.
    static constexpr std::size_t kMaxTcpConnections = 16;
    // The window the sink offers and the most the source keeps unacknowledged.
    static constexpr std::uint32_t kTcpWindow = 65535;

    using Emit = std::function<void(const std::uint8_t* packet, std::size_t length)>;

    explicit IpResponder(TcpPorts ports = {});

    // Handles one IP packet (IPv4 or IPv6 by its version nibble); the packets it causes, if any,
    // go to emit in order.
    void respond(const std::uint8_t* packet, std::size_t length, const Emit& emit);

    // The echo reply to one packet (ICMP, ICMPv6, UDP), or nullopt; no TCP.
    std::optional<std::vector<std::uint8_t>> answer(const std::uint8_t* packet, std::size_t length);

    int answered() const { return m_answered; }
    int ignored() const { return m_ignored; }
    std::uint64_t tcpBytesReceived() const { return m_tcpReceived; }
    std::uint64_t tcpBytesSent() const { return m_tcpSent; }
    std::size_t tcpConnections() const { return m_connections.size(); }
    // The next connection's initial sequence number (random otherwise).
    void setInitialSequence(std::uint32_t iss) { m_nextIss = iss; }

    // The byte at offset n of what the TCP source sends: lines of 72 printable characters,
    // each starting one character further along, ended by CR LF.
    static std::uint8_t chargenByte(std::uint64_t n);

private:
    struct TcpKey {
        std::uint8_t version;
        std::array<std::uint8_t, 16> client, local;
        std::uint16_t clientPort, localPort;
        auto operator<=>(const TcpKey&) const = default;
    };
    struct TcpConnection {
        bool source = false;
        bool established = false;
        bool peerFin = false;
        bool finSent = false;
        std::uint32_t iss = 0, irs = 0;
        std::uint32_t sndUna = 0, sndNxt = 0, rcvNxt = 0;
        std::uint32_t sndWnd = 0;
        std::uint16_t mss = 536;
        std::uint64_t sent = 0;  // payload bytes sent, the chargen offset
    };

    std::optional<std::vector<std::uint8_t>> answer4(const std::uint8_t* packet, std::size_t length);
    std::optional<std::vector<std::uint8_t>> answer6(const std::uint8_t* packet, std::size_t length);
    bool tcp(const IpDatagram& d, const Emit& emit);
    void sendSegment(const TcpKey& key, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack,
                     const std::uint8_t* data, std::size_t length, std::uint16_t mssOption, const Emit& emit) const;
    void fillWindow(const TcpKey& key, TcpConnection& c, const Emit& emit);

    TcpPorts m_ports;
    int m_answered = 0;
    int m_ignored = 0;
    std::uint64_t m_tcpReceived = 0;
    std::uint64_t m_tcpSent = 0;
    std::uint32_t m_nextIss;
    std::map<TcpKey, TcpConnection> m_connections;
};

// The Internet checksum (RFC 1071) over the bytes, continuing from sum.
std::uint16_t internetChecksum(const std::uint8_t* data, std::size_t length, std::uint32_t sum = 0);

} // namespace orvgw
