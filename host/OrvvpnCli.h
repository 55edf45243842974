#pragma once

// The command line of orvvpn: its subcommands and options with their help. The program parses
// with it; the man page and the shell completion are made from it, so they say what it accepts.

#include "ConnectCommand.h"
#include "ControlCommand.h"

#include <CLI/CLI.hpp>

#include <string>

namespace host {

struct OrvvpnCli {
    OrvvpnCli();
    OrvvpnCli(const OrvvpnCli&) = delete;
    OrvvpnCli& operator=(const OrvvpnCli&) = delete;

    CLI::App app;
    ConnectRequest request;
    bool pinStdin = false;
    std::string issuer;
    ControlOptions controlOptions;
    std::string runName;

    CLI::App* connect = nullptr;
    CLI::App* certificates = nullptr;
    CLI::App* status = nullptr;
    CLI::App* disconnect = nullptr;
    CLI::App* list = nullptr;
};

} // namespace host
