// Gateway names: fresh lookups, the remembered answer when a lookup fails, literals, limits.

#include "GatewayNames.h"
#include "PlatformOutcome.h"
#include "platform/ErrorCodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace platform;
using testsupport::Outcome;
using testsupport::outcomeOf;

namespace {

using Addresses = std::vector<std::string>;
// Zero passed as the limit: the cancel case at the end of this file shows resolve() then waits
// with no bound, so these calls end only when the lookup answers or throws.
constexpr auto kNoLimit = std::chrono::milliseconds(0);

// A lookup that gives the scripted answers in turn (nullopt: the resolver cannot be reached) and
// counts the calls.
struct ScriptedLookup {
    std::vector<std::optional<Addresses>> answers;
    // The counter sits behind a shared pointer, so every copy of the lambda made by function()
    // bumps the same count, and the test can still read it after the function has been handed to
    // GatewayNames.
    std::shared_ptr<int> calls = std::make_shared<int>(0);

    NameLookup function() const
    {
        // The answers are captured by copy and the counter by shared pointer; a call past the end
        // of the script throws the same way as a scripted nullopt.
        return [answers = answers, calls = calls](const std::string& host) -> Addresses {
            // The turn is read before the increment, so the first call uses answers[0] and the
            // second uses answers[1].
            const std::size_t turn = static_cast<std::size_t>((*calls)++);
            if (turn >= answers.size() || !answers[turn])
                throw PlatformException(HR_HOST_NOT_FOUND, u16("host not found: " + host + " (no resolver reachable)"));
            return *answers[turn];
        };
    }
};

TEST(GatewayNames, ResolvesOrFallsBackOnTheLastAnswerThatWorked)
{
    const Addresses a{"192.0.2.1", "2001:db8::1"};
    const Addresses b{"198.51.100.7"};
    struct Case {
        const char* name;
        std::string host;
        std::vector<std::optional<Addresses>> answers; // one resolve() per answer, the last one checked
        std::optional<Addresses> expected;             // nullopt: the last resolve() throws
        bool remembered;
        int lookups;
    };
    // Example, "the latest success wins": the first three of its four answers are used by warm-up
    // calls, and the fourth call fails, so b comes back remembered after 4 lookups. In the two
    // literal cases the one scripted answer would throw, yet lookups is 0, so a literal must never
    // reach the lookup.
    const std::vector<Case> cases = {
        {"IPv4 literal", "192.0.2.9", {std::nullopt}, Addresses{"192.0.2.9"}, false, 0},
        {"IPv6 literal", "2001:db8::9", {std::nullopt}, Addresses{"2001:db8::9"}, false, 0},
        {"name resolved", "gw.example", {a}, a, false, 1},
        {"failure after a success", "gw.example", {a, std::nullopt}, a, true, 2},
        {"the latest success wins", "gw.example", {a, b, std::nullopt, std::nullopt}, b, true, 4},
        {"failure with nothing before", "gw.example", {std::nullopt}, std::nullopt, false, 1},
        {"a success after a failure is fresh", "gw.example", {std::nullopt, b}, b, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLookup lookup{c.answers};
        GatewayNames names(lookup.function());
        // Each answer except the last is used up by a warm-up resolve(); outcomeOf swallows any
        // failure, so a failed warm-up does not stop the case.
        for (std::size_t i = 0; i + 1 < c.answers.size(); ++i)
            outcomeOf([&] { names.resolve(c.host, kNoLimit); });
        std::optional<ResolvedName> last;
        const Outcome outcome = outcomeOf([&] { last = names.resolve(c.host, kNoLimit); });
        EXPECT_EQ(*lookup.calls, c.lookups);
        if (!c.expected) {
            EXPECT_TRUE(outcome.threw);
            EXPECT_EQ(outcome.code, HR_HOST_NOT_FOUND);
            // The message has to carry both the host and the lookup's own reason, not just the
            // error code.
            EXPECT_NE(outcome.message.find("gw.example (no resolver reachable)"), std::string::npos) << outcome.message;
            continue;
        }
        ASSERT_TRUE(last) << outcome.message;
        EXPECT_EQ(last->addresses, *c.expected);
        EXPECT_EQ(last->remembered(), c.remembered);
        if (c.remembered) {
            // A remembered answer still reports why the fresh lookup failed, in lookupFailure.
            EXPECT_NE(last->lookupFailure.find("no resolver reachable"), std::string::npos) << last->lookupFailure;
        }
    }
}

TEST(GatewayNames, RemembersPerHostAndForgetsTheLeastRecentlyUsedBeyondItsSize)
{
    // Every host resolves once to an address of its own; from then on nothing resolves.
    auto resolving = std::make_shared<bool>(true);
    GatewayNames names([resolving](const std::string& host) -> Addresses {
        if (!*resolving)
            throw PlatformException(HR_HOST_NOT_FOUND, u"host not found");
        return {"192.0.2." + host.substr(1)};
    });
    // One host more than the table keeps, so exactly one entry is evicted.
    const std::size_t hosts = GatewayNames::kHostsKept + 1;
    for (std::size_t i = 0; i < hosts; ++i) {
        // Just before the last host is added, h0 is resolved again. This counts as a use, so the
        // entry evicted is h1 and not h0.
        if (i + 1 == hosts)
            names.resolve("h0", kNoLimit); // h0 used again, so h1 is the oldest when the table is full
        names.resolve("h" + std::to_string(i), kNoLimit);
    }
    *resolving = false;
    for (std::size_t i = 0; i < hosts; ++i) {
        const std::string host = "h" + std::to_string(i);
        SCOPED_TRACE(host);
        std::optional<ResolvedName> answer;
        const Outcome outcome = outcomeOf([&] { answer = names.resolve(host, kNoLimit); });
        // Only h1 was forgotten. With resolving off it has nothing to fall back on, so the
        // lookup's error comes through.
        if (i == 1) {
            EXPECT_EQ(outcome.code, HR_HOST_NOT_FOUND);
            continue;
        }
        ASSERT_TRUE(answer) << outcome.message;
        EXPECT_EQ(answer->addresses, Addresses{"192.0.2." + std::to_string(i)});
        EXPECT_TRUE(answer->remembered());
    }
}

// A lookup that answers at once while open and otherwise blocks until opened again.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;

    void set(bool value)
    {
        std::lock_guard lock(mutex);
        open = value;
        changed.notify_all();
    }
};

TEST(GatewayNames, ALookupThatOutlastsTheLimitOrIsCancelledStopsTheWait)
{
    auto gate = std::make_shared<Gate>();
    GatewayNames names([gate](const std::string&) -> Addresses {
        std::unique_lock lock(gate->mutex);
        // While the gate is closed, the lookup blocks on the condition variable, so resolve() can
        // only return through its limit or a cancel.
        gate->changed.wait(lock, [&] { return gate->open; });
        return {"192.0.2.1"};
    });
    const auto limit = std::chrono::milliseconds(200);
    // The gate starts open, so this first lookup answers fresh and gives the table an answer to
    // remember.
    EXPECT_FALSE(names.resolve("gw.example", limit).remembered());
    gate->set(false);

    // The lookup now outlasts 200 ms, so the remembered address comes back and lookupFailure names
    // the limit that ran out.
    const ResolvedName stuck = names.resolve("gw.example", limit);
    EXPECT_EQ(stuck.addresses, Addresses{"192.0.2.1"});
    EXPECT_NE(stuck.lookupFailure.find("no answer within 200 ms"), std::string::npos) << stuck.lookupFailure;

    // With an answer at hand, a long limit is cut to the remembered patience.
    GatewayNames patient(
        [gate](const std::string&) -> Addresses {
            std::unique_lock lock(gate->mutex);
            gate->changed.wait(lock, [&] { return gate->open; });
            return {"192.0.2.9"};
        },
        limit);
    gate->set(true);
    EXPECT_FALSE(patient.resolve("gw.example", kNoLimit).remembered());
    gate->set(false);
    const ResolvedName cut = patient.resolve("gw.example", std::chrono::hours(1));
    EXPECT_EQ(cut.addresses, Addresses{"192.0.2.9"});
    EXPECT_NE(cut.lookupFailure.find("no answer within 200 ms"), std::string::npos) << cut.lookupFailure;

    // No earlier answer exists for other.example, so the timeout becomes a thrown
    // HR_HOST_NOT_FOUND that names the host and the limit.
    const Outcome unknown = outcomeOf([&] { names.resolve("other.example", limit); });
    EXPECT_EQ(unknown.code, HR_HOST_NOT_FOUND);
    EXPECT_NE(unknown.message.find("other.example (no answer within 200 ms)"), std::string::npos) << unknown.message;

    // A cancel ends even an unbounded wait, and never falls back.
    Cancellation cancellation;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancellation.cancel();
    });
    // gw.example has a remembered answer here, yet a cancel must throw HR_OPERATION_ABORTED
    // instead of falling back.
    const Outcome cancelled = outcomeOf([&] { names.resolve("gw.example", kNoLimit, &cancellation); });
    canceller.join();
    EXPECT_EQ(cancelled.code, HR_OPERATION_ABORTED) << cancelled.message;

    // The lookups that timed out are still waiting on the gate. They hold the gate through their
    // shared pointer, and opening it lets them return.
    gate->set(true); // lets the abandoned lookups end
}

TEST(GatewayNames, ResolvesLocalhostThroughTheSystem)
{
    // The default constructor uses the system resolver, so this case depends on how the host
    // resolves localhost.
    GatewayNames names;
    const ResolvedName answer = names.resolve("localhost", std::chrono::seconds(30));
    EXPECT_FALSE(answer.remembered());
    // rfind with position 0 matches only at the start, so this is a prefix test for 127.x; ::1
    // must match exactly.
    const auto loopback = [](const std::string& a) { return a == "::1" || a.rfind("127.", 0) == 0; };
    ASSERT_FALSE(answer.addresses.empty());
    EXPECT_TRUE(std::all_of(answer.addresses.begin(), answer.addresses.end(), loopback));
}

} // namespace
