#pragma once

#include "IAutoRef.h"
#include "UAutoSync.h"
#include "UPropertyList.h"

// Preferred IP address per host name, shared by the threads of one event handler.
class UDNSCacheEx : public UObject, public IAutoRef<UDNSCacheEx> {
public:
    // Answers a resolve-host-name event. Name resolution belongs to the platform socket, which
    // tries every address of a host itself, so this answers "not handled" (3) and the socket
    // channel connects by name.
    virtual int resolve(const UString* host, int attempt, UString* address, void* reserved);
    // Stores ip for host; an absent ip removes the entry. Absent host: nothing. Returns 0.
    virtual int SetPreferredIPForHostName(const UString* host, const UString* ip);
    // The stored ip, or empty. Absent host: nothing. Returns 0.
    virtual int GetPreferredIPForHostName(const UString* host, UString* ip);

private:
    UCriticalSection m_lock;
    UPropertyList m_preferred;
};
