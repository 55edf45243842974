/*
 * Creates and checks salted scrypt password hashes in the text form
 * $scrypt$ln=N,r=N,p=N$SALT$HASH, with salt and hash in base64. hashPassword draws a random salt
 * and derives through derive(). passwordMatches parses a stored value with parse(), derives again
 * with that salt and cost and compares in constant time; a stored value without the prefix is
 * compared as plain text. passwordHashError reuses parse() to explain a bad value, and
 * passwordCheckDecoy runs one derivation whose result is discarded.
 */
#include "PasswordHash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace orvgw {

namespace {

constexpr const char* kPrefix = "$scrypt$";
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 32;

struct Parsed {
    ScryptCost cost;
    std::vector<unsigned char> salt;
    std::vector<unsigned char> hash;
};

std::string base64(const std::vector<unsigned char>& bytes)
{
    // Four characters per started group of three bytes: 16 bytes give 24 characters, 32 give 44.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::vector<unsigned char>> unbase64(const std::string& text)
{
    if (text.empty() || text.size() % 4 != 0)
        return std::nullopt;
    // Every four characters decode to three bytes, padding included.
    std::vector<unsigned char> out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0)
        return std::nullopt;
    // DecodeBlock counts the padding as zero bytes.
    std::size_t length = static_cast<std::size_t>(n);
    // E.g. 24 characters ending in "==" decode to 18 bytes, trimmed to 16.
    for (std::size_t i = text.size(); i > 0 && text[i - 1] == '='; --i)
        --length;
    out.resize(length);
    return out;
}

// The same bounds apply to new hashes and to stored ones.
bool costInRange(const ScryptCost& c) { return c.log2N >= 10 && c.log2N <= 22 && c.r >= 1 && c.r <= 32 && c.p >= 1 && c.p <= 16; }

std::optional<unsigned> number(const std::string& text)
{
    // At most three digits, so stoul cannot throw or overflow, and signs or spaces are refused.
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return static_cast<unsigned>(std::stoul(text));
}

// Why the text is no usable hash, or the parts.
std::optional<Parsed> parse(const std::string& stored, std::string* why)
{
    auto fail = [why](const char* reason) -> std::optional<Parsed> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    if (stored.rfind(kPrefix, 0) != 0)
        return fail("not a $scrypt$ hash");
    std::vector<std::string> parts;
    // Splits after the prefix at every '$'; a doubled or trailing '$' yields an empty part, which
    // later fails base64.
    for (std::size_t pos = std::string(kPrefix).size();;) {
        const std::size_t end = stored.find('$', pos);
        parts.push_back(stored.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    if (parts.size() != 3)
        return fail("expected $scrypt$ln=N,r=N,p=N$SALT$HASH");
    Parsed p;
    std::optional<unsigned> ln, r, pp;
    // Each comma item must be a known name with a number, in any order, and a repeated name fails.
    // The loop runs one past the last comma, so an empty list or a trailing comma gives an empty
    // item, which also fails.
    for (std::size_t pos = 0; pos <= parts[0].size();) {
        const std::size_t end = std::min(parts[0].find(',', pos), parts[0].size());
        const std::string item = parts[0].substr(pos, end - pos);
        const std::size_t eq = item.find('=');
        const std::string name = item.substr(0, eq);
        const auto value = eq == std::string::npos ? std::nullopt : number(item.substr(eq + 1));
        std::optional<unsigned>* slot = name == "ln" ? &ln : name == "r" ? &r : name == "p" ? &pp : nullptr;
        if (slot == nullptr || !value || *slot)
            return fail("the parameters are ln=N,r=N,p=N");
        *slot = value;
        pos = end + 1;
    }
    if (!ln || !r || !pp)
        return fail("the parameters are ln=N,r=N,p=N");
    p.cost = ScryptCost{*ln, *r, *pp};
    if (!costInRange(p.cost))
        return fail("parameters out of range (ln 10 to 22, r 1 to 32, p 1 to 16)");
    auto salt = unbase64(parts[1]);
    auto hash = unbase64(parts[2]);
    // The stored hash's length, not kHashBytes, sets how many bytes passwordMatches derives, so
    // any stored length of 16 or more is checked as written.
    if (!salt || salt->size() < 8)
        return fail("the salt is not base64 of at least 8 bytes");
    if (!hash || hash->size() < 16)
        return fail("the hash is not base64 of at least 16 bytes");
    p.salt = std::move(*salt);
    p.hash = std::move(*hash);
    return p;
}

bool derive(const std::string& password, const std::vector<unsigned char>& salt, const ScryptCost& c,
            std::vector<unsigned char>& out)
{
    const std::uint64_t n = std::uint64_t{1} << c.log2N;
    // The memory cap is scrypt's 128 * r * N working set plus a little for p and 1 MiB of
    // headroom; with ln 15 and r 8 it is just over 33 MiB.
    const std::uint64_t memory = 128ull * c.r * (n + c.p + 2) + (1u << 20);
    return EVP_PBE_scrypt(password.data(), password.size(), salt.data(), salt.size(), n, c.r, c.p, memory, out.data(),
                          out.size()) == 1;
}

} // namespace

std::string hashPassword(const std::string& password, ScryptCost cost)
{
    if (!costInRange(cost))
        throw std::runtime_error("scrypt cost out of range (ln 10 to 22, r 1 to 32, p 1 to 16)");
    std::vector<unsigned char> salt(kSaltBytes), hash(kHashBytes);
    // A salt that cannot be drawn throws, so no hash is ever made without one.
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1)
        throw std::runtime_error("no random salt from OpenSSL");
    if (!derive(password, salt, cost, hash))
        throw std::runtime_error("scrypt failed (out of memory?)");
    return std::string(kPrefix) + "ln=" + std::to_string(cost.log2N) + ",r=" + std::to_string(cost.r) +
           ",p=" + std::to_string(cost.p) + "$" + base64(salt) + "$" + base64(hash);
}

bool looksLikePasswordHash(const std::string& stored) { return stored.rfind("$scrypt$", 0) == 0; }

std::string passwordHashError(const std::string& stored)
{
    std::string why;
    return parse(stored, &why) ? std::string() : why;
}

bool passwordMatches(const std::string& stored, const std::string& password)
{
    if (!looksLikePasswordHash(stored))
        return stored.size() == password.size() && CRYPTO_memcmp(stored.data(), password.data(), stored.size()) == 0;
    const auto parsed = parse(stored, nullptr);
    // A malformed stored hash never matches any password.
    if (!parsed)
        return false;
    std::vector<unsigned char> hash(parsed->hash.size());
    return derive(password, parsed->salt, parsed->cost, hash) &&
           CRYPTO_memcmp(hash.data(), parsed->hash.data(), hash.size()) == 0;
}

void passwordCheckDecoy(const std::string& password)
{
    // Spends the time of one derivation at the default ScryptCost with a fixed salt; both the
    // result and the return value are discarded.
    std::vector<unsigned char> salt(kSaltBytes, 0x5A), hash(kHashBytes);
    derive(password, salt, ScryptCost{}, hash);
}

} // namespace orvgw
