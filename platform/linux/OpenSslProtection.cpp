// Record protection on OpenSSL.
//
// The record carries no authentication tag (its format is fixed), so a wrong key or damage is
// detected by what the decryption must yield: valid PKCS#7 padding, then well-formed UTF-8 with no
// control character that XML text cannot hold. Garbage passes all of these only by rare chance;
// callers still parse the text and compare the channel id inside it.

#include "OpenSslProtection.h"

#include "platform/ErrorCodes.h"
#include "platform/TextUtf.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

namespace platform {

namespace {

// kKeyLength is the AES-256 key size; kIvLength and kBlock are both the AES block size, used for
// the CBC IV and as the most the PKCS#7 padding can add.
constexpr std::size_t kKeyLength = 32;
constexpr std::size_t kIvLength = 16;
constexpr std::size_t kBlock = 16;

// The record itself cannot be opened (bad Base64, wrong length, wrong key or damage);
// cryptoFailure's E_FAIL_HR is kept for OpenSSL calls that fail.
[[noreturn]] void badData(const char16_t* why)
{
    throw PlatformException(HR_PROTECTION_BAD_DATA, std::u16string(u"saved session record cannot be opened: ") + why);
}

[[noreturn]] void cryptoFailure(const char16_t* step)
{
    throw PlatformException(E_FAIL_HR, std::u16string(u"record protection failed: ") + step);
}

using text::toUtf8;

// Strict UTF-8 to UTF-16: a malformed sequence or a character XML text cannot hold fails.
std::u16string decryptedText(const unsigned char* in, std::size_t size)
{
    std::optional<std::u16string> out = text::toUtf16Strict({reinterpret_cast<const char*>(in), size});
    if (!out)
        badData(u"not text");
    // Besides malformed UTF-8, rejects code units 0xFFFE and 0xFFFF and every C0 control except
    // tab, newline and carriage return; a decrypted byte 0x01 fails even though it is valid UTF-8.
    for (const char16_t c : *out) {
        if (c == 0xFFFE || c == 0xFFFF || (c < 0x20 && c != u'\t' && c != u'\n' && c != u'\r'))
            badData(u"not text");
    }
    return *std::move(out);
}

// Each group of up to three bytes becomes four characters, with '=' for missing bytes: the two
// bytes 0x4D 0x61 give v = 0x4D6100 and so "TWE=".
std::u16string base64(const std::vector<unsigned char>& bytes)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::u16string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (n > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0u) |
                                (n > 2 ? std::uint32_t{bytes[i + 2]} : 0u);
        out.push_back(static_cast<char16_t>(kAlphabet[(v >> 18) & 63]));
        out.push_back(static_cast<char16_t>(kAlphabet[(v >> 12) & 63]));
        out.push_back(n > 1 ? static_cast<char16_t>(kAlphabet[(v >> 6) & 63]) : u'=');
        out.push_back(n > 2 ? static_cast<char16_t>(kAlphabet[v & 63]) : u'=');
    }
    return out;
}

// Strict standard Base64: whole quads, padding only at the end, unused bits zero.
std::vector<unsigned char> unbase64(std::u16string_view text)
{
    auto value = [](char16_t c) -> int {
        if (c >= u'A' && c <= u'Z')
            return c - u'A';
        if (c >= u'a' && c <= u'z')
            return c - u'a' + 26;
        if (c >= u'0' && c <= u'9')
            return c - u'0' + 52;
        if (c == u'+')
            return 62;
        if (c == u'/')
            return 63;
        return -1;
    };
    // Because empty text is refused, a successful decode always yields at least one byte.
    if (text.empty() || text.size() % 4 != 0)
        badData(u"not Base64");
    std::vector<unsigned char> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding is recognised only in the final quad, so an '=' anywhere else reaches value()
        // and fails; an '=' in the third place without one in the fourth fails too.
        const std::size_t pad = last ? (text[i + 3] == u'=' ? (text[i + 2] == u'=' ? 2 : 1) : 0) : 0;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int d = k >= 4 - pad ? 0 : value(text[i + k]);
            if (d < 0)
                badData(u"not Base64");
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        // With one '=' the low 8 bits of v are the last 2 bits of the third character plus 6
        // zeroed pad bits, so "TWE=" (v = 0x4D6100) passes and "TWF=" fails; with two '=' the same
        // holds for 16 bits.
        if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0))
            badData(u"not Base64");
        out.push_back(static_cast<unsigned char>(v >> 16));
        if (pad < 2)
            out.push_back(static_cast<unsigned char>(v >> 8));
        if (pad < 1)
            out.push_back(static_cast<unsigned char>(v));
    }
    return out;
}

struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

} // namespace

// The destructor wipes key and IV, so each local KeyAndIv in protect and unprotect is cleared when
// it goes out of scope.
struct OpenSslProtection::KeyAndIv {
    std::array<unsigned char, kKeyLength> key{};
    std::array<unsigned char, kIvLength> iv{};
    ~KeyAndIv()
    {
        OPENSSL_cleanse(key.data(), key.size());
        OPENSSL_cleanse(iv.data(), iv.size());
    }
};

std::string OpenSslProtection::defaultConstant()
{
    // Kept out of the binary's plain strings; the value itself must never change.
    static constexpr unsigned char kMasked[kConstantLength] = {0x0e, 0x2b, 0x6d, 0x0c, 0x34, 0x68, 0x16, 0x2d, 0x63, 0x02};
    // Each stored byte is XORed with 0x5A; the result still goes through the constructor's check
    // like any other constant.
    std::string constant(kConstantLength, '\0');
    for (std::size_t i = 0; i < kConstantLength; ++i)
        constant[i] = static_cast<char>(kMasked[i] ^ 0x5A);
    return constant;
}

OpenSslProtection::OpenSslProtection(std::string constant) : m_constant(std::move(constant))
{
    // Exactly kConstantLength characters, each from 0x21 to 0x7E, so a space is refused too; the
    // rejected value is wiped before the throw.
    bool ascii = m_constant.size() == kConstantLength;
    for (const char c : m_constant)
        ascii = ascii && c > 0x20 && c < 0x7F;
    if (!ascii) {
        OPENSSL_cleanse(m_constant.data(), m_constant.size());
        throw PlatformException(E_INVALIDARG_HR, u"the session protection constant must be 10 printable ASCII characters");
    }
}

OpenSslProtection::~OpenSslProtection()
{
    OPENSSL_cleanse(m_constant.data(), m_constant.size());
}

OpenSslProtection::KeyAndIv OpenSslProtection::derive(std::uint64_t channelId) const
{
    // Key material: the constant, then the channel id as 8 little-endian bytes.
    std::array<unsigned char, kConstantLength + 8> material{};
    std::copy(m_constant.begin(), m_constant.end(), material.begin());
    for (std::size_t i = 0; i < 8; ++i)
        material[kConstantLength + i] = static_cast<unsigned char>(channelId >> (8 * i));
    const auto* salt = reinterpret_cast<const unsigned char*>(m_constant.data());

    // For channel id 0x0102 the material ends in 02 01 00 00 00 00 00 00. The key is PBKDF2 over
    // the material, the IV a second PBKDF2 over the key, both salted with the constant, so one
    // constant and channel id always give the same key and IV.
    KeyAndIv out;
    const bool ok =
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(material.data()), static_cast<int>(material.size()), salt,
                          static_cast<int>(kConstantLength), kIterations, EVP_sha256(), kKeyLength, out.key.data()) == 1 &&
        PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(out.key.data()), kKeyLength, salt,
                          static_cast<int>(kConstantLength), kIterations, EVP_sha256(), kIvLength, out.iv.data()) == 1;
    // Wiped before the success check, so it is cleared on the failure path too.
    OPENSSL_cleanse(material.data(), material.size());
    if (!ok)
        cryptoFailure(u"key derivation");
    return out;
}

std::u16string OpenSslProtection::protect(std::u16string_view text, std::uint64_t channelId)
{
    std::string plain = toUtf8(text);
    const KeyAndIv k = derive(channelId);
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
    // PKCS#7 adds 1 to 16 bytes, so one spare block suffices: 20 plain bytes give n = 16 from the
    // update and tail = 16 from the final step, 32 in all.
    std::vector<unsigned char> sealed(plain.size() + kBlock);
    int n = 0;
    int tail = 0;
    const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k.key.data(), k.iv.data()) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), sealed.data(), &n, reinterpret_cast<const unsigned char*>(plain.data()),
                                      static_cast<int>(plain.size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx.get(), sealed.data() + n, &tail) == 1;
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!ok)
        cryptoFailure(u"encryption");
    sealed.resize(static_cast<std::size_t>(n + tail));
    return base64(sealed);
}

std::u16string OpenSslProtection::unprotect(std::u16string_view record, std::uint64_t channelId)
{
    const std::vector<unsigned char> sealed = unbase64(record);
    // A CBC record is whole 16-byte blocks; other lengths are refused before the key derivation
    // runs.
    if (sealed.size() % kBlock != 0)
        badData(u"not whole cipher blocks");
    const KeyAndIv k = derive(channelId);
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
    std::vector<unsigned char> plain(sealed.size() + kBlock);
    int n = 0;
    int tail = 0;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k.key.data(), k.iv.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), plain.data(), &n, sealed.data(), static_cast<int>(sealed.size())) != 1)
        cryptoFailure(u"decryption");
    // A failing final step means the PKCS#7 padding did not check out, as a wrong constant, wrong
    // channel id or damaged record produces; this is reported as bad data, not as an OpenSSL
    // failure.
    if (EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &tail) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        badData(u"wrong key or damaged");
    }
    // decryptedText may throw; the catch wipes the plaintext on that path as well before
    // rethrowing.
    try {
        std::u16string text = decryptedText(plain.data(), static_cast<std::size_t>(n + tail));
        OPENSSL_cleanse(plain.data(), plain.size());
        return text;
    } catch (...) {
        OPENSSL_cleanse(plain.data(), plain.size());
        throw;
    }
}

} // namespace platform
