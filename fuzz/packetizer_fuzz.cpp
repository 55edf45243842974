// The two packetizer channels over a scripted transport: the stream cutter that hands whole frames
// down (UFramePacketizerChannel) and the Orv packetizer that cuts received frames and converts
// the frames it sends (UOrvFramePacketizerChannel).
// Input: byte 0 the mode bits, byte 1 the chunk size, byte 2 the read size; then the stream.

#include "FuzzSupport.h"
#include "ScriptedChannel.h"
#include "UFramePacketizerChannel.h"
#include "UHdlcCodec.h"
#include "UOrvFrame.h"
#include "UOrvFramePacketizerChannel.h"

#include <algorithm>

using namespace fuzzsupport;
using framingtest::ScriptedChannel;

namespace {

enum : std::uint8_t {
    kFast = 1,      // fast framing instead of HDLC-like framing
    kInPlace = 2,   // receive with readFrame instead of Read
};

UPropertyList framing(bool fast)
{
    UPropertyList properties;
    properties.setValue(u"FastPPPMode", fast ? u"1" : u"0");
    return properties;
}

// Written in chunks, the stream goes down in pieces that are, in order, pieces of the stream.
void cutStream(const std::uint8_t* data, std::size_t size, bool fast, std::size_t chunk)
{
    ScriptedChannel below;
    UFramePacketizerChannel channel(&below);
    UPropertyList properties = framing(fast);
    channel.setProperties(properties);
    FUZZ_CHECK(channel.Open() == 0);
    for (std::size_t pos = 0; pos < size;) {
        const std::size_t n = std::min(chunk, size - pos);
        const int r = channel.Write(data, static_cast<int>(pos), static_cast<int>(n));
        FUZZ_CHECK(r == static_cast<int>(n) || r < 0);
        pos += n;
    }
    std::size_t written = 0;
    const std::uint8_t* from = data;
    for (const Bytes& packet : below.packets) {
        FUZZ_CHECK(!packet.empty());
        written += packet.size();
        const std::uint8_t* at = std::search(from, data + size, packet.begin(), packet.end());
        FUZZ_CHECK(at != data + size);
        from = at;
    }
    FUZZ_CHECK(written <= size + below.packets.size());  // a shared flag may go down twice
}

// Received in chunks, every frame handed up is a whole Orv frame that fits the reader's buffer.
void receiveStream(const std::uint8_t* data, std::size_t size, bool fast, bool inPlace, std::size_t chunk,
                   int readSize)
{
    ScriptedChannel below;
    below.feed(Bytes(data, data + size));
    below.chunks = {chunk};
    UOrvFramePacketizerChannel channel(&below);
    UPropertyList properties = framing(fast);
    channel.setProperties(properties);
    FUZZ_CHECK(channel.Open() == 0);
    Bytes out(static_cast<std::size_t>(readSize));
    for (std::size_t calls = 0;; ++calls) {
        FUZZ_CHECK(calls <= 4 * (size + 16));
        const std::uint8_t* frame = nullptr;
        const int n = inPlace ? channel.readFrame(frame, readSize) : channel.Read(out.data(), readSize);
        if (n > 0) {
            const std::uint8_t* f = inPlace ? frame : out.data();
            FUZZ_CHECK(f && n >= UOrvFrame::kHeaderSize && n <= readSize);
            FUZZ_CHECK(f[0] == UOrvFrame::kMarker && f[1] == 0);
            FUZZ_CHECK(UOrvFrame::payloadLength(f) == n - UOrvFrame::kHeaderSize);
            continue;
        }
        if (n < 0 || below.drained()) {
            if (n == 0 && channel.isAvailable(0) > 0)
                continue;
            break;
        }
    }

    // Whatever the stream held, a frame the link sends still goes down whole and decodes back.
    Bytes orv(UOrvFrame::kHeaderSize + std::min<std::size_t>(size, 1500));
    UOrvFrame::writeHeader(orv.data(), static_cast<int>(orv.size()) - UOrvFrame::kHeaderSize);
    std::copy_n(data, orv.size() - UOrvFrame::kHeaderSize, orv.begin() + UOrvFrame::kHeaderSize);
    const std::size_t before = below.packets.size();
    if (orv.size() <= UOrvFrame::kHeaderSize)
        return;
    FUZZ_CHECK(channel.Write(orv.data(), 0, static_cast<int>(orv.size())) >= 0);
    FUZZ_CHECK(below.packets.size() == before + 1);
    const Bytes& sent = below.packets.back();
    if (fast) {
        FUZZ_CHECK(sent == orv);
        return;
    }
    bool synced = false;
    Bytes back(orv.size());
    const UHdlcCodec::DecodeResult d =
        UHdlcCodec::decode(sent.data(), static_cast<int>(sent.size()), synced, back.data(), static_cast<int>(back.size()));
    FUZZ_CHECK(d.status == UHdlcCodec::Status::Frame && d.fcsGood && back == orv);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    installDiscardingLog();
    if (size < 3)
        return 0;
    const bool fast = data[0] & kFast;
    const bool inPlace = data[0] & kInPlace;
    const std::size_t chunk = 1 + data[1] * 8u;
    const int readSize = data[2] < 0xF0 ? data[2] * 8 : 7500;
    data += 3;
    size -= 3;
    cutStream(data, size, fast, chunk);
    receiveStream(data, size, fast, inPlace, chunk, readSize);
    return 0;
}
