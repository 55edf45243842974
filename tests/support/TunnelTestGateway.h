#pragma once
// A loopback HTTPS gateway for whole-connection tests: the logon, resource and parameter pages of
// GatewayPages, the logout, and the tunnel. "GET /myvpn?sess=<id>" with the session the logon
// handed out gets the tunnel reply, and then a ppptest::GatewayPeer runs over the connection in
// the gateway's framing (fast Orv frames or HDLC-like). A test can send from the gateway into a
// tunnel and look at what each tunnel's peer received.

#include "FakeGateway.h"
#include "GatewayPages.h"
#include "PppTestPeer.h"
#include "PppTestTransport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

class TunnelTestGateway {
public:
    // One tunnel connection: its peer, and the frames waiting to go to the client.
    struct Tunnel {
        explicit Tunnel(ppptest::PeerConfig config) : peer(std::move(config)) {}
        ppptest::GatewayPeer peer;
        std::mutex mutex;
        std::deque<std::string> outbox;
        std::atomic<bool> closed{false};
    };

    // fast: the framing the tunnel speaks; the connection parameters should announce the same.
    // clientCaFile: when not empty, every connection needs a client certificate issued by it.
    explicit TunnelTestGateway(bool fast, ppptest::PeerConfig config = {}, std::string clientCaFile = {})
        : m_fast(fast), m_config(std::move(config)),
          m_gateway([this](const RecordedRequest& r) { return answer(r); }, TlsIdentity{},
                    [this](const RecordedRequest& r, TlsTestConnection& c) { return tunnel(r, c); },
                    std::move(clientCaFile))
    {
    }

    std::uint16_t port() const { return m_gateway.port(); }
    std::vector<RecordedRequest> requests() const { return m_gateway.requests(); }
    std::vector<std::string> serverErrors() const { return m_gateway.serverErrors(); }

    // The pages; change them before the client asks.
    void setPages(const std::function<void(Pages&)>& change)
    {
        std::lock_guard lock(m_mutex);
        change(m_pages);
    }
    // The session "/myvpn" accepts; others get a 404 and no tunnel.
    void setAcceptedSession(std::string session)
    {
        std::lock_guard lock(m_mutex);
        m_session = std::move(session);
    }

    std::size_t tunnelCount() const
    {
        std::lock_guard lock(m_mutex);
        return m_tunnels.size();
    }
    // The tunnel of that number (0: the first) once it exists, waiting up to the deadline.
    std::shared_ptr<Tunnel> waitTunnel(std::size_t index, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, timeout, [&] { return m_tunnels.size() > index; });
        return m_tunnels.size() > index ? m_tunnels[index] : nullptr;
    }
    // Waits until the tunnel's connection has ended.
    bool waitClosed(const std::shared_ptr<Tunnel>& tunnel, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return tunnel->closed.load(); });
    }

    std::size_t countRequests(const std::string& path) const
    {
        std::size_t n = 0;
        for (const RecordedRequest& r : requests())
            n += r.path() == path ? 1 : 0;
        return n;
    }

private:
    GatewayReply answer(const RecordedRequest& request)
    {
        std::lock_guard lock(m_mutex);
        return m_pages.answer(request);
    }

    bool tunnel(const RecordedRequest& request, TlsTestConnection& connection)
    {
        if (request.path() != "/myvpn")
            return false;
        {
            std::lock_guard lock(m_mutex);
            if (!request.has("sess=" + m_session)) {
                connection.write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                connection.close();
                return true;
            }
        }
        auto tunnel = std::make_shared<Tunnel>(m_config);
        tunnel->peer.setSink([this, raw = tunnel.get()](const ppptest::Bytes& orv) {
            const ppptest::Bytes bytes = m_fast ? orv : ppptest::hdlcEncode(orv);
            std::lock_guard lock(raw->mutex);
            raw->outbox.emplace_back(bytes.begin(), bytes.end());
        });
        {
            std::lock_guard lock(m_mutex);
            m_tunnels.push_back(tunnel);
        }
        m_changed.notify_all();
        connection.write("HTTP/1.1 200 OK\r\nX-VPN-client-IP: 10.0.0.2\r\n\r\n");
        try {
            carry(*tunnel, connection);
        } catch (...) {
        }
        {
            std::lock_guard lock(m_mutex);
            tunnel->closed = true;
        }
        m_changed.notify_all();
        return true;
    }

    // Moves frames both ways until the client closes. Only this thread touches the connection.
    void carry(Tunnel& tunnel, TlsTestConnection& connection)
    {
        ppptest::HdlcDecoder decoder;
        ppptest::Bytes pending;
        std::vector<std::uint8_t> buffer(65536);
        std::deque<std::string> out;
        for (;;) {
            {
                std::lock_guard lock(tunnel.mutex);
                out.swap(tunnel.outbox);
            }
            for (const std::string& bytes : out)
                connection.write(bytes);
            out.clear();
            // Short waits so frames queued by the test go out promptly.
            if (!connection.waitReadable(5))
                continue;
            const std::size_t n = connection.read(buffer.data(), buffer.size());
            if (n == 0)
                return;
            if (!m_fast) {
                for (const ppptest::Bytes& frame : decoder.feed(buffer.data(), n))
                    tunnel.peer.receive(frame);
                continue;
            }
            pending.insert(pending.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            while (pending.size() >= 4) {
                const std::size_t size = 4 + ((static_cast<std::size_t>(pending[2]) << 8) | pending[3]);
                if (pending.size() < size)
                    break;
                tunnel.peer.receive(ppptest::Bytes(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size)));
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(size));
            }
        }
    }

    const bool m_fast;
    const ppptest::PeerConfig m_config;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Pages m_pages;
    std::string m_session = "sess-42";
    std::vector<std::shared_ptr<Tunnel>> m_tunnels;
    FakeGateway m_gateway;  // last: stopped first, while the members above still live
};

} // namespace testsupport
