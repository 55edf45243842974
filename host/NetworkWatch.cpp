/*
 * Reads the kernel's route netlink traffic in two ways. A long-lived subscribed socket is emptied
 * by drain() into a NetworkChanges summary. pathTo() opens a short-lived socket for each lookup,
 * sends one RTM_GETROUTE request and parses the answer. IpAddress and RoutePath carry the kernel's
 * raw family and bytes to the caller and print them for logs. isLocalAddress and linkRunning
 * answer with ordinary sockets, through a bind test and an interface-flags ioctl. The static
 * members keep no state, so only drain and the constructor and destructor use m_fd.
 */
#include "NetworkWatch.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace host {

namespace {

// NLMSG_OK, without the macro's comparison of signed and unsigned lengths.
bool messageFits(const nlmsghdr* header, int length)
{
    // The walk stops unless a whole header remains and the header's stated length neither
    // undercuts the header nor runs past the bytes left; e.g. with 20 bytes left and nlmsg_len 36,
    // the walk stops.
    return length >= static_cast<int>(sizeof(nlmsghdr)) && header->nlmsg_len >= sizeof(nlmsghdr) &&
           header->nlmsg_len <= static_cast<unsigned>(length);
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Closes the descriptor on every way out of the lookups below, throws included.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Gives the byte count of an address for each family. Any other family gives 0, which callers
// treat as no address.
std::size_t addressLength(int family) { return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0; }

IpAddress fromAttribute(int family, const rtattr* attribute)
{
    IpAddress out;
    const std::size_t length = addressLength(family);
    // An attribute that is too short, or has an unknown family, leaves the result empty (family 0)
    // rather than reading past the payload.
    if (length != 0 && RTA_PAYLOAD(attribute) >= length) {
        out.family = family;
        std::memcpy(out.bytes, RTA_DATA(attribute), length);
    }
    return out;
}

void addAttribute(nlmsghdr* header, std::size_t capacity, unsigned short type, const void* data, std::size_t length)
{
    // Attributes follow the message at its aligned length. E.g. nlmsg_len 28 (a 16-byte header and
    // a 12-byte rtmsg) puts RTA_DST at 28, and an IPv4 destination grows nlmsg_len by RTA_SPACE(4)
    // = 8, to 36.
    const std::size_t at = NLMSG_ALIGN(header->nlmsg_len);
    if (at + RTA_SPACE(length) > capacity)
        throw NetworkError("a route request does not fit its buffer");
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(header) + at);
    attribute->rta_type = type;
    attribute->rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
    std::memcpy(RTA_DATA(attribute), data, length);
    header->nlmsg_len = static_cast<std::uint32_t>(at + RTA_SPACE(length));
}

std::uint32_t tableOf(const rtmsg* route, int length)
{
    // rtm_table holds only 8 bits, so a table above 255 is known only from RTA_TABLE, which
    // overrides it when present.
    std::uint32_t table = route->rtm_table;
    for (const rtattr* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length))
        if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(std::uint32_t))
            std::memcpy(&table, RTA_DATA(a), sizeof table);
    return table;
}

} // namespace

std::optional<IpAddress> IpAddress::fromSockaddr(const sockaddr_storage& address)
{
    IpAddress out;
    if (address.ss_family == AF_INET) {
        const auto& four = reinterpret_cast<const sockaddr_in&>(address);
        out.family = AF_INET;
        std::memcpy(out.bytes, &four.sin_addr, 4);
        return out;
    }
    if (address.ss_family == AF_INET6) {
        const auto& six = reinterpret_cast<const sockaddr_in6&>(address);
        // A v4-mapped address is the IPv4 address a dual-stack socket talks to.
        if (IN6_IS_ADDR_V4MAPPED(&six.sin6_addr)) {
            out.family = AF_INET;
            // A ::ffff:a.b.c.d address carries the IPv4 address in the last 4 of its 16 bytes.
            std::memcpy(out.bytes, six.sin6_addr.s6_addr + 12, 4);
        } else {
            out.family = AF_INET6;
            std::memcpy(out.bytes, &six.sin6_addr, 16);
        }
        return out;
    }
    return std::nullopt;
}

std::string IpAddress::text() const
{
    if (family == 0)
        return "none";
    char buffer[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(family, bytes, buffer, sizeof buffer);
    return buffer;
}

bool IpAddress::operator==(const IpAddress& other) const
{
    // Only the family's bytes are compared, so two empty addresses are equal, since length 0
    // compares nothing.
    return family == other.family && std::memcmp(bytes, other.bytes, addressLength(family)) == 0;
}

std::string RoutePath::text() const
{
    char name[IF_NAMESIZE] = {};
    // An index that has no name now, for a link that is gone, prints as e.g. "link 7".
    std::string link = ::if_indextoname(static_cast<unsigned>(ifIndex), name) ? std::string(name)
                                                                             : "link " + std::to_string(ifIndex);
    std::string out = "dev " + link + " src " + source.text();
    if (!via.empty())
        out += " via " + via.text();
    return out;
}

NetworkWatch::NetworkWatch()
{
    // The socket is non-blocking so that drain() can read until EAGAIN without waiting.
    m_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (m_fd < 0)
        throw NetworkError(errnoText("cannot open a route netlink socket to watch the network"));
    // Room for the burst a link going down causes (every route over it is deleted at once).
    const int size = 1 << 20;
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // These bits subscribe to link changes, IPv4 and IPv6 address and route changes, and IPv4 rule
    // changes; bind joins the groups.
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE
                      | RTMGRP_IPV4_RULE;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // errno goes into the message before close runs, since close could change it.
        const std::string why = errnoText("cannot subscribe to the network's changes");
        ::close(m_fd);
        m_fd = -1;
        throw NetworkError(why);
    }
    // IPv6 rules have a group number above the 32 of nl_groups.
    const int sixRules = RTNLGRP_IPV6_RULE;
    ::setsockopt(m_fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &sixRules, sizeof sixRules);
}

NetworkWatch::~NetworkWatch()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

NetworkChanges NetworkWatch::drain()
{
    NetworkChanges changes;
    // 32 KiB holds one datagram of several messages, and the alignment lets the headers be read in
    // place.
    alignas(nlmsghdr) std::array<char, 32768> buffer{};
    for (;;) {
        const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == ENOBUFS) {
                // Events were lost: everything may have changed.
                changes.overflow = changes.links = changes.addresses = changes.routes = changes.rules = true;
                // Reading goes on after an overflow, so the queue is still emptied before
                // returning.
                continue;
            }
            break; // EAGAIN: all read
        }
        if (n == 0)
            break;
        // length shrinks as NLMSG_NEXT steps over each message. messageFits ends the walk at the
        // datagram's end or at a truncated message.
        int length = static_cast<int>(n);
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); messageFits(header, length);
             header = NLMSG_NEXT(header, length)) {
            switch (header->nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK:
                changes.links = true;
                // The index is read only when the message is long enough to hold an ifinfomsg.
                if (header->nlmsg_len >= NLMSG_LENGTH(sizeof(ifinfomsg)))
                    changes.changedLinks.insert(static_cast<const ifinfomsg*>(NLMSG_DATA(header))->ifi_index);
                break;
            case RTM_NEWADDR:
            case RTM_DELADDR:
                changes.addresses = true;
                break;
            case RTM_NEWROUTE:
            case RTM_DELROUTE:
                changes.routes = true;
                // Only deletions record their table. The attributes start after the rtmsg, so
                // their length is nlmsg_len minus NLMSG_LENGTH(sizeof(rtmsg)).
                if (header->nlmsg_type == RTM_DELROUTE && header->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) {
                    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(header));
                    changes.deletedFromTables.insert(
                        tableOf(route, static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg)))));
                }
                break;
            case RTM_NEWRULE:
            case RTM_DELRULE:
                changes.rules = true;
                break;
            default:
                break;
            }
        }
    }
    return changes;
}

std::optional<RoutePath> NetworkWatch::pathTo(const IpAddress& destination, std::uint32_t mark)
{
    if (destination.empty())
        return std::nullopt;
    // A fresh socket for each lookup keeps its answer apart from the watch's event stream, and
    // needs no member, so the method is static.
    Descriptor sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (sock.get() < 0)
        throw NetworkError(errnoText("cannot open a route netlink socket"));
    // A kernel that never answers must not hold the loop.
    timeval limit{2, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

    alignas(nlmsghdr) std::array<char, 512> request{};
    auto* header = reinterpret_cast<nlmsghdr*>(request.data());
    header->nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    header->nlmsg_type = RTM_GETROUTE;
    header->nlmsg_flags = NLM_F_REQUEST;
    // Sequence 1 marks the answer; replies with any other sequence are skipped below.
    header->nlmsg_seq = 1;
    auto* route = static_cast<rtmsg*>(NLMSG_DATA(header));
    route->rtm_family = static_cast<unsigned char>(destination.family);
    // A full-length prefix (32 or 128 bits) asks for the route of this one address.
    route->rtm_dst_len = static_cast<unsigned char>(addressLength(destination.family) * 8);
    addAttribute(header, request.size(), RTA_DST, destination.bytes, addressLength(destination.family));
    // RTA_MARK lets the lookup match rules that select by firewall mark.
    if (mark != 0)
        addAttribute(header, request.size(), RTA_MARK, &mark, sizeof mark);
    // A zeroed sockaddr_nl (nl_pid 0) addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.get(), request.data(), header->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel)
        < 0)
        throw NetworkError(errnoText("cannot ask for the route to " + destination.text()));

    alignas(nlmsghdr) std::array<char, 8192> answer{};
    for (;;) {
        const ssize_t n = ::recv(sock.get(), answer.data(), answer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A timeout after the 2-second limit also lands here, so a silent kernel ends in
        // NetworkError.
        if (n <= 0)
            throw NetworkError(errnoText("no answer to the route lookup for " + destination.text()));
        int length = static_cast<int>(n);
        for (auto* reply = reinterpret_cast<nlmsghdr*>(answer.data()); messageFits(reply, length);
             reply = NLMSG_NEXT(reply, length)) {
            if (reply->nlmsg_seq != 1)
                continue;
            if (reply->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
                // The kernel sends a negative errno; a code of 0 is an acknowledgement, not a
                // failure.
                const int code = -error->error;
                if (code == 0)
                    continue;
                // No route, an unreachable or prohibit route, a link without its address.
                if (code == ENETUNREACH || code == EHOSTUNREACH || code == EACCES || code == EINVAL
                    || code == ENETDOWN || code == EPERM || code == EADDRNOTAVAIL)
                    return std::nullopt;
                // errno is set so that errnoText names the kernel's code.
                errno = code;
                throw NetworkError(errnoText("the route lookup for " + destination.text() + " failed"));
            }
            if (reply->nlmsg_type != RTM_NEWROUTE || reply->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
                continue;
            const auto* found = static_cast<const rtmsg*>(NLMSG_DATA(reply));
            // Any route type other than unicast or local counts as no path.
            if (found->rtm_type != RTN_UNICAST && found->rtm_type != RTN_LOCAL)
                return std::nullopt;
            RoutePath path;
            // The route's attribute bytes are nlmsg_len minus the header and the rtmsg.
            int attributes = static_cast<int>(reply->nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg)));
            for (const rtattr* a = RTM_RTA(found); RTA_OK(a, attributes); a = RTA_NEXT(a, attributes)) {
                // When an attribute is absent, its field stays empty or 0; e.g. there is no
                // RTA_GATEWAY when the destination is on the link.
                if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int))
                    std::memcpy(&path.ifIndex, RTA_DATA(a), sizeof(int));
                else if (a->rta_type == RTA_PREFSRC)
                    path.source = fromAttribute(found->rtm_family, a);
                else if (a->rta_type == RTA_GATEWAY)
                    path.via = fromAttribute(found->rtm_family, a);
            }
            return path;
        }
    }
}

bool NetworkWatch::isLocalAddress(const IpAddress& address)
{
    if (address.empty())
        return false;
    // The socket takes the address's family, so the bind below tests an address of that family.
    Descriptor sock(::socket(address.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0)
        return true; // cannot tell: assume it is still there
    sockaddr_storage storage{};
    // Only EADDRNOTAVAIL answers false. A successful bind, or any other failure, answers true.
    socklen_t length = 0;
    if (address.family == AF_INET) {
        auto& four = reinterpret_cast<sockaddr_in&>(storage);
        four.sin_family = AF_INET;
        std::memcpy(&four.sin_addr, address.bytes, 4);
        length = sizeof four;
    } else {
        auto& six = reinterpret_cast<sockaddr_in6&>(storage);
        six.sin6_family = AF_INET6;
        std::memcpy(&six.sin6_addr, address.bytes, 16);
        length = sizeof six;
    }
    // Port 0: nothing is taken; only an address that is not ours is refused.
    return ::bind(sock.get(), reinterpret_cast<sockaddr*>(&storage), length) == 0 || errno != EADDRNOTAVAIL;
}

bool NetworkWatch::linkRunning(int ifIndex)
{
    char name[IF_NAMESIZE] = {};
    // An index that has vanished has no name and counts as not running.
    if (!::if_indextoname(static_cast<unsigned>(ifIndex), name))
        return false;
    Descriptor sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0)
        return false;
    ifreq request{};
    // At most IF_NAMESIZE-1 bytes are copied, so ifr_name keeps the terminating zero of the zeroed
    // request.
    std::strncpy(request.ifr_name, name, IF_NAMESIZE - 1);
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &request) != 0)
        return false;
    // Both flags are required, because IFF_UP alone can be set on a link that has no carrier.
    return (request.ifr_flags & IFF_UP) != 0 && (request.ifr_flags & IFF_RUNNING) != 0;
}

} // namespace host
