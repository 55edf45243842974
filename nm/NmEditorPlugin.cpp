// libnm-vpn-plugin-orvvpn: the editor plug-in libnm loads for orvvpn connections. No toolkit:
// it imports and exports profile files; connections are edited with nmcli.

#include "NmImportExport.h"
#include "NmSettings.h"

#include "NmLibnm.h"

#include <filesystem>

extern "C" {

// Property ids start at 1 because GObject does not accept 0 as a property id; each of the three is
// tied to one of the interface's properties in class_init below.
enum { PROP_0, PROP_NAME, PROP_DESCRIPTION, PROP_SERVICE };

struct OrvEditorPlugin {
    GObject parent;
};

struct OrvEditorPluginClass {
    GObjectClass parent;
};

static void orv_editor_plugin_interface_init(NMVpnEditorPluginInterface* iface);

G_DEFINE_TYPE_EXTENDED(OrvEditorPlugin, orv_editor_plugin, G_TYPE_OBJECT, 0,
                       G_IMPLEMENT_INTERFACE(NM_TYPE_VPN_EDITOR_PLUGIN, orv_editor_plugin_interface_init))

static void orv_editor_plugin_init(OrvEditorPlugin*) {}

// Only a getter is installed: every value is a constant (two literals and nm::kServiceType), so
// the instance carries no state to read or set.
static void get_property(GObject* object, guint id, GValue* value, GParamSpec* spec)
{
    switch (id) {
    case PROP_NAME:
        g_value_set_string(value, "orvvpn");
        break;
    case PROP_DESCRIPTION:
        g_value_set_string(value, "SSL-VPN gateway (orvvpn profile)");
        break;
    case PROP_SERVICE:
        g_value_set_string(value, nm::kServiceType);
        break;
    default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
    }
}

static void orv_editor_plugin_class_init(OrvEditorPluginClass* klass)
{
    GObjectClass* object = G_OBJECT_CLASS(klass);
    object->get_property = get_property;
    // Overriding ties each id to the property the editor-plugin interface declares, so reading
    // name, description or service on the object lands in get_property.
    g_object_class_override_property(object, PROP_NAME, NM_VPN_EDITOR_PLUGIN_NAME);
    g_object_class_override_property(object, PROP_DESCRIPTION, NM_VPN_EDITOR_PLUGIN_DESCRIPTION);
    g_object_class_override_property(object, PROP_SERVICE, NM_VPN_EDITOR_PLUGIN_SERVICE);
}

// Always fails, setting the error and returning null, since the plug-in brings no toolkit; import
// and export are its only editing paths.
static NMVpnEditor* get_editor(NMVpnEditorPlugin*, NMConnection*, GError** error)
{
    g_set_error_literal(error, NM_CONNECTION_ERROR, NM_CONNECTION_ERROR_FAILED,
                        "orvvpn has no graphical editor: edit the connection with nmcli, or import a profile");
    return nullptr;
}

static NMVpnEditorPluginCapability get_capabilities(NMVpnEditorPlugin*)
{
    // Import, export and IPv6 are advertised; OR-ing the enum values yields an int, so the result
    // is cast back to the flag type.
    return static_cast<NMVpnEditorPluginCapability>(NM_VPN_EDITOR_PLUGIN_CAPABILITY_IMPORT |
                                                    NM_VPN_EDITOR_PLUGIN_CAPABILITY_EXPORT |
                                                    NM_VPN_EDITOR_PLUGIN_CAPABILITY_IPV6);
}

static NMConnection* import_from_file(NMVpnEditorPlugin*, const char* path, GError** error)
{
    return nm::importProfile(path, error);
}

static gboolean export_to_file(NMVpnEditorPlugin*, const char* path, NMConnection* connection, GError** error)
{
    return nm::exportProfile(path, connection, error);
}

// An id of "work" gives "work.profile"; a null or empty id falls back to "orvvpn.profile". The
// string is newly allocated for the caller to g_free.
static char* get_suggested_filename(NMVpnEditorPlugin*, NMConnection* connection)
{
    const char* id = nm_connection_get_id(connection);
    return g_strdup_printf("%s.profile", id && *id ? id : "orvvpn");
}

static void orv_editor_plugin_interface_init(NMVpnEditorPluginInterface* iface)
{
    iface->get_editor = get_editor;
    iface->get_capabilities = get_capabilities;
    iface->import_from_file = import_from_file;
    iface->export_to_file = export_to_file;
    iface->get_suggested_filename = get_suggested_filename;
}

// Each call returns a new instance whose single reference belongs to the caller; the GError
// argument is never set.
G_MODULE_EXPORT NMVpnEditorPlugin* nm_vpn_editor_plugin_factory(GError**)
{
    return NM_VPN_EDITOR_PLUGIN(g_object_new(orv_editor_plugin_get_type(), nullptr));
}

} // extern "C"
