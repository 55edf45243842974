#pragma once
// The keyed signature of the gateway logon: Base64 of HMAC-MD5 over the text in the multibyte
// code page (UTF-8), under a process-wide 64-byte key.
//
// The key is a setting: a built-in default until the caller installs the configured value. It is
// secret: never log or print it.

#include "UString.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::size_t kSignatureKeyBytes = 64;

// Installs the process-wide key. Safe to call while other threads sign.
void setSignatureKey(std::span<const std::uint8_t, kSignatureKeyBytes> key);
// Goes back to the built-in default key.
void resetSignatureKey();

// HMAC (RFC 2104) with MD5 and a 64-byte block, for a key of any length: a longer key is hashed
// first, a shorter one is filled with zeros. A key of exactly 64 bytes is used unchanged.
std::array<std::uint8_t, 16> hmacMD5(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// The signature under the process-wide key.
UString sign(const UString& text);
// The signature under the given key.
UString sign(const UString& text, std::span<const std::uint8_t, kSignatureKeyBytes> key);
