/*
 * Serves the library's activation entries and the VPN background task's run. activationFactoryFor
 * maps a class id to a Factory that creates that class, and the Factory holds a ModuleObject so
 * canUnloadNow counts it. VpnBackgroundTask::Run keeps one plug-in object in the task instance's
 * application properties and hands it each trigger's event details while holding the task's
 * deferral.
 */
#include "VpnBackgroundTask.h"

#include "BackgroundRunner.h"
#include "VpnPlugInImpl.h"
#include "tunnelContextWrapper.h"

#include <functional>
#include <utility>

namespace OrvVpnPluginAppBg {

namespace {

void throwClosed()
{
    throw platform::PlatformException(platform::RO_E_CLOSED_HR, u"The background task has been closed");
}

class Factory final : public platform::ActivationFactory {
public:
    explicit Factory(std::function<std::shared_ptr<platform::Activatable>()> make) : m_make(std::move(make)) {}
    std::shared_ptr<platform::Activatable> ActivateInstance() override { return m_make(); }

private:
    std::function<std::shared_ptr<platform::Activatable>()> m_make;
    ModuleObject m_counted;
};

} // namespace

// The deferral is stored under m_mutex before any work, then moved back out and completed only if
// m_deferral still holds it once the event has been handed on.
void VpnBackgroundTask::Run(platform::BackgroundTaskInstance& taskInstance)
{
    if (m_closed)
        throwClosed();
    {
        std::shared_ptr<platform::BackgroundTaskDeferral> deferral = taskInstance.GetDeferral();
        std::lock_guard lock(m_mutex);
        m_deferral = std::move(deferral);
    }

    platform::PropertySet& properties = taskInstance.ApplicationProperties();
    // Kept in the application properties, so each later Run reuses the plug-in found there instead
    // of creating another.
    std::shared_ptr<platform::Activatable> plugIn = properties.lookup(kPlugInPropertyKey);
    if (!plugIn)
        plugIn = properties.insertIfAbsent(kPlugInPropertyKey, std::make_shared<VpnPlugInImpl>());
    platform::IVpnPlugIn* contract = plugIn ? plugIn->asVpnPlugIn() : nullptr;
    if (!contract)
        throw platform::PlatformException(platform::E_FAIL_HR, u"The stored plug-in object is not a VPN plug-in");

    if (const std::shared_ptr<platform::VpnEventDetails> details = taskInstance.TriggerDetails())
        platform::ProcessEventAsync(*contract, *details);

    std::shared_ptr<platform::BackgroundTaskDeferral> deferral;
    {
        std::lock_guard lock(m_mutex);
        deferral = std::move(m_deferral);
    }
    if (deferral)
        deferral->Complete();
}

// Does nothing beyond the closed check.
void TemporaryBackgroundTask::Run(platform::BackgroundTaskInstance&)
{
    if (m_closed)
        throwClosed();
}

// An unknown class id gives null rather than throwing.
std::shared_ptr<platform::ActivationFactory> activationFactoryFor(std::u16string_view activatableClassId)
{
    using Make = std::function<std::shared_ptr<platform::Activatable>()>;
    Make make;
    if (activatableClassId == u"OrvVpnPluginAppBg.VpnPlugInImpl")
        make = [] { return std::make_shared<VpnPlugInImpl>(); };
    else if (activatableClassId == u"OrvVpnPluginAppBg.VpnBackgroundTask")
        make = [] { return std::make_shared<VpnBackgroundTask>(); };
    else if (activatableClassId == u"OrvVpnPluginAppBg.TemporaryBackgroundTask")
        make = [] { return std::make_shared<TemporaryBackgroundTask>(); };
    else if (activatableClassId == u"OrvVpnPluginAppBg.tunnelContextWrapper")
        make = [] { return std::make_shared<tunnelContextWrapper>(); };
    else
        return nullptr;
    return std::make_shared<Factory>(std::move(make));
}

// Both the live object count and the runner's pending work must be zero.
bool canUnloadNow() noexcept
{
    return ModuleObject::liveCount() == 0 && BackgroundRunner::instance().pending() == 0;
}

} // namespace OrvVpnPluginAppBg
