/*
 * Splits the outgoing byte stream into frames and writes each frame to the transport in one Write
 * call of its own. Write repeatedly asks findHdlcFrame or findFastFrame, chosen by m_framingMode,
 * for a Cut over the unconsumed input. It then writes the bytes the Cut names and advances by its
 * consumed count. A frame that runs past the end of one Write is kept in m_cache, and both finders
 * extend it on later calls; a Cut with inCache set refers to cache positions, and Write clears the
 * cache once it has sent them. Open must run first, since it allocates the cache that Write
 * requires.
 */
#include "UFramePacketizerChannel.h"

#include "FastPPPMode.h"
#include "IUErrorLog.h"
#include "UException.h"
#include "UGuard.h"
#include "ULogBudget.h"

#include <algorithm>
#include <cstring>

namespace {

// Opening and closing byte of an HDLC frame; frames are found by scanning for it, not decoded.
constexpr std::uint8_t kFlag = 0x7E;
// A fast frame starts with this byte; its four-byte header carries the payload length big-endian
// in bytes 2-3, so a whole frame is kFastHeader + length bytes.
constexpr std::uint8_t kMarker = 0xC7;
constexpr int kFastHeader = 4;

// Index in data of the first value in [from, end), or -1; an empty or inverted range gives -1
// without calling memchr, and the result counts from data, not from from.
int findByte(const unsigned char* data, int from, int end, std::uint8_t value)
{
    if (from >= end)
        return -1;
    const void* p = std::memchr(data + from, value, static_cast<std::size_t>(end - from));
    return p ? static_cast<int>(static_cast<const unsigned char*>(p) - data) : -1;
}

} // namespace

UFramePacketizerChannel::UFramePacketizerChannel(IUChannel* transport) : IUChannelImpl(transport)
{
    // Without transparent mode Write cuts frames; with it Write hands bytes to the base class
    // unchanged.
    setTransparent(false);
}

UFramePacketizerChannel::~UFramePacketizerChannel() = default;

int UFramePacketizerChannel::Open()
{
    ULOG(48, u"UFramePacketizerChannel::Open()", u"enter");
    int result = 0;
    try {
        if (!m_iTransport)
            U_RAISE(u"UFramePacketizerChannel::Open()", u"EXCEPTION - %s", u"m_iTransport is NULL\n");
        // One byte beyond the capacity: a cached unterminated frame of the full capacity can
        // still take its closing flag.
        m_cacheMemory.malloc(static_cast<int>(m_cacheSize) + 1, false);
        m_cache = m_cacheMemory.get();
        m_cacheCount = 0;
        // The cache is reallocated and emptied even when already open; only the transport open is
        // skipped, and the call reports -1.
        if (m_bOpen) {
            result = -1;  // the transport is not opened again
        } else {
            if (m_bTransparent)
                ULOG(2, u"UFramePacketizerChannel::Open()", u"Packetizer in passthrough mode");
            const int opened = m_iTransport->Open();
            if (opened != 0)
                U_RAISE(u"UFramePacketizerChannel::Open()", u"EXCEPTION - %s, %d", u"m_iTransport->Open() failed", opened);
            m_bOpen = 1;
        }
    } catch (const UException& e) {
        ULOG(1, u"UFramePacketizerChannel::Open()", u"UFramePacketizerChannel::Open() - EXCEPTION, %s", e.message());
        result = -1;
    } catch (...) {
        ULOG(1, u"UFramePacketizerChannel::Open()", u"UFramePacketizerChannel::Open() - EXCEPTION");
        result = -1;
    }
    ULOG(48, u"UFramePacketizerChannel::Open()", u"exit, %d", result);
    return result;
}

int UFramePacketizerChannel::Close()
{
    ULOG(48, u"UFramePacketizerChannel::Close()", u"enter");
    cancelAttempt();
    m_bOpen = 0;
    if (m_iTransport)
        m_iTransport->Close();
    // Drops any partial frame, so bytes written after a reopen never join a frame begun before the
    // close.
    m_cacheCount = 0;
    ULOG(48, u"UFramePacketizerChannel::Close()", u"exit, %d", 0);
    return 0;
}

int UFramePacketizerChannel::setProperties(UPropertyList& properties)
{
    return U_GUARDED(u"UFramePacketizerChannel::setProperties", -1, [&](int& result) {
        // An absent fast-mode property counts as 0, so this overload always sets the mode, falling
        // back to HDLC; the mode changes before the transport sees the properties, and without a
        // transport the result is 0.
        if (fastPPPMode(properties).value_or(0) != 0) {
            m_framingMode = kFastFraming;
            ULOG(48, u"UFramePacketizerChannel::setProperties()", u"fast framing will be used");
        } else {
            m_framingMode = kHdlcFraming;
        }
        result = m_iTransport ? m_iTransport->setProperties(properties) : 0;
    });
}

int UFramePacketizerChannel::setProperties(UPropertyList& properties, int scope)
{
    // Any non-zero scope takes the overload above; scope 0 changes the mode only when the property
    // is present and, without a transport, reports 1 instead of 0.
    if (scope != 0)
        return setProperties(properties);
    return U_GUARDED(u"UFramePacketizerChannel::setProperties", -1, [&](int& result) {
        if (const std::optional<int> fast = fastPPPMode(properties)) {
            m_framingMode = *fast != 0 ? kFastFraming : kHdlcFraming;
            ULOG(48, u"UFramePacketizerChannel::setProperties()", u"%s",
                 *fast != 0 ? u"fast framing will be used" : u"HDLC framing will be used");
        }
        result = m_iTransport ? m_iTransport->setProperties(properties, 0) : 1;
    });
}

void UFramePacketizerChannel::writeToTransport(const unsigned char* data, int offset, int count)
{
    // Raises on a negative count or a missing transport, which unwinds to Write's handlers; m_sent
    // grows by the count the transport reports.
    const int written = m_iTransport ? m_iTransport->Write(data, offset, count) : -1;
    if (written < 0)
        U_RAISE(u"UFramePacketizerChannel::Write()", u"EXCEPTION - %s, %d", u"m_iTranspot->Write() failed", written);
    m_sent += static_cast<std::uint64_t>(written);
}

void UFramePacketizerChannel::appendToCache(const unsigned char* data, int count)
{
    // No bounds check: the finders keep m_cacheCount + count within the m_cacheSize + 1 bytes Open
    // allocates, HDLC through its limit and fast frames because at most kFastHeader +
    // kMaxFastPayload bytes are ever cached.
    std::memcpy(m_cache + m_cacheCount, data, static_cast<std::size_t>(count));
    m_cacheCount += static_cast<std::uint32_t>(count);
}

int UFramePacketizerChannel::Write(const unsigned char* data, int offset, int count)
{
    if (m_bTransparent)
        return IUChannelImpl::Write(data, offset, count);
    ulog::RemoteInputScope remoteInput;  // the stream being cut comes from the peer
    // Success reports the whole count even when some bytes still sit in the cache, waiting for the
    // rest of their frame.
    int result = count;
    try {
        if (!m_bOpen || !m_cache)
            U_RAISE(u"UFramePacketizerChannel::Write()", u"EXCEPTION - %s", u"not opened");
        if (offset < 0 || count < 0 || (count > 0 && !data))
            U_RAISE(u"UFramePacketizerChannel::Write()", u"EXCEPTION - %s", u"invalid input parameter");
        int remaining = count;
        // When a Cut consumes nothing, as when the HDLC cache is full, its end makes this loop
        // send and clear the cache, so the next pass restarts on the same input with an empty
        // cache.
        while (remaining > 0) {
            const Cut cut = m_framingMode == kFastFraming ? findFastFrame(data, offset, remaining)
                                                          : findHdlcFrame(data, offset, remaining);
            // No frame found: the consumed bytes go out as they are, in one write.
            if (cut.start < 0 && cut.end < 0) {
                writeToTransport(data, offset, cut.consumed);
                if (m_cacheCount != 0) {
                    ULOG(2, u"UFramePacketizerChannel::Write()",
                         u"internal buffer has data, but no header is found - not a valid condition");
                    m_cacheCount = 0;
                }
            } else if (cut.start >= 0) {
                if (!cut.inCache) {
                    // Only input positions can have bytes ahead; a cached frame continues at offset.
                    const int ahead = cut.start - offset;
                    // Bytes ahead of the frame are sent in a write of their own only when there
                    // are at least two; a single one, such as one repeated HDLC flag that
                    // findHdlcFrame skipped, is not written.
                    if (ahead >= 2)
                        writeToTransport(data, offset, ahead);
                }
                // With no end the frame is still incomplete: its bytes are already in the cache
                // and nothing is written yet.
                if (cut.end >= 0) {
                    if (cut.inCache) {
                        writeToTransport(m_cache, cut.start, cut.end - cut.start);
                        m_cacheCount = 0;
                    } else {
                        writeToTransport(data, cut.start, cut.end - cut.start);
                    }
                }
            }
            offset += cut.consumed;
            remaining -= cut.consumed;
        }
    } catch (const UException& e) {
        ULOG(1, u"UFramePacketizerChannel::Write()", u"UFramePacketizerChannel::Write() - EXCEPTION, %s", e.message());
        // Bytes already sent stay sent; only the partial frame is dropped, and the next Write
        // starts with an empty cache.
        m_cacheCount = 0;
        result = e.code();
    } catch (...) {
        ULOG(1, u"UFramePacketizerChannel::Write()", u"UFramePacketizerChannel::Write() - EXCEPTION");
        m_cacheCount = 0;
        result = -1;
    }
    return result;
}

// Cuts from the flag that opens a frame through the flag that closes it, both included; the
// closing flag is consumed with the frame, so the next call starts at the byte after it and takes
// that byte as its opening flag.
UFramePacketizerChannel::Cut UFramePacketizerChannel::findHdlcFrame(const unsigned char* data, int offset, int count)
{
    Cut cut;
    const int inputEnd = offset + count;
    if (m_cacheCount == 0) {
        // The first input byte is taken to be the opening flag.
        cut.start = offset;
        for (;;) {
            // Searching from start + 1 keeps the opening byte from being taken as its own closing
            // flag.
            const int flag = findByte(data, cut.start + 1, inputEnd, kFlag);
            if (flag < 0)
                break;
            // Input 7E 7E 01 7E: the flag at offset + 1 is adjacent, so start moves to it and the
            // cut is 7E 01 7E, with one byte ahead.
            if (flag + 1 - cut.start == 2) {  // two flags: the second opens the frame
                cut.start = flag;
                continue;
            }
            cut.end = flag + 1;
            cut.consumed = cut.end - offset;
            return cut;
        }
        // No closing flag yet: the frame from start to the end of input is kept if it fits;
        // otherwise start becomes -1 and Write sends all count bytes unframed, leading flags
        // included.
        const int length = inputEnd - cut.start;
        if (static_cast<std::uint32_t>(length) <= m_cacheSize) {
            std::memcpy(m_cache, data + cut.start, static_cast<std::size_t>(length));
            m_cacheCount = static_cast<std::uint32_t>(length);
        } else {
            cut.start = -1;
        }
        cut.consumed = count;
        return cut;
    }

    // The cache's first byte is the opening flag, so the search for the closing one starts at the
    // first new byte.
    cut.inCache = true;
    cut.start = 0;
    const int flag = findByte(data, offset, inputEnd, kFlag);
    const int n = flag >= 0 ? flag + 1 - offset : count;
    // The unterminated part is limited to the capacity; the closing flag always fits beyond it.
    const std::uint32_t limit = flag >= 0 ? m_cacheSize + 1 : m_cacheSize;
    // For example, 3998 cached bytes and 5 new ones without a flag exceed 4000: the cached bytes
    // are sent as they are and nothing is consumed, so the 5 bytes then start a fresh frame.
    if (m_cacheCount + static_cast<std::uint32_t>(n) > limit) {
        ULOG(2, u"UFramePacketizerChannel::Write()", u"cache buffer is full");
        cut.end = static_cast<int>(m_cacheCount);
        cut.consumed = 0;
        return cut;
    }
    appendToCache(data + offset, n);
    cut.consumed = n;
    if (flag < 0)
        return cut;  // kept until its closing flag arrives
    if (m_cacheCount == 2) {
        // Two flags: the second opens the frame. The first cached byte was never examined, so
        // keeping it would send a byte the stream did not have there.
        m_cache[0] = m_cache[1];
        m_cacheCount = 1;
        return cut;
    }
    cut.end = static_cast<int>(m_cacheCount);
    return cut;
}

// Fast frames need no closing byte: the header's length fixes where the frame ends, and bytes
// before a marker are left to Write as bytes ahead.
UFramePacketizerChannel::Cut UFramePacketizerChannel::findFastFrame(const unsigned char* data, int offset, int count)
{
    Cut cut;
    const int inputEnd = offset + count;
    if (m_cacheCount == 0) {
        int from = offset;
        for (;;) {
            const int marker = findByte(data, from, inputEnd, kMarker);
            if (marker < 0) {
                cut.consumed = count;
                return cut;
            }
            const int available = inputEnd - marker;
            if (available >= kFastHeader) {
                const int length = (data[marker + 2] << 8) | data[marker + 3];
                // A length above kMaxFastPayload rejects only this marker; the search resumes at
                // the next byte, so a stray 0xC7 inside other data is passed over.
                if (length > kMaxFastPayload) {
                    ULOG(2, u"UFramePacketizerChannel::Write()", u"Invalid packet length, %lu",
                         static_cast<std::uint32_t>(length));
                    from = marker + 1;
                    continue;
                }
                if (available >= kFastHeader + length) {
                    cut.start = marker;
                    cut.end = marker + kFastHeader + length;
                    cut.consumed = cut.end - offset;
                    return cut;
                }
            }
            if (static_cast<std::uint32_t>(available) >= m_cacheSize)
                U_RAISE(u"UFramePacketizerChannel::Write()", u"EXCEPTION - %s, %d", u"insufficient space in internal buffer",
                        available);
            // The partial frame, its header possibly incomplete, is cached from its marker to the
            // end of input, and all input counts as consumed.
            std::memcpy(m_cache, data + marker, static_cast<std::size_t>(available));
            m_cacheCount = static_cast<std::uint32_t>(available);
            cut.start = marker;
            cut.consumed = count;
            return cut;
        }
    }

    cut.inCache = true;
    cut.start = 0;
    // Completes the header first, taking at most the missing header bytes, so that the length can
    // be read from the cache.
    if (m_cacheCount < static_cast<std::uint32_t>(kFastHeader)) {
        const int k = std::min(kFastHeader - static_cast<int>(m_cacheCount), count);
        appendToCache(data + offset, k);
        cut.consumed = k;
        if (m_cacheCount < static_cast<std::uint32_t>(kFastHeader))
            return cut;
    }
    const int length = (m_cache[2] << 8) | m_cache[3];
    // An invalid length found only now: end makes Write send the cached header bytes as they are
    // and clear the cache.
    if (length > kMaxFastPayload) {
        ULOG(2, u"UFramePacketizerChannel::Write()", u"Invalid packet length, %lu", static_cast<std::uint32_t>(length));
        cut.end = static_cast<int>(m_cacheCount);
        return cut;
    }
    // Takes no more than the frame still needs, leaving later input for the next pass; e.g. 4
    // cached, length 10, 6 new bytes gives k = min(10, 6) = 6, 10 of 14 cached, and no end yet.
    const int k = std::min(kFastHeader + length - static_cast<int>(m_cacheCount), count - cut.consumed);
    appendToCache(data + offset + cut.consumed, k);
    cut.consumed += k;
    if (m_cacheCount == static_cast<std::uint32_t>(kFastHeader + length))
        cut.end = static_cast<int>(m_cacheCount);
    return cut;
}
