/*
 * These tests check the MD5 class, mostly through its CHash interface, against known digests. Each
 * message is hashed once with Digest, and again with Init, Update and Final in pieces of 1, 63, 64
 * and 65 bytes, around MD5's 64-byte block. Further tests show that Update ignores null data and
 * lengths that are not positive, and that Final leaves the object ready for a new message without
 * Init. The last test checks that getDigestBits reports 128.
 */
#include "CMD5.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Writes the high nibble first, so byte 171 gives "ab": 171>>4 is 10 and 171&15 is 11.
std::string hex(const unsigned char* p, std::size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string oneShot(CHash& h, const std::string& msg)
{
    unsigned char d[16];
    h.Digest(d, bytes(msg), static_cast<int>(msg.size()));
    return hex(d, sizeof d);
}

std::string inPieces(CHash& h, const std::string& msg, std::size_t piece)
{
    // Init is needed because the same object is reused for every vector and piece size.
    h.Init();
    for (std::size_t at = 0; at < msg.size(); at += piece) {
        // The last piece may be short. For example, 1000 bytes in pieces of 64 give 15 full pieces
        // and one of 40.
        const std::size_t n = std::min(piece, msg.size() - at);
        h.Update(bytes(msg) + at, static_cast<int>(n));
    }
    unsigned char d[16];
    h.Final(d);
    return hex(d, sizeof d);
}

struct Vector {
    std::string message;
    const char* digest;
};

std::vector<Vector> vectors()
{
    std::string pattern;  // 1,000 bytes: several blocks and a partial one
    for (int i = 0; i < 1000; ++i)
        pattern += static_cast<char>((i * 7) % 251);
    return {
        // RFC 1321 appendix A.5
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        // Computed with hashlib.md5(bytes((i * 7) % 251 for i in range(1000))).
        {pattern, "4b2f37fc49a134b17c7275fd04a1b7ac"},
        // Lengths around the point where the length field no longer fits the last block,
        // computed with hashlib.md5(b"x" * n).
        {std::string(55, 'x'), "04364420e25c512fd958a70738aa8f72"},
        {std::string(56, 'x'), "668a72d5ba17f08e62dabcafad6db14b"},
        {std::string(63, 'x'), "7dc2ca208106a2f703567bdff99d8981"},
        {std::string(64, 'x'), "c1bb4f81d892b2d57947682aeb252456"},
        {std::string(119, 'x'), "ab347a5f68c8a443cfcddc633f12c24f"},
        {std::string(120, 'x'), "fb98667f98096de92620b64f46e1c5b5"},
    };
}

TEST(CMD5, MatchesReferenceVectorsInOneCallAndInPieces)
{
    CMD5 md5;
    CHash& h = md5;
    for (const Vector& v : vectors()) {
        SCOPED_TRACE("length " + std::to_string(v.message.size()));
        EXPECT_EQ(oneShot(h, v.message), v.digest);
        // Piece sizes 63, 64 and 65 make the buffered input fall short of, meet and cross a block
        // boundary.
        for (std::size_t piece : {1, 63, 64, 65})
            EXPECT_EQ(inPieces(h, v.message, piece), v.digest) << "pieces of " << piece;
    }
}

TEST(CMD5, IgnoresNullDataAndNonPositiveLengths)
{
    CMD5 md5;
    const std::string msg = "abc";
    md5.Init();
    // Null data and lengths of 0 or below change nothing, so the digest equals that of "abc"
    // alone.
    md5.Update(nullptr, 10);
    md5.Update(bytes(msg), 0);
    md5.Update(bytes(msg), -5);
    md5.Update(bytes(msg), 3);
    md5.Update(nullptr, -1);
    unsigned char d[16];
    md5.Final(d);
    EXPECT_EQ(hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(CMD5, FinalLeavesObjectReadyForTheNextMessage)
{
    CMD5 md5;
    // No Init is called on the fresh object. The second Final must hash "abc" alone, which proves
    // the first Final reset the state.
    md5.Update(bytes("message digest"), 14);
    unsigned char d[16];
    md5.Final(d);
    md5.Update(bytes("abc"), 3);
    md5.Final(d);
    EXPECT_EQ(hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(CMD5, DigestBitsIs128)
{
    CMD5 md5;
    CHash& h = md5;
    EXPECT_EQ(h.getDigestBits(), 128);
}

} // namespace
