#pragma once
// The common layer's names for the one UTF-8 <-> UTF-16 codec (platform/TextUtf.h).

#include "platform/TextUtf.h"

inline std::u16string utf8ToUtf16(std::string_view in) { return platform::text::toUtf16(in); }
inline std::string utf16ToUtf8(std::u16string_view in) { return platform::text::toUtf8(in); }
inline std::size_t utf8Length(std::u16string_view in) { return platform::text::utf8Length(in); }
