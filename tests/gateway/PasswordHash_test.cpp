// Passwords stored as salted scrypt hashes: a hash accepts its password and nothing else, two
// hashes of one password differ, old plain entries still work, and a damaged hash is refused
// with a reason rather than matching anything.

#include "PasswordHash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orvgw;

// Cheap parameters: the tests check the format and the comparison, not the cost.
const ScryptCost kQuick{10, 8, 1};

// Each password is hashed, must validate, must match itself and must reject near misses.
TEST(PasswordHash, AcceptsItsPasswordOnly)
{
    // The last password is built with an explicit length of 10, so the embedded NUL and the text
    // after it are part of it.
    for (const std::string& password :
         std::vector<std::string>{"open sesame", "x", "pässwörd ✓", std::string("nul\0inside", 10)}) {
        SCOPED_TRACE(password);
        const std::string stored = hashPassword(password, kQuick);
        EXPECT_TRUE(looksLikePasswordHash(stored));
        EXPECT_EQ(passwordHashError(stored), "");
        // Only checked for passwords of 8 characters or more; shorter ones could appear by chance.
        if (password.size() >= 8) {  // a short one may turn up in the base64 text by chance
            EXPECT_EQ(stored.find(password), std::string::npos);
        }
        EXPECT_TRUE(passwordMatches(stored, password));
        // The near misses are a trailing space, the first character dropped, the empty string, and
        // the stored hash itself, which must not pass as its own password.
        for (const std::string& wrong : std::vector<std::string>{password + " ", password.substr(1), std::string(), stored})
            EXPECT_FALSE(passwordMatches(stored, wrong)) << "\"" << wrong << "\"";
    }
}

TEST(PasswordHash, EachHashHasItsOwnSaltAndCarriesItsCost)
{
    const std::string a = hashPassword("same", kQuick);
    const std::string b = hashPassword("same", kQuick);
    // The same password and cost give different strings, which can only come from a different salt
    // per call.
    EXPECT_NE(a, b);
    EXPECT_TRUE(passwordMatches(b, "same"));
    // rfind(prefix, 0) == 0 tests for a prefix. The ScryptCost fields appear in order as ln, r and
    // p.
    EXPECT_EQ(a.rfind("$scrypt$ln=10,r=8,p=1$", 0), 0u) << a;
    const std::string costlier = hashPassword("same", ScryptCost{11, 4, 2});
    EXPECT_EQ(costlier.rfind("$scrypt$ln=11,r=4,p=2$", 0), 0u) << costlier;
    EXPECT_TRUE(passwordMatches(costlier, "same"));
    // A cost of ln=40 is rejected by throwing rather than returning a string.
    EXPECT_THROW(hashPassword("same", ScryptCost{40, 8, 1}), std::runtime_error);
}

TEST(PasswordHash, PlainEntriesStillWork)
{
    EXPECT_FALSE(looksLikePasswordHash("change-me"));
    // A stored entry that doesn't look like a hash is compared as plain text: exactly, so case and
    // a trailing space both count.
    EXPECT_TRUE(passwordMatches("change-me", "change-me"));
    EXPECT_FALSE(passwordMatches("change-me", "change-mE"));
    EXPECT_FALSE(passwordMatches("change-me", "change-me "));
    EXPECT_FALSE(passwordMatches("", "x"));
}

// Each case must still look like a hash, must give an error containing its reason, and must match
// neither the password nor itself.
TEST(PasswordHash, DamagedHashesAreRefusedWithAReasonAndMatchNothing)
{
    const std::string good = hashPassword("pw", kQuick);
    // For "$scrypt$ln=10,r=8,p=1$SALT$HASH", hashAt is the '$' before HASH.
    const std::size_t hashAt = good.rfind('$');
    // saltAt is the '$' before SALT, so good.substr(saltAt) is "$SALT$HASH" and can follow a
    // changed parameter list.
    const std::size_t saltAt = good.rfind('$', hashAt - 1);
    struct Case {
        std::string stored;
        const char* reason;
    };
    for (const Case& c : {
             Case{"$scrypt$", "expected $scrypt$"},
             Case{"$scrypt$ln=10,r=8,p=1$c2FsdHNhbHQ=", "expected $scrypt$"},
             Case{"$scrypt$ln=10,r=8$c2FsdHNhbHQ=$" + good.substr(hashAt + 1), "ln=N,r=N,p=N"},
             Case{"$scrypt$ln=10,r=8,p=1,x=2" + good.substr(saltAt), "ln=N,r=N,p=N"},
             Case{"$scrypt$ln=10,r=8,p=1,p=1" + good.substr(saltAt), "ln=N,r=N,p=N"},
             Case{"$scrypt$ln=30,r=8,p=1" + good.substr(saltAt), "out of range"},
             Case{"$scrypt$ln=10,r=0,p=1" + good.substr(saltAt), "out of range"},
             Case{"$scrypt$ln=10,r=8,p=1$not base64!$" + good.substr(hashAt + 1), "salt"},
             Case{"$scrypt$ln=10,r=8,p=1$YQ==$" + good.substr(hashAt + 1), "salt"},
             Case{good.substr(0, hashAt + 1) + "c2hvcnQ=", "hash"},
             Case{good.substr(0, hashAt + 1), "hash"},
         }) {
        SCOPED_TRACE(c.stored);
        EXPECT_TRUE(looksLikePasswordHash(c.stored));
        EXPECT_NE(passwordHashError(c.stored).find(c.reason), std::string::npos) << passwordHashError(c.stored);
        EXPECT_FALSE(passwordMatches(c.stored, "pw"));
        // A damaged hash never falls back to plain comparison, not even against its own text.
        EXPECT_FALSE(passwordMatches(c.stored, c.stored)) << "a damaged hash is no plain password";
    }
}

} // namespace
