#pragma once
// IPCP IP-Address (type 3, length 6). Any 4-byte address the peer requests is accepted; an
// address the peer suggests in a Nak becomes ours.

#include "XCP_OPTION.h"

class IPCPIPAddressOption : public XCP_OPTION {
public:
    // Default, local and remote value 0.0.0.0.
    IPCPIPAddressOption();

    bool ValidateNak(std::uint8_t type, std::uint8_t length, const std::uint8_t* data) override;
};
