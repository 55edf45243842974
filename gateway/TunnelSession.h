#pragma once
// One tunnel after its /myvpn reply: stream bytes in, PPP on the gateway's side, the built-in IP
// responder or the network (a TUN device) behind it, framed bytes out. No I/O of its own.

#include "GatewayPpp.h"
#include "IpResponder.h"
#include "TunnelFraming.h"
#include "WebPortal.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace orvgw {

class TunnelSession {
public:
    // Where the client's IP packets go instead of the built-in responder.
    using PacketSink = std::function<void(const std::uint8_t* packet, std::size_t length)>;

    // With a network, only packets from the client's own addresses are passed on; the others are
    // dropped and counted.
    TunnelSession(TunnelGrant grant, const Faults& faults, LogSink log, PacketSink network = {},
                  TcpPorts ports = {});

    // A packet from the network to the client, appended to out; false when its control protocol
    // is not open.
    bool deliver(const std::uint8_t* packet, std::size_t length, std::string& out);

    // Bytes from the client; replies are appended to out. False when the tunnel must close.
    bool feed(const std::uint8_t* data, std::size_t n, std::uint64_t nowMs, std::string& out);
    // Timers (retransmission, keep-alive); false when the tunnel must close once out is sent.
    bool tick(std::uint64_t nowMs, std::string& out);
    // Ends the link from the gateway's side (logout, expiry, shutdown).
    void terminate(std::uint64_t nowMs, std::string& out);
    void start(std::uint64_t nowMs, std::string& out);

    const TunnelGrant& grant() const { return m_grant; }
    const GatewayPpp& ppp() const { return m_ppp; }
    const IpResponder& responder() const { return m_responder; }
    // Packets from the client with a source address not its own.
    int spoofed() const { return m_spoofed; }
    // The drop-tunnel fault fired: cut the connection without a goodbye.
    bool dropNow() const { return m_drop; }
    // The stall-tunnel fault fired: read nothing more from the connection.
    bool stalled() const { return m_stalled; }

private:
    void log(const std::string& line) const;
    void fromClient(std::uint16_t protocol, const std::uint8_t* packet, std::size_t length);
    bool fromClientAddress(std::uint16_t protocol, const std::uint8_t* packet, std::size_t length) const;

    TunnelGrant m_grant;
    LogSink m_log;
    TunnelFraming m_framing;
    std::string* m_out = nullptr;  // where the PPP sink writes during a call
    IpResponder m_responder;
    PacketSink m_network;
    std::array<std::uint8_t, 16> m_linkLocal{};  // the client's IPv6 addresses
    std::array<std::uint8_t, 16> m_global{};
    bool m_hasGlobal = false;
    int m_spoofed = 0;
    GatewayPpp m_ppp;
    std::uint64_t m_lastHeard = 0;
    std::uint64_t m_lastEcho = 0;
    int m_unansweredEchoes = 0;
    bool m_dropOnData = false;
    bool m_drop = false;
    bool m_stallOnData = false;
    bool m_stalled = false;
};

} // namespace orvgw
