#pragma once
// Transports under the PPP channel in the tests.
//
// FramePipe: in memory, one Orv frame per Read/Write, handing every written frame straight to a
// GatewayPeer (same thread). Waiting for data advances a fake millisecond clock instead of
// sleeping, so 40 seconds of negotiation pass in no time.
//
// SocketPeer: a real byte stream (a socket pair) with the GatewayPeer on a thread of its own,
// speaking either Orv frames or HDLC-like frames on the wire. StreamFrameChannel cuts Orv frames
// from its end of the stream; RawStreamChannel passes bytes as they come (for the packetizer).

#include "IUChannelImpl.h"
#include "PppTestPeer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <thread>

// GCC names the address sanitizer with a macro, clang with a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define PPPTEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PPPTEST_ASAN 1
#endif
#endif

#if defined(PPPTEST_ASAN)
#include <sanitizer/asan_interface.h>
#define PPPTEST_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define PPPTEST_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define PPPTEST_POISON(p, n) ((void)(p), (void)(n))
#define PPPTEST_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace ppptest {

struct FakeClock {
    std::uint32_t now = 0;
};

class FramePipe : public IUChannelImpl {
public:
    int getType() override { return 97; }
    int Open() override
    {
        ++opens;
        m_bOpen = 1;
        return 0;
    }
    int Close() override
    {
        ++closes;
        m_bOpen = 0;
        return 0;
    }
    int Shutdown(int how) override
    {
        ++shutdowns;
        lastShutdown = how;
        return 0;
    }
    using IUChannelImpl::Read;
    using IUChannelImpl::Write;
    // One queued frame. The rest of the reader's buffer is made unreadable under the address
    // sanitizer, so that parsing past the frame is reported.
    int Read(unsigned char* data, int length) override
    {
        PPPTEST_UNPOISON(data, static_cast<std::size_t>(std::max(length, 0)));
        if (readFailure)
            return readFailure;
        if (inbound.empty())
            return 0;
        Bytes frame = std::move(inbound.front());
        inbound.pop_front();
        if (static_cast<int>(frame.size()) > length)
            return -1;
        std::copy(frame.begin(), frame.end(), data);
        PPPTEST_POISON(data + frame.size(), static_cast<std::size_t>(length) - frame.size());
        return static_cast<int>(frame.size());
    }
    int Write(const unsigned char* data, int offset, int length) override
    {
        Bytes frame(data + offset, data + offset + length);
        written.push_back(frame);
        if (writeFailure)
            return writeFailure;
        if (peer)
            peer->receive(frame);
        return length;
    }
    int isAvailable(int timeoutMs) override
    {
        if (!inbound.empty())
            return 1;
        if (clock)
            clock->now += static_cast<std::uint32_t>(timeoutMs);
        return 0;
    }
    int IOControl(int code, void*, void*, void*) override { return 1000 + code; }

    // Connects a peer: what it sends is queued for the channel.
    void attach(GatewayPeer& p)
    {
        peer = &p;
        p.setSink([this](const Bytes& frame) { inbound.push_back(frame); });
        if (clock)
            p.setClock([this] { return static_cast<std::uint64_t>(clock->now); });
    }

    GatewayPeer* peer = nullptr;
    FakeClock* clock = nullptr;
    std::deque<Bytes> inbound;
    std::vector<Bytes> written;
    int readFailure = 0;
    int writeFailure = 0;
    int opens = 0;
    int closes = 0;
    int shutdowns = 0;
    int lastShutdown = -1;
};

// --- HDLC-like framing for the peer's end of the wire (RFC 1662), written here on its own ---

inline std::uint16_t fcs16(const std::uint8_t* p, std::size_t n)
{
    std::uint16_t fcs = 0xFFFF;
    for (std::size_t i = 0; i < n; ++i) {
        fcs ^= p[i];
        for (int bit = 0; bit < 8; ++bit)
            fcs = (fcs & 1) ? static_cast<std::uint16_t>((fcs >> 1) ^ 0x8408) : static_cast<std::uint16_t>(fcs >> 1);
    }
    return fcs;
}

// An Orv frame as an HDLC frame on the wire; LCP escapes every control character.
inline Bytes hdlcEncode(const Bytes& orv)
{
    const Bytes ppp(orv.begin() + 4, orv.end());
    const bool lcp = ppp.size() >= 4 && ppp[2] == 0xC0 && ppp[3] == 0x21;
    Bytes withFcs = ppp;
    const std::uint16_t fcs = static_cast<std::uint16_t>(~fcs16(ppp.data(), ppp.size()));
    withFcs.push_back(static_cast<std::uint8_t>(fcs & 0xFF));
    withFcs.push_back(static_cast<std::uint8_t>(fcs >> 8));
    Bytes out = {0x7E};
    for (std::uint8_t b : withFcs) {
        if (b == 0x7E || b == 0x7D || (lcp && b < 0x20)) {
            out.push_back(0x7D);
            out.push_back(static_cast<std::uint8_t>(b ^ 0x20));
        } else {
            out.push_back(b);
        }
    }
    out.push_back(0x7E);
    return out;
}

// Cuts HDLC frames out of a byte stream and gives them back as Orv frames (FCS checked).
class HdlcDecoder {
public:
    // Frames completed by these bytes; badFcs counts frames whose check failed.
    std::vector<Bytes> feed(const std::uint8_t* p, std::size_t n)
    {
        std::vector<Bytes> frames;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t b = p[i];
            if (b == 0x7E) {
                if (m_current.size() >= 2) {
                    if (fcs16(m_current.data(), m_current.size()) == 0xF0B8) {
                        const std::size_t length = m_current.size() - 2;
                        Bytes orv = {0xC7, 0x00, static_cast<std::uint8_t>(length >> 8),
                                     static_cast<std::uint8_t>(length & 0xFF)};
                        orv.insert(orv.end(), m_current.begin(), m_current.end() - 2);
                        frames.push_back(std::move(orv));
                    } else {
                        ++badFcs;
                    }
                }
                m_current.clear();
                m_escaped = false;
            } else if (b == 0x7D) {
                m_escaped = true;
            } else {
                m_current.push_back(m_escaped ? static_cast<std::uint8_t>(b ^ 0x20) : b);
                m_escaped = false;
            }
        }
        return frames;
    }
    int badFcs = 0;

private:
    Bytes m_current;
    bool m_escaped = false;
};

inline bool writeAll(int fd, const std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

inline bool readExact(int fd, std::uint8_t* p, std::size_t n)
{
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Reads one Orv frame from a stream; empty at the end of the stream.
inline Bytes readOrvFrame(int fd)
{
    Bytes header(4);
    if (!readExact(fd, header.data(), 4))
        return {};
    const std::size_t length = (static_cast<std::size_t>(header[2]) << 8) | header[3];
    Bytes frame = header;
    frame.resize(4 + length);
    if (length && !readExact(fd, frame.data() + 4, length))
        return {};
    return frame;
}

inline int pollReadable(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, timeoutMs);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

// Base of the two stream channels: owns nothing but shuts the socket down on Shutdown.
class StreamChannelBase : public IUChannelImpl {
public:
    explicit StreamChannelBase(int fd) : m_fd(fd) {}
    int Open() override
    {
        m_bOpen = 1;
        return 0;
    }
    int Close() override
    {
        m_bOpen = 0;
        return 0;
    }
    int Shutdown(int) override
    {
        ::shutdown(m_fd, SHUT_RDWR);
        return 0;
    }
    int isAvailable(int timeoutMs) override { return pollReadable(m_fd, timeoutMs); }
    using IUChannelImpl::Read;
    using IUChannelImpl::Write;
    int Write(const unsigned char* data, int offset, int length) override
    {
        return writeAll(m_fd, data + offset, static_cast<std::size_t>(length)) ? length : -1;
    }

protected:
    int m_fd;
};

// Blocks in Read until a whole Orv frame has arrived, like a socket does.
class StreamFrameChannel : public StreamChannelBase {
public:
    using StreamChannelBase::StreamChannelBase;
    int getType() override { return 96; }
    int Read(unsigned char* data, int length) override
    {
        const Bytes frame = readOrvFrame(m_fd);
        if (frame.empty() || static_cast<int>(frame.size()) > length)
            return -1;
        std::copy(frame.begin(), frame.end(), data);
        return static_cast<int>(frame.size());
    }
};

// Bytes as they come (whatever one recv returns).
class RawStreamChannel : public StreamChannelBase {
public:
    using StreamChannelBase::StreamChannelBase;
    int getType() override { return 95; }
    int Read(unsigned char* data, int length) override
    {
        for (;;) {
            const ssize_t r = ::recv(m_fd, data, static_cast<std::size_t>(length), 0);
            if (r < 0 && errno == EINTR)
                continue;
            return r > 0 ? static_cast<int>(r) : -1;
        }
    }
};

// A socket pair with the peer serving the far end on its own thread.
class SocketPeer {
public:
    enum class Wire { Orv, Hdlc };

    SocketPeer(GatewayPeer& peer, Wire wire) : m_peer(peer), m_wire(wire)
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            m_clientFd = fds[0];
            m_peerFd = fds[1];
        }
        m_peer.setSink([this](const Bytes& orv) {
            const Bytes out = m_wire == Wire::Hdlc ? hdlcEncode(orv) : orv;
            writeAll(m_peerFd, out.data(), out.size());
        });
        m_thread = std::thread([this] { serve(); });
    }
    ~SocketPeer()
    {
        ::shutdown(m_clientFd, SHUT_RDWR);
        ::shutdown(m_peerFd, SHUT_RDWR);
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_clientFd);
        ::close(m_peerFd);
    }
    SocketPeer(const SocketPeer&) = delete;
    SocketPeer& operator=(const SocketPeer&) = delete;

    int clientFd() const { return m_clientFd; }
    int badFcs() const { return m_badFcs.load(); }

private:
    void serve()
    {
        HdlcDecoder decoder;
        std::uint8_t chunk[4096];
        for (;;) {
            if (m_wire == Wire::Orv) {
                const Bytes frame = readOrvFrame(m_peerFd);
                if (frame.empty())
                    return;
                m_peer.receive(frame);
                continue;
            }
            const ssize_t r = ::recv(m_peerFd, chunk, sizeof(chunk), 0);
            if (r <= 0)
                return;
            for (const Bytes& frame : decoder.feed(chunk, static_cast<std::size_t>(r)))
                m_peer.receive(frame);
            m_badFcs.store(decoder.badFcs);
        }
    }

    GatewayPeer& m_peer;
    Wire m_wire;
    int m_clientFd = -1;
    int m_peerFd = -1;
    std::atomic<int> m_badFcs{0};
    std::thread m_thread;
};

} // namespace ppptest
