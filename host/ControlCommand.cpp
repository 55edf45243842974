/*
 * Implements the status, disconnect and list commands by finding live runs through RunRegistry and
 * talking to each over its Unix control socket. pick narrows the sorted, named runs to the one
 * asked for, or reports why there is none and sets an exit status. askRun then sends one request
 * line and waits for one answer line under a single deadline, and the control:: readers turn that
 * line into fields or a thrown error. runDisconnect also polls the registry until the run's entry
 * disappears. runList asks every run in turn, marking any that fails as unreachable instead of
 * stopping.
 */
#include "ControlCommand.h"

#include "ControlProtocol.h"
#include "RunRegistry.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace host {

namespace {

using Clock = std::chrono::steady_clock;

// The exit statuses the commands return, numbered as ControlCommand.h lists them.
enum Status : int { kDone = 0, kNotAsked = 1, kSeveral = 2, kNotRunning = 3 };

// Owns one descriptor and closes it on destruction, so every throw in askRun after socket() still
// closes the socket; copying is deleted so no two owners close the same number.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Waits for events on fd until the deadline; false when it passed.
bool waitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        // The time left is recomputed on each pass, so an EINTR or a capped wait resumes with only
        // what remains of the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        // Each poll waits at most 60000 ms, which keeps the int argument in range for long
        // timeouts; any event, including an error or hang-up, counts as ready, and the caller's
        // next send or recv reports it.
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
    }
}

std::string directoryOf(const ControlOptions& options)
{
    return options.directory.empty() ? RunRegistry::defaultDirectory() : options.directory;
}

std::vector<RunEntry> namedRuns(const std::string& directory)
{
    // live() may throw; pick and runList catch that and answer kNotAsked.
    std::vector<RunEntry> runs = RunRegistry::live(directory);
    // A run that has not claimed its name yet cannot be asked.
    std::erase_if(runs, [](const RunEntry& r) { return r.name.empty() || r.socket.empty(); });
    // Sorting by name gives the list output and the "alive:" hints a stable order.
    std::sort(runs.begin(), runs.end(), [](const RunEntry& a, const RunEntry& b) { return a.name < b.name; });
    return runs;
}

std::string names(const std::vector<RunEntry>& runs)
{
    // Joins the names with ", ", e.g. runs named a and b give "a, b".
    std::string text;
    for (const RunEntry& r : runs)
        text += (text.empty() ? "" : ", ") + r.name;
    return text;
}

// The run to ask, or the exit status saying why there is none.
std::optional<RunEntry> pick(const std::string& name, const std::string& directory, std::ostream& err, int& status)
{
    // status is written only when no run is returned: with a name only an exact match counts;
    // without one a single live run is taken, none gives kNotRunning, and two or more give
    // kSeveral.
    std::vector<RunEntry> runs;
    try {
        runs = namedRuns(directory);
    } catch (const std::exception& e) {
        err << "orvvpn: " << e.what() << '\n';
        status = kNotAsked;
        return std::nullopt;
    }
    if (!name.empty()) {
        for (const RunEntry& r : runs)
            if (r.name == name)
                return r;
        err << "orvvpn: no run named " << name << " is alive"
            << (runs.empty() ? std::string() : " (alive: " + names(runs) + ")") << '\n';
        status = kNotRunning;
        return std::nullopt;
    }
    if (runs.size() == 1)
        return runs.front();
    if (runs.empty()) {
        err << "orvvpn: no orvvpn run is alive";
        // Runs of root are registered where only root looks.
        if (::geteuid() != 0 && std::filesystem::exists("/run/orvvpn"))
            err << " for this user (the runs of root are seen as root)";
        err << '\n';
        status = kNotRunning;
    } else {
        err << "orvvpn: " << runs.size() << " runs are alive (" << names(runs) << "): name one\n";
        status = kSeveral;
    }
    return std::nullopt;
}

std::string localTime(std::int64_t seconds)
{
    // Formats seconds since the epoch in the local time zone as "YYYY-MM-DD HH:MM:SS", 19
    // characters, well inside the 32-byte buffer.
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::string cannotAsk(const RunEntry& run, const std::string& why)
{
    return "cannot ask " + run.name + " (pid " + std::to_string(run.pid) + "): " + why;
}

} // namespace

std::string askRun(const std::string& socketPath, const std::string& requestLine, std::chrono::milliseconds timeout)
{
    // One deadline covers both sending and receiving, so a slow send leaves less time for the
    // answer.
    const Clock::time_point deadline = Clock::now() + timeout;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating NUL must fit in sun_path; the memcpy below copies that NUL too.
    if (socketPath.size() >= sizeof address.sun_path)
        throw std::runtime_error("the socket's path is too long");
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    const Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // The connect itself still blocks; on a Unix socket EAGAIN here means the listener's backlog
    // is full, hence "busy".
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        if (error == ECONNREFUSED)
            throw std::runtime_error("nothing listens on " + socketPath);
        if (error == ENOENT)
            throw std::runtime_error("its control socket " + socketPath + " is gone");
        if (error == EAGAIN)
            throw std::runtime_error("it is busy with other requests");
        throw std::runtime_error(socketPath + ": " + std::strerror(error));
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    const std::string request = requestLine + "\n";
    for (std::size_t sent = 0; sent < request.size();) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE rather than a SIGPIPE that would end this
        // process.
        const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n >= 0)
            sent += static_cast<std::size_t>(n);
        else if (errno == EAGAIN) {
            if (!waitFor(fd.get(), POLLOUT, deadline))
                throw std::runtime_error("it took no request within " + std::to_string(timeout.count()) + " ms");
        } else if (errno == EPIPE || errno == ECONNRESET)
            break; // it answered already (a refusal) and closed: the answer is still there to read
        else if (errno != EINTR)
            throw std::runtime_error(std::string("sending the request: ") + std::strerror(errno));
    }
    std::string answer;
    for (;;) {
        char buffer[4096];
        const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (n > 0) {
            answer.append(buffer, static_cast<std::size_t>(n));
            // Only the text before the first newline is returned; anything after it is dropped.
            if (const std::size_t end = answer.find('\n'); end != std::string::npos)
                return answer.substr(0, end);
            // The limit applies only while no newline has arrived, so an answer stops being read
            // once it passes control::kMaxAnswer bytes.
            if (answer.size() > control::kMaxAnswer)
                throw std::runtime_error("its answer is too long");
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            throw std::runtime_error("it closed the connection without an answer");
        } else if (errno == EAGAIN && !waitFor(fd.get(), POLLIN, deadline)) {
            throw std::runtime_error("no answer within " + std::to_string(timeout.count()) + " ms");
        }
    }
}

int runStatus(const std::string& name, const ControlOptions& options, std::ostream& out, std::ostream& err)
{
    int status = kDone;
    const std::optional<RunEntry> run = pick(name, directoryOf(options), err, status);
    if (!run)
        return status;
    try {
        const std::string line =
            askRun(run->socket, control::requestLine(control::RequestKind::Status), options.timeout);
        // The answer is parsed even in JSON mode, so an error answer or a malformed line still
        // ends in kNotAsked instead of being printed.
        const control::RunStatus answer = control::readStatusAnswer(line);
        if (options.json) {
            out << line << '\n';
            return kDone;
        }
        out << answer.name << " (pid " << answer.pid << "): " << answer.state;
        if (answer.upSince)
            out << " since " << localTime(*answer.upSince);
        out << '\n';
        // The link line is printed only when the run reported a link.
        if (!answer.link.empty()) {
            out << "link " << answer.link;
            if (!answer.reason.empty())
                out << " (" << answer.reason << ")";
            if (answer.lastReceive)
                out << ", last receive " << localTime(*answer.lastReceive);
            out << ", reconnects " << answer.reconnects << '\n';
        }
        for (const std::string& l : answer.lines)
            out << l << '\n';
        return kDone;
    } catch (const std::exception& e) {
        err << "orvvpn: " << cannotAsk(*run, e.what()) << '\n';
        return kNotAsked;
    }
}

int runDisconnect(const std::string& name, const ControlOptions& options, std::ostream& out, std::ostream& err)
{
    const std::string directory = directoryOf(options);
    int status = kDone;
    const std::optional<RunEntry> run = pick(name, directory, err, status);
    if (!run)
        return status;
    try {
        control::readDisconnectAnswer(
            askRun(run->socket, control::requestLine(control::RequestKind::Disconnect), options.timeout));
    } catch (const std::exception& e) {
        err << "orvvpn: " << cannotAsk(*run, e.what()) << '\n';
        return kNotAsked;
    }
    // The run logs out and puts the network back before its registration goes.
    const Clock::time_point deadline = Clock::now() + options.stopWait;
    // Both pid and channel id must match, so another run that later takes the same pid is not
    // mistaken for this one.
    auto alive = [&] {
        const std::vector<RunEntry> runs = RunRegistry::live(directory);
        return std::any_of(runs.begin(), runs.end(),
                           [&](const RunEntry& r) { return r.pid == run->pid && r.channelId == run->channelId; });
    };
    try {
        while (alive()) {
            if (Clock::now() >= deadline) {
                err << "orvvpn: " << run->name << " (pid " << run->pid << ") was asked to disconnect but still runs\n";
                return kNotAsked;
            }
            // Polls every 50 ms; with the default stopWait of 60000 ms that is about 1200 registry
            // reads before giving up.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    } catch (const std::exception& e) {
        // Reached when reading the registry fails while waiting.
        err << "orvvpn: " << e.what() << '\n';
        return kNotAsked;
    }
    out << run->name << " disconnected\n";
    return kDone;
}

int runList(const ControlOptions& options, std::ostream& out, std::ostream& err)
{
    std::vector<RunEntry> runs;
    try {
        runs = namedRuns(directoryOf(options));
    } catch (const std::exception& e) {
        err << "orvvpn: " << e.what() << '\n';
        return kNotAsked;
    }
    // The header is written only for text output and only when some run exists; an empty list
    // prints nothing and still returns kDone.
    if (!options.json && !runs.empty())
        out << "NAME\tPID\tSTATE\tDEVICE\tUP SINCE\n";
    for (const RunEntry& run : runs) {
        control::Object row;
        row.set("name", run.name).set("pid", std::int64_t{run.pid}).set("socket", run.socket);
        // Shown when the run cannot be asked; the failure goes into the row's "error" and the loop
        // moves on to the next run.
        std::string state = "unreachable";
        std::string device = "-";
        std::string since = "-";
        try {
            const control::RunStatus s = control::readStatusAnswer(
                askRun(run.socket, control::requestLine(control::RequestKind::Status), options.timeout));
            row.set("state", s.state)
                .set("device", s.device)
                .set("addresses", s.addresses)
                .set("up_since", s.upSince ? control::Value(*s.upSince) : control::Value(nullptr));
            state = s.state;
            if (!s.device.empty())
                device = s.device;
            if (s.upSince)
                since = localTime(*s.upSince);
        } catch (const std::exception& e) {
            row.set("state", state).set("error", std::string(e.what()));
        }
        if (options.json)
            out << control::write(row) << '\n';
        else
            out << run.name << '\t' << run.pid << '\t' << state << '\t' << device << '\t' << since << '\n';
    }
    return kDone;
}

} // namespace host
