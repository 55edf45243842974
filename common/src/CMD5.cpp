/*
 * Computes MD5 digests incrementally. Update() keeps a partial 64-byte block in m_buffer and runs
 * transform() over each full block. Final() pads, appends the bit length, writes the 16-byte
 * digest and calls Init() again. The state words, the two-word byte count and the buffer are
 * shared by these calls, so Init() must run before the first Update(). Digest() runs all three for
 * one buffer.
 */
#include "CMD5.h"

#include <bit>
#include <cstring>

namespace {

// The four round functions in reduced form: F takes bits of y where x is set and of z elsewhere,
// and G takes bits of x where z is set and of y elsewhere.
inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (z & (x ^ y)); }
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
inline std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }

// One operation: adds the round function, message word and constant to a, rotates left by S and
// adds b. The callers rotate which variable plays a.
template <std::uint32_t (*Fn)(std::uint32_t, std::uint32_t, std::uint32_t), int S>
inline void step(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x,
                 std::uint32_t t)
{
    a = std::rotl(a + Fn(b, c, d) + x + t, S) + b;
}

// Reads the 64-byte block as sixteen little-endian words. On a little-endian host one memcpy gives
// the same words and needs no aligned input.
inline void loadWords(std::uint32_t (&x)[16], const unsigned char* p)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(x, p, sizeof x);
    } else {
        for (int i = 0; i < 16; ++i, p += 4)
            x[i] = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                   std::uint32_t(p[3]) << 24;
    }
}

inline void storeWord(unsigned char* p, std::uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

} // namespace

// Resets the chaining state and zeroes the byte count; Final() calls this so the object can hash
// again.
void CMD5::Init()
{
    m_state[0] = 0x67452301u;
    m_state[1] = 0xefcdab89u;
    m_state[2] = 0x98badcfeu;
    m_state[3] = 0x10325476u;
    m_count[0] = m_count[1] = 0;
}

// Compresses count consecutive 64-byte blocks, keeping the chaining values in locals and storing
// them once; each block's result is added into them.
void CMD5::transform(const unsigned char* blocks, std::size_t count) noexcept
{
    std::uint32_t a0 = m_state[0], b0 = m_state[1], c0 = m_state[2], d0 = m_state[3];
    std::uint32_t x[16];
    for (; count > 0; --count, blocks += kBlockBytes) {
        loadWords(x, blocks);
        std::uint32_t a = a0, b = b0, c = c0, d = d0;

        step<F, 7>(a, b, c, d, x[0], 0xd76aa478u);
        step<F, 12>(d, a, b, c, x[1], 0xe8c7b756u);
        step<F, 17>(c, d, a, b, x[2], 0x242070dbu);
        step<F, 22>(b, c, d, a, x[3], 0xc1bdceeeu);
        step<F, 7>(a, b, c, d, x[4], 0xf57c0fafu);
        step<F, 12>(d, a, b, c, x[5], 0x4787c62au);
        step<F, 17>(c, d, a, b, x[6], 0xa8304613u);
        step<F, 22>(b, c, d, a, x[7], 0xfd469501u);
        step<F, 7>(a, b, c, d, x[8], 0x698098d8u);
        step<F, 12>(d, a, b, c, x[9], 0x8b44f7afu);
        step<F, 17>(c, d, a, b, x[10], 0xffff5bb1u);
        step<F, 22>(b, c, d, a, x[11], 0x895cd7beu);
        step<F, 7>(a, b, c, d, x[12], 0x6b901122u);
        step<F, 12>(d, a, b, c, x[13], 0xfd987193u);
        step<F, 17>(c, d, a, b, x[14], 0xa679438eu);
        step<F, 22>(b, c, d, a, x[15], 0x49b40821u);

        step<G, 5>(a, b, c, d, x[1], 0xf61e2562u);
        step<G, 9>(d, a, b, c, x[6], 0xc040b340u);
        step<G, 14>(c, d, a, b, x[11], 0x265e5a51u);
        step<G, 20>(b, c, d, a, x[0], 0xe9b6c7aau);
        step<G, 5>(a, b, c, d, x[5], 0xd62f105du);
        step<G, 9>(d, a, b, c, x[10], 0x02441453u);
        step<G, 14>(c, d, a, b, x[15], 0xd8a1e681u);
        step<G, 20>(b, c, d, a, x[4], 0xe7d3fbc8u);
        step<G, 5>(a, b, c, d, x[9], 0x21e1cde6u);
        step<G, 9>(d, a, b, c, x[14], 0xc33707d6u);
        step<G, 14>(c, d, a, b, x[3], 0xf4d50d87u);
        step<G, 20>(b, c, d, a, x[8], 0x455a14edu);
        step<G, 5>(a, b, c, d, x[13], 0xa9e3e905u);
        step<G, 9>(d, a, b, c, x[2], 0xfcefa3f8u);
        step<G, 14>(c, d, a, b, x[7], 0x676f02d9u);
        step<G, 20>(b, c, d, a, x[12], 0x8d2a4c8au);

        step<H, 4>(a, b, c, d, x[5], 0xfffa3942u);
        step<H, 11>(d, a, b, c, x[8], 0x8771f681u);
        step<H, 16>(c, d, a, b, x[11], 0x6d9d6122u);
        step<H, 23>(b, c, d, a, x[14], 0xfde5380cu);
        step<H, 4>(a, b, c, d, x[1], 0xa4beea44u);
        step<H, 11>(d, a, b, c, x[4], 0x4bdecfa9u);
        step<H, 16>(c, d, a, b, x[7], 0xf6bb4b60u);
        step<H, 23>(b, c, d, a, x[10], 0xbebfbc70u);
        step<H, 4>(a, b, c, d, x[13], 0x289b7ec6u);
        step<H, 11>(d, a, b, c, x[0], 0xeaa127fau);
        step<H, 16>(c, d, a, b, x[3], 0xd4ef3085u);
        step<H, 23>(b, c, d, a, x[6], 0x04881d05u);
        step<H, 4>(a, b, c, d, x[9], 0xd9d4d039u);
        step<H, 11>(d, a, b, c, x[12], 0xe6db99e5u);
        step<H, 16>(c, d, a, b, x[15], 0x1fa27cf8u);
        step<H, 23>(b, c, d, a, x[2], 0xc4ac5665u);

        step<I, 6>(a, b, c, d, x[0], 0xf4292244u);
        step<I, 10>(d, a, b, c, x[7], 0x432aff97u);
        step<I, 15>(c, d, a, b, x[14], 0xab9423a7u);
        step<I, 21>(b, c, d, a, x[5], 0xfc93a039u);
        step<I, 6>(a, b, c, d, x[12], 0x655b59c3u);
        step<I, 10>(d, a, b, c, x[3], 0x8f0ccc92u);
        step<I, 15>(c, d, a, b, x[10], 0xffeff47du);
        step<I, 21>(b, c, d, a, x[1], 0x85845dd1u);
        step<I, 6>(a, b, c, d, x[8], 0x6fa87e4fu);
        step<I, 10>(d, a, b, c, x[15], 0xfe2ce6e0u);
        step<I, 15>(c, d, a, b, x[6], 0xa3014314u);
        step<I, 21>(b, c, d, a, x[13], 0x4e0811a1u);
        step<I, 6>(a, b, c, d, x[4], 0xf7537e82u);
        step<I, 10>(d, a, b, c, x[11], 0xbd3af235u);
        step<I, 15>(c, d, a, b, x[2], 0x2ad7d2bbu);
        step<I, 21>(b, c, d, a, x[9], 0xeb86d391u);

        a0 += a;
        b0 += b;
        c0 += c;
        d0 += d;
    }
    m_state[0] = a0;
    m_state[1] = b0;
    m_state[2] = c0;
    m_state[3] = d0;
}

void CMD5::Update(const unsigned char* data, int length)
{
    // Null data or a non-positive length is ignored and leaves the count unchanged.
    if (!data || length <= 0)
        return;
    auto n = static_cast<std::size_t>(length);
    // Bytes already waiting in m_buffer; the low count word alone gives this exactly, since 64
    // divides 2^32.
    const std::size_t used = m_count[0] % kBlockBytes;

    // The byte count spans two words; a wrapped low word carries into the high one.
    const std::uint32_t low = m_count[0] + static_cast<std::uint32_t>(length);
    if (low < m_count[0])
        ++m_count[1];
    m_count[0] = low;

    // Example: 10 bytes buffered and 150 arriving: 54 fill the buffer, which is hashed, one whole
    // block of 64 goes straight to transform, and the last 32 are kept.
    if (used > 0) {
        const std::size_t room = kBlockBytes - used;
        if (n < room) {
            std::memcpy(m_buffer + used, data, n);
            return;
        }
        std::memcpy(m_buffer + used, data, room);
        transform(m_buffer, 1);
        data += room;
        n -= room;
    }
    // Whole blocks straight from the caller's memory, no copy.
    const std::size_t blocks = n / kBlockBytes;
    if (blocks > 0) {
        transform(data, blocks);
        data += blocks * kBlockBytes;
        n -= blocks * kBlockBytes;
    }
    if (n > 0)
        std::memcpy(m_buffer, data, n);
}

void CMD5::Final(unsigned char* digest)
{
    // Length in bits, taken before the padding changes the count.
    const std::uint32_t bitsLow = m_count[0] << 3;
    // The high word is the high count times 8 plus the three top bits shifted out of the low word.
    const std::uint32_t bitsHigh = (m_count[1] << 3) | (m_count[0] >> 29);

    std::size_t used = m_count[0] % kBlockBytes;
    // A single 0x80 byte ends the message; there is always room, since used is below 64.
    m_buffer[used++] = 0x80;
    // When fewer than 8 bytes remain for the length, this block is zero-filled and hashed and the
    // length goes in a fresh block; e.g. 60 bytes used become 61 after the 0x80, above 56.
    if (used > kBlockBytes - 8) {
        std::memset(m_buffer + used, 0, kBlockBytes - used);
        transform(m_buffer, 1);
        used = 0;
    }
    std::memset(m_buffer + used, 0, kBlockBytes - 8 - used);
    storeWord(m_buffer + 56, bitsLow);
    storeWord(m_buffer + 60, bitsHigh);
    transform(m_buffer, 1);

    // A null digest still finishes and resets the object, discarding the result.
    if (digest) {
        for (int i = 0; i < 4; ++i)
            storeWord(digest + 4 * i, m_state[i]);
    }
    // Wipes the buffer so no message bytes stay in the object.
    std::memset(m_buffer, 0, sizeof m_buffer);
    Init();
}

// One-shot digest of a buffer; any earlier state is discarded.
void CMD5::Digest(unsigned char* digest, const unsigned char* data, int length)
{
    Init();
    Update(data, length);
    Final(digest);
}
