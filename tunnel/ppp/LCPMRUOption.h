#pragma once
// LCP Maximum-Receive-Unit (type 1, length 4). The peer may request 1280 to 16384 bytes; outside
// that range it is told the nearest limit.

#include "XCP_OPTION.h"

class LCPMRUOption : public XCP_OPTION {
public:
    static constexpr std::uint16_t kDefaultMRU = 1500;
    static constexpr std::uint16_t kMinimumMRU = 1280;
    static constexpr std::uint16_t kMaximumMRU = 16384;

    // Default, local and remote value 1500.
    LCPMRUOption();

    int ValidateReq(std::uint8_t type, std::uint8_t length, const std::uint8_t* data, std::uint8_t& suggestionLength,
                    std::uint8_t* suggestion) override;
    // Adopts the suggested MRU as the local value, without a lower bound; a value above the
    // receive limit is taken down to it (we never advertise more than we can receive).
    bool ValidateNak(std::uint8_t type, std::uint8_t length, const std::uint8_t* data) override;

    // The largest packet this side can receive; 65535 (no limit) unless set.
    void setReceiveLimit(std::uint16_t limit) noexcept { m_receiveLimit = limit; }

private:
    std::uint16_t m_receiveLimit = 0xFFFF;
};
