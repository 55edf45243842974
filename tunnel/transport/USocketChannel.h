#pragma once
// Bottom of a channel stack: a TCP (optionally TLS) connection driven through a USocketBlocking.
// It takes the target from properties (proxy first), connects (trying the event handler's further
// addresses while it supplies them) and keeps the last failure as a Windows error code and text.

#include "IUChannelImpl.h"
#include "USocketBlocking.h"

class USocketChannel : public IUChannelImpl {
public:
    // Windows error codes and texts reported for the caller's message.
    static constexpr int kErrorHostNotFound = 11001;
    static constexpr int kErrorLocationUnreachable = 1232;
    // Attempts with handler-supplied addresses stop here even if the handler never runs dry.
    static constexpr int kMaxAttempts = 64;

    // socket is not owned.
    explicit USocketChannel(USocketBlocking* socket);
    ~USocketChannel() override;

    int getType() override { return U_CHANNEL_SOCKET; }
    int Open() override;
    int Close() override;
    int isOpen() override;
    int Read(unsigned char* data, int length) override;
    int Write(const unsigned char* data, int offset, int length) override;
    int Shutdown(int how) override;
    int isConnected() override;
    int isAvailable(int timeoutMs) override;
    int getLastError() override;
    UString getLastErrorText() override;
    int setProperties(UPropertyList& properties, int mode) override;
    int setProperties(UPropertyList& properties) override;
    int getProperties(UPropertyList& properties) override;
    // A socket channel has nothing below it: raises "operation is not supported".
    void setTransport(IUChannel* transport) override;
    // Also hands the cancellation to the socket.
    void setCancellation(platform::CancellationPtr cancellation) override;

    using IUChannelImpl::Read;
    using IUChannelImpl::Write;

    USocketBlocking* getSocket() const noexcept { return m_pSocket; }
    const UString& getTargetHost() const noexcept { return m_targetHost; }

private:
    USocketBlocking* m_pSocket;
    UString m_targetHost;
    int m_serverMode = 0;  // server mode is not supported
};
