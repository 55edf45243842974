// The connect attempt's cancellation: sticky, wake-ups run once, a registration ends cleanly.

#include "platform/Cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using platform::Cancellation;

TEST(Cancellation, WakesRunOnceAndLateSubscribersAtOnce)
{
    Cancellation c;
    int early = 0, late = 0, gone = 0;
    auto kept = c.onCancel([&] { ++early; });
    auto dropped = c.onCancel([&] { ++gone; });
    dropped.reset();
    EXPECT_FALSE(c.cancelled());

    c.cancel();
    c.cancel();
    EXPECT_TRUE(c.cancelled());
    EXPECT_EQ(early, 1);
    EXPECT_EQ(gone, 0);

    auto after = c.onCancel([&] { ++late; });
    EXPECT_EQ(late, 1);
    EXPECT_TRUE(c.waitFor(0ms));
}

TEST(Cancellation, AFailingWakeDoesNotStopTheOthers)
{
    Cancellation c;
    bool second = false;
    auto a = c.onCancel([] { throw std::runtime_error("wake failed"); });
    auto b = c.onCancel([&] { second = true; });
    c.cancel();
    EXPECT_TRUE(second);
}

TEST(Cancellation, WaitEndsOnCancelFromAnotherThreadOrOnTimeout)
{
    Cancellation idle;
    EXPECT_FALSE(idle.waitFor(20ms));

    Cancellation c;
    auto waiter = std::async(std::launch::async, [&] { return c.waitFor(60s); });
    std::this_thread::sleep_for(20ms);
    c.cancel();
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

// What a wake-up refers to may be destroyed once its registration is gone, even while the
// cancelling thread is running it.
TEST(Cancellation, ResetWaitsForARunningWake)
{
    Cancellation c;
    std::atomic<bool> inWake{false}, release{false}, finished{false};
    auto registration = c.onCancel([&] {
        inWake = true;
        while (!release)
            std::this_thread::yield();
        finished = true;
    });
    std::thread canceller([&] { c.cancel(); });
    while (!inWake)
        std::this_thread::yield();
    auto resetter = std::async(std::launch::async, [&] {
        registration.reset();
        return finished.load();
    });
    EXPECT_EQ(resetter.wait_for(50ms), std::future_status::timeout);
    release = true;
    EXPECT_TRUE(resetter.get());
    canceller.join();
}

// A wake-up may end its own registration (the thread running it must not wait for itself).
TEST(Cancellation, AWakeMayResetItsOwnRegistration)
{
    Cancellation c;
    Cancellation::Registration self;
    bool ran = false;
    self = c.onCancel([&] {
        ran = true;
        self.reset();
    });
    c.cancel();
    EXPECT_TRUE(ran);
}

} // namespace
