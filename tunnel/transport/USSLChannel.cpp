/*
 * Adds no framing of its own. Open opens the lower channel and then sets the TLS switch on it, and
 * setProperties only remembers the TLS 1.2 choice before forwarding everything down.
 */
#include "USSLChannel.h"

#include "IUErrorLog.h"
#include "UConvert.h"

#include <climits>
#include <optional>

int USSLChannel::Open()
{
    const int result = IUChannelImpl::Open();
    if (result < 0 || !m_iTransport)
        return result;
    m_properties.setValue(u"TunnelTransportEnableSSLInt", UFormat(u"%d", 1));
    // Mode 0 hands down only the remembered TLS values, so the TLS 1.2 choice made earlier arrives
    // together with the switch.
    const int upgraded = m_iTransport->setProperties(m_properties, 0);
    if (upgraded != 0) {
        ULOG(2, u"USSLChannel::Open()", u"TLS upgrade failed, %d", upgraded);
        m_iTransport->Close();
        m_bOpen = 0;
        return upgraded;
    }
    return result;
}

int USSLChannel::setProperties(UPropertyList& properties, int mode)
{
    if (const std::optional<int> tls12 = properties.getInt(u"TunnelTransportEnableTls12Int", 0, INT_MAX))
        m_properties.setValue(u"TunnelTransportEnableTls12Int", UFormat(u"%d", *tls12));
    return m_iTransport ? m_iTransport->setProperties(properties, mode) : 0;
}
