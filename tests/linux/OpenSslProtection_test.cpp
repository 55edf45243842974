// Record protection: round trip, a known-answer record, wrong channel and damaged records.

#include "OpenSslProtection.h"
#include "Utf.h"
#include "platform/ErrorCodes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace platform;

namespace {

// Made by hand with the openssl command line, independently of this code, for the built-in
// constant (hex 547137566e324c773958) and channel id 0x12345678:
//   KM=547137566e324c773958 7856341200000000   (constant, then the id as 8 little-endian bytes)
//   KEY=$(openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexpass:$KM
//         -kdfopt hexsalt:547137566e324c773958 -kdfopt iter:1000 PBKDF2)
//   IV=$(openssl kdf -keylen 16 ... -kdfopt hexpass:$KEY ... PBKDF2)     (same salt and count)
//   printf '%s' "$TEXT" | openssl enc -aes-256-cbc -K $KEY -iv $IV -base64 -A
// It pins the record format and the built-in constant: records saved by earlier builds open.
constexpr std::uint64_t kKnownChannel = 0x12345678;
const std::u16string kKnownText = u"<session><id>305419896</id><v>\u00fc\u20ac</v></session>";
const std::u16string kKnownRecord =
    u"FA8cwRDdu0rKMYFuERfx8535WYnwXy8pUgpvP4vfslIjHH0mPOs36Gn7EZrOSkgMJQJ423U1IorUU+rwYel1tg==";

TEST(OpenSslProtection, KnownRecordOfAnEarlierBuildOpensAndIsReproduced)
{
    OpenSslProtection protection;
    EXPECT_EQ(u8(protection.unprotect(kKnownRecord, kKnownChannel)), u8(kKnownText));
    EXPECT_EQ(u8(protection.protect(kKnownText, kKnownChannel)), u8(kKnownRecord));
}

TEST(OpenSslProtection, RoundTripsTextOfEveryLength)
{
    OpenSslProtection protection;
    // Lengths around the block size, non-ASCII text and a surrogate pair.
    std::vector<std::u16string> texts{u"", u"a", u"<a>0123456789a</a>", u"<b>0123456789ab</b>",
                                      u"x\u00e9\U0001F600\n\t\r", std::u16string(4000, u'q')};
    for (const auto& text : texts) {
        for (std::uint64_t id : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{0xFFFFFFFF}, ~std::uint64_t{0}}) {
            const std::u16string record = protection.protect(text, id);
            EXPECT_EQ(record.size() % 4, 0u);
            EXPECT_EQ(u8(protection.unprotect(record, id)), u8(text)) << "length " << text.size() << " id " << id;
        }
    }
}

TEST(OpenSslProtection, RecordOfAnotherChannelOrConstantDoesNotOpen)
{
    OpenSslProtection protection;
    const std::u16string text = u"<session><id>7</id><cookie>abcdef0123456789</cookie></session>";
    const std::u16string record = protection.protect(text, 7);
    for (std::uint64_t other : {std::uint64_t{6}, std::uint64_t{8}, std::uint64_t{7} | (std::uint64_t{1} << 32)}) {
        try {
            const std::u16string opened = protection.unprotect(record, other);
            ADD_FAILURE() << "channel " << other << " opened the record as " << u8(opened);
        } catch (const PlatformException& e) {
            EXPECT_EQ(e.code(), HR_PROTECTION_BAD_DATA);
        }
    }
    OpenSslProtection otherConstant("Zz0123456y");
    EXPECT_THROW(otherConstant.unprotect(record, 7), PlatformException);
    EXPECT_EQ(u8(otherConstant.unprotect(otherConstant.protect(text, 7), 7)), u8(text));
}

TEST(OpenSslProtection, ManyWrongChannelsNeverYieldText)
{
    // No tag guards the record; padding and text checks must still reject wrong keys, including
    // the roughly one in 256 whose padding happens to look valid.
    OpenSslProtection protection;
    const std::u16string record = protection.protect(u"<session><id>42</id></session>", 42);
    int opened = 0;
    for (std::uint64_t id = 1000; id < 1600; ++id) {
        try {
            protection.unprotect(record, id);
            ++opened;
        } catch (const PlatformException&) {
        }
    }
    EXPECT_EQ(opened, 0);
}

TEST(OpenSslProtection, DamagedRecordsFailClearly)
{
    OpenSslProtection protection;
    const std::u16string good = kKnownRecord; // 64 bytes: four cipher blocks
    auto flip = [&](std::size_t index) {
        std::u16string r = good;
        r[index] = r[index] == u'A' ? u'B' : u'A';
        return r;
    };
    struct Case {
        const char* name;
        std::u16string record;
    };
    const std::vector<Case> cases{
        {"empty", u""},
        {"not a multiple of four", good.substr(0, good.size() - 1)},
        {"character outside the alphabet", u"*" + good.substr(1)},
        {"URL-safe alphabet", std::u16string(u"-_") + good.substr(2)},
        {"whitespace inside", good.substr(0, 8) + u"\n" + good.substr(8, good.size() - 9)},
        {"padding in the middle", u"AA==" + good},
        {"only padding", u"===="},
        {"truncated to three blocks", good.substr(0, 64)},
        {"a block added", good.substr(0, 64) + good},
        {"last block changed", flip(80)},
        {"second block changed", flip(30)},
        {"first block changed", flip(3)},
    };
    for (const auto& c : cases) {
        try {
            const std::u16string opened = protection.unprotect(c.record, kKnownChannel);
            ADD_FAILURE() << c.name << ": opened as " << u8(opened);
        } catch (const PlatformException& e) {
            EXPECT_EQ(e.code(), HR_PROTECTION_BAD_DATA) << c.name;
            EXPECT_NE(u8(e.message()).find("saved session record cannot be opened"), std::string::npos) << c.name;
        }
    }
}

TEST(OpenSslProtection, ConstantMustBeTenAsciiCharactersAndIsNeverShown)
{
    for (const std::string bad : {"", "short", "elevenchars", "tab\tinside", "non\xc3\xa9" "ascii"}) {
        try {
            OpenSslProtection p(bad);
            ADD_FAILURE() << "accepted '" << bad << "'";
        } catch (const PlatformException& e) {
            EXPECT_EQ(e.code(), E_INVALIDARG_HR);
            if (!bad.empty()) {
                EXPECT_EQ(u8(e.message()).find(bad), std::string::npos);
            }
        }
    }
    EXPECT_EQ(OpenSslProtection::defaultConstant().size(), 10u);
}

TEST(OpenSslProtection, ProcessFactoryHandsOutTheInstalledProtection)
{
    const auto previous = setProtectionFactory({});
    EXPECT_THROW(createProtection(), PlatformException);
    setProtectionFactory([] { return std::make_unique<OpenSslProtection>(); });
    EXPECT_EQ(u8(createProtection()->unprotect(kKnownRecord, kKnownChannel)), u8(kKnownText));
    setProtectionFactory(previous);
}

} // namespace
