/*
 * Limits how many lines each log call site may write per time window. charge hashes file and line
 * to a key, finds or claims a slot in a fixed table by linear probing, and answers whether to
 * write plus how many lines were held back since the last write. Once the table is full, all
 * further sites share one overflow slot. RemoteInputScope marks, per thread, code that handles
 * remote input.
 */
#include "ULogBudget.h"

namespace ulog {

namespace {

thread_local int t_remoteInputDepth = 0;

std::uint64_t siteKey(std::u16string_view file, std::uint32_t line) noexcept
{
    // FNV-1a over the file field, then the line.
    std::uint64_t h = 1469598103934665603ull;
    for (char16_t c : file) {
        h ^= static_cast<std::uint64_t>(c);
        h *= 1099511628211ull;
    }
    h ^= line;
    h *= 1099511628211ull;
    return h | 1;  // never 0
}

} // namespace

LineBudget::LineBudget(Clock clock, unsigned linesPerWindow, std::chrono::milliseconds window)
    : m_clock(std::move(clock)), m_linesPerWindow(linesPerWindow), m_window(window)
{
}

std::chrono::steady_clock::time_point LineBudget::now() const
{
    return m_clock ? m_clock() : std::chrono::steady_clock::now();
}

LineBudget::Decision LineBudget::charge(std::u16string_view file, std::uint32_t line) noexcept
{
    const std::uint64_t key = siteKey(file, line);
    std::chrono::steady_clock::time_point at;
    try {
        at = now();
    } catch (...) {
        // If the clock throws, the line is let through, so charge stays noexcept.
        return {true, 0};
    }
    std::lock_guard lock(m_mutex);
    Site* site = &m_overflow;
    for (unsigned probe = 0; probe < kSites; ++probe) {
        Site& candidate = m_sites[(key + probe) % kSites];
        if (!candidate.used) {
            candidate.used = true;
            candidate.key = key;
            candidate.windowStart = at;
            site = &candidate;
            break;
        }
        if (candidate.key == key) {
            site = &candidate;
            break;
        }
    }
    // Example: with 5 lines per window the sixth call in a window is refused and counted; the
    // first call after the window ends is written and reports 1 suppressed.
    if (at - site->windowStart >= m_window) {
        site->windowStart = at;
        site->written = 0;
    }
    if (site->written >= m_linesPerWindow) {
        ++site->suppressed;
        return {false, 0};
    }
    ++site->written;
    Decision decision{true, site->suppressed};
    site->suppressed = 0;
    return decision;
}

void LineBudget::reset() noexcept
{
    std::lock_guard lock(m_mutex);
    for (Site& site : m_sites)
        site = Site{};
    m_overflow = Site{};
}

LineBudget& remoteInputBudget()
{
    static LineBudget budget;
    return budget;
}

RemoteInputScope::RemoteInputScope() noexcept { ++t_remoteInputDepth; }
RemoteInputScope::~RemoteInputScope() { --t_remoteInputDepth; }
bool RemoteInputScope::active() noexcept { return t_remoteInputDepth > 0; }

} // namespace ulog
