/*
 * Keeps the PPP negotiation automaton as a constant table indexed by state and event. Each cell
 * holds the next state and up to three actions, which the caller runs in order. State and event
 * names are kept for logging. cell returns an entry directly, while the name lookups map
 * out-of-range values to "?".
 */
#include "UPPPTransitionTable.h"

namespace {

// Short aliases, so that each row reads like the RFC's notation; no fills an unused action slot.
constexpr XCP_ACTION irc = XCP_ACT_IRC, scr = XCP_ACT_SCR, tls = XCP_ACT_TLS, tlf = XCP_ACT_TLF, str = XCP_ACT_STR,
                     sta = XCP_ACT_STA, sca = XCP_ACT_SCA, scn = XCP_ACT_SCN, scj = XCP_ACT_SCJ, tld = XCP_ACT_TLD,
                     tlu = XCP_ACT_TLU, zrc = XCP_ACT_ZRC, ser = XCP_ACT_SER, no = XCP_ACT_NONE;

// Builds one cell with the next state narrowed to int8_t and unused slots left as no. For example,
// to(6, irc, scr) moves to Req-Sent, then runs irc followed by scr.
constexpr XCP_TRANSITION to(int next, XCP_ACTION a = no, XCP_ACTION b = no, XCP_ACTION c = no)
{
    // The actions keep their argument order, which is the order in which they are run.
    return XCP_TRANSITION{static_cast<std::int8_t>(next), {a, b, c}};
}
constexpr XCP_TRANSITION nil = to(XCP_TRANSITION::kSameState);  // nothing happens

// RFC 1661's table without the optional restart on Open, except: Initial on Close goes to Closed,
// Stopping on Down goes to Initial, and Ack-Rcvd on RCN runs scr without irc.
constexpr XCP_TRANSITION kTable[XCP_STATE_COUNT][XCP_EVENT_COUNT] = {
    // Each row: Up, Down, Open, Close, TO+, TO- / RCR+, RCR-, RCA, RCN, RTR / RTA, RUC, RXJ+, RXJ-, RXR
    /* 0 Initial  */ {to(2), nil, to(1, tls), to(2), nil, nil,
                      nil, nil, nil, nil, nil,
                      nil, nil, nil, nil, nil},
    /* 1 Starting */ {to(6, irc, scr), nil, to(1), to(0, tlf), nil, nil,
                      nil, nil, nil, nil, nil,
                      nil, nil, nil, nil, nil},
    /* 2 Closed   */ {nil, to(0), to(6, irc, scr), to(2), nil, nil,
                      to(2, sta), to(2, sta), to(2, sta), to(2, sta), to(2, sta),
                      to(2), to(2, scj), to(2), to(2, tlf), to(2)},
    /* 3 Stopped  */ {nil, to(1, tls), to(3), to(2), nil, nil,
                      to(8, irc, scr, sca), to(6, irc, scr, scn), to(3, sta), to(3, sta), to(3, sta),
                      to(3), to(3, scj), to(3), to(3, tlf), to(3)},
    /* 4 Closing  */ {nil, to(0), to(5), to(4), to(4, str), to(2, tlf),
                      to(4), to(4), to(4), to(4), to(4, sta),
                      to(2, tlf), to(4, scj), to(4), to(2, tlf), to(4)},
    /* 5 Stopping */ {nil, to(0), to(5), to(4), to(5, str), to(3, tlf),
                      to(5), to(5), to(5), to(5), to(5, sta),
                      to(3, tlf), to(5, scj), to(5), to(3, tlf), to(5)},
    /* 6 Req-Sent */ {nil, to(1), to(6), to(4, irc, str), to(6, scr), to(3, tlf),
                      to(8, sca), to(6, scn), to(7, irc), to(6, irc, scr), to(6, sta),
                      to(6), to(6, scj), to(6), to(3, tlf), to(6)},
    /* 7 Ack-Rcvd */ {nil, to(1), to(7), to(4, irc, str), to(6, scr), to(3, tlf),
                      to(9, sca, tlu), to(7, scn), to(6, scr), to(6, scr), to(6, sta),
                      to(6), to(7, scj), to(6), to(3, tlf), to(7)},
    /* 8 Ack-Sent */ {nil, to(1), to(8), to(4, irc, str), to(8, scr), to(3, tlf),
                      to(8, sca), to(6, scn), to(9, irc, tlu), to(8, irc, scr), to(6, sta),
                      to(8), to(8, scj), to(8), to(3, tlf), to(8)},
    /* 9 Opened   */ {nil, to(1, tld), to(9), to(4, tld, irc, str), nil, nil,
                      to(8, tld, scr, sca), to(6, tld, scr, scn), to(6, tld, scr), to(6, tld, scr), to(5, tld, zrc, sta),
                      to(6, tld, scr), to(9, scj), to(9), to(5, tld, irc, str), to(9, ser)},
};

// Indexed by state number, matching the row labels of kTable, so stateName(6) gives Req-Sent.
constexpr const char16_t* kStateNames[XCP_STATE_COUNT] = {u"Initial", u"Starting", u"Closed", u"Stopped",
                                                          u"Closing", u"Stopping", u"Req-Sent", u"Ack-Rcvd",
                                                          u"Ack-Sent", u"Opened"};
// Ordered like the columns of kTable: Up is 0, Open is 2, RCR+ is 6 and RXR is 15.
constexpr const char16_t* kEventNames[XCP_EVENT_COUNT] = {u"Up",  u"Down", u"Open", u"Close", u"TO+",  u"TO-",
                                                          u"RCR+", u"RCR-", u"RCA", u"RCN",  u"RTR", u"RTA",
                                                          u"RUC", u"RXJ+", u"RXJ-", u"RXR"};

} // namespace

// The caller must pass a state below XCP_STATE_COUNT and an event below XCP_EVENT_COUNT, because
// no range check is made here.
const XCP_TRANSITION& UPPPTransitionTable::cell(int state, int event) noexcept { return kTable[state][event]; }

const char16_t* UPPPTransitionTable::stateName(int state) noexcept
{
    // A value out of range yields "?" instead of an index past the array, so a bad state can still
    // be logged.
    return validState(state) ? kStateNames[state] : u"?";
}

const char16_t* UPPPTransitionTable::eventName(int event) noexcept
{
    // Checked against validEvent, the same way as stateName.
    return validEvent(event) ? kEventNames[event] : u"?";
}
