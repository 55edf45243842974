#pragma once
// One PPP configuration option (LCP, IPCP or IPV6CP): its default, local and remote values and the
// rules that decide whether a value the peer requests or suggests is acceptable.
//
// A value holds the option's data without the 2-byte type/length header; an empty value means
// that there is none. Lengths given to the Validate operations are the option's length byte from
// the packet, header included.

#include "UString.h"

#include <cstdint>
#include <vector>

enum XCP_VALUE_TARGET : int {
    XCP_DEFAULT_VALUE = 0,
    XCP_LOCAL_VALUE = 1,
    XCP_REMOTE_VALUE = 2,
};

class XCP_OPTION {
public:
    XCP_OPTION() = default;
    XCP_OPTION(const char16_t* name, std::uint16_t type, bool alwaysRequest, std::uint16_t minLength,
               std::uint16_t maxLength);
    XCP_OPTION(const XCP_OPTION&) = delete;
    XCP_OPTION& operator=(const XCP_OPTION&) = delete;

    // A value the peer puts in its Configure-Request: 1 acceptable, 0 to be answered with a Nak.
    // On entry suggestion points at a scratch buffer and suggestionLength is its capacity; a
    // suggestion is written only when that covers the suggested option's length (header
    // included). On a 0 result with a suggestion, suggestionLength is that length and the buffer
    // holds the value; otherwise both are left untouched.
    virtual int ValidateReq(std::uint8_t type, std::uint8_t length, const std::uint8_t* data,
                            std::uint8_t& suggestionLength, std::uint8_t* suggestion);
    // A value the peer suggests in a Configure-Nak of our request; false when it was not adopted.
    virtual bool ValidateNak(std::uint8_t type, std::uint8_t length, const std::uint8_t* data);
    // 1 when the acknowledged value equals the local value (or there is no local value), else 0.
    virtual int ValidateAck(std::uint8_t type, std::uint8_t length, const std::uint8_t* data);
    virtual ~XCP_OPTION() = default;
    // "\nName: ...\nLocal Value: ...\nRemote Value: ...\nDefault Value: ...\nRejected: ..."
    virtual UString Describe() const;

    // Copies length bytes into the target value; false (logged) when the length is outside
    // [m_minLength - 2, m_maxLength - 2] or memory ran out. The old value is then kept.
    bool SetValue(XCP_VALUE_TARGET target, const std::uint8_t* data, int length);

    const char16_t* name() const noexcept { return m_name; }
    std::uint16_t type() const noexcept { return m_type; }
    bool alwaysRequest() const noexcept { return m_alwaysRequest != 0; }
    std::uint16_t minLength() const noexcept { return m_minLength; }
    std::uint16_t maxLength() const noexcept { return m_maxLength; }
    const std::vector<std::uint8_t>& value(XCP_VALUE_TARGET target) const noexcept;
    const std::vector<std::uint8_t>& localValue() const noexcept { return m_localValue; }
    const std::vector<std::uint8_t>& remoteValue() const noexcept { return m_remoteValue; }
    const std::vector<std::uint8_t>& defaultValue() const noexcept { return m_defaultValue; }
    bool isRejected() const noexcept { return m_rejected != 0; }
    void setRejected(bool rejected) noexcept { m_rejected = rejected ? 1 : 0; }
    // Part of our Configure-Request: not rejected, and always requested or changed from the default.
    bool isRequested() const noexcept;

protected:
    // The length checks shared by every option: 1 when length is within the limits; otherwise 0
    // with a suggestion of the nearest allowed length holding the peer's own bytes (zero-filled
    // where the peer's option was too short).
    int validateLength(std::uint8_t length, const std::uint8_t* data, std::uint8_t& suggestionLength,
                       std::uint8_t* suggestion) const;

private:
    std::vector<std::uint8_t>& valueRef(XCP_VALUE_TARGET target);

    const char16_t* m_name = nullptr;  // static text
    std::uint16_t m_type = 0xFFFF;
    int m_alwaysRequest = 0;
    std::uint16_t m_minLength = 0;
    std::uint16_t m_maxLength = 0;
    std::vector<std::uint8_t> m_defaultValue;
    std::vector<std::uint8_t> m_localValue;
    std::vector<std::uint8_t> m_remoteValue;
    int m_rejected = 0;
};
