#pragma once
// Captures the lines written to the log in force, for tests that assert on log output.

#include "IUErrorLog.h"

#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class CapturingLog : public IUErrorLog {
public:
    explicit CapturingLog(int level = 95) { m_level.store(level); }
    int Open(const char16_t*, const char16_t*) override { return 0; }
    int Close() override { return 0; }
    int WriteLogBytes(const char16_t*, const void*, int) override { return 0; }
    int WriteLogByte(const void*, int) override { return 0; }
    int WriteLine(const UString& line) override
    {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(line.toUtf8());
        return line.GetLength();
    }
    const char16_t* getFileName() override { return nullptr; }

    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // True when some line contains text.
    bool contains(const std::string& text) const;
    void clear()
    {
        std::lock_guard lock(m_mutex);
        m_lines.clear();
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// Installs a CapturingLog as g_pErrorLog for the scope's lifetime.
class ScopedLogCapture {
public:
    explicit ScopedLogCapture(int level = 95) : m_log(level), m_previous(g_pErrorLog.exchange(&m_log)) {}
    ~ScopedLogCapture() { g_pErrorLog.store(m_previous); }
    CapturingLog& log() { return m_log; }
    bool contains(const std::string& text) const { return m_log.contains(text); }
    std::vector<std::string> lines() const { return m_log.lines(); }

private:
    CapturingLog m_log;
    IUErrorLog* m_previous;
};

} // namespace testsupport
