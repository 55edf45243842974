/*
 * Carries packets between the tunnel loop and an open TUN descriptor. attach() learns once whether
 * the device carries virtio-net headers, and its MTU. read() fills the preallocated frame and has
 * net::splitFrame cut it into packets no larger than the MTU for the sink. write() queues packets
 * in the coalescer and flush() writes its merged frames; without offloads each packet is written
 * at once. The counters are relaxed atomics, so statusLine() may run on another thread while the
 * loop reads and writes.
 */
#include "TunIo.h"

#include <cerrno>
#include <cstring>

#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace host {

namespace {

constexpr std::size_t kFallbackMtu = 1500;

// Asks the kernel for the named link's MTU through a throwaway datagram socket. A failed socket or
// ioctl, or a non-positive answer, all give 1500.
std::size_t deviceMtu(const char* name)
{
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return kFallbackMtu;
    ifreq request{};
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    const int result = ::ioctl(s, SIOCGIFMTU, &request);
    ::close(s);
    return result == 0 && request.ifr_mtu > 0 ? static_cast<std::size_t>(request.ifr_mtu) : kFallbackMtu;
}

} // namespace

TunIo::TunIo() : m_frame(new std::uint8_t[net::kMaxVirtioFrame]) {}

void TunIo::attach(int fd)
{
    m_fd = fd;
    // Frames queued for an earlier descriptor are dropped, never written to the new one.
    m_coalescer.clear();
    ifreq request{};
    // TUNGETIFF returns the flags the device was created with, so offloads follow the descriptor
    // itself. A failed query treats it as a plain device with the fallback MTU.
    if (::ioctl(fd, TUNGETIFF, &request) == 0) {
        m_offloads = (request.ifr_flags & IFF_VNET_HDR) != 0;
        m_offloadsShown = m_offloads;
        m_mtu = deviceMtu(request.ifr_name);
    } else {
        m_offloads = false;
        m_offloadsShown = false;
        m_mtu = kFallbackMtu;
    }
}

void TunIo::detach() noexcept
{
    m_fd = -1;
    m_coalescer.clear();
}

bool TunIo::deviceGone(int error) noexcept
{
    // Errors meaning the descriptor or its device no longer exists; write() and flush() report
    // only these, and any other failure just loses the packet.
    return error == EBADFD || error == EBADF || error == ENODEV || error == ENXIO;
}

TunRead TunIo::read(net::SegmentSink& sink)
{
    TunRead result;
    // Without offloads the packet lands after an empty header, so both kinds take the same cut.
    const std::size_t skip = m_offloads ? 0 : net::VirtioNetHeader::kSize;
    if (!m_offloads)
        std::memset(m_frame.get(), 0, net::VirtioNetHeader::kSize);
    const ssize_t n = ::read(m_fd, m_frame.get() + skip, net::kMaxVirtioFrame - skip);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR)
            result.empty = true;
        else
            result.error = errno;
        return result;
    }
    if (n == 0) {
        result.empty = true;
        return result;
    }
    const net::GsoStatus status =
        net::splitFrame({m_frame.get(), skip + static_cast<std::size_t>(n)}, m_mtu, sink, result.packets);
    // A frame that splitFrame rejects counts as one drop, however many packets it held.
    if (status != net::GsoStatus::Ok)
        m_dropped.fetch_add(1, std::memory_order_relaxed);
    else if (result.packets > 1)
        m_cutReads.fetch_add(1, std::memory_order_relaxed);
    return result;
}

int TunIo::write(const std::uint8_t* packet, std::size_t length)
{
    if (!m_offloads) {
        if (::write(m_fd, packet, length) < 0 && deviceGone(errno))
            return errno;
        return 0;
    }
    // When the coalescer refuses a packet, what it already holds is written out and the packet is
    // tried again in the now empty coalescer.
    if (m_coalescer.add({packet, length}))
        return 0;
    if (const int error = flush())
        return error;
    if (!m_coalescer.add({packet, length}))
        m_dropped.fetch_add(1, std::memory_order_relaxed);  // larger than any IP packet
    return 0;
}

int TunIo::flush()
{
    int gone = 0;
    // Stops at the first write that reports the device gone; the coalescer is cleared anyway, so
    // the frames after it are lost.
    for (std::size_t i = 0; i < m_coalescer.size() && gone == 0; ++i) {
        const auto frame = m_coalescer.frame(i);
        if (m_coalescer.segmentsOf(i) > 1)
            m_mergedWrites.fetch_add(1, std::memory_order_relaxed);
        if (::write(m_fd, frame.data(), frame.size()) < 0 && deviceGone(errno))
            gone = errno;
    }
    m_coalescer.clear();
    return gone;
}

std::string TunIo::statusLine() const
{
    if (!m_offloadsShown.load(std::memory_order_relaxed))
        return "TUN offloads off, dropped " + std::to_string(dropped());
    return "TUN offloads on: " + std::to_string(cutReads()) + " reads cut, " + std::to_string(mergedWrites())
           + " merged writes, dropped " + std::to_string(dropped());
}

} // namespace host
