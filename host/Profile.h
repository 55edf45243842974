#pragma once
// What `orvvpn connect` connects to: the gateways in order and the profile's custom configuration
// text, read from a profile file or given on the command line.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace host {

struct Profile {
    // Gateway host names (or addresses) in the order they are tried; at least one.
    std::vector<std::string> servers;
    // The custom configuration text handed to the plug-in as is (may be empty).
    std::string customConfiguration;
    // Optional settings a profile may carry; the command line overrides them.
    std::string caFile;
    std::string user;
    // Limits of each request to the gateway's web pages, in seconds; 0 keeps the plug-in's
    // default. The whole request, and silence (no byte from the gateway) once connected.
    std::uint32_t requestTimeoutSeconds = 0;
    std::uint32_t silenceTimeoutSeconds = 0;

    // allow-other-family = yes: a full tunnel lets the family it does not carry out by the uplink.
    bool allowOtherFamily = false;
    // kill-switch = yes: in a full tunnel nothing leaves outside it (also on when the gateway
    // enforces it).
    bool killSwitch = false;
};

class ProfileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads a profile file. Throws ProfileError naming the file, the line and what is wrong.
Profile loadProfile(const std::filesystem::path& file);

} // namespace host
