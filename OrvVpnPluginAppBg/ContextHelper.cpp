/*
 * Keeps one shared context per 64-bit channel id in a process-wide map, and persists each
 * context's session record in one of kSlotCount numbered pairs of local-settings keys. findContext
 * looks for a channel's context in the channel, then in the map, and otherwise creates and caches
 * a new one. loadContext then fills it from the first slot whose record unprotects and parses to
 * that channel id. saveContext writes the protected record and the save time together into the
 * context's own slot, or into one chosen by findSlot. deleteContext clears the slot and then the
 * cache entry.
 */
#include "ContextHelper.h"

#include "IUErrorLog.h"
#include "UAutoSync.h"
#include "UException.h"
#include "UMutex.h"
#include "platform/LocalSettings.h"
#include "platform/PlatformException.h"
#include "platform/Protection.h"
#include "platform/VpnChannel.h"

#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace OrvVpnPluginAppBg {

namespace {

// Keyed by the full 64-bit id: two channels whose ids share the low 32 bits must not share one
// context.
std::map<std::uint64_t, std::shared_ptr<tunnelContextWrapper>> g_contextCache;
// Guards g_contextCache.
UMutex g_contextCacheLock;
// Guards reads and writes of the slot keys, so two saves cannot both pick the same free slot.
UMutex g_contextSlotLock;

// Holds the lock for the scope; throws when it cannot be taken.
class Acquire {
public:
    Acquire(UMutex& mutex, const char16_t* owner) : m_sync(&mutex, owner)
    {
        // Any result other than 0 or UMutex::kAbandoned throws UException; an abandoned mutex is
        // accepted like 0.
        if (m_sync.result() != 0 && m_sync.result() != UMutex::kAbandoned)
            throw UException(u"Acquire() failed");
    }

private:
    UAutoSync m_sync;
};

std::uint64_t nowSeconds()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which is clamped to 0.
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::u16string decimal(std::uint64_t value)
{
    const std::string text = std::to_string(value);
    // Widening each char is enough because to_string of an unsigned value yields only ASCII
    // digits.
    return std::u16string(text.begin(), text.end());
}

// A missing, empty or non-numeric time counts as 0, so that slot is the first to be reused.
std::uint64_t parseTime(const std::optional<std::u16string>& text)
{
    if (!text || text->empty())
        return 0;
    std::uint64_t value = 0;
    for (char16_t c : *text) {
        if (c < u'0' || c > u'9')
            return 0;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - u'0');
        // The overflow is checked before multiplying. If value * 10 + digit would pass the uint64
        // maximum, the whole text counts as 0; a 21-digit number is one example.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return value;
}

bool slotEmpty(platform::LocalSettings& store, std::uint16_t slot)
{
    const std::optional<std::u16string> data = store.lookup(ContextHelper::slotDataKey(slot));
    return !data || data->empty();
}

std::uint16_t findSlot(platform::LocalSettings& store)
{
    // Starting above every possible time: when all ten are in use the oldest is always replaced,
    // even when all were saved in the current second (or the clock went back).
    std::uint16_t best = 0;
    std::uint64_t bestTime = std::numeric_limits<std::uint64_t>::max();
    // Slots are numbered 1 to kSlotCount, and 0 is kept as the "no slot" value that callers test.
    for (std::uint16_t n = 1; n <= ContextHelper::kSlotCount; ++n) {
        // The first empty slot is taken at once, so free slots fill lowest number first.
        if (slotEmpty(store, n))
            return n;
        const std::uint64_t t = parseTime(store.lookup(ContextHelper::slotTimeKey(n)));
        // The strict < keeps the lower number on equal times. For example, if slots 1 to 3 were
        // saved at 50, 30 and 30 and the rest later, slot 2 is chosen.
        if (best == 0 || t < bestTime) {
            best = n;
            bestTime = t;
        }
    }
    return best;
}

} // namespace

std::u16string ContextHelper::slotDataKey(std::uint16_t slot)
{
    // For example, slot 3 gives "session_3_data" and slot 10 gives "session_10_data".
    return u"session_" + decimal(slot) + u"_data";
}

std::u16string ContextHelper::slotTimeKey(std::uint16_t slot)
{
    return u"session_" + decimal(slot) + u"_time";
}

std::shared_ptr<tunnelContextWrapper> ContextHelper::cachedContext(std::uint64_t channelId)
{
    Acquire lock(g_contextCacheLock, u"ContextHelper::cachedContext");
    const auto it = g_contextCache.find(channelId);
    // A shared pointer is returned, so the context stays alive for the caller even if it is
    // removed from the cache afterwards.
    return it == g_contextCache.end() ? nullptr : it->second;
}

std::size_t ContextHelper::cachedCount()
{
    Acquire lock(g_contextCacheLock, u"ContextHelper::cachedCount");
    return g_contextCache.size();
}

std::shared_ptr<tunnelContextWrapper> ContextHelper::findContext(platform::VpnChannel& channel)
{
    static constexpr const char16_t* kFn = u"ContextHelper::findContext";
    // The wrapper class is final, so comparing the type is the whole cast (a cross-cast search
    // through its two bases costs more than the rest of a packet entry's frame).
    if (std::shared_ptr<platform::VpnPlugInContext> current = channel.PlugInContext()) {
        const platform::VpnPlugInContext& object = *current;
        if (typeid(object) == typeid(tunnelContextWrapper))
            return std::static_pointer_cast<tunnelContextWrapper>(std::move(current));
    }
    const std::uint64_t id = channel.Id();

    ULOG(48, kFn, u"%s (%llu)", u"PlugInContext is NULL for a channel", id);
    {
        Acquire lock(g_contextCacheLock, kFn);
        const auto it = g_contextCache.find(id);
        // A null entry in the map is treated like an absent one.
        if (it != g_contextCache.end() && it->second) {
            ULOG(48, kFn, u"%s", u"found cached context in memory");
            channel.SetPlugInContext(it->second);
            return it->second;
        }
    }

    ULOG(48, kFn, u"%s", u"Create a new context");
    // Created outside the lock; if another thread wins the race below, this object is dropped
    // unused.
    auto wrapper = std::make_shared<tunnelContextWrapper>();
    {
        Acquire lock(g_contextCacheLock, kFn);
        // Another thread may have created it meanwhile: there is one context per id.
        auto& slot = g_contextCache[id];
        if (slot) {
            channel.SetPlugInContext(slot);
            return slot;
        }
        // The wrapper must be in the cache before loadContext runs, because loadContext fills the
        // cached entry rather than a passed object.
        slot = wrapper;
        channel.SetPlugInContext(wrapper);
    }
    // The 1 or 0 returned is not used: a channel without a saved session keeps a fresh context.
    loadContext(id);
    // Set after loadContext, so a fresh context with no saved record still carries its channel id.
    wrapper->context().m_channelId = id;
    channel.SetPlugInContext(wrapper);
    return wrapper;
}

std::uint16_t ContextHelper::findEmptyContextSlot()
{
    try {
        // A new settings object is made per call. A platform failure while opening or reading it
        // gives 0, the "no slot" value.
        return findSlot(*platform::createLocalSettings());
    } catch (const platform::PlatformException& e) {
        ULOG(1, u"ContextHelper::findEmptyContextSlot", u"%s, %s", u"local settings failed",
             UString(e.message()));
        return 0;
    }
}

void ContextHelper::saveContext(std::uint64_t channelId, tunnelContext& context)
{
    static constexpr const char16_t* kFn = u"ContextHelper::saveContext";
    // The slot lock covers both choosing the slot and writing it.
    Acquire lock(g_contextSlotLock, kFn);
    try {
        const std::unique_ptr<platform::LocalSettings> store = platform::createLocalSettings();
        // A context that already owns a slot rewrites it in place; only a context without one
        // searches.
        std::uint16_t n = context.m_slot;
        if (n == 0)
            n = findSlot(*store);
        if (n == 0) {
            ULOG(1, kFn, u"%s", u"Failed to find an empty slot to save session information on disk");
            return;
        }
        // The record is protected with the channel id. loadContext passes the same id to unprotect
        // and also compares m_channelId, so a record saved for another channel is not taken.
        const std::u16string record =
            platform::createProtection()->protect(std::u16string(context.writeSessionData()), channelId);
        // Data and time together or not at all.
        store->apply({{slotDataKey(n), record}, {slotTimeKey(n), decimal(nowSeconds())}});
        // The slot is recorded only after apply succeeded; if apply throws, m_slot keeps its old
        // value.
        context.m_slot = n;
    } catch (const platform::PlatformException& e) {
        // The session stays usable; it just cannot be reused by the next connection.
        ULOG(1, kFn, u"%s, %s", u"Failed to save session information on disk", UString(e.message()));
    }
}

int ContextHelper::loadContext(std::uint64_t channelId)
{
    static constexpr const char16_t* kFn = u"ContextHelper::loadContext";
    try {
        // found and record outlive the slot-lock scope, so the cache lock is taken only after the
        // slot lock is released.
        std::uint16_t found = 0;
        UString record;
        {
            Acquire lock(g_contextSlotLock, kFn);
            const std::unique_ptr<platform::LocalSettings> store = platform::createLocalSettings();
            const std::unique_ptr<platform::Protection> protection = platform::createProtection();
            // Slots are scanned in order, and the scan stops at the first whose record unprotects
            // and parses to this channel id.
            for (std::uint16_t n = 1; n <= kSlotCount && found == 0; ++n) {
                const std::optional<std::u16string> data = store->lookup(slotDataKey(n));
                if (!data || data->empty())
                    continue;
                ULOG(48, kFn, u"%s %hu", u"found saved session in persistent storage, slot", n);
                try {
                    UString text(protection->unprotect(*data, channelId));
                    // The record is parsed into a scratch context first, so a foreign or damaged
                    // record never touches the live one.
                    tunnelContext scratch;
                    scratch.readSessionData(text);
                    if (scratch.m_channelId == channelId) {
                        found = n;
                        record = text;
                    }
                } catch (...) {
                    // Another channel's record, or a damaged one: not ours.
                }
            }
        }
        if (found == 0)
            return 0;

        ULOG(0, kFn, u"%s", u"Loading context from persistent storage");
        // The context must already be cached, as findContext arranges; otherwise the result is 0.
        Acquire lock(g_contextCacheLock, kFn);
        const auto it = g_contextCache.find(channelId);
        if (it == g_contextCache.end() || !it->second) {
            ULOG(1, kFn, u"%s", u"failed to find the context in memory");
            return 0;
        }
        tunnelContext& context = it->second->context();
        // The chosen record is parsed a second time, now into the live context and under the cache
        // lock.
        context.readSessionData(record);
        context.m_slot = found;
        return 1;
    } catch (const UException& e) {
        ULOG(1, kFn, u"%s, %s", u"UException", UString(e.message()));
    } catch (const platform::PlatformException& e) {
        ULOG(1, kFn, u"%s, %s", u"platform exception", UString(e.message()));
    } catch (...) {
        ULOG(1, kFn, u"%s", u"unknown exception");
    }
    return 0;
}

void ContextHelper::deleteContext(std::uint64_t channelId)
{
    static constexpr const char16_t* kFn = u"ContextHelper::deleteContext";
    ULOG(48, kFn, u"%s", u"ENTER");
    // The slot is read under the cache lock, and that lock is dropped before the slot lock is
    // taken.
    std::uint16_t n = 0;
    {
        Acquire lock(g_contextCacheLock, kFn);
        const auto it = g_contextCache.find(channelId);
        if (it != g_contextCache.end() && it->second)
            n = it->second->context().m_slot;
    }
    if (n == 0) {
        ULOG(48, kFn, u"%s", u"no slot information found");
    } else {
        ULOG(48, kFn, u"%s %hu", u"removing saved context from the slot", n);
        try {
            Acquire lock(g_contextSlotLock, kFn);
            // Both keys are given nullopt in one apply, matching the paired write in saveContext.
            platform::createLocalSettings()->apply({{slotDataKey(n), std::nullopt}, {slotTimeKey(n), std::nullopt}});
        } catch (const platform::PlatformException& e) {
            // The cached context still goes: a stale one must not outlive its channel.
            ULOG(1, kFn, u"%s, %s", u"Failed to remove session information from disk", UString(e.message()));
        }
    }
    // This runs even when there was no slot or the slot could not be cleared.
    removeContextFromMemory(channelId);
    ULOG(48, kFn, u"%s", u"EXIT");
}

void ContextHelper::removeContextFromMemory(std::uint64_t channelId)
{
    std::shared_ptr<tunnelContextWrapper> released;
    {
        Acquire lock(g_contextCacheLock, u"ContextHelper::removeContextFromMemory");
        const auto it = g_contextCache.find(channelId);
        // An unknown id is a no-op.
        if (it == g_contextCache.end())
            return;
        released = std::move(it->second);
        g_contextCache.erase(it);
    }
    // The context may be destroyed here (its session reset), outside the cache lock.
}

} // namespace OrvVpnPluginAppBg
