/*
 * Parses a profile line by line into a Profile: "key = value" lines, "#" comments, blank lines,
 * and a "configuration <<WORD" block that runs up to a line holding only WORD. Reader keeps the
 * file path both for error messages and for resolving relative paths. Each single-valued key
 * records the line where it first appeared so that a repeat can be rejected, while "server" may
 * repeat and accumulates in order. Every error throws ProfileError carrying file:line and the
 * reason, and a profile without any server is rejected once the input ends.
 */
#include "Profile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>

namespace host {

namespace {

// Shown in the unknown-key error, so it must list the same keys that read() accepts.
constexpr std::string_view kKnownKeys =
    "server, ca-file, user, request-timeout, silence-timeout, allow-other-family, kill-switch, configuration";

// Longest request limit a profile may set, in seconds.
constexpr std::uint32_t kMaxTimeoutSeconds = 3600;

// Trims spaces and tabs only; an all-blank text gives an empty view.
std::string_view trim(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Accepts only a non-empty word of ASCII letters, digits, "-" or "_", so a marker such as "END"
// can be matched exactly.
bool isMarker(std::string_view text)
{
    if (text.empty())
        return false;
    for (const char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'
                        || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

class Reader {
public:
    explicit Reader(const std::filesystem::path& file) : m_file(file) {}

    [[noreturn]] void fail(std::size_t line, const std::string& what) const
    {
        throw ProfileError(m_file.string() + ":" + std::to_string(line) + ": " + what);
    }

    Profile read(std::istream& in)
    {
        Profile profile;
        // Holds the line where each single-use key was first seen and stays empty until then;
        // "configuration" shares one slot between its block form and its "=" form, so giving both
        // fails.
        std::optional<std::size_t> caFileLine, userLine, configurationLine, requestLine, silenceLine, allowLine,
            killSwitchLine;
        std::string raw;
        std::size_t number = 0;
        while (std::getline(in, raw)) {
            ++number;
            stripCarriageReturn(raw);
            const std::string_view line = trim(raw);
            if (line.empty() || line.front() == '#')
                continue;

            const auto heredoc = line.find("<<");
            const auto equals = line.find('=');
            // A "<<" before any "=" picks the block form: "configuration <<END" opens a block,
            // while "user = a<<b" is a plain value because "=" comes first.
            if (heredoc != std::string_view::npos && (equals == std::string_view::npos || heredoc < equals)) {
                const std::string key(trim(line.substr(0, heredoc)));
                if (key != "configuration")
                    fail(number, "only 'configuration' takes a block ('" + key + " <<...')");
                const std::string_view marker = trim(line.substr(heredoc + 2));
                if (!isMarker(marker))
                    fail(number, "a block needs a closing word after '<<' (letters, digits, '-' or '_')");
                once(configurationLine, number, key);
                // readBlock advances number past the block, so line numbers in later errors stay
                // right.
                profile.customConfiguration = readBlock(in, number, marker);
                continue;
            }
            if (equals == std::string_view::npos)
                fail(number, "expected 'key = value' or 'configuration <<END'");

            const std::string key(trim(line.substr(0, equals)));
            const std::string value(trim(line.substr(equals + 1)));
            if (key.empty())
                fail(number, "a line starts with '=' but names no key");
            if (key != "server" && key != "ca-file" && key != "user" && key != "configuration"
                && key != "request-timeout" && key != "silence-timeout" && key != "allow-other-family"
                && key != "kill-switch")
                fail(number, "unknown key '" + key + "' (known: " + std::string(kKnownKeys) + ")");
            // Only "configuration" may be empty, and "configuration =" sets empty text.
            if (value.empty() && key != "configuration")
                fail(number, "'" + key + "' needs a value");

            if (key == "server") {
                // Spaces, tabs and commas are rejected so that each gateway takes its own line.
                if (value.find_first_of(" \t,") != std::string::npos)
                    fail(number, "'server' names one gateway; give each on a line of its own");
                profile.servers.push_back(value);
            } else if (key == "ca-file") {
                once(caFileLine, number, key);
                profile.caFile = resolve(value);
            } else if (key == "allow-other-family") {
                once(allowLine, number, key);
                if (value != "yes" && value != "no")
                    fail(number, "'allow-other-family' is 'yes' or 'no', not '" + value + "'");
                profile.allowOtherFamily = value == "yes";
            } else if (key == "kill-switch") {
                once(killSwitchLine, number, key);
                if (value != "yes" && value != "no")
                    fail(number, "'kill-switch' is 'yes' or 'no', not '" + value + "'");
                profile.killSwitch = value == "yes";
            } else if (key == "user") {
                once(userLine, number, key);
                profile.user = value;
            } else if (key == "request-timeout") {
                once(requestLine, number, key);
                profile.requestTimeoutSeconds = seconds(number, key, value);
            } else if (key == "silence-timeout") {
                once(silenceLine, number, key);
                profile.silenceTimeoutSeconds = seconds(number, key, value);
            } else {
                once(configurationLine, number, key);
                profile.customConfiguration = value;
            }
        }
        // End of file ends the loop normally; only bad() signals a read error.
        if (in.bad())
            throw ProfileError(m_file.string() + ": cannot read the profile: " + std::strerror(errno));
        if (profile.servers.empty())
            throw ProfileError(m_file.string() + ": no 'server' line: a profile names at least one gateway");
        return profile;
    }

private:
    static void stripCarriageReturn(std::string& line)
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
    }

    void once(std::optional<std::size_t>& seen, std::size_t number, const std::string& key) const
    {
        if (seen)
            fail(number, "'" + key + "' is given twice (first on line " + std::to_string(*seen) + ")");
        seen = number;
    }

    std::uint32_t seconds(std::size_t number, const std::string& key, const std::string& value) const
    {
        std::uint32_t n = 0;
        // At most four digits keeps stoul far from overflow: "90" and "0090" give 90, while "0",
        // "3601", "+5" and "1.5" fail.
        const bool digits = value.size() <= 4 && value.find_first_not_of("0123456789") == std::string::npos;
        if (digits)
            n = static_cast<std::uint32_t>(std::stoul(value));
        if (!digits || n < 1 || n > kMaxTimeoutSeconds)
            fail(number, "'" + key + "' takes whole seconds from 1 to " + std::to_string(kMaxTimeoutSeconds) + ", not '"
                             + value + "'");
        return n;
    }

    // The lines up to the closing word, exactly as written (only line endings become "\n").
    std::string readBlock(std::istream& in, std::size_t& number, std::string_view marker) const
    {
        const std::size_t opened = number;
        std::string text, raw;
        bool first = true;
        // Lines are joined with "\n" and no trailing newline, so "a", "b", "END" gives "a\nb".
        // Inner lines keep their leading spaces, while the closing line may be indented.
        while (std::getline(in, raw)) {
            ++number;
            stripCarriageReturn(raw);
            if (trim(raw) == marker)
                return text;
            if (!first)
                text += '\n';
            text += raw;
            first = false;
        }
        // Reaching the end of input without the marker is reported at the line that opened the
        // block.
        fail(opened, "the block opened here has no closing '" + std::string(marker) + "' line");
    }

    // A relative path is taken from the profile's folder, so a profile and its CA file can move
    // together.
    std::string resolve(const std::string& path) const
    {
        const std::filesystem::path p(path);
        if (p.is_absolute())
            return path;
        // For example, "certs/ca.pem" in /etc/orvvpn/work.conf gives /etc/orvvpn/certs/ca.pem,
        // with any "../" folded.
        return (m_file.parent_path() / p).lexically_normal().string();
    }

    std::filesystem::path m_file;
};

} // namespace

Profile loadProfile(const std::filesystem::path& file)
{
    std::ifstream in(file);
    if (!in)
        throw ProfileError(file.string() + ": cannot open the profile: " + std::strerror(errno));
    return Reader(file).read(in);
}

} // namespace host
