/*
 * Lookup, reset and completion check on a protocol's negotiation record; reset leaves the options
 * vector as it is.
 */
#include "XCP_PROTOCOL.h"

#include "UPPPTransitionTable.h"

XCP_OPTION* XCP_PROTOCOL::findOption(std::uint16_t type) const noexcept
{
    // Null entries are skipped, and with duplicate types the first one wins.
    for (const auto& option : m_options)
        if (option && option->type() == type)
            return option.get();
    return nullptr;
}

void XCP_PROTOCOL::reset() noexcept
{
    m_state = XCP_INITIAL;
    m_identifier = 0;
    m_restartCounter = 0;
    m_restartTimer = 0;
    m_nakCount = 0;
    m_finished = 0;
}

// Done once Opened, or once marked finished at any state.
bool XCP_PROTOCOL::isDone() const noexcept { return m_state == XCP_OPENED || m_finished != 0; }
