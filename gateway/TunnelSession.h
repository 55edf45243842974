#pragma once
// One tunnel after its /myvpn reply: stream bytes in, PPP on the gateway's side, the built-in IP
// responder behind it, framed bytes out. No I/O of its own.

#include "GatewayPpp.h"
#include "IpResponder.h"
#include "TunnelFraming.h"
#include "WebPortal.h"

#include <cstdint>
#include <string>

namespace orvgw {

class TunnelSession {
public:
    TunnelSession(TunnelGrant grant, const Faults& faults, LogSink log);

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
    // The drop-tunnel fault fired: cut the connection without a goodbye.
    bool dropNow() const { return m_drop; }

private:
    void log(const std::string& line) const;

    TunnelGrant m_grant;
    LogSink m_log;
    TunnelFraming m_framing;
    std::string* m_out = nullptr;  // where the PPP sink writes during a call
    IpResponder m_responder;
    GatewayPpp m_ppp;
    std::uint64_t m_lastHeard = 0;
    std::uint64_t m_lastEcho = 0;
    int m_unansweredEchoes = 0;
    bool m_dropOnData = false;
    bool m_drop = false;
};

} // namespace orvgw
