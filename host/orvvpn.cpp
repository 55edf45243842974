// orvvpn: the SSL-VPN client for Linux. `orvvpn connect` brings the tunnel up through the plug-in
// and keeps it up (reconnecting when it fails) until SIGINT, SIGTERM, SIGHUP (a closed terminal) or
// `orvvpn disconnect`; `orvvpn status` and SIGUSR1 show its status, `orvvpn list` the runs alive.

#include "CertificatesCommand.h"
#include "ConnectCommand.h"
#include "ControlCommand.h"
#include "ExitCodes.h"
#include "PlugInHost.h"
#include "ResolvedDns.h"
#include "TerminalPrompter.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <filesystem>
#include <iostream>
#include <pthread.h>

int main(int argc, char** argv)
{
    // The tunnel's loop takes these signals from a signalfd; they are blocked before any thread
    // (also the plug-in's) exists, so none of them is delivered elsewhere.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    sigaddset(&signals, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    CLI::App app{"orvvpn - SSL-VPN client for Linux"};
    app.require_subcommand(1);
    host::ConnectRequest request;
    CLI::App* connect = app.add_subcommand("connect", "connect and keep the tunnel up until SIGINT, SIGTERM, SIGHUP "
                                                      "or `orvvpn disconnect` (SIGUSR1 prints the status)");
    connect->add_option("-p,--profile", request.profileFile, "profile file (see the README)")
        ->check(CLI::ExistingFile);
    connect->add_option("-s,--server", request.servers, "gateway host name or address, repeatable, tried in order");
    connect->add_option("--config-file", request.configFile, "the custom configuration (XML) handed to the plug-in")
        ->check(CLI::ExistingFile);
    connect->add_option("--ca-file", request.caFile, "PEM file of CAs to trust besides the system store")
        ->check(CLI::ExistingFile);
    connect->add_option("-u,--user", request.user, "user name for the logon");
    connect->add_flag("--password-stdin", request.passwordStdin, "read the password from standard input");
    bool pinStdin = false;
    connect->add_flag("--pin-stdin", pinStdin,
                      "read the smart card's PIN from standard input (before the password's line)");
    connect->add_option("--log-level", request.logLevel, "what is printed: error, info or debug")
        ->check(CLI::IsMember({"error", "info", "debug"}))
        ->capture_default_str();
    connect->add_option("--log-file", request.logFile, "append every line of the host and the plug-in here");
    connect->add_option("--reconnect-attempts", request.reconnectAttempts,
                        "failed reconnects in a row after which a lost tunnel ends the run (0: keep trying)")
        ->capture_default_str();
    connect->add_flag("--allow-other-family", request.allowOtherFamily,
                      "in a full tunnel, let the address family the tunnel does not carry out by the uplink "
                      "(blocked otherwise)");
    connect->add_option("--plugin", request.plugin, "the plug-in library (default: next to the program)");
    connect->get_option("--profile")->excludes("--server")->excludes("--config-file");
    std::string footer = "Exit status of connect:";
    for (const host::ExitCodeInfo& info : host::exitCodes())
        footer += "\n  " + std::to_string(host::toInt(info.code)) + "  " + std::string(info.meaning);
    connect->footer(footer);
    std::string issuer;
    CLI::App* certificates = app.add_subcommand(
        "certificates", "list the client certificates on hardware tokens and in the certificate directory, by issuer");
    certificates->add_option("--issuer", issuer, "only those of this issuer, and say which one a connect would pick");
    host::ControlOptions controlOptions;
    std::string runName;
    const std::string controlFooter =
        "Exit status: 0 done, 1 the run could not be asked, 2 several runs are alive and none was named, "
        "3 no such run is alive.";
    CLI::App* status = app.add_subcommand("status", "show the status of a running connect");
    status->add_option("NAME", runName, "the run's name (its profile's); may be left out when one run is alive");
    status->add_flag("--json", controlOptions.json, "print the run's answer, one JSON object on one line");
    status->footer(controlFooter);
    CLI::App* disconnect =
        app.add_subcommand("disconnect", "end a running connect as SIGTERM does, and wait until it has ended");
    disconnect->add_option("NAME", runName, "the run's name (its profile's); may be left out when one run is alive");
    disconnect->footer(controlFooter);
    CLI::App* list = app.add_subcommand("list", "list the running connects: name, pid, state, device, up since");
    list->add_flag("--json", controlOptions.json, "one JSON object per run, one line each");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);
        return e.get_exit_code() == 0 ? 0 : (status == 0 ? 0 : host::toInt(host::ExitCode::Usage));
    }

    if (certificates->parsed())
        return host::runCertificates(issuer, std::cout, std::cerr);
    if (status->parsed())
        return host::runStatus(runName, controlOptions, std::cout, std::cerr);
    if (disconnect->parsed())
        return host::runDisconnect(runName, controlOptions, std::cout, std::cerr);
    if (list->parsed())
        return host::runList(controlOptions, std::cout, std::cerr);

    if (request.plugin.empty()) {
        request.plugin = host::PlugInHost::defaultLibraryPath();
#ifdef ORV_PLUGIN_BUILD_PATH
        if (!std::filesystem::exists(request.plugin))
            request.plugin = ORV_PLUGIN_BUILD_PATH;
#endif
    }
    host::ConnectServices services;
    services.session.handleSignals = true;
    auto prompter = std::make_shared<std::shared_ptr<host::TerminalPrompter>>();
    services.prompter = [prompter, pinStdin](const std::string& user, bool passwordStdin) {
        host::TerminalPrompterOptions options;
        options.user = user;
        options.passwordFromStdin = passwordStdin;
        options.pinFromStdin = pinStdin;
        *prompter = std::make_shared<host::TerminalPrompter>(options);
        return std::shared_ptr<host::CredentialPrompter>(*prompter);
    };
    services.promptRefusal = [prompter] { return *prompter ? (*prompter)->refusal() : std::string(); };
    services.session.onStopRequested = [prompter] {
        if (*prompter)
            (*prompter)->cancel();
    };
    services.dns = [] { return std::make_unique<host::ResolvedDns>(); };
    return host::runConnect(request, std::move(services), std::cerr);
}
