/*
 * Checks the 16-bit frame check sequence in three ways: against the standard check string, by
 * appending the check value and testing the result, and by making the bytewise, sliced and default
 * update forms agree over many lengths, starting offsets and split points.
 */
#include "UFcs16.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace {

std::vector<std::uint8_t> randomBytes(std::mt19937& rng, std::size_t n)
{
    std::vector<std::uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<std::uint8_t>(rng());
    return v;
}

TEST(UFcs16, CheckValueOfTheStandardString)
{
    constexpr std::string_view text = "123456789";
    EXPECT_EQ(UFcs16::compute(text.data(), text.size()), 0x906E);
    // compute is the update from kInit with the result complemented, so XOR with 0xFFFF turns the
    // bytewise update into the same 0x906E.
    EXPECT_EQ(UFcs16::updateBytewise(UFcs16::kInit, text.data(), text.size()) ^ 0xFFFF, 0x906E);
    EXPECT_EQ(UFcs16::compute(nullptr, 0), 0x0000);  // ~0xFFFF: nothing folded in
}

TEST(UFcs16, DataFollowedByItsFcsLeavesTheGoodValue)
{
    std::mt19937 rng(1662);
    for (std::size_t n : {0u, 1u, 2u, 7u, 8u, 9u, 63u, 1400u}) {
        std::vector<std::uint8_t> frame = randomBytes(rng, n);
        const std::uint16_t fcs = UFcs16::compute(frame.data(), frame.size());
        // With the check value appended low byte first, an update over the whole frame ends at
        // kGood. Flipping one bit in the middle must move it off.
        frame.push_back(static_cast<std::uint8_t>(fcs & 0xFF));  // low byte first
        frame.push_back(static_cast<std::uint8_t>(fcs >> 8));
        EXPECT_EQ(UFcs16::update(UFcs16::kInit, frame.data(), frame.size()), UFcs16::kGood) << n;
        frame[frame.size() / 2] ^= 0x01;
        EXPECT_NE(UFcs16::update(UFcs16::kInit, frame.data(), frame.size()), UFcs16::kGood) << n;
    }
}

// The fast forms must agree with one byte at a time for every length, alignment and split.
TEST(UFcs16, FastFormsAgreeWithBytewiseForEveryLengthAndAlignment)
{
    std::mt19937 rng(7);
    const std::vector<std::uint8_t> data = randomBytes(rng, 400);
    for (std::size_t start = 0; start < 16; ++start)
        for (std::size_t n = 0; start + n <= 300; ++n) {
            const std::uint16_t seed = static_cast<std::uint16_t>(rng());
            const std::uint16_t expected = UFcs16::updateBytewise(seed, data.data() + start, n);
            ASSERT_EQ(UFcs16::updateSliced(seed, data.data() + start, n), expected) << "start " << start << " length " << n;
            ASSERT_EQ(UFcs16::update(seed, data.data() + start, n), expected) << "start " << start << " length " << n;
        }
    const std::uint16_t whole = UFcs16::update(UFcs16::kInit, data.data(), data.size());
    // Updating the first cut bytes and seeding the rest with that result must give the value for
    // the whole buffer, at every cut from 0 to 400.
    for (std::size_t cut = 0; cut <= data.size(); ++cut) {
        const std::uint16_t first = UFcs16::update(UFcs16::kInit, data.data(), cut);
        ASSERT_EQ(UFcs16::update(first, data.data() + cut, data.size() - cut), whole) << cut;
    }
    // Records in the test report whether usesCarrylessMultiply reported true on the machine that
    // ran it.
    RecordProperty("carryless", UFcs16::usesCarrylessMultiply() ? "yes" : "no");
}

} // namespace
