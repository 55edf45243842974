// Close from another thread while traffic flows both ways through the stack the plug-in runs in
// the data phase: PPP over the Orv frame packetizer (fast framing) over the packet memory channel,
// with a "host" thread moving packets between the memory channel and the gateway peer. Meant for
// the thread sanitizer (tsan preset) as much as for its own checks.

#include "LogCapture.h"
#include "PppTestPeer.h"
#include "UOrvFramePacketizerChannel.h"
#include "UOrvPPPEmulationChannel.h"
#include "UPacketMemoryBufChannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace ppptest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

template <class F>
bool waitUntil(F condition, std::chrono::milliseconds timeout)
{
    const auto end = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

Bytes ipv4(std::size_t size, std::uint8_t fill)
{
    Bytes p(size + 4, fill);
    p[0] = p[1] = p[2] = 0;
    p[3] = 2;  // address-family prefix: IPv4
    p[4] = 0x45;
    return p;
}

struct MemoryStack {
    MemoryStack() : peer(), packetizer(&memory), ppp(&packetizer)
    {
        peer.setSink([this](const Bytes& frame) {
            memory.putIngressPacket(frame.data(), static_cast<int>(frame.size()));
        });
        UPropertyList properties;
        properties.setValue(u"FastPPPMode", u"1");
        ppp.setProperties(properties);
        host = std::thread([this] { pump(); });
    }
    ~MemoryStack()
    {
        stopHost = true;
        host.join();
    }
    MemoryStack(const MemoryStack&) = delete;
    MemoryStack& operator=(const MemoryStack&) = delete;

    // The host's side: every egress packet goes to the gateway peer.
    void pump()
    {
        Bytes buffer(9000);
        while (!stopHost.load()) {
            const int n = memory.getEgressPacket(buffer.data(), static_cast<int>(buffer.size()));
            if (n > 0) {
                peer.receive(Bytes(buffer.begin(), buffer.begin() + n));
                ++moved;
            } else {
                std::this_thread::sleep_for(100us);
            }
        }
    }

    GatewayPeer peer;
    UPacketMemoryBufChannel memory;
    UOrvFramePacketizerChannel packetizer;
    UOrvPPPEmulationChannel ppp;
    std::atomic<bool> stopHost{false};
    std::atomic<int> moved{0};
    std::thread host;
};

TEST(UOrvPPPConcurrency, CloseFromAnotherThreadWhileTrafficFlowsBothWays)
{
    testsupport::ScopedLogCapture capture(31);  // errors and warnings only: many lines otherwise
    MemoryStack stack;
    ASSERT_EQ(stack.ppp.Open(), 0);
    ASSERT_TRUE(waitUntil([&] { return stack.peer.lcpOpen() && stack.peer.ipcpOpen(); }, 10s));

    // The gateway keeps sending while the data thread writes and reads.
    std::atomic<bool> stopGateway{false};
    std::thread gateway([&] {
        const Bytes packet(200, 0x45);
        while (!stopGateway.load()) {
            stack.peer.sendIp(kIPv4, packet);
            std::this_thread::sleep_for(200us);
        }
    });
    std::atomic<int> written{0};
    std::atomic<int> readPackets{0};
    auto data = std::async(std::launch::async, [&] {
        const Bytes out = ipv4(300, 0x11);
        Bytes in(7500);
        for (;;) {
            const int w = stack.ppp.Write(out.data(), 0, static_cast<int>(out.size()));
            if (w < 0)
                return w;
            ++written;
            for (int i = 0; i < 4; ++i) {
                const int r = stack.ppp.Read(in.data(), static_cast<int>(in.size()));
                if (r < 0)
                    return r;
                if (r > 0)
                    ++readPackets;
            }
            if (const int k = stack.ppp.IOControl(0, nullptr, nullptr, nullptr); k < 0)
                return k;
        }
    });
    ASSERT_TRUE(waitUntil([&] { return written.load() > 200 && readPackets.load() > 200; }, 20s));

    const auto closing = Clock::now();
    EXPECT_EQ(stack.ppp.Close(), 0);
    const auto took = Clock::now() - closing;
    ASSERT_EQ(data.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(data.get(), -2);  // the data path saw the link go, nothing worse
    stopGateway = true;
    gateway.join();

    EXPECT_LT(took, 5s);
    EXPECT_EQ(stack.ppp.phase(), UOrvPPPEmulationChannel::PHASE_DEAD);
    EXPECT_EQ(stack.ppp.isOpen(), 0);
    // The link was ended with a Terminate-Request, and not before the traffic.
    EXPECT_TRUE(waitUntil([&] { return !stack.peer.controls(kLCP, kTermReq).empty(); }, 5s));
    EXPECT_EQ(stack.peer.controls(kLCP, kTermReq).size(), 1u);
    EXPECT_GT(stack.peer.data().size(), 200u);
    EXPECT_EQ(stack.ppp.Write(ipv4(20, 1).data(), 0, 24), -2);
}

} // namespace
