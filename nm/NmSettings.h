#pragma once
// A NetworkManager connection's vpn.data and vpn.secrets for orvvpn, and their mapping to and from
// a profile: vpn.data holds what a profile file holds, the secrets hold the password and a token's
// PIN. Plain maps here, so the editor, the service and the auth dialog share one mapping.

#include "Profile.h"

#include <map>
#include <string>

namespace nm {

inline constexpr const char* kServiceType = "org.freedesktop.NetworkManager.orvvpn";

// vpn.data keys.
inline constexpr const char* kKeyGateways = "gateways"; // in order, separated by commas
inline constexpr const char* kKeyConfiguration = "configuration";
inline constexpr const char* kKeyCaFile = "ca-file";
inline constexpr const char* kKeyUser = "user";
inline constexpr const char* kKeyRequestTimeout = "request-timeout";
inline constexpr const char* kKeySilenceTimeout = "silence-timeout";
inline constexpr const char* kKeyAllowOtherFamily = "allow-other-family";
inline constexpr const char* kKeyKillSwitch = "kill-switch";
// vpn.secrets keys, with their "-flags" beside them in vpn.data.
inline constexpr const char* kSecretPassword = "password";
inline constexpr const char* kSecretPin = "pin";

using StringMap = std::map<std::string, std::string>;

// The profile's settings as vpn.data (loadProfile has made a relative CA file absolute).
StringMap vpnDataFromProfile(const host::Profile& profile);

// vpn.data back into a profile. Throws host::ProfileError naming the key and what is wrong
// (no gateway, a bad number, an unknown key).
host::Profile profileFromVpnData(const StringMap& data);

// The profile file's text for the profile: exporting writes it, importing reads it back the same.
std::string profileText(const host::Profile& profile);

// The configuration names a client-certificate issuer: a token's PIN may be asked for.
bool wantsClientCertificate(const std::string& configuration);

} // namespace nm
