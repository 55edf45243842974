#pragma once
// Text conversions, parsers and range-tested narrowing.

#include "UString.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Wide text to the system multibyte code page (UTF-8). With len at least the size needed
// (terminator included) converts and returns 0; otherwise stores an empty string into dst (when
// given) and returns the size needed. Null dst with len 0 asks for the size. -1 on bad arguments.
int StringToMultiByte(const char16_t* src, char* dst, int len);

// Multibyte (UTF-8) to UString; len 0 means up to the terminator.
UString createString(const char* src, int len = 0);

// The text "unknown": the component has no module path of its own.
UString SGetModuleFileName();

// Owns the UTF-8 form of a wide string.
class UUTF8String {
public:
    explicit UUTF8String(const char16_t* wide);
    explicit UUTF8String(const UString& wide) : UUTF8String(wide.c_str()) {}
    const char* c_str() const noexcept { return m_bytes.c_str(); }
    int length() const noexcept { return static_cast<int>(m_bytes.size()); }
    const std::string& str() const noexcept { return m_bytes; }

private:
    std::string m_bytes;
};

// True when the trimmed text (at most 64 characters) is made of decimal digits and minus signs.
bool isNumber(const char16_t* s);
inline bool isNumber(const UString& s) { return isNumber(s.c_str()); }
// The trimmed text as a signed 32-bit decimal; def when it is not a well-formed number in range.
int toInt(const char16_t* s, int def);
inline int toInt(const UString& s, int def) { return toInt(s.c_str(), def); }
// The trimmed text as an unsigned 64-bit decimal; 0 when it is not a well-formed number in range.
std::uint64_t toUINT64(const char16_t* s);
inline std::uint64_t toUINT64(const UString& s) { return toUINT64(s.c_str()); }
// "true"/"false" in any letter case; def (and a log line) otherwise.
int toBool(const char16_t* s, int def);
inline int toBool(const UString& s, int def) { return toBool(s.c_str(), def); }

// The one reading of a number held as text in a property: optional blanks, an optional sign, one or
// more decimal digits, optional blanks and nothing else, within [min, max]. Anything else (no digits,
// text after them, a value outside the range) is a bad value: nothing.
std::optional<std::int64_t> parseInteger(std::u16string_view text, std::int64_t min, std::int64_t max);

std::uint16_t UINT32ToUINT16(std::uint32_t v);
std::uint16_t IntToUSHORT(int v);
std::uint8_t IntToBYTE(int v);

// Raises "pointer is NULL" for a null pointer.
template <class T>
T* check_new(T* p);

// Milliseconds between two readings of the 32-bit tick counter, across one wrap-around.
inline std::uint32_t elapsedTicks(std::uint32_t start, std::uint32_t now) noexcept
{
    return now - start;  // unsigned arithmetic is modulo 2^32
}

// left = src, right = empty; then, at the first (fromRight false) or last occurrence of the
// separator, left = the text before and right = the text after, both trimmed. The position, or -1.
int split(const UString& src, UString& left, UString& right, char16_t separator, bool fromRight);

#include "UException.h"

[[noreturn]] void raiseNullPointer();

template <class T>
T* check_new(T* p)
{
    if (!p)
        raiseNullPointer();
    return p;
}
