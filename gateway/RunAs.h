#pragma once
// Running as an unprivileged user once the listening sockets and the TUN device exist.

#include <string>

namespace orvgw {

// Switches to the user (its primary group unless group is given) and/or the group, with no
// supplementary groups. keepNetAdmin keeps CAP_NET_ADMIN alone, for what must still be undone at
// the end (the forwarding switches); otherwise no capability is left. Throws std::runtime_error
// with the reason; the process must not go on as root when it was asked not to.
void dropPrivileges(const std::string& user, const std::string& group, bool keepNetAdmin);

} // namespace orvgw
