/*
 * Copies one complete frame, header and payload, from the front of a receive buffer into out, and
 * returns its length, or a status code when the buffer holds too little or the header fails its
 * checks.
 */
#include "UOrvFrame.h"

#include <cstring>

int UOrvFrame::extract(const std::uint8_t* in, int n, std::uint8_t* out, int outSize, int maxPayload) noexcept
{
    if (n < kHeaderSize)
        return kNeedMore;
    if (in[0] != kMarker)
        return kBadMarker;
    if (in[1] != 0)
        return kBadSecondByte;
    const int length = payloadLength(in);
    // The length is checked before waiting for more data, so a bad length is reported as soon as
    // the header has arrived.
    if (length > maxPayload)
        return kBadLength;
    const int frameLength = kHeaderSize + length;
    if (n < frameLength)
        return kNeedMore;
    if (!out || outSize < frameLength)
        return kNoRoom;
    std::memcpy(out, in, static_cast<std::size_t>(frameLength));
    return frameLength;
}
