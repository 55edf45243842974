#include "IPCPIPAddressOption.h"

#include "UGuard.h"

namespace {

constexpr std::uint8_t kNoAddress[4] = {0, 0, 0, 0};

} // namespace

IPCPIPAddressOption::IPCPIPAddressOption() : XCP_OPTION(u"IP-Address", 3, true, 6, 6)
{
    SetValue(XCP_DEFAULT_VALUE, kNoAddress, 4);
    SetValue(XCP_LOCAL_VALUE, kNoAddress, 4);
    SetValue(XCP_REMOTE_VALUE, kNoAddress, 4);
}

bool IPCPIPAddressOption::ValidateNak(std::uint8_t, std::uint8_t length, const std::uint8_t* data)
{
    return U_GUARDED(u"IPCPIPAddressOption::ValidateNak", -1, [&](int& result) {
        // Only a full 6-byte option with data is taken; a raised error makes U_GUARDED return -1,
        // so the result is false.
        if (length != 6 || !data)
            U_RAISE(u"IPCPIPAddressOption::ValidateNak()", u"EXCEPTION - %s, %d", u"Wrong IP Address Length",
                    static_cast<int>(length));
        if (!SetValue(XCP_LOCAL_VALUE, data, 4))
            U_RAISE(u"IPCPIPAddressOption::ValidateNak()", u"EXCEPTION - %s", u"Failed to set local value as requested");
        result = 0;
    }) == 0;
}
