#include "RunRegistry.h"

#include "TunnelNetwork.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace host {

namespace {

constexpr std::string_view kSuffix = ".run";

std::string fileNameOf(std::uint64_t channelId)
{
    char name[32];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(channelId));
    return name + std::string(kSuffix);
}

// The process id a run wrote into its file, or 0.
pid_t pidIn(int fd)
{
    char text[24] = {};
    if (::pread(fd, text, sizeof text - 1, 0) <= 0)
        return 0;
    return static_cast<pid_t>(std::strtol(text, nullptr, 10));
}

// Whether the descriptor still names the file at path (a run that ended unlinks its file).
bool sameFile(int fd, const std::string& path)
{
    struct stat open{};
    struct stat named{};
    return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

std::string failure(const std::string& what, int error) { return what + ": " + std::strerror(error); }

constexpr std::string_view kSocketSuffix = ".sock";

// Held while names are handed out and sockets are made or removed, so a socket that no live run
// records is never one a run is about to record.
class DirectoryLock {
public:
    explicit DirectoryLock(const std::string& directory)
    {
        m_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0) {
            m_error = errno;
            return;
        }
        while (::flock(m_fd, LOCK_EX) != 0)
            if (errno != EINTR) {
                m_error = errno;
                return;
            }
    }
    ~DirectoryLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    // 0 when held, else why not.
    int error() const { return m_error; }

private:
    int m_fd = -1;
    int m_error = 0;
};

// A run's file: its pid, then its name and its socket once it has claimed them, a line each.
RunEntry entryIn(int fd, const std::string& fileName)
{
    RunEntry entry;
    char text[4096];
    const ssize_t n = ::pread(fd, text, sizeof text, 0);
    std::string_view rest(text, n > 0 ? static_cast<std::size_t>(n) : 0);
    auto line = [&rest] {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos)
            return std::string();
        std::string taken(rest.substr(0, end));
        rest.remove_prefix(end + 1);
        return taken;
    };
    entry.pid = static_cast<pid_t>(std::strtol(line().c_str(), nullptr, 10));
    entry.name = line();
    entry.socket = line();
    entry.channelId = std::strtoull(fileName.c_str(), nullptr, 16);
    return entry;
}

// The live runs' entries but the file except; the files of runs that are gone are removed.
std::vector<RunEntry> scan(const std::string& directory, const std::string& except)
{
    std::vector<RunEntry> alive;
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(directory, error)) {
        const std::string path = item.path().string();
        const std::string fileName = item.path().filename().string();
        if (path == except || !fileName.ends_with(kSuffix))
            continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Its run is gone (killed): the file goes, under our lock.
            if (sameFile(fd, path))
                ::unlink(path.c_str());
        } else {
            alive.push_back(entryIn(fd, fileName));
        }
        ::close(fd);
    }
    return alive;
}

// As many as there are routing tables of ours.
constexpr unsigned kSlots = PolicySlot::kSlots;

std::string slotPath(const std::string& directory, unsigned slot)
{
    return directory + "/slot-" + std::to_string(slot);
}

} // namespace

std::string RunRegistry::defaultDirectory()
{
    if (const char* set = std::getenv("ORVVPN_RUN_DIR"); set != nullptr && *set != '\0')
        return set;
    if (::geteuid() != 0)
        if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0')
            return std::string(runtime) + "/orvvpn";
    return "/run/orvvpn";
}

RunRegistry::RunRegistry(std::string directory, std::uint64_t channelId) : m_directory(std::move(directory))
{
    if (::mkdir(m_directory.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error(failure("cannot make the run directory " + m_directory, errno));
    m_path = m_directory + "/" + fileNameOf(channelId);
    // A run that ends unlinks its file; one opened just before that is tried again.
    for (int attempt = 0; m_fd < 0; ++attempt) {
        const int fd = ::open(m_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            throw std::runtime_error(failure("cannot register the run in " + m_path, errno));
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            const pid_t other = pidIn(fd);
            ::close(fd);
            if (error != EWOULDBLOCK)
                throw std::runtime_error(failure("cannot lock " + m_path, error));
            throw AlreadyRunning("another orvvpn run" + (other > 0 ? " (pid " + std::to_string(other) + ")" : "") +
                                     " connects with this profile's gateways and configuration; two runs would "
                                     "share one saved session: stop that one first",
                                 other);
        }
        if (!sameFile(fd, m_path)) {
            ::close(fd);
            if (attempt == 8)
                throw std::runtime_error("cannot register the run in " + m_path + ": it keeps being removed");
            continue;
        }
        const std::string pid = std::to_string(::getpid()) + "\n";
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
            const int error = errno;
            ::unlink(m_path.c_str());
            ::close(fd);
            throw std::runtime_error(failure("cannot register the run in " + m_path, error));
        }
        m_fd = fd;
    }
    // A slot file is unlinked by its run at the end, under its lock, as the run's own file is; one
    // taken just before that is tried again.
    for (unsigned slot = 0; slot < kSlots && m_slotFd < 0;) {
        const std::string path = slotPath(m_directory, slot);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            const int error = errno;
            ::unlink(m_path.c_str());
            ::close(m_fd);
            throw std::runtime_error(failure("cannot take a slot in " + m_directory, error));
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            ++slot;
        } else if (!sameFile(fd, path)) {
            ::close(fd);
        } else {
            m_slot = slot;
            m_slotFd = fd;
        }
    }
    if (m_slotFd < 0) {
        ::unlink(m_path.c_str());
        ::close(m_fd);
        throw std::runtime_error("all " + std::to_string(kSlots) + " slots in " + m_directory +
                                 " are held by live runs: stop one first");
    }
}

RunRegistry::~RunRegistry()
{
    // Unlinked while still locked, so no other run takes a file that is about to go; the run's own
    // file last, as its going tells a waiting `orvvpn disconnect` that nothing of the run is left.
    ::unlink(slotPath(m_directory, m_slot).c_str());
    ::unlink(m_path.c_str());
    ::close(m_slotFd);
    ::close(m_fd);
}

std::set<unsigned> RunRegistry::otherSlotsAlive() const
{
    std::set<unsigned> alive;
    for (unsigned slot = 0; slot < kSlots; ++slot) {
        if (slot == m_slot)
            continue;
        const int fd = ::open(slotPath(m_directory, slot).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
            alive.insert(slot);
        ::close(fd);
    }
    return alive;
}

std::vector<pid_t> RunRegistry::othersAlive() const
{
    std::vector<pid_t> alive;
    for (const RunEntry& entry : scan(m_directory, m_path))
        alive.push_back(entry.pid);
    return alive;
}

std::string RunRegistry::claim(const std::string& name,
                               const std::function<void(const std::string& socketPath)>& open)
{
    if (name.empty() || name.find('/') != std::string::npos || name.find('\n') != std::string::npos)
        throw std::runtime_error("unusable run name \"" + name + "\"");
    const DirectoryLock lock(m_directory);
    if (lock.error() != 0)
        throw std::runtime_error(failure("cannot lock the run directory " + m_directory, lock.error()));
    const std::vector<RunEntry> others = scan(m_directory, m_path);
    std::string taken = name;
    for (unsigned n = 2; std::any_of(others.begin(), others.end(), [&](const RunEntry& e) { return e.name == taken; });
         ++n)
        taken = name + "-" + std::to_string(n);
    const std::string socket = (std::filesystem::path(m_directory) / (taken + std::string(kSocketSuffix))).string();
    // No live run records it: left by a run that was killed.
    if (::unlink(socket.c_str()) != 0 && errno != ENOENT)
        throw std::runtime_error(failure("cannot remove the stale control socket " + socket, errno));
    open(socket);
    const std::string record = std::to_string(::getpid()) + "\n" + taken + "\n" + socket + "\n";
    if (::pwrite(m_fd, record.data(), record.size(), 0) != static_cast<ssize_t>(record.size()) ||
        ::ftruncate(m_fd, static_cast<off_t>(record.size())) != 0)
        throw std::runtime_error(failure("cannot record the run's name in " + m_path, errno));
    return taken;
}

std::vector<RunEntry> RunRegistry::live(const std::string& directory)
{
    const DirectoryLock lock(directory);
    if (lock.error() == ENOENT)
        return {};
    if (lock.error() != 0)
        throw std::runtime_error(failure("cannot read the run directory " + directory, lock.error()));
    std::vector<RunEntry> alive = scan(directory, {});
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(directory, error)) {
        const std::filesystem::path name = item.path().filename();
        if (!name.string().ends_with(kSocketSuffix))
            continue;
        if (std::none_of(alive.begin(), alive.end(),
                         [&](const RunEntry& e) { return std::filesystem::path(e.socket).filename() == name; }))
            ::unlink(item.path().c_str());
    }
    return alive;
}

} // namespace host
