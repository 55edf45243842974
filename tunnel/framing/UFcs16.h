#pragma once
// The 16-bit frame check sequence of HDLC-like framing (RFC 1662): reflected polynomial 0x8408,
// initial value 0xFFFF, ones' complement of the result sent low byte first. A frame followed by
// its own FCS leaves the running value at kGood.

#include <cstddef>
#include <cstdint>

class UFcs16 {
public:
    static constexpr std::uint16_t kInit = 0xFFFF;
    static constexpr std::uint16_t kGood = 0xF0B8;

    // Continues the running value fcs over length bytes (data may be null only when length is 0).
    // Uses carry-less multiplication where the processor has it, else updateSliced.
    static std::uint16_t update(std::uint16_t fcs, const void* data, std::size_t length) noexcept;
    // Eight bytes per step through eight tables; portable.
    static std::uint16_t updateSliced(std::uint16_t fcs, const void* data, std::size_t length) noexcept;
    // One table lookup per byte; the reference the fast forms are tested against.
    static std::uint16_t updateBytewise(std::uint16_t fcs, const void* data, std::size_t length) noexcept;
    // True when update uses carry-less multiplication on this processor.
    static bool usesCarrylessMultiply() noexcept;
    // The value to send after length bytes: the complemented running value.
    static std::uint16_t compute(const void* data, std::size_t length) noexcept
    {
        return static_cast<std::uint16_t>(~update(kInit, data, length));
    }
};
