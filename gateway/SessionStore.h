#pragma once
// Logon state of the gateway: one-use pre-logon tokens and tickets, and sessions that expire
// and can be revoked. Time comes from an injectable clock (milliseconds).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace orvgw {

using MilliClock = std::function<std::uint64_t()>;
MilliClock steadyMilliClock();

// Random lower-case hex of 2*bytes digits from the system's CSPRNG.
std::string randomHex(std::size_t bytes);
// Equal texts, in time that depends only on the lengths.
bool constantTimeEqual(const std::string& a, const std::string& b);

struct Session {
    std::string id;
    std::string user;
    std::string resource;  // the resource whose parameters were last fetched; empty for none
    std::uint64_t expiresAt = 0;
};

class SessionStore {
public:
    enum class Kind { Token, ClientData, Logon };
    static constexpr std::uint64_t kTicketLifetimeMs = 120000;

    // wallClock: milliseconds since the epoch, for the saved expiry; empty: the system clock.
    SessionStore(std::uint64_t sessionLifetimeMs, MilliClock clock, MilliClock wallClock = {});

    // A one-use value of the kind, bound to subject (a user name for Logon tickets).
    std::string issue(Kind kind, const std::string& subject = {});
    // The subject when value was issued as kind and has not expired; it is used up either way.
    std::optional<std::string> redeem(Kind kind, const std::string& value);

    const Session& create(const std::string& user);
    // The live session of that id, or null (an expired one is dropped).
    Session* find(const std::string& id);
    bool revoke(const std::string& id);
    std::size_t liveSessions();
    void setLifetime(std::uint64_t ms) { m_lifetime = ms; }

    // The live sessions to a file (private to the owner, replaced whole) and back, so that they
    // outlive a restart. Expiry is kept as wall-clock time. load adds what is still alive and
    // returns how many; both throw std::runtime_error when the file cannot be used.
    void save(const std::string& path);
    std::size_t load(const std::string& path);

private:
    struct Ticket {
        Kind kind;
        std::string subject;
        std::uint64_t expiresAt;
    };
    void sweep();

    std::uint64_t m_lifetime;
    MilliClock m_clock;
    MilliClock m_wallClock;
    std::map<std::string, Ticket> m_tickets;
    std::map<std::string, Session> m_sessions;
};

} // namespace orvgw
