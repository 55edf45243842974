// orvgw: the reference gateway. Serves the logon pages, resources and tunnels of its
// configuration file on one TLS port.

#include "GatewayConfig.h"
#include "GatewayServer.h"
#include "OrvgwCli.h"
#include "TlsIdentity.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>

namespace {

orvgw::GatewayServer* g_server = nullptr;

void onSignal(int)
{
    if (g_server != nullptr)
        g_server->stop();  // only an eventfd write: safe in a signal handler
}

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
    CLI11_PARSE(cli.app, argc, argv);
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
        if (port >= 0)
            config.listenPort = static_cast<std::uint16_t>(port);
        if (!certificate.empty() || !key.empty()) {
            config.certificateFile = certificate;
            config.keyFile = key;
        }
        if (!caOut.empty())
            config.caOutFile = caOut;
        if (!clientCa.empty())
            config.clientCaFile = clientCa;
        for (const std::string& fault : faults) {
            const std::size_t eq = fault.find('=');
            const bool known = eq == std::string::npos ? config.faults.set(fault)
                                                       : config.faults.set(fault.substr(0, eq), fault.substr(eq + 1));
            if (!known)
                throw std::runtime_error("unknown fault \"" + fault + "\" (known: " + orvgw::Faults::names() + ")");
        }
        if (!ipSide.empty())
            config.ipSide.tun = ipSide == "tun";
        if (!tunDevice.empty())
            config.ipSide.tunName = tunDevice;
        if (forwarding)
            config.ipSide.forwarding = true;
        if (config.certificateFile.empty() != config.keyFile.empty())
            throw std::runtime_error("give both --cert and --key, or neither");

        raiseDescriptorLimit();
        orvgw::SslContextPtr tls = config.certificateFile.empty()
                                       ? orvgw::serverContextSelfMade(config.serverNames, config.caOutFile)
                                       : orvgw::serverContextFromFiles(config.certificateFile, config.keyFile);
        orvgw::ServerOptions options;
        options.log = logLine;
        orvgw::GatewayServer server(config, std::move(tls), options);
        server.listen();
        g_server = &server;
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        std::signal(SIGPIPE, SIG_IGN);
        logLine("listening on " + config.listenAddress + ":" + std::to_string(server.port()) +
                (config.certificateFile.empty() && !config.caOutFile.empty() ? ", CA written to " + config.caOutFile
                                                                             : std::string()) +
                (config.clientCaFile.empty() ? std::string() : ", client certificates required"));
        server.run();
        g_server = nullptr;
        logLine("stopped");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orvgw: %s\n", e.what());
        return 1;
    }
}
