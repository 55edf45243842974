/*
 * Resolves gateway host names on a detached thread per lookup and waits for it with a time limit
 * and optional cancellation. When the lookup fails or is too slow, it falls back on a small
 * least-recently-used memory of earlier successful answers. Pending carries one result from the
 * lookup thread to the waiting caller. Memory is shared by the instance and every lookup thread,
 * and records each success even after the caller stopped waiting. Address literals bypass the
 * thread, the cancellation check and the memory.
 */
#include "GatewayNames.h"

#include "PlatformErrors.h"

#include "platform/ErrorCodes.h"
#include "platform/PlatformException.h"
#include "platform/TextUtf.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <netdb.h>
#include <optional>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <utility>

namespace platform {

namespace {

[[noreturn]] void fail(HResult code, const std::string& message)
{
    throw PlatformException(code, text::toUtf16(message));
}

// Whole seconds print in seconds, anything else in milliseconds: 5000 gives "5 s", 1500 gives
// "1500 ms".
std::string secondsText(std::chrono::milliseconds limit)
{
    const auto ms = limit.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// One lookup, shared by the caller and the thread that runs it: whichever lets go last frees it.
struct Pending {
    std::mutex mutex;
    std::condition_variable changed;
    // Set under the mutex only after addresses and failure are written, so the caller reads those
    // two fields only once done is true.
    bool done = false;
    std::vector<std::string> addresses;
    std::optional<PlatformException> failure;
};

} // namespace

std::vector<std::string> resolveWithGetAddrInfo(const std::string& host)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // No AI_ADDRCONFIG: it hides ::1 on hosts whose only IPv6 address is loopback, and an address
    // of an unusable family fails fast anyway.
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        // EAI_SYSTEM means the real reason is in errno; gai_strerror would only report a generic
        // system error.
        const std::string why = rc == EAI_SYSTEM ? systemErrorText(errno) : ::gai_strerror(rc);
        fail(HR_HOST_NOT_FOUND, hostNotFound().text + ": " + host + " (" + why + ")");
    }
    std::vector<std::string> addresses;
    for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        char text[NI_MAXHOST];
        // An entry that cannot be printed numerically is skipped, and a repeated address keeps
        // only its first position, so the resolver's order is preserved.
        if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
            addresses.emplace_back(text);
    }
    ::freeaddrinfo(list);
    // If every entry was skipped, the host counts as not found rather than returning an empty
    // list.
    if (addresses.empty())
        fail(HR_HOST_NOT_FOUND, hostNotFound().text + ": " + host + " (no usable address)");
    return addresses;
}

bool isAddressLiteral(const std::string& host)
{
    // An empty host is not a literal, so resolve() passes it on to the lookup.
    if (host.empty())
        return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST; // never asks a resolver
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0)
        return false;
    ::freeaddrinfo(list);
    return true;
}

struct GatewayNames::Memory {
    struct Entry {
        std::string host;
        std::vector<std::string> addresses;
        // A stamp taken from clock; a larger value means more recently used, and the smallest is
        // the one overwritten.
        std::uint64_t used = 0;
    };
    std::mutex mutex;
    std::vector<Entry> entries;
    std::uint64_t clock = 0;

    void remember(const std::string& host, const std::vector<std::string>& addresses)
    {
        std::lock_guard lock(mutex);
        auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.host == host; });
        if (it == entries.end()) {
            // Below kHostsKept a new entry is appended; once 16 are held, the least recently used
            // is overwritten, so the memory never grows past 16 hosts.
            if (entries.size() < kHostsKept) {
                it = entries.emplace(entries.end());
            } else {
                it = std::min_element(entries.begin(), entries.end(),
                                      [](const Entry& a, const Entry& b) { return a.used < b.used; });
            }
            it->host = host;
        }
        it->addresses = addresses;
        it->used = ++clock;
    }

    std::optional<std::vector<std::string>> recall(const std::string& host)
    {
        std::lock_guard lock(mutex);
        auto it = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.host == host; });
        if (it == entries.end())
            return std::nullopt;
        // A recall also counts as use, so a host that is consulted often survives eviction.
        it->used = ++clock;
        return it->addresses;
    }
};

// An empty NameLookup falls back to getaddrinfo, so passing {} still gives a working resolver.
GatewayNames::GatewayNames(NameLookup lookup, std::chrono::milliseconds rememberedPatience)
    : m_lookup(lookup ? std::move(lookup) : resolveWithGetAddrInfo), m_rememberedPatience(rememberedPatience),
      m_memory(std::make_shared<Memory>())
{
}

std::shared_ptr<GatewayNames> GatewayNames::processWide()
{
    // Never destroyed: a lookup left running at exit still refers to its memory.
    static const auto* instance = new std::shared_ptr<GatewayNames>(std::make_shared<GatewayNames>());
    return *instance;
}

ResolvedName GatewayNames::resolve(const std::string& host, std::chrono::milliseconds limit,
                                   Cancellation* cancellation)
{
    // A literal is returned without a lookup, without checking cancellation and without being
    // remembered.
    if (isAddressLiteral(host))
        return {{host}, {}};
    if (cancellation && cancellation->cancelled())
        fail(HR_OPERATION_ABORTED, "name resolution of " + host + " was cancelled");

    // With a remembered answer, the wait is capped at the patience: with the default 5 s, a limit
    // of 0 (unbounded) or 30 s becomes 5 s, while 2 s stays 2 s.
    if (m_memory->recall(host) && (limit.count() == 0 || limit > m_rememberedPatience))
        limit = m_rememberedPatience;

    auto pending = std::make_shared<Pending>();
    try {
        // The thread holds its own copies of pending, lookup, memory and host, never this or the
        // caller's state, so it can outlive both the call and the GatewayNames.
        std::thread([pending, lookup = m_lookup, memory = m_memory, host] {
            std::vector<std::string> addresses;
            std::optional<PlatformException> failure;
            try {
                addresses = lookup(host);
                if (addresses.empty())
                    failure.emplace(HR_HOST_NOT_FOUND, text::toUtf16(hostNotFound().text + ": " + host));
            } catch (const PlatformException& e) {
                failure.emplace(e);
            } catch (const std::exception& e) {
                failure.emplace(E_FAIL_HR, text::toUtf16("name resolution of " + host + " failed: " + e.what()));
            } catch (...) {
                failure.emplace(E_FAIL_HR, text::toUtf16("name resolution of " + host + " failed"));
            }
            if (!failure)
                memory->remember(host, addresses);
            std::lock_guard lock(pending->mutex);
            pending->addresses = std::move(addresses);
            pending->failure = std::move(failure);
            pending->done = true;
            pending->changed.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        // std::thread throws system_error when no thread can be started; that is reported as
        // E_FAIL_HR.
        fail(E_FAIL_HR, std::string("cannot start the name resolution: ") + e.what());
    }

    Cancellation::Registration registration;
    if (cancellation)
        registration = cancellation->onCancel([pending] {
            { std::lock_guard lock(pending->mutex); }
            pending->changed.notify_all();
        });
    std::optional<PlatformException> failure;
    {
        std::unique_lock lock(pending->mutex);
        const auto ended = [&] { return pending->done || (cancellation && cancellation->cancelled()); };
        if (limit.count() > 0)
            pending->changed.wait_for(lock, limit, ended);
        else
            pending->changed.wait(lock, ended);
        // Cancellation wins only while the lookup is unfinished; a result that arrived in time is
        // used even if cancel also fired.
        if (!pending->done && cancellation && cancellation->cancelled())
            fail(HR_OPERATION_ABORTED, "name resolution of " + host + " was cancelled");
        if (pending->done && !pending->failure)
            return {std::move(pending->addresses), {}};
        if (pending->done)
            failure = pending->failure;
    }
    registration.reset();
    // Not done here means the wait timed out; the message names the effective limit, e.g. "no
    // answer within 5 s".
    if (!failure)
        failure.emplace(HR_HOST_NOT_FOUND, text::toUtf16(hostNotFound().text + ": " + host + " (no answer within " +
                                                         secondsText(limit) + ")"));
    // A failure and a timeout both fall back on memory, which may hold an answer stored by an
    // earlier, abandoned lookup. The failure text rides along, so remembered() is true.
    if (auto remembered = m_memory->recall(host))
        return {std::move(*remembered), text::toUtf8(failure->message())};
    // With nothing remembered, the caller gets the lookup's own exception or the timeout one.
    throw PlatformException(*failure);
}

} // namespace platform
