// orvgw: the reference gateway. Serves the logon pages, resources and tunnels of its
// configuration file on one TLS port.

#include "GatewayConfig.h"
#include "GatewayServer.h"
#include "OrvgwCli.h"
#include "PasswordHash.h"
#include "RunAs.h"
#include "TlsIdentity.h"

#include <systemd/sd-daemon.h>

#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>

namespace {

// Runs the gateway process: it parses the command line, then either hashes a password from
// standard input or loads the configuration file, letting command-line options override it. It
// then builds the TLS context, listens, optionally drops privileges and runs the server until a
// signal stops it. g_server is the only state the signal handler shares with main; it is null
// before the server is ready and after run returns, and the handler ignores signals while it is
// null. Log lines go to standard error with a UTC time stamp.
orvgw::GatewayServer* g_server = nullptr;

// SIGUSR1 asks for a status report; every other signal routed here (SIGINT, SIGTERM) stops the
// server, so run returns and main logs "stopped".
void onSignal(int number)
{
    if (g_server == nullptr)
        return;
    // Only an atomic store and an eventfd write: safe in a signal handler.
    if (number == SIGUSR1)
        g_server->requestStatus();
    else
        g_server->stop();
}

// orvgw hash-password: one line from standard input (not echoed on a terminal) to its hash.
int hashPasswordCommand(unsigned cost)
{
    // Echo is switched off only when standard input is a terminal and its attributes could be
    // read; the prompt goes to standard error, so standard output carries only the hash.
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios saved{};
    if (terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::fprintf(stderr, "Password: ");
    }
    std::string password;
    const bool got = static_cast<bool>(std::getline(std::cin, password));
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        std::fprintf(stderr, "\n");
    }
    // A trailing carriage return from a CRLF line is dropped, so "secret\r\n" hashes the same as
    // "secret\n".
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    if (!got || password.empty()) {
        std::fprintf(stderr, "orvgw: no password on standard input\n");
        return 1;
    }
    // The cost from the command line is the first scrypt parameter; the other two are fixed at 8
    // and 1.
    try {
        std::printf("%s\n", orvgw::hashPassword(password, orvgw::ScryptCost{cost, 8, 1}).c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvgw: %s\n", e.what());
        return 1;
    }
    return 0;
}

// Each line is prefixed with the current UTC time as year-month-day, a T, hour:minute:second and a
// Z.
void logLine(std::string_view line)
{
    char stamp[32];
    const std::time_t t = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&t, &parts);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &parts);
    std::fprintf(stderr, "%s orvgw: %.*s\n", stamp, static_cast<int>(line.size()), line.data());
}

// Every connection is a descriptor: the soft limit (often 1024) goes up to the hard one.
void raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    const rlim_t before = limit.rlim_cur;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        // If raising fails, the logged figure falls back to the old limit, so the log never shows
        // a limit the process does not have.
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            limit.rlim_cur = before;
    }
    logLine("open files: up to " + std::to_string(limit.rlim_cur) +
            (limit.rlim_cur != before ? " (raised from " + std::to_string(before) + ")" : std::string()));
}

} // namespace

int main(int argc, char** argv)
{
    orvgw::OrvgwCli cli;
    try {
        cli.app.parse(argc, argv);
        // Without the hash-password subcommand a configuration file is required; the RequiredError
        // thrown here takes the same exit path as any other parse error.
        if (!cli.hashPassword->parsed() && cli.configFile.empty())
            throw CLI::RequiredError("--config");
    } catch (const CLI::ParseError& e) {
        return cli.app.exit(e);
    }
    if (cli.hashPassword->parsed())
        return hashPasswordCommand(cli.hashCost);
    const std::string& configFile = cli.configFile;
    const std::string& listen = cli.listen;
    const int port = cli.port;
    const std::string &certificate = cli.certificate, &key = cli.key, &caOut = cli.caOut, &clientCa = cli.clientCa;
    const std::vector<std::string>& faults = cli.faults;
    const std::string &ipSide = cli.ipSide, &tunDevice = cli.tunDevice;
    const bool forwarding = cli.forwarding;

    try {
        orvgw::GatewayConfig config = orvgw::loadConfig(configFile);
        if (!listen.empty())
            config.listenAddress = listen;
        // A negative port leaves the configured one; zero or more replaces it.
        if (port >= 0)
            config.listenPort = static_cast<std::uint16_t>(port);
        // Certificate and key replace the configured pair together; the check below refuses the
        // case where only one of the two ends up set.
        if (!certificate.empty() || !key.empty()) {
            config.certificateFile = certificate;
            config.keyFile = key;
        }
        if (!caOut.empty())
            config.caOutFile = caOut;
        if (!clientCa.empty())
            config.clientCaFile = clientCa;
        for (const std::string& fault : faults) {
            // A fault is either a bare name or name=value; set returns false for an unknown name,
            // which ends startup with the list of known names.
            const std::size_t eq = fault.find('=');
            const bool known = eq == std::string::npos ? config.faults.set(fault)
                                                       : config.faults.set(fault.substr(0, eq), fault.substr(eq + 1));
            if (!known)
                throw std::runtime_error("unknown fault \"" + fault + "\" (known: " + orvgw::Faults::names() + ")");
        }
        // Any --ip-side value other than "tun" turns the TUN side off.
        if (!ipSide.empty())
            config.ipSide.tun = ipSide == "tun";
        if (!tunDevice.empty())
            config.ipSide.tunName = tunDevice;
        if (forwarding)
            config.ipSide.forwarding = true;
        if (config.certificateFile.empty() != config.keyFile.empty())
            throw std::runtime_error("give both --cert and --key, or neither");

        // A status request before the server exists is ignored rather than ending the process.
        std::signal(SIGUSR1, onSignal);
        raiseDescriptorLimit();
        // Without a certificate file the gateway makes its own for the configured server names,
        // writing its CA to caOutFile when one is given.
        orvgw::SslContextPtr tls = config.certificateFile.empty()
                                       ? orvgw::serverContextSelfMade(config.serverNames, config.caOutFile)
                                       : orvgw::serverContextFromFiles(config.certificateFile, config.keyFile);
        orvgw::ServerOptions options;
        options.log = logLine;
        for (const orvgw::UserAccount& user : config.users)
            if (!orvgw::looksLikePasswordHash(user.password))
                logLine("user \"" + user.name + "\" has a plain password in the configuration; " +
                        "store a hash made with \"orvgw hash-password\" instead");
        orvgw::GatewayServer server(config, std::move(tls), options);
        server.listen();
        // Privileges are dropped only after listen, so the sockets and device opened with full
        // rights stay open; CAP_NET_ADMIN is kept only when the TUN side also forwards.
        if (!config.runAsUser.empty() || !config.runAsGroup.empty()) {
            // Sockets and the TUN device exist; only the forwarding switches need undoing at the end.
            const bool keepNetAdmin = config.ipSide.tun && config.ipSide.forwarding;
            orvgw::dropPrivileges(config.runAsUser, config.runAsGroup, keepNetAdmin);
            logLine("running as uid " + std::to_string(::getuid()) + ", gid " + std::to_string(::getgid()) +
                    (keepNetAdmin ? " with CAP_NET_ADMIN" : ", no capabilities"));
        }
        // g_server is set and the stop signals are installed only once the server listens and
        // privileges are settled; a SIGINT before this point takes the default action.
        g_server = &server;
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        std::signal(SIGPIPE, SIG_IGN);
        // The first port belongs to the main listen address; moreListen entry i maps to ports()[i
        // + 1].
        std::string addresses = config.listenAddress + ":" + std::to_string(server.port());
        for (std::size_t i = 0; i < config.moreListen.size(); ++i)
            addresses += ", " + config.moreListen[i].address + ":" + std::to_string(server.ports()[i + 1]);
        logLine("listening on " + addresses +
                (config.certificateFile.empty() && !config.caOutFile.empty() ? ", CA written to " + config.caOutFile
                                                                             : std::string()) +
                (config.clientCaFile.empty() ? std::string() : ", client certificates required"));
        // Under systemd's Type=notify the unit is started once clients can connect.
        sd_notify(0, "READY=1");
        server.run();
        sd_notify(0, "STOPPING=1");
        // Cleared before the server is destroyed at the end of the scope, so a later signal does
        // nothing.
        g_server = nullptr;
        logLine("stopped");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvgw: %s\n", e.what());
        return 1;
    }
}
