/*
 * Routes event 22 and event 23 to the owned address cache. Every other event is logged and
 * answered as not handled. After a connect, the address used becomes the host's preferred one; a
 * null address removes it.
 */
#include "UEventHandlerImplBase.h"

#include "IUErrorLog.h"

UEventHandlerImplBase::UEventHandlerImplBase() : m_dnsCache(new UDNSCacheEx) {}

UEventHandlerImplBase::~UEventHandlerImplBase() = default;

int UEventHandlerImplBase::OnEvent(int eventId, int a_param, void* a_data1, void* a_data2, void* a_data3)
{
    switch (eventId) {
    case uEventHandlerResolveHostName:
        // The parameters are reordered for the cache: the host arrives in a_data3 and the address
        // slot in a_data1.
        return onResolveHostName(a_data3, a_param, a_data1, a_data2);
    case uEventHandlerConnected:
        return onConnected(a_data3, a_data1);
    default:
        return m_EventHandlerUnknownEvent(eventId, a_param, a_data1, a_data2, a_data3);
    }
}

int UEventHandlerImplBase::onResolveHostName(void* host, int attempt, void* address, void* reserved)
{
    return m_dnsCache->resolve(static_cast<const UString*>(host), attempt, static_cast<UString*>(address), reserved);
}

int UEventHandlerImplBase::onConnected(void* host, void* address)
{
    // The cache returns 0 even for a null host, so a connected event always counts as handled.
    return m_dnsCache->SetPreferredIPForHostName(static_cast<const UString*>(host),
                                                 static_cast<const UString*>(address));
}

int UEventHandlerImplBase::m_EventHandlerUnknownEvent(int eventId, int a_param, void*, void*, void*)
{
    ULOG(48, u"UEventHandlerImplBase::m_EventHandlerUnknownEvent", u"Unknown event, %lu, %lu",
         static_cast<std::uint32_t>(eventId), static_cast<std::uint32_t>(a_param));
    return kEventNotHandled;
}
