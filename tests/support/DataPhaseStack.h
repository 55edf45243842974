#pragma once
// The tunnel stack as the plug-in builds it, without sockets: UChannelChain makes PPP over the Orv
// frame packetizer over HTTP over TLS; the set-up (tunnel request and reply, PPP negotiation with a
// GatewayPeer) runs over an in-memory gateway wire below the TLS layer, on the caller's thread;
// then the wire is swapped for a UPacketMemoryBufChannel, as the plug-in swaps its socket, and the
// data phase runs over the packet queues. The host's part is the caller's: egress packets out,
// ingress blocks in (toPeer and fromPeer below do it with the same peer).

#include "IUChannelImpl.h"
#include "PppTestPeer.h"
#include "PppTestTransport.h"
#include "UChannelChain.h"
#include "UOrvFramePacketizerChannel.h"
#include "UOrvPPPEmulationChannel.h"
#include "UPacketMemoryBufChannel.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace datapath {

using ppptest::Bytes;

// The gateway's end during set-up: answers the tunnel request with a 200 reply, then carries the
// PPP negotiation to and from the peer in the chosen framing. Waiting advances the fake clock.
class SetupWire : public IUChannelImpl {
public:
    SetupWire(ppptest::GatewayPeer& peer, bool fast, ppptest::FakeClock& clock) : m_fast(fast), m_clock(clock), m_peer(peer)
    {
    }
    int getType() override { return 96; }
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
    using IUChannelImpl::Read;
    using IUChannelImpl::Write;
    int Read(unsigned char* data, int length) override
    {
        const std::size_t n = std::min(m_inbound.size(), static_cast<std::size_t>(std::max(length, 0)));
        std::copy_n(m_inbound.begin(), n, data);
        m_inbound.erase(m_inbound.begin(), m_inbound.begin() + static_cast<std::ptrdiff_t>(n));
        return static_cast<int>(n);
    }
    int Write(const unsigned char* data, int offset, int length) override
    {
        const unsigned char* p = data + offset;
        if (!m_tunnelUp) {
            request.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(length));
            if (request.find("\r\n\r\n") != std::string::npos) {
                m_tunnelUp = true;
                const std::string reply = "HTTP/1.1 200 OK\r\nX-VPN-client-IP: 10.0.0.2\r\n\r\n";
                m_inbound.insert(m_inbound.end(), reply.begin(), reply.end());
            }
            return length;
        }
        if (!m_fast) {
            for (const Bytes& frame : m_decoder.feed(p, static_cast<std::size_t>(length)))
                m_peer.receive(frame);
            return length;
        }
        m_outbound.insert(m_outbound.end(), p, p + length);
        while (m_outbound.size() >= 4) {
            const std::size_t size = 4 + ((static_cast<std::size_t>(m_outbound[2]) << 8) | m_outbound[3]);
            if (m_outbound.size() < size)
                break;
            m_peer.receive(Bytes(m_outbound.begin(), m_outbound.begin() + static_cast<std::ptrdiff_t>(size)));
            m_outbound.erase(m_outbound.begin(), m_outbound.begin() + static_cast<std::ptrdiff_t>(size));
        }
        return length;
    }
    int isAvailable(int timeoutMs) override
    {
        if (!m_inbound.empty())
            return 1;
        m_clock.now += static_cast<std::uint32_t>(std::max(timeoutMs, 1));
        return 0;
    }
    // The peer's frames, in the wire's framing.
    void fromPeer(const Bytes& orv)
    {
        const Bytes bytes = m_fast ? orv : ppptest::hdlcEncode(orv);
        m_inbound.insert(m_inbound.end(), bytes.begin(), bytes.end());
    }

    std::string request;  // the tunnel request as received

private:
    bool m_fast;
    bool m_tunnelUp = false;
    ppptest::FakeClock& m_clock;
    ppptest::GatewayPeer& m_peer;
    std::deque<std::uint8_t> m_inbound;
    Bytes m_outbound;
    ppptest::HdlcDecoder m_decoder;
};

class DataPhaseStack {
public:
    explicit DataPhaseStack(bool fast, ppptest::PeerConfig config = {})
        : m_fast(fast), peer(std::move(config)), wire(peer, fast, clock)
    {
        clock.now = 1000;
        peer.setSink([this](const Bytes& orv) {
            if (m_dataPhase)
                toClient.push_back(m_fast ? orv : ppptest::hdlcEncode(orv));
            else
                wire.fromPeer(orv);
        });
    }

    // Builds and opens the stack, then moves it onto the packet queues; false on failure.
    bool open(bool ipv6 = true)
    {
        UPropertyList properties;
        properties.setValue(u"TunnelHost", u"gw.example.test");
        properties.setValue(u"TunnelPort", u"443");
        properties.setValue(u"SessionID", u"0123456789abcdef");
        properties.setValue(u"TunnelTypeInt", u"2");
        properties.setValue(u"FastPPPMode", m_fast ? u"1" : u"0");
        properties.setValue(u"NegotiateIPCPv6", ipv6 ? u"1" : u"0");
        chain.BuildChannels(U_ENABLE_SSL_CHANNEL | U_ENABLE_HTTP_CHANNEL | U_ENABLE_PPP_EMULATION_CHANNEL, properties);
        if (chain.getChannelCount() != 4)
            return false;
        bottom().setTransport(&wire);
        ppp().setTickSource([this] { return clock.now; });
        if (top().Open() != 0)
            return false;
        memory.Open();
        bottom().setTransport(&memory);
        m_dataPhase = true;
        return true;
    }

    IUChannel& top() { return *chain.getTopChannel(); }
    IUChannel& bottom() { return *chain.getChannel(0); }
    UOrvPPPEmulationChannel& ppp() { return *static_cast<UOrvPPPEmulationChannel*>(chain.getTopChannel()); }
    UOrvFramePacketizerChannel& packetizer() { return *static_cast<UOrvFramePacketizerChannel*>(chain.getChannel(2)); }

    // Hands every egress packet to the peer, each as the gateway would take it off the stream;
    // false when a packet was cut or did not hold exactly one frame.
    bool toPeer()
    {
        Bytes packet(70000);
        bool whole = true;
        while (memory.egressCount() > 0) {
            const int n = memory.getEgressPacket(packet.data(), static_cast<int>(packet.size()));
            if (n <= 0 || n > static_cast<int>(packet.size()))
                return false;
            egressBytes += static_cast<std::uint64_t>(n);
            if (!m_fast) {
                const std::vector<Bytes> frames = m_decoder.feed(packet.data(), static_cast<std::size_t>(n));
                whole = whole && frames.size() == 1;
                for (const Bytes& frame : frames)
                    peer.receive(frame);
            } else {
                whole = whole && n >= 4 && ((packet[2] << 8) | packet[3]) + 4 == n;
                peer.receive(Bytes(packet.begin(), packet.begin() + n));
            }
        }
        return whole;
    }
    // Puts the peer's frames into the ingress queue, one block each.
    void fromPeer()
    {
        for (const Bytes& block : toClient)
            memory.putIngressPacket(block.data(), static_cast<int>(block.size()));
        toClient.clear();
    }

    // Declared first: the chain's channels close their transports when destroyed.
    ppptest::FakeClock clock;
    UPacketMemoryBufChannel memory;

private:
    bool m_fast;
    bool m_dataPhase = false;
    ppptest::HdlcDecoder m_decoder;

public:
    ppptest::GatewayPeer peer;
    SetupWire wire;
    std::vector<Bytes> toClient;  // the peer's frames on the wire, waiting for fromPeer
    std::uint64_t egressBytes = 0;  // taken by toPeer
    UChannelChain chain;
};

} // namespace datapath
