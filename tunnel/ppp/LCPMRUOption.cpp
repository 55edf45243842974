/*
 * Implements LCP's Maximum-Receive-Unit option. Its values start at 1500. A peer's request from
 * 1280 to 16384 is accepted, and any other request is answered with the nearer bound. A Nak's
 * suggestion becomes our local MRU, capped at the receive limit.
 */
#include "LCPMRUOption.h"

#include "IUErrorLog.h"
#include "UGuard.h"

namespace {

// 1500 as two big-endian bytes, used for all three values.
constexpr std::uint8_t kDefaultBytes[2] = {LCPMRUOption::kDefaultMRU >> 8, LCPMRUOption::kDefaultMRU & 0xFF};

} // namespace

LCPMRUOption::LCPMRUOption() : XCP_OPTION(u"Maximum Receive Unit", 1, false, 4, 4)
{
    SetValue(XCP_DEFAULT_VALUE, kDefaultBytes, 2);
    SetValue(XCP_LOCAL_VALUE, kDefaultBytes, 2);
    SetValue(XCP_REMOTE_VALUE, kDefaultBytes, 2);
}

int LCPMRUOption::ValidateReq(std::uint8_t, std::uint8_t length, const std::uint8_t* data,
                              std::uint8_t& suggestionLength, std::uint8_t* suggestion)
{
    if (!validateLength(length, data, suggestionLength, suggestion) || !data)
        return 0;
    // Example: bytes 03 E8 give 1000, which is below the minimum, so 1280 is suggested; 4E 20
    // (20000) is answered with 16384.
    const unsigned mru = (static_cast<unsigned>(data[0]) << 8) | data[1];
    if (mru >= kMinimumMRU && mru <= kMaximumMRU)
        return 1;
    if (suggestion && suggestionLength >= 4) {
        const unsigned suggested = mru > kMaximumMRU ? kMaximumMRU : kMinimumMRU;
        // 4 is the whole option length: type, length, then the two value bytes written below.
        suggestionLength = 4;
        suggestion[0] = static_cast<std::uint8_t>(suggested >> 8);
        suggestion[1] = static_cast<std::uint8_t>(suggested & 0xFF);
    }
    return 0;
}

bool LCPMRUOption::ValidateNak(std::uint8_t, std::uint8_t length, const std::uint8_t* data)
{
    return U_GUARDED(u"LCPMRUOption::ValidateNak", -1, [&](int& result) {
        if (length != 4 || !data)
            U_RAISE(u"LCPMRUOption::ValidateNak()", u"EXCEPTION - %s, %d", u"Wrong MRU Length", static_cast<int>(length));
        std::uint8_t value[2];
        value[0] = data[0];
        value[1] = data[1];
        const unsigned suggested = (static_cast<unsigned>(data[0]) << 8) | data[1];
        // Example: with a receive limit of 4000, a Nak suggesting 9000 sets our local MRU to 4000,
        // while one suggesting 1400 is taken as it is.
        if (suggested > m_receiveLimit) {
            ULOG(2, u"LCPMRUOption::ValidateNak()", u"Suggested MRU %u is more than we can receive, using %u", suggested,
                 static_cast<unsigned>(m_receiveLimit));
            value[0] = static_cast<std::uint8_t>(m_receiveLimit >> 8);
            value[1] = static_cast<std::uint8_t>(m_receiveLimit & 0xFF);
        }
        if (!SetValue(XCP_LOCAL_VALUE, value, 2))
            U_RAISE(u"LCPMRUOption::ValidateNak()", u"EXCEPTION - %s", u"Failed to set local value as requested");
        result = 0;
    }) == 0;
}
