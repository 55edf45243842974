#pragma once
// The plug-in contract the VPN framework drives, and how a host finds the plug-in: activatable
// objects made by factories that the plug-in library's entry point hands out by class name, and
// the background task through which each VPN event reaches the one plug-in object of the process.

#include "platform/PlatformException.h"
#include "platform/VpnChannel.h"
#include "platform/VpnPacketBuffer.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace platform {

// RO_E_CLOSED: the object has been closed and takes no more calls.
constexpr HResult RO_E_CLOSED_HR = static_cast<HResult>(0x80000013u);
// CLASS_E_CLASSNOTAVAILABLE: the library has no class of that name.
constexpr HResult CLASS_E_CLASSNOTAVAILABLE_HR = static_cast<HResult>(0x80040111u);
constexpr HResult S_OK_HR = 0;
constexpr HResult S_FALSE_HR = 1;

class IVpnPlugIn;
class IBackgroundTask;

// Base of every object a factory makes. The interface queries stand in for a cast, so a host
// never depends on how the library's type information is laid out.
class Activatable {
public:
    virtual ~Activatable() = default;
    // After Close every method fails with RO_E_CLOSED_HR.
    virtual void Close() = 0;
    virtual IVpnPlugIn* asVpnPlugIn() noexcept { return nullptr; }
    virtual IBackgroundTask* asBackgroundTask() noexcept { return nullptr; }
};

class ActivationFactory {
public:
    virtual ~ActivationFactory() = default;
    virtual std::shared_ptr<Activatable> ActivateInstance() = 0;
};

// The five entries. Only Connect reports failure (PlatformException); the others log and return.
class IVpnPlugIn {
public:
    virtual ~IVpnPlugIn() = default;
    virtual void Connect(const std::shared_ptr<VpnChannel>& channel) = 0;
    virtual void Disconnect(const std::shared_ptr<VpnChannel>& channel) = 0;
    // keepAlivePacket may come preset with a buffer; null when the entry has none to fill.
    virtual void GetKeepAlivePayload(const std::shared_ptr<VpnChannel>& channel, VpnPacketBufferPtr* keepAlivePacket)
        = 0;
    virtual void Encapsulate(const std::shared_ptr<VpnChannel>& channel, VpnPacketBufferList& packets,
                             VpnPacketBufferList& encapsulatedPackets)
        = 0;
    virtual void Decapsulate(const std::shared_ptr<VpnChannel>& channel, VpnPacketBuffer& encapBuffer,
                             VpnPacketBufferList& decapsulatedPackets, VpnPacketBufferList& controlPacketsToSend)
        = 0;
};

// The application-wide property set of a process (objects by name). The host owns it, so it
// decides how long what is stored there lives.
class PropertySet {
public:
    std::shared_ptr<Activatable> lookup(const std::string& key) const
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_values.find(key);
        return it == m_values.end() ? nullptr : it->second;
    }
    // Stores value unless the key is taken; returns what the key holds afterwards.
    std::shared_ptr<Activatable> insertIfAbsent(const std::string& key, std::shared_ptr<Activatable> value)
    {
        std::lock_guard lock(m_mutex);
        return m_values.try_emplace(key, std::move(value)).first->second;
    }
    bool hasKey(const std::string& key) const
    {
        std::lock_guard lock(m_mutex);
        return m_values.count(key) != 0;
    }
    void clear()
    {
        std::map<std::string, std::shared_ptr<Activatable>> values;
        {
            std::lock_guard lock(m_mutex);
            values.swap(m_values);
        }
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Activatable>> m_values;
};

// What a VPN event asks of the plug-in. The host makes one per event; processing it calls the
// plug-in's entry for that event (the role of the framework's ProcessEventAsync).
class VpnEventDetails {
public:
    virtual ~VpnEventDetails() = default;
    virtual void process(IVpnPlugIn& plugIn) = 0;
};

inline void ProcessEventAsync(IVpnPlugIn& plugIn, VpnEventDetails& details) { details.process(plugIn); }

// Lets a background task finish after Run returned; Complete may come from any thread.
class BackgroundTaskDeferral {
public:
    virtual ~BackgroundTaskDeferral() = default;
    virtual void Complete() = 0;
};

class BackgroundTaskInstance {
public:
    virtual ~BackgroundTaskInstance() = default;
    virtual std::shared_ptr<BackgroundTaskDeferral> GetDeferral() = 0;
    virtual std::shared_ptr<VpnEventDetails> TriggerDetails() = 0;
    // The process's application-wide property set.
    virtual PropertySet& ApplicationProperties() = 0;
};

class IBackgroundTask {
public:
    virtual ~IBackgroundTask() = default;
    virtual void Run(BackgroundTaskInstance& taskInstance) = 0;
};

// The plug-in library's exported entry points, as a host resolves them with dlsym.
// DllGetActivationFactory: S_OK_HR and the factory, or CLASS_E_CLASSNOTAVAILABLE_HR for any
// other class name. DllCanUnloadNow: S_OK_HR when no object of the library is alive, else S_FALSE_HR.
using DllGetActivationFactoryFunction = HResult (*)(const char16_t* activatableClassId,
                                                    std::shared_ptr<ActivationFactory>* factory);
using DllCanUnloadNowFunction = HResult (*)();
inline constexpr const char* kDllGetActivationFactorySymbol = "DllGetActivationFactory";
inline constexpr const char* kDllCanUnloadNowSymbol = "DllCanUnloadNow";

} // namespace platform
