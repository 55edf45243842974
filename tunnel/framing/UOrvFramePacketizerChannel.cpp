/*
 * Cuts the transport's byte stream into Orv frames and writes Orv frames back down. Reads go into
 * the UOrvFrameReader's buffer, one transport read per call. The reader then yields frames, copied
 * into the caller's buffer (Read) or lent in place (readFrame). Writes pass through unchanged in
 * fast framing, or are encoded by UHdlcCodec into m_writeBuffer. setProperties picks the mode and
 * passes it to the reader, and Open empties the reader before opening the transport. m_reader and
 * m_writeBuffer are shared by every call, so each frame read or written goes through the same two
 * buffers.
 */
#include "UOrvFramePacketizerChannel.h"

#include "FastPPPMode.h"
#include "IUErrorLog.h"
#include "UException.h"
#include "UGuard.h"
#include "ULogBudget.h"
#include "UHdlcCodec.h"
#include "UOrvFrame.h"

#include <cstring>

// m_bufferSize is declared before m_reader and m_writeBuffer, so it is already set when they are
// sized from it here. Both get kBufferSize (20480) bytes.
UOrvFramePacketizerChannel::UOrvFramePacketizerChannel(IUChannel* transport)
    : IUChannelImpl(transport), m_reader(static_cast<int>(m_bufferSize)), m_writeBuffer(static_cast<int>(m_bufferSize))
{
}

UOrvFramePacketizerChannel::~UOrvFramePacketizerChannel() = default;

namespace {

// The frame of an m-byte packet, unclamped: every byte escaped (HDLC) or behind the headers (fast),
// and 16 bytes to spare.
constexpr long long frameOf(long long m, bool fastFraming) noexcept
{
    // With m = 1500, HDLC gives 2 * 1500 + 10 + 16 = 3026 bytes and fast framing gives 1500 + 8 +
    // 16 = 1524.
    return (fastFraming ? m + 8 : 2 * m + 10) + 16;
}

} // namespace

int UOrvFramePacketizerChannel::maxFrameSize(int localMru, int peerMru, bool fastFraming) noexcept
{
    long long m = localMru > peerMru ? localMru : peerMru;
    // Anything up to 1500 counts as 1500, zero and negative MRUs included. For example, local 1400
    // and peer 0 give m = 1500.
    if (m < 1501)
        m = 1500;
    const long long frame = frameOf(m, fastFraming);
    // For example, an HDLC MRU of 40000 gives 80026, which is clamped to 65535.
    return frame > kMaxFrameSizeLimit ? kMaxFrameSizeLimit : static_cast<int>(frame);
}

int UOrvFramePacketizerChannel::maxPacketSize(bool fastFraming) noexcept
{
    // Address, control and protocol sit in the Orv payload beside the packet.
    int low = 0;
    // The upper bound leaves 4 bytes of the length field for address, control and protocol. The
    // search then finds the largest m with frameOf(m) <= 65535: 32754 for HDLC (2 * 32754 + 26 =
    // 65534) and 65511 for fast framing (65511 + 24 = 65535).
    int high = UOrvFrame::kMaxPayload - 4;
    while (low < high) {
        // mid rounds up, so with low 5 and high 6 it is 6. Setting low = mid therefore always
        // narrows the range, and the loop ends.
        const int mid = low + (high - low + 1) / 2;
        if (frameOf(mid, fastFraming) <= kMaxFrameSizeLimit)
            low = mid;
        else
            high = mid - 1;
    }
    return low;
}

void* UOrvFramePacketizerChannel::ownFace(UChannelFace face)
{
    // Only the frame-transport face belongs to this channel; every other face gets null here.
    return face == UChannelFace::FrameTransport ? static_cast<IUFrameTransport*>(this) : nullptr;
}

int UOrvFramePacketizerChannel::Open()
{
    int result = 0;
    try {
        // The raise is caught below, logged, and turned into -1 like any failure of the
        // transport's Open.
        if (!m_iTransport)
            U_RAISE(u"UOrvFramePacketizerChannel::Open()", u"EXCEPTION - %s", u"m_iTransport is NULL\n");
        // A second Open fails without touching the reader or the transport.
        if (m_bOpen)
            return -1;
        // Nothing read for an earlier connection may become part of a frame of this one.
        m_reader.reset();
        const int opened = m_iTransport->Open();
        if (opened != 0)
            U_RAISE(u"UOrvFramePacketizerChannel::Open()", u"EXCEPTION - %s, %d", u"m_iTransport->Open() failed", opened);
        // Set only after the transport opened, so a failed Open leaves the channel closed.
        m_bOpen = 1;
    } catch (const UException& e) {
        ULOG(1, u"UOrvFramePacketizerChannel::Open()", u"UOrvFramePacketizerChannel::Open() - EXCEPTION, %s", e.message());
        result = -1;
    } catch (...) {
        ULOG(1, u"UOrvFramePacketizerChannel::Open()", u"UOrvFramePacketizerChannel::Open() - EXCEPTION");
        result = -1;
    }
    return result;
}

int UOrvFramePacketizerChannel::Close()
{
    cancelAttempt();
    m_bOpen = 0;
    if (m_iTransport)
        m_iTransport->Close();
    // Returns 0 whatever the transport's Close returns.
    return 0;
}

int UOrvFramePacketizerChannel::setProperties(UPropertyList& properties)
{
    return U_GUARDED(u"UOrvFramePacketizerChannel::setProperties", -1, [&](int& result) {
        // A missing fast-PPP value counts as 0, so HDLC conversion is the default.
        if (fastPPPMode(properties).value_or(0) != 0) {
            m_framingMode = kFastFraming;
            ULOG(48, u"UOrvFramePacketizerChannel::setProperties()", u"fast framing will be used");
        } else {
            m_framingMode = kHdlcConversion;
            ULOG(48, u"UOrvFramePacketizerChannel::setProperties()", u"hdlc convertor will be used");
        }
        // The reader keeps its buffered bytes across the switch; a changed mode only makes it hunt
        // for an HDLC flag again.
        m_reader.setFastFraming(m_framingMode == kFastFraming);
        // The mode is set even when there is no transport to forward the properties to.
        result = m_iTransport ? m_iTransport->setProperties(properties) : 0;
    });
}

int UOrvFramePacketizerChannel::getStatistics(std::uint64_t* received, std::uint64_t* sent)
{
    // Without a transport the base class answers.
    return m_iTransport ? m_iTransport->getStatistics(received, sent) : IUChannelImpl::getStatistics(received, sent);
}

int UOrvFramePacketizerChannel::isAvailable(int timeoutMs)
{
    if (!isOpen()) {
        ULOG(48, u"UOrvFramePacketizerChannel::isAvailable()", u"is not open");
        return -1;
    }
    // Bytes already buffered count as available without asking the transport. They may still prove
    // an incomplete frame, and then Read returns 0.
    if (m_reader.hasPending())
        return 1;
    return m_iTransport ? m_iTransport->isAvailable(timeoutMs) : 0;
}

int UOrvFramePacketizerChannel::Read(unsigned char* out, int outSize)
{
    ulog::RemoteInputScope remoteInput;  // the peer decides how often the lines below are due
    return U_GUARDED(u"UOrvFramePacketizerChannel::Read", -1, [&](int& result) {
        // outSize 0 is allowed: in fast framing every frame then comes back TooBig.
        if (!out || outSize < 0)
            U_RAISE(u"UOrvFramePacketizerChannel::Read()", u"EXCEPTION - %s", u"invalid input parameter");
        // receive needs the reference, but Read's frame already lies in out.
        const std::uint8_t* frame = nullptr;
        result = receive(out, outSize, frame);
    });
}

int UOrvFramePacketizerChannel::readFrame(const std::uint8_t*& frame, int maxLength)
{
    // Cleared first, so a failure or a 0 result never leaves a pointer from an earlier frame.
    frame = nullptr;
    ulog::RemoteInputScope remoteInput;
    // Logged as Read: to the log it is the same operation.
    return U_GUARDED(u"UOrvFramePacketizerChannel::Read", -1, [&](int& result) {
        if (maxLength < 0)
            U_RAISE(u"UOrvFramePacketizerChannel::Read()", u"EXCEPTION - %s", u"invalid input parameter");
        // A null out makes receive use nextView, with maxLength capping the frame.
        result = receive(nullptr, maxLength, frame);
    });
}

int UOrvFramePacketizerChannel::receive(std::uint8_t* out, int outSize, const std::uint8_t*& frame)
{
    // The transport is read at most once per call. When that read completes no frame, the loop
    // ends at NeedMore and the call returns 0.
    if (m_reader.needRead()) {
        if (!m_iTransport)
            return -1;
        const int got = m_iTransport->Read(m_reader.receiveSpace(), m_reader.receiveRoom());
        // A read of 0 or a failure is handed up as it is, with nothing added to the reader.
        if (got < 1)
            return got;
        m_reader.received(got);
    }
    for (;;) {
        const UOrvFrameReader::Result r = out ? m_reader.next(out, outSize) : m_reader.nextView(outSize);
        // Overflow reports its discard in its own line. A WrongHeader discard is the skip to the
        // next marker. So only the other statuses log discarded bytes here.
        if (r.discarded > 0 && r.status != UOrvFrameReader::Status::WrongHeader &&
            r.status != UOrvFrameReader::Status::Overflow)
            ULOG(2, u"UOrvFramePacketizerChannel::Read()", u"bytes outside any frame discarded, %d", r.discarded);
        switch (r.status) {
        case UOrvFrameReader::Status::Frame:
            if (!r.fcsGood) {
                // Dropped (RFC 1662): with compressed headers a fragment would pass for a packet.
                // The remote-input line budget keeps a peer that sends nothing else from flooding
                // the log; the running count says how many went by.
                ++m_badFcsFrames;
                ULOG(2, u"UOrvFramePacketizerChannel::Read()", u"HDLC frame with a wrong FCS dropped, %I64u in all",
                     m_badFcsFrames);
                // The loop goes on with the bytes already buffered; no transport read is made for
                // them.
                continue;
            }
            frame = r.frame;
            return r.length;
        case UOrvFrameReader::Status::NeedMore:
            // The reader has already asked for a transport read, which the next call makes.
            return 0;
        case UOrvFrameReader::Status::TooBig:
            // The frame has been dropped, so that the next Read goes on with the next one.
            ULOG(1, u"UOrvFramePacketizerChannel::Read()",
                 u"Not enought space in buffer. Reading buffer should be greater than single orv frame");
            ULOG(2, u"UOrvFramePacketizerChannel::Read()", u"frame dropped, needs %d bytes, buffer %d", r.length,
                 outSize);
            // The frame was consumed, so a retry with the same buffer meets the frame after it,
            // not this one again.
            return -1;
        case UOrvFrameReader::Status::WrongHeader:
            ULOG(1, u"UOrvFramePacketizerChannel::Read()", u"Wrong header, %d", r.code);
            // The reader has moved to the next marker, so the loop tries again at once.
            continue;
        case UOrvFrameReader::Status::Dropped:
            ULOG(2, u"UOrvFramePacketizerChannel::Read()", u"%s",
                 r.dropReason == UHdlcCodec::Status::TooShort ? u"HDLC frame too short, dropped"
                                                              : u"HDLC frame aborted, dropped");
            continue;
        case UOrvFrameReader::Status::Overflow:
            ULOG(2, u"UOrvFramePacketizerChannel::Read()",
                 u"no frame end in the read buffer, %d bytes dropped, looking for the next frame", r.discarded);
            // The reader emptied its buffer and will look for a fresh frame start after the next
            // transport read.
            return 0;
        }
        // Reached only by a status value the switch does not list.
        ULOG(1, u"UOrvFramePacketizerChannel::Read()", u"Unknown error");
        return -1;
    }
}

int UOrvFramePacketizerChannel::Write(const unsigned char* data, int offset, int count)
{
    return U_GUARDED(u"UOrvFramePacketizerChannel::Write", -1, [&](int& result) {
        if (!m_iTransport) {
            // A missing transport is a plain -1, not a raise.
            result = -1;
            return;
        }
        if (!data || offset < 0 || count < 0)
            U_RAISE(u"UOrvFramePacketizerChannel::Write()", u"EXCEPTION - %s", u"invalid input parameter");
        if (m_framingMode == kFastFraming) {
            // Fast framing hands the caller's bytes and offset down untouched.
            result = m_iTransport->Write(data, offset, count);
            return;
        }
        // In HDLC conversion the frame is encoded whole as the head part, with no body.
        result = writeHdlc(data + offset, count, nullptr, 0);
    });
}

int UOrvFramePacketizerChannel::writeFrame(const std::uint8_t* head, int headLength, const std::uint8_t* body,
                                           int bodyLength)
{
    // Logged as Write: to the log it is the same operation.
    return U_GUARDED(u"UOrvFramePacketizerChannel::Write", -1, [&](int& result) {
        if (!m_iTransport) {
            result = -1;
            return;
        }
        // body may be null only when bodyLength is 0.
        if (!head || headLength < 0 || bodyLength < 0 || (!body && bodyLength > 0))
            U_RAISE(u"UOrvFramePacketizerChannel::Write()", u"EXCEPTION - %s", u"invalid input parameter");
        if (m_framingMode != kFastFraming) {
            result = writeHdlc(head, headLength, body, bodyLength);
            return;
        }
        // When the transport below offers the gather face, head and body go down without being
        // joined.
        if (IUGatherWriter* gather = m_gatherWriter.get(m_iTransport)) {
            result = gather->writeGathered(head, headLength, body, bodyLength);
            m_gatherWriter.countWrite(result);
            return;
        }
        // The transport takes one contiguous frame: this copy is the price of the two parts.
        const long long total = static_cast<long long>(headLength) + bodyLength;
        if (total > m_writeBuffer.size())
            U_RAISE(u"UOrvFramePacketizerChannel::Write()", u"EXCEPTION - %s, %I64u", u"frame larger than the write buffer",
                    static_cast<std::uint64_t>(total));
        std::uint8_t* frame = m_writeBuffer.get();
        std::memcpy(frame, head, static_cast<std::size_t>(headLength));
        if (bodyLength > 0)
            std::memcpy(frame + headLength, body, static_cast<std::size_t>(bodyLength));
        result = m_iTransport->Write(frame, 0, static_cast<int>(total));
    });
}

int UOrvFramePacketizerChannel::writeHdlc(const std::uint8_t* head, int headLength, const std::uint8_t* body,
                                          int bodyLength)
{
    // Head and body are encoded as one frame into m_writeBuffer, bounded by its size.
    const int length = UHdlcCodec::encode(head, headLength, body, bodyLength, m_writeBuffer.get(), m_writeBuffer.size());
    // A result of 0 or less is returned as the write's result, and nothing reaches the transport.
    if (length < 1) {
        ULOG(1, u"UOrvFramePacketizerChannel::Write()", u"OrvToHDLC convertor failed");
        return length;
    }
    return m_iTransport->Write(m_writeBuffer.get(), 0, length);
}
