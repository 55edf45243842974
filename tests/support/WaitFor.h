#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// Waits for something another thread or process does, polling until the deadline; true when it
// happened. Tests wait on conditions, never for a fixed time.
template <class Condition>
bool waitFor(Condition&& condition, std::chrono::milliseconds limit = std::chrono::seconds(10),
             std::chrono::milliseconds step = std::chrono::milliseconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return condition();
        std::this_thread::sleep_for(step);
    }
    return true;
}

} // namespace testsupport
