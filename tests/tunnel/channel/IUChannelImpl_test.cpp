#include "IUChannelImpl.h"
#include "LogCapture.h"
#include "UEventHandlerImplBase.h"
#include "Utf.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A bottom channel that serves scripted bytes and records what is written.
class ScriptedTransport : public IUChannelImpl {
public:
    int getType() override { return 99; }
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
    int Write(const unsigned char* data, int offset, int length) override
    {
        if (failWrites)
            return -1;
        written.insert(written.end(), data + offset, data + offset + length);
        return length;
    }
    int isAvailable(int) override { return static_cast<int>(incoming.size()); }
    void fail(int code, const char16_t* text) { setError(code, text); }

    int opens = 0;
    int lastReadLength = 0;
    bool failWrites = false;
    std::vector<unsigned char> incoming;
    std::vector<unsigned char> written;
};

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
    Layer second(&bottom);
    EXPECT_EQ(second.Open(), 0);  // transport already open
    EXPECT_EQ(bottom.opens, 1);
    EXPECT_EQ(second.isOpen(), 1);
    EXPECT_EQ(layer.Close(), 0);
    EXPECT_EQ(layer.isOpen(), 0);
    EXPECT_EQ(bottom.isOpen(), 0);
    Layer orphan(nullptr);
    EXPECT_EQ(orphan.Open(), -1);
    EXPECT_EQ(orphan.Close(), -1);
}

TEST(IUChannelImpl, TransparentLayerKeepsItsOpenFlag)
{
    ScriptedTransport bottom;
    Layer layer(&bottom);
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
    UAutoRefPtr<UXBuf> buffer;
    EXPECT_EQ(layer.Read(buffer, 0), IUChannelImpl::kDefaultReadSize);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->getTotalLength(), 10240);
    EXPECT_EQ(layer.Read(buffer, 100), 100);
    EXPECT_EQ(buffer->getTotalLength(), 10340);
    std::uint64_t received = 0, sent = 0;
    layer.getStatistics(&received, &sent);
    EXPECT_EQ(received, 10340u);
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
    EXPECT_EQ(layer.IOControl(0, nullptr, nullptr, nullptr), 3);
    EXPECT_EQ(layer.Shutdown(1), 0);
    EXPECT_EQ(layer.getLastError(), 0);
    UPropertyList props;
    EXPECT_EQ(layer.setProperties(props), 0);
    EXPECT_EQ(layer.setProperties(props, 0), 0);
    EXPECT_EQ(layer.getProperties(props), 0);
    EXPECT_EQ(layer.passThrough24(nullptr, nullptr, nullptr), -1);
    Layer other(nullptr);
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
    top.setNotifyChannel(&top);
    EXPECT_EQ(bottom.getNotifyChannel(), &top);
    EXPECT_EQ(middle.getNotifyChannel(), &top);
}

TEST(UEventHandlerImplBase, UnknownEventsAreNotHandledAndLogged)
{
    testsupport::ScopedLogCapture capture(48);
    UEventHandlerImplBase handler;
    EXPECT_EQ(handler.OnEvent(5, 7, nullptr, nullptr, nullptr), 3);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_NE(capture.lines()[0].find("UEventHandlerImplBase::m_EventHandlerUnknownEvent, Unknown event, 5, 7\n"),
              std::string::npos);
    UString user, password;
    EXPECT_EQ(handler.getCredentials(user, password), 2);
}

TEST(UEventHandlerImplBase, HostNameEventsUseTheCache)
{
    UEventHandlerImplBase handler;
    UString host(u"gw.example.com");
    UString address(u"192.0.2.7");
    EXPECT_EQ(handler.OnEvent(23, 0, &address, nullptr, &host), 0);
    UString stored;
    handler.dnsCache().GetPreferredIPForHostName(&host, &stored);
    EXPECT_EQ(u8(stored), "192.0.2.7");
    UString resolved;
    // Resolution is the platform socket's job: the channel connects by name.
    EXPECT_EQ(handler.OnEvent(22, 0, &resolved, nullptr, &host), 3);
    handler.dnsCache().SetPreferredIPForHostName(&host, nullptr);
    handler.dnsCache().GetPreferredIPForHostName(&host, &stored);
    EXPECT_EQ(u8(stored), "");
    EXPECT_EQ(handler.dnsCache().SetPreferredIPForHostName(nullptr, &address), 0);
}

} // namespace
