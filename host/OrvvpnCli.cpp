/*
 * Builds the orvvpn command line with CLI11. The constructor declares exactly one required
 * subcommand out of connect, certificates, status, disconnect and list. It binds every option to a
 * member (request, pinStdin, issuer, runName, controlOptions), which the parser fills in. Nothing
 * here acts on the values: after parsing, the subcommand pointers show which subcommand was given,
 * and the members hold its options. The help footers of connect and of the control subcommands
 * list the exit statuses.
 */
#include "OrvvpnCli.h"

#include "ExitCodes.h"
#include "OrvVersion.h"

namespace host {

OrvvpnCli::OrvvpnCli() : app("orvvpn - SSL-VPN client for Linux", "orvvpn")
{
    // --version prints "orvvpn " followed by ORV_VERSION.
    app.set_version_flag("--version", std::string("orvvpn ") + ORV_VERSION, "print the version and exit");
    // A value of 1 sets both the minimum and the maximum, so giving no subcommand, or two, fails
    // the parse.
    app.require_subcommand(1);
    connect = app.add_subcommand("connect", "connect and keep the tunnel up until SIGINT, SIGTERM, SIGHUP "
                                            "or `orvvpn disconnect` (SIGUSR1 prints the status)");
    connect->add_option("-p,--profile", request.profileFile, "profile file (see orvvpn-profile(5))")
        ->check(CLI::ExistingFile);
    // Each repetition of -s adds one entry to request.servers, in the order given.
    connect->add_option("-s,--server", request.servers, "gateway host name or address, repeatable, tried in order");
    connect->add_option("--config-file", request.configFile, "the custom configuration (XML) handed to the plug-in")
        ->check(CLI::ExistingFile);
    connect->add_option("--ca-file", request.caFile, "PEM file of CAs to trust besides the system store")
        ->check(CLI::ExistingFile);
    connect->add_option("-u,--user", request.user, "user name for the logon");
    connect->add_flag("--password-stdin", request.passwordStdin, "read the password from standard input");
    connect->add_flag("--pin-stdin", pinStdin,
                      "read the smart card's PIN from standard input (before the password's line)");
    connect->add_option("--log-level", request.logLevel, "what is printed: error, info or debug")
        ->check(CLI::IsMember({"error", "info", "debug"}))
        ->capture_default_str();
    connect->add_option("--log-file", request.logFile, "append every line of the host and the plug-in here")
        ->type_name("FILE");
    connect->add_option("--reconnect-attempts", request.reconnectAttempts,
                        "failed reconnects in a row after which a lost tunnel ends the run (0: keep trying)")
        ->capture_default_str();
    connect->add_flag("--allow-other-family", request.allowOtherFamily,
                      "in a full tunnel, let the address family the tunnel does not carry out by the uplink "
                      "(blocked otherwise)");
    connect->add_flag("--kill-switch", request.killSwitch,
                      "in a full tunnel, let nothing leave but by the tunnel (also on when the gateway enforces it); "
                      "it stays while reconnecting");
    connect->add_option("--plugin", request.plugin,
                        "the plug-in library (default: next to the program, else in ../lib/orvvpn/ from it)")
        ->type_name("FILE");
    connect->add_option("--run-as", request.runAsUser,
                        "once the plug-in is loaded and the run registered, run as this user (name or uid), "
                        "keeping CAP_NET_ADMIN only (root drops every other capability in any case)")
        ->type_name("USER");
    connect->add_option("--run-as-group", request.runAsGroup,
                        "with --run-as, this group instead of the user's own; alone, switch group only")
        ->type_name("GROUP");
    // Giving --profile together with --server or --config-file fails the parse.
    connect->get_option("--profile")->excludes("--server")->excludes("--config-file");
    std::string footer = "Exit status of connect:";
    // Adds one footer line for each entry of exitCodes(): the code as a number, then its meaning,
    // each indented by two spaces.
    for (const ExitCodeInfo& info : exitCodes())
        footer += "\n  " + std::to_string(toInt(info.code)) + "  " + std::string(info.meaning);
    connect->footer(footer);

    certificates = app.add_subcommand(
        "certificates", "list the client certificates on hardware tokens and in the certificate directory, by issuer");
    certificates->add_option("--issuer", issuer, "only those of this issuer, and say which one a connect would pick");

    // status and disconnect share this footer; list gets none.
    const std::string controlFooter =
        "Exit status: 0 done, 1 the run could not be asked, 2 several runs are alive and none was named, "
        "3 no such run is alive.";
    status = app.add_subcommand("status", "show the status of a running connect");
    // status and disconnect both write runName, and both --json flags write controlOptions.json.
    // Only one subcommand is parsed, so they do not collide.
    status->add_option("NAME", runName, "the run's name (its profile's); may be left out when one run is alive");
    status->add_flag("--json", controlOptions.json, "print the run's answer, one JSON object on one line");
    status->footer(controlFooter);
    disconnect = app.add_subcommand("disconnect", "end a running connect as SIGTERM does, and wait until it has ended");
    disconnect->add_option("NAME", runName, "the run's name (its profile's); may be left out when one run is alive");
    disconnect->footer(controlFooter);
    list = app.add_subcommand("list", "list the running connects: name, pid, state, device, up since");
    list->add_flag("--json", controlOptions.json, "one JSON object per run, one line each");
}

} // namespace host
