#pragma once
// How channels and the gateway client ask their owner for decisions.

#include "UObject.h"

class IUEventHandler2;

// Event ids.
enum : int {
    uEventHandlerFindProxyForUrl = 5,
    uEventHandlerHttpTunnelRequest = 15,
    uEventHandlerResolveHostName = 22,
    uEventHandlerConnected = 23,
};

// OnEvent results: 0 handled (out-data filled in), 3 not handled, anything else an error code.
constexpr int kEventHandled = 0;
constexpr int kEventNotHandled = 3;

class IUEventHandler : public UObject {
public:
    // The meaning of the data pointers depends on the event: see the raising channel.
    virtual int OnEvent(int eventId, int a_param, void* a_data1, void* a_data2, void* a_data3) = 0;
    virtual IUEventHandler2* getEventHandler2() = 0;
};

class IUEventHandler2 : public UObject {
public:
    // In: the user name proposed; out: user name and password. 2 means the user cancelled.
    virtual int getCredentials(UString& userName, UString& password) = 0;
    // Out: client information text. 3 means not supplied.
    virtual int getClientData(UString& clientData) = 0;
    // The client certificate for a TLS handshake, or null. Its type belongs to the platform layer.
    virtual void* getClientCertificate() = 0;
};
