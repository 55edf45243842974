/*
 * Unit tests for the PPP option classes: the LCP MRU, IPCP address and IPV6CP interface-ID
 * options, and the XCP_OPTION base they share. Each test drives request, Nak and Ack checks, value
 * setting and Describe output. Every peer value is copied by exact() into a heap block of exactly
 * its size. validate() wraps ValidateReq with a scratch buffer and a suggestion capacity, so a
 * test sees both the verdict and which bytes were written. Option lengths count the two-byte
 * header, so a two-byte MRU is length 4.
 */
#include "IPCPIPAddressOption.h"
#include "IPV6CPInterfaceIDOption.h"
#include "LCPMRUOption.h"
#include "LogCapture.h"
#include "Utf.h"
#include "XCP_OPTION.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The option's value in a heap block of exactly its size, so that the address sanitizer reports
// any read past it.
std::unique_ptr<std::uint8_t[]> exact(const Bytes& value)
{
    // An empty value still gets a one-byte block, so the option is always handed a real
    // allocation. make_unique value-initialises that byte to zero.
    auto block = std::make_unique<std::uint8_t[]>(value.size() ? value.size() : 1);
    std::copy(value.begin(), value.end(), block.get());
    return block;
}

// One ValidateReq outcome. suggestionLength goes in as the space offered and comes back as the
// suggested option's length; scratch receives the suggestion.
struct Verdict {
    int accepted;
    std::uint8_t suggestionLength;
    Bytes scratch;
};

Verdict validate(XCP_OPTION& option, std::uint8_t length, const Bytes& value, std::uint8_t capacity = 255)
{
    auto data = exact(value);
    // Scratch is prefilled with 0xEE so unwritten bytes stand out. suggestionLength starts at
    // capacity, so an unchanged value means no suggestion was made.
    Verdict v{0, capacity, Bytes(255, 0xEE)};
    // The option's own type() is passed as the type byte, so the tests only vary length and value.
    v.accepted = option.ValidateReq(static_cast<std::uint8_t>(option.type()), length, data.get(), v.suggestionLength,
                                    v.scratch.data());
    return v;
}

// Two bytes, high byte first: 1500 gives 0x05, 0xDC.
Bytes mruBytes(unsigned mru) { return {static_cast<std::uint8_t>(mru >> 8), static_cast<std::uint8_t>(mru & 0xFF)}; }

TEST(LCPMRUOption, RequestsAreJudgedAgainstTheAllowedRange)
{
    struct Case {
        unsigned requested;
        int accepted;
        unsigned suggested;
    };
    // Requests from 1280 to 16384 inclusive are accepted. Lower ones are answered with 1280 and
    // higher ones with 16384, so 0 gives 1280 and 65535 gives 16384.
    const Case cases[] = {{1280, 1, 0},     {16384, 1, 0},     {1500, 1, 0},   {1279, 0, 1280},
                          {0, 0, 1280},     {16385, 0, 16384}, {65535, 0, 16384}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        LCPMRUOption mru;
        const Verdict v = validate(mru, 4, mruBytes(c.requested));
        EXPECT_EQ(v.accepted, c.accepted);
        if (c.accepted) {
            EXPECT_EQ(v.suggestionLength, 255);  // no suggestion made
        } else {
            // A suggestion is a whole length-4 option whose two value bytes sit at the start of
            // scratch.
            EXPECT_EQ(v.suggestionLength, 4);
            EXPECT_EQ(Bytes(v.scratch.begin(), v.scratch.begin() + 2), mruBytes(c.suggested));
        }
    }
}

TEST(LCPMRUOption, TooSmallSuggestionBufferIsLeftUntouched)
{
    LCPMRUOption mru;
    // The suggestion needs 4 bytes but only 3 are offered, so the request is refused and nothing
    // is written.
    const Verdict v = validate(mru, 4, mruBytes(100), 3);
    EXPECT_EQ(v.accepted, 0);
    EXPECT_EQ(v.suggestionLength, 3);
    EXPECT_EQ(v.scratch, Bytes(255, 0xEE));
}

TEST(LCPMRUOption, WrongLengthsAreAnsweredWithTheAllowedLength)
{
    LCPMRUOption mru;
    // Too long: the peer's first two value bytes, cut to length 4.
    Verdict v = validate(mru, 5, {0x05, 0xDC, 0x99});
    EXPECT_EQ(v.accepted, 0);
    EXPECT_EQ(v.suggestionLength, 4);
    EXPECT_EQ(Bytes(v.scratch.begin(), v.scratch.begin() + 2), (Bytes{0x05, 0xDC}));
    // Too short: the one byte the peer sent, then zero; nothing is read past it.
    v = validate(mru, 3, {0x05});
    EXPECT_EQ(v.accepted, 0);
    EXPECT_EQ(v.suggestionLength, 4);
    EXPECT_EQ(Bytes(v.scratch.begin(), v.scratch.begin() + 2), (Bytes{0x05, 0x00}));
    // A header-only option has no bytes at all to copy.
    v = validate(mru, 2, {});
    EXPECT_EQ(v.accepted, 0);
    EXPECT_EQ(Bytes(v.scratch.begin(), v.scratch.begin() + 2), (Bytes{0x00, 0x00}));
}

TEST(LCPMRUOption, NakAdoptsAnyMruButOnlyWithTheRightLength)
{
    testsupport::ScopedLogCapture capture;
    LCPMRUOption mru;
    EXPECT_FALSE(mru.isRequested());  // 1500 equals the default
    auto data = exact(mruBytes(500));
    // A Nak's 500 is adopted even though it is below the 1280 that requests must meet. Differing
    // from the default makes the option requested.
    EXPECT_TRUE(mru.ValidateNak(1, 4, data.get()));
    EXPECT_EQ(mru.localValue(), mruBytes(500));
    EXPECT_TRUE(mru.isRequested());

    // A Nak of length 5 is refused and logged, and 500 stays.
    EXPECT_FALSE(mru.ValidateNak(1, 5, data.get()));
    EXPECT_TRUE(capture.contains("Wrong MRU Length, 5"));
    EXPECT_EQ(mru.localValue(), mruBytes(500));

    auto big = exact(mruBytes(9000));
    EXPECT_TRUE(mru.ValidateNak(1, 4, big.get()));
    EXPECT_EQ(mru.localValue(), mruBytes(9000));
    // With a receive limit we never ask for more than we can take.
    mru.setReceiveLimit(7492);
    // 9000 is clamped to the 7492 limit, while 500, already under it, is taken as it is.
    EXPECT_TRUE(mru.ValidateNak(1, 4, big.get()));
    EXPECT_EQ(mru.localValue(), mruBytes(7492));
    EXPECT_TRUE(mru.ValidateNak(1, 4, data.get()));
    EXPECT_EQ(mru.localValue(), mruBytes(500));
}

TEST(IPCPIPAddressOption, NakSetsOurAddressWhenItHasFourBytes)
{
    testsupport::ScopedLogCapture capture;
    IPCPIPAddressOption address;
    EXPECT_TRUE(address.isRequested());  // always requested, even as 0.0.0.0
    EXPECT_EQ(address.localValue(), (Bytes{0, 0, 0, 0}));
    // Length 6 is the header plus a four-byte IPv4 address.
    EXPECT_EQ(validate(address, 6, {192, 168, 1, 1}).accepted, 1);

    auto good = exact({10, 1, 2, 3});
    EXPECT_TRUE(address.ValidateNak(3, 6, good.get()));
    EXPECT_EQ(address.localValue(), (Bytes{10, 1, 2, 3}));

    auto shortValue = exact({9, 9, 9});
    EXPECT_FALSE(address.ValidateNak(3, 5, shortValue.get()));
    EXPECT_TRUE(capture.contains("Wrong IP Address Length, 5"));
    EXPECT_EQ(address.localValue(), (Bytes{10, 1, 2, 3}));
}

TEST(IPV6CPInterfaceIDOption, RefusedIdentifiersGetAFreshNonZeroSuggestion)
{
    testsupport::ScopedLogCapture capture;
    const Bytes ours = {1, 2, 3, 4, 5, 6, 7, 8};
    IPV6CPInterfaceIDOption option(ours);
    EXPECT_EQ(option.localValue(), ours);

    // An all-zero identifier and one equal to ours are both refused.
    const Bytes refused[] = {Bytes(8, 0), ours};
    for (const Bytes& id : refused) {
        const Verdict v = validate(option, 10, id);
        EXPECT_EQ(v.accepted, 0);
        // ASSERT, so the eight-byte read below only runs when a full 10-byte suggestion was
        // written.
        ASSERT_EQ(v.suggestionLength, 10);
        const Bytes suggested(v.scratch.begin(), v.scratch.begin() + 8);
        EXPECT_NE(suggested, Bytes(8, 0));
        EXPECT_NE(suggested, ours);
    }
    const Verdict accepted = validate(option, 10, {0x02, 0xAA, 0xBB, 0xFF, 0xFE, 0xCC, 0xDD, 0xEE});
    EXPECT_EQ(accepted.accepted, 1);
    // An accepted identifier is logged as fe80:: followed by its eight bytes in four groups, with
    // leading zeros kept.
    EXPECT_TRUE(capture.contains("Remote LL address requested fe80::02aa:bbff:fecc:ddee"));
}

TEST(IPV6CPInterfaceIDOption, UnconfiguredOrOddSizedIdentifierStartsAsZeros)
{
    IPV6CPInterfaceIDOption none;
    EXPECT_EQ(none.localValue(), Bytes(8, 0));
    IPV6CPInterfaceIDOption seven(Bytes(7, 0x11));
    // An identifier that is not eight bytes is ignored, leaving local and default values as zeros.
    EXPECT_EQ(seven.localValue(), Bytes(8, 0));
    EXPECT_EQ(seven.defaultValue(), Bytes(8, 0));
}

TEST(IPV6CPInterfaceIDOption, NakNeedsTenBytesAndANonZeroIdentifier)
{
    testsupport::ScopedLogCapture capture;
    IPV6CPInterfaceIDOption option;
    auto zero = exact(Bytes(8, 0));
    EXPECT_FALSE(option.ValidateNak(1, 10, zero.get()));
    EXPECT_TRUE(capture.contains("Interface ID cannot be all zeros"));
    auto nine = exact(Bytes(7, 1));
    EXPECT_FALSE(option.ValidateNak(1, 9, nine.get()));
    EXPECT_TRUE(capture.contains("Unexpected option length, 9"));
    // Neither refused Nak changed the local value.
    EXPECT_EQ(option.localValue(), Bytes(8, 0));

    const Bytes id = {0x02, 0x11, 0x22, 0xFF, 0xFE, 0x33, 0x44, 0x55};
    auto good = exact(id);
    EXPECT_TRUE(option.ValidateNak(1, 10, good.get()));
    EXPECT_EQ(option.localValue(), id);
    EXPECT_TRUE(capture.contains("Local LL address requested fe80::0211:22ff:fe33:4455"));
}

TEST(XCP_OPTION, SetValueKeepsWithinTheLengthLimits)
{
    testsupport::ScopedLogCapture capture;
    // The last two arguments are the smallest and largest option length, header included, so
    // exactly four value bytes fit.
    XCP_OPTION accm(u"Asynchronous Control Character Map", 2, true, 6, 6);
    const std::uint8_t bytes[5] = {1, 2, 3, 4, 5};
    EXPECT_TRUE(accm.SetValue(XCP_LOCAL_VALUE, bytes, 4));
    EXPECT_EQ(accm.localValue(), (Bytes{1, 2, 3, 4}));
    // Five bytes make length 7, over the maximum of 6; three bytes make 5, under the minimum. Both
    // are refused and leave the earlier value.
    EXPECT_FALSE(accm.SetValue(XCP_LOCAL_VALUE, bytes, 5));
    EXPECT_TRUE(capture.contains("Option exceeds maximum allowed size, 5"));
    EXPECT_FALSE(accm.SetValue(XCP_LOCAL_VALUE, bytes, 3));
    EXPECT_TRUE(capture.contains("Option does not meet the minimum size requirement 3"));
    EXPECT_EQ(accm.localValue(), (Bytes{1, 2, 3, 4}));

    // An option without a value (PFC): the only length is 0, which means "no value".
    XCP_OPTION pfc(u"Protocol Field Compression", 7, true, 2, 2);
    // With min and max both 2 there is no room for a value, so only a null, zero-length one is
    // taken.
    EXPECT_TRUE(pfc.SetValue(XCP_REMOTE_VALUE, nullptr, 0));
    EXPECT_TRUE(pfc.remoteValue().empty());
    EXPECT_FALSE(pfc.SetValue(XCP_REMOTE_VALUE, bytes, 1));
}

TEST(XCP_OPTION, BaseRuleAcceptsAnyValueOfAllowedLength)
{
    XCP_OPTION accm(u"Asynchronous Control Character Map", 2, true, 6, 6);
    EXPECT_EQ(validate(accm, 6, {0xFF, 0xFF, 0xFF, 0xFF}).accepted, 1);
    const Verdict shortOne = validate(accm, 4, {0xAB, 0xCD});
    EXPECT_EQ(shortOne.accepted, 0);
    // A length-4 request is answered with a full length-6 option: the peer's two bytes, then
    // zeros.
    EXPECT_EQ(shortOne.suggestionLength, 6);
    EXPECT_EQ(Bytes(shortOne.scratch.begin(), shortOne.scratch.begin() + 4), (Bytes{0xAB, 0xCD, 0, 0}));
}

TEST(XCP_OPTION, AckMustRepeatOurValue)
{
    XCP_OPTION accm(u"Asynchronous Control Character Map", 2, true, 6, 6);
    const std::uint8_t map[4] = {0, 0, 0, 0};
    accm.SetValue(XCP_LOCAL_VALUE, map, 4);
    auto same = exact({0, 0, 0, 0});
    auto other = exact({0, 0, 0, 1});
    // An Ack passes only when both its length and its bytes match the local value.
    EXPECT_EQ(accm.ValidateAck(2, 6, same.get()), 1);
    EXPECT_EQ(accm.ValidateAck(2, 6, other.get()), 0);
    EXPECT_EQ(accm.ValidateAck(2, 5, same.get()), 0);

    XCP_OPTION pfc(u"Protocol Field Compression", 7, true, 2, 2);
    EXPECT_EQ(pfc.ValidateAck(7, 2, nullptr), 1);  // nothing to compare
}

TEST(XCP_OPTION, RequestedUnlessRejectedOrStillAtTheDefault)
{
    XCP_OPTION pfc(u"Protocol Field Compression", 7, true, 2, 2);
    EXPECT_TRUE(pfc.isRequested());
    pfc.setRejected(true);
    EXPECT_FALSE(pfc.isRequested());

    LCPMRUOption mru;
    const std::uint8_t changed[2] = {0x05, 0x78};
    // 0x0578 is 1400, away from the default 1500, so the MRU becomes requested. Rejection still
    // overrides that.
    mru.SetValue(XCP_LOCAL_VALUE, changed, 2);
    EXPECT_TRUE(mru.isRequested());
    mru.setRejected(true);
    EXPECT_FALSE(mru.isRequested());
}

TEST(XCP_OPTION, DescribeShowsValuesAsHexDump)
{
    XCP_OPTION accm(u"Asynchronous Control Character Map", 2, true, 6, 6);
    const std::uint8_t map[4] = {0, 0, 0, 0};
    accm.SetValue(XCP_DEFAULT_VALUE, map, 4);
    accm.SetValue(XCP_LOCAL_VALUE, map, 4);
    accm.SetValue(XCP_REMOTE_VALUE, map, 4);
    // A dump row is eight hex digits, padding to a fixed width, two spaces, then one dot per
    // unprintable byte and a newline.
    const std::string dump = "00000000" + std::string(26, ' ') + "  ....\n";
    EXPECT_EQ(u8(accm.Describe()), "\nName: Asynchronous Control Character Map\nLocal Value: " + dump +
                                       "\nRemote Value: " + dump + "\nDefault Value: " + dump + "\nRejected: 0");

    // A value whose bytes read as a placeholder is shown as it is.
    XCP_OPTION odd(u"Odd", 9, false, 2, 6);
    // '%' and '3' are 0x25 and 0x33, so the row shows 2533 and the literal text %3.
    const std::uint8_t percent[2] = {'%', '3'};
    odd.SetValue(XCP_LOCAL_VALUE, percent, 2);
    odd.setRejected(true);
    const std::string text = u8(odd.Describe());
    EXPECT_NE(text.find("2533"), std::string::npos);
    EXPECT_NE(text.find("%3"), std::string::npos);
    // Unset remote and default values print empty, and rejection prints as 1.
    EXPECT_NE(text.find("\nRemote Value: \nDefault Value: \nRejected: 1"), std::string::npos);
}

} // namespace
