#pragma once
// TLS over the socket channel directly below: it carries no bytes of its own; opening it switches
// the live connection below to TLS, at the protection level chosen by property.

#include "IUChannelImpl.h"

class USSLChannel : public IUChannelImpl {
public:
    explicit USSLChannel(IUChannel* transport) : IUChannelImpl(transport) {}

    int getType() override { return U_CHANNEL_SSL; }
    // Opens the channel below when needed, then has it upgrade to TLS. A failed upgrade closes the
    // channel below and is returned; the platform's reason is the last error text below.
    int Open() override;
    int setProperties(UPropertyList& properties, int mode) override;
    int setProperties(UPropertyList& properties) override { return setProperties(properties, 1); }

protected:
    // The TLS lives in the socket below: bytes pass this layer unchanged.
    bool passesThrough() override { return true; }

private:
    UPropertyList m_properties;
};
