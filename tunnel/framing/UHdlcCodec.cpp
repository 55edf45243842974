/*
 * Encodes Orv frames as HDLC-like frames and decodes them back, keeping no state between calls.
 * encode computes the FCS over the PPP bytes after the Orv header and picks the escape set once
 * from the protocol at bytes 6-7. It then stuffs those bytes, the body and the FCS between two
 * flags. decode finds at most one flag-delimited frame, unstuffs it after the Orv header in out,
 * checks the FCS and then writes the header; the caller keeps synced and presents again whatever
 * was not consumed.
 */
#include "UHdlcCodec.h"

#include "UFcs16.h"
#include "UOrvFrame.h"

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

template <bool Controls>
constexpr bool byteNeedsEscape(std::uint8_t b) noexcept
{
    return b == UHdlcCodec::kFlag || b == UHdlcCodec::kEscape || (Controls && b < 0x20);
}

// Writes b, or 0x7D then b XOR 0x20 when it needs escaping, and returns the advanced output; e.g.
// 0x7E becomes 7D 5E.
template <bool Controls>
inline std::uint8_t* stuffByte(std::uint8_t b, std::uint8_t* out) noexcept
{
    if (byteNeedsEscape<Controls>(b)) {
        *out++ = UHdlcCodec::kEscape;
        *out++ = static_cast<std::uint8_t>(b ^ UHdlcCodec::kEscapeXor);
    } else {
        *out++ = b;
    }
    return out;
}

// Octet-stuffs n bytes into out, which must hold 2 * n; returns the end of the output.
template <bool Controls>
std::uint8_t* stuff(const std::uint8_t* in, std::size_t n, std::uint8_t* out) noexcept
{
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen bytes per step: most need no escape. The block is stored as it is; when it holds
    // a byte to escape, only the bytes before it are kept, that byte is escaped, and the next
    // block starts right after it. Stores stay within 2 * n: out is at most 2 * i ahead.
    const __m128i flag = _mm_set1_epi8(static_cast<char>(UHdlcCodec::kFlag));
    const __m128i escape = _mm_set1_epi8(static_cast<char>(UHdlcCodec::kEscape));
    [[maybe_unused]] const __m128i lastControl = _mm_set1_epi8(0x1F);
    while (i + 16 <= n) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, flag), _mm_cmpeq_epi8(v, escape));
        // min(v, 0x1F) equals v exactly for bytes 0x00-0x1F, an unsigned test that SSE2 has no
        // direct compare for.
        if constexpr (Controls)
            hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
        if (mask == 0) {
            out += 16;
            i += 16;
            continue;
        }
        // ctz gives the first byte to escape, and bytes stored past it are overwritten by later
        // stores; e.g. a hit at index 5 keeps 5 bytes, writes 7D and the escaped byte, and the
        // next load starts 6 bytes on.
        const unsigned clean = static_cast<unsigned>(__builtin_ctz(mask));
        out += clean;
        i += clean;
        *out++ = UHdlcCodec::kEscape;
        *out++ = static_cast<std::uint8_t>(in[i++] ^ UHdlcCodec::kEscapeXor);
    }
#endif
    // Fewer than 16 bytes left, or no SSE2: byte by byte, with the same result.
    for (; i < n; ++i)
        out = stuffByte<Controls>(in[i], out);
    return out;
}

const std::uint8_t* findByte(const std::uint8_t* from, const std::uint8_t* end, std::uint8_t value) noexcept
{
    // nullptr for an empty or inverted range, whose length would otherwise go negative.
    if (from >= end)
        return nullptr;
    return static_cast<const std::uint8_t*>(std::memchr(from, value, static_cast<std::size_t>(end - from)));
}

} // namespace

bool UHdlcCodec::escapesControls(const std::uint8_t* orv, int n) noexcept
{
    // Control frames always carry address and control, so LCP's protocol sits at bytes 6-7.
    return orv && n >= 8 && orv[6] == 0xC0 && orv[7] == 0x21;
}

int UHdlcCodec::encode(const std::uint8_t* orv, int n, std::uint8_t* out, int outSize) noexcept
{
    // An empty body, so the body checks pass with a null pointer.
    return encode(orv, n, nullptr, 0, out, outSize);
}

int UHdlcCodec::encode(const std::uint8_t* head, int headLength, const std::uint8_t* body, int bodyLength,
                       std::uint8_t* out, int outSize) noexcept
{
    if (headLength < 0 || bodyLength < 0 || outSize < 0)
        return kBadFrame;
    // n is formed in long long so that 2 * n cannot overflow int for large lengths.
    const long long n = static_cast<long long>(headLength) + bodyLength;
    // Space is checked before the frame's shape, so a too-small out reports kNoSpace even for a
    // bad frame.
    if (2 * n > outSize)
        return kNoSpace;
    if (!head || !out || (!body && bodyLength > 0) || headLength < UOrvFrame::kHeaderSize ||
        head[0] != UOrvFrame::kMarker || UOrvFrame::payloadLength(head) != n - UOrvFrame::kHeaderSize)
        return kBadFrame;

    // Only the bytes after the Orv header are framed and covered by the FCS; the header itself is
    // not sent.
    const std::uint8_t* ppp = head + UOrvFrame::kHeaderSize;
    const auto headPpp = static_cast<std::size_t>(headLength - UOrvFrame::kHeaderSize);
    const auto bodySize = static_cast<std::size_t>(bodyLength);
    const std::uint16_t fcs =
        static_cast<std::uint16_t>(~UFcs16::update(UFcs16::update(UFcs16::kInit, ppp, headPpp), body, bodySize));
    // The complemented FCS goes out low byte first, as the last two stuffed bytes.
    const std::uint8_t fcsBytes[2] = {static_cast<std::uint8_t>(fcs & 0xFF), static_cast<std::uint8_t>(fcs >> 8)};
    // Bytes 6-7 of the joined frame, wherever the split falls.
    const auto at = [&](int i) { return i < headLength ? head[i] : body[i - headLength]; };
    const bool controls = n >= 8 && at(6) == 0xC0 && at(7) == 0x21;

    // Worst case 1 + 2 * (n - 4) + 4 + 1 = 2n - 2 bytes, within the 2n checked above.
    std::uint8_t* o = out;
    *o++ = kFlag;
    // The escape set is chosen once for the whole frame, FCS bytes included.
    if (controls) {
        o = stuff<true>(ppp, headPpp, o);
        o = stuff<true>(body, bodySize, o);
        o = stuff<true>(fcsBytes, 2, o);
    } else {
        o = stuff<false>(ppp, headPpp, o);
        o = stuff<false>(body, bodySize, o);
        o = stuff<false>(fcsBytes, 2, o);
    }
    *o++ = kFlag;
    return static_cast<int>(o - out);
}

UHdlcCodec::DecodeResult UHdlcCodec::decode(const std::uint8_t* in, int n, bool& synced, std::uint8_t* out,
                                            int outSize) noexcept
{
    DecodeResult r;
    // Null or empty input consumes nothing and reports NeedMore, with synced unchanged.
    if (!in || n <= 0)
        return r;
    const std::uint8_t* const end = in + n;
    const std::uint8_t* p = in;
    // Hunting: everything ahead of the first flag is discarded; without any flag all n bytes are
    // consumed and synced stays false.
    if (!synced) {
        p = findByte(in, end, kFlag);
        if (!p) {
            r.consumed = r.discarded = n;
            return r;
        }
        r.discarded = static_cast<int>(p - in);
        synced = true;
    }
    // Repeated flags are consumed even when no frame follows, so a call on 7E 7E 01 02 consumes 2
    // and NeedMore asks for 01 02 again; synced stays true, so the next call needs no opening
    // flag.
    while (p < end && *p == kFlag)
        ++p;
    r.consumed = static_cast<int>(p - in);
    const std::uint8_t* const close = findByte(p, end, kFlag);
    if (!close)
        return r;
    // The closing flag is consumed with the frame; as synced stays true, the next call reads the
    // following frame straight after it.
    r.consumed = static_cast<int>(close + 1 - in);

    const auto bodyLength = static_cast<std::size_t>(close - p);
    std::size_t decoded = 0;
    bool fcsWritten = false;
    // Unstuffing never grows the data, so this test guarantees room for every decoded byte, the
    // FCS included.
    if (out && outSize >= 0 && bodyLength + UOrvFrame::kHeaderSize <= static_cast<std::size_t>(outSize)) {
        // The raw body fits, so the decoded one (FCS included) does: decode in one pass.
        std::uint8_t* dst = out + UOrvFrame::kHeaderSize;
        for (const std::uint8_t* q = p;;) {
            const std::uint8_t* e = findByte(q, close, kEscape);
            const auto run = static_cast<std::size_t>((e ? e : close) - q);
            std::memcpy(dst, q, run);
            dst += run;
            if (!e)
                break;
            // 7D followed by the flag is an abort; the whole frame, closing flag included, is
            // already counted as consumed and so is dropped.
            if (e + 1 == close) {
                r.status = Status::Aborted;
                return r;
            }
            *dst++ = static_cast<std::uint8_t>(e[1] ^ kEscapeXor);
            q = e + 2;
        }
        decoded = static_cast<std::size_t>(dst - (out + UOrvFrame::kHeaderSize));
        fcsWritten = true;
    } else {
        // Count first, so that nothing is written unless the frame fits.
        std::size_t escapes = 0;
        for (const std::uint8_t* q = p; (q = findByte(q, close, kEscape)) != nullptr; q += 2) {
            if (q + 1 == close) {
                r.status = Status::Aborted;
                return r;
            }
            ++escapes;
        }
        decoded = bodyLength - escapes;
    }
    // At least one PPP byte plus the two FCS bytes.
    if (decoded < 3) {
        r.status = Status::TooShort;
        return r;
    }
    const std::size_t pppLength = decoded - 2;
    const std::size_t frameLength = pppLength + UOrvFrame::kHeaderSize;
    // r.length tells the caller how large out must be; TooBig also covers a PPP part longer than
    // kMaxPayload.
    if (pppLength > static_cast<std::size_t>(UOrvFrame::kMaxPayload) || !out || outSize < 0 ||
        frameLength > static_cast<std::size_t>(outSize)) {
        r.status = Status::TooBig;
        r.length = static_cast<int>(frameLength);
        return r;
    }

    // The decoded PPP bytes and their FCS are covered in one run and compared with kGood below.
    std::uint16_t fcs = UFcs16::kInit;
    if (fcsWritten) {
        fcs = UFcs16::update(fcs, out + UOrvFrame::kHeaderSize, decoded);
    } else {
        // The frame fits only without its FCS: the last two decoded bytes go aside.
        std::uint8_t* dst = out + UOrvFrame::kHeaderSize;
        std::size_t room = pppLength;
        std::uint8_t fcsBytes[2] = {};
        std::size_t fcsFill = 0;
        // emit fills out up to pppLength bytes and moves the rest, at most the two FCS bytes, to
        // fcsBytes, whichever run or escape they arrive in.
        auto emit = [&](const std::uint8_t* s, std::size_t len) {
            const std::size_t k = len < room ? len : room;
            std::memcpy(dst, s, k);
            dst += k;
            room -= k;
            std::memcpy(fcsBytes + fcsFill, s + k, len - k);
            fcsFill += len - k;
        };
        for (const std::uint8_t* q = p; q < close;) {
            const std::uint8_t* e = findByte(q, close, kEscape);
            emit(q, static_cast<std::size_t>((e ? e : close) - q));
            if (!e)
                break;
            const std::uint8_t b = static_cast<std::uint8_t>(e[1] ^ kEscapeXor);
            emit(&b, 1);
            q = e + 2;
        }
        // Covering the PPP bytes and then the set-aside FCS bytes gives the same value as one run
        // over both.
        fcs = UFcs16::update(UFcs16::update(fcs, out + UOrvFrame::kHeaderSize, pppLength), fcsBytes, 2);
    }
    // The header is written last, after the body has been placed behind it.
    UOrvFrame::writeHeader(out, static_cast<int>(pppLength));
    // A bad FCS still yields Frame; fcsGood is what tells the caller to drop it.
    r.fcsGood = fcs == UFcs16::kGood;
    r.status = Status::Frame;
    r.length = static_cast<int>(frameLength);
    return r;
}
