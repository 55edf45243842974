/*
 * Implements the base channel. Each operation forwards to the transport when there is one, and
 * falls back to a fixed result when there is none. The base keeps this layer's open flag, byte
 * counters and error record. The buffer forms of Read and Write reduce UXBuf objects to the raw
 * forms, unless transparent mode forwards them whole. findFace walks down through pass-through
 * layers and records them. Through UFaceLink, countPassedRead and countPassedWrite then credit
 * those layers with the bytes that skipped them.
 */
#include "IUChannelImpl.h"

#include "AutoMemory.h"
#include "IUErrorLog.h"

IUChannelImpl::IUChannelImpl(IUChannel* transport) : m_iTransport(transport)
{
    // A channel built over another joins its connect attempt. Without a transport, or when the
    // transport reports none, the channel gets a fresh cancellation, so getCancellation never
    // yields null.
    m_cancellation = transport ? transport->getCancellation() : nullptr;
    if (!m_cancellation)
        m_cancellation = std::make_shared<platform::Cancellation>();
}

IUChannelImpl::~IUChannelImpl()
{
    // The chain owns and deletes the channels; never the transport here.
    m_pEventHandler = nullptr;
    m_iTransport = nullptr;
}

int IUChannelImpl::Open()
{
    if (!m_iTransport)
        return -1;
    // A transport that is already open is not opened again and counts as result 0.
    const int result = m_iTransport->isOpen() ? 0 : m_iTransport->Open();
    // In transparent mode the layer keeps no open state or error of its own. Otherwise every Open
    // clears the error record, and any non-negative result marks the channel open.
    if (!m_bTransparent) {
        clearError();
        if (result >= 0)
            m_bOpen = 1;
    }
    return result;
}

int IUChannelImpl::Close()
{
    // Cancelling first ends a wait that an Open on another thread may be blocked in, before the
    // transport is closed. Close never resets the cancellation.
    cancelAttempt();
    const int result = m_iTransport ? m_iTransport->Close() : -1;
    if (!m_bTransparent)
        m_bOpen = 0;
    return result;
}

int IUChannelImpl::Read(UAutoRefPtr<UXBuf>& buffer, int maxLength)
{
    // Transparent mode hands the buffer down whole. Bytes are counted only when the transport
    // returned at least 1 and left a buffer behind.
    if (m_bTransparent) {
        const int result = m_iTransport ? m_iTransport->Read(buffer, maxLength) : -1;
        if (result >= 1 && buffer)
            m_received += static_cast<std::uint64_t>(result);
        return result;
    }
    // Otherwise the raw Read, possibly a layer's override, fills a scratch block: maxLength 0 or
    // less reads up to 10240 bytes. The raw form already counts what it received, so nothing is
    // added here.
    AutoMemory block(maxLength > 0 ? maxLength : kDefaultReadSize);
    const int result = Read(block.get(), block.size());
    if (result > 0) {
        if (!buffer)
            buffer = UXBuf::create();
        // The bytes go to the tail, so data already in the caller's buffer stays in front of them.
        buffer->copyBufToTail(block.get(), result);
    }
    return result;
}

int IUChannelImpl::Read(unsigned char* data, int length)
{
    const int result = m_iTransport ? m_iTransport->Read(data, length) : -1;
    if (result >= 1 && data)
        m_received += static_cast<std::uint64_t>(result);
    return result;
}

int IUChannelImpl::Write(UAutoRefPtr<UXBuf>& buffer)
{
    if (m_bTransparent) {
        const int result = m_iTransport ? m_iTransport->Write(buffer) : -1;
        if (result >= 0)
            m_sent += static_cast<std::uint64_t>(result);
        return result;
    }
    AutoMemory block;
    // The buffer is flattened into one block of its total length and released. The raw Write then
    // counts the bytes sent, or marks the channel closed on failure.
    block.malloc(buffer->getTotalLength(), false);
    const int count = buffer->extractToBuf(block.get(), block.size());
    buffer.reset();
    return Write(block.get(), 0, count);
}

int IUChannelImpl::Write(const unsigned char* data, int offset, int length)
{
    const int result = m_iTransport ? m_iTransport->Write(data, offset, length) : -1;
    if (result >= 0) {
        m_sent += static_cast<std::uint64_t>(result);
        return result;
    }
    // After a failed write, isAvailable and isConnected of this layer answer -1 until the next
    // successful Open.
    m_bOpen = 0;
    ULOG(2, u"IUChannelImpl::Write()", u"write to transport failed, mark the channel as closed");
    return result;
}

int IUChannelImpl::IOControl(int code, void* arg1, void* arg2, void* arg3)
{
    // Without a transport every control code is unsupported.
    return m_iTransport ? m_iTransport->IOControl(code, arg1, arg2, arg3) : 3;
}

int IUChannelImpl::Shutdown(int how) { return m_iTransport ? m_iTransport->Shutdown(how) : 0; }

int IUChannelImpl::isAvailable(int timeoutMs)
{
    // A closed channel answers -1 without asking the transport. An open one with no transport
    // reports 0.
    if (!isOpen()) {
        ULOG(48, u"IUChannelImpl::isAvailable()", u"is not open");
        return -1;
    }
    return m_iTransport ? m_iTransport->isAvailable(timeoutMs) : 0;
}

int IUChannelImpl::isConnected()
{
    if (!isOpen())
        return -1;
    return m_iTransport ? m_iTransport->isConnected() : 0;
}

int IUChannelImpl::getLastError()
{
    // Codes 0 and -1 mean no error of this layer, so the nearest layer below with another code
    // answers. For example, -1 here over a socket holding 10060 returns 10060.
    const int code = errorCode();
    if (code != 0 && code != -1)
        return code;
    return m_iTransport ? m_iTransport->getLastError() : 0;
}

UString IUChannelImpl::getLastErrorText()
{
    int code = 0;
    UString text;
    {
        // Code and text are read under one lock, so a setError or clearError running on another
        // thread cannot pair one failure's code with another's text.
        std::lock_guard lock(m_errorMutex);
        code = m_error;
        text = m_errorText;
    }
    if (code != 0 && code != -1)
        return text.IsEmpty() ? UFormat(u"error = %d", code) : text;
    return m_iTransport ? m_iTransport->getLastErrorText() : UString();
}

int IUChannelImpl::setProperties(UPropertyList& properties, int mode)
{
    // Mode 1 goes through the one-argument form, so layers that override only that form still see
    // it. Other modes go straight down.
    if (mode == 1)
        return setProperties(properties);
    return m_iTransport ? m_iTransport->setProperties(properties, mode) : 0;
}

int IUChannelImpl::setProperties(UPropertyList& properties)
{
    return m_iTransport ? m_iTransport->setProperties(properties) : 0;
}

int IUChannelImpl::getProperties(UPropertyList& properties)
{
    return m_iTransport ? m_iTransport->getProperties(properties) : 0;
}

int IUChannelImpl::getStatistics(std::uint64_t* received, std::uint64_t* sent)
{
    // The counters are this layer's only. Either pointer may be null to skip that value.
    if (received)
        *received = m_received;
    if (sent)
        *sent = m_sent;
    return 0;
}

int IUChannelImpl::resetStatistics()
{
    m_received = 0;
    m_sent = 0;
    return 0;
}

int IUChannelImpl::setEventHandler(IUEventHandler* handler)
{
    m_pEventHandler = handler;
    return m_iTransport ? m_iTransport->setEventHandler(handler) : 0;
}

void IUChannelImpl::setCancellation(platform::CancellationPtr cancellation)
{
    // A null argument is replaced to keep the never-null rule. The lock is released before the
    // transport call, so no two layers' locks are held at once.
    if (!cancellation)
        cancellation = std::make_shared<platform::Cancellation>();
    {
        std::lock_guard lock(m_cancellationMutex);
        m_cancellation = cancellation;
    }
    if (m_iTransport)
        m_iTransport->setCancellation(std::move(cancellation));
}

platform::CancellationPtr IUChannelImpl::getCancellation()
{
    std::lock_guard lock(m_cancellationMutex);
    return m_cancellation;
}

IUChannel* IUChannelImpl::setNotifyChannel(IUChannel* channel)
{
    IUChannel* previous = m_pNotifyChannel;
    m_pNotifyChannel = channel;
    // The value comes from the bottom of the stack. The deepest layer returns its previous notify
    // channel, and every layer above passes that value up after storing the new one.
    return m_iTransport ? m_iTransport->setNotifyChannel(channel) : previous;
}

// Pass-through slots without a caller in this system; only their defaults are fixed.
int IUChannelImpl::passThrough21(void* a1, void* a2, void* a3)
{
    return m_iTransport ? m_iTransport->passThrough21(a1, a2, a3) : 0;
}
int IUChannelImpl::passThrough24(void* a1, void* a2, void* a3)
{
    return m_iTransport ? m_iTransport->passThrough24(a1, a2, a3) : -1;
}
int IUChannelImpl::passThrough25(void* a1, void* a2, void* a3)
{
    return m_iTransport ? m_iTransport->passThrough25(a1, a2, a3) : -1;
}
int IUChannelImpl::passThrough26(void* a1, void* a2, void* a3)
{
    return m_iTransport ? m_iTransport->passThrough26(a1, a2, a3) : 0;
}
int IUChannelImpl::passThrough27(void* a1, void* a2, void* a3)
{
    return m_iTransport ? m_iTransport->passThrough27(a1, a2, a3) : 0;
}
int IUChannelImpl::passThrough33(void* a1, void* a2, void* a3)
{
    return m_iTransport ? m_iTransport->passThrough33(a1, a2, a3) : 0;
}

void* IUChannelImpl::findFace(UChannelFace face, UChannelFacePath& path)
{
    // A face of this channel wins over any face below it. The search continues only through a
    // pass-through layer, and gives up with null once 8 layers are recorded.
    if (void* own = ownFace(face))
        return own;
    if (!m_iTransport || !passesThrough() || path.count >= UChannelFacePath::kMaxLayers)
        return nullptr;
    // This layer is pushed before the search goes down and popped if nothing is found. The path
    // thus holds exactly the layers between the finder and the face, nearest first.
    path.layers[path.count++] = this;
    void* found = m_iTransport->findFace(face, path);
    if (!found)
        --path.count;
    return found;
}

void IUChannelImpl::countPassedRead(const UChannelFacePath& path, int result) noexcept
{
    // As in the raw Read, a result of 0 or less counts nothing.
    if (result < 1)
        return;
    for (int i = path.count - 1; i >= 0; --i)
        path.layers[i]->m_received += static_cast<std::uint64_t>(result);
}

void IUChannelImpl::countPassedWrite(const UChannelFacePath& path, int result)
{
    // Each layer gets what its own raw Write would have done. A non-negative result is added to
    // its sent count; a negative one closes it and logs one line per layer, so two passed layers
    // log twice.
    for (int i = path.count - 1; i >= 0; --i) {
        IUChannelImpl* layer = path.layers[i];
        if (result >= 0) {
            layer->m_sent += static_cast<std::uint64_t>(result);
        } else {
            layer->m_bOpen = 0;
            ULOG(2, u"IUChannelImpl::Write()", u"write to transport failed, mark the channel as closed");
        }
    }
}
