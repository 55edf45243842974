#pragma once
// A small RAII layer over libnl's route socket and objects, with errors that carry the kernel's
// errno text rather than libnl's own wording.

#include <memory>
#include <stdexcept>
#include <string>

struct nl_sock;
struct nl_addr;
struct rtnl_route;
struct rtnl_addr;
struct rtnl_link;
struct rtnl_rule;
struct nl_cache;

namespace host {

// A failed network operation; what() names the object and the reason.
class NetworkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct NlAddrDeleter {
    void operator()(nl_addr* p) const noexcept;
};
struct RouteDeleter {
    void operator()(rtnl_route* p) const noexcept;
};
struct AddrDeleter {
    void operator()(rtnl_addr* p) const noexcept;
};
struct LinkDeleter {
    void operator()(rtnl_link* p) const noexcept;
};
struct RuleDeleter {
    void operator()(rtnl_rule* p) const noexcept;
};
struct CacheDeleter {
    void operator()(nl_cache* p) const noexcept;
};

using NlAddrPtr = std::unique_ptr<nl_addr, NlAddrDeleter>;
using RoutePtr = std::unique_ptr<rtnl_route, RouteDeleter>;
using AddrPtr = std::unique_ptr<rtnl_addr, AddrDeleter>;
using LinkPtr = std::unique_ptr<rtnl_link, LinkDeleter>;
using RulePtr = std::unique_ptr<rtnl_rule, RuleDeleter>;
using CachePtr = std::unique_ptr<nl_cache, CacheDeleter>;

// Parses an address literal of the given family (AF_INET or AF_INET6); nullptr when it is not one.
NlAddrPtr parseAddress(const std::string& text, int family);
// "10.0.0.0/8" style text of an address with its prefix length.
std::string addressText(const nl_addr* address);

// A route netlink socket of the calling thread's network namespace.
class NetlinkSocket {
public:
    NetlinkSocket();
    ~NetlinkSocket();
    NetlinkSocket(const NetlinkSocket&) = delete;
    NetlinkSocket& operator=(const NetlinkSocket&) = delete;

    nl_sock* get() const noexcept { return m_sock; }

    // Runs one libnl request; returns 0 or the kernel's errno (positive) for a refused request.
    // Any other failure throws NetworkError naming `what`.
    template <typename Request>
    int run(const std::string& what, Request&& request)
    {
        m_lastErrno = 0;
        int result = request(m_sock);
        return check(what, result);
    }

    // The text for an errno the kernel returned.
    static std::string errnoText(int error);

private:
    int check(const std::string& what, int result);

    nl_sock* m_sock = nullptr;
    int m_lastErrno = 0;
};

} // namespace host
