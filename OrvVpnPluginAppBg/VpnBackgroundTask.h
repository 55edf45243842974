#pragma once
// The background tasks the framework runs. VpnBackgroundTask hands each VPN event to the one
// plug-in object of the process, kept in the application-wide property set under "TestVpnPlugin",
// and completes the task's deferral once the event has been handed over.
// TemporaryBackgroundTask does nothing.

#include "ModuleObjects.h"
#include "platform/VpnPlugIn.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace OrvVpnPluginAppBg {

class VpnBackgroundTask final : public platform::Activatable, public platform::IBackgroundTask {
public:
    static constexpr const char* kPlugInPropertyKey = "TestVpnPlugin";

    // A failure (including one raised by the event's handling) leaves Run with the deferral of
    // that run not completed, so the platform sees the task fail.
    void Run(platform::BackgroundTaskInstance& taskInstance) override;

    void Close() override { m_closed = true; }
    platform::IBackgroundTask* asBackgroundTask() noexcept override { return this; }

private:
    std::atomic<bool> m_closed{false};
    std::mutex m_mutex;
    std::shared_ptr<platform::BackgroundTaskDeferral> m_deferral;
    ModuleObject m_counted;
};

class TemporaryBackgroundTask final : public platform::Activatable, public platform::IBackgroundTask {
public:
    void Run(platform::BackgroundTaskInstance& taskInstance) override;
    void Close() override { m_closed = true; }
    platform::IBackgroundTask* asBackgroundTask() noexcept override { return this; }

private:
    std::atomic<bool> m_closed{false};
    ModuleObject m_counted;
};

// The factory of an activatable class ("OrvVpnPluginAppBg.VpnPlugInImpl",
// "OrvVpnPluginAppBg.VpnBackgroundTask", "OrvVpnPluginAppBg.TemporaryBackgroundTask",
// "OrvVpnPluginAppBg.tunnelContextWrapper"); null for any other name.
std::shared_ptr<platform::ActivationFactory> activationFactoryFor(std::u16string_view activatableClassId);

// True when no object of the library is alive and no background work is pending.
bool canUnloadNow() noexcept;

} // namespace OrvVpnPluginAppBg
