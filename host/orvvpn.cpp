// orvvpn: the SSL-VPN client for Linux. `orvvpn connect` brings the tunnel up through the plug-in
// and keeps it up (reconnecting when it fails) until SIGINT, SIGTERM, SIGHUP (a closed terminal) or
// `orvvpn disconnect`; `orvvpn status` and SIGUSR1 show its status, `orvvpn list` the runs alive.

#include "CertificatesCommand.h"
#include "ConnectCommand.h"
#include "ExitCodes.h"
#include "OrvvpnCli.h"
#include "PlugInHost.h"
#include "ResolvedDns.h"
#include "TerminalPrompter.h"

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

    host::OrvvpnCli cli;
    CLI::App& app = cli.app;
    host::ConnectRequest& request = cli.request;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);
        return e.get_exit_code() == 0 ? 0 : (status == 0 ? 0 : host::toInt(host::ExitCode::Usage));
    }

    if (cli.certificates->parsed())
        return host::runCertificates(cli.issuer, std::cout, std::cerr);
    if (cli.status->parsed())
        return host::runStatus(cli.runName, cli.controlOptions, std::cout, std::cerr);
    if (cli.disconnect->parsed())
        return host::runDisconnect(cli.runName, cli.controlOptions, std::cout, std::cerr);
    if (cli.list->parsed())
        return host::runList(cli.controlOptions, std::cout, std::cerr);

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
    services.prompter = [prompter, pinStdin = cli.pinStdin](const std::string& user, bool passwordStdin) {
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
    services.dropPrivileges = true;
    return host::runConnect(request, std::move(services), std::cerr);
}
