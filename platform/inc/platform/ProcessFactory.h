#pragma once
// One process-wide factory per platform type: the host installs implementations bound to its
// settings, tests install ones pointed at their loopback servers, and the core only asks for new
// objects.

#include "platform/PlatformException.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace platform {

template <class T>
class ProcessFactory {
public:
    using Function = std::function<std::unique_ptr<T>()>;

    // Installs the factory (empty to remove it); returns the previous one.
    static Function install(Function factory)
    {
        std::lock_guard lock(mutex());
        return std::exchange(slot(), std::move(factory));
    }

    // A new object from the installed factory; throws PlatformException(missing) when none is.
    static std::unique_ptr<T> create(const char16_t* missing)
    {
        Function factory;
        {
            std::lock_guard lock(mutex());
            factory = slot();
        }
        std::unique_ptr<T> object = factory ? factory() : nullptr;
        if (!object)
            throw PlatformException(E_FAIL_HR, missing);
        return object;
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static Function& slot()
    {
        static Function f;
        return f;
    }
};

} // namespace platform
