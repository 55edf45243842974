#pragma once

// The command line of orvgw with its help. The program parses with it; its man page is made from
// it, so the page says what it accepts.

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace orvgw {

struct OrvgwCli {
    OrvgwCli();
    OrvgwCli(const OrvgwCli&) = delete;
    OrvgwCli& operator=(const OrvgwCli&) = delete;

    CLI::App app;
    std::string configFile;
    std::string listen;
    int port = -1;
    std::string certificate, key, caOut, clientCa;
    std::vector<std::string> faults;
    std::string ipSide, tunDevice;
    bool forwarding = false;
    // orvgw hash-password: a password from standard input to a line for the configuration.
    CLI::App* hashPassword = nullptr;
    unsigned hashCost = 15;
};

} // namespace orvgw
