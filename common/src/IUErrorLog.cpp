/*
 * Shared write paths of the error log. The text, hex-dump and level helpers check the current
 * level, format a line and pass it to the sink's WriteLine or WriteLog. The level is read
 * atomically without ordering, so a change made on another thread applies from a later call.
 * writeCallSite formats call-site lines for the log in force. While remote input is being handled,
 * it charges each source location to a budget that can drop repeated lines or summarize them.
 */
#include "IUErrorLog.h"

#include "UFileErrorLog.h"
#include "ULogBudget.h"

int IUErrorLog::WriteText(int priority, const char16_t* text)
{
    if (getLevel() < 1)
        return 0;
    return WriteLine(UFormat(u"%d,,,, %s", priority, text));
}

int IUErrorLog::WriteText(const char16_t* text)
{
    if (getLevel() < 1)
        return 0;
    return WriteLine(UFormat(u"0,,,, %s", text));
}

// Skips the level check, so it still writes when the level would silence WriteText.
int IUErrorLog::WriteTextAlways(const char16_t* text) { return WriteLine(UFormat(u"0,,,, %s", text)); }

int IUErrorLog::DumpHex(int priority, const unsigned char* data, int length)
{
    // A priority above the current level, an empty buffer or a null pointer writes nothing, and
    // the result is 0 in every case.
    if (getLevel() < priority || length == 0 || !data)
        return 0;
    constexpr int kPerLine = 32;
    for (int start = 0; start < length; start += kPerLine) {
        UString line;
        // The last line takes whatever remains: 70 bytes give lines of 32, 32 and 6 bytes.
        const int end = start + kPerLine < length ? start + kPerLine : length;
        for (int i = start; i < end; ++i)
            line.AppendFormat(u" %2X", data[i]);
        line += u'\n';
        WriteLog(priority, u"%s", line);
    }
    return 0;
}

int IUErrorLog::setLevel(int level)
{
    // Zero is stored as 1, so setLevel never leaves the level below the threshold WriteText
    // checks.
    if (level == 0)
        level = 1;
    // exchange returns the previous level, so the notice is written only on a real change, and
    // always at priority 0.
    if (m_level.exchange(level, std::memory_order_relaxed) != level)
        WriteLog(0, u"log level has been changed to %d\n", level);
    return 0;
}

void IUErrorLog::setOption(const char16_t*, const char16_t*) {}

UString IUErrorLog::cutToWriteLog(UString text)
{
    if (text.GetLength() <= kWriteLogChars)
        return text;
    int keep = kWriteLogChars;
    // If the last kept unit is a high surrogate it is dropped too, so the cut never splits a pair
    // and the result is then one unit under the limit.
    if (text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF)
        --keep;
    return text.Left(keep);
}

// Turns any exception from the sink into -1, so noexcept paths can write through it.
int writeLineQuietly(IUErrorLog& log, const UString& line) noexcept
{
    try {
        return log.WriteLine(line);
    } catch (...) {
        return -1;
    }
}

namespace ulog {

void writeCallSite(int priority, const char16_t* file, int line, const char16_t* function,
                   const UString& message) noexcept
{
    IUErrorLog* log = currentErrorLog();
    if (!log)
        return;
    try {
        // While remote input is handled, each file and line pair draws on a shared budget. A
        // refused charge drops the line, and a nonzero suppressed count is reported in one summary
        // line before the message.
        if (RemoteInputScope::active()) {
            const LineBudget::Decision decision =
                remoteInputBudget().charge(file ? file : u"", static_cast<std::uint32_t>(line));
            if (!decision.write)
                return;
            if (decision.suppressed)
                writeLineQuietly(*log, UFormat(u"%d, %s, %d, %s, %u similar lines suppressed\n", priority,
                                               file ? file : u"", line, function ? function : u"",
                                               decision.suppressed));
        }
        // Null file or function names are written as empty fields.
        writeLineQuietly(*log, UFormat(u"%d, %s, %d, %s, %s\n", priority, file ? file : u"", line,
                                       function ? function : u"", message));
    } catch (...) {
        // Out of memory while building the line: drop it.
    }
}

} // namespace ulog
