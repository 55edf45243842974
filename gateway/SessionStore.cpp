/*
 * Keeps the gateway's one-use tickets and its sessions in maps keyed by random hex values, with
 * expiry measured on an injected millisecond clock. Expired entries go lazily: issue, create,
 * liveSessions and save sweep both maps, find drops an expired session it hits, and redeem checks
 * the one ticket it takes out. save and load carry expiry across a restart as wall-clock time.
 */
#include "SessionStore.h"

#include <openssl/rand.h>
#include <pugixml.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace orvgw {

// steady_clock never goes backwards, so expiry measured on it is not moved by changes of the
// system time.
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
    // The length mismatch is recorded up front because the shorter text is padded with zeros: "ab"
    // against "ab\0" matches in every round and fails only on this flag.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

SessionStore::SessionStore(std::uint64_t sessionLifetimeMs, MilliClock clock, MilliClock wallClock)
    : m_lifetime(sessionLifetimeMs), m_clock(std::move(clock)), m_wallClock(std::move(wallClock))
{
    if (!m_wallClock)
        m_wallClock = [] {
            return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::system_clock::now().time_since_epoch())
                                                  .count());
        };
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
    // The ticket is erased before kind and expiry are checked, so any redeem attempt with the
    // value uses it up.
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
    // std::map keeps the returned reference valid until this session is erased, by revoke, find or
    // a sweep.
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

void SessionStore::save(const std::string& path)
{
    sweep();
    const std::uint64_t now = m_clock();
    const std::uint64_t wall = m_wallClock();
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("sessions");
    for (const auto& [id, s] : m_sessions) {
        pugi::xml_node n = root.append_child("session");
        n.append_attribute("id") = s.id.c_str();
        n.append_attribute("user") = s.user.c_str();
        n.append_attribute("resource") = s.resource.c_str();
        // Steady time left is carried onto the wall clock: with now 5000, expiresAt 65000 and wall
        // 1000000 the file says 1060000. The sweep above leaves only expiresAt > now, so the
        // subtraction cannot wrap.
        n.append_attribute("expires") = static_cast<unsigned long long>(wall + (s.expiresAt - now));
    }
    // Session ids are secrets: the file is the owner's alone, and it is replaced in one step.
    const std::string temporary = path + ".part";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // fchmod sets 0600 even when the .part file already existed with wider rights, which open's
    // mode would not change.
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot write " + temporary);
    }
    struct Writer : pugi::xml_writer {
        int fd;
        bool ok = true;
        void write(const void* data, std::size_t size) override
        {
            const char* p = static_cast<const char*>(data);
            while (ok && size > 0) {
                const ssize_t n = ::write(fd, p, size);
                // A write of zero or an error stops the loop and marks the whole save as failed;
                // short writes continue from where they stopped.
                ok = n > 0;
                p += n > 0 ? n : 0;
                size -= n > 0 ? static_cast<std::size_t>(n) : 0;
            }
        }
    } writer;
    writer.fd = fd;
    doc.save(writer, "  ");
    // fsync before rename makes the new content durable before it replaces the old file.
    const bool synced = ::fsync(fd) == 0;
    if (::close(fd) != 0 || !writer.ok || !synced || std::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw std::runtime_error("cannot write " + path);
    }
}

std::size_t SessionStore::load(const std::string& path)
{
    pugi::xml_document doc;
    const pugi::xml_parse_result parsed = doc.load_file(path.c_str());
    if (parsed.status == pugi::status_file_not_found)
        return 0;  // nothing saved yet
    if (!parsed)
        throw std::runtime_error("cannot read " + path + ": " + parsed.description());
    const std::uint64_t now = m_clock();
    const std::uint64_t wall = m_wallClock();
    std::size_t loaded = 0;
    for (const pugi::xml_node n : doc.child("sessions").children("session")) {
        const std::uint64_t expires = n.attribute("expires").as_ullong();
        Session s;
        s.id = n.attribute("id").value();
        s.user = n.attribute("user").value();
        s.resource = n.attribute("resource").value();
        // Entries whose id is not 32 lower-case hex digits, or that expired by the wall clock
        // while the gateway was down, are skipped.
        if (s.id.size() != 32 || s.id.find_first_not_of("0123456789abcdef") != std::string::npos || expires <= wall)
            continue;
        // Remaining wall time goes back onto the steady clock, capped at the current lifetime:
        // with expires 1060000, wall 1030000 and a lifetime of 20000, the session gets now + 20000
        // rather than now + 30000.
        s.expiresAt = now + std::min<std::uint64_t>(expires - wall, m_lifetime);
        m_sessions[s.id] = s;
        ++loaded;
    }
    return loaded;
}

void SessionStore::sweep()
{
    const std::uint64_t now = m_clock();
    std::erase_if(m_tickets, [now](const auto& t) { return now >= t.second.expiresAt; });
    std::erase_if(m_sessions, [now](const auto& s) { return now >= s.second.expiresAt; });
}

} // namespace orvgw
