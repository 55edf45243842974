// UXBuf on the data path against plain memcpy of the same packet sizes.
#include "UXBuf.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr int kPacket = 1400;
constexpr int kBatch = 64;  // packets per iteration: one burst through the buffer

std::vector<std::uint8_t> packetData()
{
    std::vector<std::uint8_t> v(kPacket * kBatch);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<std::uint8_t>(i * 31);
    return v;
}

void setThroughput(benchmark::State& state)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPacket * kBatch);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kBatch);
}

// Baseline: one copy per packet.
void BM_Memcpy1400(benchmark::State& state)
{
    const std::vector<std::uint8_t> in = packetData();
    std::vector<std::uint8_t> out(kPacket * kBatch);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            std::memcpy(out.data() + i * kPacket, in.data() + i * kPacket, kPacket);
        benchmark::ClobberMemory();
    }
    setThroughput(state);
}
BENCHMARK(BM_Memcpy1400);

// Baseline for what a queue must do at least: copy in, then copy out.
void BM_MemcpyInOut1400(benchmark::State& state)
{
    const std::vector<std::uint8_t> in = packetData();
    std::vector<std::uint8_t> mid(kPacket * kBatch), out(kPacket * kBatch);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            std::memcpy(mid.data() + i * kPacket, in.data() + i * kPacket, kPacket);
        benchmark::ClobberMemory();
        for (int i = 0; i < kBatch; ++i)
            std::memcpy(out.data() + i * kPacket, mid.data() + i * kPacket, kPacket);
        benchmark::ClobberMemory();
    }
    setThroughput(state);
}
BENCHMARK(BM_MemcpyInOut1400);

// One long-lived buffer: each packet appended, then extracted.
void BM_XBufAppendExtract1400(benchmark::State& state)
{
    const std::vector<std::uint8_t> in = packetData();
    std::vector<std::uint8_t> out(kPacket * kBatch);
    UAutoRefPtr<UXBuf> buf = UXBuf::create();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            buf->copyBufToTail(in.data() + i * kPacket, kPacket);
            buf->extractToBuf(out.data() + i * kPacket, kPacket);
        }
        benchmark::ClobberMemory();
    }
    setThroughput(state);
}
BENCHMARK(BM_XBufAppendExtract1400);

// A burst queued, then drained packet by packet.
void BM_XBufBurst1400(benchmark::State& state)
{
    const std::vector<std::uint8_t> in = packetData();
    std::vector<std::uint8_t> out(kPacket * kBatch);
    UAutoRefPtr<UXBuf> buf = UXBuf::create();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i)
            buf->copyBufToTail(in.data() + i * kPacket, kPacket);
        for (int i = 0; i < kBatch; ++i)
            buf->extractToBuf(out.data() + i * kPacket, kPacket);
        benchmark::ClobberMemory();
    }
    setThroughput(state);
}
BENCHMARK(BM_XBufBurst1400);

// The channel pattern: a fresh buffer per packet, handed on with extractToXBuf, then read out.
void BM_XBufPerPacketHandOver1400(benchmark::State& state)
{
    const std::vector<std::uint8_t> in = packetData();
    std::vector<std::uint8_t> out(kPacket * kBatch);
    UAutoRefPtr<UXBuf> queue = UXBuf::create();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            UAutoRefPtr<UXBuf> packet = UXBuf::create();
            packet->copyBufToTail(in.data() + i * kPacket, kPacket);
            packet->extractToXBuf(queue);
            queue->extractToBuf(out.data() + i * kPacket, kPacket);
        }
        benchmark::ClobberMemory();
    }
    setThroughput(state);
}
BENCHMARK(BM_XBufPerPacketHandOver1400);

} // namespace
