/*
 * Builds the orvgw command line with CLI11: the constructor binds each option and flag to a field
 * of OrvgwCli, so parsing app fills those fields in place for the caller to read afterwards.
 * Validation happens at parse time: files that must exist, the port range, the allowed --ip-side
 * values and the hash-password cost range.
 */
#include "OrvgwCli.h"

#include "GatewayConfig.h"
#include "OrvVersion.h"

namespace orvgw {

OrvgwCli::OrvgwCli()
    : app("orvgw - reference SSL-VPN gateway: logon pages, resources, tunnels with PPP, an echo responder or a TUN "
          "device",
          "orvgw")
{
    // The version text is joined from ORV_VERSION when the object is built.
    app.set_version_flag("--version", std::string("orvgw ") + ORV_VERSION, "print the version and exit");
    app.add_option("-c,--config", configFile, "configuration file (XML, see orvgw(8)); needed unless a command is given")->check(CLI::ExistingFile);
    app.add_option("--listen", listen, "listen address, overrides the configuration");
    // port keeps its default of -1 when the option is absent, which is distinct from the accepted
    // value 0.
    app.add_option("--port", port, "listen port, overrides the configuration (0: any free port)")->check(CLI::Range(0, 65535));
    app.add_option("--cert", certificate, "server certificate (PEM, may hold the chain)")->type_name("FILE");
    app.add_option("--key", key, "server private key (PEM)")->type_name("FILE");
    app.add_option("--ca-out", caOut, "without --cert: write the CA of the certificate made at start here")
        ->type_name("FILE");
    app.add_option("--client-ca", clientCa,
                   "require a client certificate issued by this CA (PEM) on every connection, overrides the configuration")
        ->check(CLI::ExistingFile);
    // The help text ends with Faults::names(), so it lists the names the option can take.
    app.add_option("--fault", faults,
                   std::string("commit a fault on purpose, repeatable (added to the configuration's): ") +
                       Faults::names());
    app.add_option("--ip-side", ipSide,
                   "where the tunnels' IP packets go, overrides the configuration: responder (built in) or tun "
                   "(a TUN device in this network namespace; needs CAP_NET_ADMIN)")
        ->check(CLI::IsMember({"responder", "tun"}));
    app.add_option("--tun-device", tunDevice, "name of the TUN device (%d: a number the kernel picks)");
    app.add_flag("--forwarding", forwarding, "with the TUN side: IPv4 and IPv6 forwarding on in this namespace while orvgw runs");
    // Zero or one subcommand is accepted.
    app.require_subcommand(0, 1);
    hashPassword = app.add_subcommand(
        "hash-password",
        "read a password from standard input (one line) and print its salted scrypt hash for a user's password "
        "attribute");
    // The cost is log2 of N: the default 15 gives N = 32768, and the help's formula gives 128 * 8
    // * 32768 bytes, 32 MiB.
    hashPassword->add_option("--cost", hashCost, "scrypt cost as log2 of N (memory 128 * 8 * 2^cost bytes)")
        ->check(CLI::Range(10, 22));
}

} // namespace orvgw
