#include "TunDevice.h"

#include "Netlink.h"

#include <netlink/route/link.h>
#include <netlink/route/link/inet6.h>

#include <linux/if_link.h>

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace host {

namespace {

// Newer than some installed kernel headers.
constexpr unsigned kTunUso4 = 0x20;
constexpr unsigned kTunUso6 = 0x40;

// ORVVPN_TUN_OFFLOAD=off (or 0, no) keeps the device to plain packets.
bool offloadsWanted()
{
    const char* value = std::getenv("ORVVPN_TUN_OFFLOAD");
    if (!value)
        return true;
    const std::string_view v(value);
    return !(v == "off" || v == "0" || v == "no");
}

} // namespace

TunDevice TunDevice::open(std::string_view namePattern, bool offloads)
{
    if (namePattern.size() >= IFNAMSIZ)
        throw NetworkError("TUN device name '" + std::string(namePattern) + "' is too long");
    TunDevice device;
    ifreq request{};
    // With offloads the kernel hands out up to 64 KiB of one TCP flow per read and takes merged
    // segments back; a kernel that refuses them gets a device of plain packets instead.
    for (bool tryOffloads : {offloads && offloadsWanted(), false}) {
        device.m_fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (device.m_fd < 0)
            throw NetworkError("cannot open /dev/net/tun: " + NetlinkSocket::errnoText(errno));
        request = ifreq{};
        request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (tryOffloads ? IFF_VNET_HDR : 0));
        std::memcpy(request.ifr_name, namePattern.data(), namePattern.size());
        if (::ioctl(device.m_fd, TUNSETIFF, &request) < 0) {
            const int error = errno;
            device.close();
            if (tryOffloads)
                continue;
            throw NetworkError("cannot create TUN device '" + std::string(namePattern)
                               + "': " + NetlinkSocket::errnoText(error));
        }
        if (!tryOffloads)
            break;
        const unsigned base = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
        if (::ioctl(device.m_fd, TUNSETOFFLOAD, base | kTunUso4 | kTunUso6) == 0
            || ::ioctl(device.m_fd, TUNSETOFFLOAD, base) == 0) {
            device.m_offloads = true;
            break;
        }
        device.close();
    }
    device.m_name.assign(request.ifr_name, ::strnlen(request.ifr_name, IFNAMSIZ));

    NetlinkSocket socket;
    rtnl_link* link = nullptr;
    int error = socket.run("cannot read link " + device.m_name, [&](nl_sock* sock) {
        return rtnl_link_get_kernel(sock, 0, device.m_name.c_str(), &link);
    });
    if (error != 0)
        throw NetworkError("cannot read link " + device.m_name + ": " + NetlinkSocket::errnoText(error));
    LinkPtr owner(link);
    device.m_ifIndex = rtnl_link_get_ifindex(link);
    return device;
}

TunDevice::TunDevice(TunDevice&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_ifIndex(std::exchange(other.m_ifIndex, 0)),
      m_offloads(std::exchange(other.m_offloads, false)), m_name(std::move(other.m_name))
{
}

TunDevice& TunDevice::operator=(TunDevice&& other) noexcept
{
    if (this != &other) {
        close();
        m_fd = std::exchange(other.m_fd, -1);
        m_ifIndex = std::exchange(other.m_ifIndex, 0);
        m_offloads = std::exchange(other.m_offloads, false);
        m_name = std::move(other.m_name);
    }
    return *this;
}

void TunDevice::configure(std::uint32_t mtu)
{
    if (!isOpen())
        throw NetworkError("the TUN device is not open");
    NetlinkSocket socket;
    rtnl_link* current = nullptr;
    int error = socket.run("cannot read link " + m_name, [&](nl_sock* sock) {
        return rtnl_link_get_kernel(sock, m_ifIndex, nullptr, &current);
    });
    if (error != 0)
        throw NetworkError("cannot read link " + m_name + ": " + NetlinkSocket::errnoText(error));
    LinkPtr currentOwner(current);
    // The link-local address is the one negotiated with the peer; one the kernel made up for the
    // link would be a second, unknown to the other end. Set while the link is still down.
    LinkPtr noLinkLocal(rtnl_link_alloc());
    rtnl_link_inet6_set_addr_gen_mode(noLinkLocal.get(), IN6_ADDR_GEN_MODE_NONE);
    const std::string modeWhat = "cannot turn off the kernel's IPv6 link-local address on link " + m_name;
    error = socket.run(modeWhat, [&](nl_sock* sock) { return rtnl_link_change(sock, current, noLinkLocal.get(), 0); });
    // Without IPv6 in the kernel there is no such address to turn off.
    if (error != 0 && error != EAFNOSUPPORT && error != EOPNOTSUPP)
        throw NetworkError(modeWhat + ": " + NetlinkSocket::errnoText(error));
    LinkPtr change(rtnl_link_alloc());
    // 0: nothing was negotiated; the link gets the Ethernet-sized default.
    if (mtu == 0)
        mtu = kDefaultMtu;
    rtnl_link_set_mtu(change.get(), mtu);
    rtnl_link_set_flags(change.get(), IFF_UP);
    const std::string what = "cannot set MTU " + std::to_string(mtu) + " and bring up link " + m_name;
    error = socket.run(what, [&](nl_sock* sock) { return rtnl_link_change(sock, current, change.get(), 0); });
    if (error != 0)
        throw NetworkError(what + ": " + NetlinkSocket::errnoText(error));
}

void TunDevice::close() noexcept
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_ifIndex = 0;
    m_offloads = false;
    m_name.clear();
}

} // namespace host
