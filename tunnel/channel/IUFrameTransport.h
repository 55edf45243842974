#pragma once
// A second, optional face of a channel that carries whole frames and keeps them in buffers of its
// own. The layer above finds it with findFace (also behind pass-through layers) and then moves
// its frames without the copies that the plain Read and Write cost it: it looks at the next frame
// where it lies, and it hands a frame down in two parts, its own header bytes and the caller's
// data, joined on the way down.
// Results, log lines and failures are those of Read and Write.

#include "UChannelFace.h"

#include <cstdint>

class IUFrameTransport {
public:
    static constexpr UChannelFace kFace = UChannelFace::FrameTransport;

    // The next whole frame: its length, with frame pointing at it inside the channel; otherwise
    // what Read(out, maxLength) returns (0 when none is complete yet, negative on failure), with
    // frame null. The bytes stay valid until the channel is next read.
    virtual int readFrame(const std::uint8_t*& frame, int maxLength) = 0;
    // Writes the frame made of head then body: as Write of the joined bytes.
    virtual int writeFrame(const std::uint8_t* head, int headLength, const std::uint8_t* body, int bodyLength) = 0;

protected:
    IUFrameTransport() = default;
    ~IUFrameTransport() = default;
    IUFrameTransport(const IUFrameTransport&) = default;
    IUFrameTransport& operator=(const IUFrameTransport&) = default;
};
