/*
 * Exercises the channel base class through two small subclasses: a scripted transport at the
 * bottom that serves queued bytes and records what it is given, and a bare layer stacked on it.
 * Tests build stacks of layers over a transport and check how the open flag, byte statistics,
 * errors, notify channels and cancellation move between them. Later tests look up optional faces
 * such as the gather writer through layers that say they pass bytes through. They also check that
 * a face link counts traffic in every skipped layer and finds the face again after the transport
 * below is swapped. The event handler's defaults and its host-name cache close the file.
 */
#include "IUChannelImpl.h"
#include "IUFrameTransport.h"
#include "IUGatherWriter.h"
#include "USSLChannel.h"
#include "LogCapture.h"
#include "UEventHandlerImplBase.h"
#include "Utf.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

// A bottom channel that serves scripted bytes and records what is written.
class ScriptedTransport : public IUChannelImpl {
public:
    int getType() override { return 99; }
    // Counts each call, so a test can tell whether a layer above opened the transport a second
    // time, and sets the inherited open flag that the stack reads back.
    int Open() override
    {
        ++opens;
        m_bOpen = 1;
        return 0;
    }
    int Close() override
    {
        m_bOpen = 0;
        return 0;
    }
    // Hands out at most length queued bytes, in order, and removes them. With 20000 bytes queued,
    // a read of 10240 returns 10240 and leaves 9760. An empty queue gives 0.
    int Read(unsigned char* data, int length) override
    {
        lastReadLength = length;
        const int n = std::min<int>(length, static_cast<int>(incoming.size()));
        std::copy_n(incoming.begin(), n, data);
        incoming.erase(incoming.begin(), incoming.begin() + n);
        return n;
    }
    using IUChannelImpl::Read;
    using IUChannelImpl::Write;
    // With failWrites set, returns -1 and stores nothing; otherwise appends the bytes from offset
    // to offset + length and reports them all written.
    int Write(const unsigned char* data, int offset, int length) override
    {
        if (failWrites)
            return -1;
        written.insert(written.end(), data + offset, data + offset + length);
        return length;
    }
    // Reports the queued byte count whatever the argument.
    int isAvailable(int) override { return static_cast<int>(incoming.size()); }
    // Exposes the protected setError, so a test can give this channel a chosen error code and
    // text.
    void fail(int code, const char16_t* text) { setError(code, text); }

    int opens = 0;
    int lastReadLength = 0;
    bool failWrites = false;
    std::vector<unsigned char> incoming;
    std::vector<unsigned char> written;
};

// Adds nothing to the base class but a type code and access to setError, so what the tests see of
// a stacked layer is the base class's own behaviour.
class Layer : public IUChannelImpl {
public:
    using IUChannelImpl::IUChannelImpl;
    int getType() override { return 98; }
    void fail(int code, const char16_t* text) { setError(code, text); }
};

TEST(IUChannelImpl, OpenOpensTheTransportOnlyWhenClosed)
{
    ScriptedTransport bottom;
    Layer layer(&bottom);
    EXPECT_EQ(layer.Open(), 0);
    EXPECT_EQ(bottom.opens, 1);
    EXPECT_EQ(layer.isOpen(), 1);
    // A second layer over a transport that is already open returns 0 and counts as open, without
    // calling the transport's Open again.
    Layer second(&bottom);
    EXPECT_EQ(second.Open(), 0);  // transport already open
    EXPECT_EQ(bottom.opens, 1);
    EXPECT_EQ(second.isOpen(), 1);
    // Closing one layer also closes the transport under it.
    EXPECT_EQ(layer.Close(), 0);
    EXPECT_EQ(layer.isOpen(), 0);
    EXPECT_EQ(bottom.isOpen(), 0);
    // With no transport, both Open and Close fail with -1.
    Layer orphan(nullptr);
    EXPECT_EQ(orphan.Open(), -1);
    EXPECT_EQ(orphan.Close(), -1);
}

TEST(IUChannelImpl, TransparentLayerKeepsItsOpenFlag)
{
    ScriptedTransport bottom;
    Layer layer(&bottom);
    // A transparent layer still opens its transport, but its own open flag stays 0.
    layer.setTransparent(true);
    EXPECT_EQ(layer.Open(), 0);
    EXPECT_EQ(layer.isOpen(), 0);
}

TEST(IUChannelImpl, BufferReadUsesTheRawReadAndCounts)
{
    ScriptedTransport bottom;
    bottom.incoming.assign(20000, 0x5A);
    Layer layer(&bottom);
    layer.Open();
    // The pointer starts empty. A read size of 0 takes the default size, which fills 10240 bytes
    // here. The later read of 100 appends to the same buffer, so its total is 10340, and the
    // received counter matches it.
    UAutoRefPtr<UXBuf> buffer;
    EXPECT_EQ(layer.Read(buffer, 0), IUChannelImpl::kDefaultReadSize);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->getTotalLength(), 10240);
    EXPECT_EQ(layer.Read(buffer, 100), 100);
    EXPECT_EQ(buffer->getTotalLength(), 10340);
    std::uint64_t received = 0, sent = 0;
    layer.getStatistics(&received, &sent);
    EXPECT_EQ(received, 10340u);
    // Resetting sets the received counter back to 0.
    layer.resetStatistics();
    layer.getStatistics(&received, &sent);
    EXPECT_EQ(received, 0u);
}

TEST(IUChannelImpl, BufferWriteEmptiesAndReleasesTheBuffer)
{
    ScriptedTransport bottom;
    Layer layer(&bottom);
    layer.Open();
    UAutoRefPtr<UXBuf> buffer = UXBuf::create();
    const unsigned char bytes[] = {1, 2, 3, 4, 5};
    buffer->copyBufToTail(bytes, 5);
    EXPECT_EQ(layer.Write(buffer), 5);
    // The buffer pointer is null after the write: the layer takes the buffer and empties it once
    // its five bytes reach the transport, and the sent counter shows 5.
    EXPECT_FALSE(buffer);
    EXPECT_EQ(bottom.written, std::vector<unsigned char>(bytes, bytes + 5));
    std::uint64_t received = 0, sent = 0;
    layer.getStatistics(&received, &sent);
    EXPECT_EQ(sent, 5u);
}

TEST(IUChannelImpl, EmptyBufferWriteRaisesFromExtract)
{
    testsupport::ScopedLogCapture capture(1);
    ScriptedTransport bottom;
    Layer layer(&bottom);
    // An empty buffer is rejected by throwing a UException, not by a return code, even on a layer
    // that was never opened.
    UAutoRefPtr<UXBuf> buffer = UXBuf::create();
    try {
        layer.Write(buffer);
        FAIL() << "no exception";
    } catch (const UException& e) {
        EXPECT_NE(u8(e.message()).find("invalid input parameter"), std::string::npos) << u8(e.message());
    }
}

TEST(IUChannelImpl, FailedRawWriteMarksTheChannelClosed)
{
    testsupport::ScopedLogCapture capture(2);
    ScriptedTransport bottom;
    bottom.failWrites = true;
    Layer layer(&bottom);
    layer.Open();
    const unsigned char b = 1;
    // One failed transport write returns -1, closes the layer and logs the line below. From then
    // on isAvailable and isConnected both return -1.
    EXPECT_EQ(layer.Write(&b, 0, 1), -1);
    EXPECT_EQ(layer.isOpen(), 0);
    EXPECT_TRUE(capture.contains("IUChannelImpl::Write(), write to transport failed, mark the channel as closed\n"));
    EXPECT_EQ(layer.isAvailable(0), -1);
    EXPECT_EQ(layer.isConnected(), -1);
}

TEST(IUChannelImpl, LastErrorComesFromTheHighestLayerWithOne)
{
    ScriptedTransport bottom;
    Layer layer(&bottom);
    // The layer's own -1 gives way to the transport's error, so 1232 and its text are reported.
    // The layer's later -2 is its own, and with an empty text the text becomes "error = -2".
    bottom.fail(1232, u"The network location cannot be reached.");
    layer.fail(-1, u"ignored");
    EXPECT_EQ(layer.getLastError(), 1232);
    EXPECT_EQ(u8(layer.getLastErrorText()), "The network location cannot be reached.");
    layer.fail(-2, u"");
    EXPECT_EQ(layer.getLastError(), -2);
    EXPECT_EQ(u8(layer.getLastErrorText()), "error = -2");
}

TEST(IUChannelImpl, DefaultsWithoutATransport)
{
    Layer layer(nullptr);
    // Without a transport, IOControl returns 3, Shutdown and the property calls return 0, and
    // passThrough24 returns -1.
    EXPECT_EQ(layer.IOControl(0, nullptr, nullptr, nullptr), 3);
    EXPECT_EQ(layer.Shutdown(1), 0);
    EXPECT_EQ(layer.getLastError(), 0);
    UPropertyList props;
    EXPECT_EQ(layer.setProperties(props), 0);
    EXPECT_EQ(layer.setProperties(props, 0), 0);
    EXPECT_EQ(layer.getProperties(props), 0);
    EXPECT_EQ(layer.passThrough24(nullptr, nullptr, nullptr), -1);
    Layer other(nullptr);
    // setNotifyChannel returns the channel it replaces: null the first time, then the one set
    // before.
    EXPECT_EQ(layer.setNotifyChannel(&other), nullptr);
    EXPECT_EQ(layer.setNotifyChannel(nullptr), &other);
}

TEST(IUChannelImpl, SettersActOnTheWholeStack)
{
    ScriptedTransport bottom;
    Layer middle(&bottom);
    Layer top(&middle);
    UEventHandlerImplBase handler;
    top.setEventHandler(&handler);
    // A notify channel set on the top layer reaches every layer below it, down to the transport.
    top.setNotifyChannel(&top);
    EXPECT_EQ(bottom.getNotifyChannel(), &top);
    EXPECT_EQ(middle.getNotifyChannel(), &top);
}

// A bottom swapped in under a built stack joins the stack's attempt, so cancelling the stack
// also ends a wait in the new bottom, without the caller handing the cancellation down again.
TEST(IUChannelImpl, ASwappedInTransportTakesTheStacksCancellation)
{
    ScriptedTransport first;
    Layer bottom(&first);
    Layer top(&bottom);
    top.setCancellation(std::make_shared<platform::Cancellation>());
    const platform::CancellationPtr attempt = top.getCancellation();

    ScriptedTransport second;
    // The fresh transport starts with a cancellation of its own, so the equality after
    // setTransport shows that the stack's cancellation replaced it.
    ASSERT_NE(second.getCancellation(), attempt);
    bottom.setTransport(&second);
    EXPECT_EQ(second.getCancellation(), attempt);
    top.Close();
    EXPECT_TRUE(second.getCancellation()->cancelled());
}

TEST(UEventHandlerImplBase, UnknownEventsAreNotHandledAndLogged)
{
    testsupport::ScopedLogCapture capture(48);
    UEventHandlerImplBase handler;
    // The base handler answers an event it does not know with 3 and logs exactly one line naming
    // both numbers. getCredentials returns 2.
    EXPECT_EQ(handler.OnEvent(5, 7, nullptr, nullptr, nullptr), 3);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find("UEventHandlerImplBase::m_EventHandlerUnknownEvent, Unknown event, 5, 7\n"),
              std::string::npos);
    UString user, password;
    EXPECT_EQ(handler.getCredentials(user, password), 2);
}

// --- optional faces through pass-through layers ---

// Shows the gather-writer face and records what it takes.
class GatherBottom : public ScriptedTransport, public IUGatherWriter {
public:
    // Writes head and then body into written as one stream. Returns their combined length, or
    // gatherResult itself when a test sets it below 0.
    int writeGathered(const std::uint8_t* head, int headLength, const std::uint8_t* body, int bodyLength) override
    {
        ++gathered;
        written.insert(written.end(), head, head + headLength);
        written.insert(written.end(), body, body + bodyLength);
        return gatherResult >= 0 ? headLength + bodyLength : gatherResult;
    }
    int gathered = 0;
    int gatherResult = 0;

protected:
    void* ownFace(UChannelFace face) override
    {
        // Answers only the GatherWriter face, converting this to the IUGatherWriter base so the
        // pointer equals the one the tests compare against; any other face gets null.
        return face == UChannelFace::GatherWriter ? static_cast<IUGatherWriter*>(this) : nullptr;
    }
};

// A layer that passes bytes through, or not, as told.
class PassLayer : public Layer {
public:
    PassLayer(IUChannel* transport, bool passes) : Layer(transport), m_passes(passes) {}

protected:
    // findFace goes on below a layer only when this returns true; false ends the search at this
    // layer.
    bool passesThrough() override { return m_passes; }

private:
    bool m_passes;
};

TEST(IUChannelImpl, FacesAreFoundThroughPassThroughLayersOnly)
{
    struct Case {
        const char* name;
        std::vector<bool> layers;  // from the top down to the bottom; true = passes through
        bool found;
    } cases[] = {
        {"the transport itself", {}, true},
        {"one pass-through layer", {true}, true},
        {"three pass-through layers", {true, true, true}, true},
        {"a layer of its own in between", {true, false, true}, false},
        {"a layer of its own on top", {false}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GatherBottom bottom;
        std::vector<std::unique_ptr<PassLayer>> layers;
        IUChannel* below = &bottom;
        // Builds the stack from the bottom up by walking the list in reverse, so below ends as the
        // top layer and layers.back() is that top layer.
        for (auto it = c.layers.rbegin(); it != c.layers.rend(); ++it) {
            layers.push_back(std::make_unique<PassLayer>(below, *it));
            below = layers.back().get();
        }
        // When the face is found, path.count is the number of layers skipped on the way and
        // path.layers lists them, top first. With {true, true, true} the count is 3. A failed
        // search leaves the count at 0.
        UChannelFacePath path;
        void* face = below->findFace(UChannelFace::GatherWriter, path);
        EXPECT_EQ(face, c.found ? static_cast<void*>(static_cast<IUGatherWriter*>(&bottom)) : nullptr);
        EXPECT_EQ(path.count, c.found ? static_cast<int>(c.layers.size()) : 0);
        for (int i = 0; i < path.count; ++i)  // nearest first
            EXPECT_EQ(path.layers[i], layers[layers.size() - 1 - static_cast<std::size_t>(i)].get());
        UChannelFacePath none;
        // No channel here shows the frame-transport face, so that search fails even through
        // pass-through layers.
        EXPECT_EQ(below->findFace(UChannelFace::FrameTransport, none), nullptr);
        EXPECT_EQ(none.count, 0);
    }

    // The TLS layer passes through: its TLS lives in the socket below it.
    GatherBottom bottom;
    USSLChannel ssl(&bottom);
    UChannelFacePath path;
    // The path records the TLS layer as the one layer skipped.
    EXPECT_EQ(ssl.findFace(UChannelFace::GatherWriter, path), static_cast<IUGatherWriter*>(&bottom));
    EXPECT_EQ(path.count, 1);
}

// What goes through a face counts in the layers it skipped, as their own Read and Write would.
TEST(IUChannelImpl, FaceLinkCountsInTheLayersPassedAndFollowsANewTransport)
{
    testsupport::ScopedLogCapture capture(2);
    GatherBottom first, second;
    PassLayer lower(&first, true);
    PassLayer upper(&lower, true);
    UFaceLink<IUGatherWriter> link;
    // The link looks up the face from the given layer. countWrite and countRead then add their
    // amounts to the statistics of every layer on that route.
    IUGatherWriter* face = link.get(&upper);
    ASSERT_EQ(face, static_cast<IUGatherWriter*>(&first));
    const std::uint8_t head[3] = {1, 2, 3}, body[4] = {4, 5, 6, 7};
    // writeGathered returns 3 + 4 = 7, so both layers' sent counters become 7. The reads add 9 and
    // then nothing.
    link.countWrite(face->writeGathered(head, 3, body, 4));
    link.countRead(9);
    link.countRead(0);  // nothing read counts nothing
    std::uint64_t received = 0, sent = 0;
    for (PassLayer* layer : {&lower, &upper}) {
        layer->getStatistics(&received, &sent);
        EXPECT_EQ(sent, 7u);
        EXPECT_EQ(received, 9u);
    }
    // No line is logged while every write succeeds.
    EXPECT_TRUE(capture.lines().empty());

    // The bottom swapped below the layers, as after set-up: the link finds the new one.
    ASSERT_EQ(lower.Open(), 0);
    ASSERT_EQ(upper.Open(), 0);
    // Once the transport under lower is swapped, a new get from upper finds the second bottom, not
    // the first.
    lower.setTransport(&second);
    face = link.get(&upper);
    ASSERT_EQ(face, static_cast<IUGatherWriter*>(&second));
    second.gatherResult = -1;
    // A negative result given to countWrite closes every layer on the route and logs one line for
    // each, two here. It adds nothing to sent, which stays 7.
    link.countWrite(face->writeGathered(head, 3, body, 4));
    EXPECT_EQ(lower.isOpen(), 0);  // a failed write closes each layer, as their Write does
    EXPECT_EQ(upper.isOpen(), 0);
    int closedLines = 0;
    for (const std::string& line : capture.lines())
        closedLines += line.find("IUChannelImpl::Write(), write to transport failed, mark the channel as closed") !=
                       std::string::npos;
    EXPECT_EQ(closedLines, 2);
    upper.getStatistics(&received, &sent);
    EXPECT_EQ(sent, 7u);

    // A layer that stops passing through hides the face once the route is looked up again.
    PassLayer opaque(&second, false);
    // An opaque layer put under lower cuts the route, so no face is found. A null starting layer
    // also finds nothing.
    lower.setTransport(&opaque);
    EXPECT_EQ(link.get(&upper), nullptr);
    EXPECT_EQ(link.get(nullptr), nullptr);
}

TEST(UEventHandlerImplBase, HostNameEventsUseTheCache)
{
    UEventHandlerImplBase handler;
    UString host(u"gw.example.com");
    UString address(u"192.0.2.7");
    // Event 23 stores the address as the preferred IP for the host in the handler's cache.
    EXPECT_EQ(handler.OnEvent(23, 0, &address, nullptr, &host), 0);
    UString stored;
    handler.dnsCache().GetPreferredIPForHostName(&host, &stored);
    EXPECT_EQ(u8(stored), "192.0.2.7");
    UString resolved;
    // Resolution is the platform socket's job: the channel connects by name.
    EXPECT_EQ(handler.OnEvent(22, 0, &resolved, nullptr, &host), 3);
    // Storing a null address clears the entry, which then reads back as an empty string. Storing
    // for a null host returns 0.
    handler.dnsCache().SetPreferredIPForHostName(&host, nullptr);
    handler.dnsCache().GetPreferredIPForHostName(&host, &stored);
    EXPECT_EQ(u8(stored), "");
    EXPECT_EQ(handler.dnsCache().SetPreferredIPForHostName(nullptr, &address), 0);
}

} // namespace
