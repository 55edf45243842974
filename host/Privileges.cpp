/*
 * Turns the requested user and group into numeric ids, then reduces the process to at most
 * CAP_NET_ADMIN using libcap-ng. dropPrivileges reads the current capabilities once, builds the
 * wanted sets in libcap-ng's working state, lowers the bounding set while CAP_SETPCAP is still
 * held, and then either switches ids or applies the sets. It then clears the ambient set and sets
 * no-new-privileges. Finally it checks the result against the kernel through the resuid/resgid
 * values, the supplementary groups, a fresh capability read and every thread's /proc status. Any
 * failure throws std::runtime_error; on success it returns a line for the log.
 */
#include "Privileges.h"

#include <cap-ng.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <vector>

namespace host {

namespace {

// The whole text must be decimal digits: "1000" gives 1000, while "1000x", "" and "-1" give
// nothing, so that text is treated as a name.
std::optional<unsigned long> numeric(const std::string& text)
{
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::vector<char> lookupBuffer(int which)
{
    // sysconf returns -1 when there is no fixed limit, and then a fixed 16384-byte buffer is used.
    const long size = ::sysconf(which);
    return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16384);
}

std::string names(capng_type_t which)
{
    // In buffer mode libcap-ng returns allocated text, which is freed here; a null result becomes
    // empty.
    char* text = capng_print_caps_text(CAPNG_PRINT_BUFFER, which);
    std::string result = text ? text : "";
    std::free(text);
    return result;
}

// Capabilities belong to threads: one started before the drop would keep root's.
void checkEveryThread()
{
    // The mask has only the CAP_NET_ADMIN bit set, so any other bit in a thread's effective or
    // permitted set fails the check.
    constexpr std::uint64_t kept = std::uint64_t{1} << CAP_NET_ADMIN;
    std::error_code error;
    // If listing fails, the error_code overload ends the loop instead of throwing, and the check
    // after the loop reports it.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (!line.starts_with("CapEff:") && !line.starts_with("CapPrm:"))
                continue;
            // Skips the 7-character field name and parses the rest as hex; stoull skips the tab
            // before the digits.
            const std::uint64_t held = std::stoull(line.substr(7), nullptr, 16);
            if ((held & ~kept) != 0)
                throw std::runtime_error("thread " + task.path().filename().string() +
                                         " keeps capabilities after the drop (" + line + ")");
        }
    }
    if (error)
        throw std::runtime_error("cannot list this process's threads: " + error.message());
}

} // namespace

Identity identityFor(const PrivilegeDrop& drop)
{
    // Starts from the effective ids so that whatever the drop leaves unnamed stays as it is.
    Identity identity{::geteuid(), ::getegid()};
    if (!drop.user.empty()) {
        std::vector<char> buffer = lookupBuffer(_SC_GETPW_R_SIZE_MAX);
        passwd entry{};
        passwd* found = nullptr;
        // A numeric user is looked up as a uid ("1000" goes to getpwuid_r) and anything else as a
        // name; a found account supplies both the uid and its primary gid, and a given group
        // overrides that gid below.
        const auto uid = numeric(drop.user);
        const int rc = uid ? ::getpwuid_r(static_cast<uid_t>(*uid), &entry, buffer.data(), buffer.size(), &found)
                           : ::getpwnam_r(drop.user.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (found) {
            identity = {entry.pw_uid, entry.pw_gid};
        } else if (uid) {
            // A uid without an account: its group must be given, never guessed.
            if (drop.group.empty())
                throw std::runtime_error("uid " + drop.user + " has no account: give its group too");
            identity.uid = static_cast<uid_t>(*uid);
        } else {
            // A nonzero rc is a lookup error and is appended to the message; a zero rc with
            // nothing found simply means there is no such user.
            throw std::runtime_error("no user " + drop.user +
                                     (rc != 0 ? std::string(": ") + std::strerror(rc) : std::string()));
        }
    }
    if (!drop.group.empty()) {
        // A numeric group is taken as the gid directly without consulting the group database.
        if (const auto gid = numeric(drop.group)) {
            identity.gid = static_cast<gid_t>(*gid);
        } else {
            std::vector<char> buffer = lookupBuffer(_SC_GETGR_R_SIZE_MAX);
            group entry{};
            group* found = nullptr;
            const int rc = ::getgrnam_r(drop.group.c_str(), &entry, buffer.data(), buffer.size(), &found);
            if (!found)
                throw std::runtime_error("no group " + drop.group +
                                         (rc != 0 ? std::string(": ") + std::strerror(rc) : std::string()));
            identity.gid = entry.gr_gid;
        }
    }
    return identity;
}

std::string dropPrivileges(const PrivilegeDrop& drop)
{
    const Identity target = identityFor(drop);
    // Naming any user counts as switching even when the ids match, for example root asking for
    // "root", so the supplementary groups are still dropped.
    const bool switching = target.uid != ::geteuid() || target.gid != ::getegid() || !drop.user.empty();

    capng_clear(CAPNG_SELECT_ALL);
    if (capng_get_caps_process() != 0)
        throw std::runtime_error(std::string("cannot read this process's capabilities: ") + std::strerror(errno));
    // Records CAP_NET_ADMIN from the permitted set and CAP_SETPCAP from the effective set before
    // the working state is rebuilt below.
    const bool netAdmin = capng_have_capability(CAPNG_PERMITTED, CAP_NET_ADMIN) != 0;
    const bool setpcap = capng_have_capability(CAPNG_EFFECTIVE, CAP_SETPCAP) != 0;
    if (switching && (capng_have_capability(CAPNG_EFFECTIVE, CAP_SETUID) == 0 ||
                      capng_have_capability(CAPNG_EFFECTIVE, CAP_SETGID) == 0))
        throw std::runtime_error("switching to another user or group needs root (CAP_SETUID and CAP_SETGID)");

    // Clears the working state so the sets to apply start empty and hold CAP_NET_ADMIN at most.
    capng_clear(CAPNG_SELECT_ALL);
    if (netAdmin)
        capng_update(CAPNG_ADD, static_cast<capng_type_t>(CAPNG_EFFECTIVE | CAPNG_PERMITTED | CAPNG_BOUNDING_SET),
                     CAP_NET_ADMIN);
    // The bounding set first: lowering it takes CAP_SETPCAP, which the next steps give up. Without
    // it (a service started with fewer rights) the service manager has bounded the set already.
    if (setpcap && capng_apply(CAPNG_SELECT_BOUNDS) != 0)
        throw std::runtime_error(std::string("cannot lower the capability bounding set: ") + std::strerror(errno));
    if (switching) {
        // capng_change_id keeps the prepared capabilities across the id change while dropping the
        // supplementary groups and the ambient set.
        const int rc = capng_change_id(static_cast<int>(target.uid), static_cast<int>(target.gid),
                                       static_cast<capng_flags_t>(CAPNG_DROP_SUPP_GRP | CAPNG_CLEAR_AMBIENT));
        if (rc != 0)
            throw std::runtime_error("cannot switch to uid " + std::to_string(target.uid) + ", gid " +
                                     std::to_string(target.gid) + " (libcap-ng " + std::to_string(rc) +
                                     "): " + std::strerror(errno));
    } else if (capng_apply(CAPNG_SELECT_CAPS) != 0) {
        throw std::runtime_error(std::string("cannot drop capabilities: ") + std::strerror(errno));
    }
    // Ambient capabilities would pass to anything run later; none is.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
        throw std::runtime_error(std::string("cannot clear the ambient capabilities: ") + std::strerror(errno));
    // With this flag set, set-id programs and file capabilities cannot raise privileges on any
    // later exec.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        throw std::runtime_error(std::string("cannot set no-new-privileges: ") + std::strerror(errno));

    // Trust what the kernel says, not what was asked.
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    ::getresuid(&ruid, &euid, &suid);
    ::getresgid(&rgid, &egid, &sgid);
    // The real, effective and saved ids must all match the target, so a saved root id cannot be
    // used to switch back.
    if (ruid != target.uid || euid != target.uid || suid != target.uid || rgid != target.gid ||
        egid != target.gid || sgid != target.gid)
        throw std::runtime_error("the switch to uid " + std::to_string(target.uid) + " did not take");
    if (switching && ::getgroups(0, nullptr) != 0)
        throw std::runtime_error("supplementary groups are left after the switch");
    capng_clear(CAPNG_SELECT_ALL);
    if (capng_get_caps_process() != 0)
        throw std::runtime_error(std::string("cannot read this process's capabilities: ") + std::strerror(errno));
    // CAP_NET_ADMIN may remain in the effective and permitted sets only; any capability in the
    // inheritable set or any other capability anywhere throws, and the message lists the whole
    // offending set.
    for (const capng_type_t set : {CAPNG_EFFECTIVE, CAPNG_PERMITTED, CAPNG_INHERITABLE}) {
        for (unsigned cap = 0; cap <= CAP_LAST_CAP; ++cap) {
            const bool held = capng_have_capability(set, cap) != 0;
            if (held && !(cap == CAP_NET_ADMIN && set != CAPNG_INHERITABLE))
                throw std::runtime_error("capabilities are left after the drop: " + names(set));
        }
    }

    // Runs last because capabilities are per thread, and a thread started before the drop keeps
    // root's.
    checkEveryThread();

    std::string line = "running as uid " + std::to_string(target.uid) + ", gid " + std::to_string(target.gid) +
                       (netAdmin ? " with CAP_NET_ADMIN only" : " without capabilities");
    // Without CAP_SETPCAP the bounding set was never applied.
    if (!setpcap)
        line += " (bounding set left to the service manager)";
    return line;
}

} // namespace host
