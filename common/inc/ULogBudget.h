#pragma once
// Keeps text that a remote peer controls from flooding the log.
//
// Code that handles input from the network (each frame or packet read from the gateway) holds a
// RemoteInputScope while it works. Inside such a scope every log line, the lines exceptions
// write about themselves included, is charged to its call site (source file and line): a site
// writes at most kLinesPerWindow lines per window; the lines beyond are counted, and the first
// line the site writes in a later window is preceded by "<n> similar lines suppressed".
// Outside a scope nothing is limited.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

namespace ulog {

class LineBudget {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr unsigned kLinesPerWindow = 10;
    static constexpr std::chrono::milliseconds kWindow{10000};
    static constexpr unsigned kSites = 64;

    explicit LineBudget(Clock clock = {}, unsigned linesPerWindow = kLinesPerWindow,
                        std::chrono::milliseconds window = kWindow);

    struct Decision {
        bool write = false;
        // Lines of this site dropped since its last written line (only set when write is true).
        std::uint32_t suppressed = 0;
    };
    // Charges one line of the site identified by file and line.
    Decision charge(std::u16string_view file, std::uint32_t line) noexcept;
    // Forgets every site (tests start each case with a full budget).
    void reset() noexcept;

private:
    struct Site {
        std::uint64_t key = 0;
        bool used = false;
        std::chrono::steady_clock::time_point windowStart{};
        std::uint32_t written = 0;
        std::uint32_t suppressed = 0;
    };

    std::chrono::steady_clock::time_point now() const;

    Clock m_clock;
    const unsigned m_linesPerWindow;
    const std::chrono::milliseconds m_window;
    std::mutex m_mutex;
    Site m_sites[kSites];
    Site m_overflow;  // shared by the sites that find the table full
};

// The process-wide budget the log uses for lines inside a RemoteInputScope.
LineBudget& remoteInputBudget();

// Marks the calling thread as working on remote input for the scope's lifetime (nests).
class RemoteInputScope {
public:
    RemoteInputScope() noexcept;
    ~RemoteInputScope();
    RemoteInputScope(const RemoteInputScope&) = delete;
    RemoteInputScope& operator=(const RemoteInputScope&) = delete;

    static bool active() noexcept;
};

} // namespace ulog
