/*
 * Checks that UOrvFrameReader gives back exactly the frames put into a byte stream, in HDLC
 * framing or in fast framing, however the stream is cut into reads. randomOrvFrame builds each
 * frame as a four-byte header from UOrvFrame::writeHeader followed by random PPP bytes. hdlcStream
 * turns the frames into a stream with UHdlcCodec, and fastStream just lays them end to end. run
 * feeds the stream into the reader's receive space whenever needRead is true, then calls next or
 * nextView and sorts each Result into frames, other statuses and a discarded count. Further tests
 * cover flagless input, oversize frames, bad fast headers, dropped HDLC frames, and the pending
 * and read-request state.
 */
#include "UHdlcCodec.h"
#include "UOrvFrame.h"
#include "UOrvFrameReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Status = UOrvFrameReader::Status;

// Default outSize for run; every random frame here is at most 4 + 1500 bytes, so none of them
// reaches it.
constexpr int kOut = 7500;  // what the PPP channel above passes

// A random Orv frame holding a PPP frame: LCP with control bytes, or data with many flag and
// escape bytes, or plain random bytes.
Bytes randomOrvFrame(std::mt19937& rng, int maxPpp)
{
    // The PPP length is in 1..maxPpp; for example, maxPpp 120 gives 1 to 120 PPP bytes.
    const int pppLength = 1 + static_cast<int>(rng() % static_cast<unsigned>(maxPpp));
    // Four header bytes come before the PPP bytes.
    Bytes f(4 + static_cast<std::size_t>(pppLength));
    UOrvFrame::writeHeader(f.data(), pppLength);
    // kind 0, 1 or 2 picks one of the three shapes named in the comment above.
    const unsigned kind = rng() % 3;
    for (int i = 0; i < pppLength; ++i) {
        std::uint8_t b = static_cast<std::uint8_t>(rng());
        // For kind 1, about one byte in four is forced to 0x7E or 0x7D, so the HDLC encoder has
        // many bytes to escape.
        if (kind == 1 && rng() % 4 == 0)
            b = (rng() & 1) ? 0x7E : 0x7D;
        f[4 + static_cast<std::size_t>(i)] = b;
    }
    // The fixed four-byte start is written only when the PPP part can hold all four bytes, and it
    // overwrites the random bytes there.
    if (kind == 0 && pppLength >= 4) {
        const std::uint8_t lcp[4] = {0xFF, 0x03, 0xC0, 0x21};
        std::memcpy(f.data() + 4, lcp, 4);
    }
    return f;
}

Bytes encode(const Bytes& orv)
{
    // Room of twice the frame size. If the codec returns nothing positive, the test fails and
    // max(n, 0) leaves an empty vector.
    Bytes out(2 * orv.size());
    const int n = UHdlcCodec::encode(orv.data(), static_cast<int>(orv.size()), out.data(), static_cast<int>(out.size()));
    EXPECT_GT(n, 0);
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

// The HDLC stream of frames; every third frame shares its opening flag with the previous one.
Bytes hdlcStream(const std::vector<Bytes>& frames)
{
    Bytes stream;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Bytes hdlc = encode(frames[i]);
        // Frames 2, 5, 8 and so on lose their first (flag) byte, so the previous frame's closing
        // flag has to serve as their opening one.
        const bool share = i % 3 == 2;
        stream.insert(stream.end(), hdlc.begin() + (share ? 1 : 0), hdlc.end());
    }
    return stream;
}

// Fast framing adds nothing: frames lie end to end, and the reader must find each one by its
// header.
Bytes fastStream(const std::vector<Bytes>& frames)
{
    Bytes stream;
    for (const Bytes& f : frames)
        stream.insert(stream.end(), f.begin(), f.end());
    return stream;
}

// Feeds the stream cut at the given points and collects every frame and non-frame status.
struct Collected {
    std::vector<Bytes> frames;
    std::vector<Status> others;
    // Sum of Result::discarded over every call to next or nextView.
    int discarded = 0;
    // Stays true only while every returned frame had fcsGood set.
    bool allFcsGood = true;
};

// inPlace: frames are taken with nextView, outSize being the longest allowed.
Collected run(UOrvFrameReader& reader, const Bytes& stream, const std::vector<std::size_t>& cuts, int outSize = kOut,
              bool inPlace = false)
{
    Collected c;
    Bytes out(static_cast<std::size_t>(outSize));
    std::size_t pos = 0;
    std::size_t cutIndex = 0;
    int guard = 0;
    // The guard caps the loop at a million passes, so a reader that stops advancing fails the test
    // instead of hanging.
    while (++guard < 1000000) {
        // Bytes go in only when the reader asks. Each read stops at the next cut and at
        // receiveRoom, so one cut may take several reads.
        if (reader.needRead()) {
            if (pos >= stream.size())
                break;
            std::size_t until = cutIndex < cuts.size() ? cuts[cutIndex] : stream.size();
            // A cut at or before the current position, such as cut 0 or a cut already passed,
            // means reading on to the end.
            if (until <= pos)
                until = stream.size();
            const std::size_t n = std::min<std::size_t>(until - pos, static_cast<std::size_t>(reader.receiveRoom()));
            if (n == 0) {
                ADD_FAILURE() << "the reader wants bytes but has no room for them";
                break;
            }
            std::memcpy(reader.receiveSpace(), stream.data() + pos, n);
            reader.received(static_cast<int>(n));
            pos += n;
            // The cut is used up only once a read reaches it; a read shortened by receiveRoom
            // keeps the cut for the next pass.
            if (pos >= until)
                ++cutIndex;
        }
        // next is called on every pass, even when no bytes were added, so frames already buffered
        // come out one per call.
        const UOrvFrameReader::Result r = inPlace ? reader.nextView(outSize) : reader.next(out.data(), outSize);
        c.discarded += r.discarded;
        if (r.status == Status::Frame) {
            if (!inPlace && r.frame != out.data())
                ADD_FAILURE() << "a copied frame must be reported where it was copied to";
            c.frames.emplace_back(r.frame, r.frame + r.length);
            c.allFcsGood = c.allFcsGood && r.fcsGood;
        } else if (r.status != Status::NeedMore) {
            c.others.push_back(r.status);
        }
    }
    EXPECT_LT(guard, 1000000) << "no progress";
    return c;
}

// A fixed seed gives the same frames on every run, so each test's data can be reproduced.
std::vector<Bytes> someFrames(std::uint32_t seed, int count, int maxPpp)
{
    std::mt19937 rng(seed);
    std::vector<Bytes> frames;
    for (int i = 0; i < count; ++i)
        frames.push_back(randomOrvFrame(rng, maxPpp));
    return frames;
}

TEST(UOrvFrameReader, HdlcRoundTripWithTheStreamSplitAtEveryOffset)
{
    const std::vector<Bytes> frames = someFrames(42, 12, 120);
    const Bytes stream = hdlcStream(frames);
    // cut runs from 0 up to and including stream.size(). Both 0 and the end mean one read of the
    // whole stream; every other value splits it into two reads.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        UOrvFrameReader reader;
        const Collected c = run(reader, stream, {cut});
        ASSERT_EQ(c.frames, frames) << "cut at " << cut;
        ASSERT_TRUE(c.others.empty()) << "cut at " << cut;
        ASSERT_EQ(c.discarded, 0) << "cut at " << cut;
        ASSERT_TRUE(c.allFcsGood) << "cut at " << cut;
    }
}

TEST(UOrvFrameReader, FastRoundTripWithTheStreamSplitAtEveryOffset)
{
    const std::vector<Bytes> frames = someFrames(43, 12, 120);
    const Bytes stream = fastStream(frames);
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        UOrvFrameReader reader;
        reader.setFastFraming(true);
        const Collected c = run(reader, stream, {cut});
        ASSERT_EQ(c.frames, frames) << "cut at " << cut;
        ASSERT_TRUE(c.others.empty()) << "cut at " << cut;
    }
}

// Also with the frames looked at in place, where a stale or shifted view would show.
TEST(UOrvFrameReader, RoundTripOfManyFramesWithRandomSplits)
{
    for (const bool inPlace : {false, true}) {
        for (const bool fast : {false, true}) {
            // The fast and HDLC runs use different seeds, and the same frames are reused for every
            // round and for both inPlace settings.
            const std::vector<Bytes> frames = someFrames(fast ? 7 : 8, 300, 1500);
            const Bytes stream = fast ? fastStream(frames) : hdlcStream(frames);
            std::mt19937 rng(99);
            for (int round = 0; round < 20; ++round) {
                std::vector<std::size_t> cuts;
                // The first ten rounds cut every 1 to 16 bytes and the last ten every 1 to 6000,
                // so frames are split into tiny reads and also across refills of the 20480-byte
                // receive room.
                const std::size_t maxStep = round < 10 ? 16 : 6000;
                for (std::size_t at = 1 + rng() % maxStep; at < stream.size(); at += 1 + rng() % maxStep)
                    cuts.push_back(at);
                UOrvFrameReader reader;
                reader.setFastFraming(fast);
                const Collected c = run(reader, stream, cuts, kOut, inPlace);
                ASSERT_EQ(c.frames.size(), frames.size()) << "fast " << fast << " in place " << inPlace << " round " << round;
                ASSERT_EQ(c.frames, frames) << "fast " << fast << " in place " << inPlace << " round " << round;
                ASSERT_TRUE(c.others.empty());
            }
        }
    }
}

TEST(UOrvFrameReader, FlaglessBytesNeverStopTheReader)
{
    const std::vector<Bytes> frames = someFrames(5, 2, 200);
    struct Case {
        const char* name;
        Bytes prefix;
        bool overflow;  // the flagless bytes follow a flag, so they fill the buffer as a frame
    };
    // 20480 equals the receive room shown in PendingBytesAndReadRequests, so each prefix fills at
    // least one whole buffer.
    const Bytes flagless(20480, 0x41);
    Bytes afterFlag(1 + 20480, 0x41);
    afterFlag[0] = 0x7E;
    // Three buffers plus 17 bytes, so the overflow happens again and again and ends part way into
    // a buffer.
    Bytes longer(1 + 3 * 20480 + 17, 0x42);
    longer[0] = 0x7E;
    const Case cases[] = {
        {"20480 bytes before any flag", flagless, false},
        {"20480 bytes after a flag", afterFlag, true},
        {"three buffers' worth after a flag", longer, true},
    };
    for (const Case& c : cases) {
        Bytes stream = c.prefix;
        const Bytes tail = hdlcStream(frames);
        stream.insert(stream.end(), tail.begin(), tail.end());
        // Steps smaller than, equal to and larger than the 20480-byte room; run still caps each
        // 65536-byte step at receiveRoom.
        for (const std::size_t step : {std::size_t{1000}, std::size_t{20480}, std::size_t{65536}}) {
            std::vector<std::size_t> cuts;
            for (std::size_t at = step; at < stream.size(); at += step)
                cuts.push_back(at);
            UOrvFrameReader reader;
            const Collected col = run(reader, stream, cuts);
            EXPECT_EQ(col.frames, frames) << c.name << ", step " << step;
            // Overflow must appear exactly when the flagless bytes follow a flag, and must be
            // absent when they come before any flag.
            EXPECT_EQ(std::count(col.others.begin(), col.others.end(), Status::Overflow) > 0, c.overflow)
                << c.name << ", step " << step;
            // Every flagless byte must be counted as discarded, whether it was skipped or thrown
            // away as an overflowing frame.
            EXPECT_GE(col.discarded, 20480) << c.name;
        }
    }
}

TEST(UOrvFrameReader, FrameLargerThanTheCallersBufferIsDroppedAndTheNextOneFollows)
{
    std::mt19937 rng(11);
    Bytes big(4 + 600);
    UOrvFrame::writeHeader(big.data(), 600);
    // A complete frame with two PPP bytes: the marker byte, a zero, then a length of 2 in the next
    // two bytes.
    Bytes small{0xC7, 0x00, 0x00, 0x02, 0x00, 0x21};
    for (const bool inPlace : {false, true}) {
        for (const bool fast : {false, true}) {
            const Bytes stream = fast ? fastStream({big, small}) : hdlcStream({big, small});
            UOrvFrameReader reader;
            reader.setFastFraming(fast);
            // outSize 100 is below the 604-byte big frame and above the 6-byte small one, so only
            // the big frame is refused, with TooBig.
            const Collected c = run(reader, stream, {}, 100, inPlace);
            EXPECT_EQ(c.frames, std::vector<Bytes>{small}) << fast << inPlace;
            EXPECT_EQ(c.others, std::vector<Status>{Status::TooBig}) << fast << inPlace;
        }
    }
}

TEST(UOrvFrameReader, FastWrongHeadersResynchroniseOnTheNextMarker)
{
    struct Case {
        const char* name;
        Bytes stream;
        std::vector<Bytes> frames;
        int wrongHeaders;
    };
    // A one-byte frame whose header gives length 1.
    const Bytes good{0xC7, 0x00, 0x00, 0x01, 0x21};
    // Length 5000 is accepted and 5001 in a later case is not, so 5000 is the largest fast-framed
    // length taken.
    Bytes max(4 + 5000, 0x00);
    UOrvFrame::writeHeader(max.data(), 5000);
    const Bytes over{0xC7, 0x00, 0x13, 0x89};  // 5001
    auto cat = [](std::initializer_list<Bytes> parts) {
        Bytes b;
        for (const Bytes& p : parts)
            b.insert(b.end(), p.begin(), p.end());
        return b;
    };
    // Each case counts WrongHeader statuses. A bad header is reported once, and the reader then
    // finds the next 0xC7 marker; 50 bytes with no marker give one report and no frame.
    const Case cases[] = {
        {"second byte not zero", cat({{0xC7, 0x01, 0x00, 0x01, 0x21}, good}), {good}, 1},
        {"garbage before the marker", cat({{0x01, 0x02, 0x03, 0x04, 0x05}, good}), {good}, 1},
        {"length 5000 is accepted", cat({max, good}), {max, good}, 0},
        {"length 5001 is a wrong header", cat({over, good}), {good}, 1},
        {"no marker at all", Bytes(50, 0x33), {}, 1},
    };
    for (const Case& c : cases) {
        UOrvFrameReader reader;
        reader.setFastFraming(true);
        const Collected col = run(reader, c.stream, {});
        EXPECT_EQ(col.frames, c.frames) << c.name;
        EXPECT_EQ(std::count(col.others.begin(), col.others.end(), Status::WrongHeader), c.wrongHeaders) << c.name;
    }
}

TEST(UOrvFrameReader, ReportsDroppedHdlcFramesAndGoesOn)
{
    // encode wraps the frame with UHdlcCodec, so good carries a correct FCS.
    const Bytes good = encode({0xC7, 0x00, 0x00, 0x01, 0x21});
    // The 0x7D right before a flag ends the first frame, and 0x12 0x34 between flags form the
    // second; each must give one Dropped status.
    Bytes stream{0x7E, 0x21, 0x45, 0x7D, 0x7E, 0x12, 0x34, 0x7E};  // aborted, then too short
    stream.insert(stream.end(), good.begin(), good.end());
    UOrvFrameReader reader;
    const Collected c = run(reader, stream, {});
    EXPECT_EQ(c.frames, std::vector<Bytes>{Bytes({0xC7, 0x00, 0x00, 0x01, 0x21})});
    EXPECT_EQ(c.others, (std::vector<Status>{Status::Dropped, Status::Dropped}));
}

TEST(UOrvFrameReader, PendingBytesAndReadRequests)
{
    UOrvFrameReader reader;
    // A fresh reader asks for bytes, holds none, and offers its full receive room of 20480.
    EXPECT_TRUE(reader.needRead());
    EXPECT_FALSE(reader.hasPending());
    EXPECT_EQ(reader.receiveRoom(), 20480);
    // Both frames arrive in one read, so the second stays buffered after the first is returned.
    const Bytes two = hdlcStream({{0xC7, 0x00, 0x00, 0x01, 0x21}, {0xC7, 0x00, 0x00, 0x01, 0x57}});
    std::memcpy(reader.receiveSpace(), two.data(), two.size());
    reader.received(static_cast<int>(two.size()));
    EXPECT_TRUE(reader.hasPending());
    Bytes out(16);
    EXPECT_EQ(reader.next(out.data(), 16).status, Status::Frame);
    EXPECT_TRUE(reader.hasPending());  // the second frame waits without a transport read
    EXPECT_EQ(reader.next(out.data(), 16).status, Status::Frame);
    EXPECT_FALSE(reader.hasPending());
    EXPECT_TRUE(reader.needRead());
    // Once both frames are taken the room is whole again, so consumed bytes do not shrink later
    // reads.
    EXPECT_EQ(reader.receiveRoom(), 20480);
}

} // namespace
