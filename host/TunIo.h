#pragma once
// The tunnel loop's one way to the TUN device: reads come out as a batch of packets no larger than
// the MTU and packets go in merged where the device takes offloads, else one packet per system
// call. Its buffers are made once, so neither direction allocates per packet.

#include "Gso.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace host {

struct TunRead {
    std::size_t packets = 0;  // handed to the sink (0 with neither flag: a frame was dropped)
    bool empty = false;       // nothing waits on the device
    int error = 0;            // the read failed with this errno
};

class TunIo {
public:
    TunIo();

    // Takes the device's descriptor: whether it carries virtio-net headers, and its MTU.
    void attach(int fd);
    void detach() noexcept;
    bool offloads() const noexcept { return m_offloads; }
    std::size_t mtu() const noexcept { return m_mtu; }
    // What the offloads did, for the status (any thread): reads cut into several packets, writes
    // of merged segments, frames dropped (malformed, or larger than the MTU).
    std::uint64_t cutReads() const noexcept { return m_cutReads.load(std::memory_order_relaxed); }
    std::uint64_t mergedWrites() const noexcept { return m_mergedWrites.load(std::memory_order_relaxed); }
    std::uint64_t dropped() const noexcept { return m_dropped.load(std::memory_order_relaxed); }
    std::string statusLine() const;

    // Reads one frame (one packet without offloads) and hands its packets to `sink`.
    TunRead read(net::SegmentSink& sink);

    // Queues one packet for the device; flush() writes what is queued. Both return 0, or the errno
    // of a write that says the device is gone. Other failed writes drop their packet, as a
    // congested link would.
    int write(const std::uint8_t* packet, std::size_t length);
    int flush();

    static bool deviceGone(int error) noexcept;

private:
    int m_fd = -1;
    bool m_offloads = false;
    std::size_t m_mtu = 0;
    std::atomic<bool> m_offloadsShown{false};
    std::atomic<std::uint64_t> m_cutReads{0};
    std::atomic<std::uint64_t> m_mergedWrites{0};
    std::atomic<std::uint64_t> m_dropped{0};
    // One read, with room for a virtio-net header either way; uninitialised, so a plain device
    // only ever touches its first pages.
    std::unique_ptr<std::uint8_t[]> m_frame;
    net::TcpCoalescer m_coalescer;
};

} // namespace host
