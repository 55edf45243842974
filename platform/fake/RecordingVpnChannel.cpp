/*
 * Fakes a VPN channel for tests by recording calls and answering from scripts. Most overrides take
 * m_mutex and pass through enter, which applies any failure queued by failNext and appends the
 * call to m_calls unless it is a plain getter or a buffer request. Credential prompts are answered
 * in order from scriptCredentialAnswer, and packet buffers come from two pools, index 0 for Send
 * and 1 for Receive, which do their own locking. Accessors return copies of the records.
 */
#include "RecordingVpnChannel.h"

#include "platform/ErrorCodes.h"
#include "platform/TextUtf.h"

#include <new>
#include <string>
#include <utility>

namespace platform::fake {

namespace {

// Shared by all channels, so ids assigned automatically start at 1 and do not repeat within the
// process.
std::atomic<std::uint64_t> g_nextId{1};

std::u16string u16(const std::string& text) { return text::toUtf16(text); }

std::u16string number(std::uint64_t value) { return u16(std::to_string(value)); }

// Joins raw names with single spaces, or gives "none" for an empty list.
std::u16string hostList(const std::vector<HostName>& hosts)
{
    if (hosts.empty())
        return u"none";
    std::u16string out;
    for (const HostName& host : hosts)
        out += (out.empty() ? u"" : u" ") + host.rawName();
    return out;
}

void describeRoutes(std::u16string& out, const char16_t* label, const std::vector<VpnRoute>& routes)
{
    out += label;
    out += u":";
    if (routes.empty())
        out += u" none";
    for (const VpnRoute& route : routes)
        out += u" " + route.Address.rawName() + u"/" + number(route.PrefixSize);
    out += u"\n";
}

const char16_t* yesNo(bool value) { return value ? u"yes" : u"no"; }

std::u16string credentialDetail(VpnCredentialType type, bool isRetry, bool isSingleSignOn,
                                const CertificatePtr& certificate)
{
    // Yields text like "<type name> retry=no sso=yes certificate=<subject>", with "none" when no
    // certificate is given.
    std::u16string detail(toName(type));
    detail += u" retry=";
    detail += yesNo(isRetry);
    detail += u" sso=";
    detail += yesNo(isSingleSignOn);
    detail += u" certificate=";
    detail += certificate ? certificate->Subject : u"none";
    return detail;
}

} // namespace

// Zero asks for the next automatic id; any other value is used as given.
RecordingVpnChannel::RecordingVpnChannel(std::uint64_t id)
    : m_id(id != 0 ? id : g_nextId.fetch_add(1))
{
}

RecordingVpnChannel::~RecordingVpnChannel() = default;

const char16_t* RecordingVpnChannel::nameOf(Operation operation) noexcept
{
    switch (operation) {
    case Operation::Id:
        return u"Id";
    case Operation::PlugInContext:
        return u"PlugInContext";
    case Operation::SetPlugInContext:
        return u"SetPlugInContext";
    case Operation::Configuration:
        return u"Configuration";
    case Operation::AssociateTransport:
        return u"AssociateTransport";
    case Operation::Start:
        return u"Start";
    case Operation::Stop:
        return u"Stop";
    case Operation::RequestCredentials:
        return u"RequestCredentials";
    case Operation::RequestVpnPacketBuffer:
        return u"RequestVpnPacketBuffer";
    case Operation::LogDiagnosticMessage:
        return u"LogDiagnosticMessage";
    case Operation::SetErrorMessage:
        return u"SetErrorMessage";
    }
    // Reached only for a value outside the listed enumerators.
    return u"?";
}

// Callers must hold m_mutex, since this reads and changes m_failures and m_calls.
void RecordingVpnChannel::enter(Operation operation, std::u16string detail) const
{
    HResult failure = 0;
    auto it = m_failures.find(operation);
    // Failures queued for an operation are spent one per call, oldest first; an empty queue leaves
    // failure at 0, meaning success.
    if (it != m_failures.end() && !it->second.empty()) {
        failure = it->second.front();
        it->second.pop_front();
        // Keeps m_bufferFailures equal to the number of queued buffer failures, which
        // RequestVpnPacketBuffer reads without the lock.
        if (operation == Operation::RequestVpnPacketBuffer)
            m_bufferFailures.fetch_sub(1, std::memory_order_release);
    }
    // Getters and buffer requests can still be failed, but they are left out of the call list.
    const bool listed = operation != Operation::Id && operation != Operation::PlugInContext
                        && operation != Operation::Configuration && operation != Operation::RequestVpnPacketBuffer;
    // A failed call is listed too, with its code, before the exception leaves.
    if (listed)
        m_calls.push_back(Call{operation, std::move(detail), failure});
    if (failure != 0)
        throw PlatformException(failure, std::u16string(nameOf(operation)) + u" failed");
}

std::uint64_t RecordingVpnChannel::Id() const
{
    std::lock_guard lock(m_mutex);
    enter(Operation::Id, {});
    return m_id;
}

std::shared_ptr<VpnPlugInContext> RecordingVpnChannel::PlugInContext() const
{
    std::lock_guard lock(m_mutex);
    enter(Operation::PlugInContext, {});
    return m_context;
}

void RecordingVpnChannel::SetPlugInContext(std::shared_ptr<VpnPlugInContext> context)
{
    std::lock_guard lock(m_mutex);
    enter(Operation::SetPlugInContext, context ? u"object" : u"null");
    m_context = std::move(context);
}

std::optional<VpnChannelConfiguration> RecordingVpnChannel::Configuration() const
{
    std::lock_guard lock(m_mutex);
    enter(Operation::Configuration, {});
    return m_configuration;
}

void RecordingVpnChannel::AssociateTransport(std::shared_ptr<StreamSocket> mainOuterTunnelTransport,
                                             std::shared_ptr<StreamSocket> optionalOuterTunnelTransport)
{
    std::lock_guard lock(m_mutex);
    std::u16string detail = u"main=";
    detail += mainOuterTunnelTransport ? u"socket" : u"none";
    detail += u" optional=";
    detail += optionalOuterTunnelTransport ? u"socket" : u"none";
    enter(Operation::AssociateTransport, std::move(detail));
    m_associations.push_back({std::move(mainOuterTunnelTransport), std::move(optionalOuterTunnelTransport)});
}

void RecordingVpnChannel::Start(const VpnStartArguments& arguments)
{
    // Formatting reads only the arguments, so it is done before locking.
    std::u16string description = describe(arguments);
    std::lock_guard lock(m_mutex);
    enter(Operation::Start, std::move(description));
    m_starts.push_back(arguments);
}

void RecordingVpnChannel::Stop()
{
    std::lock_guard lock(m_mutex);
    enter(Operation::Stop, {});
    ++m_stops;
}

VpnPickedCredential RecordingVpnChannel::RequestCredentials(VpnCredentialType type, bool isRetry,
                                                            bool isSingleSignOn, CertificatePtr certificate)
{
    std::lock_guard lock(m_mutex);
    // The request is listed and stored before an answer is looked for, so a call with nothing
    // scripted is still recorded.
    enter(Operation::RequestCredentials, credentialDetail(type, isRetry, isSingleSignOn, certificate));
    m_credentialRequests.push_back({type, isRetry, isSingleSignOn, certificate});
    // Each call spends one scripted answer, in the order they were scripted; with none left it
    // fails with E_FAIL_HR.
    if (m_answers.empty())
        throw PlatformException(E_FAIL_HR, u"RecordingVpnChannel: no credential answer scripted");
    CredentialAnswer answer = std::move(m_answers.front());
    m_answers.pop_front();
    // A CancelPrompt throws HR_CANCELLED and a FailPrompt throws its own code and message; any
    // other answer is the credential returned.
    if (std::holds_alternative<CancelPrompt>(answer))
        throw PlatformException(HR_CANCELLED, u"The operation was canceled by the user.");
    if (const auto* failure = std::get_if<FailPrompt>(&answer))
        throw PlatformException(failure->code, failure->message);
    return std::get<VpnPickedCredential>(std::move(answer));
}

VpnPacketBufferPtr RecordingVpnChannel::RequestVpnPacketBuffer(VpnDataPathType type)
{
    const int direction = type == VpnDataPathType::Receive ? 1 : 0;
    // The lock-free count skips the mutex when no failure is queued. If another thread spends the
    // last failure first, enter finds an empty queue and the buffer is handed out.
    if (m_bufferFailures.load(std::memory_order_acquire) != 0) {
        std::lock_guard lock(m_mutex);
        enter(Operation::RequestVpnPacketBuffer, {});
    }
    // A failed request throws before this point, so packetBufferRequests does not count it.
    return m_pools[direction].take();
}

void RecordingVpnChannel::LogDiagnosticMessage(std::u16string_view text)
{
    std::lock_guard lock(m_mutex);
    // A failure set by failDiagnosticsWith applies to every call until cleared, takes precedence
    // over any failNext queue, and leaves the text out of diagnostics.
    if (m_diagnosticFailure) {
        m_calls.push_back(Call{Operation::LogDiagnosticMessage, std::u16string(text), *m_diagnosticFailure});
        throw PlatformException(*m_diagnosticFailure, u"LogDiagnosticMessage failed");
    }
    enter(Operation::LogDiagnosticMessage, std::u16string(text));
    m_diagnostics.emplace_back(text);
}

void RecordingVpnChannel::SetErrorMessage(std::u16string_view text)
{
    std::lock_guard lock(m_mutex);
    enter(Operation::SetErrorMessage, std::u16string(text));
    m_errorMessages.emplace_back(text);
}

void RecordingVpnChannel::setConfiguration(std::optional<VpnChannelConfiguration> configuration)
{
    std::lock_guard lock(m_mutex);
    m_configuration = std::move(configuration);
}

void RecordingVpnChannel::setPacketBufferCapacity(std::size_t capacity)
{
    setPacketBufferCapacity(VpnDataPathType::Send, capacity);
    setPacketBufferCapacity(VpnDataPathType::Receive, capacity);
}

// Setting the same capacity again keeps the pool's waiting buffers; a new capacity frees them, and
// buffers still held are freed when dropped.
void RecordingVpnChannel::setPacketBufferCapacity(VpnDataPathType type, std::size_t capacity)
{
    const int direction = type == VpnDataPathType::Receive ? 1 : 0;
    m_pools[direction].setCapacity(capacity);
}

void RecordingVpnChannel::scriptCredentialAnswer(CredentialAnswer answer)
{
    std::lock_guard lock(m_mutex);
    m_answers.push_back(std::move(answer));
}

VpnPickedCredential RecordingVpnChannel::passwordAnswer(std::u16string userName, std::u16string password)
{
    VpnPickedCredential picked;
    // Only the passkey field is set; certificateAnswer sets only the certificate field.
    picked.PasskeyCredential = PasswordCredential{std::move(userName), SecretText(std::move(password))};
    return picked;
}

VpnPickedCredential RecordingVpnChannel::certificateAnswer(CertificatePtr certificate)
{
    VpnPickedCredential picked;
    picked.CertificateCredential = std::move(certificate);
    return picked;
}

std::size_t RecordingVpnChannel::pendingCredentialAnswers() const
{
    std::lock_guard lock(m_mutex);
    return m_answers.size();
}

void RecordingVpnChannel::failNext(Operation operation, HResult code, std::size_t times)
{
    std::lock_guard lock(m_mutex);
    auto& queue = m_failures[operation];
    // Appends times copies behind any failures already queued; zero queues nothing.
    queue.insert(queue.end(), times, code);
    if (operation == Operation::RequestVpnPacketBuffer)
        m_bufferFailures.fetch_add(times, std::memory_order_release);
}

// Passing nullopt clears the standing diagnostics failure.
void RecordingVpnChannel::failDiagnosticsWith(std::optional<HResult> code)
{
    std::lock_guard lock(m_mutex);
    m_diagnosticFailure = code;
}

std::vector<RecordingVpnChannel::Call> RecordingVpnChannel::calls() const
{
    std::lock_guard lock(m_mutex);
    return m_calls;
}

std::vector<RecordingVpnChannel::Operation> RecordingVpnChannel::operations() const
{
    std::lock_guard lock(m_mutex);
    std::vector<Operation> out;
    for (const Call& call : m_calls)
        out.push_back(call.operation);
    return out;
}

std::vector<std::u16string> RecordingVpnChannel::diagnostics() const
{
    std::lock_guard lock(m_mutex);
    return m_diagnostics;
}

std::vector<std::u16string> RecordingVpnChannel::errorMessages() const
{
    std::lock_guard lock(m_mutex);
    return m_errorMessages;
}

std::vector<VpnStartArguments> RecordingVpnChannel::starts() const
{
    std::lock_guard lock(m_mutex);
    return m_starts;
}

std::vector<RecordingVpnChannel::TransportAssociation> RecordingVpnChannel::associations() const
{
    std::lock_guard lock(m_mutex);
    return m_associations;
}

std::vector<RecordingVpnChannel::CredentialRequest> RecordingVpnChannel::credentialRequests() const
{
    std::lock_guard lock(m_mutex);
    return m_credentialRequests;
}

std::size_t RecordingVpnChannel::stopCount() const
{
    std::lock_guard lock(m_mutex);
    return m_stops;
}

// Counts every take on that direction's pool, under the pool's lock rather than m_mutex.
std::size_t RecordingVpnChannel::packetBufferRequests(VpnDataPathType type) const
{
    return m_pools[type == VpnDataPathType::Receive ? 1 : 0].taken();
}

// Writes one labelled line per field in a fixed order, so tests can compare whole descriptions.
std::u16string RecordingVpnChannel::describe(const VpnStartArguments& a)
{
    std::u16string out;
    out += u"ipv4-addresses: " + hostList(a.AssignedClientIpv4List) + u"\n";
    out += u"ipv6-addresses: " + hostList(a.AssignedClientIpv6List) + u"\n";
    out += u"interface-id: " + (a.InterfaceId ? *a.InterfaceId : std::u16string(u"none")) + u"\n";
    describeRoutes(out, u"ipv4-include", a.RouteAssignment.Ipv4InclusionRoutes);
    describeRoutes(out, u"ipv4-exclude", a.RouteAssignment.Ipv4ExclusionRoutes);
    describeRoutes(out, u"ipv6-include", a.RouteAssignment.Ipv6InclusionRoutes);
    describeRoutes(out, u"ipv6-exclude", a.RouteAssignment.Ipv6ExclusionRoutes);
    out += u"exclude-local-subnets: ";
    out += yesNo(a.RouteAssignment.ExcludeLocalSubnets);
    out += u"\n";
    // A missing assignment and an empty namespace list both print "namespaces: none"; the
    // proxy-auto-config line appears only when an assignment exists.
    if (!a.NamespaceAssignment) {
        out += u"namespaces: none\n";
    } else {
        const VpnNamespaceAssignment& ns = *a.NamespaceAssignment;
        if (ns.NamespaceList.empty())
            out += u"namespaces: none\n";
        for (const VpnNamespaceInfo& info : ns.NamespaceList)
            out += u"namespace: " + info.Namespace + u" dns=" + hostList(info.DnsServers)
                   + u" proxies=" + hostList(info.WebProxyServers) + u"\n";
        out += u"proxy-auto-config: " + (ns.ProxyAutoConfigUri ? *ns.ProxyAutoConfigUri : std::u16string(u"none"))
               + u"\n";
    }
    out += u"mtu: " + number(a.MtuSize) + u"\n";
    out += u"max-frame-size: " + number(a.MaxFrameSize) + u"\n";
    out += u"low-cost: ";
    out += yesNo(a.OptimizeForLowCostNetwork);
    out += u"\n";
    out += u"main-transport: ";
    out += a.MainOuterTunnelTransport ? u"socket" : u"none";
    out += u"\n";
    out += u"optional-transport: ";
    out += a.OptionalOuterTunnelTransport ? u"socket" : u"none";
    out += u"\n";
    return out;
}

} // namespace platform::fake
