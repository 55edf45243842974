/*
 * Wraps libnl's reference-counted objects in unique_ptr deleters that each drop one reference. It
 * turns address literals into nl_addr and back into text, and it owns a NETLINK_ROUTE socket.
 * NetlinkSocket::run clears m_lastErrno and runs one request. check then looks at whether the
 * error callback, which the constructor installs with a pointer to m_lastErrno, stored the
 * kernel's errno during that request. Because the callback holds that pointer, the socket object
 * must keep one address for as long as it exists.
 */
#include "Netlink.h"

#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <netlink/route/rule.h>

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cstring>

namespace host {

void NlAddrDeleter::operator()(nl_addr* p) const noexcept { nl_addr_put(p); }
void RouteDeleter::operator()(rtnl_route* p) const noexcept { rtnl_route_put(p); }
void AddrDeleter::operator()(rtnl_addr* p) const noexcept { rtnl_addr_put(p); }
void LinkDeleter::operator()(rtnl_link* p) const noexcept { rtnl_link_put(p); }
void RuleDeleter::operator()(rtnl_rule* p) const noexcept { rtnl_rule_put(p); }
void CacheDeleter::operator()(nl_cache* p) const noexcept { nl_cache_free(p); }

NlAddrPtr parseAddress(const std::string& text, int family)
{
    nl_addr* address = nullptr;
    // libnl also accepts words such as "default" and "any"; only literals are addresses here.
    if (text.empty() || text.find('/') != std::string::npos || text == "default" || text == "any"
        || text == "none")
        return nullptr;
    // On success the object holds one reference, and NlAddrPtr drops it.
    if (nl_addr_parse(text.c_str(), family, &address) < 0)
        return nullptr;
    return NlAddrPtr(address);
}

std::string addressText(const nl_addr* address)
{
    // INET6_ADDRSTRLEN, with room for a suffix such as "/128".
    char buffer[INET6_ADDRSTRLEN + 8];
    nl_addr2str(address, buffer, sizeof buffer);
    std::string text = buffer;
    // libnl leaves out the prefix length of a full-length address.
    if (text.find('/') == std::string::npos)
        text += "/" + std::to_string(nl_addr_get_prefixlen(address));
    return text;
}

namespace {

// Keeps the kernel's own errno of a refused request; libnl would map it to a coarser code.
int recordError(sockaddr_nl*, nlmsgerr* error, void* slot)
{
    *static_cast<int*>(slot) = -error->error;
    // NL_STOP ends processing of the reply at this error message.
    return NL_STOP;
}

} // namespace

NetlinkSocket::NetlinkSocket()
{
    m_sock = nl_socket_alloc();
    if (!m_sock)
        throw NetworkError("cannot allocate a netlink socket");
    int result = nl_connect(m_sock, NETLINK_ROUTE);
    if (result < 0) {
        // The destructor does not run when the constructor throws, so the socket is freed here.
        nl_socket_free(m_sock);
        throw NetworkError(std::string("cannot open a route netlink socket: ") + nl_geterror(result));
    }
    // The slot is this object's m_lastErrno, so a refusal during any request lands where check()
    // reads it.
    nl_socket_modify_err_cb(m_sock, NL_CB_CUSTOM, recordError, &m_lastErrno);
}

NetlinkSocket::~NetlinkSocket() { nl_socket_free(m_sock); }

std::string NetlinkSocket::errnoText(int error) { return std::strerror(error); }

int NetlinkSocket::check(const std::string& what, int result)
{
    if (result >= 0)
        return 0;
    // A negative result with a stored errno is a kernel refusal, returned as a positive value;
    // e.g. an object that already exists gives EEXIST (17). Failures without a kernel errno throw
    // instead.
    if (m_lastErrno > 0)
        return m_lastErrno;
    throw NetworkError(what + ": " + nl_geterror(result));
}

} // namespace host
