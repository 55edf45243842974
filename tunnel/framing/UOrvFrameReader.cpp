/*
 * Holds the received bytes between transport reads and pulls frames out of them. Fast framing is
 * handled by UOrvFrame, HDLC by UHdlcCodec. m_readPos marks the first unprocessed byte and
 * m_readFill the end of the received bytes. consume moves the position on. waitForMore slides the
 * remainder to the front and asks for a read. received adds bytes behind the fill. m_needRead
 * tells the caller whether a transport read must come before the next frame.
 */
#include "UOrvFrameReader.h"

#include "UOrvFrame.h"

#include <cstring>

// A size of 4 bytes or less, a header's worth, falls back to kDefaultBufferSize.
UOrvFrameReader::UOrvFrameReader(int bufferSize)
    : m_bufferSize(bufferSize > UOrvFrame::kHeaderSize ? bufferSize : kDefaultBufferSize), m_readBuffer(m_bufferSize),
      // Any frame whose HDLC form fits the read buffer fits here decoded.
      m_frameBuffer(m_bufferSize + UOrvFrame::kHeaderSize)
{
}

void UOrvFrameReader::setFastFraming(bool on) noexcept
{
    // Bytes read under the other framing give no sync, so HDLC must find a flag again.
    if (on != m_fast)
        m_synced = false;
    m_fast = on;
}

void UOrvFrameReader::reset() noexcept
{
    m_readPos = m_readFill = 0;
    m_needRead = true;
    m_synced = false;
}

void UOrvFrameReader::received(int count) noexcept
{
    if (count <= 0)
        return;
    // A count beyond the free room is clamped to it, so the fill never passes the buffer's end.
    if (count > receiveRoom())
        count = receiveRoom();
    m_readFill += count;
    m_needRead = false;
}

void UOrvFrameReader::consume(int count) noexcept
{
    m_readPos += count;
    // Once everything is consumed, the buffer starts again at its front and a transport read is
    // due.
    if (m_readPos >= m_readFill) {
        m_readPos = m_readFill = 0;
        m_needRead = true;
    }
}

void UOrvFrameReader::compact() noexcept
{
    if (m_readPos > 0) {
        std::memmove(m_readBuffer.get(), m_readBuffer.get() + m_readPos, static_cast<std::size_t>(m_readFill - m_readPos));
        m_readFill -= m_readPos;
        m_readPos = 0;
    }
}

UOrvFrameReader::Result UOrvFrameReader::waitForMore(Result r) noexcept
{
    compact();
    m_needRead = true;
    // For example, with a 20480-byte buffer still holding 20480 unprocessed bytes after
    // compacting, no read can add the missing end. All of them are dropped.
    if (m_readFill >= m_bufferSize) {
        r.status = Status::Overflow;
        r.discarded += m_readFill;
        m_readFill = 0;
        m_synced = false;
    }
    return r;
}

UOrvFrameReader::Result UOrvFrameReader::next(std::uint8_t* out, int outSize) noexcept
{
    if (!out)
        outSize = -1;  // nothing fits: a frame is reported TooBig, never handed out in place
    return m_fast ? nextFast(out, outSize) : nextHdlc(out, outSize);
}

UOrvFrameReader::Result UOrvFrameReader::nextView(int maxLength) noexcept
{
    if (m_fast)
        return nextFast(nullptr, maxLength);
    // HDLC decodes into the reader's own buffer, capped by the smaller of maxLength and that
    // buffer's size.
    return nextHdlc(m_frameBuffer.get(), maxLength < m_frameBuffer.size() ? maxLength : m_frameBuffer.size());
}

UOrvFrameReader::Result UOrvFrameReader::nextFast(std::uint8_t* out, int outSize) noexcept
{
    Result r;
    const std::uint8_t* data = m_readBuffer.get() + m_readPos;
    const int n = m_readFill - m_readPos;
    const int code = out ? UOrvFrame::extract(data, n, out, outSize) : UOrvFrame::check(data, n, outSize);
    if (code > 0) {
        // Consuming leaves the bytes in place: only a later read into the buffer moves them.
        consume(code);
        r.status = Status::Frame;
        r.length = code;
        r.frame = out ? out : data;
        return r;
    }
    switch (code) {
    case UOrvFrame::kNeedMore:
        return waitForMore(r);
    case UOrvFrame::kNoRoom:
        // Dropped: a frame kept here would fail every later read the same way.
        r.status = Status::TooBig;
        // kNoRoom comes only for a complete frame, so all of its bytes are buffered and consuming
        // its length stays within the fill.
        r.length = UOrvFrame::kHeaderSize + UOrvFrame::payloadLength(data);
        consume(r.length);
        return r;
    default: {
        r.status = Status::WrongHeader;
        r.code = code;
        // The search starts at byte 1 so the bad marker itself is skipped. For example, a second
        // marker at offset 6 discards 6 bytes; with no marker, all n bytes go.
        const void* marker = n > 1 ? std::memchr(data + 1, UOrvFrame::kMarker, static_cast<std::size_t>(n - 1)) : nullptr;
        r.discarded = marker ? static_cast<int>(static_cast<const std::uint8_t*>(marker) - data) : n;
        consume(r.discarded);
        compact();  // the next marker goes to the front; no transport read is due for it
        return r;
    }
    }
}

UOrvFrameReader::Result UOrvFrameReader::nextHdlc(std::uint8_t* out, int outSize) noexcept
{
    Result r;
    // With nothing buffered, the default NeedMore result goes back and a transport read is due.
    if (m_readPos == m_readFill) {
        m_readPos = m_readFill = 0;
        m_needRead = true;
        return r;
    }
    const UHdlcCodec::DecodeResult d =
        UHdlcCodec::decode(m_readBuffer.get() + m_readPos, m_readFill - m_readPos, m_synced, out, outSize);
    r.discarded = d.discarded;
    switch (d.status) {
    case UHdlcCodec::Status::NeedMore:
        // The bytes the decoder is done with are dropped before the rest is slid to the front.
        m_readPos += d.consumed;
        return waitForMore(r);
    case UHdlcCodec::Status::Frame:
        r.status = Status::Frame;
        r.length = d.length;
        r.frame = out;
        r.fcsGood = d.fcsGood;
        break;
    case UHdlcCodec::Status::TooBig:
        r.status = Status::TooBig;
        r.length = d.length;
        break;
    case UHdlcCodec::Status::Aborted:
    case UHdlcCodec::Status::TooShort:
        r.status = Status::Dropped;
        r.dropReason = d.status;
        break;
    }
    // Frames, dropped frames and too-big frames alike leave the buffer, so the next call starts
    // after them.
    consume(d.consumed);
    return r;
}
