#pragma once
// Base of every concrete channel: each operation delegates to the transport, keeps the open state
// and counts the bytes that pass. A layer that overrides only the raw Read and Write gets the
// buffer forms for free; a layer that works on UXBuf objects sets transparent mode or overrides
// the buffer forms.

#include "IUChannel.h"

#include <atomic>
#include <mutex>

class IUChannelImpl : public IUChannel {
public:
    static constexpr int kDefaultReadSize = 10240;  // Read(buffer, 0) reads at most this much

    // Adopts the transport's cancellation, so a stack built bottom-up shares one; a channel with
    // no transport starts with a fresh one.
    explicit IUChannelImpl(IUChannel* transport = nullptr);
    ~IUChannelImpl() override;
    IUChannelImpl(const IUChannelImpl&) = delete;
    IUChannelImpl& operator=(const IUChannelImpl&) = delete;

    int Open() override;
    int Close() override;
    int isOpen() override { return m_bOpen; }
    int Read(UAutoRefPtr<UXBuf>& buffer, int maxLength) override;
    int Read(unsigned char* data, int length) override;
    int Write(UAutoRefPtr<UXBuf>& buffer) override;
    int Write(const unsigned char* data, int offset, int length) override;
    int IOControl(int code, void* arg1, void* arg2, void* arg3) override;
    int setTransparent(bool on) override
    {
        m_bTransparent = on;
        return 0;
    }
    int Shutdown(int how) override;
    int isAvailable(int timeoutMs) override;
    int isConnected() override;
    int getLastError() override;
    UString getLastErrorText() override;
    int setProperties(UPropertyList& properties, int mode) override;
    int setProperties(UPropertyList& properties) override;
    int getProperties(UPropertyList& properties) override;
    int getStatistics(std::uint64_t* received, std::uint64_t* sent) override;
    int resetStatistics() override;
    int passThrough21(void* a1, void* a2, void* a3) override;
    void notify22() override {}
    int setEventHandler(IUEventHandler* handler) override;
    int passThrough24(void* a1, void* a2, void* a3) override;
    int passThrough25(void* a1, void* a2, void* a3) override;
    int passThrough26(void* a1, void* a2, void* a3) override;
    int passThrough27(void* a1, void* a2, void* a3) override;
    IUChannel* setNotifyChannel(IUChannel* channel) override;
    IUChannel* getNotifyChannel() override { return m_pNotifyChannel; }
    void setTransport(IUChannel* transport) override { m_iTransport = transport; }
    IUChannel* getTransport() override { return m_iTransport; }
    int Terminate() override { return Close(); }
    int passThrough33(void* a1, void* a2, void* a3) override;
    void setCancellation(platform::CancellationPtr cancellation) override;
    platform::CancellationPtr getCancellation() override;

protected:
    // Records the reason of a failure for getLastError/getLastErrorText. The error fields are
    // only touched under m_errorMutex: Close on another thread may clear or read them.
    void setError(int code, const UString& text)
    {
        std::lock_guard lock(m_errorMutex);
        m_error = code;
        m_errorText = text;
    }
    void setErrorCode(int code)
    {
        std::lock_guard lock(m_errorMutex);
        m_error = code;
    }
    void setErrorText(const UString& text)
    {
        std::lock_guard lock(m_errorMutex);
        m_errorText = text;
    }
    void clearError()
    {
        std::lock_guard lock(m_errorMutex);
        m_error = 0;
        m_errorText.Empty();
    }
    int errorCode() const
    {
        std::lock_guard lock(m_errorMutex);
        return m_error;
    }
    UString errorText() const
    {
        std::lock_guard lock(m_errorMutex);
        return m_errorText;
    }

    // Ends every wait of the current attempt, in this stack, on any thread.
    void cancelAttempt() { getCancellation()->cancel(); }
    bool attemptCancelled() { return getCancellation()->cancelled(); }

    mutable std::mutex m_errorMutex;

    IUEventHandler* m_pEventHandler = nullptr;
    IUChannel* m_iTransport;  // not owned
    IUChannel* m_pNotifyChannel = nullptr;
    // Atomic: Close may come from another thread while the owner drives the channel.
    std::atomic<int> m_bOpen{0};
    bool m_bTransparent = false;
    std::uint64_t m_received = 0;
    std::uint64_t m_sent = 0;

private:
    std::mutex m_cancellationMutex;
    platform::CancellationPtr m_cancellation;
};
