/*
 * Maps a host::Profile to and from the string map NetworkManager keeps as vpn.data, and renders it
 * as profile-file text. vpnDataFromProfile writes only the fields that differ from their defaults
 * (empty, zero, false), and profileFromVpnData leaves any key it does not find at that default, so
 * a round trip keeps the profile. Reading is strict: each number, yes/no value and unknown key is
 * checked, and any error throws host::ProfileError. profileText writes the same fields as "key =
 * value" lines, with the custom configuration last as a here-document.
 */
#include "NmSettings.h"

#include <algorithm>
#include <set>
#include <sstream>

namespace nm {

namespace {

constexpr std::uint32_t kMaxSeconds = 3600;

// Only 1 to 4 digits reach std::stoul, so it can neither throw nor overflow. Anything else becomes
// 0 and is rejected. For example "90" gives 90, while "0", "3601", "10000", " 5", "+5" and "" all
// throw.
std::uint32_t seconds(const std::string& key, const std::string& value)
{
    const bool digits = !value.empty() && value.size() <= 4 && value.find_first_not_of("0123456789") == std::string::npos;
    const unsigned long n = digits ? std::stoul(value) : 0;
    if (n < 1 || n > kMaxSeconds)
        throw host::ProfileError("vpn.data: '" + std::string(key) + "' takes whole seconds from 1 to " +
                                 std::to_string(kMaxSeconds) + ", not '" + value + "'");
    return static_cast<std::uint32_t>(n);
}

bool isFlagsKey(const std::string& key)
{
    // NetworkManager stores "password-flags" and "pin-flags" in vpn.data beside the secrets. They
    // are accepted here so they do not trip the unknown-key error, and they are otherwise ignored.
    return key == std::string(kSecretPassword) + "-flags" || key == std::string(kSecretPin) + "-flags";
}

} // namespace

StringMap vpnDataFromProfile(const host::Profile& profile)
{
    StringMap data;
    std::string gateways;
    // The servers are joined in order, with no separator before the first: {"gw1", "gw2"} becomes
    // "gw1,gw2".
    for (const std::string& server : profile.servers)
        gateways += (gateways.empty() ? "" : ",") + server;
    // This key is written even when the profile has no servers, and an empty value is then
    // rejected on reading.
    data[kKeyGateways] = gateways;
    if (!profile.customConfiguration.empty())
        data[kKeyConfiguration] = profile.customConfiguration;
    if (!profile.caFile.empty())
        data[kKeyCaFile] = profile.caFile;
    if (!profile.user.empty())
        data[kKeyUser] = profile.user;
    if (profile.requestTimeoutSeconds != 0)
        data[kKeyRequestTimeout] = std::to_string(profile.requestTimeoutSeconds);
    if (profile.silenceTimeoutSeconds != 0)
        data[kKeySilenceTimeout] = std::to_string(profile.silenceTimeoutSeconds);
    if (profile.allowOtherFamily)
        data[kKeyAllowOtherFamily] = "yes";
    if (profile.killSwitch)
        data[kKeyKillSwitch] = "yes";
    return data;
}

host::Profile profileFromVpnData(const StringMap& data)
{
    host::Profile profile;
    for (const auto& [key, value] : data) {
        if (key == kKeyGateways) {
            std::string item;
            // The appended comma flushes the last item. Commas, spaces, tabs and newlines all
            // separate items, and empty items are skipped, so "gw1, gw2,," yields {"gw1", "gw2"}.
            for (const char c : value + ",") {
                if (c == ',' || c == ' ' || c == '\t' || c == '\n') {
                    if (!item.empty())
                        profile.servers.push_back(item);
                    item.clear();
                } else {
                    item += c;
                }
            }
        } else if (key == kKeyConfiguration) {
            profile.customConfiguration = value;
        } else if (key == kKeyCaFile) {
            profile.caFile = value;
        } else if (key == kKeyUser) {
            profile.user = value;
        } else if (key == kKeyRequestTimeout) {
            profile.requestTimeoutSeconds = seconds(key, value);
        } else if (key == kKeySilenceTimeout) {
            profile.silenceTimeoutSeconds = seconds(key, value);
        } else if (key == kKeyAllowOtherFamily) {
            // Only the exact words "yes" and "no" are accepted; "no" stores false.
            if (value != "yes" && value != "no")
                throw host::ProfileError("vpn.data: 'allow-other-family' is 'yes' or 'no', not '" + value + "'");
            profile.allowOtherFamily = value == "yes";
        } else if (key == kKeyKillSwitch) {
            if (value != "yes" && value != "no")
                throw host::ProfileError("vpn.data: 'kill-switch' is 'yes' or 'no', not '" + value + "'");
            profile.killSwitch = value == "yes";
        } else if (!isFlagsKey(key)) {
            throw host::ProfileError("vpn.data: unknown key '" + key + "' (known: gateways, configuration, ca-file, "
                                     "user, request-timeout, silence-timeout, allow-other-family, kill-switch)");
        }
    }
    // This check runs after the loop, so a missing "gateways" key and one that holds only
    // separators are rejected alike.
    if (profile.servers.empty())
        throw host::ProfileError("vpn.data: no gateway: 'gateways' names at least one");
    return profile;
}

std::string profileText(const host::Profile& profile)
{
    std::ostringstream out;
    out << "# orvvpn profile\n";
    for (const std::string& server : profile.servers)
        out << "server = " << server << '\n';
    if (!profile.caFile.empty())
        out << "ca-file = " << profile.caFile << '\n';
    if (!profile.user.empty())
        out << "user = " << profile.user << '\n';
    if (profile.requestTimeoutSeconds != 0)
        out << "request-timeout = " << profile.requestTimeoutSeconds << '\n';
    if (profile.silenceTimeoutSeconds != 0)
        out << "silence-timeout = " << profile.silenceTimeoutSeconds << '\n';
    if (profile.allowOtherFamily)
        out << "allow-other-family = yes\n";
    if (profile.killSwitch)
        out << "kill-switch = yes\n";
    if (!profile.customConfiguration.empty()) {
        // A closing word that no line of the text is.
        std::set<std::string> lines;
        std::istringstream text(profile.customConfiguration);
        for (std::string line; std::getline(text, line);) {
            const auto first = line.find_first_not_of(" \t");
            const auto last = line.find_last_not_of(" \t");
            // Each line is compared with its leading and trailing spaces and tabs removed, and a
            // blank line becomes "". So a line "  END " rules out the marker just as "END" does.
            lines.insert(first == std::string::npos ? "" : line.substr(first, last - first + 1));
        }
        std::string marker = "END";
        // Numbered candidates are tried in turn. If the text has lines "END" and "END1", the
        // marker becomes "END2".
        for (unsigned n = 1; lines.count(marker) != 0; ++n)
            marker = "END" + std::to_string(n);
        out << "configuration <<" << marker << '\n' << profile.customConfiguration << '\n' << marker << '\n';
    }
    return out.str();
}

bool wantsClientCertificate(const std::string& configuration)
{
    // This is a plain substring search with no parsing, so the tag counts wherever it appears in
    // the text.
    return configuration.find("<client-certificate") != std::string::npos;
}

} // namespace nm
