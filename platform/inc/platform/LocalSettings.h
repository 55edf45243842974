#pragma once
// The application's persistent string map (saved sessions live here). Every change is committed
// before the call returns; a batch of changes is committed as a whole or not at all.

#include "platform/PlatformException.h"
#include "platform/ProcessFactory.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED): the settings file or its directory cannot be used.
constexpr HResult HR_SETTINGS_ACCESS_DENIED = hresultFromWin32(5);
// HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT): the settings file is not a readable store.
constexpr HResult HR_SETTINGS_CORRUPT = hresultFromWin32(1392);

class LocalSettings {
public:
    // One entry of a batch: a value to insert or replace, or no value to remove the key.
    struct Change {
        std::u16string key;
        std::optional<std::u16string> value;
    };

    virtual ~LocalSettings() = default;

    // The value stored under the key, or nothing when the key is absent.
    virtual std::optional<std::u16string> lookup(std::u16string_view key) = 0;

    // Applies all changes in one transaction: either every change is stored or none is.
    virtual void apply(const std::vector<Change>& changes) = 0;

    bool contains(std::u16string_view key) { return lookup(key).has_value(); }

    void insert(std::u16string_view key, std::u16string_view value)
    {
        apply({Change{std::u16string(key), std::u16string(value)}});
    }

    // Removing an absent key is not an error.
    void remove(std::u16string_view key) { apply({Change{std::u16string(key), std::nullopt}}); }
};

// Opens the settings store. The host installs one bound to its settings path; tests install one
// pointed at a private temporary file.
using LocalSettingsFactory = ProcessFactory<LocalSettings>::Function;

// Installs the process-wide factory (empty to remove it); returns the previous one.
inline LocalSettingsFactory setLocalSettingsFactory(LocalSettingsFactory factory)
{
    return ProcessFactory<LocalSettings>::install(std::move(factory));
}

// A store from the installed factory; throws PlatformException when none is installed or the
// store cannot be opened.
inline std::unique_ptr<LocalSettings> createLocalSettings()
{
    return ProcessFactory<LocalSettings>::create(u"no local settings store is installed");
}

} // namespace platform
