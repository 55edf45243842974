#pragma once
// String resources from gettext catalogues. A map is a text domain ("OrvVpnPluginAppBg/errors"
// becomes "OrvVpnPluginAppBg-errors"), its catalogues live in
// <locale directory>/<language>/LC_MESSAGES/<domain>.mo, and the message ids are the English
// keys. The language is the process's (LANGUAGE, LC_ALL, LC_MESSAGES, LANG); the host calls
// setlocale(LC_ALL, "") once at start.

#include "platform/ResourceLoader.h"

#include <string>

namespace platform {

class GettextResourceLoader final : public ResourceLoader {
public:
    // Binds the map's domain to the locale directory (UTF-8 output).
    GettextResourceLoader(std::u16string_view mapName, std::string localeDirectory);

    // $ORVVPN_LOCALEDIR when set and absolute, else the system's /usr/share/locale.
    static std::string defaultLocaleDirectory();

    // "a/b" -> "a-b": a domain is a file name, so it cannot hold a slash.
    static std::string domainOf(std::u16string_view mapName);

    // Empty when no catalogue of the current language translates the key.
    std::u16string GetString(std::u16string_view key) override;

    const std::string& domain() const noexcept { return m_domain; }

private:
    std::string m_domain;
};

// Installs a factory making GettextResourceLoader objects for the directory.
void installGettextResourceLoader(std::string localeDirectory = GettextResourceLoader::defaultLocaleDirectory());

} // namespace platform
