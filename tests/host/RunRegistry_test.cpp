// Runs register under their channel id; a second run of one profile is refused, and only the
// files of runs that are gone are taken for dead.

#include "RunRegistry.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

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
}

} // namespace
