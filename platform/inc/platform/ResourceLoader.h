#pragma once
// Display strings of a named resource map, looked up by key. The plug-in's maps are keyed by the
// English text, so a caller can always fall back to the key itself.

#include "platform/PlatformException.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class ResourceLoader {
public:
    virtual ~ResourceLoader() = default;

    // The text stored under the key; empty when the map has no entry for it.
    virtual std::u16string GetString(std::u16string_view key) = 0;
};

// Makes the loader of one map (for example u"OrvVpnPluginAppBg/errors"). The host installs one
// bound to its locale directory; tests install in-memory maps.
using ResourceLoaderFactory = std::function<std::unique_ptr<ResourceLoader>(std::u16string_view mapName)>;

namespace detail {
inline std::mutex& resourceLoaderMutex()
{
    static std::mutex m;
    return m;
}
inline ResourceLoaderFactory& resourceLoaderSlot()
{
    static ResourceLoaderFactory f;
    return f;
}
} // namespace detail

// Installs the process-wide factory (empty to remove it); returns the previous one.
inline ResourceLoaderFactory setResourceLoaderFactory(ResourceLoaderFactory factory)
{
    std::lock_guard lock(detail::resourceLoaderMutex());
    return std::exchange(detail::resourceLoaderSlot(), std::move(factory));
}

// The loader of the named map from the installed factory; throws PlatformException when none is
// installed or the factory gives none.
inline std::unique_ptr<ResourceLoader> createResourceLoader(std::u16string_view mapName)
{
    ResourceLoaderFactory factory;
    {
        std::lock_guard lock(detail::resourceLoaderMutex());
        factory = detail::resourceLoaderSlot();
    }
    std::unique_ptr<ResourceLoader> loader = factory ? factory(mapName) : nullptr;
    if (!loader)
        throw PlatformException(E_FAIL_HR, u"no string resource loader is installed");
    return loader;
}

} // namespace platform
