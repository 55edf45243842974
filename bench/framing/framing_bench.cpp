// Framing on the data path: HDLC encode and decode of 1,400-byte frames, fast-framing
// pass-through, and memcpy of the same bytes as the baseline. Bytes processed are Orv frame bytes
// (4-byte header + 1,400-byte PPP frame) in every case, so the rates compare directly.
#include "IUChannelImpl.h"
#include "UHdlcCodec.h"
#include "UOrvFrame.h"
#include "UOrvFramePacketizerChannel.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int kPpp = 1400;
constexpr int kFrame = UOrvFrame::kHeaderSize + kPpp;
constexpr int kBatch = 64;  // distinct frames per iteration, so escape positions vary

using Bytes = std::vector<std::uint8_t>;

// IPv4 data frames (FF 03 00 21, then random payload) laid end to end.
Bytes orvFrames()
{
    std::mt19937 rng(1400);
    Bytes v(static_cast<std::size_t>(kFrame) * kBatch);
    for (int i = 0; i < kBatch; ++i) {
        std::uint8_t* f = v.data() + static_cast<std::size_t>(i) * kFrame;
        UOrvFrame::writeHeader(f, kPpp);
        for (int k = UOrvFrame::kHeaderSize; k < kFrame; ++k)
            f[k] = static_cast<std::uint8_t>(rng());
        const std::uint8_t head[4] = {0xFF, 0x03, 0x00, 0x21};
        std::memcpy(f + UOrvFrame::kHeaderSize, head, 4);
    }
    return v;
}

Bytes hdlcStream(const Bytes& frames)
{
    Bytes stream;
    Bytes out(2 * kFrame);
    for (int i = 0; i < kBatch; ++i) {
        const int n = UHdlcCodec::encode(frames.data() + static_cast<std::size_t>(i) * kFrame, kFrame, out.data(),
                                         static_cast<int>(out.size()));
        stream.insert(stream.end(), out.begin(), out.begin() + n);
    }
    return stream;
}

void setThroughput(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFrame * kBatch);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}

// Baseline: each frame copied into the one buffer a reader hands in, as the codecs below do.
void BM_Memcpy(benchmark::State& state)
{
    const Bytes in = orvFrames();
    Bytes out(7500);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            std::memcpy(out.data(), in.data() + static_cast<std::size_t>(i) * kFrame, kFrame);
            benchmark::ClobberMemory();
        }
    }
    setThroughput(state);
}
BENCHMARK(BM_Memcpy);

void BM_HdlcEncode(benchmark::State& state)
{
    const Bytes in = orvFrames();
    Bytes out(2 * kFrame);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            const int n = UHdlcCodec::encode(in.data() + static_cast<std::size_t>(i) * kFrame, kFrame, out.data(),
                                             static_cast<int>(out.size()));
            benchmark::DoNotOptimize(n);
        }
        benchmark::ClobberMemory();
    }
    setThroughput(state);
}
BENCHMARK(BM_HdlcEncode);

void BM_HdlcDecode(benchmark::State& state)
{
    const Bytes stream = hdlcStream(orvFrames());
    Bytes out(7500);
    for (auto _ : state) {
        bool synced = false;
        int pos = 0;
        for (int i = 0; i < kBatch; ++i) {
            const UHdlcCodec::DecodeResult r = UHdlcCodec::decode(stream.data() + pos, static_cast<int>(stream.size()) - pos,
                                                                  synced, out.data(), static_cast<int>(out.size()));
            pos += r.consumed;
            benchmark::DoNotOptimize(r.length);
        }
        benchmark::ClobberMemory();
    }
    setThroughput(state);
}
BENCHMARK(BM_HdlcDecode);

// Fast framing on the way up: header check and one copy per frame.
void BM_FastPassThrough(benchmark::State& state)
{
    const Bytes stream = orvFrames();
    Bytes out(7500);
    for (auto _ : state) {
        int pos = 0;
        for (int i = 0; i < kBatch; ++i) {
            const int n = UOrvFrame::extract(stream.data() + pos, static_cast<int>(stream.size()) - pos, out.data(),
                                             static_cast<int>(out.size()));
            pos += n;
            benchmark::DoNotOptimize(n);
        }
        benchmark::ClobberMemory();
    }
    setThroughput(state);
}
BENCHMARK(BM_FastPassThrough);

// A transport holding a stream in memory, served in reads of up to 16 KB, and a write sink.
class MemoryTransport : public IUChannelImpl {
public:
    explicit MemoryTransport(const Bytes& stream) : m_stream(stream) {}
    int getType() override { return 99; }
    int Open() override
    {
        m_bOpen = 1;
        return 0;
    }
    using IUChannelImpl::Read;
    using IUChannelImpl::Write;
    int Read(unsigned char* data, int length) override
    {
        const std::size_t n = std::min<std::size_t>({static_cast<std::size_t>(length), 16384, m_stream.size() - m_pos});
        std::memcpy(data, m_stream.data() + m_pos, n);
        m_pos += n;
        return static_cast<int>(n);
    }
    int Write(const unsigned char*, int, int length) override { return length; }
    void rewind() { m_pos = 0; }

private:
    const Bytes& m_stream;
    std::size_t m_pos = 0;
};

// The whole read path of the channel: transport read into its buffer, cut, copy out.
void channelRead(benchmark::State& state, bool fast)
{
    const Bytes frames = orvFrames();
    const Bytes stream = fast ? frames : hdlcStream(frames);
    MemoryTransport transport(stream);
    UOrvFramePacketizerChannel channel(&transport);
    UPropertyList properties;
    properties.setValue(u"FastPPPMode", fast ? u"1" : u"0");
    channel.setProperties(properties);
    channel.Open();
    Bytes out(7500);
    for (auto _ : state) {
        transport.rewind();
        for (int got = 0; got < kBatch;) {
            const int n = channel.Read(out.data(), static_cast<int>(out.size()));
            if (n > 0)
                ++got;
            else if (n < 0)
                state.SkipWithError("read failed");
        }
        benchmark::ClobberMemory();
    }
    setThroughput(state);
}

void BM_ChannelReadFast(benchmark::State& state) { channelRead(state, true); }
BENCHMARK(BM_ChannelReadFast);

void BM_ChannelReadHdlc(benchmark::State& state) { channelRead(state, false); }
BENCHMARK(BM_ChannelReadHdlc);

void BM_ChannelWriteHdlc(benchmark::State& state)
{
    const Bytes frames = orvFrames();
    MemoryTransport transport(frames);
    UOrvFramePacketizerChannel channel(&transport);
    channel.Open();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            benchmark::DoNotOptimize(channel.Write(frames.data(), i * kFrame, kFrame));
        benchmark::ClobberMemory();
    }
    setThroughput(state);
}
BENCHMARK(BM_ChannelWriteHdlc);

} // namespace
