// HDLC-like framing: the frame check sequence, encode/decode round trips and the decoder fed any
// byte stream through output buffers of any size.
// Input: byte 0 picks the decoder's output size and byte 1 the split of the two-part encode; the
// rest is both a PPP frame to round-trip and a received stream.

#include "FuzzSupport.h"
#include "UFcs16.h"
#include "UHdlcCodec.h"
#include "UOrvFrame.h"

#include <algorithm>
#include <cstring>

using namespace fuzzsupport;

namespace {

void checkFcs(const std::uint8_t* data, std::size_t size)
{
    const std::uint16_t reference = UFcs16::updateBytewise(UFcs16::kInit, data, size);
    FUZZ_CHECK(UFcs16::updateSliced(UFcs16::kInit, data, size) == reference);
    FUZZ_CHECK(UFcs16::update(UFcs16::kInit, data, size) == reference);
    // A frame followed by its own FCS (low byte first) leaves the good value.
    Bytes withFcs(data, data + size);
    const std::uint16_t fcs = UFcs16::compute(data, size);
    withFcs.push_back(static_cast<std::uint8_t>(fcs & 0xFF));
    withFcs.push_back(static_cast<std::uint8_t>(fcs >> 8));
    FUZZ_CHECK(UFcs16::update(UFcs16::kInit, withFcs.data(), withFcs.size()) == UFcs16::kGood);
}

void checkRoundTrip(const std::uint8_t* ppp, std::size_t size, std::size_t split)
{
    if (size > static_cast<std::size_t>(UOrvFrame::kMaxPayload))
        return;
    Bytes orv(UOrvFrame::kHeaderSize + size);
    UOrvFrame::writeHeader(orv.data(), static_cast<int>(size));
    std::copy_n(ppp, size, orv.begin() + UOrvFrame::kHeaderSize);

    // Exactly sized buffers, so that the sanitizer sees any overrun.
    const int outSize = static_cast<int>(2 * orv.size());
    Bytes hdlc(static_cast<std::size_t>(outSize));
    const int n = UHdlcCodec::encode(orv.data(), static_cast<int>(orv.size()), hdlc.data(), outSize);
    FUZZ_CHECK(n >= 4 && n <= outSize);
    hdlc.resize(static_cast<std::size_t>(n));
    FUZZ_CHECK(hdlc.front() == UHdlcCodec::kFlag && hdlc.back() == UHdlcCodec::kFlag);
    FUZZ_CHECK(std::count(hdlc.begin(), hdlc.end(), UHdlcCodec::kFlag) == 2);
    if (UHdlcCodec::escapesControls(orv.data(), static_cast<int>(orv.size())))
        FUZZ_CHECK(std::none_of(hdlc.begin(), hdlc.end(), [](std::uint8_t b) { return b < 0x20; }));

    // The two-part form gives the same bytes wherever the frame is split after its header.
    const std::size_t head = UOrvFrame::kHeaderSize + split % (size + 1);
    Bytes parts(static_cast<std::size_t>(outSize));
    const int m = UHdlcCodec::encode(orv.data(), static_cast<int>(head), orv.data() + head,
                                     static_cast<int>(orv.size() - head), parts.data(), outSize);
    FUZZ_CHECK(m == n && std::equal(hdlc.begin(), hdlc.end(), parts.begin()));

    // Decoding gives the frame back with a good FCS, through an output of exactly its size.
    bool synced = false;
    Bytes out(orv.size());
    const UHdlcCodec::DecodeResult d = UHdlcCodec::decode(hdlc.data(), n, synced, out.data(), static_cast<int>(out.size()));
    FUZZ_CHECK(d.consumed == n && d.discarded == 0 && synced);
    if (size == 0) {
        FUZZ_CHECK(d.status == UHdlcCodec::Status::TooShort);
        return;
    }
    FUZZ_CHECK(d.status == UHdlcCodec::Status::Frame && d.fcsGood);
    FUZZ_CHECK(d.length == static_cast<int>(orv.size()) && out == orv);

    // One byte less room: refused as too big, nothing written past the end.
    if (out.size() > 1) {
        synced = false;
        Bytes tight(orv.size() - 1);
        const UHdlcCodec::DecodeResult t =
            UHdlcCodec::decode(hdlc.data(), n, synced, tight.data(), static_cast<int>(tight.size()));
        FUZZ_CHECK(t.status == UHdlcCodec::Status::TooBig && t.length == static_cast<int>(orv.size()));
    }
}

void checkStream(const std::uint8_t* data, std::size_t size, int outSize)
{
    bool synced = false;
    Bytes out(static_cast<std::size_t>(outSize));
    std::size_t pos = 0;
    while (pos < size) {
        const int n = static_cast<int>(size - pos);
        const UHdlcCodec::DecodeResult d =
            UHdlcCodec::decode(data + pos, n, synced, out.empty() ? nullptr : out.data(), outSize);
        FUZZ_CHECK(d.consumed >= 0 && d.consumed <= n);
        FUZZ_CHECK(d.discarded >= 0 && d.discarded <= d.consumed);
        switch (d.status) {
        case UHdlcCodec::Status::Frame:
            FUZZ_CHECK(d.length >= UOrvFrame::kHeaderSize + 1 && d.length <= outSize);
            FUZZ_CHECK(out[0] == UOrvFrame::kMarker && out[1] == 0);
            FUZZ_CHECK(UOrvFrame::payloadLength(out.data()) == d.length - UOrvFrame::kHeaderSize);
            break;
        case UHdlcCodec::Status::TooBig:
            FUZZ_CHECK(d.length > outSize || d.length > UOrvFrame::kMaxPayload + UOrvFrame::kHeaderSize);
            break;
        case UHdlcCodec::Status::NeedMore:
            // Everything up to an unterminated frame is used up; the rest needs more bytes.
            FUZZ_CHECK(std::find(data + pos + d.consumed, data + size, UHdlcCodec::kFlag) == data + size);
            return;
        default:
            break;
        }
        // A frame, a drop or a refusal always uses up its closing flag.
        FUZZ_CHECK(d.consumed > 0 && data[pos + static_cast<std::size_t>(d.consumed) - 1] == UHdlcCodec::kFlag);
        pos += static_cast<std::size_t>(d.consumed);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    installDiscardingLog();
    if (size < 2)
        return 0;
    const int outSize = data[0] < 0xF0 ? data[0] : 7500 + (data[0] - 0xF0) * 4000;
    const std::size_t split = data[1];
    data += 2;
    size -= 2;
    checkFcs(data, size);
    checkRoundTrip(data, size, split);
    checkStream(data, size, outSize);
    return 0;
}
