/*
 * Implements the IPV6CP Interface-Identifier option: its starting values come from a configured
 * identifier, the peer's requested identifier is checked, a random suggestion is made when that
 * request is refused, and a peer's Nak is adopted as our local identifier. ValidateReq and
 * ValidateNak both log the identifier as link-local text.
 */
#include "IPV6CPInterfaceIDOption.h"

#include "IUErrorLog.h"
#include "UGuard.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace {

bool allZero(const std::uint8_t* id)
{
    return std::all_of(id, id + IPV6CPInterfaceIDOption::kIdentifierBytes, [](std::uint8_t b) { return b == 0; });
}

// False unless b has exactly eight bytes, so a local value of any other size never matches.
bool sameIdentifier(const std::uint8_t* a, const std::vector<std::uint8_t>& b)
{
    return b.size() == IPV6CPInterfaceIDOption::kIdentifierBytes &&
           std::memcmp(a, b.data(), IPV6CPInterfaceIDOption::kIdentifierBytes) == 0;
}

} // namespace

IPV6CPInterfaceIDOption::IPV6CPInterfaceIDOption(const std::vector<std::uint8_t>& configured)
    : XCP_OPTION(u"Interface Identifier", 1, true, 10, 10)
{
    std::vector<std::uint8_t> initial(kIdentifierBytes, 0);
    // A configured identifier of any other length is ignored and the zeros stay.
    if (configured.size() == kIdentifierBytes)
        initial = configured;
    SetValue(XCP_DEFAULT_VALUE, initial.data(), kIdentifierBytes);
    SetValue(XCP_LOCAL_VALUE, initial.data(), kIdentifierBytes);
    SetValue(XCP_REMOTE_VALUE, initial.data(), kIdentifierBytes);
}

UString IPV6CPInterfaceIDOption::linkLocalText(const std::uint8_t* id)
{
    return UFormat(u"fe80::%02x%02x:%02x%02x:%02x%02x:%02x%02x", id[0], id[1], id[2], id[3], id[4], id[5], id[6],
                   id[7]);
}

std::array<std::uint8_t, IPV6CPInterfaceIDOption::kIdentifierBytes>
IPV6CPInterfaceIDOption::freshIdentifier(const std::uint8_t* avoid) const
{
    std::random_device source;
    std::array<std::uint8_t, kIdentifierBytes> id{};
    // Loops until a draw passes. Each round copies two 32-bit values from std::random_device into
    // the eight bytes, in host byte order. Our local value and avoid are both excluded, so the
    // peer is never offered its own request or our identifier.
    for (;;) {
        for (int i = 0; i < kIdentifierBytes; i += 4) {
            const std::uint32_t r = source();
            std::memcpy(id.data() + i, &r, 4);
        }
        if (!allZero(id.data()) && !sameIdentifier(id.data(), localValue()) &&
            !(avoid && std::memcmp(id.data(), avoid, kIdentifierBytes) == 0))
            return id;
    }
}

int IPV6CPInterfaceIDOption::ValidateReq(std::uint8_t, std::uint8_t length, const std::uint8_t* data,
                                         std::uint8_t& suggestionLength, std::uint8_t* suggestion)
{
    if (!validateLength(length, data, suggestionLength, suggestion) || !data)
        return 0;
    ULOG(48, u"IPV6CPInterfaceIDOption::ValidateReq()", u"Remote LL address requested %s", linkLocalText(data));
    if (!allZero(data) && !sameIdentifier(data, localValue()))
        return 1;
    // Refused: suggest an identifier the peer can use instead.
    if (suggestion && suggestionLength >= kIdentifierBytes + 2) {
        const auto id = freshIdentifier(data);
        std::memcpy(suggestion, id.data(), kIdentifierBytes);
        // 10 is the whole option: the type byte, the length byte and the eight identifier bytes.
        suggestionLength = static_cast<std::uint8_t>(kIdentifierBytes + 2);
    }
    return 0;
}

bool IPV6CPInterfaceIDOption::ValidateNak(std::uint8_t, std::uint8_t length, const std::uint8_t* data)
{
    return U_GUARDED(u"IPV6CPInterfaceIDOption::ValidateNak", -1, [&](int& result) {
        // The Nak's option must be the full 10 bytes, with data present.
        if (length != 10 || !data)
            U_RAISE(u"IPV6CPInterfaceIDOption::ValidateNak()", u"EXCEPTION - %s, %d", u"Unexpected option length",
                    static_cast<int>(length));
        ULOG(48, u"IPV6CPInterfaceIDOption::ValidateNak()", u"Local LL address requested %s", linkLocalText(data));
        // A zero identifier from the peer is refused. Any other is taken as our local value; it is
        // not compared with the peer's own.
        if (allZero(data))
            U_RAISE(u"IPV6CPInterfaceIDOption::ValidateNak()", u"EXCEPTION - %s", u"Interface ID cannot be all zeros");
        if (!SetValue(XCP_LOCAL_VALUE, data, kIdentifierBytes))
            U_RAISE(u"IPV6CPInterfaceIDOption::ValidateNak()", u"EXCEPTION - %s",
                    u"Failed to set local value as requested");
        result = 0;
    }) == 0;
}
