#pragma once
// Readable assertions on UTF-16 text.

#include "UString.h"

#include <ostream>
#include <string>

inline std::string u8(std::u16string_view s) { return UString(s).toUtf8(); }
inline std::string u8(const UString& s) { return s.toUtf8(); }
// A null pointer prints as "(null)" so that a missing text fails an assertion instead of crashing.
inline std::string u8(const char16_t* s) { return s ? UString(s).toUtf8() : std::string("(null)"); }

inline std::u16string u16(std::string_view s) { return std::u16string(UString::fromUtf8(s).view()); }

inline void PrintTo(const UString& s, std::ostream* os) { *os << '"' << s.toUtf8() << '"'; }
