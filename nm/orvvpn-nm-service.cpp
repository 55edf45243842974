// orvvpn-nm-service: the NetworkManager VPN service of orvvpn. NetworkManager starts it on its
// D-Bus name, hands it a connection's vpn.data and secrets, and applies what it reports (Config,
// Ip4Config, Ip6Config) to the TUN device this service makes.

#include "ExitCodes.h"
#include "NmSettings.h"
#include "NmTunnel.h"
#include "PlugInHost.h"

#include "platform/TextUtf.h"

#include "NmLibnm.h"
#include <glib-unix.h>
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>

namespace {

// A failing tunnel is retried this many times in a row before NetworkManager is told it is gone.
constexpr unsigned kReconnectAttempts = 5;

bool g_debug = false;
GMainLoop* g_loop = nullptr;
std::mutex g_logMutex;

void logLine(const std::string& line)
{
    std::lock_guard lock(g_logMutex);
    std::cerr << "orvvpn-nm-service: " << line << std::endl;
}

std::string pluginLibrary()
{
    std::string path = host::PlugInHost::defaultLibraryPath();
#ifdef ORV_PLUGIN_BUILD_PATH
    if (!std::filesystem::exists(path))
        path = ORV_PLUGIN_BUILD_PATH;
#endif
    return path;
}

struct Service {
    NMVpnServicePlugin* plugin = nullptr;
    std::unique_ptr<nm::NmTunnel> tunnel;
};
Service g_service;

NMSettingVpn* vpnSettingOf(NMConnection* connection, GError** error)
{
    NMSettingVpn* vpn = nm_connection_get_setting_vpn(connection);
    if (!vpn)
        g_set_error_literal(error, NM_VPN_PLUGIN_ERROR, NM_VPN_PLUGIN_ERROR_INVALID_CONNECTION,
                            "the connection has no VPN setting");
    return vpn;
}

nm::StringMap dataOf(NMSettingVpn* vpn)
{
    nm::StringMap data;
    nm_setting_vpn_foreach_data_item(
        vpn, [](const char* key, const char* value, gpointer out) { (*static_cast<nm::StringMap*>(out))[key] = value; },
        &data);
    return data;
}

std::string secretOf(NMSettingVpn* vpn, const char* key)
{
    const char* value = nm_setting_vpn_get_secret(vpn, key);
    return value ? value : "";
}

// Whether a secret is needed and missing: its flags say nothing against asking for it.
bool missing(NMSettingVpn* vpn, const char* key)
{
    NMSettingSecretFlags flags = NM_SETTING_SECRET_FLAG_NONE;
    nm_setting_get_secret_flags(NM_SETTING(vpn), key, &flags, nullptr);
    if (flags & NM_SETTING_SECRET_FLAG_NOT_REQUIRED)
        return false;
    const char* value = nm_setting_vpn_get_secret(vpn, key);
    return !value || !*value;
}

bool pinWanted(NMSettingVpn* vpn)
{
    const char* configuration = nm_setting_vpn_get_data_item(vpn, nm::kKeyConfiguration);
    NMSettingSecretFlags flags = NM_SETTING_SECRET_FLAG_NONE;
    nm_setting_get_secret_flags(NM_SETTING(vpn), nm::kSecretPin, &flags, nullptr);
    return configuration && nm::wantsClientCertificate(configuration) && !(flags & NM_SETTING_SECRET_FLAG_NOT_REQUIRED);
}

void sendNetwork(const nm::IpPlan& plan)
{
    NMVpnServicePlugin* plugin = g_service.plugin;
    logLine("tunnel device " + plan.device + ": handing its addresses, routes and DNS to NetworkManager");
    nm_vpn_service_plugin_set_config(plugin, nm::configVariant(plan));
    if (plan.ip4.present)
        nm_vpn_service_plugin_set_ip4_config(plugin, nm::ip4Variant(plan));
    if (plan.ip6.present)
        nm_vpn_service_plugin_set_ip6_config(plugin, nm::ip6Variant(plan));
}

// NetworkManager's failure reason, then the stop. libnm's own failure call stops through a
// disconnect, which while starting reports a second, vaguer failure ("connect failed") that
// NetworkManager takes over the first; so the signal is sent here and the state set directly.
void reportFailure(NMVpnPluginFailure reason)
{
    struct Pending {
        NMVpnPluginFailure reason;
        const nm::NmTunnel* tunnel;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            const auto* pending = static_cast<Pending*>(data);
            // A disconnect (and perhaps a new connect) came first: nothing of this tunnel is left.
            if (!g_service.plugin || g_service.tunnel.get() != pending->tunnel)
                return G_SOURCE_REMOVE;
            // Not from inside the tunnel's own event: this ends the tunnel object (its thread is done).
            g_service.tunnel.reset();
            if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr)) {
                g_dbus_connection_emit_signal(bus, nullptr, NM_VPN_DBUS_PLUGIN_PATH, NM_VPN_DBUS_PLUGIN_INTERFACE,
                                              "Failure", g_variant_new("(u)", guint32(pending->reason)), nullptr);
                // On the wire before the state change, whichever connection that goes by.
                g_dbus_connection_flush_sync(bus, nullptr, nullptr);
                g_object_unref(bus);
            }
            g_object_set(g_service.plugin, NM_VPN_SERVICE_PLUGIN_STATE, NM_VPN_SERVICE_STATE_STOPPED, nullptr);
            return G_SOURCE_REMOVE;
        },
        new Pending{reason, g_service.tunnel.get()}, [](gpointer data) { delete static_cast<Pending*>(data); });
}

void tunnelEnded(const host::SessionResult& result)
{
    if (!g_service.plugin)
        return;
    if (!result.connected) {
        const std::string message = result.message.empty() ? "the connection failed" : result.message;
        logLine("connect failed: " + message);
        if (!result.cause.empty() && message.find(result.cause) == std::string::npos)
            logLine("cause: " + result.cause);
        const host::ExitCode kind = host::exitCodeForConnectError(
            result.code != 0 ? result.code : platform::E_FAIL_HR, platform::text::toUtf16(result.raisedMessage));
        const bool login = kind == host::ExitCode::InvalidCredentials || kind == host::ExitCode::ClientCertificateRequired ||
                           kind == host::ExitCode::CardBlocked || kind == host::ExitCode::Cancelled;
        reportFailure(login ? NM_VPN_PLUGIN_FAILURE_LOGIN_FAILED : NM_VPN_PLUGIN_FAILURE_CONNECT_FAILED);
    } else {
        logLine("the tunnel was lost: " + (result.failure.empty() ? std::string("it ended") : result.failure));
        reportFailure(NM_VPN_PLUGIN_FAILURE_CONNECT_FAILED);
    }
}

gboolean realConnect(NMVpnServicePlugin* plugin, NMConnection* connection, GError** error)
{
    NMSettingVpn* vpn = vpnSettingOf(connection, error);
    if (!vpn)
        return FALSE;
    nm::TunnelSettings settings;
    try {
        settings.profile = nm::profileFromVpnData(dataOf(vpn));
    } catch (const std::exception& e) {
        g_set_error(error, NM_VPN_PLUGIN_ERROR, NM_VPN_PLUGIN_ERROR_BAD_ARGUMENTS, "%s", e.what());
        return FALSE;
    }
    const host::Profile& profile = settings.profile;
    if (!profile.caFile.empty() && !std::filesystem::is_regular_file(profile.caFile)) {
        g_set_error(error, NM_VPN_PLUGIN_ERROR, NM_VPN_PLUGIN_ERROR_BAD_ARGUMENTS, "no CA file %s",
                    profile.caFile.c_str());
        return FALSE;
    }
    // The plug-in reads its environment when it is loaded, on the tunnel's thread; what an
    // earlier connection of this process set must not carry over.
    auto setOrClear = [](const char* name, const std::string& value) {
        if (value.empty())
            ::unsetenv(name);
        else
            ::setenv(name, value.c_str(), 1);
    };
    setOrClear("ORVVPN_CA_FILE", profile.caFile.empty() ? "" : std::filesystem::absolute(profile.caFile).string());
    setOrClear("ORVVPN_HTTP_TIMEOUT",
               profile.requestTimeoutSeconds ? std::to_string(profile.requestTimeoutSeconds) : std::string());
    setOrClear("ORVVPN_HTTP_SILENCE",
               profile.silenceTimeoutSeconds ? std::to_string(profile.silenceTimeoutSeconds) : std::string());
    settings.pluginLibrary = pluginLibrary();
    settings.debug = g_debug;
    settings.reconnectAttempts = kReconnectAttempts;

    std::string user = profile.user;
    if (const char* asked = nm_setting_vpn_get_user_name(vpn); user.empty() && asked)
        user = asked;
    auto prompter = std::make_shared<nm::SecretPrompter>(
        user, platform::SecretText(platform::text::toUtf16(secretOf(vpn, nm::kSecretPassword))),
        platform::SecretText(platform::text::toUtf16(secretOf(vpn, nm::kSecretPin))));

    g_service.plugin = plugin;
    g_service.tunnel.reset();
    nm::TunnelEvents events;
    events.log = logLine;
    events.network = sendNetwork;
    events.up = [] { logLine("connected"); };
    events.ended = tunnelEnded;
    logLine("connecting to " + profile.servers.front() +
            (profile.servers.size() > 1 ? " (and " + std::to_string(profile.servers.size() - 1) + " more)" : ""));
    g_service.tunnel = std::make_unique<nm::NmTunnel>(g_main_context_default(), std::move(settings), prompter, events);
    return TRUE;
}

gboolean realNeedSecrets(NMVpnServicePlugin*, NMConnection* connection, const char** settingName, GError** error)
{
    NMSettingVpn* vpn = vpnSettingOf(connection, error);
    if (!vpn)
        return FALSE;
    if (missing(vpn, nm::kSecretPassword) || (pinWanted(vpn) && missing(vpn, nm::kSecretPin))) {
        *settingName = NM_SETTING_VPN_SETTING_NAME;
        return TRUE;
    }
    return FALSE;
}

gboolean realDisconnect(NMVpnServicePlugin*, GError**)
{
    if (g_service.tunnel) {
        logLine("NetworkManager asks for a disconnect");
        // Terminate and logout, bounded; NetworkManager is told the tunnel stopped once it returns.
        g_service.tunnel->stop();
        g_service.tunnel.reset();
        logLine("disconnected");
    }
    return TRUE;
}

} // namespace

extern "C" {

struct OrvNmPlugin {
    NMVpnServicePlugin parent;
};

struct OrvNmPluginClass {
    NMVpnServicePluginClass parent;
};

G_DEFINE_TYPE(OrvNmPlugin, orv_nm_plugin, NM_TYPE_VPN_SERVICE_PLUGIN)

static void orv_nm_plugin_init(OrvNmPlugin*) {}

static void orv_nm_plugin_class_init(OrvNmPluginClass* klass)
{
    NMVpnServicePluginClass* parent = NM_VPN_SERVICE_PLUGIN_CLASS(klass);
    parent->connect = realConnect;
    parent->need_secrets = realNeedSecrets;
    parent->disconnect = realDisconnect;
}

} // extern "C"

int main(int argc, char** argv)
{
    gboolean persist = FALSE;
    gboolean debug = FALSE;
    char* busName = nullptr;
    GOptionEntry entries[] = {
        {"persist", 0, 0, G_OPTION_ARG_NONE, &persist, "Do not quit when the VPN connection ends", nullptr},
        {"debug", 'd', 0, G_OPTION_ARG_NONE, &debug, "Log the plug-in's diagnostic lines too", nullptr},
        {"bus-name", 0, 0, G_OPTION_ARG_STRING, &busName, "D-Bus name to take", "NAME"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    GOptionContext* options = g_option_context_new(nullptr);
    g_option_context_set_summary(options, "The orvvpn VPN service of NetworkManager; NetworkManager starts it.");
    g_option_context_add_main_entries(options, entries, nullptr);
    GError* error = nullptr;
    if (!g_option_context_parse(options, &argc, &argv, &error)) {
        std::cerr << "orvvpn-nm-service: " << error->message << '\n';
        g_error_free(error);
        g_option_context_free(options);
        return 2;
    }
    g_option_context_free(options);
    const char* level = std::getenv("NM_VPN_LOG_LEVEL");
    g_debug = debug || (level && std::atoi(level) >= 7);

    // The tunnel's loop takes no signals of its own here; a write to a gateway that has gone must
    // not end the process.
    ::signal(SIGPIPE, SIG_IGN);

    GObject* plugin = static_cast<GObject*>(g_initable_new(
        orv_nm_plugin_get_type(), nullptr, &error, NM_VPN_SERVICE_PLUGIN_DBUS_SERVICE_NAME,
        busName ? busName : nm::kServiceType, NM_VPN_SERVICE_PLUGIN_DBUS_WATCH_PEER, !debug, nullptr));
    g_free(busName);
    if (!plugin) {
        std::cerr << "orvvpn-nm-service: cannot take the D-Bus name: " << (error ? error->message : "unknown error")
                  << '\n';
        g_clear_error(&error);
        return 1;
    }
    g_service.plugin = NM_VPN_SERVICE_PLUGIN(plugin);
    g_loop = g_main_loop_new(nullptr, FALSE);
    if (!persist)
        g_signal_connect(plugin, "quit", G_CALLBACK(+[](gpointer, gpointer) { g_main_loop_quit(g_loop); }), nullptr);
    auto quit = +[](gpointer) -> gboolean {
        g_main_loop_quit(g_loop);
        return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGTERM, quit, nullptr);
    g_unix_signal_add(SIGINT, quit, nullptr);
    g_main_loop_run(g_loop);
    // A signal while a tunnel runs: still the orderly goodbye.
    realDisconnect(g_service.plugin, nullptr);
    g_service.plugin = nullptr;
    g_object_unref(plugin);
    // The last signals (a failure, the stopped state) must not die in the send queue: the quit
    // comes right after them.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr)) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    g_main_loop_unref(g_loop);
    return 0;
}
