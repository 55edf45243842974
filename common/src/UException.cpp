/*
 * Fills in an exception's stored state and logs it as soon as it is initialised. Source names
 * longer than 1000 units are dropped. The message is cut to fit the work buffer without splitting
 * a surrogate pair. Logging goes through the process error log and uses the same remote-input
 * budget as other call-site lines.
 */
#include "UException.h"

#include "IUErrorLog.h"
#include "ULogBudget.h"

namespace {

constexpr int kMaxNameChars = 1000;

UString cutToWorkBuffer(UString text)
{
    constexpr int maxChars = UException::kWorkBufferChars - 1;
    if (text.GetLength() <= maxChars)
        return text;
    int keep = maxChars;
    // Never leave half of a surrogate pair at the end.
    if (text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF)
        --keep;
    return text.Left(keep);
}

std::optional<UString> storedName(const char16_t* name)
{
    // A null or overlong name is stored as absent and later printed as an empty field.
    if (!name)
        return std::nullopt;
    const UString s(name);
    if (s.GetLength() > kMaxNameChars)
        return std::nullopt;
    return s;
}

} // namespace

void UException::init(int code, const USrcLoc* where, UString message)
{
    m_code = code;
    if (where) {
        m_fileName = storedName(where->file);
        m_functionName = storedName(where->function);
        m_line = where->line;
    }
    m_message = cutToWorkBuffer(std::move(message));
    // init always logs, so each raised exception produces one line unless the budget drops it.
    log();
}

void UException::log() const
{
    IUErrorLog* errorLog = g_pErrorLog.load(std::memory_order_acquire);
    if (!errorLog)
        return;
    if (ulog::RemoteInputScope::active()) {
        // Raised while handling a frame from the peer: charged to the raising site.
        const auto decision =
            ulog::remoteInputBudget().charge(m_fileName ? m_fileName->view() : std::u16string_view(), m_line);
        if (!decision.write)
            return;
        if (decision.suppressed)
            writeLineQuietly(*errorLog, UFormat(u"1, %s, %d, %s, %u similar lines suppressed\n",
                                                m_fileName ? fileName() : u"", m_line,
                                                m_functionName ? functionName() : u"", decision.suppressed));
    }
    UString line;
    // When any location is known, the line carries the file, line, function and the code in hex.
    // Otherwise it carries only the message.
    if (m_fileName || m_functionName || m_line != 0)
        line.Format(u"1, %s, %d, %s, (0x%x) %s\n", fileName(), m_line, functionName(), m_code, message());
    else
        line.Format(u"1,,,, %s\n", message());
    writeLineQuietly(*errorLog, line);
}

void UException::setPlain(const char16_t* text)
{
    // Clears the location and sets the code to -1 without logging, so a later log() writes the
    // plain form.
    m_fileName.reset();
    m_functionName.reset();
    m_line = 0;
    m_message = UString(text);
    m_code = -1;
}
