#pragma once
// The "file field" of log lines and exceptions: a backslash and the source file's base name
// without its extension ("\UChannelChain"), whatever the build machine's path separator is.

#include <cstddef>
#include <cstdint>

namespace ulog {

template <std::size_t N>
struct FileField {
    char16_t text[N + 1] = {};

    consteval explicit FileField(const char (&path)[N])
    {
        std::size_t begin = 0;
        std::size_t end = N - 1;  // without the terminator
        for (std::size_t i = 0; i + 1 < N; ++i)
            if (path[i] == '/' || path[i] == '\\')
                begin = i + 1;
        for (std::size_t i = end; i > begin; --i)
            if (path[i - 1] == '.') {
                end = i - 1;
                break;
            }
        std::size_t o = 0;
        text[o++] = u'\\';
        for (std::size_t i = begin; i < end; ++i)
            text[o++] = static_cast<char16_t>(static_cast<unsigned char>(path[i]));
        text[o] = 0;
    }
};

} // namespace ulog

// The file field of the current source file, as a static wide string.
#define U_FILE_FIELD                                                                \
    ([]() -> const char16_t* {                                                      \
        static constexpr ::ulog::FileField<sizeof(__FILE__)> field_{__FILE__};     \
        return field_.text;                                                         \
    }())

// Where an exception was raised: file field, qualified function name and line.
struct USrcLoc {
    const char16_t* file;
    const char16_t* function;
    std::uint32_t line;
};

#define U_HERE(functionName) (USrcLoc{U_FILE_FIELD, (functionName), static_cast<std::uint32_t>(__LINE__)})
