#pragma once
// The platform layer's one failure type: an HRESULT-style 32-bit code and a message.

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace platform {

using HResult = std::int32_t;

// HRESULT_FROM_WIN32 of a Win32/Winsock error code.
constexpr HResult hresultFromWin32(std::uint32_t win32)
{
    return win32 == 0 ? 0 : static_cast<HResult>((win32 & 0xFFFFu) | 0x80070000u);
}

constexpr HResult E_FAIL_HR = static_cast<HResult>(0x80004005u);

class PlatformException : public std::exception {
public:
    PlatformException(HResult code, std::u16string message, std::u16string cause = {})
        : m_code(code), m_message(std::move(message)), m_cause(std::move(cause))
    {
    }

    HResult code() const noexcept { return m_code; }
    const std::u16string& message() const noexcept { return m_message; }
    // What went wrong underneath, when the message is a general one ("Failed to establish VPN
    // connection"); empty when the message says it all.
    const std::u16string& cause() const noexcept { return m_cause; }
    const char* what() const noexcept override { return "platform::PlatformException"; }

private:
    HResult m_code;
    std::u16string m_message;
    std::u16string m_cause;
};

} // namespace platform
