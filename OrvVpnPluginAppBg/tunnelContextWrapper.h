#pragma once
// The reference-counted holder of one channel's tunnelContext: the object the channel keeps as its
// PlugInContext and the context cache keeps by channel id. The context lives exactly as long as the
// wrapper. It is also an activatable class of the library.

#include "ModuleObjects.h"
#include "tunnelContext.h"

#include "platform/VpnChannel.h"
#include "platform/VpnPlugIn.h"

namespace OrvVpnPluginAppBg {

class tunnelContextWrapper final : public platform::VpnPlugInContext, public platform::Activatable {
public:
    tunnelContextWrapper() = default;
    tunnelContextWrapper(const tunnelContextWrapper&) = delete;
    tunnelContextWrapper& operator=(const tunnelContextWrapper&) = delete;

    tunnelContext& context() noexcept { return m_context; }
    const tunnelContext& context() const noexcept { return m_context; }

    // The context stays usable by the channel that holds it; closing only marks the activated
    // object as done.
    void Close() override {}

private:
    tunnelContext m_context;
    ModuleObject m_counted;
};

} // namespace OrvVpnPluginAppBg
