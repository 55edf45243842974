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
    // The new transport joins this stack's connect attempt: its cancellation becomes the stack's.
    void setTransport(IUChannel* transport) override
    {
        m_iTransport = transport;
        if (transport)
            transport->setCancellation(getCancellation());
        faceRoutesChanged();
    }
    IUChannel* getTransport() override { return m_iTransport; }
    int Terminate() override { return Close(); }
    int passThrough33(void* a1, void* a2, void* a3) override;
    void setCancellation(platform::CancellationPtr cancellation) override;
    platform::CancellationPtr getCancellation() override;

    // ownFace, else through a pass-through layer the transport's findFace.
    void* findFace(UChannelFace face, UChannelFacePath& path) override;

    // Changes whenever a route to a face may have changed (a transport set, a layer starting or
    // ceasing to pass bytes through), so that found faces are looked up again.
    static unsigned faceRouteEpoch() noexcept { return s_faceRouteEpoch.load(std::memory_order_acquire); }

protected:
    // The faces this channel shows itself: the face's own type behind the pointer, or null.
    virtual void* ownFace(UChannelFace) { return nullptr; }
    // True while Read and Write pass bytes between the layers above and the transport unchanged
    // (the base forms, nothing of its own added or taken), so a face below serves the layers above.
    virtual bool passesThrough() { return false; }
    static void faceRoutesChanged() noexcept { s_faceRouteEpoch.fetch_add(1, std::memory_order_acq_rel); }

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

    template <class Face>
    friend class UFaceLink;
    // What the base Read and Write of each passed layer would have done with result, deepest first.
    static void countPassedRead(const UChannelFacePath& path, int result) noexcept;
    static void countPassedWrite(const UChannelFacePath& path, int result);

    static inline std::atomic<unsigned> s_faceRouteEpoch{0};
};

// The face Face (IUFrameTransport, IUGatherWriter) of the stack below a channel. Looked up on
// first use and again after the route may have changed, so the data path pays one atomic load
// per call instead of a search. A channel keeps one per face it uses.
template <class Face>
class UFaceLink {
public:
    // The face below transport, or null.
    Face* get(IUChannel* transport)
    {
        const unsigned epoch = IUChannelImpl::faceRouteEpoch();
        if (!m_looked || transport != m_of || epoch != m_epoch) {
            m_path = UChannelFacePath{};
            m_face = transport ? static_cast<Face*>(transport->findFace(Face::kFace, m_path)) : nullptr;
            m_of = transport;
            m_epoch = epoch;
            m_looked = true;
        }
        return m_face;
    }
    // Call with the result of each Read or Write done through the face: the layers passed count it.
    void countRead(int result) noexcept
    {
        if (m_path.count > 0)
            IUChannelImpl::countPassedRead(m_path, result);
    }
    void countWrite(int result)
    {
        if (m_path.count > 0)
            IUChannelImpl::countPassedWrite(m_path, result);
    }

private:
    Face* m_face = nullptr;
    IUChannel* m_of = nullptr;
    unsigned m_epoch = 0;
    bool m_looked = false;
    UChannelFacePath m_path;
};
