#include "RecordingVpnChannel.h"

namespace platform::fake {

void RecordingVpnChannel::LogDiagnosticMessage(std::u16string_view text)
{
    std::lock_guard lock(m_mutex);
    if (m_diagnosticFailure)
        throw PlatformException(*m_diagnosticFailure, u"LogDiagnosticMessage failed");
    m_diagnostics.emplace_back(text);
}

std::vector<std::u16string> RecordingVpnChannel::diagnostics() const
{
    std::lock_guard lock(m_mutex);
    return m_diagnostics;
}

void RecordingVpnChannel::failDiagnosticsWith(std::optional<HResult> code)
{
    std::lock_guard lock(m_mutex);
    m_diagnosticFailure = code;
}

} // namespace platform::fake
