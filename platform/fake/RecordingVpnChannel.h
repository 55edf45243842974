#pragma once
// A VpnChannel that records every call, for tests. Failures can be scripted per operation.

#include "platform/PlatformException.h"
#include "platform/VpnChannel.h"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::fake {

class RecordingVpnChannel : public VpnChannel {
public:
    void LogDiagnosticMessage(std::u16string_view text) override;

    // Every diagnostic line received, in order.
    std::vector<std::u16string> diagnostics() const;

    // From now on LogDiagnosticMessage fails with this code (nullopt: succeeds again).
    void failDiagnosticsWith(std::optional<HResult> code);

private:
    mutable std::mutex m_mutex;
    std::vector<std::u16string> m_diagnostics;
    std::optional<HResult> m_diagnosticFailure;
};

} // namespace platform::fake
