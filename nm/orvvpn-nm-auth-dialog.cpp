// orvvpn-nm-auth-dialog: the program NetworkManager's secret agents run to get an orvvpn
// connection's secrets (the password, and a token's PIN when the configuration names a client
// certificate). No toolkit: in external-UI mode it describes the secrets for the agent to ask
// (nmcli --ask, a desktop shell); otherwise it hands back the secrets it was given.
//
// Called as: orvvpn-nm-auth-dialog -u UUID -n NAME -s SERVICE [-i] [-r] [-t HINT]... [--external-ui-mode]
// with the connection's vpn.data and vpn.secrets on standard input.

#include "NmSettings.h"

#include "NmLibnm.h"
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr const char* kGroup = "VPN Plugin UI";
constexpr const char* kMessageHint = "x-vpn-message:";

struct Secret {
    const char* key;
    const char* label;
};
constexpr Secret kPassword{nm::kSecretPassword, "Password:"};
constexpr Secret kPin{nm::kSecretPin, "Token PIN:"};

std::string lookup(GHashTable* table, const char* key)
{
    const auto* value = static_cast<const char*>(table ? g_hash_table_lookup(table, key) : nullptr);
    return value ? value : "";
}

NMSettingSecretFlags flagsOf(GHashTable* data, const char* key)
{
    NMSettingSecretFlags flags = NM_SETTING_SECRET_FLAG_NONE;
    nm_vpn_service_plugin_get_secret_flags(data, key, &flags);
    return flags;
}

// Waits until the agent says it has read the answer (or closes the pipe).
void waitForQuit()
{
    std::string line;
    while (std::getline(std::cin, line))
        if (line == "QUIT")
            break;
}

} // namespace

// What GOption hands back, freed on every way out.
struct Options {
    char* uuid = nullptr;
    char* name = nullptr;
    char* service = nullptr;
    char** hints = nullptr;
    ~Options()
    {
        g_free(uuid);
        g_free(name);
        g_free(service);
        g_strfreev(hints);
    }
};

int main(int argc, char** argv)
{
    Options options;
    char*& uuid = options.uuid;
    char*& name = options.name;
    char*& service = options.service;
    char**& hints = options.hints;
    gboolean interaction = FALSE;
    gboolean reprompt = FALSE;
    gboolean externalUi = FALSE;
    GOptionEntry entries[] = {
        {"uuid", 'u', 0, G_OPTION_ARG_STRING, &uuid, "UUID of the connection", "UUID"},
        {"name", 'n', 0, G_OPTION_ARG_STRING, &name, "Name of the connection", "NAME"},
        {"service", 's', 0, G_OPTION_ARG_STRING, &service, "VPN service type", "TYPE"},
        {"allow-interaction", 'i', 0, G_OPTION_ARG_NONE, &interaction, "Secrets may be asked for", nullptr},
        {"reprompt", 'r', 0, G_OPTION_ARG_NONE, &reprompt, "Ask again even for secrets already known", nullptr},
        {"hint", 't', 0, G_OPTION_ARG_STRING_ARRAY, &hints, "A secret to ask for, or x-vpn-message:TEXT", "HINT"},
        {"external-ui-mode", 0, 0, G_OPTION_ARG_NONE, &externalUi, "Describe the secrets for the agent to ask",
         nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    GOptionContext* context = g_option_context_new(nullptr);
    g_option_context_set_summary(context, "Gets the secrets of an orvvpn NetworkManager connection.");
    g_option_context_add_main_entries(context, entries, nullptr);
    GError* error = nullptr;
    const bool parsed = g_option_context_parse(context, &argc, &argv, &error);
    g_option_context_free(context);
    if (!parsed) {
        std::cerr << "orvvpn-nm-auth-dialog: " << error->message << '\n';
        g_error_free(error);
        return 1;
    }
    if (!uuid || !name || !service) {
        std::cerr << "orvvpn-nm-auth-dialog: -u UUID, -n NAME and -s SERVICE are required\n";
        return 1;
    }
    if (std::strcmp(service, nm::kServiceType) != 0) {
        std::cerr << "orvvpn-nm-auth-dialog: this dialog serves " << nm::kServiceType << ", not " << service << '\n';
        return 1;
    }

    GHashTable* data = nullptr;
    GHashTable* secrets = nullptr;
    if (!nm_vpn_service_plugin_read_vpn_details(STDIN_FILENO, &data, &secrets)) {
        std::cerr << "orvvpn-nm-auth-dialog: the connection's details did not come on standard input\n";
        return 1;
    }

    // Which secrets: those the hints name, else the password and, with a client certificate, the PIN.
    std::string message;
    std::vector<Secret> wanted;
    bool hinted = false;
    for (char** hint = hints; hint && *hint; ++hint) {
        if (g_str_has_prefix(*hint, kMessageHint)) {
            message = *hint + std::strlen(kMessageHint);
        } else if (std::strcmp(*hint, kPassword.key) == 0) {
            wanted.push_back(kPassword);
            hinted = true;
        } else if (std::strcmp(*hint, kPin.key) == 0) {
            wanted.push_back(kPin);
            hinted = true;
        }
    }
    if (!hinted) {
        wanted.push_back(kPassword);
        if (nm::wantsClientCertificate(lookup(data, nm::kKeyConfiguration)))
            wanted.push_back(kPin);
    }
    std::vector<Secret> asked;
    for (const Secret& s : wanted)
        if (!(flagsOf(data, s.key) & NM_SETTING_SECRET_FLAG_NOT_REQUIRED))
            asked.push_back(s);

    int status = 0;
    if (externalUi) {
        GKeyFile* keyfile = g_key_file_new();
        g_key_file_set_integer(keyfile, kGroup, "Version", 2);
        const std::string user = lookup(data, nm::kKeyUser);
        std::string description = message.empty() ? "The VPN connection '" + std::string(name) + "' needs a password"
                                                  : message;
        if (!user.empty() && message.empty())
            description += " for " + user;
        g_key_file_set_string(keyfile, kGroup, "Description", description.c_str());
        g_key_file_set_string(keyfile, kGroup, "Title", "Authenticate VPN");
        for (const Secret& s : asked) {
            const std::string value = lookup(secrets, s.key);
            const NMSettingSecretFlags flags = flagsOf(data, s.key);
            // Asked when interaction is allowed and the value is missing, not to be saved, or refused before.
            const bool ask = interaction && (value.empty() || reprompt || (flags & NM_SETTING_SECRET_FLAG_NOT_SAVED));
            g_key_file_set_string(keyfile, s.key, "Value", value.c_str());
            g_key_file_set_string(keyfile, s.key, "Label", s.label);
            g_key_file_set_boolean(keyfile, s.key, "IsSecret", TRUE);
            g_key_file_set_boolean(keyfile, s.key, "ShouldAsk", ask);
        }
        gsize length = 0;
        char* text = g_key_file_to_data(keyfile, &length, nullptr);
        std::fwrite(text, 1, length, stdout);
        std::fflush(stdout);
        g_free(text);
        g_key_file_unref(keyfile);
    } else {
        // Without a toolkit nothing can be asked here: hand back what is known.
        bool complete = true;
        for (const Secret& s : asked) {
            const std::string value = lookup(secrets, s.key);
            if (value.empty() || reprompt) {
                complete = false;
                continue;
            }
            std::printf("%s\n%s\n", s.key, value.c_str());
        }
        std::printf("\n\n");
        std::fflush(stdout);
        if (!complete && interaction)
            std::cerr << "orvvpn-nm-auth-dialog: no graphical prompt here: give the secrets with nmcli --ask, "
                         "a passwd-file, or a desktop secret agent\n";
        waitForQuit();
        status = 0;
    }
    if (data)
        g_hash_table_unref(data);
    if (secrets)
        g_hash_table_unref(secrets);
    return status;
}
