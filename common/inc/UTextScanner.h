#pragma once
// Reads texts laid out like scanf patterns ("%3d.%3d", "%4x:", a trailing "%9s") over a bounded
// view. Nothing is stored beyond the caller's fields and no value is ever cut short.

#include <cstddef>
#include <cstdint>
#include <string_view>

class UTextScanner {
public:
    explicit UTextScanner(std::u16string_view text) noexcept : m_text(text) {}

    // "%Nd" (N from 1 to 9): skips leading blanks, then an optional sign when allowed (it counts
    // against the width, as in scanf) and at most width decimal digits. False when no digit follows.
    bool readDecimal(int width, bool allowSign, int& out) noexcept;
    // "%Nx" (N from 1 to 8) without sign or "0x" prefix: skips leading blanks, then at most width
    // hexadecimal digits. False when no digit follows.
    bool readHex(int width, std::uint32_t& out) noexcept;
    // A literal character of the pattern: it must stand next; no blank is skipped before it.
    bool literal(char16_t c) noexcept;
    // True when a trailing "%Ns" would convert nothing: only blanks remain.
    bool onlyBlanksLeft() const noexcept;

private:
    void skipBlanks() noexcept;

    std::u16string_view m_text;
    std::size_t m_pos = 0;
};
