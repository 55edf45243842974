/*
 * Drives the frame packetizer over a scripted transport and checks how it cuts a written byte
 * stream into whole frames before passing each one on. It covers HDLC flag framing and fast
 * framing with a four-byte header. Each case sets the framing through the FastPPPMode property,
 * opens the channel, makes writes and compares the packets the transport received and the bytes
 * left cached. Further tests cover frames completed at a buffer offset, the 4000-byte cache limit,
 * transport failures, argument checks, transparent mode, open and close, and both setProperties
 * forms.
 */
#include "LogCapture.h"
#include "ScriptedChannel.h"
#include "UFramePacketizerChannel.h"

#include <gtest/gtest.h>

namespace {

using framingtest::Bytes;
using framingtest::ScriptedChannel;

// Sets the framing before Open and expects Open to succeed, so each case starts from an opened
// channel.
struct Stack {
    explicit Stack(bool fast)
    {
        UPropertyList properties;
        properties.setValue(u"FastPPPMode", fast ? u"1" : u"0");
        channel.setProperties(properties);
        EXPECT_EQ(channel.Open(), 0);
    }
    ScriptedChannel transport;
    // Declared after transport, so the transport is built first and destroyed last while the
    // channel holds its address.
    UFramePacketizerChannel channel{&transport};
};

Bytes fastFrame(int length, std::uint8_t fill)
{
    // A fast header is the marker 0xC7, a zero byte and the big-endian payload length, followed by
    // length fill bytes. fastFrame(2000, ...) gives 0x07 0xD0 and 2004 bytes in all.
    Bytes f(4 + static_cast<std::size_t>(length), fill);
    f[0] = 0xC7;
    f[1] = 0x00;
    f[2] = static_cast<std::uint8_t>(length >> 8);
    f[3] = static_cast<std::uint8_t>(length);
    return f;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes& p : parts)
        b.insert(b.end(), p.begin(), p.end());
    return b;
}

struct WriteCase {
    const char* name;
    bool fast;
    std::vector<Bytes> writes;
    std::vector<Bytes> packets;
    int cachedAfter;
};

// Each Write returns its count; the transport sees exactly the expected packets.
void runCases(const std::vector<WriteCase>& cases)
{
    for (const WriteCase& c : cases) {
        Stack s(c.fast);
        for (const Bytes& w : c.writes) {
            const Bytes exact = w;
            // Every Write must report its full count, even when some of its bytes stay cached for
            // a later write.
            EXPECT_EQ(s.channel.Write(exact.data(), 0, static_cast<int>(exact.size())), static_cast<int>(exact.size()))
                << c.name;
        }
        EXPECT_EQ(s.transport.packets, c.packets) << c.name;
        // cachedAfter is the number of bytes of an unfinished frame still held back.
        EXPECT_EQ(s.channel.cachedBytes(), c.cachedAfter) << c.name;
    }
}

TEST(UFramePacketizerChannel, CutsHdlcStreamsIntoFrames)
{
    // A closing flag followed by a new flag gives two frames, each with its own flags, and a
    // doubled opening flag collapses to one. In the last case, 7E 41 7E goes out and 7E 42 stays
    // cached as 2 bytes.
    runCases({
        {"two frames in one write", false, {{0x7E, 0x41, 0x42, 0x43, 0x7E, 0x7E, 0x44, 0x45, 0x7E}},
         {{0x7E, 0x41, 0x42, 0x43, 0x7E}, {0x7E, 0x44, 0x45, 0x7E}}, 0},
        {"a doubled opening flag", false, {{0x7E, 0x7E, 0x41, 0x7E}}, {{0x7E, 0x41, 0x7E}}, 0},
        {"a frame over two writes", false, {{0x7E, 0x41, 0x42}, {0x43, 0x7E}}, {{0x7E, 0x41, 0x42, 0x43, 0x7E}}, 0},
        {"a continuation without flag waits for the closing flag", false, {{0x7E, 0x41}, {0x42}, {0x43, 0x7E}},
         {{0x7E, 0x41, 0x42, 0x43, 0x7E}}, 0},
        {"a doubled flag across writes", false, {{0x7E}, {0x7E, 0x41, 0x7E}}, {{0x7E, 0x41, 0x7E}}, 0},
        // The first byte is taken for a flag unseen; a flag right after it opens the frame
        // instead, whether the two come in one write or in two.
        {"a stray byte before the flag in one write", false, {{0x2A, 0x7E, 0x41, 0x7E}}, {{0x7E, 0x41, 0x7E}}, 0},
        {"a stray byte before the flag across writes", false, {{0x2A}, {0x7E}, {0x41}, {0x7E}}, {{0x7E, 0x41, 0x7E}},
         0},
        {"an open frame stays cached", false, {{0x7E, 0x41, 0x7E, 0x7E, 0x42}}, {{0x7E, 0x41, 0x7E}}, 2},
    });
}

TEST(UFramePacketizerChannel, CutsFastStreamsIntoFrames)
{
    const Bytes f1 = fastFrame(1, 0x41);
    const Bytes f2000 = fastFrame(2000, 0x42);
    // In C7 C7 10 00 01 41, the first marker reads length 0x1000 = 4096, above 2000. The search
    // moves one byte on, finds C7 10 00 01 with length 1 and sends it with its payload 41; the
    // single byte left ahead of it is dropped. Two bytes ahead of a marker go out as their own
    // packet. A header declaring 2001 (07 D1) goes out alone, unframed, and the search goes on
    // after it.
    runCases({
        {"length 2000 is accepted", true, {cat({f2000, f1})}, {f2000, f1}, 0},
        {"length 2001 is invalid: passed on unframed", true, {cat({{0xC7, 0x00, 0x07, 0xD1}, f1})},
         {{0xC7, 0x00, 0x07, 0xD1}, f1}, 0},
        {"the search resumes one byte after an invalid marker", true, {{0xC7, 0xC7, 0x10, 0x00, 0x01, 0x41}},
         {{0xC7, 0x10, 0x00, 0x01, 0x41}}, 0},
        {"a cached header of length 2000 waits for its payload", true,
         {{0xC7, 0x00}, {0x07, 0xD0}, Bytes(f2000.begin() + 4, f2000.end())}, {f2000}, 0},
        {"a cached header of length 2001 goes out as it is", true, {{0xC7, 0x00}, {0x07, 0xD1, 0x41, 0x42}},
         {{0xC7, 0x00, 0x07, 0xD1}, {0x41, 0x42}}, 0},
        {"a header split over two writes", true, {{0xC7, 0x00}, {0x00, 0x02, 0x41, 0x42}}, {{0xC7, 0x00, 0x00, 0x02, 0x41, 0x42}}, 0},
        {"a header split after its marker", true, {{0xC7}, {0x00}, {0x00}, {0x01}, {0x41}}, {f1}, 0},
        {"no marker: passed on unframed in one write", true, {{0x01, 0x02, 0x03}}, {{0x01, 0x02, 0x03}}, 0},
        {"two bytes ahead of a marker are passed on", true, {cat({{0xAA, 0xBB}, f1})}, {{0xAA, 0xBB}, f1}, 0},
        {"one byte ahead of a marker is dropped", true, {cat({{0xAA}, f1})}, {f1}, 0},
        {"a partial frame stays cached", true, {cat({f1, {0xC7, 0x00, 0x00, 0x05, 0x41}})}, {f1}, 5},
    });
}

// With a frame cached, the rest arrives at some offset of the caller's buffer: there are no bytes
// ahead of the frame, and nothing but the frame may reach the transport.
TEST(UFramePacketizerChannel, ACachedFrameCompletedAtAnOffsetIsWrittenAlone)
{
    for (const bool fast : {false, true}) {
        Stack s(fast);
        const Bytes head = fast ? Bytes{0xC7, 0x00, 0x00, 0x03, 0x41} : Bytes{0x7E, 0x41};
        const Bytes rest = fast ? Bytes{0x42, 0x43} : Bytes{0x42, 0x43, 0x7E};
        ASSERT_EQ(s.channel.Write(head.data(), 0, static_cast<int>(head.size())), static_cast<int>(head.size()));
        // The padding ahead of offset 100 must not appear: the one packet is exactly head followed
        // by rest.
        const Bytes buffer = cat({Bytes(100, 0x00), rest});
        EXPECT_EQ(s.channel.Write(buffer.data(), 100, static_cast<int>(rest.size())), static_cast<int>(rest.size()));
        EXPECT_EQ(s.transport.packets, std::vector<Bytes>{cat({head, rest})}) << fast;
    }
}

// A cached unterminated frame of the cache's full size still takes its closing flag.
TEST(UFramePacketizerChannel, AFrameFillingTheCacheCanStillClose)
{
    const Bytes body(3999, 0x41);
    const Bytes whole = cat({{0x7E}, body, {0x7E}});  // 4000 unterminated bytes, then the flag
    struct Case {
        const char* name;
        std::vector<Bytes> writes;
    };
    // Each case brings the same 4001-byte frame to its closing flag with a full cache: whole, by
    // one flagless write, by two, or with the next frame behind it. Each must give that frame as
    // the first packet and never log the full-cache line.
    const Case cases[] = {
        {"closing flag alone", {cat({{0x7E}, body}), {0x7E}}},
        {"closing flag with the next frame", {cat({{0x7E}, body}), {0x7E, 0x7E, 0x42, 0x7E}}},
        {"cache grown by a flagless write", {cat({{0x7E}, Bytes(body.begin(), body.begin() + 3000)}),
                                            Bytes(body.begin() + 3000, body.end()), {0x7E}}},
        {"in one write", {whole}},
    };
    for (const Case& c : cases) {
        testsupport::ScopedLogCapture capture;
        Stack s(false);
        for (const Bytes& w : c.writes)
            ASSERT_EQ(s.channel.Write(w.data(), 0, static_cast<int>(w.size())), static_cast<int>(w.size())) << c.name;
        ASSERT_FALSE(s.transport.packets.empty()) << c.name;
        EXPECT_EQ(s.transport.packets[0], whole) << c.name;
        EXPECT_FALSE(capture.contains("cache buffer is full")) << c.name;
    }
}

TEST(UFramePacketizerChannel, OverlongFramesGoOutInPiecesWithALogLine)
{
    testsupport::ScopedLogCapture capture;
    Stack s(false);
    const Bytes head = cat({{0x7E}, Bytes(3000, 0x41)});
    const Bytes more(1500, 0x42);
    // 3001 cached bytes plus 1500 more do not fit in the cache. The cached 3001 bytes go out as
    // their own packet, with the log line, before the rest is handled.
    ASSERT_EQ(s.channel.Write(head.data(), 0, static_cast<int>(head.size())), 3001);
    ASSERT_EQ(s.channel.Write(more.data(), 0, static_cast<int>(more.size())), 1500);
    EXPECT_TRUE(capture.contains("cache buffer is full"));
    ASSERT_FALSE(s.transport.packets.empty());
    EXPECT_EQ(s.transport.packets[0], head);  // the cached part went out as it was
    EXPECT_LE(s.channel.cachedBytes(), 4000);

    // An unterminated frame too large to cache is passed on unframed.
    Stack t(false);
    const Bytes huge = cat({{0x7E}, Bytes(4000, 0x43)});
    // 4001 unterminated bytes cannot be cached, so the write passes them on as one packet and
    // keeps nothing.
    EXPECT_EQ(t.channel.Write(huge.data(), 0, static_cast<int>(huge.size())), 4001);
    EXPECT_EQ(t.transport.packets, std::vector<Bytes>{huge});
    EXPECT_EQ(t.channel.cachedBytes(), 0);
}

TEST(UFramePacketizerChannel, FailingTransportWriteFailsTheWriteAndEmptiesTheCache)
{
    testsupport::ScopedLogCapture capture;
    Stack s(false);
    const Bytes first{0x7E, 0x41, 0x7E, 0x7E, 0x42};
    ASSERT_EQ(s.channel.Write(first.data(), 0, 5), 5);
    ASSERT_EQ(s.channel.cachedBytes(), 2);
    // With the transport failing from here on, the frame 7E 42 43 7E cannot go out. Write returns
    // -1, the cache is emptied, the transport's -7 is logged and the one earlier packet stays
    // sent.
    s.transport.failWritesAfter = 1;
    const Bytes rest{0x43, 0x7E};
    EXPECT_EQ(s.channel.Write(rest.data(), 0, 2), -1);
    EXPECT_EQ(s.channel.cachedBytes(), 0);
    EXPECT_TRUE(capture.contains("m_iTranspot->Write() failed, -7"));
    EXPECT_TRUE(capture.contains("UFramePacketizerChannel::Write() - EXCEPTION"));
    EXPECT_EQ(s.transport.packets.size(), 1u);  // what went out before stays out
}

TEST(UFramePacketizerChannel, WriteNeedsAnOpenChannelAndSaneArguments)
{
    testsupport::ScopedLogCapture capture;
    ScriptedChannel transport;
    UFramePacketizerChannel channel(&transport);
    const Bytes f{0x7E, 0x41, 0x7E};
    // Before Open, Write fails with -1 and logs. After Open, a null buffer or a negative offset
    // still fails, a zero length returns 0, and none of these reaches the transport.
    EXPECT_EQ(channel.Write(f.data(), 0, 3), -1);
    EXPECT_TRUE(capture.contains("not opened"));
    ASSERT_EQ(channel.Open(), 0);
    EXPECT_EQ(channel.Write(nullptr, 0, 3), -1);
    EXPECT_EQ(channel.Write(f.data(), -1, 3), -1);
    EXPECT_EQ(channel.Write(f.data(), 0, 0), 0);
    EXPECT_TRUE(transport.packets.empty());
}

TEST(UFramePacketizerChannel, TransparentModePassesWritesStraightThrough)
{
    testsupport::ScopedLogCapture capture;
    ScriptedChannel transport;
    UFramePacketizerChannel channel(&transport);
    // Transparent mode is set before Open, which logs the passthrough line. The two-frame stream
    // then goes out as one uncut packet.
    channel.setTransparent(true);
    ASSERT_EQ(channel.Open(), 0);
    EXPECT_TRUE(capture.contains("Packetizer in passthrough mode"));
    const Bytes stream{0x7E, 0x41, 0x7E, 0x7E, 0x42, 0x7E};
    EXPECT_EQ(channel.Write(stream.data(), 0, 6), 6);
    EXPECT_EQ(transport.packets, std::vector<Bytes>{stream});
}

TEST(UFramePacketizerChannel, OpenCloseAndReads)
{
    testsupport::ScopedLogCapture capture;
    UFramePacketizerChannel orphan(nullptr);
    EXPECT_EQ(orphan.getType(), 13);
    // With no transport, Open fails with -1 and logs both the null-transport line and the
    // exception line.
    EXPECT_EQ(orphan.Open(), -1);
    EXPECT_TRUE(capture.contains("m_iTransport is NULL"));
    EXPECT_TRUE(capture.contains("UFramePacketizerChannel::Open() - EXCEPTION"));

    ScriptedChannel transport;
    UFramePacketizerChannel channel(&transport);
    transport.openResult = 4;
    // A nonzero transport Open result makes Open return -1 and leaves the channel closed. That
    // attempt still counts in opens, hence 2 after the successful open, while the third Open is
    // refused before reaching the transport.
    EXPECT_EQ(channel.Open(), -1);
    EXPECT_TRUE(capture.contains("m_iTransport->Open() failed, 4"));
    EXPECT_EQ(channel.isOpen(), 0);
    transport.openResult = 0;
    EXPECT_EQ(channel.Open(), 0);
    EXPECT_TRUE(capture.contains("exit, 0"));
    EXPECT_EQ(channel.Open(), -1);  // already open: the transport is not opened again
    EXPECT_EQ(transport.opens, 2);

    transport.feed({0x7E, 0x41, 0x7E});  // reads are not framed
    Bytes out(2);
    // Reads go straight through: two bytes come back as they were fed, flag included.
    EXPECT_EQ(channel.Read(out.data(), 2), 2);
    EXPECT_EQ(out, (Bytes{0x7E, 0x41}));

    const Bytes partial{0x7E, 0x41};
    ASSERT_EQ(channel.Write(partial.data(), 0, 2), 2);
    // Close empties the cache holding 7E 41, closes the channel and closes the transport once.
    EXPECT_EQ(channel.Close(), 0);
    EXPECT_EQ(channel.cachedBytes(), 0);
    EXPECT_EQ(channel.isOpen(), 0);
    EXPECT_EQ(transport.closes, 1);
}

TEST(UFramePacketizerChannel, FastPPPModeThroughBothPropertyForms)
{
    struct Case {
        const char* name;
        const char16_t* value;  // null: key absent
        int scope;              // -1: the one-argument form
        int before;
        int after;
        const char* log;        // null: no line about the framing
        int result;
    };
    const int H = UFramePacketizerChannel::kHdlcFraming;
    const int F = UFramePacketizerChannel::kFastFraming;
    // The one-argument form returns 5, selects fast for 1 and HDLC for 0, an unparsable value or a
    // missing key, and logs only the fast choice. Scope 0 returns 6, logs both choices and keeps
    // the current mode when the value is missing or unparsable. Scope 2 acts as the one-argument
    // form.
    const Case cases[] = {
        {"1 selects fast framing", u"1", -1, H, F, "fast framing will be used", 5},
        {"0 selects HDLC framing", u"0", -1, F, H, nullptr, 5},
        {"unparsable selects HDLC framing", u"x", -1, F, H, nullptr, 5},
        {"absent selects HDLC framing", nullptr, -1, F, H, nullptr, 5},
        {"scope 0: 1 selects fast framing", u"1", 0, H, F, "fast framing will be used", 6},
        {"scope 0: 0 selects HDLC framing", u"0", 0, F, H, "HDLC framing will be used", 6},
        {"scope 0: unparsable keeps the mode", u"x", 0, F, F, nullptr, 6},
        {"scope 0: absent keeps the mode", nullptr, 0, F, F, nullptr, 6},
        {"other scopes act as the one-argument form", u"0", 2, F, H, nullptr, 5},
    };
    for (const Case& c : cases) {
        ScriptedChannel transport;
        UFramePacketizerChannel channel(&transport);
        UPropertyList set;
        set.setValue(u"FastPPPMode", c.before == F ? u"1" : u"0");
        channel.setProperties(set);
        ASSERT_EQ(channel.framingMode(), c.before) << c.name;
        testsupport::ScopedLogCapture capture;
        UPropertyList properties;
        if (c.value)
            properties.setValue(u"FastPPPMode", c.value);
        const int result = c.scope < 0 ? channel.setProperties(properties) : channel.setProperties(properties, c.scope);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(channel.framingMode(), c.after) << c.name;
        // A case with a null log expects no framing line at all.
        EXPECT_EQ(capture.contains("framing will be used"), c.log != nullptr) << c.name;
        if (c.log) {
            EXPECT_TRUE(capture.contains(c.log)) << c.name;
        }
    }
    UFramePacketizerChannel orphan(nullptr);
    UPropertyList none;
    // Without a transport, the scope-0 form returns 1 and the one-argument form returns 0.
    EXPECT_EQ(orphan.setProperties(none, 0), 1);
    EXPECT_EQ(orphan.setProperties(none), 0);
}

} // namespace
