/*
 * Appends newline-ended lines to a file that is opened once in append mode. writeWhole retries
 * short and interrupted writes, and append builds each line and hands it to writeWhole. When
 * writes fail, append counts the lost lines in m_lost and calls the complaint sink at most once
 * for each object. Once a write goes through again, append first writes a note giving that count,
 * then the line.
 */
#include "LogFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace host {

LogFile::LogFile(std::string path, std::function<void(const std::string&)> complain)
    : m_path(std::move(path)), m_complain(std::move(complain))
{
    // O_APPEND moves each write to the current end of the file; the 0600 mode only applies when
    // O_CREAT makes a new file.
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (m_fd < 0)
        throw std::runtime_error("cannot open the log file " + m_path + ": " + std::strerror(errno));
}

LogFile::~LogFile() { ::close(m_fd); }

bool LogFile::writeWhole(const std::string& line)
{
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(m_fd, line.data() + written, line.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 leaves errno unset, so EIO is reported for that case.
        const int error = n < 0 ? errno : EIO;
        if (written > 0) {
            // The part that went in is taken back off the end: what a full disk cuts is no line.
            const off_t end = ::lseek(m_fd, 0, SEEK_CUR);
            // With O_APPEND the offset after the last write is the file's end; e.g. end 1000 with
            // 40 bytes of this line written truncates the file to 960.
            if (end >= static_cast<off_t>(written) && ::ftruncate(m_fd, end - static_cast<off_t>(written)) != 0) {
                // Nothing better to do: the next line starts after the cut one.
            }
        }
        errno = error;
        return false;
    }
    return true;
}

void LogFile::append(std::string_view text)
{
    if (m_lost > 0) {
        const std::string gap = "(" + std::to_string(m_lost) + " lines are missing here: the log could not be written)\n";
        if (!writeWhole(gap)) {
            ++m_lost;
            return;
        }
        m_lost = 0;
    }
    std::string line(text);
    line += '\n';
    if (writeWhole(line))
        return;
    const int error = errno;
    ++m_lost;
    if (!m_complained && m_complain) {
        m_complained = true;
        m_complain("cannot write the log file " + m_path + ": " + std::strerror(error) +
                   "; its lines are lost until it can be written again");
    }
}

} // namespace host
