#pragma once
// The process-wide cache of channel contexts by channel id, and the ten saved-session slots in the
// local settings ("session_<n>_data" holds the protected session record, "session_<n>_time" the
// seconds since 1970 when it was saved).
//
// Locking: the cache lock and the slot lock are never held together, and both are always taken
// after a context's m_mutex, never before it.

#include "tunnelContextWrapper.h"

#include <cstdint>
#include <memory>
#include <string>

namespace platform {
class VpnChannel;
}

namespace OrvVpnPluginAppBg {

class ContextHelper {
public:
    static constexpr std::uint16_t kSlotCount = 10;

    // The channel's context, never null: its PlugInContext, else the cached one, else a new one
    // filled from the channel's saved session (if any) and cached.
    static std::shared_ptr<tunnelContextWrapper> findContext(platform::VpnChannel& channel);

    // Saves the context's session in its slot, or in a free or the oldest slot. The caller holds
    // the context's m_mutex. A store that cannot be used is logged; the connection goes on.
    static void saveContext(std::uint64_t channelId, tunnelContext& context);

    // 1 when a session saved for the channel was loaded into its cached context, else 0.
    static int loadContext(std::uint64_t channelId);

    // Removes the channel's slot (if its context owns one) and its cached context.
    static void deleteContext(std::uint64_t channelId);

    // Drops the cached context only; the slot stays.
    static void removeContextFromMemory(std::uint64_t channelId);

    // A free slot, else the slot saved longest ago (ties: the lower number). The caller holds the
    // slot lock. Never 0 unless the store cannot be read.
    static std::uint16_t findEmptyContextSlot();

    static std::u16string slotDataKey(std::uint16_t slot);
    static std::u16string slotTimeKey(std::uint16_t slot);

    // The cached context of the id, or null; for callers that must not create one.
    static std::shared_ptr<tunnelContextWrapper> cachedContext(std::uint64_t channelId);
    // Number of cached contexts.
    static std::size_t cachedCount();
};

} // namespace OrvVpnPluginAppBg
