// The tunnel owning each client address: the newest tunnel of a session holds the session's
// addresses, the next newest takes them over when it closes, and closing every tunnel at once
// leaves nothing behind, with each close touching only the closed tunnel's own addresses.

#include "TunnelAddressIndex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using orvgw::TunnelAddressIndex;

std::vector<std::string> keysOf(std::uint32_t session)
{
    std::string v4(4, '\0'), v6(16, '\0');
    for (int i = 0; i < 4; ++i)
        v4[static_cast<std::size_t>(i)] = static_cast<char>(session >> (24 - 8 * i));
    v6[0] = '\xFE';
    v6[1] = '\x80';
    for (int i = 0; i < 4; ++i)
        v6[static_cast<std::size_t>(12 + i)] = static_cast<char>(session >> (24 - 8 * i));
    return {v4, v6};
}

TEST(TunnelAddressIndex, TheNewestTunnelOfASessionHoldsItsAddressesAndTheNextTakesThemOver)
{
    TunnelAddressIndex index;
    index.add(10, keysOf(1));
    index.add(11, keysOf(2));
    index.add(12, keysOf(1));  // a second tunnel of session 1
    index.add(13, keysOf(1));  // and a third
    for (const std::string& key : keysOf(1))
        EXPECT_EQ(index.owner(key), 13u);

    index.remove(12, keysOf(1));  // not the owner: nothing changes hands
    EXPECT_EQ(index.owner(keysOf(1)[0]), 13u);
    index.remove(13, keysOf(1));
    for (const std::string& key : keysOf(1))
        EXPECT_EQ(index.owner(key), 10u);
    index.remove(10, keysOf(1));
    EXPECT_FALSE(index.owner(keysOf(1)[0]));
    EXPECT_EQ(index.owner(keysOf(2)[1]), 11u);
    EXPECT_EQ(index.size(), 2u);

    index.remove(99, keysOf(2));  // an unknown tunnel
    index.add(11, keysOf(2));     // added twice: one entry
    index.remove(11, keysOf(2));
    EXPECT_EQ(index.size(), 0u);
}

TEST(TunnelAddressIndex, AMassCloseLeavesNothingAndEveryRemainingTunnelItsAddresses)
{
    constexpr std::uint32_t kSessions = 20000;
    TunnelAddressIndex index;
    std::uint64_t id = 100;
    for (std::uint32_t s = 0; s < kSessions; ++s)
        index.add(id++, keysOf(s));
    // Every tenth session has a second tunnel.
    for (std::uint32_t s = 0; s < kSessions; s += 10)
        index.add(id++, keysOf(s));
    EXPECT_EQ(index.size(), 2u * kSessions);

    // The first tunnels all close at once: the second tunnels keep their sessions' addresses.
    for (std::uint32_t s = 0; s < kSessions; ++s)
        index.remove(100 + s, keysOf(s));
    EXPECT_EQ(index.size(), 2u * (kSessions / 10));
    std::uint64_t second = 100 + kSessions;
    for (std::uint32_t s = 0; s < kSessions; ++s) {
        const auto owner = index.owner(keysOf(s)[0]);
        if (s % 10 == 0)
            ASSERT_EQ(owner, second++) << "session " << s;
        else
            ASSERT_FALSE(owner) << "session " << s;
    }
    for (std::uint32_t s = 0; s < kSessions; s += 10)
        index.remove(100 + kSessions + s / 10, keysOf(s));
    EXPECT_EQ(index.size(), 0u);
}

} // namespace
