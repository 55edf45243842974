#pragma once
// The failure convention of every public operation: run the body, turn whatever it raises into
// an integer result and a log line, and never let an exception escape.
//
//   int UHTTPChannel::Open()
//   {
//       return U_GUARDED(u"UHTTPChannel::Open", -1, [&](int& result) { ...; result = 0; });
//   }
//
// UBreakException ends the body quietly with the result it had reached; UException gives its
// code; a platform exception its HRESULT with the top bit set; anything else -1.

#include "IUErrorLog.h"
#include "UException.h"
#include "platform/PlatformException.h"

#include <cstdint>

namespace ulog {

void logCaughtUException(const char16_t* file, int line, const char16_t* operation) noexcept;
void logCaughtPlatformException(const char16_t* file, int line, const char16_t* operation,
                                const platform::PlatformException& e) noexcept;
void logCaughtUnknown(const char16_t* file, int line, const char16_t* operation) noexcept;

template <class Body>
int runGuarded(const char16_t* file, int line, const char16_t* operation, int initial, Body&& body) noexcept
{
    int result = initial;
    try {
        body(result);
    } catch (const UBreakException&) {
    } catch (const UException& e) {
        result = e.code();
        logCaughtUException(file, line, operation);
    } catch (const platform::PlatformException& e) {
        result = static_cast<int>(static_cast<std::uint32_t>(e.code()) | 0x80000000u);
        logCaughtPlatformException(file, line, operation, e);
    } catch (...) {
        result = -1;
        logCaughtUnknown(file, line, operation);
    }
    return result;
}

// Runs the body; the message of a UException or platform exception it raises is kept in
// message unless an earlier one is kept already (the deepest failure is seen first), and the
// exception goes on. For a caller that must later say why an operation failed.
template <class Body>
void notingFirstFailure(UString& message, Body&& body)
{
    try {
        body();
    } catch (const UBreakException&) {
        throw;
    } catch (const UException& e) {
        if (message.IsEmpty() && e.message())
            message = UString(e.message());
        throw;
    } catch (const platform::PlatformException& e) {
        if (message.IsEmpty())
            message = UString(std::u16string_view(e.message()));
        throw;
    }
}

} // namespace ulog

#define U_GUARDED(operationName, initialResult, body) \
    ::ulog::runGuarded(U_FILE_FIELD, __LINE__, (operationName), (initialResult), body)
