#pragma once
// Host names of the gateway and the addresses they had.
//
// While a full tunnel reconnects, the routes and DNS settings of the dead tunnel stay in place, so
// a name lookup often cannot reach any resolver then. resolve() looks the name up every time (the
// network may have changed since the last connect), remembers the last answer that succeeded for
// each host, and gives that answer back when a lookup fails or takes longer than the caller's
// limit; the result says so, for the caller's messages. An address literal is returned as it is
// and never looked up or remembered. The memory is small (the most recently used hosts) and,
// through processWide(), shared by every connection of the process. A lookup runs on a thread of
// its own: getaddrinfo() cannot be interrupted, so an abandoned one finishes in the background and
// still updates the memory when it succeeds.

#include "platform/Cancellation.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Turns a host name (UTF-8) into the numeric addresses to try, in order. Throws
// PlatformException (HR_HOST_NOT_FOUND) when there are none. It may run after the caller gave up
// waiting, so it must not refer to the caller's state.
using NameLookup = std::function<std::vector<std::string>(const std::string& host)>;

// The system resolver (getaddrinfo), both address families, duplicates removed.
std::vector<std::string> resolveWithGetAddrInfo(const std::string& host);

// True for an IPv4 or IPv6 address literal (an IPv6 one may carry a scope, never brackets).
bool isAddressLiteral(const std::string& host);

struct ResolvedName {
    std::vector<std::string> addresses;
    // Empty when the addresses are a fresh answer (or the host is a literal); otherwise why the
    // lookup failed, the addresses being the last answer it gave earlier.
    std::string lookupFailure;

    bool remembered() const { return !lookupFailure.empty(); }
};

class GatewayNames {
public:
    static constexpr std::size_t kHostsKept = 16;
    // How long a lookup is waited for when an earlier answer is at hand: a resolver behind the
    // dead tunnel times out only after many seconds, and every reconnect would wait for it.
    static constexpr std::chrono::milliseconds kRememberedPatience{5000};

    explicit GatewayNames(NameLookup lookup = resolveWithGetAddrInfo,
                          std::chrono::milliseconds rememberedPatience = kRememberedPatience);

    // The instance every connection of the process uses by default.
    static std::shared_ptr<GatewayNames> processWide();

    // The addresses for host. limit bounds the wait for the lookup (zero: no bound; with an answer
    // remembered for host, the wait is at most the remembered patience). Throws the
    // lookup's PlatformException (or HR_HOST_NOT_FOUND when it took too long) when nothing is
    // remembered for host, and HR_OPERATION_ABORTED when cancelled.
    ResolvedName resolve(const std::string& host, std::chrono::milliseconds limit,
                         Cancellation* cancellation = nullptr);

private:
    struct Memory;
    const NameLookup m_lookup;
    const std::chrono::milliseconds m_rememberedPatience;
    const std::shared_ptr<Memory> m_memory;
};

} // namespace platform
