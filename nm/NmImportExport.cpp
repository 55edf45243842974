/*
 * Converts between profile files and NetworkManager connections. Import parses the file through
 * host::loadProfile, then builds a connection holding a connection setting and a VPN setting whose
 * data items come from vpnDataFromProfile. Export walks the other way: the VPN setting's data
 * items are gathered into a StringMap, rebuilt into a profile and written as text. Exceptions
 * thrown by the profile code are caught and turned into a GError, so libnm callers see null or
 * FALSE instead.
 */
#include "NmImportExport.h"

#include "NmSettings.h"

#include <filesystem>
#include <fstream>

namespace nm {

NMConnection* importProfile(const char* path, GError** error)
{
    host::Profile profile;
    try {
        profile = host::loadProfile(path);
    } catch (const std::exception& e) {
        // The message goes in as a "%s" argument so that a '%' inside it is never read as a format
        // directive.
        g_set_error(error, NM_CONNECTION_ERROR, NM_CONNECTION_ERROR_FAILED, "%s", e.what());
        return nullptr;
    }
    // A connection has no folder to resolve a relative CA file against later.
    if (!profile.caFile.empty())
        profile.caFile = std::filesystem::absolute(profile.caFile).lexically_normal().string();

    NMConnection* connection = nm_simple_connection_new();
    NMSettingConnection* base = NM_SETTING_CONNECTION(nm_setting_connection_new());
    // The id is the file name without its extension: "/tmp/work.profile" gives "work"; an empty
    // stem falls back to "orvvpn".
    const std::string id = std::filesystem::path(path).stem().string();
    // The generated UUID is an allocated string, freed right after g_object_set has stored its own
    // copy in the setting.
    char* uuid = nm_utils_uuid_generate();
    g_object_set(base, NM_SETTING_CONNECTION_ID, id.empty() ? "orvvpn" : id.c_str(), NM_SETTING_CONNECTION_TYPE,
                 NM_SETTING_VPN_SETTING_NAME, NM_SETTING_CONNECTION_UUID, uuid, nullptr);
    g_free(uuid);
    nm_connection_add_setting(connection, NM_SETTING(base));

    NMSettingVpn* vpn = NM_SETTING_VPN(nm_setting_vpn_new());
    g_object_set(vpn, NM_SETTING_VPN_SERVICE_TYPE, kServiceType, nullptr);
    for (const auto& [key, value] : vpnDataFromProfile(profile))
        nm_setting_vpn_add_data_item(vpn, key.c_str(), value.c_str());
    // The password is kept by the user's agent (keyring, nmcli), not in the system's files.
    nm_setting_vpn_add_data_item(vpn, (std::string(kSecretPassword) + "-flags").c_str(), "1");
    if (!profile.user.empty())
        g_object_set(vpn, NM_SETTING_VPN_USER_NAME, profile.user.c_str(), nullptr);
    nm_connection_add_setting(connection, NM_SETTING(vpn));
    return connection;
}

gboolean exportProfile(const char* path, NMConnection* connection, GError** error)
{
    NMSettingVpn* vpn = nm_connection_get_setting_vpn(connection);
    if (!vpn) {
        g_set_error_literal(error, NM_CONNECTION_ERROR, NM_CONNECTION_ERROR_MISSING_SETTING,
                            "the connection has no VPN setting");
        return FALSE;
    }
    StringMap data;
    // The callback copies each key and value into the StringMap passed in as user data, so the
    // items outlive the setting's own strings.
    nm_setting_vpn_foreach_data_item(
        vpn, [](const char* key, const char* value, gpointer out) { (*static_cast<StringMap*>(out))[key] = value; },
        &data);
    std::string text;
    try {
        text = profileText(profileFromVpnData(data));
    } catch (const std::exception& e) {
        g_set_error(error, NM_CONNECTION_ERROR, NM_CONNECTION_ERROR_INVALID_PROPERTY, "%s", e.what());
        return FALSE;
    }
    // Failures are checked only after close(), which flushes the stream, so a failed open, write
    // or final flush all report "cannot write" with the path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) {
        g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "cannot write %s", path);
        return FALSE;
    }
    return TRUE;
}

} // namespace nm
