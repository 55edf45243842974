#pragma once
// A VpnChannel that records every call, for tests and for printing what a host would apply.
// Credential prompts are answered from a script, and any operation can be made to fail. All
// operations are thread-safe: two connects, or entries on different threads, may share it.

#include "platform/PlatformException.h"
#include "platform/VpnPacketBufferPool.h"
#include "platform/VpnChannel.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace platform::fake {

class RecordingVpnChannel : public VpnChannel {
public:
    enum class Operation {
        Id,
        PlugInContext,
        SetPlugInContext,
        Configuration,
        AssociateTransport,
        Start,
        Stop,
        RequestCredentials,
        RequestVpnPacketBuffer,
        LogDiagnosticMessage,
        SetErrorMessage,
    };

    // One call as received, in order. The getters (Id, PlugInContext, Configuration) and
    // RequestVpnPacketBuffer are not listed: the packet path calls them all the time. detail holds
    // what was passed (Start's description, the text, the credential request's flags); failure
    // the code the call was failed with, 0 if none.
    struct Call {
        Operation operation;
        std::u16string detail;
        HResult failure = 0;
    };

    struct CredentialRequest {
        VpnCredentialType type;
        bool isRetry;
        bool isSingleSignOn;
        CertificatePtr certificate;
    };

    struct TransportAssociation {
        std::shared_ptr<StreamSocket> main;
        std::shared_ptr<StreamSocket> optional;
    };

    // Scripted answers to RequestCredentials, taken in order.
    struct CancelPrompt {};
    struct FailPrompt {
        HResult code;
        std::u16string message;
    };
    using CredentialAnswer = std::variant<VpnPickedCredential, CancelPrompt, FailPrompt>;

    static constexpr std::size_t kDefaultPacketBufferCapacity = 4096;

    // id 0: the next of a process-wide counter, so channels made in one test differ.
    explicit RecordingVpnChannel(std::uint64_t id = 0);
    ~RecordingVpnChannel() override;

    // ---- VpnChannel ----
    std::uint64_t Id() const override;
    std::shared_ptr<VpnPlugInContext> PlugInContext() const override;
    void SetPlugInContext(std::shared_ptr<VpnPlugInContext> context) override;
    std::optional<VpnChannelConfiguration> Configuration() const override;
    void AssociateTransport(std::shared_ptr<StreamSocket> mainOuterTunnelTransport,
                            std::shared_ptr<StreamSocket> optionalOuterTunnelTransport) override;
    void Start(const VpnStartArguments& arguments) override;
    void Stop() override;
    VpnPickedCredential RequestCredentials(VpnCredentialType type, bool isRetry, bool isSingleSignOn,
                                           CertificatePtr certificate) override;
    // Buffers are handed out again once every other holder has dropped them, so steady-state
    // traffic does not allocate. Not listed in calls(); see packetBufferRequests().
    VpnPacketBufferPtr RequestVpnPacketBuffer(VpnDataPathType type) override;
    void LogDiagnosticMessage(std::u16string_view text) override;
    void SetErrorMessage(std::u16string_view text) override;

    // ---- set-up ----
    // nullopt: Configuration() returns none. Initially none.
    void setConfiguration(std::optional<VpnChannelConfiguration> configuration);
    // Capacity of the buffers handed out from now on, for one direction or both.
    void setPacketBufferCapacity(std::size_t capacity);
    void setPacketBufferCapacity(VpnDataPathType type, std::size_t capacity);

    void scriptCredentialAnswer(CredentialAnswer answer);
    // A picked credential with a user name and password.
    static VpnPickedCredential passwordAnswer(std::u16string userName, std::u16string password);
    // A picked credential carrying only the certificate the request named.
    static VpnPickedCredential certificateAnswer(CertificatePtr certificate);
    std::size_t pendingCredentialAnswers() const;

    // The next `times` calls of the operation throw PlatformException(code). A call that fails is
    // listed in calls() with its code but has no other effect.
    void failNext(Operation operation, HResult code, std::size_t times = 1);
    // From now on LogDiagnosticMessage fails with this code (nullopt: succeeds again).
    void failDiagnosticsWith(std::optional<HResult> code);

    // ---- records ----
    std::vector<Call> calls() const;
    std::vector<Operation> operations() const;
    // What succeeded, in order.
    std::vector<std::u16string> diagnostics() const;
    std::vector<std::u16string> errorMessages() const;
    std::vector<VpnStartArguments> starts() const;
    std::vector<TransportAssociation> associations() const;
    std::vector<CredentialRequest> credentialRequests() const;
    std::size_t stopCount() const;
    std::size_t packetBufferRequests(VpnDataPathType type) const;

    // Start's arguments as text, one item per line, as a host would report what it applies.
    static std::u16string describe(const VpnStartArguments& arguments);

    static const char16_t* nameOf(Operation operation) noexcept;

private:
    // Records the call; throws if a failure is scripted for it (the lock must be held).
    void enter(Operation operation, std::u16string detail) const;

    const std::uint64_t m_id;
    // Send, Receive.
    VpnPacketBufferPool m_pools[2]{VpnPacketBufferPool(kDefaultPacketBufferCapacity),
                                   VpnPacketBufferPool(kDefaultPacketBufferCapacity)};
    // Failures scripted for RequestVpnPacketBuffer not yet used: the common case takes no lock.
    mutable std::atomic<std::size_t> m_bufferFailures{0};

    mutable std::mutex m_mutex;
    std::shared_ptr<VpnPlugInContext> m_context;
    std::optional<VpnChannelConfiguration> m_configuration;
    std::deque<CredentialAnswer> m_answers;
    mutable std::map<Operation, std::deque<HResult>> m_failures;
    std::optional<HResult> m_diagnosticFailure;

    mutable std::vector<Call> m_calls;
    std::vector<std::u16string> m_diagnostics;
    std::vector<std::u16string> m_errorMessages;
    std::vector<VpnStartArguments> m_starts;
    std::vector<TransportAssociation> m_associations;
    std::vector<CredentialRequest> m_credentialRequests;
    std::size_t m_stops = 0;
};

} // namespace platform::fake
