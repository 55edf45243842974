/*
 * Logs a caught exception against its call site at level 1, doing no work when that level is
 * disabled; each function is noexcept, so nothing may escape to the caller.
 */
#include "UGuard.h"

namespace ulog {

void logCaughtUException(const char16_t* file, int line, const char16_t* operation) noexcept
{
    if (enabled(1))
        writeCallSite(1, file, line, operation, UString(u"EXCEPTION caught"));
}

void logCaughtPlatformException(const char16_t* file, int line, const char16_t* operation,
                                const platform::PlatformException& e) noexcept
{
    if (!enabled(1))
        return;
    // Any exception from formatting or writing is swallowed here, because one leaving a noexcept
    // function would end the program.
    try {
        const auto code = static_cast<std::int64_t>(e.code());
        writeCallSite(1, file, line, operation, UFormat(u"EXCEPTION, 0x%I64x, %s", code, e.message()));
    } catch (...) {
    }
}

void logCaughtUnknown(const char16_t* file, int line, const char16_t* operation) noexcept
{
    if (enabled(1))
        writeCallSite(1, file, line, operation, UString(u"EXCEPTION"));
}

} // namespace ulog
