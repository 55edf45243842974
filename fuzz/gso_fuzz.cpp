// TUN offload frames as the kernel (or anything holding the device) may hand them out: the cut
// never writes past its sink's buffers, no packet exceeds the MTU, and the packets of a good cut
// merge and cut again without error.

#include "FuzzSupport.h"
#include "Gso.h"

#include <array>
#include <cstring>

namespace {

class Sink final : public net::SegmentSink {
public:
    std::uint8_t* segment(std::size_t length) override
    {
        if (count == buffers.size() || length > buffers[0].size())
            return nullptr;
        lengths[count] = length;
        return buffers[count++].data();
    }
    static constexpr std::size_t kCount = 64;
    std::array<std::array<std::uint8_t, 9000>, kCount> buffers{};
    std::array<std::size_t, kCount> lengths{};
    std::size_t count = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    // The first two bytes pick the MTU; the rest is the frame.
    const std::size_t mtu = 68 + (std::size_t{data[0]} << 8 | data[1]) % 8932;
    static Sink sink;
    sink.count = 0;
    std::size_t segments = 0;
    const net::GsoStatus status = net::splitFrame({data + 2, size - 2}, mtu, sink, segments);
    FUZZ_CHECK(segments == sink.count);
    for (std::size_t i = 0; i < sink.count; ++i)
        FUZZ_CHECK(sink.lengths[i] <= mtu);
    if (status != net::GsoStatus::Ok)
        return 0;

    static net::TcpCoalescer coalescer(4);
    coalescer.clear();
    std::size_t fed = 0;
    for (std::size_t i = 0; i < sink.count; ++i) {
        if (!coalescer.add({sink.buffers[i].data(), sink.lengths[i]})) {
            coalescer.clear();
            FUZZ_CHECK(coalescer.add({sink.buffers[i].data(), sink.lengths[i]}));
        }
        ++fed;
    }
    std::size_t merged = 0;
    static Sink again;
    for (std::size_t i = 0; i < coalescer.size(); ++i) {
        merged += coalescer.segmentsOf(i);
        again.count = 0;
        std::size_t n = 0;
        const auto frame = coalescer.frame(i);
        // A merged frame cuts back at the MTU it was cut at; a single packet passes as it is.
        FUZZ_CHECK(net::splitFrame(frame, mtu, again, n) == net::GsoStatus::Ok);
        FUZZ_CHECK(n == coalescer.segmentsOf(i));
    }
    FUZZ_CHECK(merged <= fed);
    return 0;
}
