#pragma once
// Import and export of the profile file format as NetworkManager connections, for the editor
// plug-in (nmcli connection import/export).

#include "NmLibnm.h"

namespace nm {

// A new VPN connection (its id the file's name without the extension) from a profile file; null
// with the profile's own error (file, line, reason) in `error`.
NMConnection* importProfile(const char* path, GError** error);

// Writes the connection's vpn.data as a profile file (no secrets go into it).
gboolean exportProfile(const char* path, NMConnection* connection, GError** error);

} // namespace nm
