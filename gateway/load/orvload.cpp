// orvload: connects many clients through the plug-in to a gateway, keeps echoes flowing through
// every tunnel and reports sessions per second, tunnels held, round trips and failures.

#include "LoadGenerator.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sys/resource.h>
#include <unistd.h>

// Parses the load options from the command line, prepares a settings file, raises the
// open-descriptor limit, runs one load and prints its report. The exit status is 0 when every
// client connected, no tunnel was lost, no echo was lost and any requested download got bytes that
// all matched the pattern. It is 2 when the load ran but missed one of those, and 1 when the
// temporary directory cannot be made or an exception ends the run.
int main(int argc, char** argv)
{
    CLI::App app{"orvload - load generator for orvgw: N whole clients, pings through every tunnel"};
    orvload::LoadOptions options;
    app.add_option("--host", options.host, "gateway address")->capture_default_str();
    app.add_option("--port", options.port, "gateway port")->capture_default_str();
    app.add_option("--ca", options.caFile, "CA of the gateway's certificate (PEM), e.g. orvgw's --ca-out")
        ->check(CLI::ExistingFile);
    app.add_option("--user", options.user, "user name")->capture_default_str();
    app.add_option("--password", options.password, "password");
    app.add_option("--client-cert", options.clientCertificateFile,
                   "client certificate to present (PEM), for a gateway that requires one")
        ->check(CLI::ExistingFile);
    app.add_option("--client-key", options.clientKeyFile, "its private key (PEM); empty: in the certificate file")
        ->check(CLI::ExistingFile);
    app.add_option("-n,--clients", options.clients, "clients to connect")->capture_default_str()->check(CLI::Range(1, 100000));
    app.add_option("--connect-threads", options.connectThreads, "connects in flight at once")
        ->capture_default_str()
        ->check(CLI::Range(1, 256));
    app.add_option("--pings", options.pings, "echoes per tunnel")->capture_default_str();
    app.add_option("--interval", options.pingIntervalMs, "milliseconds between a tunnel's echoes")->capture_default_str();
    app.add_option("--ping-timeout", options.pingTimeoutMs, "milliseconds before an echo counts as lost")
        ->capture_default_str();
    app.add_option("--target", options.pingTarget, "IPv4 address behind the gateway to ping")->capture_default_str();
    app.add_option("--tcp-download", options.tcpDownloadMs,
                   "after the echoes, milliseconds the first tunnel downloads from the target's TCP source "
                   "(orvgw's responder: port 19) and reports the rate; 0: none")
        ->capture_default_str();
    app.add_option("--tcp-port", options.tcpSourcePort, "port of the TCP source")->capture_default_str();
    std::string settings;
    app.add_option("--settings", settings, "the plug-in's settings file (default: a temporary one, removed at the end)");
    CLI11_PARSE(app, argc, argv);

    std::filesystem::path temporary;
    // Without --settings, a fresh directory from mkdtemp holds the settings file, so separate runs
    // never share a saved-session store. mkdtemp rewrites the XXXXXX in place, which is why the
    // pattern is a writable std::string passed through data().
    if (settings.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "orvload-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("orvload: mkdtemp");
            return 1;
        }
        temporary = pattern;
        settings = (temporary / "settings.db").string();
    }
    options.settingsFile = settings;
    // With SIGPIPE ignored, a write to a socket the gateway has closed returns an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Each tunnel holds a socket and a wake-up descriptor: take all the descriptors allowed.
    rlimit files{};
    // A failing getrlimit or setrlimit is not fatal: the run goes on with the current soft limit.
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    int status = 0;
    try {
        orvload::installPlatform(options);
        const orvload::LoadReport report =
            orvload::runLoad(options, [](const std::string& line) { std::fprintf(stderr, "orvload: %s\n", line.c_str()); });
        std::cout << report.text();
        // A requested download (tcpDownloadMs nonzero) fails when it counted no bytes or any byte
        // off the chargen pattern. With tcpDownloadMs at 0 it never affects the status.
        const bool downloadFailed =
            options.tcpDownloadMs != 0 && (report.tcpBytes == 0 || report.tcpWrongBytes != 0);
        status = report.connectFailures == 0 && report.tunnelsLost == 0 && report.pingsLost == 0 && !downloadFailed
                     ? 0
                     : 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvload: %s\n", e.what());
        status = 1;
    }
    // The temporary directory is removed after a pass, a failed report or an exception alike.
    // Errors from remove_all are ignored, so they cannot change the status.
    if (!temporary.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(temporary, ignored);
    }
    return status;
}
