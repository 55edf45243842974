#pragma once
// UTF-8 <-> UTF-16 at the edges of the system (files, sockets, HTTP bodies, libraries).
// Malformed input never fails: an invalid sequence or a lone surrogate becomes U+FFFD.

#include <string>
#include <string_view>

std::u16string utf8ToUtf16(std::string_view in);
std::string utf16ToUtf8(std::u16string_view in);

// Bytes needed for the UTF-8 form of in, without the terminator.
std::size_t utf8Length(std::u16string_view in);
