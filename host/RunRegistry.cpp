#include "RunRegistry.h"

#include "TunnelNetwork.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
    // Unlinked while still locked, so no other run takes a file that is about to go.
    ::unlink(m_path.c_str());
    ::close(m_fd);
    ::unlink(slotPath(m_directory, m_slot).c_str());
    ::close(m_slotFd);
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
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(m_directory, error)) {
        const std::string path = entry.path().string();
        if (path == m_path || !entry.path().filename().string().ends_with(kSuffix))
            continue;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // Its run is gone (killed): the file goes, under our lock.
            if (sameFile(fd, path))
                ::unlink(path.c_str());
        } else {
            alive.push_back(pidIn(fd));
        }
        ::close(fd);
    }
    return alive;
}

} // namespace host
