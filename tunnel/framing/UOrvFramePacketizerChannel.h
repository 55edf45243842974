#pragma once
// Sits below the PPP channel, which always speaks Orv frames. In fast framing the frames pass
// through unchanged; otherwise they are converted to and from HDLC-like framing on the wire. Either
// way each Read hands up exactly one frame, cut from the incoming stream. As an IUFrameTransport
// it also lends out the next frame in place and takes a frame in two parts.
//
// An HDLC frame whose FCS does not match is dropped and counted, never handed up: a fragment (a
// cut block, bytes left over from an earlier connection) must not become a packet. Open starts
// the reader afresh.

#include "AutoMemory.h"
#include "IUChannelImpl.h"
#include "IUFrameTransport.h"
#include "IUGatherWriter.h"
#include "UOrvFrameReader.h"

#include <cstdint>

class UOrvFramePacketizerChannel : public IUChannelImpl, public IUFrameTransport {
public:
    static constexpr int kFastFraming = 2;
    static constexpr int kHdlcConversion = 0;
    static constexpr std::uint32_t kBufferSize = 20480;
    // A dropped frame with a wrong FCS is logged the first time and then every this many times.
    static constexpr int kMaxFrameSizeLimit = 0xFFFF;

    // The largest frame the link carries either way, for sizing copy buffers: the larger MRU (at
    // least 1500) as the IP packet, its frame with every byte escaped (HDLC: 2 * m + 10) or behind
    // the headers (fast: m + 8), and 16 bytes to spare. Computed wide and clamped to
    // kMaxFrameSizeLimit, so large MRUs never wrap.
    static int maxFrameSize(int localMru, int peerMru, bool fastFraming) noexcept;
    // The largest packet whose frame maxFrameSize still covers without clamping (and an Orv frame
    // still carries): a larger MTU would make frames that no buffer of maxFrameSize bytes holds.
    static int maxPacketSize(bool fastFraming) noexcept;

    explicit UOrvFramePacketizerChannel(IUChannel* transport);
    ~UOrvFramePacketizerChannel() override;

    int getType() override { return U_CHANNEL_ORV_FRAME_PACKETIZER; }
    int Open() override;
    int Close() override;
    using IUChannelImpl::Read;
    // One Orv frame into out: its length; 0 when no complete frame is there yet; negative on failure.
    int Read(unsigned char* out, int outSize) override;
    using IUChannelImpl::Write;
    // The count bytes at data + offset are exactly one Orv frame.
    int Write(const unsigned char* data, int offset, int count) override;
    int readFrame(const std::uint8_t*& frame, int maxLength) override;
    // In fast framing the parts go down apart when the transport is an IUGatherWriter; otherwise
    // the joined frame must fit kBufferSize, where it is put together.
    int writeFrame(const std::uint8_t* head, int headLength, const std::uint8_t* body, int bodyLength) override;
    int isAvailable(int timeoutMs) override;
    using IUChannelImpl::setProperties;
    int setProperties(UPropertyList& properties) override;
    int getStatistics(std::uint64_t* received, std::uint64_t* sent) override;

    int framingMode() const noexcept { return m_framingMode; }
    // HDLC frames dropped for a wrong FCS since construction.
    std::uint64_t badFcsFrames() const noexcept { return m_badFcsFrames; }

protected:
    void* ownFace(UChannelFace face) override;

private:
    // Read's work once its arguments are checked: into out, or in place when out is null.
    int receive(std::uint8_t* out, int outSize, const std::uint8_t*& frame);
    int writeHdlc(const std::uint8_t* head, int headLength, const std::uint8_t* body, int bodyLength);

    int m_framingMode = kHdlcConversion;
    std::uint32_t m_bufferSize = kBufferSize;
    UOrvFrameReader m_reader;  // the read buffer and its positions
    UFaceLink<IUGatherWriter> m_gatherWriter;  // the stack below, when it takes two parts
    std::uint64_t m_badFcsFrames = 0;
    AutoMemory m_writeBuffer;  // the frame being written: HDLC, or fast framing's joined parts
};
