#pragma once
// The diagnostic log interface, the log in force (g_pErrorLog) and the call-site macros.
//
// Priorities: 1 errors and caught exceptions, 2 warnings and failed steps, 48 tracing, 0 always.
// A line of priority P is produced only while the level is at least P.

#include "USourceLocation.h"
#include "UString.h"

#include <atomic>

class IUErrorLog {
public:
    static constexpr int kWriteLogChars = 5120;  // WriteLog cuts its text here

    virtual ~IUErrorLog() = default;

    virtual int Open(const char16_t* fileName, const char16_t* mode) = 0;
    virtual int Close() = 0;

    // Formats and writes when priority <= level; priority 0 is written whatever the level.
    template <class... A>
    int WriteLog(int priority, ufmt::UFmt<A...> tmpl, const A&... args)
    {
        if (priority > getLevel())
            return 0;
        if (!tmpl.get())
            return dispatch(priority, UString(u"IUErrorLog::WriteLog(int a_iPriority, LPCTSTR lpszMsg, ...) - template is NULL\n"));
        return dispatch(priority, cutToWriteLog(UFormat(tmpl, args...)));
    }

    // Formats and writes whatever the level.
    template <class... A>
    int WriteLog(ufmt::UFmt<A...> tmpl, const A&... args)
    {
        if (!tmpl.get())
            return WriteTextAlways(u"IUErrorLog::WriteLog(LPCTSTR lpszMsg, ...) - template is NULL\n");
        return WriteTextAlways(cutToWriteLog(UFormat(tmpl, args...)).c_str());
    }

    virtual int WriteText(int priority, const char16_t* text);
    virtual int WriteText(const char16_t* text);
    virtual int WriteTextAlways(const char16_t* text);
    virtual int WriteLogBytes(const char16_t* text, const void* data, int length) = 0;
    virtual int WriteLogByte(const void* data, int length) = 0;
    // Lines of up to 32 bytes, each " %2X"; returns 0.
    virtual int DumpHex(int priority, const unsigned char* data, int length);
    // The sink: writes one finished line; the number of characters written, or -1.
    virtual int WriteLine(const UString& line) = 0;
    virtual const char16_t* getFileName() = 0;
    virtual int getLevel() { return m_level.load(std::memory_order_relaxed); }
    // 0 is stored as 1; a change is noted in the log. Returns 0.
    virtual int setLevel(int level);
    virtual void setOption(const char16_t* name, const char16_t* value);

protected:
    std::atomic<int> m_level{1};

private:
    static UString cutToWriteLog(UString text);
    int dispatch(int priority, const UString& text)
    {
        return priority == 0 ? WriteTextAlways(text.c_str()) : WriteText(priority, text.c_str());
    }
};

// The log in force. Starts at the process's file log; a connection switches it to the channel log.
extern std::atomic<IUErrorLog*> g_pErrorLog;

inline IUErrorLog* currentErrorLog() noexcept { return g_pErrorLog.load(std::memory_order_acquire); }

// Hands a finished line to the sink, dropping it if the sink fails: a log line that cannot be
// written must never change what the caller does (it may be running in a destructor).
int writeLineQuietly(IUErrorLog& log, const UString& line) noexcept;

namespace ulog {

// Builds "P, <file>, <line>, <function>, <message>\n" and writes it to the log in force.
void writeCallSite(int priority, const char16_t* file, int line, const char16_t* function,
                   const UString& message) noexcept;

inline bool enabled(int priority) noexcept
{
    IUErrorLog* log = currentErrorLog();
    return log && log->getLevel() >= priority;
}

} // namespace ulog

// Call-site log line. The message template and its arguments are formatted only when the level
// admits the line:  ULOG(2, u"UChannelChain::BuildChannels", u"Argument Port is 0");
#define ULOG(priority, functionName, ...)                                                             \
    do {                                                                                              \
        if (::ulog::enabled(priority))                                                                \
            ::ulog::writeCallSite((priority), U_FILE_FIELD, __LINE__, (functionName), UFormat(__VA_ARGS__)); \
    } while (0)
