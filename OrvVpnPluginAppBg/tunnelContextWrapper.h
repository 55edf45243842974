#pragma once
// The reference-counted holder of one channel's tunnelContext: the object the channel keeps as its
// PlugInContext and the context cache keeps by channel id. The context lives exactly as long as the
// wrapper.

#include "tunnelContext.h"

#include "platform/VpnChannel.h"

namespace OrvVpnPluginAppBg {

class tunnelContextWrapper final : public platform::VpnPlugInContext {
public:
    tunnelContextWrapper() = default;
    tunnelContextWrapper(const tunnelContextWrapper&) = delete;
    tunnelContextWrapper& operator=(const tunnelContextWrapper&) = delete;

    tunnelContext& context() noexcept { return m_context; }
    const tunnelContext& context() const noexcept { return m_context; }

private:
    tunnelContext m_context;
};

} // namespace OrvVpnPluginAppBg
