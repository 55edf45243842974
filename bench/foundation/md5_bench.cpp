// MD5 throughput beside a plain memcpy of the same size, as a baseline measured in the same run.

#include "CMD5.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// Each Digest call hashes 65,536 bytes, which is 1,024 of MD5's 64-byte blocks, so the per-call
// overhead is small next to the block work.
constexpr std::size_t kMd5BenchBytes = 64 * 1024;

std::vector<unsigned char> md5BenchData()
{
    std::vector<unsigned char> data(kMd5BenchBytes);
    // Byte i is (i * 131 + 7) mod 256: i = 0 gives 7, i = 1 gives 138, i = 2 gives 269 mod 256 =
    // 13. The data is deterministic, so both benchmarks see the same input.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 131 + 7);
    return data;
}

void BM_Md5_64KiB(benchmark::State& state)
{
    const auto data = md5BenchData();
    CMD5 md5;
    unsigned char digest[CMD5::kDigestBytes];
    for (auto _ : state) {
        md5.Digest(digest, data.data(), static_cast<int>(data.size()));
        // Marks the digest as used, so the compiler cannot drop the hashing as dead code.
        benchmark::DoNotOptimize(digest);
    }
    // Bytes per second is iterations × 65,536, the same unit the memcpy baseline reports.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(data.size()));
}
BENCHMARK(BM_Md5_64KiB);

void BM_Md5Baseline_Memcpy_64KiB(benchmark::State& state)
{
    const auto src = md5BenchData();
    std::vector<unsigned char> dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
        // Makes the stores into dst count as observable, so the copy cannot be elided.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(src.size()));
}
BENCHMARK(BM_Md5Baseline_Memcpy_64KiB);

} // namespace
