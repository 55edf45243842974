#pragma once
// The negotiation automaton of every PPP control protocol as data: for each state and event the
// next state and up to three actions run in order.

#include <cstdint>

enum XCP_STATE : int {
    XCP_INITIAL = 0,
    XCP_STARTING = 1,
    XCP_CLOSED = 2,
    XCP_STOPPED = 3,
    XCP_CLOSING = 4,
    XCP_STOPPING = 5,
    XCP_REQ_SENT = 6,
    XCP_ACK_RCVD = 7,
    XCP_ACK_SENT = 8,
    XCP_OPENED = 9,
    XCP_STATE_COUNT = 10,
};

enum XCP_EVENT : int {
    XCP_EV_UP = 0,
    XCP_EV_DOWN = 1,
    XCP_EV_OPEN = 2,
    XCP_EV_CLOSE = 3,
    XCP_EV_TO_PLUS = 4,
    XCP_EV_TO_MINUS = 5,
    XCP_EV_RCR_PLUS = 6,
    XCP_EV_RCR_MINUS = 7,
    XCP_EV_RCA = 8,
    XCP_EV_RCN = 9,
    XCP_EV_RTR = 10,
    XCP_EV_RTA = 11,
    XCP_EV_RUC = 12,
    XCP_EV_RXJ_PLUS = 13,
    XCP_EV_RXJ_MINUS = 14,
    XCP_EV_RXR = 15,
    XCP_EVENT_COUNT = 16,
};

enum XCP_ACTION : std::uint8_t {
    XCP_ACT_NONE = 0,
    XCP_ACT_IRC = 1,
    XCP_ACT_SCR = 2,
    XCP_ACT_TLS = 3,
    XCP_ACT_TLF = 4,
    XCP_ACT_STR = 5,
    XCP_ACT_STA = 6,
    XCP_ACT_SCA = 7,
    XCP_ACT_SCN = 8,
    XCP_ACT_SCJ = 9,
    XCP_ACT_TLD = 10,
    XCP_ACT_TLU = 11,
    XCP_ACT_ZRC = 12,
    XCP_ACT_SER = 13,
};

struct XCP_TRANSITION {
    static constexpr std::int8_t kSameState = -1;
    std::int8_t next;            // kSameState: the state does not change
    XCP_ACTION actions[3];       // XCP_ACT_NONE fills unused slots
};

class UPPPTransitionTable {
public:
    // The cell for a state and an event; both must be in range.
    static const XCP_TRANSITION& cell(int state, int event) noexcept;
    static bool validState(int state) noexcept { return state >= 0 && state < XCP_STATE_COUNT; }
    static bool validEvent(int event) noexcept { return event >= 0 && event < XCP_EVENT_COUNT; }
    static const char16_t* stateName(int state) noexcept;
    static const char16_t* eventName(int event) noexcept;
};
