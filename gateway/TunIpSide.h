#pragma once
// orvgw's IP side on a TUN device in its namespace: the gateway's own tunnel addresses on the
// device, the address pools routed into it, and forwarding on when asked, so that the tunnels
// reach the gateway's kernel and, through it, its other networks. Packets are read and written
// by the server's event loop; this class only sets the device up and takes it down.

#include "GatewayConfig.h"
#include "WebPortal.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace host {
class TunDevice;
class TunnelNetwork;
} // namespace host

namespace orvgw {

class TunIpSide {
public:
    // Throws std::runtime_error (no TUN device, no privilege, a refused address or route).
    TunIpSide(const GatewayConfig& config, const LogSink& log);
    // Restores the forwarding settings; the device goes, and its addresses and routes with it.
    ~TunIpSide();
    TunIpSide(const TunIpSide&) = delete;
    TunIpSide& operator=(const TunIpSide&) = delete;

    int fd() const;
    const std::string& name() const;
    // One packet from the kernel into buffer: its length, or 0 when none is waiting.
    std::size_t read(std::uint8_t* buffer, std::size_t size);
    // False when the kernel did not take it (dropped).
    bool write(const std::uint8_t* packet, std::size_t length);

private:
    void restoreSysctls() noexcept;

    std::unique_ptr<host::TunDevice> m_device;
    std::unique_ptr<host::TunnelNetwork> m_network;
    std::vector<std::pair<std::string, std::string>> m_sysctls;  // path and the value before ours
};

} // namespace orvgw
