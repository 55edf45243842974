#pragma once
// What orvgw serves, read from its XML configuration file (format in docs/orvgw.md).

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvgw {

struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct UserAccount {
    std::string name;
    std::string password;  // a salted hash ("$scrypt$...") or, in old configurations, plain; never logged
};

// One network-access resource and the connection parameters its tunnels get.
struct ResourceConfig {
    std::string name;     // e.g. "/Common/na_main"
    std::string caption;
    // IPv4 address pool: clients get first..last; the gateway's own end is gatewayAddress.
    std::array<std::uint8_t, 4> poolFirst{10, 10, 0, 2};
    std::array<std::uint8_t, 4> poolLast{10, 10, 0, 254};
    std::array<std::uint8_t, 4> gatewayAddress{10, 10, 0, 1};
    bool ipv4 = true;
    bool ipv6 = false;
    std::string ipv6Prefix;  // a /64 for global client addresses ("fd00:10::"); empty for link-local only
    bool splitTunnelling = false;
    std::string routes;        // "10.0.0.0/255.0.0.0 ..." (LAN0)
    std::string excludeRoutes; // ExcludeSubnets0
    std::string routes6;       // LAN6_0
    std::string dns;           // DNS0
    std::string dns6;          // DNS6_0
    std::string dnsSuffix;     // DNSSuffix0
    std::string dnsSplit;      // DNS_SPLIT0
    bool fastFraming = false;  // hdlc_framing=no
    unsigned keepAliveSeconds = 0;  // the gateway's LCP echo interval on an idle tunnel; 0 = none
    std::uint16_t mru = 1500;
    // EnforceStoneWall0 / EnforceRouteTable0: what the client is told to enforce.
    bool enforceStoneWall = false;
    bool enforceRouteTable = false;
};

// Faults committed on purpose, each to exercise one error path of the client.
struct Faults {
    bool refuseLogons = false;   // every logon POST fails as if the password were wrong
    bool dropLogon = false;      // the logon POST's connection is closed without a reply
    bool malformedXml = false;   // resource list and connection parameters are cut in half
    std::string stallPath;       // requests for this path get no reply at all
    bool rejectTunnel = false;   // /myvpn refuses every session as unknown
    bool dropTunnel = false;     // a tunnel's connection is cut when the first IP packet arrives
    bool stallTunnel = false;    // a tunnel's connection is read no further after its first IP packet
    bool ignoreEchoes = false;   // LCP Echo-Requests go unanswered
    bool rejectIpcp = false;     // IPCP is Protocol-Rejected
    bool silentPpp = false;      // PPP is never answered

    // Sets the fault of that name ("refuse-logons", ...); false for an unknown name.
    bool set(const std::string& name, const std::string& value = "yes");
    static const char* names();
};

// Where the tunnels' IP packets go.
struct IpSideConfig {
    bool tun = false;                   // a TUN device in the gateway's namespace, not the built-in responder
    std::string tunName = "orvgw%d";    // the kernel fills in %d
    bool forwarding = false;            // IPv4 and IPv6 forwarding on in the namespace while orvgw runs
    std::uint16_t tcpSinkPort = 9;      // the responder's TCP sink; 0: none
    std::uint16_t tcpSourcePort = 19;   // the responder's TCP source; 0: none
};

struct ListenAddress {
    std::string address;
    std::uint16_t port = 8443;
};

// What one gateway takes on at once, so that a flood of connections or handshakes cannot starve
// the tunnels it already carries. A connection over a limit is accepted and closed at once.
struct Limits {
    unsigned connections = 10000;        // open connections, tunnels included
    unsigned handshakes = 256;           // TLS handshakes in progress
    unsigned handshakeTimeoutSeconds = 10;  // from accepting to the end of the TLS handshake
    unsigned logonsPerSecond = 20;       // password checks; more get 503 (bursts up to this many)
};

struct GatewayConfig {
    // The first <listen> (the command line overrides it); further ones in moreListen.
    std::string listenAddress = "127.0.0.1";
    std::uint16_t listenPort = 8443;
    std::vector<ListenAddress> moreListen;
    Limits limits;
    // Not empty: the user and group the gateway runs as once its sockets and TUN device are set up.
    std::string runAsUser;
    std::string runAsGroup;
    // A request header not whole this long after the TLS handshake ends its connection, so that
    // clients sending a byte now and then cannot hold connections.
    unsigned headerTimeoutSeconds = 10;
    std::string certificateFile;  // both empty: a self-signed identity is made at start
    std::string keyFile;
    std::string caOutFile;        // where a made identity's CA is written for clients
    std::vector<std::string> serverNames{"localhost"};  // names of a made certificate
    std::string clientCaFile;     // not empty: every client presents a certificate issued by this CA
    bool prelogon = false;        // serve the token and check the signed client data
    std::vector<std::uint8_t> signingKey;  // 64 bytes; needed for prelogon
    unsigned sessionLifetimeSeconds = 3600;
    std::string sessionsFile;     // sessions kept here outlive a restart; empty: they do not
    std::vector<UserAccount> users;
    std::vector<ResourceConfig> resources;
    Faults faults;
    IpSideConfig ipSide;

    const ResourceConfig* resource(const std::string& name) const;
};

// Throws ConfigError with the reason.
GatewayConfig parseConfig(const std::string& xmlText);
GatewayConfig loadConfig(const std::string& path);

// Dotted quad or nullopt.
std::optional<std::array<std::uint8_t, 4>> parseIPv4(const std::string& text);

} // namespace orvgw
