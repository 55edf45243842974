#pragma once
// `orvvpn status`, `orvvpn disconnect` and `orvvpn list` without their command-line parsing: the
// live runs are found in the run directory (RunRegistry) and asked on their control sockets.
//
// Exit status: 0 done; 1 the run could not be asked, or refused; 2 no name given while several
// runs are alive; 3 no such run is alive.

#include <chrono>
#include <iosfwd>
#include <string>

namespace host {

struct ControlOptions {
    // Empty: RunRegistry::defaultDirectory().
    std::string directory;
    // The run's answer as it came (status), one JSON object per run (list).
    bool json = false;
    // For one answer.
    std::chrono::milliseconds timeout{5000};
    // disconnect returns once the run has ended (logged out, the network put back), or fails
    // after this long.
    std::chrono::milliseconds stopWait{60000};
};

// Sends one request line to the control socket at path and returns the answer line. Throws
// std::runtime_error saying why there is none.
std::string askRun(const std::string& socketPath, const std::string& requestLine, std::chrono::milliseconds timeout);

// name empty: the only live run.
int runStatus(const std::string& name, const ControlOptions& options, std::ostream& out, std::ostream& err);
int runDisconnect(const std::string& name, const ControlOptions& options, std::ostream& out, std::ostream& err);
int runList(const ControlOptions& options, std::ostream& out, std::ostream& err);

} // namespace host
