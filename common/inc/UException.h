#pragma once
// The one exception family of the system. Every exception is written to the log when it is made.

#include "USourceLocation.h"
#include "UString.h"

#include <cstdint>
#include <optional>

class UException {
public:
    static constexpr int kWorkBufferChars = 5120;  // a message holds at most 5,119 characters

    // Code -1; message "EXCEPTION - " followed by the formatted text.
    template <class... A>
    explicit UException(ufmt::UFmt<A...> tmpl, const A&... args)
    {
        if (!tmpl.get())
            init(-1, nullptr, UString(u"UException::UException(LPCTSTR lpszMsg, ...) - template parameter is NULL\n"));
        else
            init(-1, nullptr, prefixed(tmpl, args...));
    }

    template <class... A>
    UException(int code, ufmt::UFmt<A...> tmpl, const A&... args)
    {
        if (!tmpl.get())
            init(code, nullptr,
                 UString(u"UException::UException(int a_code, LPCTSTR lpszMsg, ...)  - template parameter is NULL\n"));
        else
            init(code, nullptr, prefixed(tmpl, args...));
    }

    // Located form: the message is the formatted text as it stands (call sites pass
    // "EXCEPTION - %s" and their message).
    template <class... A>
    UException(int code, const USrcLoc& where, ufmt::UFmt<A...> tmpl, const A&... args)
    {
        if (!where.file || !where.function || !tmpl.get()) {
            init(code, nullptr,
                 UString(u"UException::UException(int a_code, LPCTSTR a_lpszFileName, LPCTSTR a_lpszFunctionName, "
                         u"DWORD a_dwLine, LPCTSTR lpszMsg, ...)  - input parameter is invalid"));
        } else {
            init(code, &where, UFormat(tmpl, args...));
        }
    }

    UException(const UException&) = default;
    UException& operator=(const UException&) = default;
    virtual ~UException() = default;

    int code() const noexcept { return m_code; }
    std::uint32_t line() const noexcept { return m_line; }
    // Null when not set.
    const char16_t* message() const noexcept { return m_message ? m_message->c_str() : nullptr; }
    const char16_t* fileName() const noexcept { return m_fileName ? m_fileName->c_str() : nullptr; }
    const char16_t* functionName() const noexcept { return m_functionName ? m_functionName->c_str() : nullptr; }

    // Replaces the whole exception by a plain message with code -1 (used by catch-all handlers).
    void setPlain(const char16_t* text);

protected:
    struct BreakTag {};
    explicit UException(BreakTag) noexcept {}

private:
    template <class... A>
    static UString prefixed(ufmt::UFmt<A...> tmpl, const A&... args)
    {
        UString text(u"EXCEPTION - ");
        text.AppendFormat(tmpl, args...);
        return text;
    }
    void init(int code, const USrcLoc* where, UString message);
    void log() const;

    std::optional<UString> m_message;
    std::optional<UString> m_fileName;
    std::optional<UString> m_functionName;
    std::uint32_t m_line = 0;
    int m_code = -1;
};

// Leaves an operation early without an error; never logged.
class UBreakException : public UException {
public:
    UBreakException() noexcept : UException(BreakTag{}) {}
};

// Raises UException with code -1 from the current source location:
//   U_RAISE(u"UXBuf::copyBufToTail()", u"EXCEPTION - %s, %d", u"invalid size", length);
#define U_RAISE(functionName, ...) throw ::UException(-1, U_HERE(functionName), __VA_ARGS__)
#define U_RAISE_CODE(code, functionName, ...) throw ::UException((code), U_HERE(functionName), __VA_ARGS__)
