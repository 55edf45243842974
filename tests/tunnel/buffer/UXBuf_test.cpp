/*
 * Checks UXBuf, a byte queue built from a sequence of chunks, and UXBufChunk, one chunk with an
 * offset, an end and a capacity. The helpers observe a buffer only through forEachChunk and
 * forEachSpan, so reading shapes or contents never changes what a test checks next. The tests
 * check where appends land (the tail chunk first, then a new chunk), how reads from the front move
 * the offset and drop used-up chunks, and how extractToXBuf moves whole chunk objects. They also
 * check that every failed precondition raises a UException with code -1 and leaves the buffer
 * unchanged, and that random operations match a deque model.
 */
#include "UXBuf.h"

#include "UException.h"
#include "UString.h"
#include "Utf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Distinct, position-dependent bytes so that a misplaced or reordered byte shows.
Bytes pattern(int length, int seed = 0)
{
    // Every byte depends on its index and on the seed. For seed 0, byte 0 is 0 and byte 256 is
    // (1792 + 1) & 0xFF = 1. The i / 251 term means bytes 256 apart still differ, so a shift by a
    // whole multiple of 256 shows.
    Bytes b(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i)
        b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((i * 7 + seed * 13 + i / 251) & 0xFF);
    return b;
}

// The observable state of one chunk. Its held length is end minus offset, as the trimTo/setOffset
// test confirms. The defaulted == lets whole vectors of shapes be compared in a single EXPECT_EQ.
struct ChunkShape {
    int offset;
    int end;
    int capacity;
    bool operator==(const ChunkShape&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup, so a mismatched shape prints its
// three numbers instead of raw bytes.
void PrintTo(const ChunkShape& c, std::ostream* os)
{
    *os << "{offset " << c.offset << ", end " << c.end << ", capacity " << c.capacity << "}";
}

// Lists one entry per chunk in the order forEachChunk visits them, front to tail.
std::vector<ChunkShape> shape(const UXBuf& buf)
{
    std::vector<ChunkShape> out;
    buf.forEachChunk([&](const UXBufChunk& c) { out.push_back({c.offset(), c.end(), c.capacity()}); });
    return out;
}

// Chunk addresses identify chunk objects, so a test can tell a chunk that was moved between
// buffers from one whose bytes were copied.
std::vector<const UXBufChunk*> chunkIds(const UXBuf& buf)
{
    std::vector<const UXBufChunk*> out;
    buf.forEachChunk([&](const UXBufChunk& c) { out.push_back(&c); });
    return out;
}

// The held bytes, read through the zero-copy visitor (the buffer is not changed).
Bytes peek(const UXBuf& buf)
{
    Bytes out;
    buf.forEachSpan([&](std::span<const std::uint8_t> s) { out.insert(out.end(), s.begin(), s.end()); });
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// No bounds check: from + count must not pass b.size().
Bytes slice(const Bytes& b, std::size_t from, std::size_t count) { return Bytes(b.begin() + from, b.begin() + from + count); }

// Pointers are formatted with the same %p formatting that the expected exception messages embed,
// so expected and actual texts match exactly.
std::string hex(const void* p) { return u8(UFormat(u"%p", p)); }

// Runs op, which must raise, and returns the exception's message.
std::string raisedMessage(const std::function<void()>& op)
{
    // Every precondition failure in these tests carries code -1. An exception of another type is
    // not caught here and fails the test directly.
    try {
        op();
    } catch (const UException& e) {
        EXPECT_EQ(e.code(), -1);
        return u8(e.message());
    }
    // If op returns normally, the failure is recorded and an empty string comes back, which never
    // equals an expected message.
    ADD_FAILURE() << "no UException raised";
    return {};
}

TEST(UXBuf, CreateReturnsOneReferencedEmptyBuffer)
{
    // create hands back a buffer whose single reference is owned by the UAutoRefPtr.
    UAutoRefPtr<UXBuf> buf = UXBuf::create();
    ASSERT_TRUE(buf);
    EXPECT_EQ(buf->refCount(), 1);
    EXPECT_EQ(buf->getTotalLength(), 0);
    EXPECT_EQ(buf->chunkCount(), 0);
}

TEST(UXBuf, AppendsFillTheTailChunkBeforeStartingANewOne)
{
    // Worked case "10+1000+20": 10 bytes start a 1024 chunk and 1000 more fit (1010 ≤ 1024). Then
    // 20 would make 1030, so they start a second chunk. An append is never split across two
    // chunks.
    struct Case {
        const char* name;
        std::vector<int> appends;
        std::vector<ChunkShape> chunks;
    } cases[] = {
        {"10+1000+20", {10, 1000, 20}, {{0, 1010, 1024}, {0, 20, 1024}}},
        {"one large block gets its exact size", {5000}, {{0, 5000, 5000}}},
        {"exactly full", {1000, 24}, {{0, 1024, 1024}}},
        {"one byte too many", {1024, 1}, {{0, 1024, 1024}, {0, 1, 1024}}},
        {"large tail has no room", {2000, 10}, {{0, 2000, 2000}, {0, 10, 1024}}},
        {"small then large", {1, 1500, 1}, {{0, 1, 1024}, {0, 1500, 1500}, {0, 1, 1024}}},
        {"zero-length appends change nothing", {0, 3, 0}, {{0, 3, 1024}}},
    };
    // A buffer emptied by reading may keep its last chunk for reuse; that must not show.
    const int histories[] = {0, 1024, 5000};
    // The history cases fill a buffer and read it back out, leaving it empty but possibly holding
    // a spare chunk; they must expect exactly the same shapes as a fresh buffer.
    for (const Case& c : cases) {
        for (int history : histories) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(history);
            UAutoRefPtr<UXBuf> buf = UXBuf::create();
            if (history > 0) {
                const Bytes old = pattern(history, 77);
                Bytes sink(static_cast<std::size_t>(history));
                buf->copyBufToTail(old.data(), history);
                ASSERT_EQ(buf->extractToBuf(sink.data(), history), history);
            }
            Bytes all;
            int seed = 0;
            // The seed increments for each part, so parts of equal length still differ and a
            // swapped order shows in the content comparison.
            for (int n : c.appends) {
                const Bytes part = pattern(n, ++seed);
                buf->copyBufToTail(part.data(), n);
                all.insert(all.end(), part.begin(), part.end());
            }
            EXPECT_EQ(shape(*buf), c.chunks);
            EXPECT_EQ(buf->getTotalLength(), static_cast<int>(all.size()));
            EXPECT_EQ(peek(*buf), all);
        }
    }
}

TEST(UXBuf, NullDataWithZeroLengthIsANoOp)
{
    UAutoRefPtr<UXBuf> buf = UXBuf::create();
    // A null pointer is accepted only with length 0; null with length 5 raises, as the
    // precondition test shows.
    buf->copyBufToTail(nullptr, 0);
    EXPECT_EQ(buf->getTotalLength(), 0);
    EXPECT_EQ(buf->chunkCount(), 0);
}

TEST(UXBuf, ExtractToBufTakesFromTheFrontAndMovesTheOffset)
{
    const Bytes a = pattern(1000, 1), b = pattern(600, 2);
    UAutoRefPtr<UXBuf> buf = UXBuf::create();
    buf->copyBufToTail(a.data(), 1000);
    buf->copyBufToTail(b.data(), 600);  // no room left: second chunk
    ASSERT_EQ(shape(*buf), (std::vector<ChunkShape>{{0, 1000, 1024}, {0, 600, 1024}}));

    // The output is prefilled with 0xEE, so any byte written past the returned count would show.
    Bytes out(2000, 0xEE);
    EXPECT_EQ(buf->extractToBuf(out.data(), 0), 0);
    EXPECT_EQ(buf->getTotalLength(), 1600);
    EXPECT_EQ(out[0], 0xEE);

    // Partial: only the offset moves.
    EXPECT_EQ(buf->extractToBuf(out.data(), 300), 300);
    EXPECT_EQ(slice(out, 0, 300), slice(a, 0, 300));
    EXPECT_EQ(out[300], 0xEE);
    EXPECT_EQ(shape(*buf), (std::vector<ChunkShape>{{300, 1000, 1024}, {0, 600, 1024}}));
    EXPECT_EQ(buf->getTotalLength(), 1300);

    // Continues at the offset, across the chunk boundary; the used-up chunk is dropped.
    EXPECT_EQ(buf->extractToBuf(out.data(), 800), 800);
    EXPECT_EQ(slice(out, 0, 800), concat({slice(a, 300, 700), slice(b, 0, 100)}));
    // The 800 bytes read were the last 700 of the first chunk plus 100 of the second. The emptied
    // first chunk is gone, and the second now starts at offset 100.
    EXPECT_EQ(shape(*buf), (std::vector<ChunkShape>{{100, 600, 1024}}));

    // The tail chunk still takes appends after its end while its front is consumed.
    const Bytes c = pattern(50, 3);
    buf->copyBufToTail(c.data(), 50);
    EXPECT_EQ(shape(*buf), (std::vector<ChunkShape>{{100, 650, 1024}}));

    // More than held: everything, and the buffer is empty.
    EXPECT_EQ(buf->extractToBuf(out.data(), 2000), 550);
    EXPECT_EQ(slice(out, 0, 550), concat({slice(b, 100, 500), c}));
    EXPECT_EQ(buf->getTotalLength(), 0);
    EXPECT_EQ(buf->chunkCount(), 0);
    EXPECT_EQ(buf->extractToBuf(out.data(), 10), 0);
}

TEST(UXBuf, ExtractToXBufMovesChunksAfterTheTargetsOwn)
{
    const Bytes d1 = pattern(700, 1), d2 = pattern(1500, 2), s1 = pattern(900, 3), s2 = pattern(400, 4);
    UAutoRefPtr<UXBuf> dst = UXBuf::create(), src = UXBuf::create();
    dst->copyBufToTail(d1.data(), 700);
    dst->copyBufToTail(d2.data(), 1500);
    src->copyBufToTail(s1.data(), 900);
    src->copyBufToTail(s2.data(), 400);
    Bytes skipped(100);
    ASSERT_EQ(src->extractToBuf(skipped.data(), 100), 100);  // a moved chunk keeps its offset

    std::vector<const UXBufChunk*> ids = chunkIds(*dst);
    const std::vector<const UXBufChunk*> srcIds = chunkIds(*src);
    ids.insert(ids.end(), srcIds.begin(), srcIds.end());

    // Returns the bytes moved: 800 left in s1's chunk plus 400 in s2's.
    EXPECT_EQ(src->extractToXBuf(dst), 1200);
    EXPECT_EQ(src->getTotalLength(), 0);
    EXPECT_EQ(src->chunkCount(), 0);
    EXPECT_EQ(dst->getTotalLength(), 3400);
    EXPECT_EQ(chunkIds(*dst), ids);  // the same chunk objects: no bytes copied
    // Moved chunks follow the target's own chunks without merging. The 324 free bytes of dst's
    // first chunk stay unused, and s1's chunk keeps offset 100.
    EXPECT_EQ(shape(*dst), (std::vector<ChunkShape>{{0, 700, 1024}, {0, 1500, 1500}, {100, 900, 1024}, {0, 400, 1024}}));
    EXPECT_EQ(peek(*dst), concat({d1, d2, slice(s1, 100, 800), s2}));
    // A reference count of 1 on every chunk shows the chunks were handed over, not shared between
    // both buffers.
    dst->forEachChunk([](const UXBufChunk& c) { EXPECT_EQ(c.refCount(), 1); });

    // An emptied source is usable again, and an empty one moves nothing.
    EXPECT_EQ(src->extractToXBuf(dst), 0);
    EXPECT_EQ(dst->getTotalLength(), 3400);
    src->copyBufToTail(s2.data(), 10);
    EXPECT_EQ(peek(*src), slice(s2, 0, 10));

    // Into an empty target.
    UAutoRefPtr<UXBuf> fresh = UXBuf::create();
    EXPECT_EQ(dst->extractToXBuf(fresh), 3400);
    EXPECT_EQ(peek(*fresh), concat({d1, d2, slice(s1, 100, 800), s2}));
}

TEST(UXBuf, ExtractToXBufIntoItselfKeepsEverything)
{
    const Bytes a = pattern(1500, 1), b = pattern(30, 2);
    UAutoRefPtr<UXBuf> buf = UXBuf::create();
    buf->copyBufToTail(a.data(), 1500);
    buf->copyBufToTail(b.data(), 30);
    const std::vector<ChunkShape> before = shape(*buf);

    UAutoRefPtr<UXBuf> self = buf;
    // Moving into the same buffer returns 0 and must neither drop nor duplicate chunks.
    EXPECT_EQ(buf->extractToXBuf(self), 0);
    EXPECT_EQ(buf->getTotalLength(), 1530);
    EXPECT_EQ(shape(*buf), before);
    EXPECT_EQ(peek(*buf), concat({a, b}));
}

TEST(UXBuf, ManyChunksKeepTheirOrderWhileTheNodeRingGrowsAndWraps)
{
    UAutoRefPtr<UXBuf> buf = UXBuf::create(), other = UXBuf::create();
    std::deque<std::uint8_t> model;
    Bytes out(1100);
    // Each 1100-byte append exceeds a 1024 chunk, so it gets its own chunk of exactly 1100. Every
    // third round reads one chunk back, so 60 rounds leave 60 − 20 = 40 chunks.
    for (int round = 0; round < 60; ++round) {
        const Bytes part = pattern(1100, round);
        buf->copyBufToTail(part.data(), 1100);  // one chunk each
        model.insert(model.end(), part.begin(), part.end());
        if (round % 3 == 2) {
            ASSERT_EQ(buf->extractToBuf(out.data(), 1100), 1100);
            ASSERT_TRUE(std::equal(out.begin(), out.end(), model.begin()));
            model.erase(model.begin(), model.begin() + 1100);
        }
    }
    EXPECT_EQ(buf->chunkCount(), 40);
    EXPECT_EQ(peek(*buf), Bytes(model.begin(), model.end()));

    const Bytes head = pattern(5, 99);
    other->copyBufToTail(head.data(), 5);
    // 40 chunks × 1100 = 44000 bytes. The target then holds its own 5-byte chunk plus the 40 moved
    // ones, which gives 41.
    EXPECT_EQ(buf->extractToXBuf(other), 44000);
    EXPECT_EQ(other->chunkCount(), 41);
    model.insert(model.begin(), head.begin(), head.end());
    EXPECT_EQ(peek(*other), Bytes(model.begin(), model.end()));
}

TEST(UXBuf, ForEachSpanStopsWhenTheVisitorSaysSo)
{
    const Bytes a = pattern(2000, 1), b = pattern(10, 2);
    UAutoRefPtr<UXBuf> buf = UXBuf::create();
    buf->copyBufToTail(a.data(), 2000);
    buf->copyBufToTail(b.data(), 10);
    int visits = 0;
    // Both spans come from different chunks, the 2000-byte exact chunk and a 1024 chunk. Returning
    // false from the visitor after the first one stops the walk, and forEachSpan then returns
    // false.
    EXPECT_FALSE(buf->forEachSpan([&](std::span<const std::uint8_t> s) {
        ++visits;
        EXPECT_EQ(Bytes(s.begin(), s.end()), a);
        return false;
    }));
    EXPECT_EQ(visits, 1);
    // A visitor that never stops sees every span, and forEachSpan returns true.
    EXPECT_TRUE(buf->forEachSpan([&](std::span<const std::uint8_t>) { return true; }));
}

TEST(UXBuf, ClearDropsEverythingAndTheBufferStaysUsable)
{
    UAutoRefPtr<UXBuf> buf = UXBuf::create();
    const Bytes a = pattern(3000, 1);
    // 15 appends of 3000 bytes give 15 exact-size chunks; clear must release them all.
    for (int i = 0; i < 15; ++i)
        buf->copyBufToTail(a.data(), 3000);
    buf->clear();
    EXPECT_EQ(buf->getTotalLength(), 0);
    EXPECT_EQ(buf->chunkCount(), 0);
    buf->copyBufToTail(a.data(), 10);
    EXPECT_EQ(peek(*buf), slice(a, 0, 10));
}

// Chunks change hands between threads; blocks freed on a thread that then ends are not lost
// (the sanitizer build reports a leak otherwise).
TEST(UXBuf, ChunksMoveAcrossThreads)
{
    const Bytes a = pattern(1400, 1), b = pattern(3000, 2);
    UAutoRefPtr<UXBuf> fromMain = UXBuf::create(), fromWorker = UXBuf::create();
    for (int i = 0; i < 40; ++i)
        fromMain->copyBufToTail(i % 2 ? a.data() : b.data(), i % 2 ? 1400 : 3000);

    Bytes seen;
    std::thread worker([&] {
        UAutoRefPtr<UXBuf> local = UXBuf::create();
        fromMain->extractToXBuf(local);
        Bytes out(4400);
        for (int i = 0; i < 20; ++i) {
            // Each read of at most 4400 takes exactly one b chunk plus the a chunk after it. 20
            // reads consume all 40 chunks, 88000 bytes.
            const int n = local->extractToBuf(out.data(), 4400);  // freed on this thread
            seen.insert(seen.end(), out.begin(), out.begin() + n);
        }
        for (int i = 0; i < 50; ++i)
            fromWorker->copyBufToTail(a.data(), 1400);  // made on this thread
    });
    worker.join();

    // The expected stream is 20 repetitions of b followed by a, the same order in which the chunks
    // were appended.
    const Bytes pair = concat({b, a});
    Bytes want;
    for (int i = 0; i < 20; ++i)
        want.insert(want.end(), pair.begin(), pair.end());
    EXPECT_EQ(seen, want);
    EXPECT_EQ(fromMain->getTotalLength(), 0);
    Bytes out(1400);
    for (int i = 0; i < 50; ++i) {
        // Each of the 50 worker appends is its own 1400-byte chunk, so every read returns one
        // whole copy of a.
        ASSERT_EQ(fromWorker->extractToBuf(out.data(), 1400), 1400);  // freed on this thread
        ASSERT_EQ(out, a);
    }
}

// A gathered append is held against the append of the joined bytes: same bytes, same chunks.
TEST(UXBuf, GatheredAppendLeavesTheChunksOfTheJoinedAppend)
{
    struct Case {
        const char* name;
        int before;  // bytes appended first
        int spare;   // when > 0, a chunk of this size is appended and read out first, leaving a spare
        int head;
        int body;
    } cases[] = {
        {"empty buffer, data packet", 0, 0, 5, 1400},
        {"empty buffer, small", 0, 0, 5, 10},
        {"both fit the tail", 100, 0, 5, 10},
        {"only the head fits the tail", 1015, 0, 5, 10},
        {"empty head", 100, 0, 0, 50},
        {"empty body", 100, 0, 50, 0},
        {"both empty", 100, 0, 0, 0},
        {"spare of the joined size", 0, 1405, 5, 1400},
        {"spare of another size", 0, 1500, 5, 1400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes head = pattern(c.head, 3), body = pattern(c.body, 4), first = pattern(c.before, 5);
        const Bytes joined = concat({head, body});
        // Index 0 receives the joined bytes in one append and index 1 the same bytes as head and
        // body. Their chunk shapes must match.
        UAutoRefPtr<UXBuf> bufs[2] = {UXBuf::create(), UXBuf::create()};
        for (int gathered = 0; gathered < 2; ++gathered) {
            UAutoRefPtr<UXBuf>& buf = bufs[gathered];
            // Appending a chunk and reading it back out leaves the buffer empty but possibly
            // holding a spare chunk, so reuse of that spare must not make the two appends differ.
            if (c.spare > 0) {
                const Bytes s = pattern(c.spare);
                Bytes out(s.size());
                buf->copyBufToTail(s.data(), c.spare);
                ASSERT_EQ(buf->extractToBuf(out.data(), c.spare), c.spare);
            }
            buf->copyBufToTail(first.data(), c.before);
            // For "only the head fits the tail", the tail has 1024 − 1015 = 9 free bytes. The
            // joined 15 bytes do not fit, so both head and body must start a new chunk rather than
            // split across chunks.
            if (gathered)
                buf->copyBufsToTail(head.data(), c.head, body.data(), c.body);
            else
                buf->copyBufToTail(joined.data(), static_cast<int>(joined.size()));
        }
        EXPECT_EQ(peek(*bufs[1]), concat({first, joined}));
        EXPECT_EQ(bufs[1]->getTotalLength(), c.before + c.head + c.body);
        EXPECT_EQ(shape(*bufs[1]), shape(*bufs[0]));
    }
}

// A packet buffer refilled after each read keeps one chunk of the capacity asked for, whatever the
// packet sizes up to it; larger packets and capacities below the minimum behave as the plain append.
TEST(UXBuf, AppendWithAChunkCapacityRefillsTheKeptChunk)
{
    struct Case {
        const char* name;
        int capacity;
        std::vector<int> packets;          // each appended as head 3 + the rest, then read out
        std::vector<ChunkShape> lastShape;  // of the last packet, before it is read
        bool sameChunk;                     // every packet used the first packet's chunk
    } cases[] = {
        {"sizes up to the capacity", 4096, {1500, 40, 4096, 1, 3000}, {{0, 3000, 4096}}, true},
        {"a larger packet gets its own size", 2048, {100, 3000}, {{0, 3000, 3000}}, false},
        {"below the minimum: as copyBufsToTail", 10, {100, 50}, {{0, 50, 1024}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UAutoRefPtr<UXBuf> buf = UXBuf::create();
        const std::uint8_t* firstChunk = nullptr;
        bool same = true;
        std::vector<ChunkShape> last;
        for (std::size_t i = 0; i < c.packets.size(); ++i) {
            const int n = c.packets[i];
            const Bytes p = pattern(n, static_cast<int>(i) + 1);
            // A packet shorter than 3 bytes goes entirely into the head, so the 1-byte packet is
            // sent as head 1, body 0.
            const int head = std::min(n, 3);
            buf->copyBufsToTail(p.data(), head, p.data() + head, n - head, c.capacity);
            ASSERT_EQ(peek(*buf), p);
            last = shape(*buf);
            // Records where the first packet's bytes sit. same stays true only if every later
            // packet was written at that same address, meaning the chunk was reused.
            buf->forEachSpan([&](std::span<const std::uint8_t> bytes) {
                if (!firstChunk)
                    firstChunk = bytes.data();
                same = same && bytes.data() == firstChunk;
            });
            Bytes out(static_cast<std::size_t>(n) + 1);
            // Asking for n + 1 bytes proves the buffer held exactly the packet, no more.
            ASSERT_EQ(buf->extractToBuf(out.data(), n + 1), n);
        }
        // In "a larger packet", 3000 exceeds the 2048 capacity, so it gets its own exact-size
        // chunk at another address. With capacity 10, the minimum-size 1024 chunk is used instead.
        EXPECT_EQ(last, c.lastShape);
        EXPECT_EQ(same, c.sameChunk);
    }
    // Bad arguments raise as the plain gathered append does.
    UAutoRefPtr<UXBuf> buf = UXBuf::create();
    const Bytes a = pattern(5);
    // The extra capacity argument does not bypass validation: a null body with a positive length,
    // or a negative head, raises and leaves the buffer empty.
    EXPECT_THROW(buf->copyBufsToTail(a.data(), 5, nullptr, 3, 4096), UException);
    EXPECT_THROW(buf->copyBufsToTail(a.data(), -1, a.data(), 3, 4096), UException);
    EXPECT_EQ(buf->getTotalLength(), 0);
}

TEST(UXBuf, PreconditionFailuresRaiseAndLeaveTheBufferUnchanged)
{
    const Bytes a = pattern(1100, 1), b = pattern(20, 2);
    Bytes out(16);
    std::uint8_t* outPtr = out.data();
    const std::string outHex = hex(outPtr);
    const std::string nullHex = hex(nullptr);
    struct Case {
        const char* name;
        std::function<void(UAutoRefPtr<UXBuf>&)> op;
        std::string message;
    } cases[] = {
        {"negative append", [&](auto& buf) { buf->copyBufToTail(a.data(), -1); }, "EXCEPTION - invalid size, -1"},
        {"null data", [&](auto& buf) { buf->copyBufToTail(nullptr, 5); },
         "EXCEPTION - invalid parameters, " + nullHex + ", 5"},
        {"null data, negative length", [&](auto& buf) { buf->copyBufToTail(nullptr, -5); },
         "EXCEPTION - invalid size, -5"},
        // The total would pass 2^31 - 1; refused before any byte is read.
        {"total overflow", [&](auto& buf) { buf->copyBufToTail(a.data(), INT_MAX); },
         "EXCEPTION - invalid size, 2147483647"},
        {"gathered, negative head", [&](auto& buf) { buf->copyBufsToTail(a.data(), -1, b.data(), 5); },
         "EXCEPTION - invalid size, -1, 5"},
        {"gathered, null body", [&](auto& buf) { buf->copyBufsToTail(a.data(), 5, nullptr, 5); },
         "EXCEPTION - invalid parameters, " + hex(a.data()) + ", 5, " + nullHex + ", 5"},
        {"gathered, total overflow", [&](auto& buf) { buf->copyBufsToTail(a.data(), 1, b.data(), INT_MAX); },
         "EXCEPTION - invalid size, 1, 2147483647"},
        {"null destination", [&](auto& buf) { buf->extractToBuf(nullptr, 5); },
         "EXCEPTION - invalid input parameter, " + nullHex + ", 5"},
        {"null destination, zero length", [&](auto& buf) { buf->extractToBuf(nullptr, 0); },
         "EXCEPTION - invalid input parameter, " + nullHex + ", 0"},
        {"negative maxLength", [&](auto& buf) { buf->extractToBuf(outPtr, -1); },
         "EXCEPTION - invalid input parameter, " + outHex + ", -1"},
        {"null target buffer", [&](auto& buf) { buf->extractToXBuf(UAutoRefPtr<UXBuf>()); },
         "EXCEPTION - invalid input parameter, " + nullHex},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UAutoRefPtr<UXBuf> buf = UXBuf::create();
        // Each case starts from the same state. The 1100 bytes sit in their own chunk and the 20
        // in a 1024 chunk. Reading 16 leaves 1104 bytes, with the first chunk at offset 16.
        buf->copyBufToTail(a.data(), 1100);
        buf->copyBufToTail(b.data(), 20);
        ASSERT_EQ(buf->extractToBuf(outPtr, 16), 16);
        const std::vector<ChunkShape> before = shape(*buf);
        const Bytes content = peek(*buf);

        // After the raise, the length, the chunk shapes and the bytes must all be as before, so no
        // check may come after a partial change.
        EXPECT_EQ(raisedMessage([&] { c.op(buf); }), c.message);
        EXPECT_EQ(buf->getTotalLength(), 1104);
        EXPECT_EQ(shape(*buf), before);
        EXPECT_EQ(peek(*buf), content);
    }

    // Checked before the empty-buffer shortcut, so an empty buffer raises the same way.
    UAutoRefPtr<UXBuf> empty = UXBuf::create();
    EXPECT_EQ(raisedMessage([&] { empty->extractToBuf(nullptr, 0); }),
              "EXCEPTION - invalid input parameter, " + nullHex + ", 0");
    EXPECT_EQ(raisedMessage([&] { empty->extractToXBuf(UAutoRefPtr<UXBuf>()); }),
              "EXCEPTION - invalid input parameter, " + nullHex);
}

TEST(UXBufChunk, ConstructionCopiesIntoAtLeastTheRequestedCapacity)
{
    const Bytes a = pattern(300, 1);
    struct Case {
        int length;
        int capacity;
        int wantCapacity;
    } cases[] = {{300, 1024, 1024}, {300, 0, 300}, {300, -7, 300}, {1, 1, 1}};
    for (const Case& c : cases) {
        UXBufChunk chunk(a.data(), c.length, c.capacity);
        EXPECT_EQ(chunk.capacity(), c.wantCapacity);
        EXPECT_EQ(chunk.offset(), 0);
        EXPECT_EQ(chunk.end(), c.length);
        EXPECT_EQ(Bytes(chunk.bytes().begin(), chunk.bytes().end()), slice(a, 0, static_cast<std::size_t>(c.length)));
    }
}

TEST(UXBufChunk, ConstructionRejectsNullDataAndEmptyLength)
{
    const Bytes a = pattern(10);
    struct Case {
        const void* data;
        int length;
        std::string message;
    } cases[] = {
        {nullptr, 5, "EXCEPTION - buffer is NULL"},
        {nullptr, 0, "EXCEPTION - buffer is NULL"},
        {a.data(), 0, "EXCEPTION - invalid buffer size, 0"},
        {a.data(), -3, "EXCEPTION - invalid buffer size, -3"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(raisedMessage([&] { UXBufChunk chunk(c.data, c.length, 1024); }), c.message);
}

TEST(UXBufChunk, TrimToAndSetOffsetCheckTheirRanges)
{
    // Chunk of capacity 100 holding 60 bytes from offset 20: end 80.
    const Bytes a = pattern(80);
    struct Case {
        const char* name;
        std::function<void(UXBufChunk&)> op;
        std::string message;  // empty: succeeds
        ChunkShape after;
    } cases[] = {
        {"trim to the whole room", [](UXBufChunk& c) { c.trimTo(80); }, "", {20, 100, 100}},
        {"trim to nothing", [](UXBufChunk& c) { c.trimTo(0); }, "", {20, 20, 100}},
        {"trim past capacity", [](UXBufChunk& c) { c.trimTo(81); }, "EXCEPTION - invalid parameter, 81, 80", {20, 80, 100}},
        {"trim negative", [](UXBufChunk& c) { c.trimTo(-1); }, "EXCEPTION - invalid parameter, -1, 80", {20, 80, 100}},
        {"trim that would overflow", [](UXBufChunk& c) { c.trimTo(INT_MAX); },
         "EXCEPTION - invalid parameter, 2147483647, 80", {20, 80, 100}},
        {"offset to end", [](UXBufChunk& c) { c.setOffset(80); }, "", {80, 80, 100}},
        {"offset to start", [](UXBufChunk& c) { c.setOffset(0); }, "", {0, 80, 100}},
        {"offset past end", [](UXBufChunk& c) { c.setOffset(81); }, "EXCEPTION - invalid parameter, 81, 80", {20, 80, 100}},
        {"offset negative", [](UXBufChunk& c) { c.setOffset(-1); }, "EXCEPTION - invalid parameter, -1, 80", {20, 80, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UXBufChunk chunk(a.data(), 80, 100);
        chunk.setOffset(20);
        // Cases with an empty message are run without a catch, so an unexpected raise fails the
        // test there.
        if (c.message.empty())
            c.op(chunk);
        else
            EXPECT_EQ(raisedMessage([&] { c.op(chunk); }), c.message);
        EXPECT_EQ((ChunkShape{chunk.offset(), chunk.end(), chunk.capacity()}), c.after);
        EXPECT_EQ(chunk.length(), c.after.end - c.after.offset);
    }
}

// Two buffers against two deque models over mixed random operations.
TEST(UXBuf, BehavesLikeADequeUnderRandomOperations)
{
    // A fixed seed makes every run do the same 6000 operations, so a failing step number can be
    // reproduced.
    std::mt19937 rng(20240611);
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    UAutoRefPtr<UXBuf> bufs[2] = {UXBuf::create(), UXBuf::create()};
    std::deque<std::uint8_t> models[2];
    Bytes scratch(8192);
    std::uint8_t next = 0;

    for (int step = 0; step < 6000; ++step) {
        SCOPED_TRACE(step);
        const int which = uniform(0, 1);
        UXBuf& buf = *bufs[which];
        std::deque<std::uint8_t>& model = models[which];
        // Phases that favour growth or draining, so buffers reach many chunks and empty again.
        const bool growing = (step / 500) % 2 == 0;
        const int op = uniform(0, 99);

        if (op < (growing ? 55 : 30)) {
            // One append in four is 1025 to 4000 bytes, forcing an exact-size chunk. The rest are
            // 0 to 1024 and can share tail chunks.
            const int length = uniform(0, 3) == 0 ? uniform(1025, 4000) : uniform(0, 1024);
            for (int i = 0; i < length; ++i)
                scratch[static_cast<std::size_t>(i)] = next++;
            buf.copyBufToTail(scratch.data(), length);
            model.insert(model.end(), scratch.begin(), scratch.begin() + length);
        } else if (op < 85) {
            // One read in six may ask for up to 8192 bytes, the scratch size, often more than the
            // buffer holds. The expected count is capped at the model size.
            const int maxLength = uniform(0, 5) == 0 ? uniform(0, 8192) : uniform(0, 1500);
            const int want = std::min<int>(maxLength, static_cast<int>(model.size()));
            ASSERT_EQ(buf.extractToBuf(scratch.data(), maxLength), want);
            ASSERT_TRUE(std::equal(scratch.begin(), scratch.begin() + want, model.begin()));
            model.erase(model.begin(), model.begin() + want);
        } else if (op < 97) {
            std::deque<std::uint8_t>& target = models[1 - which];
            // Moves everything to the other buffer, whose model gains the same bytes at its end.
            ASSERT_EQ(buf.extractToXBuf(bufs[1 - which]), static_cast<int>(model.size()));
            target.insert(target.end(), model.begin(), model.end());
            model.clear();
        } else if (op < 98) {
            // Moving into itself must report 0 and change nothing, so neither model is touched.
            ASSERT_EQ(buf.extractToXBuf(bufs[which]), 0);
        } else {
            buf.clear();
            model.clear();
        }

        // After every step, both buffers must keep these rules. Every chunk is non-empty, its end
        // stays within its capacity, its capacity is at least kMinChunkCapacity and it has a
        // single owner. The chunk lengths must also sum to the total.
        for (int k = 0; k < 2; ++k) {
            const UXBuf& b = *bufs[k];
            ASSERT_EQ(b.getTotalLength(), static_cast<int>(models[k].size()));
            int sum = 0;
            bool sound = true;
            b.forEachChunk([&](const UXBufChunk& c) {
                sum += c.length();
                sound = sound && c.length() > 0 && c.offset() >= 0 && c.end() <= c.capacity() &&
                        c.capacity() >= UXBuf::kMinChunkCapacity && c.refCount() == 1;
            });
            ASSERT_TRUE(sound);
            ASSERT_EQ(sum, b.getTotalLength());
        }
        // The full byte comparison runs only every tenth step; the cheaper length and chunk checks
        // run every step.
        if (step % 10 == 0) {
            ASSERT_EQ(peek(*bufs[0]), Bytes(models[0].begin(), models[0].end()));
            ASSERT_EQ(peek(*bufs[1]), Bytes(models[1].begin(), models[1].end()));
        }
    }
}

} // namespace
