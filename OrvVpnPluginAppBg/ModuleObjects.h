#pragma once
// The count of the library's live objects (plug-ins, tasks, contexts, factories): the library
// may be unloaded only when it is zero. A class counts its objects by holding a ModuleObject.

#include <atomic>
#include <cstddef>

namespace OrvVpnPluginAppBg {

class ModuleObject {
public:
    ModuleObject() noexcept { counter().fetch_add(1, std::memory_order_relaxed); }
    ModuleObject(const ModuleObject&) noexcept : ModuleObject() {}
    ModuleObject& operator=(const ModuleObject&) noexcept { return *this; }
    ~ModuleObject() { counter().fetch_sub(1, std::memory_order_relaxed); }

    static std::size_t liveCount() noexcept { return counter().load(std::memory_order_relaxed); }

private:
    static std::atomic<std::size_t>& counter() noexcept
    {
        static std::atomic<std::size_t> count{0};
        return count;
    }
};

} // namespace OrvVpnPluginAppBg
