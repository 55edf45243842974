#include "SleepWatch.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <stdexcept>

namespace host {

namespace {

std::string failure(const char* what, int negativeErrno) { return std::string(what) + ": " + std::strerror(-negativeErrno); }

} // namespace

SleepWatch::SleepWatch(const std::optional<std::string>& address)
{
    int r = 0;
    if (!address) {
        r = sd_bus_open_system(&m_bus);
    } else {
        r = sd_bus_new(&m_bus);
        if (r >= 0)
            r = sd_bus_set_address(m_bus, address->c_str());
        if (r >= 0)
            r = sd_bus_set_bus_client(m_bus, 1);
        if (r >= 0)
            r = sd_bus_start(m_bus);
    }
    // A bus that does not answer must not hold the tunnel's start.
    if (r >= 0)
        r = sd_bus_set_method_call_timeout(m_bus, 2000000);
    if (r >= 0) {
        auto heard = [](sd_bus_message* message, void* self, sd_bus_error*) -> int {
            int sleeping = 0;
            if (sd_bus_message_read(message, "b", &sleeping) >= 0)
                static_cast<SleepWatch*>(self)->m_heard.push_back(sleeping != 0);
            return 0;
        };
        r = sd_bus_match_signal(m_bus, &m_slot, "org.freedesktop.login1", "/org/freedesktop/login1",
                                "org.freedesktop.login1.Manager", "PrepareForSleep", heard, this);
    }
    if (r < 0) {
        const std::string why = failure("logind's sleep signal cannot be heard", r);
        sd_bus_flush_close_unref(m_bus);
        m_bus = nullptr;
        throw std::runtime_error(why);
    }
}

SleepWatch::~SleepWatch()
{
    sd_bus_slot_unref(m_slot);
    sd_bus_flush_close_unref(m_bus);
}

int SleepWatch::fd() const { return sd_bus_get_fd(m_bus); }

std::vector<bool> SleepWatch::take()
{
    // Each call handles one message; 0 means nothing more is queued. A broken connection stops it
    // (and the clock jump still tells of a sleep).
    int r = 0;
    while ((r = sd_bus_process(m_bus, nullptr)) > 0) {
    }
    if (r < 0)
        m_broken = true;
    std::vector<bool> out;
    out.swap(m_heard);
    return out;
}

} // namespace host
