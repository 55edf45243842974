#pragma once
// The plug-in as the host finds it: its shared library loaded with dlopen, the background task
// through which each connect and disconnect event reaches the one plug-in object of the process,
// and that object for the packet entries.

#include "platform/VpnPlugIn.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace host {

class PlugInError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PlugInHost {
public:
    // Loads the library; the plug-in's platform reads its environment (ORVVPN_*) now, so set it
    // first. Throws PlugInError naming the library and the reason.
    explicit PlugInHost(const std::string& libraryPath);
    // Drops the plug-in object and waits (bounded) until the library says it can be unloaded, so
    // background work such as the logout has finished.
    ~PlugInHost();
    PlugInHost(const PlugInHost&) = delete;
    PlugInHost& operator=(const PlugInHost&) = delete;

    // The connect and disconnect events, each through a background task run.
    void connect(const std::shared_ptr<platform::VpnChannel>& channel);
    void disconnect(const std::shared_ptr<platform::VpnChannel>& channel);

    // The plug-in object the background task keeps; for the packet entries.
    platform::IVpnPlugIn& plugIn() { return *m_plugIn; }

    // Where the library is looked for without an explicit path: next to the program (a build, or
    // a copy beside it), else in the private library folder of an installed layout
    // (<prefix>/lib/orvvpn for <prefix>/bin/orvvpn). The first that exists; the first otherwise.
    static std::string defaultLibraryPath();
    static std::string libraryPathFor(const std::filesystem::path& program);

private:
    void runEvent(const std::shared_ptr<platform::VpnEventDetails>& details);

    void* m_handle = nullptr;
    platform::DllGetActivationFactoryFunction m_getFactory = nullptr;
    platform::DllCanUnloadNowFunction m_canUnloadNow = nullptr;
    std::shared_ptr<platform::ActivationFactory> m_taskFactory;
    platform::PropertySet m_properties;
    platform::IVpnPlugIn* m_plugIn = nullptr;
};

} // namespace host
