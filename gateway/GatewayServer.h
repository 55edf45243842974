#pragma once
// orvgw's server: one epoll loop with non-blocking sockets and non-blocking OpenSSL serves the
// web side and every tunnel; no thread per connection. Password checks, a hash each, run on one
// thread beside it. The tunnels' IP packets go to the built-in responder, or to one TUN device
// whose descriptor is in the same epoll set.

#include "GatewayConfig.h"
#include "GatewayPpp.h"
#include "PasswordWorker.h"
#include "TlsIdentity.h"
#include "TunIpSide.h"
#include "TunnelAddressIndex.h"
#include "WebPortal.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvgw {

struct ServerOptions {
    MilliClock clock;            // empty: steady clock
    LogSink log;                 // empty: no log
    unsigned idleWebTimeoutMs = 30000;  // a web connection that sends nothing for this long is closed
};

class GatewayServer {
public:
    GatewayServer(const GatewayConfig& config, SslContextPtr tls, ServerOptions options = {});
    ~GatewayServer();
    GatewayServer(const GatewayServer&) = delete;
    GatewayServer& operator=(const GatewayServer&) = delete;

    // Binds and listens on every configured address (throws std::runtime_error); the ports are
    // known afterwards, the first address's first.
    void listen();
    std::uint16_t port() const { return m_ports.empty() ? 0 : m_ports.front(); }
    const std::vector<std::uint16_t>& ports() const { return m_ports; }
    // Serves until stop(); on the calling thread.
    void run();
    // From any thread, also before run().
    void stop();
    // Logs one status line (sessions, tunnels, connections, bytes) from the loop; safe in a signal
    // handler.
    void requestStatus();

    // Counters, readable from any thread.
    int openTunnels() const { return m_openTunnels.load(); }
    int webRequests() const { return m_webRequests.load(); }
    // Packets from clients with a source address not their own, dropped (TUN side only).
    int spoofedPackets() const { return m_spoofed.load(); }
    // Packets from the TUN device that went to no tunnel, or to one that could not take them.
    int undeliverablePackets() const { return m_undeliverable.load(); }
    // The TUN device's name; empty with the built-in responder.
    std::string tunName() const;

private:
    struct Connection;

    void acceptAll(int listener);
    // Over a configured limit: the connection is closed at once, with one line for the episode.
    bool overLimit();
    void logStatus();
    // Out of descriptors or memory: the listener leaves the epoll set for a moment instead of
    // waking the loop at once with the same failure. One line for the episode when it starts,
    // one when accepting works again.
    void pauseAccepting(int error);
    void resumeAccepting();
    void endRefusals();
    void onEvent(Connection& c, std::uint32_t events);
    void pump(Connection& c);
    void dispatch(Connection& c, const char* data, std::size_t n);
    void handleRequest(Connection& c);
    // A password check came back: its logon's reply goes out, if the connection is still there.
    void finishLogon(PasswordWorker::Result& result);
    void flush(Connection& c);
    void updateInterest(Connection& c);
    void close(std::uint64_t id);
    void tick();
    void readTun();
    void toTun(const std::uint8_t* packet, std::size_t length);
    // The client addresses of a tunnel, as the keys of m_byAddress.
    static std::vector<std::string> addressKeys(const TunnelGrant& grant);
    std::uint64_t now() const { return m_clock(); }
    void log(const std::string& line) const;
    // Says why a handshake that needed a client certificate failed, when that was the reason.
    void logRefusedClient(SSL* ssl) const;

    const GatewayConfig& m_config;
    SslContextPtr m_tls;
    ServerOptions m_options;
    MilliClock m_clock;
    WebPortal m_portal;
    int m_epoll = -1;
    std::vector<int> m_listeners;
    std::vector<std::uint16_t> m_ports;
    int m_wake = -1;
    std::unique_ptr<TunIpSide> m_tun;
    std::unique_ptr<PasswordWorker> m_passwords;
    std::uint64_t m_nextId = 3;  // 0 is the listener, 1 the wake-up, 2 the TUN device
    // The tunnel owning each client address, for packets from the TUN device.
    TunnelAddressIndex m_byAddress;
    std::map<std::uint64_t, std::unique_ptr<Connection>> m_connections;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_statusWanted{false};
    int m_handshakes = 0;               // connections in the TLS handshake
    unsigned m_limitRefusals = 0;       // connections refused over a limit in this episode
    std::uint64_t m_refusedTotal = 0;
    std::uint64_t m_bytesIn = 0, m_bytesOut = 0;  // over TLS, all connections
    std::atomic<int> m_openTunnels{0};
    std::atomic<int> m_webRequests{0};
    std::atomic<int> m_spoofed{0};
    std::atomic<int> m_undeliverable{0};
    std::uint64_t m_lastTick = 0;
    bool m_acceptPaused = false;       // the listener is out of the epoll set
    std::uint64_t m_acceptResumeAt = 0;
    unsigned m_refusedAccepts = 0;     // accept tries refused in this episode; 0: none
};

} // namespace orvgw
