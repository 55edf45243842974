// The frame reader of the receive path, in fast framing and in HDLC-like framing, fed a stream in
// chunks: every frame handed out is a well-formed Orv frame that fits, every other result uses up
// input, and a stream that never completes a frame cannot stall it.
// Input: byte 0 the mode bits, byte 1 the output size, byte 2 the chunk size; then the stream.

#include "FuzzSupport.h"
#include "UOrvFrame.h"
#include "UOrvFrameReader.h"

#include <algorithm>
#include <cstring>

using namespace fuzzsupport;
using Status = UOrvFrameReader::Status;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    installDiscardingLog();
    if (size < 3)
        return 0;
    const bool fast = data[0] & 1;
    const bool inPlace = data[0] & 2;
    const int bufferSize = (data[0] & 4) ? 64 + (data[0] >> 3) * 16 : UOrvFrameReader::kDefaultBufferSize;
    const int outSize = data[1] < 0xF0 ? data[1] * 8 : 7500 + (data[1] - 0xF0) * 1000;
    const std::size_t chunk = 1 + data[2] * 8u;
    data += 3;
    size -= 3;

    UOrvFrameReader reader(bufferSize);
    reader.setFastFraming(fast);
    Bytes out(static_cast<std::size_t>(outSize));
    std::size_t fed = 0;
    std::size_t accounted = 0;  // fast framing: bytes handed out, dropped or thrown away
    std::size_t calls = 0;
    for (;;) {
        if (reader.needRead()) {
            if (fed == size)
                break;
            const int room = reader.receiveRoom();
            FUZZ_CHECK(room >= 1);  // a reader asking for nothing would be asked for ever
            const std::size_t n = std::min({chunk, size - fed, static_cast<std::size_t>(room)});
            std::memcpy(reader.receiveSpace(), data + fed, n);
            reader.received(static_cast<int>(n));
            fed += n;
        }
        FUZZ_CHECK(++calls <= 4 * (size + 16));
        const int before = reader.buffered();
        const UOrvFrameReader::Result r = inPlace ? reader.nextView(outSize)
                                                  : reader.next(out.empty() ? nullptr : out.data(), outSize);
        FUZZ_CHECK(r.discarded >= 0);
        switch (r.status) {
        case Status::Frame: {
            FUZZ_CHECK(r.frame && r.length >= UOrvFrame::kHeaderSize && r.length <= outSize);
            FUZZ_CHECK(r.frame[0] == UOrvFrame::kMarker && r.frame[1] == 0);
            FUZZ_CHECK(UOrvFrame::payloadLength(r.frame) == r.length - UOrvFrame::kHeaderSize);
            if (fast) {
                FUZZ_CHECK(r.length - UOrvFrame::kHeaderSize <= UOrvFrame::kMaxReadPayload);
                // The frame is the stream's next bytes, unchanged.
                FUZZ_CHECK(std::memcmp(r.frame, data + accounted, static_cast<std::size_t>(r.length)) == 0);
                accounted += static_cast<std::size_t>(r.length);
            }
            break;
        }
        case Status::TooBig:
            FUZZ_CHECK(r.length > outSize);
            if (fast)
                accounted += static_cast<std::size_t>(r.length);
            break;
        case Status::WrongHeader:
            FUZZ_CHECK(fast && r.discarded >= 1 && r.code < 0);
            break;
        case Status::Dropped:
            FUZZ_CHECK(!fast);
            break;
        case Status::NeedMore:
            FUZZ_CHECK(reader.needRead());
            break;
        case Status::Overflow:
            FUZZ_CHECK(reader.needRead() && reader.buffered() == 0);
            break;
        }
        if (fast)
            accounted += static_cast<std::size_t>(r.discarded);
        if (r.status != Status::NeedMore && r.status != Status::Overflow)
            FUZZ_CHECK(reader.buffered() < before);
    }
    if (fast)
        FUZZ_CHECK(accounted + static_cast<std::size_t>(reader.buffered()) == size);
    return 0;
}
