#pragma once
// Cuts the byte stream written into it into whole frames and hands each frame to its transport
// in a write of its own, so that a packet-keeping transport below sees frame boundaries. HDLC
// frames (flag to flag) or fast frames (0xC7 header) pass as they are, undecoded. Reads pass
// straight through.

#include "AutoMemory.h"
#include "IUChannelImpl.h"

#include <cstdint>

class UFramePacketizerChannel : public IUChannelImpl {
public:
    static constexpr int kHdlcFraming = 1;
    static constexpr int kFastFraming = 2;
    static constexpr std::uint32_t kCacheSize = 4000;
    static constexpr int kMaxFastPayload = 2000;

    explicit UFramePacketizerChannel(IUChannel* transport);
    ~UFramePacketizerChannel() override;

    int getType() override { return U_CHANNEL_FRAME_PACKETIZER; }
    int Open() override;
    int Close() override;
    using IUChannelImpl::Write;
    int Write(const unsigned char* data, int offset, int count) override;
    int setProperties(UPropertyList& properties, int scope) override;
    int setProperties(UPropertyList& properties) override;

    int framingMode() const noexcept { return m_framingMode; }
    int cachedBytes() const noexcept { return static_cast<int>(m_cacheCount); }

private:
    // What a frame finder reports. start and end are positions in the input, or in the cache
    // when inCache is set; -1 stands for none.
    struct Cut {
        int start = -1;
        int end = -1;
        int consumed = 0;
        bool inCache = false;
    };

    Cut findHdlcFrame(const unsigned char* data, int offset, int count);
    Cut findFastFrame(const unsigned char* data, int offset, int count);
    void appendToCache(const unsigned char* data, int count);
    void writeToTransport(const unsigned char* data, int offset, int count);

    AutoMemory m_cacheMemory;
    std::uint8_t* m_cache = nullptr;
    std::uint32_t m_cacheSize = kCacheSize;
    std::uint32_t m_cacheCount = 0;
    int m_framingMode = kHdlcFraming;
};
