#pragma once
// Cuts Orv frames out of a received byte stream, in HDLC-like framing (decoded on the way) or in
// fast framing (Orv frames as they are). The caller reads its transport straight into
// receiveSpace() and reports the count with received(); next() then hands out one frame at a time.
// No I/O and no logging: every event worth a log line comes back as a status.

#include "AutoMemory.h"
#include "UHdlcCodec.h"

#include <cstdint>

class UOrvFrameReader {
public:
    static constexpr int kDefaultBufferSize = 20480;

    enum class Status {
        Frame,        // length bytes at frame
        NeedMore,     // no complete frame buffered; read the transport next
        WrongHeader,  // fast framing: bad header (code); skipped to the next marker, call again
        TooBig,       // the frame needs length bytes, more than out holds; it was dropped
        Dropped,      // HDLC frame aborted or too short (dropReason); call again
        Overflow,     // the buffer filled up without a frame end; its content was dropped
    };

    struct Result {
        Status status = Status::NeedMore;
        int length = 0;
        const std::uint8_t* frame = nullptr;  // Frame: out, or inside the reader for nextView
        int code = 0;          // WrongHeader: UOrvFrame::extract's code
        UHdlcCodec::Status dropReason = UHdlcCodec::Status::Aborted;
        int discarded = 0;     // bytes thrown away outside any frame during this call
        bool fcsGood = true;   // Frame in HDLC framing: the FCS matched
    };

    explicit UOrvFrameReader(int bufferSize = kDefaultBufferSize);

    // Forgets every buffered byte and the stream state, as after construction.
    void reset() noexcept;
    // Switching keeps the buffered bytes; HDLC framing hunts for a flag first.
    void setFastFraming(bool on) noexcept;
    bool fastFraming() const noexcept { return m_fast; }

    // True when the buffered bytes hold no complete frame and the transport must be read first.
    bool needRead() const noexcept { return m_needRead; }
    // True when bytes are buffered and no transport read is due.
    bool hasPending() const noexcept { return !m_needRead && m_readFill > m_readPos; }
    // Where received bytes go, and how many fit (at least 1).
    std::uint8_t* receiveSpace() noexcept { return m_readBuffer.get() + m_readFill; }
    int receiveRoom() const noexcept { return m_bufferSize - m_readFill; }
    // Takes count bytes written at receiveSpace() (1 to receiveRoom()).
    void received(int count) noexcept;

    // Takes the next frame out of the buffered bytes into out (outSize bytes).
    Result next(std::uint8_t* out, int outSize) noexcept;
    // The same without the copy: the frame stays where it lies in the read buffer (fast framing)
    // or is decoded into a buffer of the reader's own (HDLC), and maxLength takes outSize's part.
    // The bytes stay valid until next or nextView is called or bytes are written at receiveSpace().
    Result nextView(int maxLength) noexcept;

    int buffered() const noexcept { return m_readFill - m_readPos; }

private:
    // out null: the frame is handed out in place, outSize being the longest allowed.
    Result nextFast(std::uint8_t* out, int outSize) noexcept;
    Result nextHdlc(std::uint8_t* out, int outSize) noexcept;
    void compact() noexcept;
    // Moves the unprocessed bytes to the front and asks for a transport read. A buffer still
    // full afterwards can never complete a frame: it is emptied and Overflow reported.
    Result waitForMore(Result r) noexcept;
    void consume(int count) noexcept;

    int m_bufferSize;
    AutoMemory m_readBuffer;
    AutoMemory m_frameBuffer;  // nextView's decoded HDLC frame
    int m_readPos = 0;
    int m_readFill = 0;
    bool m_needRead = true;
    bool m_fast = false;
    bool m_synced = false;  // HDLC: a flag has been seen, the next byte starts a frame
};
