// Runs register under their channel id; a second run of one profile is refused, and only the
// files of runs that are gone are taken for dead. Names are held by one live run at a time, and
// what a killed run leaves (its file, its socket) goes.

#include "RunRegistry.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

class RunRegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvvpn-runs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base = pattern;
        directory = (base / "run").string();
    }
    void TearDown() override
    {
        std::error_code ignored;
        std::filesystem::remove_all(base, ignored);
    }

    std::filesystem::path base;
    std::string directory;
};

TEST_F(RunRegistryTest, ASecondRunOfOneProfileIsRefusedAndNamesTheFirst)
{
    {
        host::RunRegistry first(directory, 0x1234);
        EXPECT_EQ(std::filesystem::status(directory).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
        try {
            host::RunRegistry second(directory, 0x1234);
            FAIL() << "a second run of the same profile was registered";
        } catch (const host::AlreadyRunning& e) {
            EXPECT_EQ(e.other(), ::getpid());
            EXPECT_NE(std::string(e.what()).find("(pid " + std::to_string(::getpid()) + ")"), std::string::npos)
                << e.what();
        }
        // Another profile runs beside it.
        host::RunRegistry other(directory, 0x5678);
        EXPECT_EQ(first.othersAlive(), std::vector<pid_t>{::getpid()});
    }
    // Both ended: the name is free again and nothing is left in the directory.
    EXPECT_TRUE(std::filesystem::is_empty(directory));
    host::RunRegistry again(directory, 0x1234);
    EXPECT_TRUE(again.othersAlive().empty());
}

TEST_F(RunRegistryTest, TheFileOfAKilledRunIsTakenForDeadAndRemoved)
{
    host::RunRegistry mine(directory, 1);
    // What SIGKILL leaves: the file with its pid, and no lock on it any more.
    const std::filesystem::path killed = std::filesystem::path(directory) / "00000000000000ff.run";
    std::ofstream(killed) << "999999\n";
    EXPECT_TRUE(mine.othersAlive().empty());
    EXPECT_FALSE(std::filesystem::exists(killed));
    host::RunRegistry reborn(directory, 0xff);
    EXPECT_EQ(mine.othersAlive(), std::vector<pid_t>{::getpid()});
}

// Stands in for the control socket: claim only needs something made at the path.
void makeAt(const std::string& path) { std::ofstream(path) << "socket"; }

TEST_F(RunRegistryTest, ANameIsHeldByOneLiveRunAndFreedWhenItEnds)
{
    auto office = std::make_unique<host::RunRegistry>(directory, 1);
    EXPECT_EQ(office->claim("office", makeAt), "office");
    host::RunRegistry second(directory, 2);
    EXPECT_EQ(second.claim("office", makeAt), "office-2");
    host::RunRegistry third(directory, 3);
    EXPECT_EQ(third.claim("office", makeAt), "office-3");

    std::vector<host::RunEntry> live = host::RunRegistry::live(directory);
    std::sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.channelId < b.channelId; });
    ASSERT_EQ(live.size(), 3u);
    EXPECT_EQ(live[0].name, "office");
    EXPECT_EQ(live[0].socket, directory + "/office.sock");
    EXPECT_EQ(live[0].pid, ::getpid());
    EXPECT_EQ(live[1].name, "office-2");
    EXPECT_EQ(live[1].channelId, 2u);
    EXPECT_EQ(live[2].socket, directory + "/office-3.sock");

    // The first ends without removing its socket, as a killed run would: the name is free for
    // the next run, whose socket replaces the stale one.
    office.reset();
    host::RunRegistry fourth(directory, 4);
    bool staleGone = false;
    EXPECT_EQ(fourth.claim("office",
                           [&](const std::string& path) {
                               staleGone = !std::filesystem::exists(path);
                               makeAt(path);
                           }),
              "office");
    EXPECT_TRUE(staleGone) << "the stale socket was not removed before the new one was made";
}

TEST_F(RunRegistryTest, ASocketThatCannotBeMadeLeavesTheRunWithoutAName)
{
    host::RunRegistry run(directory, 1);
    EXPECT_THROW(run.claim("office", [](const std::string&) { throw std::runtime_error("no socket"); }),
                 std::runtime_error);
    const std::vector<host::RunEntry> live = host::RunRegistry::live(directory);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].name, "");
    EXPECT_THROW(run.claim("a/b", makeAt), std::runtime_error);
}

TEST_F(RunRegistryTest, WhatAKilledRunLeftIsRemovedAndNotListed)
{
    host::RunRegistry mine(directory, 1);
    ASSERT_EQ(mine.claim("home", makeAt), "home");
    // SIGKILL leaves the file (unlocked) and the socket; a socket may also lose its file.
    const std::filesystem::path dir(directory);
    std::ofstream(dir / "00000000000000ff.run") << "999999\noffice\n" << (dir / "office.sock").string() << "\n";
    makeAt((dir / "office.sock").string());
    makeAt((dir / "orphan.sock").string());

    const std::vector<host::RunEntry> live = host::RunRegistry::live(directory);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].name, "home");
    std::vector<std::string> left;
    for (const auto& item : std::filesystem::directory_iterator(dir))
        left.push_back(item.path().filename().string());
    std::sort(left.begin(), left.end());
    // slot-0 is the live run's routing slot.
    EXPECT_EQ(left, (std::vector<std::string>{"0000000000000001.run", "home.sock", "slot-0"}));
}

TEST_F(RunRegistryTest, EachLiveRunHoldsASlotOfItsOwnAndAFreedSlotIsTakenAgain)
{
    auto first = std::make_unique<host::RunRegistry>(directory, 1);
    auto second = std::make_unique<host::RunRegistry>(directory, 2);
    host::RunRegistry third(directory, 3);
    EXPECT_EQ(first->slot(), 0u);
    EXPECT_EQ(second->slot(), 1u);
    EXPECT_EQ(third.slot(), 2u);
    EXPECT_EQ(third.otherSlotsAlive(), (std::set<unsigned>{0, 1}));
    first.reset();
    EXPECT_EQ(third.otherSlotsAlive(), (std::set<unsigned>{1}));
    // The lowest free slot: the one the ended run held.
    host::RunRegistry fourth(directory, 4);
    EXPECT_EQ(fourth.slot(), 0u);
    EXPECT_EQ(fourth.otherSlotsAlive(), (std::set<unsigned>{1, 2}));
}

TEST_F(RunRegistryTest, AnUnusableDirectoryIsAClearError)
{
    std::ofstream(base / "file") << "x";
    try {
        host::RunRegistry run((base / "file" / "run").string(), 1);
        FAIL() << "registered under a file";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot make the run directory"), std::string::npos) << e.what();
    }
    // Nothing runs where there is no directory; a file in its place cannot be read.
    EXPECT_TRUE(host::RunRegistry::live((base / "none").string()).empty());
    EXPECT_THROW(host::RunRegistry::live((base / "file").string()), std::runtime_error);
}

} // namespace
