/*
 * Runs one tunnel. Client bytes pass through the framing into GatewayPpp, whose IP packets go
 * either to the built-in responder or, after a source-address check, to the network sink. Frames
 * that PPP emits are encoded into whatever string m_out points at. So every public entry point
 * sets m_out to the caller's buffer around its PPP calls and clears it after, and frames emitted
 * outside such a call are dropped. tick adds a keep-alive that sends echo requests after
 * keepAliveSeconds of silence and ends the tunnel once three have gone unanswered.
 */
#include "TunnelSession.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace orvgw {

namespace {

PppSettings settingsOf(const TunnelGrant& g)
{
    PppSettings s;
    s.mru = g.resource->mru;
    s.gatewayAddress = g.resource->gatewayAddress;
    s.clientAddress = g.clientAddress;
    s.ipv6 = g.ipv6;
    s.gatewayInterfaceId = g.gatewayInterfaceId;
    s.clientInterfaceId = g.clientInterfaceId;
    return s;
}

PppFaults pppFaultsOf(const Faults& f)
{
    PppFaults p;
    p.ignoreEchoes = f.ignoreEchoes;
    p.rejectIpcp = f.rejectIpcp;
    p.silent = f.silentPpp;
    return p;
}

} // namespace

// m_framing reads m_grant, which is declared and so initialised before it. The callbacks capture
// this and write only while m_out is set.
TunnelSession::TunnelSession(TunnelGrant grant, const Faults& faults, LogSink log, PacketSink network, TcpPorts ports)
    : m_grant(std::move(grant)), m_log(std::move(log)), m_framing(m_grant.fastFraming), m_responder(ports),
      m_network(std::move(network)),
      m_ppp(
          settingsOf(m_grant),
          [this](const Bytes& orv) {
              if (m_out)
                  m_framing.encode(orv, *m_out);
          },
          [this](std::uint16_t protocol, const std::uint8_t* packet, std::size_t length) {
              fromClient(protocol, packet, length);
          },
          [this](const std::string& line) { this->log(line); }, pppFaultsOf(faults)),
      m_dropOnData(faults.dropTunnel), m_stallOnData(faults.stallTunnel)
{
    // Builds fe80::/64 followed by the client's 8-byte interface identifier in bytes 8..15; bytes
    // 2..7 stay zero from value-initialisation.
    m_linkLocal[0] = 0xFE;
    m_linkLocal[1] = 0x80;
    std::copy(m_grant.clientInterfaceId.begin(), m_grant.clientInterfaceId.end(), m_linkLocal.begin() + 8);
    // m_hasGlobal stays false when the grant has no IPv6 text or it does not parse, and then
    // m_global is never compared.
    m_hasGlobal = !m_grant.clientIPv6.empty() && inet_pton(AF_INET6, m_grant.clientIPv6.c_str(), m_global.data()) == 1;
}

void TunnelSession::fromClient(std::uint16_t protocol, const std::uint8_t* packet, std::size_t length)
{
    // Drop fault: the packet is discarded, and m_drop makes the current feed return false.
    if (m_dropOnData) {
        log("fault: the tunnel is cut at its first IP packet");
        m_drop = true;
        return;
    }
    // Stall fault only raises the flag; this packet is still handled normally.
    if (m_stallOnData && !m_stalled) {
        log("fault: the tunnel is read no further after its first IP packet");
        m_stalled = true;
    }
    // Without a network the responder answers, and its replies go back through PPP under the
    // request's protocol number.
    if (!m_network) {
        m_responder.respond(packet, length, [this, protocol](const std::uint8_t* reply, std::size_t n) {
            m_ppp.sendIp(protocol, reply, n);
        });
        return;
    }
    if (!fromClientAddress(protocol, packet, length)) {
        // Only the first spoofed packet is logged; later ones only raise the count.
        if (m_spoofed++ == 0)
            log("dropped a packet from a source address that is not the client's (further ones are only counted)");
        return;
    }
    m_network(packet, length);
}

bool TunnelSession::fromClientAddress(std::uint16_t protocol, const std::uint8_t* packet, std::size_t length) const
{
    // IPv4 needs at least a 20-byte header, version 4, and a source address (bytes 12..15) equal
    // to the granted client address.
    if (protocol == ppp::kIpv4)
        return length >= 20 && (packet[0] >> 4) == 4 &&
               std::equal(m_grant.clientAddress.begin(), m_grant.clientAddress.end(), packet + 12);
    // IPv6 needs the source at bytes 8..23 to be the link-local address or, when granted, the
    // global one. Any other protocol, or a short or mislabelled packet, is refused.
    if (protocol == ppp::kIpv6 && length >= 40 && (packet[0] >> 4) == 6)
        return std::memcmp(packet + 8, m_linkLocal.data(), 16) == 0 ||
               (m_hasGlobal && std::memcmp(packet + 8, m_global.data(), 16) == 0);
    return false;
}

bool TunnelSession::deliver(const std::uint8_t* packet, std::size_t length, std::string& out)
{
    // The version nibble picks the PPP protocol; an empty packet or any other version is refused
    // before PPP is touched.
    if (length < 1 || ((packet[0] >> 4) != 4 && (packet[0] >> 4) != 6))
        return false;
    m_out = &out;
    const bool sent = m_ppp.sendIp((packet[0] >> 4) == 4 ? ppp::kIpv4 : ppp::kIpv6, packet, length);
    m_out = nullptr;
    return sent;
}

void TunnelSession::log(const std::string& line) const
{
    if (m_log)
        m_log(line);
}

void TunnelSession::start(std::uint64_t nowMs, std::string& out)
{
    m_out = &out;
    // Both times start now, so the first keep-alive waits a full interval.
    m_lastHeard = m_lastEcho = nowMs;
    m_ppp.start(nowMs);
    m_out = nullptr;
}

bool TunnelSession::feed(const std::uint8_t* data, std::size_t n, std::uint64_t nowMs, std::string& out)
{
    m_out = &out;
    m_lastHeard = nowMs;
    // Any bytes from the client count as an answer and reset the echo count.
    m_unansweredEchoes = 0;
    const bool framed = m_framing.feed(data, n, [&](const std::uint8_t* orv, std::size_t length) {
        m_ppp.receive(orv, length, nowMs);
    });
    m_out = nullptr;
    // Only a framing failure is logged here; PPP finishing or the drop fault also end the tunnel.
    if (!framed)
        log("tunnel closed: " + m_framing.error());
    return framed && !m_ppp.finished() && !m_drop;
}

bool TunnelSession::tick(std::uint64_t nowMs, std::string& out)
{
    m_out = &out;
    bool alive = m_ppp.tick(nowMs);
    const unsigned keepAlive = m_grant.resource->keepAliveSeconds;
    // Both gaps must reach the interval, so echoes go at most once an interval. Example:
    // keepAliveSeconds 30 and nothing heard since 0 gives echoes at 30000, 60000 and 90000 ms; at
    // 120000 the count is 3 and the tunnel closes.
    if (alive && keepAlive > 0 && m_ppp.lcpOpen() && nowMs - m_lastHeard >= keepAlive * 1000ull &&
        nowMs - m_lastEcho >= keepAlive * 1000ull) {
        if (m_unansweredEchoes >= 3) {
            log("tunnel closed: the client answered no echo");
            alive = false;
        } else {
            m_ppp.sendEchoRequest();
            ++m_unansweredEchoes;
            m_lastEcho = nowMs;
        }
    }
    m_out = nullptr;
    return alive;
}

void TunnelSession::terminate(std::uint64_t nowMs, std::string& out)
{
    m_out = &out;
    m_ppp.terminate(nowMs);
    m_out = nullptr;
}

} // namespace orvgw
