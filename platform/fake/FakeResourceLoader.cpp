/*
 * Backs ResourceLoader with the shared FakeResourceMaps. Each loader holds a shared reference and
 * names one map, and every GetString goes through find, which records the lookup and reads the
 * current text under the mutex.
 */
#include "FakeResourceLoader.h"

namespace platform::fake {

class FakeResourceLoader final : public ResourceLoader {
public:
    FakeResourceLoader(std::shared_ptr<FakeResourceMaps> maps, std::u16string mapName)
        : m_maps(std::move(maps)), m_mapName(std::move(mapName))
    {
    }
    std::u16string GetString(std::u16string_view key) override { return m_maps->find(m_mapName, key); }

private:
    std::shared_ptr<FakeResourceMaps> m_maps;
    std::u16string m_mapName;
};

void FakeResourceMaps::set(std::u16string mapName, std::u16string key, std::u16string text)
{
    std::lock_guard lock(m_mutex);
    m_maps[std::move(mapName)][std::move(key)] = std::move(text);
}

std::unique_ptr<ResourceLoader> FakeResourceMaps::loader(std::u16string_view mapName)
{
    // shared_from_this requires the maps to be owned by a shared_ptr already; the loader then
    // keeps them alive.
    return std::make_unique<FakeResourceLoader>(shared_from_this(), std::u16string(mapName));
}

std::vector<FakeResourceMaps::Lookup> FakeResourceMaps::lookups() const
{
    std::lock_guard lock(m_mutex);
    return m_lookups;
}

ResourceLoaderFactory FakeResourceMaps::install()
{
    // The captured pointer keeps the maps alive for as long as the factory stays installed.
    return setResourceLoaderFactory(
        [self = shared_from_this()](std::u16string_view mapName) { return self->loader(mapName); });
}

std::u16string FakeResourceMaps::find(const std::u16string& mapName, std::u16string_view key)
{
    std::lock_guard lock(m_mutex);
    // Recorded before the search, so misses also appear in lookups.
    m_lookups.push_back(Lookup{mapName, std::u16string(key)});
    auto map = m_maps.find(mapName);
    if (map == m_maps.end())
        return {};
    // The inner map's std::less<> lets the view be searched without building a string.
    auto entry = map->second.find(key);
    return entry == map->second.end() ? std::u16string() : entry->second;
}

} // namespace platform::fake
