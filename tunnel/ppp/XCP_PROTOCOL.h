#pragma once
// The negotiation record of one PPP control protocol (LCP, IPCP or IPV6CP): automaton state,
// identifiers, counters, restart timer and its options.

#include "XCP_OPTION.h"

#include <cstdint>
#include <memory>
#include <vector>

struct XCP_PROTOCOL {
    XCP_PROTOCOL(const char16_t* name, std::uint16_t protocol) : m_name(name), m_protocol(protocol) {}
    XCP_PROTOCOL(const XCP_PROTOCOL&) = delete;
    XCP_PROTOCOL& operator=(const XCP_PROTOCOL&) = delete;

    // The option of that type, or null.
    XCP_OPTION* findOption(std::uint16_t type) const noexcept;
    // State Initial, identifier 0, counters 0, timer stopped, not finished; options kept.
    void reset() noexcept;
    bool isDone() const noexcept;
    bool timerRunning() const noexcept { return m_restartTimer != 0; }

    const char16_t* m_name;
    std::uint16_t m_protocol;
    std::uint8_t m_identifier = 0;  // of the last Configure-Request or Echo-Request sent
    int m_state = 0;
    std::vector<std::unique_ptr<XCP_OPTION>> m_options;
    int m_restartCounter = 0;
    std::uint64_t m_restartTimer = 0;  // expiry on the channel's millisecond clock; 0 = stopped
    int m_nakCount = 0;
    int m_finished = 0;  // out of the negotiation: rejected by the peer, or not wanted
};
