/*
 * Implements one option's value storage and its default acceptance checks. SetValue stores the
 * default, local or remote value after checking its length against the option's limits less the
 * 2-byte header. The Validate methods judge what the peer sends: ValidateReq relies on
 * validateLength, which also builds the Nak suggestion, ValidateNak accepts everything, and
 * ValidateAck compares against the local value. isRequested combines the rejected flag, the
 * always-request flag and a comparison of the local value with the default.
 */
#include "XCP_OPTION.h"

#include "UEncoding.h"
#include "UGuard.h"

#include <algorithm>
#include <cstring>
#include <new>

XCP_OPTION::XCP_OPTION(const char16_t* name, std::uint16_t type, bool alwaysRequest, std::uint16_t minLength,
                       std::uint16_t maxLength)
    : m_name(name), m_type(type), m_alwaysRequest(alwaysRequest ? 1 : 0), m_minLength(minLength), m_maxLength(maxLength)
{
}

// Any target other than local or remote, including an out-of-range number, selects the default
// value.
std::vector<std::uint8_t>& XCP_OPTION::valueRef(XCP_VALUE_TARGET target)
{
    switch (target) {
    case XCP_LOCAL_VALUE:
        return m_localValue;
    case XCP_REMOTE_VALUE:
        return m_remoteValue;
    default:
        return m_defaultValue;
    }
}

const std::vector<std::uint8_t>& XCP_OPTION::value(XCP_VALUE_TARGET target) const noexcept
{
    // Reuses valueRef's selection; the reference handed back is const, so nothing is changed
    // through it.
    return const_cast<XCP_OPTION*>(this)->valueRef(target);
}

bool XCP_OPTION::SetValue(XCP_VALUE_TARGET target, const std::uint8_t* data, int length)
{
    return U_GUARDED(u"XCP_OPTION::SetValue", -1, [&](int& result) {
        // The limits are uint16 promoted to int, so m_minLength 0 makes the minimum -2; with
        // maxLength 6 at most 4 value bytes fit.
        if (length > m_maxLength - 2)
            U_RAISE(u"XCP_OPTION::SetValue()", u"EXCEPTION - %s, %d", u"Option exceeds maximum allowed size", length);
        if (length < m_minLength - 2)
            U_RAISE(u"XCP_OPTION::SetValue()", u"EXCEPTION - %s%d", u"Option does not meet the minimum size requirement ",
                    length);
        // Null data is accepted only with no bytes to copy (length 0, or a negative length that
        // passed the minimum check).
        if (length > 0 && !data)
            U_RAISE(u"XCP_OPTION::SetValue()", u"EXCEPTION - %s", u"invalid input parameter");
        // The copy goes into a separate vector and is swapped in only at the end, so a failed
        // allocation leaves the old value in place.
        std::vector<std::uint8_t> fresh;
        try {
            // A negative length that got this far stores an empty value.
            fresh.assign(data, data + std::max(length, 0));
        } catch (const std::bad_alloc&) {
            U_RAISE(u"XCP_OPTION::SetValue()", u"EXCEPTION - %s", u"Memory allocation error");
        }
        valueRef(target).swap(fresh);
        result = 0;
    }) == 0;
}

int XCP_OPTION::validateLength(std::uint8_t length, const std::uint8_t* data, std::uint8_t& suggestionLength,
                               std::uint8_t* suggestion) const
{
    // Both limits are inclusive and apply to the full length byte, header included.
    if (length >= m_minLength && length <= m_maxLength)
        return 1;
    // A short option is pulled up to the minimum and a long one cut down to the maximum; with min
    // 4, max 6 and length 8, wanted is 6 and valueBytes 4.
    const int wanted = length < m_minLength ? m_minLength : m_maxLength;
    const int valueBytes = std::max(wanted - 2, 0);
    // Without a usable buffer the result is still 0, but no suggestion is written and
    // suggestionLength stays unchanged.
    if (wanted > 255 || !suggestion || suggestionLength < wanted)
        return 0;
    // Only the bytes the peer actually sent are copied; a short option is padded with zeros.
    const int available = data ? std::max(length - 2, 0) : 0;
    // Length 8 into valueBytes 4 copies 4 bytes; length 3 with minimum 6 gives available 1, so 1
    // byte is copied and 3 are zeroed.
    const int copied = std::min(available, valueBytes);
    if (copied > 0)
        std::memcpy(suggestion, data, static_cast<std::size_t>(copied));
    std::memset(suggestion + copied, 0, static_cast<std::size_t>(valueBytes - copied));
    suggestionLength = static_cast<std::uint8_t>(wanted);
    return 0;
}

int XCP_OPTION::ValidateReq(std::uint8_t, std::uint8_t length, const std::uint8_t* data,
                            std::uint8_t& suggestionLength, std::uint8_t* suggestion)
{
    // The type is not looked at; only the length limits decide.
    return validateLength(length, data, suggestionLength, suggestion);
}

// By default every Nak suggestion counts as adopted, though nothing is stored.
bool XCP_OPTION::ValidateNak(std::uint8_t, std::uint8_t, const std::uint8_t*) { return true; }

int XCP_OPTION::ValidateAck(std::uint8_t, std::uint8_t length, const std::uint8_t* data)
{
    // With no local value, any acknowledged contents are accepted.
    if (m_localValue.empty())
        return 1;
    // The length byte includes the header, so the value size must equal length - 2 exactly.
    if (length < 2 || static_cast<std::size_t>(length - 2) != m_localValue.size() || !data)
        return 0;
    return std::memcmp(data, m_localValue.data(), m_localValue.size()) == 0 ? 1 : 0;
}

bool XCP_OPTION::isRequested() const noexcept
{
    if (m_rejected)
        return false;
    if (m_alwaysRequest)
        return true;
    // False only when both values exist and are equal; an empty local or default value keeps the
    // option requested.
    return !(!m_localValue.empty() && !m_defaultValue.empty() && m_localValue == m_defaultValue);
}

UString XCP_OPTION::Describe() const
{
    // Each vector is rendered through hexDump; an empty vector yields whatever hexDump gives for
    // zero bytes.
    auto dump = [](const std::vector<std::uint8_t>& v) {
        UString text;
        hexDump(text, v.data(), static_cast<int>(v.size()), 0);
        return text;
    };
    // Formatted with %s, not arg(): a dump may itself contain "%n" sequences.
    return UFormat(u"\nName: %s\nLocal Value: %s\nRemote Value: %s\nDefault Value: %s\nRejected: %d",
                   m_name ? m_name : u"", dump(m_localValue), dump(m_remoteValue), dump(m_defaultValue), m_rejected);
}
