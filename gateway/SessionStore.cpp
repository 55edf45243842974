#include "SessionStore.h"

#include <openssl/rand.h>

#include <chrono>
#include <stdexcept>

namespace orvgw {

MilliClock steadyMilliClock()
{
    return [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    };
}

std::string randomHex(std::size_t bytes)
{
    std::string raw(bytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
        throw std::runtime_error("no random bytes");
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool constantTimeEqual(const std::string& a, const std::string& b)
{
    // Walks the longer text whole, so the time tells at most the lengths.
    const std::size_t n = std::max(a.size(), b.size());
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

std::string SessionStore::issue(Kind kind, const std::string& subject)
{
    sweep();
    std::string value = randomHex(16);
    m_tickets[value] = Ticket{kind, subject, m_clock() + kTicketLifetimeMs};
    return value;
}

std::optional<std::string> SessionStore::redeem(Kind kind, const std::string& value)
{
    const auto it = m_tickets.find(value);
    if (it == m_tickets.end())
        return std::nullopt;
    const Ticket ticket = it->second;
    m_tickets.erase(it);
    if (ticket.kind != kind || m_clock() >= ticket.expiresAt)
        return std::nullopt;
    return ticket.subject;
}

const Session& SessionStore::create(const std::string& user)
{
    sweep();
    Session s;
    s.id = randomHex(16);
    s.user = user;
    s.expiresAt = m_clock() + m_lifetime;
    return m_sessions[s.id] = s;
}

Session* SessionStore::find(const std::string& id)
{
    const auto it = m_sessions.find(id);
    if (it == m_sessions.end())
        return nullptr;
    if (m_clock() >= it->second.expiresAt) {
        m_sessions.erase(it);
        return nullptr;
    }
    return &it->second;
}

bool SessionStore::revoke(const std::string& id) { return m_sessions.erase(id) > 0; }

std::size_t SessionStore::liveSessions()
{
    sweep();
    return m_sessions.size();
}

void SessionStore::sweep()
{
    const std::uint64_t now = m_clock();
    std::erase_if(m_tickets, [now](const auto& t) { return now >= t.second.expiresAt; });
    std::erase_if(m_sessions, [now](const auto& s) { return now >= s.second.expiresAt; });
}

} // namespace orvgw
