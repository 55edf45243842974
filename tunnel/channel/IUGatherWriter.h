#pragma once
// An optional face of a channel that can take one write in two parts and put them together where
// it stores them anyway, so the caller need not join them first. Found with findFace, also behind
// pass-through layers.

#include "UChannelFace.h"

#include <cstdint>

class IUGatherWriter {
public:
    static constexpr UChannelFace kFace = UChannelFace::GatherWriter;

    // Writes head then body as one unit: result, log lines and failures as Write of the joined bytes.
    virtual int writeGathered(const std::uint8_t* head, int headLength, const std::uint8_t* body, int bodyLength) = 0;

protected:
    IUGatherWriter() = default;
    ~IUGatherWriter() = default;
    IUGatherWriter(const IUGatherWriter&) = default;
    IUGatherWriter& operator=(const IUGatherWriter&) = default;
};
