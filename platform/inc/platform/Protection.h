#pragma once
// Protection of a saved session record: the text is encrypted under a key derived from a fixed
// constant and the channel id, and stored as Base64 text. The record format is fixed: records saved
// by one version must open in the next.

#include "platform/PlatformException.h"
#include "platform/ProcessFactory.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

// NTE_BAD_DATA: a record that does not decrypt to text under this channel's key.
constexpr HResult HR_PROTECTION_BAD_DATA = static_cast<HResult>(0x80090005u);

class Protection {
public:
    virtual ~Protection() = default;

    // The protected record (Base64) of the text for the channel.
    virtual std::u16string protect(std::u16string_view text, std::uint64_t channelId) = 0;

    // The text of a record protected for the channel. Throws PlatformException
    // (HR_PROTECTION_BAD_DATA) for a record of another channel, a damaged record or one that is not
    // Base64; never answers garbage text.
    virtual std::u16string unprotect(std::u16string_view record, std::uint64_t channelId) = 0;
};

using ProtectionFactory = ProcessFactory<Protection>::Function;

// Installs the process-wide factory (empty to remove it); returns the previous one.
inline ProtectionFactory setProtectionFactory(ProtectionFactory factory)
{
    return ProcessFactory<Protection>::install(std::move(factory));
}

// A new object from the installed factory; throws PlatformException when none is installed.
inline std::unique_ptr<Protection> createProtection()
{
    return ProcessFactory<Protection>::create(u"no record protection is installed");
}

} // namespace platform
