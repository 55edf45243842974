#pragma once
// Shared pieces of the fuzz programs: a property check that fails loudly, a log sink that formats
// every line (so that text from the input goes through the formatter) and throws it away, and the
// ways input bytes become text.

#include "IUErrorLog.h"
#include "UString.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzsupport {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] inline void fail(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "%s:%d: property violated: %s\n", file, line, what);
    std::abort();
}

// Every line at the highest level is built, none is kept.
class DiscardingLog : public IUErrorLog {
public:
    DiscardingLog() { m_level.store(95); }
    int Open(const char16_t*, const char16_t*) override { return 0; }
    int Close() override { return 0; }
    int WriteLogBytes(const char16_t*, const void*, int) override { return 0; }
    int WriteLogByte(const void*, int) override { return 0; }
    int WriteLine(const UString& line) override { return line.GetLength(); }
    const char16_t* getFileName() override { return nullptr; }
};

// Installs the discarding log once per process.
inline void installDiscardingLog()
{
    static DiscardingLog log;
    g_pErrorLog.store(&log);
}

// Each byte one character (0 to 255): keeps seed files readable as plain text.
inline UString latin1(const std::uint8_t* data, std::size_t size)
{
    std::u16string text(size, u'\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char16_t>(data[i]);
    return UString(std::u16string_view(text));
}
inline UString latin1(std::string_view bytes)
{
    return latin1(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Pairs of bytes as UTF-16 code units, low byte first (any code unit, lone surrogates included).
inline UString utf16(const std::uint8_t* data, std::size_t size)
{
    std::u16string text(size / 2, u'\0');
    for (std::size_t i = 0; i < size / 2; ++i)
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    return UString(std::u16string_view(text));
}

// Splits the input at its first occurrence of separator: head before it, tail after it (the
// whole input is the tail when there is none).
inline void split(std::string_view input, char separator, std::string_view& head, std::string_view& tail)
{
    const std::size_t at = input.find(separator);
    if (at == std::string_view::npos) {
        head = {};
        tail = input;
    } else {
        head = input.substr(0, at);
        tail = input.substr(at + 1);
    }
}

} // namespace fuzzsupport

#define FUZZ_CHECK(condition)                                                  \
    do {                                                                       \
        if (!(condition))                                                      \
            ::fuzzsupport::fail(#condition, __FILE__, __LINE__);               \
    } while (0)
