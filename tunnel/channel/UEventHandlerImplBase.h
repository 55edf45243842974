#pragma once

#include "IUEventHandler.h"
#include "UDNSCacheEx.h"

// Default handler: host-name events go to the owned address cache, the rest are not handled.
//
// Event data: 22 (resolve) a_param = attempt index, a_data1 = UString* address (in/out),
// a_data3 = const UString* host; 23 (connected) a_data1 = const UString* address used,
// a_data3 = const UString* host.
class UEventHandlerImplBase : public IUEventHandler, public IUEventHandler2 {
public:
    UEventHandlerImplBase();
    ~UEventHandlerImplBase() override;

    int OnEvent(int eventId, int a_param, void* a_data1, void* a_data2, void* a_data3) override;
    IUEventHandler2* getEventHandler2() override { return this; }

    int getCredentials(UString&, UString&) override { return 2; }
    int getClientData(UString&) override { return 3; }
    void* getClientCertificate() override { return nullptr; }

    virtual int onResolveHostName(void* host, int attempt, void* address, void* reserved);
    virtual int onConnected(void* host, void* address);
    virtual int m_EventHandlerUnknownEvent(int eventId, int a_param, void* a_data1, void* a_data2, void* a_data3);

    UDNSCacheEx& dnsCache() { return *m_dnsCache; }

private:
    UAutoRefPtr<UDNSCacheEx> m_dnsCache;
};
