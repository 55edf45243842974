/*
 * Runs one tunnel on a worker thread that the constructor starts. run() claims a run slot for the
 * profile, removes kill-switch tables left by dead runs, loads the plug-in, builds the Linux
 * channel and blocks in TunnelSession::run until the session ends. Results reach the GLib main
 * context only through post(). Posted work checks the shared m_live flag, so once stop() has
 * finished, queued events do nothing. stop() and run() meet under m_mutex: either run() sees
 * m_stopping before registering its session and returns, or stop() finds the session in m_session
 * and stops it.
 */
#include "NmTunnel.h"

#include "ConnectCommand.h"
#include "KillSwitch.h"
#include "PlugInHost.h"
#include "RunRegistry.h"

#include "platform/TextUtf.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <sys/socket.h>

namespace nm {

std::string peerAddressOf(int fd)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    // A negative descriptor or a failed getpeername gives an empty string, as does a family other
    // than IPv4 or IPv6, because the buffer stays zeroed.
    if (fd < 0 || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
    else if (peer.ss_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr;
        // An IPv4 peer reached over an IPv6 socket is still an IPv4 gateway.
        if (IN6_IS_ADDR_V4MAPPED(&a))
            ::inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &a, text, sizeof text);
    }
    return text;
}

NmTunnel::NmTunnel(GMainContext* context, TunnelSettings settings, std::shared_ptr<SecretPrompter> prompter,
                   TunnelEvents events)
    : m_context(context), m_settings(std::move(settings)), m_prompter(std::move(prompter)),
      m_events(std::move(events))
{
    // The thread starts in the body, after every member it reads has been initialised.
    m_thread = std::thread([this] { run(); });
}

NmTunnel::~NmTunnel() { stop(); }

void NmTunnel::post(std::function<void()> work)
{
    struct Posted {
        std::shared_ptr<std::atomic<bool>> live;
        std::function<void()> work;
    };
    // Each Posted keeps its own reference to the flag, so the check still works after the tunnel
    // is gone. The destroy notify deletes Posted whether or not the work ran.
    auto* posted = new Posted{m_live, std::move(work)};
    g_main_context_invoke_full(
        m_context, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* p = static_cast<Posted*>(data);
            if (p->live->load())
                p->work();
            return G_SOURCE_REMOVE;
        },
        posted, [](gpointer data) { delete static_cast<Posted*>(data); });
}

void NmTunnel::stop()
{
    {
        std::lock_guard lock(m_mutex);
        // m_session is only set and cleared under this lock, so the pointer is valid for as long
        // as the call lasts.
        m_stopping = true;
        if (m_session)
            m_session->stop();
    }
    // The join happens outside the lock, because run() takes m_mutex before it returns.
    if (m_thread.joinable())
        m_thread.join();
    // This is set false only after the join, so every event the thread posted, up to its last, is
    // dropped if it has not run yet.
    m_live->store(false);
}

void NmTunnel::run()
{
    const host::Profile& profile = m_settings.profile;
    host::SessionResult result;
    auto log = m_events.log;
    try {
        // One run per profile on the machine, whichever program runs it: two would share the
        // saved session, and one's logout would end the other's tunnel.
        const std::uint64_t channelId = host::channelIdOf(profile.servers, profile.customConfiguration);
        host::RunRegistry registered(host::RunRegistry::defaultDirectory(), channelId);
        const host::PolicySlot slot{registered.slot()};
        // The outer connections carry the run's mark, which the kill switch lets through. The
        // plug-in reads it when it is loaded, just below; NetworkManager's routes do not look at it.
        ::setenv("ORVVPN_FWMARK", slot.markText().c_str(), 1);
        // A killed run's kill switch goes before the connect: it would drop this run's name lookups.
        try {
            // A failure here is logged and the connect goes on.
            for (const std::string& table : host::KillSwitch::removeLeftovers(registered.otherSlotsAlive()))
                if (log)
                    log("removed the kill switch (nftables table " + table + ") an earlier run left behind");
        } catch (const std::exception& e) {
            if (log)
                log(e.what());
        }
        host::PlugInHost plugIn(m_settings.pluginLibrary);
        platform::VpnChannelConfiguration configuration;
        for (const std::string& server : profile.servers)
            configuration.ServerHostNameList.emplace_back(platform::text::toUtf16(server));
        configuration.CustomField = platform::text::toUtf16(profile.customConfiguration);
        const bool debug = m_settings.debug;
        auto channel = std::make_shared<host::LinuxVpnChannel>(
            channelId, configuration, m_prompter, nullptr,
            [log, debug](const std::string& line) {
                if (debug && log)
                    log(line);
            });
        channel->setPolicySlot(slot, [&registered] { return registered.otherSlotsAlive(); });
        host::NetworkOptions networkOptions;
        networkOptions.killSwitch = profile.killSwitch;
        channel->setNetworkOptions(networkOptions);
        channel->setNetworkHandoff([this](const std::string& device, const platform::VpnStartArguments& arguments) {
            // With no outer transport the descriptor is -1, and planFor then gets an empty peer
            // address.
            const int fd = arguments.MainOuterTunnelTransport ? arguments.MainOuterTunnelTransport->nativeHandle() : -1;
            IpPlan plan = planFor(device, arguments, peerAddressOf(fd));
            if (m_events.log)
                for (const std::string& note : plan.notes)
                    m_events.log(note);
            // The notes are logged at once, since log may be called from any thread. The plan
            // itself goes to the main context, where the network event must run.
            post([this, plan = std::move(plan)] {
                if (m_events.network)
                    m_events.network(plan);
            });
        });
        host::SessionOptions options;
        options.log = log;
        options.status = log;
        options.maxReconnectAttempts = m_settings.reconnectAttempts;
        options.onUp = [this] {
            post([this] {
                if (m_events.up)
                    m_events.up();
            });
        };
        host::TunnelSession session(plugIn, channel, options);
        {
            std::lock_guard lock(m_mutex);
            // If stop() has already begun, the session is never run and no ended event is posted.
            if (m_stopping)
                return;
            m_session = &session;
        }
        result = session.run();
        // This lock_guard is declared after session, so it is released first and the pointer is
        // cleared before the session is destroyed.
        std::lock_guard lock(m_mutex);
        m_session = nullptr;
    } catch (const std::exception& e) {
        std::lock_guard lock(m_mutex);
        m_session = nullptr;
        // Every exception, from the registry, the plug-in load or the session, becomes a result
        // carrying the exception's text as its cause.
        result = {};
        result.message = "the VPN service could not start the tunnel";
        result.cause = e.what();
    }
    std::lock_guard lock(m_mutex);
    // A run ended through stop() reports nothing: ended is only for runs that end by themselves.
    if (m_stopping)
        return;
    post([this, result] {
        if (m_events.ended)
            m_events.ended(result);
    });
}

} // namespace nm
