/*
 * Keeps a preferred address per host under one lock. Name resolution is declined, and every method
 * answers 0 or 3 rather than failing.
 */
#include "UDNSCacheEx.h"

#include "IUEventHandler.h"

int UDNSCacheEx::resolve(const UString*, int, UString*, void*) { return kEventNotHandled; }

int UDNSCacheEx::SetPreferredIPForHostName(const UString* host, const UString* ip)
{
    if (!host)
        return 0;
    UAutoSync sync(m_lock, u"UDNSCacheEx::SetPreferredIPForHostName");
    if (ip) {
        m_preferred.setValue(*host, *ip);
        return 0;
    }
    // UPropertyList has no removal: rebuild it without the host.
    UPropertyList kept;
    // Keys are compared with the host without regard to case, so every spelling of that host is
    // dropped.
    for (int i = 0; i < m_preferred.getCount(); ++i)
        if (!equalsNoCase(m_preferred.getKey(i).view(), host->view()))
            kept.setValue(m_preferred.getKey(i), m_preferred.getValue(i));
    m_preferred.clear();
    m_preferred.copyFrom(kept);
    return 0;
}

int UDNSCacheEx::GetPreferredIPForHostName(const UString* host, UString* ip)
{
    if (!host || !ip)
        return 0;
    UAutoSync sync(m_lock, u"UDNSCacheEx::GetPreferredIPForHostName");
    *ip = m_preferred.getValue(host->view());
    return 0;
}
