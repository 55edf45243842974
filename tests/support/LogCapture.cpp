/*
 * Reports whether any captured log line contains a substring, scanning under the same mutex that
 * WriteLine uses.
 */
#include "LogCapture.h"

namespace testsupport {

bool CapturingLog::contains(const std::string& text) const
{
    std::lock_guard lock(m_mutex);
    for (const std::string& line : m_lines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}

} // namespace testsupport
