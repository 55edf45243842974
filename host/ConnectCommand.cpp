/*
 * Carries out a connect. The profile, or the servers and configuration file given, decide the
 * gateway, and a run registry keyed by a hash of them names this run. Environment variables pass
 * the CA file, time-outs and firewall mark to the plug-in before it is loaded. A TunnelSession
 * then runs the plug-in over a LinuxVpnChannel until it ends, while a control server made when the
 * run is claimed answers status and disconnect requests through the running pointer. The outcome
 * maps to an exit code: Usage for setup errors, a connect-error code, TunnelLost or Success.
 */
#include "ConnectCommand.h"

#include "ControlServer.h"
#include "ExitCodes.h"
#include "LogFile.h"
#include "PlugInHost.h"
#include "Privileges.h"
#include "Readiness.h"
#include "RunRegistry.h"
#include "Profile.h"

#include "platform/TextUtf.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>

namespace host {

namespace {

using platform::text::toUtf16;

// Reads the whole file as bytes, unchanged; a file that cannot be opened throws, which runConnect
// turns into a Usage exit.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Lines for the terminal and the log file; shared by the loop and the connect thread.
class Log {
public:
    // "error" maps to 0, "debug" to 2 and anything else to 1. A line reaches the terminal when its
    // level is at most this, while the log file, when given, gets every line. LogFile complaints
    // are written straight to err.
    Log(std::ostream& err, const std::string& level, const std::string& file) : m_err(err)
    {
        m_level = level == "error" ? 0 : level == "debug" ? 2 : 1;
        if (!file.empty())
            m_file = std::make_unique<LogFile>(file, [&err](const std::string& complaint) {
                err << "orvvpn: " << complaint << '\n' << std::flush;
            });
    }
    // level 1: the host's progress; 2: the plug-in's diagnostic lines.
    void line(int level, const std::string& text)
    {
        // The mutex keeps one line's file and terminal writes from interleaving with another
        // thread's.
        std::lock_guard lock(m_mutex);
        if (m_file) {
            char stamp[32];
            const std::time_t now = std::time(nullptr);
            std::tm local{};
            ::localtime_r(&now, &local);
            std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
            m_file->append(stamp + text);
        }
        if (level <= m_level)
            m_err << "orvvpn: " << text << '\n' << std::flush;
    }
    // Status lines go to the terminal only, without the "orvvpn: " prefix and whatever the level,
    // and never to the file.
    void status(const std::string& text)
    {
        std::lock_guard lock(m_mutex);
        m_err << text << '\n' << std::flush;
    }

private:
    std::ostream& m_err;
    int m_level = 1;
    std::unique_ptr<LogFile> m_file;
    std::mutex m_mutex;
};

} // namespace

std::uint64_t channelIdOf(const std::vector<std::string>& servers, const std::string& configuration)
{
    // FNV-1a over the servers and the configuration, each ended by a zero byte.
    std::uint64_t hash = 14695981039346656037ull;
    auto add = [&hash](const std::string& text) {
        for (const char c : text) {
            hash ^= static_cast<unsigned char>(c);
            hash *= 1099511628211ull;
        }
        hash ^= 0;
        hash *= 1099511628211ull;
    };
    // Order matters: the same servers listed in another order give another id, and so count as
    // another profile.
    for (const std::string& server : servers)
        add(server);
    add(configuration);
    return hash;
}

// The name comes from the profile file's stem, else the first server, else "orvvpn". For example,
// "profiles/Office VPN.conf" gives "Office_VPN".
std::string runNameOf(const std::string& profileFile, const std::vector<std::string>& servers)
{
    std::string name = !profileFile.empty() ? std::filesystem::path(profileFile).stem().string()
                       : servers.empty()    ? std::string()
                                            : servers.front();
    // Short enough for a socket path; never taken for an option on a command line.
    name.resize(std::min<std::size_t>(name.size(), 64));
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-')
            c = '_';
    // For example, a server "-x.example" becomes "_x.example".
    if (!name.empty() && (name.front() == '-' || name.front() == '.'))
        name.front() = '_';
    return name.empty() ? "orvvpn" : name;
}

int runConnect(const ConnectRequest& request, ConnectServices services, std::ostream& err)
{
    std::unique_ptr<Log> log;
    Profile profile;
    std::unique_ptr<PlugInHost> plugIn;
    std::uint64_t channelId = 0;
    std::unique_ptr<RunRegistry> registered;
    std::string runName;
    TunnelSession* running = nullptr;
    // Answers on the loop's thread, while the session runs.
    std::unique_ptr<ControlServer> control;
    try {
        log = std::make_unique<Log>(err, request.logLevel, request.logFile);
        if (!request.profileFile.empty()) {
            // A profile excludes both servers and a configuration file; without a profile, at
            // least one server is required.
            if (!request.servers.empty() || !request.configFile.empty())
                throw std::runtime_error("give either a profile or servers and a configuration file, not both");
            profile = loadProfile(request.profileFile);
            // The profile's CA file is relative to its folder.
            if (!profile.caFile.empty() && std::filesystem::path(profile.caFile).is_relative())
                profile.caFile =
                    (std::filesystem::path(request.profileFile).parent_path() / profile.caFile).string();
        } else {
            if (request.servers.empty())
                throw std::runtime_error("no gateway: give a profile or at least one server");
            profile.servers = request.servers;
            if (!request.configFile.empty())
                profile.customConfiguration = readFile(request.configFile);
        }
        // An unknown user or group is refused before anything is set up.
        if (!request.runAsUser.empty() || !request.runAsGroup.empty())
            identityFor({request.runAsUser, request.runAsGroup});
        // A command-line CA file and user override the profile's. A CA file from the command line
        // is used as given, not taken relative to the profile.
        if (!request.caFile.empty())
            profile.caFile = request.caFile;
        if (!request.user.empty())
            profile.user = request.user;
        // A missing CA file stops the run before the registry is claimed or the plug-in is loaded.
        if (!profile.caFile.empty()) {
            if (!std::filesystem::is_regular_file(profile.caFile))
                throw std::runtime_error("no CA file " + profile.caFile);
            // The plug-in reads its environment when it is loaded.
            ::setenv("ORVVPN_CA_FILE", std::filesystem::absolute(profile.caFile).c_str(), 1);
        }
        // Before anything acts on the profile: a second run of it is refused untouched.
        channelId = channelIdOf(profile.servers, profile.customConfiguration);
        // With no run directory given, defaultDirectory is used; the slot the registry assigns
        // also yields the firewall mark set below.
        registered = std::make_unique<RunRegistry>(
            request.runDirectory.empty() ? RunRegistry::defaultDirectory() : request.runDirectory, channelId);
        // A zero in the profile leaves the variable unset, so the plug-in keeps its own time-out.
        if (profile.requestTimeoutSeconds != 0)
            ::setenv("ORVVPN_HTTP_TIMEOUT", std::to_string(profile.requestTimeoutSeconds).c_str(), 1);
        if (profile.silenceTimeoutSeconds != 0)
            ::setenv("ORVVPN_HTTP_SILENCE", std::to_string(profile.silenceTimeoutSeconds).c_str(), 1);
        // The outer connections carry the run's mark, so they keep out of the tunnel's table;
        // the plug-in reads it when it is loaded.
        ::setenv("ORVVPN_FWMARK", PolicySlot{registered->slot()}.markText().c_str(), 1);
        const std::string pluginPath = request.plugin.empty() ? PlugInHost::defaultLibraryPath() : request.plugin;
        plugIn = std::make_unique<PlugInHost>(pluginPath);
        log->line(2, "the plug-in is " + pluginPath);
        // Called from the session's loop only, so running is set.
        auto handler = [&running, &runName, &log](const control::Request& asked) -> std::string {
            // Disconnect stops the session and answers at once. Any other request gets a snapshot
            // of the session's state, counters, link, addresses and policy, with times in whole
            // seconds since the epoch and unset times left out.
            if (asked.kind == control::RequestKind::Disconnect) {
                log->line(1, "stopping on a disconnect request");
                running->stop();
                return control::disconnectAnswer();
            }
            const SessionStatus now = running->status();
            control::RunStatus status;
            status.name = runName;
            status.pid = ::getpid();
            status.state = now.state;
            status.device = now.device;
            status.addresses = now.addresses;
            status.bytesOut = now.counters.bytesOut;
            status.packetsOut = now.counters.packetsOut;
            status.bytesIn = now.counters.bytesIn;
            status.packetsIn = now.counters.packetsIn;
            status.reconnects = now.counters.reconnects;
            status.link = now.link;
            status.reason = now.reason;
            if (now.lastReceived)
                status.lastReceive =
                    std::chrono::duration_cast<std::chrono::seconds>(now.lastReceived->time_since_epoch()).count();
            if (now.upSince)
                status.upSince =
                    std::chrono::duration_cast<std::chrono::seconds>(now.upSince->time_since_epoch()).count();
            if (now.policy) {
                status.table = now.policy->table();
                status.rulePriority = now.policy->priority();
                status.mark = now.policy->markText();
            }
            status.killSwitch = now.killSwitch;
            status.lines = now.lines;
            return control::statusAnswer(status);
        };
        // The callback receives the control socket's path and creates the server that answers
        // there with this handler.
        runName = registered->claim(runNameOf(request.profileFile, profile.servers),
                                    [&control, &handler](const std::string& socket) {
                                        control = std::make_unique<ControlServer>(socket, handler);
                                    });
        log->line(1, "this run is named " + runName + " (orvvpn status " + runName + ")");
    } catch (const std::exception& e) {
        err << "orvvpn: " << e.what() << '\n';
        return toInt(ExitCode::Usage);
    }

    platform::VpnChannelConfiguration configuration;
    for (const std::string& server : profile.servers)
        configuration.ServerHostNameList.emplace_back(toUtf16(server));
    configuration.CustomField = toUtf16(profile.customConfiguration);
    std::shared_ptr<CredentialPrompter> prompter;
    // Prompter and DNS service are optional; without a factory the channel receives an empty
    // pointer.
    if (services.prompter)
        prompter = services.prompter(profile.user, request.passwordStdin);
    std::unique_ptr<LinkDns> dns;
    if (services.dns)
        dns = services.dns();
    Log& lines = *log;
    auto channel = std::make_shared<LinuxVpnChannel>(channelId, configuration, std::move(prompter), std::move(dns),
                                                     [&lines](const std::string& line) { lines.line(2, line); });
    // Both callbacks ask the registry on every call, so runs that start or end later are seen.
    channel->setOtherRuns([&registered] { return registered->othersAlive(); });
    channel->setPolicySlot(PolicySlot{registered->slot()}, [&registered] { return registered->otherSlotsAlive(); });
    // A killed run's kill switch goes before the connect: it would drop this run's name lookups.
    try {
        // A failure while removing leftovers is only logged, and the connect goes on.
        for (const std::string& table : KillSwitch::removeLeftovers(registered->otherSlotsAlive()))
            lines.line(1, "removed the kill switch (nftables table " + table + ") an earlier run left behind");
    } catch (const std::exception& e) {
        lines.line(1, e.what());
    }
    NetworkOptions networkOptions;
    // Either the command line or the profile can turn these on; neither can turn off what the
    // other set.
    networkOptions.allowOtherFamily = request.allowOtherFamily || profile.allowOtherFamily;
    networkOptions.killSwitch = request.killSwitch || profile.killSwitch;
    channel->setNetworkOptions(networkOptions);

    SessionOptions options = services.session;
    // Zero reconnect attempts on the command line keeps the maximum from services.session.
    if (request.reconnectAttempts != 0)
        options.maxReconnectAttempts = request.reconnectAttempts;
    if (!options.log)
        options.log = [&lines](const std::string& line) { lines.line(1, line); };
    if (!options.status)
        options.status = [&lines](const std::string& line) { lines.status(line); };
    // first lives in the lambda: the first onUp tells the service manager the run is ready, and
    // later ones only update its status.
    options.onUp = [&services, &lines, first = true]() mutable {
        lines.line(1, first ? "connected" : "connected again");
        if (first)
            Readiness::ready("connected");
        else
            Readiness::status("connected again");
        first = false;
        if (services.onUp)
            services.onUp();
    };
    // The earlier onStopRequested is captured by value and called afterwards, so a hook from
    // services still runs.
    options.onStopRequested = [&lines, next = options.onStopRequested] {
        if (!Readiness::stopping("disconnecting") && Readiness::enabled())
            lines.line(1, "the service manager could not be told that the tunnel is stopping");
        if (next)
            next();
    };
    // The drop happens when services asks for it or a user or group is given; a failure at any
    // step ends the run with Usage before the session starts.
    if (services.dropPrivileges || !request.runAsUser.empty() || !request.runAsGroup.empty()) {
        try {
            // Another user cannot read root's run directory, which tells leftovers from the
            // tables of live runs: that check is made now.
            if (!request.runAsUser.empty() || !request.runAsGroup.empty())
                channel->removeLeftovers();
            lines.line(1, dropPrivileges({request.runAsUser, request.runAsGroup}));
            // Every connect and reconnect reads the CA file again.
            if (const char* ca = std::getenv("ORVVPN_CA_FILE"); ca != nullptr && *ca != '\0') {
                // Opening the CA file once as the new identity and closing it at once makes an
                // unreadable CA fail now rather than at the first connect.
                const int fd = ::open(ca, O_RDONLY | O_CLOEXEC);
                if (fd < 0)
                    throw std::runtime_error(std::string("the CA file ") + ca +
                                             " cannot be read once privileges are dropped: " + std::strerror(errno));
                ::close(fd);
            }
        } catch (const std::exception& e) {
            err << "orvvpn: " << e.what() << '\n';
            return toInt(ExitCode::Usage);
        }
    }
    // The session loop watches the control socket's descriptor and calls onControl to serve its
    // requests.
    options.controlFd = control->fd();
    options.onControl = [&control] { control->serve(); };
    SessionResult result;
    {
        // running points at the session only inside this block and is cleared before the session
        // is destroyed.
        TunnelSession session(*plugIn, channel, options);
        running = &session;
        if (services.onSession)
            services.onSession(session);
        result = session.run();
        running = nullptr;
    }
    // The run stops answering once its loop has ended.
    control.reset();
    channel.reset();
    plugIn.reset();

    // Without a connection, the cause comes from promptRefusal when that is set and nonempty, else
    // from the session. It is printed only when the message does not already contain it, and a
    // zero code becomes E_FAIL_HR before mapping to an exit code.
    if (!result.connected) {
        // The user message, and its cause where the message does not already say it.
        const std::string message = result.message.empty() ? "the connection failed" : result.message;
        err << "orvvpn: " << message << '\n';
        std::string cause = services.promptRefusal ? services.promptRefusal() : std::string();
        if (cause.empty())
            cause = result.cause;
        if (!cause.empty() && message.find(cause) == std::string::npos)
            err << "orvvpn: cause: " << cause << '\n';
        return toInt(exitCodeForConnectError(result.code != 0 ? result.code : platform::E_FAIL_HR,
                                             toUtf16(result.raisedMessage)));
    }
    // A session that connected and later failed exits TunnelLost; otherwise a clean disconnect
    // exits Success.
    if (!result.failure.empty()) {
        err << "orvvpn: the tunnel was lost: " << result.failure << '\n';
        return toInt(ExitCode::TunnelLost);
    }
    lines.line(1, "disconnected");
    return toInt(ExitCode::Success);
}

} // namespace host
