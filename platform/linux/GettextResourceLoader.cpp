/*
 * Loads translated strings from gettext catalogues. The constructor turns a resource map name into
 * a text domain and binds that domain to a locale directory with UTF-8 output. GetString then
 * looks up English keys in that domain and returns an empty string when no translation exists.
 * installGettextResourceLoader registers a factory that builds one loader per map name, all
 * against the same directory.
 */
#include "GettextResourceLoader.h"

#include "platform/ErrorCodes.h"
#include "platform/TextUtf.h"

#include <libintl.h>

#include <cstdlib>
#include <utility>

namespace platform {

using text::toUtf16;
using text::toUtf8;

GettextResourceLoader::GettextResourceLoader(std::u16string_view mapName, std::string localeDirectory)
    : m_domain(domainOf(mapName))
{
    if (m_domain.empty())
        throw PlatformException(E_INVALIDARG_HR, u"the resource map has no name");
    // bindtextdomain and bind_textdomain_codeset return null on failure, so either null result
    // throws.
    if (!bindtextdomain(m_domain.c_str(), localeDirectory.c_str())
        || !bind_textdomain_codeset(m_domain.c_str(), "UTF-8"))
        throw PlatformException(E_FAIL_HR, u"cannot bind the text domain " + toUtf16(m_domain));
}

std::string GettextResourceLoader::defaultLocaleDirectory()
{
    const char* dir = std::getenv("ORVVPN_LOCALEDIR");
    // Only an absolute path is taken; an unset, empty or relative value falls back to the system
    // directory.
    if (dir && dir[0] == '/')
        return dir;
    return "/usr/share/locale";
}

std::string GettextResourceLoader::domainOf(std::u16string_view mapName)
{
    std::string domain = toUtf8(mapName);
    // Every slash becomes a dash, so "a/b/c" gives "a-b-c"; an empty map name gives an empty
    // domain, which the constructor rejects.
    for (char& c : domain)
        if (c == '/')
            c = '-';
    return domain;
}

std::u16string GettextResourceLoader::GetString(std::u16string_view key)
{
    // The empty message id is the catalogue's header, not a message.
    if (key.empty())
        return {};
    const std::string id = toUtf8(key);
    const char* text = dgettext(m_domain.c_str(), id.c_str());
    // gettext answers the id itself (the same pointer) when it has no translation.
    if (!text || text == id.c_str())
        return {};
    return toUtf16(text);
}

void installGettextResourceLoader(std::string localeDirectory)
{
    // The directory is moved into the lambda once, and each call of the factory builds a new
    // loader for the map name it is given.
    setResourceLoaderFactory([dir = std::move(localeDirectory)](std::u16string_view mapName) {
        return std::make_unique<GettextResourceLoader>(mapName, dir);
    });
}

} // namespace platform
