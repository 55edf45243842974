#pragma once
// In-memory string resource maps for tests: map name -> key -> text. Records every lookup.
// Thread-safe; loaders made from it see later changes.

#include "platform/ResourceLoader.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform::fake {

class FakeResourceMaps : public std::enable_shared_from_this<FakeResourceMaps> {
public:
    struct Lookup {
        std::u16string mapName;
        std::u16string key;
    };

    void set(std::u16string mapName, std::u16string key, std::u16string text);

    // A loader of one map; keys not set answer empty.
    std::unique_ptr<ResourceLoader> loader(std::u16string_view mapName);

    std::vector<Lookup> lookups() const;

    // Installs a factory answering from these maps; returns the previous factory.
    ResourceLoaderFactory install();

private:
    friend class FakeResourceLoader;
    std::u16string find(const std::u16string& mapName, std::u16string_view key);

    mutable std::mutex m_mutex;
    std::map<std::u16string, std::map<std::u16string, std::u16string, std::less<>>> m_maps;
    std::vector<Lookup> m_lookups;
};

} // namespace platform::fake
