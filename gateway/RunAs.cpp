/*
 * Looks up the target user and group, then gives up root in the order the kernel needs:
 * supplementary groups and group ids first while still privileged, then the user ids, then the
 * capability sets, and finally a check that root cannot be taken back.
 */
#include "RunAs.h"

#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace orvgw {

namespace {

std::runtime_error failure(const std::string& what)
{
    return std::runtime_error("dropping privileges: " + what + ": " + std::strerror(errno));
}

void setCapabilities(std::uint32_t mask)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    // Only the first 32-bit word is set, so the mask can hold only capabilities numbered below 32,
    // such as CAP_NET_ADMIN; inheritable stays empty.
    data[0].effective = data[0].permitted = mask;
    if (::syscall(SYS_capset, &header, data) != 0)
        throw failure("capset");
}

} // namespace

void dropPrivileges(const std::string& user, const std::string& group, bool keepNetAdmin)
{
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (!user.empty()) {
        errno = 0;
        const passwd* pw = ::getpwnam(user.c_str());
        if (pw == nullptr)
            throw std::runtime_error("dropping privileges: no user \"" + user + "\"");
        uid = pw->pw_uid;
        // The user's primary group is the default, replaced below when a group name is given.
        gid = pw->pw_gid;
    }
    if (!group.empty()) {
        errno = 0;
        const struct group* gr = ::getgrnam(group.c_str());
        if (gr == nullptr)
            throw std::runtime_error("dropping privileges: no group \"" + group + "\"");
        gid = gr->gr_gid;
    }
    // Group changes must come before setresuid, since after it the process may no longer have the
    // privilege to change groups.
    if (::setgroups(0, nullptr) != 0)
        throw failure("setgroups");
    if (::setresgid(gid, gid, gid) != 0)
        throw failure("setgid");
    if (keepNetAdmin && ::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0)
        throw failure("keep capabilities");
    if (::setresuid(uid, uid, uid) != 0)
        throw failure("setuid");
    // Without KEEPCAPS a change away from uid 0 clears every capability; with it, all but one go.
    setCapabilities(keepNetAdmin ? (1u << CAP_NET_ADMIN) : 0u);
    if (keepNetAdmin)
        ::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
    // No way back: a process that could regain root did not drop it.
    if (uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0))
        throw std::runtime_error("dropping privileges: root could be regained");
}

} // namespace orvgw
