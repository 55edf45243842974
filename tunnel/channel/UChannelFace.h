#pragma once
// Optional faces a channel may show beside the plain channel interface (IUFrameTransport,
// IUGatherWriter). A layer above finds one through IUChannel::findFace, also behind layers that
// pass bytes on unchanged in the data phase; those layers are recorded on the way, so that the
// finder can count the bytes that skip them as their own Read and Write would have.

class IUChannelImpl;

enum class UChannelFace : int {
    FrameTransport,  // IUFrameTransport
    GatherWriter,    // IUGatherWriter
};

// The pass-through layers a face was found behind, nearest first.
struct UChannelFacePath {
    static constexpr int kMaxLayers = 8;  // a deeper search gives up: no stack is that tall
    IUChannelImpl* layers[kMaxLayers] = {};
    int count = 0;
};
