/*
 * Checks hmacMD5 against known HMAC-MD5 results, and checks sign, which returns the base64 text of
 * an HMAC-MD5 over the UTF-8 bytes of a string. sign uses either a key it is given or a
 * process-wide key. setSignatureKey replaces that key and resetSignatureKey returns it to a
 * built-in default, so the order of those calls decides which key an argument-less sign uses.
 */
#include "USignature.h"
#include "Utf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies the characters of s as bytes, without a terminator.
std::vector<std::uint8_t> raw(const std::string& s) { return {s.begin(), s.end()}; }

// Writes each byte as two lower-case hex digits, high nibble first, so 0x9f becomes "9f".
std::string hex(const std::array<std::uint8_t, 16>& d)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::uint8_t b : d) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

TEST(HmacMD5, MatchesRfc2202Vectors)
{
    std::vector<std::uint8_t> key4;
    for (std::uint8_t b = 1; b <= 25; ++b)
        key4.push_back(b);
    struct Case {
        std::vector<std::uint8_t> key;
        std::vector<std::uint8_t> data;
        const char* mac;
    } cases[] = {
        {std::vector<std::uint8_t>(16, 0x0b), raw("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {raw("Jefe"), raw("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
        {std::vector<std::uint8_t>(16, 0xaa), std::vector<std::uint8_t>(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
        {key4, std::vector<std::uint8_t>(50, 0xcd), "697eaf0aca3a3aea3a75164746ffaa79"},
        {std::vector<std::uint8_t>(16, 0x0c), raw("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
        // Keys longer than a block are hashed first.
        {std::vector<std::uint8_t>(80, 0xaa), raw("Test Using Larger Than Block-Size Key - Hash Key First"),
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {std::vector<std::uint8_t>(80, 0xaa),
         raw("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    int n = 0;
    // The counter numbers the cases from one so that a failure names its case.
    for (const Case& c : cases)
        EXPECT_EQ(hex(hmacMD5(c.key, c.data)), c.mac) << "RFC 2202 case " << ++n;
}

// A 64-byte test key, 0x00..0x3f. Expected values made with
//   python3 -c "import hmac,hashlib,base64; print(base64.b64encode(hmac.new(bytes(range(64)),
//               'user=jos\u00e9&time=1700000000'.encode(), hashlib.md5).digest()).decode())"
// and confirmed with `openssl dgst -md5 -mac HMAC -macopt hexkey:000102...3f -binary | base64`.
std::array<std::uint8_t, kSignatureKeyBytes> testKey()
{
    // Byte i holds i, giving 0x00 through 0x3f in a 64-byte key; a key exactly as long as MD5's
    // 64-byte block is used as it is, neither hashed nor padded.
    std::array<std::uint8_t, kSignatureKeyBytes> k{};
    for (std::size_t i = 0; i < k.size(); ++i)
        k[i] = static_cast<std::uint8_t>(i);
    return k;
}

// The accented letter takes two bytes in UTF-8, so the expected signature also pins the text
// encoding.
const char16_t* const kText = u"user=jos\u00e9&time=1700000000";
const char* const kTextSignature = "sKKdSEIc8HgBTdeymexTfQ==";
const char* const kEmptySignature = "3ooc5MTAtZfzxXyPVIiHDg==";

TEST(Sign, Base64OfHmacOverUtf8WithKeyUsedAsOneBlock)
{
    const auto key = testKey();
    EXPECT_EQ(u8(sign(kText, key)), kTextSignature);
    EXPECT_EQ(u8(sign(UString(), key)), kEmptySignature);
}

TEST(Sign, UsesTheProcessWideKeyUntilReset)
{
    // This value is made with the built-in default key, so it must differ from the signature under
    // the test key.
    const UString before = sign(kText);  // built-in default key
    EXPECT_NE(u8(before), kTextSignature);

    setSignatureKey(testKey());
    EXPECT_EQ(u8(sign(kText)), kTextSignature);

    // After the reset the argument-less sign is back on the default key, which the equality with
    // before confirms.
    resetSignatureKey();
    EXPECT_EQ(u8(sign(kText)), u8(before));
}

} // namespace
