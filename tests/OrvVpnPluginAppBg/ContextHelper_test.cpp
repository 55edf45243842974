// The context cache and the ten saved-session slots, on SQLite in a temporary directory with the
// real record protection.

#include "ContextHelper.h"

#include "LogCapture.h"
#include "OpenSslProtection.h"
#include "PugiXmlDocument.h"
#include "RecordingVpnChannel.h"
#include "SqliteLocalSettings.h"
#include "UAutoSync.h"
#include "Utf.h"
#include "platform/LocalSettings.h"
#include "platform/PlatformException.h"
#include "platform/Protection.h"
#include "platform/XmlDocument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using OrvVpnPluginAppBg::ContextHelper;
using OrvVpnPluginAppBg::tunnelContext;
using OrvVpnPluginAppBg::tunnelContextWrapper;
namespace fs = std::filesystem;

namespace {

// A session-data record for channel 0x12345678, protected by hand with the openssl command line
// (PBKDF2-HMAC-SHA256 over the built-in constant and the id, AES-256-CBC, Base64), independently of
// this code: a slot written by an earlier build.
constexpr std::uint64_t kEarlierChannel = 0x12345678;
// Stored unchanged into slot 3 by RecordSavedByAnEarlierBuildStillOpens, which checks the fields
// it must open to. Any edit to this text breaks that test.
const std::u16string kEarlierRecord =
    u"6E1CWDit4qvihbYsSfNbcoqHGvm4wQO7WfvwbL8V8praMBxTrdQtBVuEW/UV0/9LnIshm6X/yYr416XkgoCa4y/NbwV/"
    u"944xiHRx82s3JzjlLfgHOHpfL3v6m+p7zUTkG1VQD1+Ro8uHf+22vwEkqnGBbgBa+qyaqKDbwHEdV5W9+C77UPlav/"
    u"MrdX2h9xN7zqB/ucE+27bT2C7+OKeF9c9cLu7SU4u28zPqgWgO2iVukRLyA+tmKB/mlaK9Ghyb";

// Widens each char of the decimal text. This works because std::to_string gives only ASCII digits;
// for example, 42 becomes u"42".
std::u16string num(std::uint64_t v)
{
    const std::string s = std::to_string(v);
    return std::u16string(s.begin(), s.end());
}

// Whole seconds since the epoch, the unit the slot time keys are compared in.
std::uint64_t nowSeconds()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Each test gets a new temporary directory holding a SQLite settings file, with the real OpenSSL
// protection and pugixml documents installed through the global factories. TearDown restores all
// three and removes the directory.
class ContextHelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the XXXXXX in place, so afterwards pattern holds the created
        // directory's path. ASSERT in SetUp ends the test if creation fails.
        char pattern[] = "/tmp/orv-ctxhelper-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_root = pattern;
        m_file = (m_root / "state" / "settings.db").string();
        // Copied into a local so the lambda captures the path by value rather than capturing this.
        const std::string file = m_file;
        // Each call to the factory opens a new settings object on the same file, so store() here
        // and ContextHelper both see each other's writes.
        m_previousSettings = platform::setLocalSettingsFactory(
            [file] { return std::make_unique<platform::SqliteLocalSettings>(file); });
        m_previousProtection =
            platform::setProtectionFactory([] { return std::make_unique<platform::OpenSslProtection>(); });
        m_previousXml = platform::setXmlDocumentFactory([] { return platform::makePugiXmlDocument(); });
    }
    void TearDown() override
    {
        // ContextHelper's cache is static and outlives a test. Dropping every id the test touched
        // must leave it empty; otherwise a context was created behind the test's back.
        for (std::uint64_t id : m_ids)
            ContextHelper::removeContextFromMemory(id);
        EXPECT_EQ(ContextHelper::cachedCount(), 0u);
        platform::setLocalSettingsFactory(std::move(m_previousSettings));
        platform::setProtectionFactory(std::move(m_previousProtection));
        platform::setXmlDocumentFactory(std::move(m_previousXml));
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of TearDown.
        fs::remove_all(m_root, ec);
    }

    // A new settings object on the fixture's file for each call, so reads go to the database and
    // not to a held copy.
    std::unique_ptr<platform::LocalSettings> store() { return platform::createLocalSettings(); }

    // Records the id so TearDown drops its cached context.
    std::shared_ptr<tunnelContextWrapper> find(platform::fake::RecordingVpnChannel& channel)
    {
        m_ids.insert(channel.Id());
        return ContextHelper::findContext(channel);
    }

    // A fresh context for the id with a session in it, saved.
    std::shared_ptr<tunnelContextWrapper> saveSession(std::uint64_t id, const UString& session)
    {
        platform::fake::RecordingVpnChannel channel(id);
        auto wrapper = find(channel);
        tunnelContext& context = wrapper->context();
        context.m_serverName = u"gw.example.test";
        context.m_sessionId = session;
        context.m_ipv4Address = u"10.0.0.7";
        ContextHelper::saveContext(id, context);
        return wrapper;
    }

    // Raw stored values of a slot's two keys. nullopt means the key is absent.
    std::optional<std::u16string> data(std::uint16_t slot) { return store()->lookup(ContextHelper::slotDataKey(slot)); }
    std::optional<std::u16string> time(std::uint16_t slot) { return store()->lookup(ContextHelper::slotTimeKey(slot)); }

    // The session id found in the slot's record when it opens for the channel.
    std::optional<UString> sessionIn(std::uint16_t slot, std::uint64_t id)
    {
        const auto record = data(slot);
        if (!record)
            return std::nullopt;
        try {
            tunnelContext scratch;
            scratch.readSessionData(UString(platform::createProtection()->unprotect(*record, id)));
            if (scratch.m_channelId != id)
                return std::nullopt;
            return scratch.m_sessionId;
        } catch (const platform::PlatformException&) {
            return std::nullopt;
        }
    }

    fs::path m_root;
    std::string m_file;
    std::set<std::uint64_t> m_ids;
    platform::LocalSettingsFactory m_previousSettings;
    platform::ProtectionFactory m_previousProtection;
    platform::XmlDocumentFactory m_previousXml;
    testsupport::ScopedLogCapture m_log{95};
};

TEST_F(ContextHelperTest, FindContextCreatesOncePerIdAndReturnsTheCachedOne)
{
    platform::fake::RecordingVpnChannel first(7);
    auto created = find(first);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->context().m_channelId, 7u);
    // A newly made context starts as a first connect attempt.
    EXPECT_TRUE(created->context().m_firstConnectAttempt);
    // findContext stores the wrapper in the channel's PlugInContext, which is what the next call
    // reads.
    EXPECT_EQ(first.PlugInContext(), created);
    EXPECT_TRUE(m_log.log().contains("Create a new context"));

    // The channel's own PlugInContext answers without the cache.
    m_log.log().clear();
    // The second lookup on the same object is answered from PlugInContext, so the cache path and
    // its "NULL" log line are not reached.
    EXPECT_EQ(find(first), created);
    EXPECT_FALSE(m_log.log().contains("PlugInContext is NULL for a channel"));

    // Another channel object with the same id gets the cached context.
    platform::fake::RecordingVpnChannel again(7);
    // A new channel object has an empty PlugInContext. The lookup falls back to the cache, returns
    // the existing wrapper and stores it on the new object.
    EXPECT_EQ(find(again), created);
    EXPECT_EQ(again.PlugInContext(), created);
    EXPECT_TRUE(m_log.log().contains("PlugInContext is NULL for a channel"));
    EXPECT_TRUE(m_log.log().contains("found cached context in memory"));
    EXPECT_FALSE(m_log.log().contains("Create a new context"));

    // Ids equal in their low 32 bits are still different channels.
    platform::fake::RecordingVpnChannel high((std::uint64_t{1} << 32) | 7);
    auto other = find(high);
    EXPECT_NE(other, created);
    EXPECT_EQ(ContextHelper::cachedCount(), 2u);
}

TEST_F(ContextHelperTest, SaveTakesAFreeSlotWritesDataAndTimeAndKeepsTheSlot)
{
    const std::uint64_t before = nowSeconds();
    auto a = saveSession(101, u"session-a");
    auto b = saveSession(102, u"session-b");
    // In an empty store, the first save takes slot 1 and the next one takes slot 2.
    EXPECT_EQ(a->context().m_slot, 1u);
    EXPECT_EQ(b->context().m_slot, 2u);
    EXPECT_EQ(sessionIn(1, 101), std::optional<UString>(u"session-a"));
    EXPECT_EQ(sessionIn(2, 102), std::optional<UString>(u"session-b"));
    const auto t = time(1);
    ASSERT_TRUE(t);
    // The time key holds decimal seconds, so it must lie between the clock readings taken before
    // and after the save.
    const std::uint64_t saved = std::stoull(u8(*t));
    EXPECT_GE(saved, before);
    EXPECT_LE(saved, nowSeconds());

    // An owned slot is reused, never searched again, even when a lower one is free.
    store()->apply({{ContextHelper::slotDataKey(1), std::nullopt}, {ContextHelper::slotTimeKey(1), std::nullopt}});
    b->context().m_sessionId = u"session-b2";
    ContextHelper::saveContext(102, b->context());
    // The context keeps m_slot 2, and the save writes there directly. Slot 1 stays empty even
    // though it is now the first free slot.
    EXPECT_EQ(b->context().m_slot, 2u);
    EXPECT_EQ(sessionIn(2, 102), std::optional<UString>(u"session-b2"));
    EXPECT_FALSE(data(1));
}

// Slot choice from what slots 1..10 hold.
struct SlotCase {
    const char* name;
    std::vector<std::optional<std::u16string>> times;  // time value per slot; nullopt = absent
    std::vector<int> emptySlots;                       // these slots get empty data
    std::uint16_t expected;
};

// The rules: the first slot whose data is empty wins. Otherwise the smallest time wins, with the
// lower slot on ties. A missing, non-numeric or overflowing time reads as 0 and is therefore taken
// first.
TEST_F(ContextHelperTest, FindEmptyContextSlotRules)
{
    const std::u16string now = num(nowSeconds());
    const std::u16string future = num(nowSeconds() + 100000);
    auto ten = [](std::u16string t) { return std::vector<std::optional<std::u16string>>(10, t); };
    auto with = [](std::vector<std::optional<std::u16string>> v, int slot, std::optional<std::u16string> t) {
        v[slot - 1] = std::move(t);
        return v;
    };
    // Slot 4's 250 is the smallest of these, so "oldest of ten" expects slot 4.
    const std::vector<std::optional<std::u16string>> distinct = {u"500", u"400", u"300", u"250", u"900",
                                                                  u"800", u"700", u"600", u"1000", u"1100"};
    // Traced: in "first free" slot 6 wins although slot 4 holds the older time. In "equal oldest"
    // slots 3 and 7 both drop to 200, below 250, and slot 3 wins the tie. In "future", slot 8's
    // now+50000 beats the rest at now+100000, so future times get no special treatment.
    const SlotCase cases[] = {
        {"all empty", ten(u"100"), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1},
        {"first free slot wins over older ones", distinct, {6, 9}, 6},
        {"oldest of ten", distinct, {}, 4},
        {"equal oldest times: lower slot", with(with(distinct, 7, u"200"), 3, u"200"), {}, 3},
        {"all equal times: slot 1", ten(u"300"), {}, 1},
        {"all saved this second: oldest still replaced", ten(now), {}, 1},
        {"all saved in the future: the earliest", with(ten(future), 8, num(nowSeconds() + 50000)), {}, 8},
        {"missing time counts as 0", with(distinct, 9, std::nullopt), {}, 9},
        {"non-numeric time counts as 0", with(distinct, 10, u"12x"), {}, 10},
        {"overflowing time counts as 0", with(distinct, 2, u"99999999999999999999999"), {}, 2},
    };
    for (const SlotCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<platform::LocalSettings::Change> changes;
        // All twenty keys are written in every case, so nothing carries over from the case before.
        for (std::uint16_t n = 1; n <= 10; ++n) {
            const bool empty = std::find(c.emptySlots.begin(), c.emptySlots.end(), n) != c.emptySlots.end();
            // An empty slot means an empty string stored, not a missing key.
            changes.push_back({ContextHelper::slotDataKey(n), empty ? std::u16string() : u"record" + num(n)});
            changes.push_back({ContextHelper::slotTimeKey(n), c.times[n - 1]});
        }
        store()->apply(changes);
        EXPECT_EQ(ContextHelper::findEmptyContextSlot(), c.expected);
    }
}

TEST_F(ContextHelperTest, EleventhChannelReplacesTheOldestSlot)
{
    for (std::uint64_t id = 1; id <= 10; ++id)
        EXPECT_EQ(saveSession(id, u"s" + UString(num(id)))->context().m_slot, id);
    // Slots 4 and 6 tie as the oldest: the lower one goes.
    store()->apply({{ContextHelper::slotTimeKey(4), u"1000"}, {ContextHelper::slotTimeKey(6), u"1000"},
                    {ContextHelper::slotTimeKey(2), u"2000"}});
    auto eleventh = saveSession(11, u"s11");
    EXPECT_EQ(eleventh->context().m_slot, 4u);
    EXPECT_EQ(sessionIn(4, 11), std::optional<UString>(u"s11"));
    // The tie went to slot 4, so slot 6's record is untouched.
    EXPECT_EQ(sessionIn(6, 6), std::optional<UString>(u"s6"));
    // A full store still yields a slot to replace, so the search never reports failure.
    EXPECT_FALSE(m_log.log().contains("Failed to find an empty slot"));
}

TEST_F(ContextHelperTest, NewContextLoadsItsOwnSavedSessionOnly)
{
    saveSession(201, u"mine");
    // Only the cached copy goes; slot 1 keeps the saved session.
    ContextHelper::removeContextFromMemory(201);
    // Slot 2: a damaged record, slot 3: a second, later record of the same channel.
    store()->apply({{ContextHelper::slotDataKey(2), u"not base64 at all"}, {ContextHelper::slotTimeKey(2), u"5"}});
    {
        platform::fake::RecordingVpnChannel other(999);
        auto wrapper = find(other);
        wrapper->context().m_sessionId = u"later";
        // A preset m_slot makes saveContext write straight into slot 3 under id 201, without
        // searching for a slot.
        wrapper->context().m_slot = 3;
        ContextHelper::saveContext(201, wrapper->context());
        ContextHelper::removeContextFromMemory(999);
    }

    m_log.log().clear();
    platform::fake::RecordingVpnChannel channel(201);
    auto wrapper = find(channel);
    const tunnelContext& context = wrapper->context();
    // Two slots open for 201. The lower one is loaded, and the damaged slot 2 is passed over
    // without failing the lookup.
    EXPECT_EQ(context.m_slot, 1u);  // the lower of two records of the channel
    EXPECT_EQ(u8(context.m_sessionId), "mine");
    EXPECT_EQ(u8(context.m_serverName), "gw.example.test");
    EXPECT_EQ(u8(context.m_ipv4Address), "10.0.0.7");
    EXPECT_EQ(context.m_channelId, 201u);
    // A context loaded from storage is not a first attempt.
    EXPECT_FALSE(context.m_firstConnectAttempt);
    EXPECT_TRUE(m_log.log().contains("found saved session in persistent storage, slot 1"));
    EXPECT_TRUE(m_log.log().contains("Loading context from persistent storage"));

    // Another channel: no record decrypts for it, nothing is loaded.
    platform::fake::RecordingVpnChannel stranger(202);
    auto fresh = find(stranger);
    // Slot 0 means no saved record was adopted. The context keeps an empty session and stays a
    // first attempt.
    EXPECT_EQ(fresh->context().m_slot, 0u);
    EXPECT_TRUE(fresh->context().m_sessionId.IsEmpty());
    EXPECT_TRUE(fresh->context().m_firstConnectAttempt);
    EXPECT_EQ(fresh->context().m_channelId, 202u);
}

TEST_F(ContextHelperTest, RecordSavedByAnEarlierBuildStillOpens)
{
    // The record is written directly, with a fixed time, so only the load path is exercised.
    store()->apply({{ContextHelper::slotDataKey(3), kEarlierRecord}, {ContextHelper::slotTimeKey(3), u"1700000000"}});
    platform::fake::RecordingVpnChannel channel(kEarlierChannel);
    const tunnelContext& context = find(channel)->context();
    EXPECT_EQ(context.m_slot, 3u);
    EXPECT_EQ(u8(context.m_serverName), "vpn.example.test");
    EXPECT_EQ(u8(context.m_sessionId), "S3ss10n-earlier");
    EXPECT_EQ(u8(context.m_ipv4Address), "10.1.2.3");
    EXPECT_FALSE(context.m_firstConnectAttempt);
}

TEST_F(ContextHelperTest, DeleteDropsContextAndSlotRemoveFromMemoryKeepsTheSlot)
{
    auto kept = saveSession(301, u"kept");
    auto dropped = saveSession(302, u"dropped");
    // Only the test's own pointers are released; the cache still holds both contexts.
    kept.reset();
    dropped.reset();

    // After removal from memory the cache entry is gone, but slot 1 still opens for 301.
    ContextHelper::removeContextFromMemory(301);
    EXPECT_EQ(ContextHelper::cachedContext(301), nullptr);
    EXPECT_EQ(sessionIn(1, 301), std::optional<UString>(u"kept"));

    m_log.log().clear();
    // Deleting removes the cached context and both keys of its slot, logging the slot number and
    // EXIT. Slot 1, owned by 301, is untouched.
    ContextHelper::deleteContext(302);
    EXPECT_EQ(ContextHelper::cachedContext(302), nullptr);
    EXPECT_FALSE(data(2));
    EXPECT_FALSE(time(2));
    EXPECT_TRUE(data(1));
    EXPECT_TRUE(m_log.log().contains("removing saved context from the slot 2"));
    EXPECT_TRUE(m_log.log().contains("EXIT"));

    // Without a slot only the cached context goes; other slots stay.
    platform::fake::RecordingVpnChannel bare(303);
    // A context that was never saved has slot 0, so deleting it can only drop the cache entry.
    find(bare);
    m_log.log().clear();
    ContextHelper::deleteContext(303);
    EXPECT_EQ(ContextHelper::cachedContext(303), nullptr);
    EXPECT_TRUE(m_log.log().contains("no slot information found"));
    EXPECT_TRUE(data(1));

    // The kept slot loads again for a new channel object.
    platform::fake::RecordingVpnChannel again(301);
    // After removal from memory, a new channel object for 301 loads "kept" from slot 1.
    EXPECT_EQ(u8(find(again)->context().m_sessionId), "kept");
}

TEST_F(ContextHelperTest, UnusableStoreNeverBreaksTheContext)
{
    auto wrapper = saveSession(401, u"s");
    ASSERT_EQ(wrapper->context().m_slot, 1u);
    // Every attempt to open the store now throws, so every storage step fails.
    platform::setLocalSettingsFactory([]() -> std::unique_ptr<platform::LocalSettings> {
        throw platform::PlatformException(platform::HR_SETTINGS_CORRUPT, u"settings store is corrupt");
    });

    platform::fake::RecordingVpnChannel channel(402);
    // findContext still returns a fresh first-attempt context and logs the store's exception text.
    auto fresh = find(channel);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(fresh->context().m_firstConnectAttempt);
    EXPECT_TRUE(m_log.log().contains("settings store is corrupt"));

    fresh->context().m_sessionId = u"x";
    // The save swallows the failure. m_slot stays 0 and the failure is logged.
    EXPECT_NO_THROW(ContextHelper::saveContext(402, fresh->context()));
    EXPECT_EQ(fresh->context().m_slot, 0u);
    EXPECT_TRUE(m_log.log().contains("Failed to save session information on disk"));

    // Context 401 still records slot 1. Although that slot cannot be cleared, the cache entry is
    // dropped without a throw.
    EXPECT_NO_THROW(ContextHelper::deleteContext(401));
    EXPECT_EQ(ContextHelper::cachedContext(401), nullptr);
}

TEST_F(ContextHelperTest, ChannelsConnectingAtOnceNeverShareASlot)
{
    constexpr int kThreads = 8;
    // The threads call findContext directly instead of find(), because find() inserts into the
    // std::set m_ids, which is not safe to change from several threads. The ids are added here
    // instead, so TearDown still drops them.
    for (int i = 0; i < kThreads; ++i)
        m_ids.insert(500 + i);
    // Each thread writes only its own element, so the vector needs no lock.
    std::vector<std::uint16_t> slots(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&slots, i] {
            const std::uint64_t id = 500 + i;
            platform::fake::RecordingVpnChannel channel(id);
            auto wrapper = ContextHelper::findContext(channel);
            tunnelContext& context = wrapper->context();
            // As the entry frame does: the context's mutex first, then the helper's locks.
            UAutoSync sync(&context.m_mutex, u"test");
            context.m_sessionId = UString(u"session-") + UString(num(id));
            ContextHelper::saveContext(id, context);
            slots[i] = context.m_slot;
        });
    for (auto& t : threads)
        t.join();

    // Eight distinct slots with none 0 means no two channels took the same slot and no save
    // failed.
    const std::set<std::uint16_t> distinct(slots.begin(), slots.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads));
    EXPECT_EQ(distinct.count(0), 0u);
    for (int i = 0; i < kThreads; ++i) {
        const std::uint64_t id = 500 + i;
        // Each slot opens for its own channel with that thread's session, so no thread's record
        // was overwritten by another.
        EXPECT_EQ(sessionIn(slots[i], id), std::optional<UString>(UString(u"session-") + UString(num(id))));
        EXPECT_EQ(ContextHelper::cachedContext(id)->context().m_channelId, id);
    }
}

} // namespace
