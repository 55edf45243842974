#include "UFcs16.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define UFCS16_CLMUL 1
#include <immintrin.h>
#endif

namespace {

// Slicing by 8: kTable[k][b] is the running value that byte b leaves after k further zero bytes,
// so one step folds eight bytes with eight independent lookups instead of a dependent chain.
using Tables = std::array<std::array<std::uint16_t, 256>, 8>;

constexpr std::uint16_t kPolynomial = 0x8408;  // x^16 + x^12 + x^5 + 1, reflected

constexpr Tables makeTables()
{
    Tables t{};
    for (unsigned b = 0; b < 256; ++b) {
        unsigned v = b;
        for (int bit = 0; bit < 8; ++bit)
            v = (v & 1) ? (v >> 1) ^ kPolynomial : v >> 1;
        t[0][b] = static_cast<std::uint16_t>(v);
    }
    for (int k = 1; k < 8; ++k)
        for (unsigned b = 0; b < 256; ++b) {
            const unsigned prev = t[k - 1][b];
            t[k][b] = static_cast<std::uint16_t>((prev >> 8) ^ t[0][prev & 0xFF]);
        }
    return t;
}

constexpr Tables kTable = makeTables();

inline std::uint16_t step(std::uint16_t fcs, std::uint8_t byte) noexcept
{
    return static_cast<std::uint16_t>((fcs >> 8) ^ kTable[0][(fcs ^ byte) & 0xFF]);
}

inline std::uint64_t loadLittleEndian64(const std::uint8_t* p) noexcept
{
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big)
        w = __builtin_bswap64(w);
    return w;
}

#ifdef UFCS16_CLMUL

// Folding with carry-less multiplication. A 128-bit lane holds 16 message bytes, bit i of the
// lane being the coefficient of x^(127-i) (the reflected bit order of this FCS). Moving a lane
// forward over d bits multiplies its halves by x^(d+64) and x^d modulo the polynomial; the
// multiplication of reflected operands yields the product times x^-1, so the constants are
// x^(d+63) and x^(d-1) modulo the polynomial, reflected into 64 bits.
constexpr std::uint64_t xPowerModReflected(unsigned power)
{
    // x^power mod (x^16 + x^12 + x^5 + 1), in normal bit order.
    std::uint32_t r = 1;
    for (unsigned i = 0; i < power; ++i) {
        r <<= 1;
        if (r & 0x10000)
            r ^= 0x11021;
    }
    std::uint64_t reflected = 0;
    for (int bit = 0; bit < 16; ++bit)
        if (r & (1u << bit))
            reflected |= std::uint64_t{1} << (63 - bit);
    return reflected;
}

constexpr std::uint64_t kFold128Low = xPowerModReflected(128 + 63);
constexpr std::uint64_t kFold128High = xPowerModReflected(128 - 1);
constexpr std::uint64_t kFold512Low = xPowerModReflected(512 + 63);
constexpr std::uint64_t kFold512High = xPowerModReflected(512 - 1);

__attribute__((target("pclmul,sse2"))) inline __m128i fold(__m128i lane, __m128i constants)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(lane, constants, 0x00), _mm_clmulepi64_si128(lane, constants, 0x11));
}

__attribute__((target("pclmul,sse2"))) inline __m128i load(const std::uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// At least 32 bytes.
__attribute__((target("pclmul,sse2"))) std::uint16_t updateCarryless(std::uint16_t fcs, const std::uint8_t* p,
                                                                      std::size_t n) noexcept
{
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(kFold128High), static_cast<long long>(kFold128Low));
    // The running value enters as the first two message bytes' XOR.
    __m128i x = _mm_xor_si128(load(p), _mm_cvtsi32_si128(fcs));
    p += 16;
    n -= 16;
    if (n >= 48) {
        const __m128i k512 = _mm_set_epi64x(static_cast<long long>(kFold512High), static_cast<long long>(kFold512Low));
        __m128i x1 = load(p), x2 = load(p + 16), x3 = load(p + 32);
        p += 48;
        n -= 48;
        while (n >= 64) {
            x = _mm_xor_si128(fold(x, k512), load(p));
            x1 = _mm_xor_si128(fold(x1, k512), load(p + 16));
            x2 = _mm_xor_si128(fold(x2, k512), load(p + 32));
            x3 = _mm_xor_si128(fold(x3, k512), load(p + 48));
            p += 64;
            n -= 64;
        }
        x = _mm_xor_si128(fold(x, k128), x1);
        x = _mm_xor_si128(fold(x, k128), x2);
        x = _mm_xor_si128(fold(x, k128), x3);
    }
    while (n >= 16) {
        x = _mm_xor_si128(fold(x, k128), load(p));
        p += 16;
        n -= 16;
    }
    // The lane is now a 16-byte message with the same remainder; finish it and the tail by table.
    alignas(16) std::uint8_t lane[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(lane), x);
    return UFcs16::updateSliced(UFcs16::updateSliced(0, lane, 16), p, n);
}

const bool kHasCarryless = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse2");
}();

#endif

} // namespace

std::uint16_t UFcs16::updateBytewise(std::uint16_t fcs, const void* data, std::size_t length) noexcept
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < length; ++i)
        fcs = step(fcs, p[i]);
    return fcs;
}

std::uint16_t UFcs16::updateSliced(std::uint16_t fcs, const void* data, std::size_t length) noexcept
{
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (length >= 8) {
        const std::uint64_t w = loadLittleEndian64(p) ^ fcs;
        fcs = static_cast<std::uint16_t>(
            kTable[7][w & 0xFF] ^ kTable[6][(w >> 8) & 0xFF] ^ kTable[5][(w >> 16) & 0xFF] ^
            kTable[4][(w >> 24) & 0xFF] ^ kTable[3][(w >> 32) & 0xFF] ^ kTable[2][(w >> 40) & 0xFF] ^
            kTable[1][(w >> 48) & 0xFF] ^ kTable[0][w >> 56]);
        p += 8;
        length -= 8;
    }
    while (length--)
        fcs = step(fcs, *p++);
    return fcs;
}

bool UFcs16::usesCarrylessMultiply() noexcept
{
#ifdef UFCS16_CLMUL
    return kHasCarryless;
#else
    return false;
#endif
}

std::uint16_t UFcs16::update(std::uint16_t fcs, const void* data, std::size_t length) noexcept
{
#ifdef UFCS16_CLMUL
    if (length >= 32 && kHasCarryless)
        return updateCarryless(fcs, static_cast<const std::uint8_t*>(data), length);
#endif
    return updateSliced(fcs, data, length);
}
