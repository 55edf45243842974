#pragma once
// Process and thread identity, and the millisecond tick counter.

#include <chrono>
#include <cstdint>

namespace platform {

std::uint32_t currentProcessId() noexcept;
std::uint32_t currentThreadId() noexcept;

// Milliseconds of the steady clock, truncated to 32 bits (wraps after about 49.7 days).
inline std::uint32_t tickCount32() noexcept
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<std::uint32_t>(ms.count());
}

} // namespace platform
