/*
 * Checks that a buffer starts with a whole Orv frame: marker, zero byte, a 16-bit length within
 * the limit, and all of its bytes present. extract then copies that frame whole into the caller's
 * buffer.
 */
#include "UOrvFrame.h"

#include <cstring>

int UOrvFrame::check(const std::uint8_t* in, int n, int maxLength, int maxPayload) noexcept
{
    if (n < kHeaderSize)
        return kNeedMore;
    if (in[0] != kMarker)
        return kBadMarker;
    if (in[1] != 0)
        return kBadSecondByte;
    const int length = payloadLength(in);
    // The length is judged from the header alone, before the payload arrives, so a frame too long
    // for the limit fails at once rather than waiting for bytes.
    if (length > maxPayload)
        return kBadLength;
    const int frameLength = kHeaderSize + length;
    if (n < frameLength)
        return kNeedMore;
    if (maxLength < frameLength)
        return kNoRoom;
    return frameLength;
}

int UOrvFrame::extract(const std::uint8_t* in, int n, std::uint8_t* out, int outSize, int maxPayload) noexcept
{
    // A null out is passed on as maxLength -1, so every complete frame comes back kNoRoom and
    // memcpy never gets a null target.
    const int frameLength = check(in, n, out ? outSize : -1, maxPayload);
    if (frameLength > 0)
        std::memcpy(out, in, static_cast<std::size_t>(frameLength));
    return frameLength;
}
