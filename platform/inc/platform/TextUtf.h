#pragma once
// The one UTF-8 <-> UTF-16 codec, for every layer: texts at the edges of the system (files,
// sockets, HTTP bodies, libraries, certificate names, printed descriptions).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// The value of a hexadecimal digit, or -1 for any other character.
constexpr int hexDigitValue(char32_t c) noexcept
{
    if (c >= U'0' && c <= U'9')
        return static_cast<int>(c - U'0');
    if (c >= U'a' && c <= U'f')
        return static_cast<int>(c - U'a') + 10;
    if (c >= U'A' && c <= U'F')
        return static_cast<int>(c - U'A') + 10;
    return -1;
}

// Malformed input never fails: an invalid sequence (all the bytes that belonged to it) or a lone
// surrogate becomes one U+FFFD.
std::u16string toUtf16(std::string_view in);
// nullopt when in is not well-formed UTF-8 (for data that must be text exactly as stored).
std::optional<std::u16string> toUtf16Strict(std::string_view in);
std::string toUtf8(std::u16string_view in);
// Bytes needed for the UTF-8 form of in, without the terminator.
std::size_t utf8Length(std::u16string_view in);

} // namespace platform::text
