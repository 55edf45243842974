#pragma once
// MD5 message digest (RFC 1321).

#include "CHash.h"

#include <cstddef>
#include <cstdint>

class CMD5 : public CHash {
public:
    static constexpr int kDigestBytes = 16;
    static constexpr int kBlockBytes = 64;

    CMD5() { Init(); }

    void Init() override;
    void Update(const unsigned char* data, int length) override;
    void Final(unsigned char* digest) override;
    void Digest(unsigned char* digest, const unsigned char* data, int length) override;
    int getDigestBits() override { return 128; }

private:
    // Runs the compression function over count consecutive 64-byte blocks.
    void transform(const unsigned char* blocks, std::size_t count) noexcept;

    std::uint32_t m_state[4];
    std::uint32_t m_count[2];  // message length in bytes: low, high
    unsigned char m_buffer[kBlockBytes];
};
