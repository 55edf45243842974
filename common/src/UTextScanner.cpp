/*
 * Reads numbers and single characters from m_text, advancing m_pos past what it consumed. Each
 * number read skips leading blanks and reads at most width characters. A failed read leaves m_pos
 * where the blanks ended.
 */
#include "UTextScanner.h"

#include "UString.h"
#include "platform/TextUtf.h"

#include <algorithm>

void UTextScanner::skipBlanks() noexcept
{
    while (m_pos < m_text.size() && isWideSpace(m_text[m_pos]))
        ++m_pos;
}

bool UTextScanner::readDecimal(int width, bool allowSign, int& out) noexcept
{
    if (width < 1 || width > 9)
        return false;
    skipBlanks();
    std::size_t i = m_pos;
    // The sign counts toward width: with width 3, "-1234" reads -12.
    const std::size_t end = std::min(m_text.size(), m_pos + static_cast<std::size_t>(width));
    bool negative = false;
    if (allowSign && i < end && (m_text[i] == u'+' || m_text[i] == u'-')) {
        negative = m_text[i] == u'-';
        ++i;
    }
    const std::size_t firstDigit = i;
    std::int64_t value = 0;
    for (; i < end && m_text[i] >= u'0' && m_text[i] <= u'9'; ++i)
        value = value * 10 + (m_text[i] - u'0');
    // A sign with no digit after it fails, and m_pos stays before the sign.
    if (i == firstDigit)
        return false;
    m_pos = i;
    out = static_cast<int>(negative ? -value : value);  // at most 9 digits: always in range
    return true;
}

bool UTextScanner::readHex(int width, std::uint32_t& out) noexcept
{
    // Eight hex digits at most always fit 32 bits. No sign is accepted.
    if (width < 1 || width > 8)
        return false;
    skipBlanks();
    std::size_t i = m_pos;
    const std::size_t end = std::min(m_text.size(), m_pos + static_cast<std::size_t>(width));
    std::uint32_t value = 0;
    // hexDigitValue gives a negative value for a character that is not a hex digit, which ends the
    // loop.
    for (int d; i < end && (d = platform::text::hexDigitValue(m_text[i])) >= 0; ++i)
        value = value << 4 | static_cast<std::uint32_t>(d);
    if (i == m_pos)
        return false;
    m_pos = i;
    out = value;
    return true;
}

bool UTextScanner::literal(char16_t c) noexcept
{
    // Does not skip blanks, so the character must be at the current position.
    if (m_pos >= m_text.size() || m_text[m_pos] != c)
        return false;
    ++m_pos;
    return true;
}

bool UTextScanner::onlyBlanksLeft() const noexcept
{
    for (std::size_t i = m_pos; i < m_text.size(); ++i)
        if (!isWideSpace(m_text[i]))
            return false;
    return true;
}
