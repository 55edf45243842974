#pragma once
// Which `orvvpn connect` runs are alive on this machine. Each run holds a lock on a file of its
// own under the run directory for as long as it lives; the kernel drops the lock when the process
// ends, however it ends, so a file whose lock can be taken belongs to a run that is gone. Two runs
// of one profile would share its saved session (the second's logout ends the first's tunnel), so
// a run is registered under its channel id and a second one is refused. Each run also holds the
// lowest free slot (a second locked file, slot-N, gone with the run as its own file is): the slot
// picks its routing table, rule priority and firewall mark, so two runs never share them and a
// start tells a live run's from a dead one's.
//
// A run also takes a name (its profile's) and serves its control socket "<name>.sock" beside its
// file, which records the name and the socket. Names are handed out and sockets made under a lock
// on the directory, so no two live runs share a name and a socket no live run records is stale.

#include <sys/types.h>

#include <cstdint>
#include <functional>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace host {

// Another live run holds the name.
class AlreadyRunning : public std::runtime_error {
public:
    AlreadyRunning(const std::string& what, pid_t other) : std::runtime_error(what), m_other(other) {}
    pid_t other() const noexcept { return m_other; }

private:
    pid_t m_other;
};

// A live run as its file records it; name and socket are empty until it has claimed them.
struct RunEntry {
    pid_t pid = 0;
    std::uint64_t channelId = 0;
    std::string name;
    std::string socket;
};

class RunRegistry {
public:
    // $ORVVPN_RUN_DIR; else /run/orvvpn for root, $XDG_RUNTIME_DIR/orvvpn for others.
    static std::string defaultDirectory();

    // Registers this process under channelId, making the directory (0700) when missing. Throws
    // AlreadyRunning when a live run holds it, std::runtime_error when the directory is unusable.
    RunRegistry(std::string directory, std::uint64_t channelId);
    ~RunRegistry();
    RunRegistry(const RunRegistry&) = delete;
    RunRegistry& operator=(const RunRegistry&) = delete;

    // The process ids of the other runs alive now; the files of runs that are gone are removed.
    std::vector<pid_t> othersAlive() const;

    // Takes the first of name, name-2, name-3 ... that no live run holds, removes a stale socket of
    // that name, calls open with the socket's path to make it, and records both in this run's
    // file. Returns the name taken; what open throws is passed on and nothing is recorded.
    std::string claim(const std::string& name, const std::function<void(const std::string& socketPath)>& open);

    // The live runs in directory; the files of runs that are gone, and sockets that no live run
    // records, are removed. None when the directory does not exist; std::runtime_error when it
    // cannot be read.
    static std::vector<RunEntry> live(const std::string& directory);

    // This run's slot, and the slots the other live runs hold.
    unsigned slot() const { return m_slot; }
    std::set<unsigned> otherSlotsAlive() const;

private:
    std::string m_directory;
    std::string m_path;
    int m_fd = -1;
    unsigned m_slot = 0;
    int m_slotFd = -1;
};

} // namespace host
