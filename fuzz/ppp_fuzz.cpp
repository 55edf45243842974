// The PPP link fed control (and data) frames from the gateway side, while negotiating and once in
// the Network phase: whatever arrives, every frame the link sends back is a well-formed Orv frame,
// and control packets carry an exact length field and parseable options.
// Input: byte 0 the mode bits, then records of [control byte][length byte][bytes].

#include "FuzzSupport.h"
#include "PppTestPeer.h"
#include "PppTestTransport.h"
#include "UOrvPPPEmulationChannel.h"

#include <algorithm>

using namespace fuzzsupport;
using namespace ppptest;

namespace {

enum : std::uint8_t {
    kNegotiated = 1,  // mode: the link is in the Network phase before the input arrives
    kIpv6 = 2,
    kNoPrefix = 4,
    kSmallRead = 8,   // reads offer 1,600 bytes instead of the full frame buffer
};
enum : std::uint8_t {
    kRaw = 1,         // record: the bytes are the whole Orv frame, header included
    kLong = 2,        // the length byte counts 32-byte units
    kEcho = 4,        // then ask for an Echo-Request (keep-alive)
    kWrite = 8,       // then send an IP packet
};

bool isControl(std::uint16_t protocol)
{
    return protocol == UOrvPPPEmulationChannel::kProtocolLCP || protocol == UOrvPPPEmulationChannel::kProtocolIPCP ||
           protocol == UOrvPPPEmulationChannel::kProtocolIPV6CP;
}

void checkSent(const Bytes& bytes)
{
    const std::optional<Frame> frame = parseFrame(bytes);
    FUZZ_CHECK(frame.has_value());
    if (!isControl(frame->protocol))
        return;
    FUZZ_CHECK(frame->info.size() >= 4);
    const std::size_t length = (static_cast<std::size_t>(frame->info[2]) << 8) | frame->info[3];
    FUZZ_CHECK(length == frame->info.size());
    const std::uint8_t code = frame->info[0];
    if (code >= kConfReq && code <= kConfRej)
        FUZZ_CHECK(decodeOptions(Bytes(frame->info.begin() + 4, frame->info.end())).has_value());
}

struct Record {
    std::uint8_t control = 0;
    Bytes frame;
};

std::vector<Record> records(const std::uint8_t* data, std::size_t size)
{
    std::vector<Record> out;
    std::size_t pos = 0;
    while (pos + 2 <= size) {
        Record r;
        r.control = data[pos];
        std::size_t length = data[pos + 1];
        if (r.control & kLong)
            length *= 32;
        pos += 2;
        length = std::min(length, size - pos);
        const Bytes body(data + pos, data + pos + length);
        pos += length;
        if (r.control & kRaw) {
            r.frame = body;
        } else {
            r.frame.resize(4 + body.size());
            r.frame[0] = 0xC7;
            r.frame[2] = static_cast<std::uint8_t>(body.size() >> 8);
            r.frame[3] = static_cast<std::uint8_t>(body.size());
            std::copy(body.begin(), body.end(), r.frame.begin() + 4);
        }
        out.push_back(std::move(r));
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    installDiscardingLog();
    if (size < 1)
        return 0;
    const std::uint8_t mode = data[0];
    const std::vector<Record> input = records(data + 1, size - 1);

    FakeClock clock;
    clock.now = 5000;
    GatewayPeer peer{PeerConfig{}};
    FramePipe pipe;
    pipe.clock = &clock;
    UOrvPPPEmulationChannel channel(&pipe);
    channel.setTickSource([&clock] { return clock.now; });
    UPropertyList properties;
    if (mode & kIpv6)
        properties.setValue(u"NegotiateIPCPv6", u"1");
    if (mode & kNoPrefix)
        properties.setValue(u"UseTUNPacketInfo", u"0");
    channel.setProperties(properties);

    if (mode & kNegotiated) {
        pipe.attach(peer);
        FUZZ_CHECK(channel.Open() == 0);
        pipe.peer = nullptr;  // from here on only the input speaks
        pipe.inbound.clear();
    } else {
        // The input is all the gateway says while the link is set up (40 s on the fake clock).
        for (const Record& r : input)
            pipe.inbound.push_back(r.frame);
        channel.Open();
    }
    for (const Bytes& sent : pipe.written)
        checkSent(sent);
    pipe.written.clear();

    const int readSize = (mode & kSmallRead) ? 1600 : UOrvPPPEmulationChannel::kBufferSize;
    Bytes buffer(static_cast<std::size_t>(readSize));
    Bytes packet(64, 0x11);
    packet[(mode & kNoPrefix) ? 0 : 4] = 0x45;
    if (!(mode & kNoPrefix))
        packet[3] = 2;
    for (const Record& r : input) {
        if (mode & kNegotiated)
            pipe.inbound.push_back(r.frame);
        while (!pipe.inbound.empty()) {
            const std::size_t before = pipe.inbound.size();
            const int n = channel.Read(buffer.data(), readSize);
            FUZZ_CHECK(n >= -2 && n <= readSize);
            if (pipe.inbound.size() == before)
                break;  // the link no longer reads
        }
        if (r.control & kEcho)
            channel.IOControl(0, nullptr, nullptr, nullptr);
        if (r.control & kWrite)
            channel.Write(packet.data(), 0, static_cast<int>(packet.size()));
        if (!(mode & kNegotiated))
            break;  // the rest was offered to Open already
    }
    for (const Bytes& sent : pipe.written)
        checkSent(sent);
    channel.Close();
    return 0;
}
