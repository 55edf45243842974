#pragma once
// A connect keeps only what it needs once its plug-in is loaded and its run is registered:
// CAP_NET_ADMIN, which the TUN device, the routes and rules, the outer sockets' firewall mark,
// nftables and systemd-resolved's per-link DNS all ask for. Everything else of root's goes, and
// on request the process becomes an unprivileged user that keeps that one capability.

#include <string>
#include <sys/types.h>

namespace host {

struct PrivilegeDrop {
    // A user name or a numeric uid to switch to; empty: the user stays.
    std::string user;
    // A group name or a numeric gid; empty: the user's primary group, or the group stays.
    std::string group;
};

struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The user and group the drop switches to (the current ones where it names none). Throws
// std::runtime_error for an unknown user or group.
Identity identityFor(const PrivilegeDrop& drop);

// Switches to drop's user and group without supplementary groups and leaves CAP_NET_ADMIN (when
// held) as the only capability in the effective, permitted and, where it can be lowered, bounding
// sets; the inheritable and ambient sets are emptied and no exec can gain privileges again.
// Checks the result and returns a line for the log. Throws std::runtime_error when any step fails
// or a switch is asked without the right to switch.
std::string dropPrivileges(const PrivilegeDrop& drop);

} // namespace host
