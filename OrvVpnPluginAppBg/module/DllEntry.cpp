// The two entry points a host resolves in the plug-in library; nothing else is exported.

#include "LinuxPlatform.h"
#include "VpnBackgroundTask.h"

#include "platform/ErrorCodes.h"
#include "platform/VpnPlugIn.h"

#include <new>
#include <type_traits>

// Exported with C linkage and default visibility, so the host finds both symbols by their plain
// names even when the library's other symbols are hidden.
#define ORV_EXPORT extern "C" __attribute__((visibility("default")))

ORV_EXPORT platform::HResult DllGetActivationFactory(const char16_t* activatableClassId,
                                                     std::shared_ptr<platform::ActivationFactory>* factory)
{
    if (!activatableClassId || !factory)
        return platform::E_INVALIDARG_HR;
    try {
        // Called inside the try, so a failure while installing the platform services becomes an
        // error code instead of an exception crossing the C boundary; std::call_once inside it
        // makes every later call a no-op.
        installLinuxPlatform();
        *factory = OrvVpnPluginAppBg::activationFactoryFor(activatableClassId);
        return *factory ? platform::S_OK_HR : platform::CLASS_E_CLASSNOTAVAILABLE_HR;
    } catch (const std::bad_alloc&) {
        return static_cast<platform::HResult>(0x8007000Eu);  // E_OUTOFMEMORY
    } catch (...) {
        return platform::E_FAIL_HR;
    }
}

ORV_EXPORT platform::HResult DllCanUnloadNow()
{
    return OrvVpnPluginAppBg::canUnloadNow() ? platform::S_OK_HR : platform::S_FALSE_HR;
}

// These asserts stop the build if either export's signature drifts from the function types the
// platform declares for them.
static_assert(std::is_same_v<decltype(&DllGetActivationFactory), platform::DllGetActivationFactoryFunction>);
static_assert(std::is_same_v<decltype(&DllCanUnloadNow), platform::DllCanUnloadNowFunction>);
