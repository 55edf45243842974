#pragma once
// Hears logind say that the machine goes to sleep and wakes up (PrepareForSleep on the system
// bus), so the tunnel's loop can probe its link at once after a resume instead of finding it dead
// a liveness limit later.
//
// Contract:
// - The constructor connects and subscribes; it throws std::runtime_error when there is no bus
//   (a container, a machine without logind's bus): the caller then falls back to noticing the
//   jump of CLOCK_BOOTTIME against CLOCK_MONOTONIC that a sleep leaves.
// - fd() is watched for readability by the loop; take() processes what arrived and returns the
//   signals in order (true: going to sleep, false: resumed). It never blocks.

#include <optional>
#include <string>
#include <vector>

struct sd_bus;
struct sd_bus_slot;

namespace host {

class SleepWatch {
public:
    // address: a D-Bus address; none: the system bus.
    explicit SleepWatch(const std::optional<std::string>& address = std::nullopt);
    ~SleepWatch();
    SleepWatch(const SleepWatch&) = delete;
    SleepWatch& operator=(const SleepWatch&) = delete;

    int fd() const;
    std::vector<bool> take();
    // The connection failed: nothing more will come, and fd() is to be watched no more.
    bool broken() const { return m_broken; }

private:
    sd_bus* m_bus = nullptr;
    sd_bus_slot* m_slot = nullptr;
    std::vector<bool> m_heard;
    bool m_broken = false;
};

} // namespace host
