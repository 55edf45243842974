#pragma once
// Watches the machine's links, addresses and routes through a route netlink socket subscribed to
// their change groups, so the tunnel's loop learns of a network change when it happens instead of
// guessing it from a silent link.
//
// Contract:
// - fd() is non-blocking and readable whenever changes are waiting; the loop calls drain(), which
//   reads everything queued and says what kind of thing changed. It never blocks.
// - A lost notification (the socket's queue overflowed) is reported as `overflow` with every kind
//   set: the caller must then look at the state afresh rather than trust the events.
// - pathTo() asks the kernel which path a packet to an address would take now, with a firewall
//   mark, as the marked outer connections are routed. Both work in the calling thread's network
//   namespace (the one the watch was made in, for fd()).

#include "Netlink.h"

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace host {

struct NetworkChanges {
    bool links = false;
    bool addresses = false;
    bool routes = false;
    bool rules = false;
    bool overflow = false;
    // Tables of routes that were deleted (RTM_DELROUTE), and the interface indexes of links
    // whose state changed.
    std::set<std::uint32_t> deletedFromTables;
    std::set<int> changedLinks;

    bool any() const { return links || addresses || routes || rules || overflow; }
};

// An IPv4 or IPv6 address as the kernel hands it: family and bytes.
struct IpAddress {
    int family = 0; // AF_INET, AF_INET6; 0: none
    std::uint8_t bytes[16] = {};

    static std::optional<IpAddress> fromSockaddr(const sockaddr_storage& address);
    bool empty() const { return family == 0; }
    std::string text() const;
    bool operator==(const IpAddress& other) const;
};

// The path the kernel picks for a destination: the output link, the source address it would use
// and the next hop (empty when the destination is on the link).
struct RoutePath {
    int ifIndex = 0;
    IpAddress source;
    IpAddress via;
    std::string text() const;
};

class NetworkWatch {
public:
    // Throws NetworkError when the socket cannot be made or subscribed.
    NetworkWatch();
    ~NetworkWatch();
    NetworkWatch(const NetworkWatch&) = delete;
    NetworkWatch& operator=(const NetworkWatch&) = delete;

    int fd() const noexcept { return m_fd; }
    NetworkChanges drain();

    // The path to `destination` for packets carrying `mark` (0: no mark); nullopt when there is no
    // route (unreachable, or a link gone). Throws NetworkError when the kernel cannot be asked.
    static std::optional<RoutePath> pathTo(const IpAddress& destination, std::uint32_t mark);
    // Whether the address is one of this machine's now (a socket could be bound to it).
    static bool isLocalAddress(const IpAddress& address);
    // Whether a link is administratively up and has its carrier.
    static bool linkRunning(int ifIndex);

private:
    int m_fd = -1;
};

} // namespace host
