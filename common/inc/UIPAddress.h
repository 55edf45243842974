#pragma once
// Free functions shared by the IP address types: dotted IPv4 text, the eight-group IPv6 text and
// the prefix length of a 16-byte mask.

#include "UString.h"

#include <array>
#include <cstdint>
#include <string_view>

// 16 bytes in network order: each 16-bit group high byte first.
using UIPv6Bytes = std::array<std::uint8_t, 16>;

// Reads "%3d.%3d.%3d.%3d" followed by nothing but blanks, each number 0 to 255 without a sign
// (blanks before a number are skipped). Returns the value with the first number in the most
// significant byte and sets ok; on failure (also null or empty text) returns 0, ok untouched.
std::uint32_t parseIPv4(std::u16string_view text, bool& ok);
std::uint32_t parseIPv4(const char16_t* text, bool& ok);

// "%d.%d.%d.%d" from the most significant byte down.
UString ipv4ToString(std::uint32_t value);

// Eight groups of four lower-case hexadecimal digits separated by colons.
UString ipv6ToString(const UIPv6Bytes& bytes);

// The prefix length of a 16-byte mask. False, with a priority-1 log line, for a null argument, a
// byte that is not a run of leading one bits, or a one bit after the first zero bit; length is
// then left untouched.
bool mask2plen(const UIPv6Bytes* mask, int* length);
