#pragma once
// The host's log file (--log-file). Created 0600: it names gateways, users and addresses. Each
// line is appended with one write, so lines of several writers do not interleave; a line the file
// system takes only in part is cut back off, so the file never holds half a line. While writes
// fail (a full file system, a size limit) the lines are counted, the first failure of the run is
// reported once through the complaint sink, and each gap is noted in the file once it takes lines
// again.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace host {

class LogFile {
public:
    // Throws std::runtime_error when the file cannot be opened or made.
    LogFile(std::string path, std::function<void(const std::string&)> complain);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    // Appends text and a line end. Not thread-safe: the caller serialises.
    void append(std::string_view text);

private:
    bool writeWhole(const std::string& line);

    std::string m_path;
    std::function<void(const std::string&)> m_complain;
    int m_fd = -1;
    std::size_t m_lost = 0;
    bool m_complained = false;
};

} // namespace host
