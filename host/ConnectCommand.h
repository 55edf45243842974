#pragma once
// `orvvpn connect` without its command-line parsing: the profile, the plug-in's environment, the
// channel and the tunnel's run, and what the user is told when it ends. The program wires the
// terminal and the system services in; tests wire in their own.

#include "CredentialPrompter.h"
#include "LinkDns.h"
#include "TunnelSession.h"

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace host {

struct ConnectRequest {
    // Either a profile file, or the servers and the configuration file below.
    std::string profileFile;
    std::vector<std::string> servers;
    std::string configFile;
    // Override the profile's.
    std::string caFile;
    std::string user;
    bool passwordStdin = false;
    // "error": failures only; "info": the host's own progress; "debug": the plug-in's diagnostic
    // log as well.
    std::string logLevel = "info";
    // Every line of the host and the plug-in, appended; empty for none.
    std::string logFile;
    // Reconnect attempts in a row before a lost tunnel ends the run; 0: keep trying.
    unsigned reconnectAttempts = 0;
    // The plug-in library; empty: next to the program.
    std::string plugin;
    // Where the run registers itself (RunRegistry); empty: RunRegistry::defaultDirectory().
    std::string runDirectory;
    // In a full tunnel, let the family the tunnel does not carry out by the uplink (the profile's
    // allow-other-family); otherwise it is blocked.
    bool allowOtherFamily = false;
    // The kill switch in a full tunnel (the profile's kill-switch); the gateway may turn it on too.
    bool killSwitch = false;
    // Once set up, the user (name or uid) and group to run as, keeping CAP_NET_ADMIN; empty: stay.
    std::string runAsUser;
    std::string runAsGroup;
};

struct ConnectServices {
    // Makes the prompter from the user name and whether the password comes on standard input;
    // empty or returning null: credential requests are refused.
    std::function<std::shared_ptr<CredentialPrompter>(const std::string& user, bool passwordStdin)> prompter;
    // Why the prompter could not answer (no terminal, ...), for the failure's cause line.
    std::function<std::string()> promptRefusal;
    // Makes the per-link DNS; empty or null: DNS is logged as not applied.
    std::function<std::unique_ptr<LinkDns>()> dns;
    // The tunnel's options; the log and status sinks are set by runConnect unless given.
    SessionOptions session;
    // Called once the session exists (a test stops it from here), and when the tunnel is up.
    std::function<void(TunnelSession&)> onSession;
    std::function<void()> onUp;
    // Drop every capability but CAP_NET_ADMIN before the first connect (the program does; a test
    // process keeps its own). A run-as user or group drops them in any case.
    bool dropPrivileges = false;
};

// The channel id of a profile: the same servers and configuration give the same id, so a later
// run finds the session this one saved.
std::uint64_t channelIdOf(const std::vector<std::string>& servers, const std::string& configuration);

// The name a run takes for its control socket: the profile file's name without its extension,
// else the first server's; characters other than letters, digits, '.', '_' and '-' become '_'.
std::string runNameOf(const std::string& profileFile, const std::vector<std::string>& servers);

// Runs one connect to the end and returns its exit status (ExitCodes.h); messages for the user
// go to err, one line each.
int runConnect(const ConnectRequest& request, ConnectServices services, std::ostream& err);

} // namespace host
