/*
 * Computes an HMAC-MD5 over text and returns it as base64, using either a given key or a
 * process-wide key guarded by a mutex. setSignatureKey and resetSignatureKey replace the global
 * key under the lock. sign(text) copies the key under the same lock, then calls sign(text, key).
 * That overload converts the text to multibyte bytes, runs hmacMD5 over them and base64-encodes
 * the 16-byte result. Local copies of key material are wiped before returning.
 */
#include "USignature.h"

#include "CMD5.h"
#include "UConvert.h"
#include "UEncoding.h"
#include "UException.h"

#include <algorithm>
#include <mutex>
#include <string>

namespace {

using Key = std::array<std::uint8_t, kSignatureKeyBytes>;

// Arbitrary bytes; deployments install their own value with setSignatureKey.
constexpr Key kDefaultKey = {
    0x26, 0xe9, 0x4c, 0x05, 0x50, 0x7d, 0xdf, 0x4d, 0x8e, 0x46, 0x1e, 0xb8, 0x79, 0x07, 0x26, 0x22,
    0xb2, 0x98, 0x18, 0xe2, 0xef, 0xcd, 0x24, 0x26, 0xaa, 0x83, 0x9b, 0x54, 0xbd, 0x13, 0xe7, 0xd0,
    0xc7, 0x60, 0x83, 0x8e, 0x43, 0xbb, 0xdc, 0x13, 0xaf, 0x1a, 0x52, 0xac, 0x62, 0x46, 0x30, 0x2a,
    0x02, 0xc0, 0x78, 0xf0, 0x86, 0xc6, 0x8b, 0x8b, 0xb8, 0x81, 0x45, 0x07, 0xd2, 0xef, 0xbb, 0xd3,
};

// g_key is read and written only while g_keyLock is held, so a signing call never sees a
// half-copied key.
std::mutex g_keyLock;
Key g_key = kDefaultKey;

// Key material must not linger on the stack; volatile keeps the stores.
void wipe(void* p, std::size_t n) noexcept
{
    auto* b = static_cast<volatile std::uint8_t*>(p);
    while (n--)
        *b++ = 0;
}

void md5Update(CMD5& md5, std::span<const std::uint8_t> data)
{
    // Update takes an int length.
    constexpr std::size_t kPiece = std::size_t(1) << 30;
    // Each piece of at most 2^30 bytes fits an int, so a 3 GiB message reaches Update as three
    // calls.
    while (!data.empty()) {
        const std::size_t n = std::min(data.size(), kPiece);
        md5.Update(data.data(), static_cast<int>(n));
        data = data.subspan(n);
    }
}

} // namespace

void setSignatureKey(std::span<const std::uint8_t, kSignatureKeyBytes> key)
{
    std::lock_guard lock(g_keyLock);
    std::copy(key.begin(), key.end(), g_key.begin());
}

void resetSignatureKey()
{
    std::lock_guard lock(g_keyLock);
    g_key = kDefaultKey;
}

std::array<std::uint8_t, 16> hmacMD5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message)
{
    std::uint8_t block[CMD5::kBlockBytes] = {};
    CMD5 md5;
    // A key longer than a block is replaced by its MD5 digest, and the remainder of block stays
    // zero. A shorter key is copied into block, and the bytes after it stay zero.
    if (key.size() > sizeof block) {
        md5Update(md5, key);
        md5.Final(block);
    } else if (!key.empty()) {
        std::copy(key.begin(), key.end(), block);
    }

    std::uint8_t pad[CMD5::kBlockBytes];
    std::array<std::uint8_t, 16> inner;
    // Inner hash: MD5 of the key block XOR 0x36, followed by the message.
    for (std::size_t i = 0; i < sizeof pad; ++i)
        pad[i] = block[i] ^ 0x36;
    md5.Init();
    md5.Update(pad, sizeof pad);
    md5Update(md5, message);
    md5.Final(inner.data());

    std::array<std::uint8_t, 16> result;
    // Outer hash: the same pad buffer is refilled with the key block XOR 0x5c, followed by the
    // 16-byte inner digest.
    for (std::size_t i = 0; i < sizeof pad; ++i)
        pad[i] = block[i] ^ 0x5c;
    md5.Init();
    md5.Update(pad, sizeof pad);
    md5.Update(inner.data(), static_cast<int>(inner.size()));
    md5.Final(result.data());

    wipe(block, sizeof block);
    wipe(pad, sizeof pad);
    wipe(inner.data(), inner.size());
    return result;
}

UString sign(const UString& text, std::span<const std::uint8_t, kSignatureKeyBytes> key)
{
    // The first call, with no buffer, reports the size needed including the terminating zero; a
    // result below 1 means the conversion failed.
    const int needed = StringToMultiByte(text.c_str(), nullptr, 0);
    if (needed < 1)
        U_RAISE(u"sign()", u"EXCEPTION - %s", u"text conversion failed");
    std::string bytes(static_cast<std::size_t>(needed), '\0');
    // The second call fills the buffer and returns 0 on success.
    if (StringToMultiByte(text.c_str(), bytes.data(), needed) != 0)
        U_RAISE(u"sign()", u"EXCEPTION - %s", u"text conversion failed");

    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    // needed - 1 drops the terminating zero, so only the text's own bytes are signed.
    std::array<std::uint8_t, 16> mac = hmacMD5(key, std::span(p, static_cast<std::size_t>(needed - 1)));
    UString out;
    // A 16-byte MAC always encodes to 24 base64 characters.
    base64Encode(mac.data(), static_cast<int>(mac.size()), out);
    return out;
}

UString sign(const UString& text)
{
    Key key;
    {
        std::lock_guard lock(g_keyLock);
        key = g_key;
    }
    UString out = sign(text, key);
    wipe(key.data(), key.size());
    return out;
}
