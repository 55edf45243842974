#include "TunnelSession.h"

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

TunnelSession::TunnelSession(TunnelGrant grant, const Faults& faults, LogSink log)
    : m_grant(std::move(grant)), m_log(std::move(log)), m_framing(m_grant.fastFraming),
      m_ppp(
          settingsOf(m_grant),
          [this](const Bytes& orv) {
              if (m_out)
                  m_framing.encode(orv, *m_out);
          },
          [this](std::uint16_t protocol, const std::uint8_t* packet, std::size_t length) {
              if (m_dropOnData) {
                  this->log("fault: the tunnel is cut at its first IP packet");
                  m_drop = true;
                  return;
              }
              if (const auto reply = m_responder.answer(packet, length))
                  m_ppp.sendIp(protocol, reply->data(), reply->size());
          },
          [this](const std::string& line) { this->log(line); }, pppFaultsOf(faults)),
      m_dropOnData(faults.dropTunnel)
{
}

void TunnelSession::log(const std::string& line) const
{
    if (m_log)
        m_log(line);
}

void TunnelSession::start(std::uint64_t nowMs, std::string& out)
{
    m_out = &out;
    m_lastHeard = m_lastEcho = nowMs;
    m_ppp.start(nowMs);
    m_out = nullptr;
}

bool TunnelSession::feed(const std::uint8_t* data, std::size_t n, std::uint64_t nowMs, std::string& out)
{
    m_out = &out;
    m_lastHeard = nowMs;
    m_unansweredEchoes = 0;
    const bool framed = m_framing.feed(data, n, [&](const std::uint8_t* orv, std::size_t length) {
        m_ppp.receive(orv, length, nowMs);
    });
    m_out = nullptr;
    if (!framed)
        log("tunnel closed: " + m_framing.error());
    return framed && !m_ppp.finished() && !m_drop;
}

bool TunnelSession::tick(std::uint64_t nowMs, std::string& out)
{
    m_out = &out;
    bool alive = m_ppp.tick(nowMs);
    const unsigned keepAlive = m_grant.resource->keepAliveSeconds;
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
