/*
 * Sets up the gateway's TUN device: networkOf turns every resource into the gateway's own tunnel
 * addresses and routes covering its pool, the constructor opens and configures the device, applies
 * that network in the main table, and optionally switches forwarding on through /proc, remembering
 * the previous values for the destructor to write back.
 */
#include "TunIpSide.h"

#include "AddressPool.h"
#include "TunDevice.h"
#include "TunnelNetwork.h"

#include "platform/TextUtf.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace orvgw {

namespace {

platform::HostName hostName(const std::string& text) { return platform::HostName(platform::text::toUtf16(text)); }

std::string ipv6Text(const std::uint8_t* bytes)
{
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, bytes, text, sizeof text);
    return text;
}

std::string readFirstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    // A missing or unreadable file yields an empty line, which the constructor treats as IPv6
    // forwarding being unavailable.
    std::getline(in, line);
    return line;
}

void writeValue(const std::string& path, const std::string& value)
{
    std::ofstream out(path);
    out << value << '\n';
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
}

// The gateway's ends of every resource's tunnels and the routes of their pools.
platform::VpnStartArguments networkOf(const GatewayConfig& config)
{
    platform::VpnStartArguments a;
    std::uint32_t mtu = 0;
    for (const ResourceConfig& r : config.resources) {
        // The device MTU is the largest MRU of any resource, so every tunnel's packets fit; no
        // resources leave it 0.
        mtu = std::max<std::uint32_t>(mtu, r.mru);
        a.AssignedClientIpv4List.push_back(hostName(ipv4Text(r.gatewayAddress)));
        for (const auto& [network, length] : coveringPrefixes(r.poolFirst, r.poolLast))
            a.RouteAssignment.Ipv4InclusionRoutes.push_back(
                platform::VpnRoute{hostName(ipv4Text(network)), static_cast<std::uint8_t>(length)});
        if (!r.ipv6)
            continue;
        const auto id = interfaceIdFor(r.gatewayAddress);
        // The link-local address is fe80:: with the interface id for the gateway address in its
        // low half.
        std::uint8_t address[16] = {0xFE, 0x80};
        std::copy(id.begin(), id.end(), address + 8);
        a.AssignedClientIpv6List.push_back(hostName(ipv6Text(address)));
        // inet_pton overwrites the whole buffer with the prefix; its low 64 bits are then cleared
        // for the /64 route and refilled with the interface id for the gateway's global address,
        // e.g. 2001:db8:1:2:: plus the id.
        if (r.ipv6Prefix.empty() || inet_pton(AF_INET6, r.ipv6Prefix.c_str(), address) != 1)
            continue;
        std::fill(address + 8, address + 16, std::uint8_t{0});
        a.RouteAssignment.Ipv6InclusionRoutes.push_back(platform::VpnRoute{hostName(ipv6Text(address)), 64});
        std::copy(id.begin(), id.end(), address + 8);
        a.AssignedClientIpv6List.push_back(hostName(ipv6Text(address)));
    }
    a.MtuSize = mtu;
    return a;
}

} // namespace

TunIpSide::TunIpSide(const GatewayConfig& config, const LogSink& log)
{
    const platform::VpnStartArguments network = networkOf(config);
    m_device = std::make_unique<host::TunDevice>(host::TunDevice::open(config.ipSide.tunName));
    m_device->configure(network.MtuSize);
    m_network = std::make_unique<host::TunnelNetwork>(m_device->ifIndex());
    // A router: its routes to the clients are plain routes in main.
    host::NetworkOptions options;
    options.mainTable = true;
    m_network->apply(network, options);
    if (config.ipSide.forwarding) {
        try {
            for (const char* path : {"/proc/sys/net/ipv4/ip_forward", "/proc/sys/net/ipv6/conf/all/forwarding"}) {
                const std::string before = readFirstLine(path);
                if (before.empty() && std::string(path).find("ipv6") != std::string::npos) {
                    if (log)
                        log("IPv6 forwarding is not available here");
                    continue;
                }
                writeValue(path, "1");
                // Each switch is recorded only after its write succeeded, so restoreSysctls undoes
                // exactly what was changed, also when a later write throws.
                m_sysctls.emplace_back(path, before);
            }
        } catch (...) {
            restoreSysctls();
            throw;
        }
    }
    if (log)
        log("IP side on " + m_device->name() + (config.ipSide.forwarding ? ", forwarding on" : ""));
}

TunIpSide::~TunIpSide()
{
    restoreSysctls();
    m_network.reset();
}

void TunIpSide::restoreSysctls() noexcept
{
    // Reverse order undoes the last change first; a failed write is ignored so the rest are still
    // restored.
    for (auto it = m_sysctls.rbegin(); it != m_sysctls.rend(); ++it) {
        try {
            writeValue(it->first, it->second);
        } catch (const std::exception&) {
            // nothing more can be done on the way out
        }
    }
    m_sysctls.clear();
}

int TunIpSide::fd() const { return m_device->fd(); }

const std::string& TunIpSide::name() const { return m_device->name(); }

std::size_t TunIpSide::read(std::uint8_t* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t n = ::read(m_device->fd(), buffer, size);
        if (n > 0)
            return static_cast<std::size_t>(n);
        // EOF, EAGAIN and other errors all report 0, meaning no packet.
        if (n < 0 && errno == EINTR)
            continue;
        return 0;
    }
}

bool TunIpSide::write(const std::uint8_t* packet, std::size_t length)
{
    ssize_t n;
    do
        n = ::write(m_device->fd(), packet, length);
    while (n < 0 && errno == EINTR);
    // A short write counts as a drop, as does any error other than EINTR.
    return n == static_cast<ssize_t>(length);
}

} // namespace orvgw
