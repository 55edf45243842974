#pragma once
// IPV6CP Interface-Identifier (type 1, length 10). The peer's identifier must be non-zero and
// differ from ours; when it does not, the Nak suggests a fresh random identifier that does.

#include "XCP_OPTION.h"

#include <array>

class IPV6CPInterfaceIDOption : public XCP_OPTION {
public:
    static constexpr int kIdentifierBytes = 8;

    // Default, local and remote value: configured when it has exactly 8 bytes, else zeros.
    explicit IPV6CPInterfaceIDOption(const std::vector<std::uint8_t>& configured = {});

    int ValidateReq(std::uint8_t type, std::uint8_t length, const std::uint8_t* data, std::uint8_t& suggestionLength,
                    std::uint8_t* suggestion) override;
    bool ValidateNak(std::uint8_t type, std::uint8_t length, const std::uint8_t* data) override;

    // "fe80::%02x%02x:%02x%02x:%02x%02x:%02x%02x" of the eight bytes.
    static UString linkLocalText(const std::uint8_t* identifier);

private:
    // A random identifier that is not zero and differs from ours and from avoid.
    std::array<std::uint8_t, kIdentifierBytes> freshIdentifier(const std::uint8_t* avoid) const;
};
