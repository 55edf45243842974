/*
 * Loads the plug-in's shared library, resolves its two exported entry points and gets the
 * background task factory from it, then routes every event through a fresh background task run.
 * Each run gets a TaskInstance that hands the task the host's own property set together with an
 * Event whose callback the task calls with its plug-in object. Construction runs a first event
 * only to capture that object's address, and later connect and disconnect calls reach the same
 * object through it. Destruction drops the host's references and then polls the library's unload
 * check for a bounded time, never unmapping the library.
 */
#include "PlugInHost.h"

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace host {

namespace {

constexpr char16_t kBackgroundTaskClass[] = u"OrvVpnPluginAppBg.VpnBackgroundTask";
constexpr char kLibraryName[] = "libOrvVpnPluginAppBg.so";

// Trigger details that carry a callback; the task calls process() with its plug-in object, and
// that is how each event reaches it.
class Event final : public platform::VpnEventDetails {
public:
    explicit Event(std::function<void(platform::IVpnPlugIn&)> entry) : m_entry(std::move(entry)) {}
    void process(platform::IVpnPlugIn& plugIn) override { m_entry(plugIn); }

private:
    std::function<void(platform::IVpnPlugIn&)> m_entry;
};

// Complete() does nothing because runEvent tracks no deferral and returns as soon as Run returns.
class Deferral final : public platform::BackgroundTaskDeferral {
public:
    void Complete() override {}
};

// Exists for one Run call only, but it hands out m_properties by reference, so whatever the task
// stores there outlives the run and is seen by the next one.
class TaskInstance final : public platform::BackgroundTaskInstance {
public:
    TaskInstance(platform::PropertySet& properties, std::shared_ptr<platform::VpnEventDetails> details)
        : m_properties(properties), m_details(std::move(details))
    {
    }
    std::shared_ptr<platform::BackgroundTaskDeferral> GetDeferral() override { return std::make_shared<Deferral>(); }
    std::shared_ptr<platform::VpnEventDetails> TriggerDetails() override { return m_details; }
    platform::PropertySet& ApplicationProperties() override { return m_properties; }

private:
    platform::PropertySet& m_properties;
    std::shared_ptr<platform::VpnEventDetails> m_details;
};

} // namespace

std::string PlugInHost::defaultLibraryPath()
{
    std::error_code error;
    // Resolving /proc/self/exe gives the real program path even when the program was started
    // through a symlink.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return kLibraryName;
    return libraryPathFor(self);
}

std::string PlugInHost::libraryPathFor(const std::filesystem::path& program)
{
    const std::filesystem::path beside = program.parent_path() / kLibraryName;
    // For example, /usr/bin/orvvpn gives /usr/bin/libOrvVpnPluginAppBg.so beside it, and the
    // installed path is normalised so that "bin/../lib" folds to "lib".
    const std::filesystem::path installed =
        (program.parent_path() / ORV_PLUGIN_DIR_FROM_PROGRAM / kLibraryName).lexically_normal();
    std::error_code error;
    // Using the error_code overload means exists() does not throw, and an error counts as not
    // existing. When neither path exists, the beside path is returned so that the load error names
    // it.
    if (!std::filesystem::exists(beside, error) && std::filesystem::exists(installed, error))
        return installed.string();
    return beside.string();
}

PlugInHost::PlugInHost(const std::string& libraryPath)
{
    // RTLD_NOW makes unresolved symbols fail here rather than at the first call, and RTLD_LOCAL
    // keeps the plug-in's symbols out of later lookups.
    m_handle = ::dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m_handle)
        throw PlugInError("cannot load the plug-in " + libraryPath + ": " + ::dlerror());
    m_getFactory = reinterpret_cast<platform::DllGetActivationFactoryFunction>(
        ::dlsym(m_handle, platform::kDllGetActivationFactorySymbol));
    m_canUnloadNow =
        reinterpret_cast<platform::DllCanUnloadNowFunction>(::dlsym(m_handle, platform::kDllCanUnloadNowSymbol));
    if (!m_getFactory || !m_canUnloadNow) {
        ::dlclose(m_handle);
        throw PlugInError(libraryPath + " is not the plug-in: its entry points are missing");
    }
    // Both a success result and a non-null factory are required.
    if (m_getFactory(kBackgroundTaskClass, &m_taskFactory) != platform::S_OK_HR || !m_taskFactory) {
        ::dlclose(m_handle);
        throw PlugInError(libraryPath + " has no background task class");
    }
    // A first event makes the task create the plug-in object and keep it in the property set.
    runEvent(std::make_shared<Event>([this](platform::IVpnPlugIn& plugIn) { m_plugIn = &plugIn; }));
    if (!m_plugIn) {
        ::dlclose(m_handle);
        throw PlugInError(libraryPath + ": the background task handed over no plug-in");
    }
}

PlugInHost::~PlugInHost()
{
    // The steps run in this order: the raw pointer goes first, then the property set where the
    // task keeps the plug-in object, then the factory, so the library sees its last objects
    // released before the unload check.
    m_plugIn = nullptr;
    m_properties.clear();
    m_taskFactory.reset();
    // The plug-in drains its background work (the logout) once its objects are gone; wait for it,
    // bounded, and keep the library mapped in any case (its threads may still be ending).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 10 ms and stops early once unloading is allowed; after 10 s it gives up, and
    // m_handle is never closed.
    while (m_canUnloadNow() != platform::S_OK_HR && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void PlugInHost::runEvent(const std::shared_ptr<platform::VpnEventDetails>& details)
{
    // Every event activates a new task, and the task must expose the background task interface.
    std::shared_ptr<platform::Activatable> task = m_taskFactory->ActivateInstance();
    if (!task || !task->asBackgroundTask())
        throw PlugInError("the plug-in's background task could not be made");
    TaskInstance instance(m_properties, details);
    task->asBackgroundTask()->Run(instance);
}

void PlugInHost::connect(const std::shared_ptr<platform::VpnChannel>& channel)
{
    runEvent(std::make_shared<Event>([&channel](platform::IVpnPlugIn& plugIn) { plugIn.Connect(channel); }));
}

void PlugInHost::disconnect(const std::shared_ptr<platform::VpnChannel>& channel)
{
    runEvent(std::make_shared<Event>([&channel](platform::IVpnPlugIn& plugIn) { plugIn.Disconnect(channel); }));
}

} // namespace host
