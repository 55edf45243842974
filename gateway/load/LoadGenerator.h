#pragma once
// orvload's engine: N clients, each the whole plug-in (VpnPlugInImpl over a recording channel,
// as a host drives it, no TUN), connect to a gateway and then keep ICMP echoes flowing through
// every tunnel.
//
// Connect blocks (logon, tunnel handshake, PPP), so a small pool of connect threads runs them;
// every tunnel that is up is handed to one event loop (epoll on the outer sockets) that sends the
// pings through Encapsulate and feeds what arrives through Decapsulate. N tunnels cost two
// threads plus the pool, never a thread each.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orvload {

struct LoadOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 8443;
    std::string caFile;          // trusts the gateway's CA besides the system store
    std::string settingsFile;    // the plug-in's saved-session store (made when missing)
    std::string user = "alice";
    std::string password;
    // A client certificate (PEM, intermediates may follow the leaf) and its key, presented on
    // every connection, for a gateway that requires one; empty: none.
    std::string clientCertificateFile;
    std::string clientKeyFile;
    unsigned clients = 10;
    unsigned connectThreads = 8; // connects in flight at once
    unsigned pings = 5;          // echoes per tunnel, one outstanding at a time
    unsigned pingIntervalMs = 1000;
    unsigned pingTimeoutMs = 5000;
    std::string pingTarget = "10.10.0.1";  // IPv4 address behind the gateway that answers echoes
    // After the echoes, the first tunnel downloads from the target's TCP source (the gateway's
    // responder sends the chargen pattern there) for this long; 0: no download.
    unsigned tcpDownloadMs = 0;
    std::uint16_t tcpSourcePort = 19;
    bool disconnectAtEnd = true;
};

struct LoadReport {
    unsigned attempted = 0;
    unsigned connected = 0;
    unsigned connectFailures = 0;
    unsigned tunnelsLost = 0;    // up once, closed by the gateway before the end
    unsigned tunnelsHeld = 0;    // up at the end of the ping phase
    unsigned peakTunnels = 0;
    double connectPhaseSeconds = 0;  // first connect started to last connect finished
    double sessionsPerSecond = 0;
    std::vector<double> connectMs;   // logon to PPP up, one per connected client, sorted
    std::uint64_t pingsSent = 0;
    std::uint64_t pingsAnswered = 0;
    std::uint64_t pingsLost = 0;     // unanswered within the time-out, or their tunnel went
    std::uint64_t badReplies = 0;    // packets out of a tunnel that were not our echo's reply
    std::vector<double> roundTripMs; // one per answered ping, sorted
    bool tcpConnected = false;       // the download's connection was accepted
    std::uint64_t tcpBytes = 0;      // bytes received in order
    std::uint64_t tcpWrongBytes = 0; // of those, bytes that were not the chargen pattern
    double tcpSeconds = 0;           // from the accepted connection to the last byte counted
    std::vector<std::string> failures;  // the first few reasons, for the report

    // Text for people, one figure a line.
    std::string text() const;
};

// Percentile (0..100) of sorted values; 0 when empty.
double percentile(const std::vector<double>& sorted, double p);

// Installs the plug-in's Linux platform services for these options; once per process.
void installPlatform(const LoadOptions& options);

// Runs the whole load once and reports. progress, when given, gets a line now and then.
LoadReport runLoad(const LoadOptions& options, const std::function<void(const std::string&)>& progress = {});

} // namespace orvload
