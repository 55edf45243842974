#pragma once
// One tunnel of the NetworkManager service: the host core (the plug-in, the Linux channel with
// its network handed over, TunnelSession's loop with reconnects and liveness) on a thread of its
// own. What NetworkManager must hear is posted to the GLib main context; nothing here blocks it
// except stop(), which waits (bounded) for the goodbye and the logout.

#include "NmIpConfig.h"
#include "Profile.h"
#include "SecretPrompter.h"
#include "TunnelSession.h"

#include <glib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace nm {

struct TunnelEvents {
    // All called on the main context's thread.
    std::function<void(const IpPlan& plan)> network;
    std::function<void()> up;
    // The run ended by itself (not through stop()): the first connect failed, or the tunnel was
    // lost for good.
    std::function<void(const host::SessionResult& result)> ended;
    // A progress line; from any thread.
    std::function<void(const std::string& line)> log;
};

struct TunnelSettings {
    host::Profile profile;
    std::string pluginLibrary;
    // Also the plug-in's diagnostic lines.
    bool debug = false;
    unsigned reconnectAttempts = 0;
};

class NmTunnel {
public:
    NmTunnel(GMainContext* context, TunnelSettings settings, std::shared_ptr<SecretPrompter> prompter,
             TunnelEvents events);
    // Stops as stop() does.
    ~NmTunnel();
    NmTunnel(const NmTunnel&) = delete;
    NmTunnel& operator=(const NmTunnel&) = delete;

    // The orderly goodbye (Terminate, logout), waited for; events the thread posted but that have
    // not run yet are dropped. Safe more than once.
    void stop();

private:
    void run();
    void post(std::function<void()> work);

    GMainContext* m_context;
    TunnelSettings m_settings;
    std::shared_ptr<SecretPrompter> m_prompter;
    TunnelEvents m_events;

    // Shared with the posted work: false once stop() has begun.
    std::shared_ptr<std::atomic<bool>> m_live = std::make_shared<std::atomic<bool>>(true);
    std::mutex m_mutex;
    host::TunnelSession* m_session = nullptr;
    bool m_stopping = false;
    std::thread m_thread;
};

// The outer connection's peer address, shown form; empty when it has none.
std::string peerAddressOf(int fd);

} // namespace nm
