/*
 * Provides a client byte stream over a non-blocking TCP socket built on OpenSSL, optionally
 * tunnelled through an HTTP proxy with CONNECT and optionally upgraded to TLS with a client
 * certificate from PEM files or a token. connect runs in order: name resolution on a detached
 * thread, connectOne for each address until one succeeds, proxyConnect, then handshake;
 * upgradeToSsl runs only the last step on a connection that already exists. Every blocking wait
 * polls the socket together with an eventfd that close() and the cancellation callback signal, so
 * any wait ends with an abort as soon as either happens. m_mutex guards the descriptor and the TLS
 * session and is never held while waiting, and m_writeMutex keeps whole writes from interleaving.
 * TLS contexts are cached per configuration, and a custom BIO sends with MSG_NOSIGNAL and records
 * the errno and end of stream that error messages use.
 */
#include "LinuxStreamSocket.h"

#include "GatewayNames.h"

#include "PlatformErrors.h"
#include "TokenCertificateStore.h"
#include "TrustStore.h"

#include "platform/ErrorCodes.h"
#include "platform/TextUtf.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace platform {

namespace {

using text::toUtf16;
using text::toUtf8;

[[noreturn]] void fail(HResult code, const std::string& message)
{
    throw PlatformException(code, toUtf16(message));
}

// A failed socket call, with the caller's words before the reason.
[[noreturn]] void failSocket(int e, HResult fallback, const std::string& before, const std::string& after = {})
{
    // socketFailure supplies both the code and the reason text from the errno, with the fallback
    // code passed along, and the caller's words go around that text.
    const FailureReason reason = socketFailure(e, fallback);
    fail(reason.code, before + reason.text + after);
}

// A code of 0 means the error queue was empty, and the reason is then "unknown error".
struct SslError {
    unsigned long code = 0;
    std::string reason;
};

// Takes the queued errors. The first is the root cause; later ones only wrap it.
SslError takeSslError()
{
    SslError error;
    // ERR_get_error removes the earliest queued error, so the root cause is what gets reported.
    error.code = ERR_get_error();
    if (error.code != 0) {
        const char* reason = ERR_reason_error_string(error.code);
        error.reason = reason ? reason : "error " + std::to_string(ERR_GET_REASON(error.code));
    }
    // The errors that wrap the root cause are dropped, so a later SSL call starts with an empty
    // queue.
    ERR_clear_error();
    if (error.reason.empty())
        error.reason = "unknown error";
    return error;
}

std::string openSslReason() { return takeSslError().reason; }

// The alerts a server sends when it needs a client certificate or will not accept the one it got.
bool isClientCertificateAlert(unsigned long code)
{
    // Alerts from other OpenSSL libraries never count as a certificate refusal. A matching alert
    // alone does not prove one either: clientCertificateRefusalLocked also requires that the
    // server asked for a certificate.
    if (ERR_GET_LIB(code) != ERR_LIB_SSL)
        return false;
    switch (ERR_GET_REASON(code)) {
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED: return true;
    default: return false;
    }
}

bool isIpLiteral(const std::string& host)
{
    // The buffer is sized for an IPv6 address, which also holds an IPv4 one; its contents are not
    // used.
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

// Owns a descriptor and closes it when the guard leaves scope unless release() handed it on.
// connectOne relies on this so every early return and every exception closes the half-made socket.
class FdGuard {
public:
    explicit FdGuard(int fd) : m_fd(fd) {}
    ~FdGuard()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }

private:
    int m_fd;
};

// ---- a socket BIO that never raises SIGPIPE ------------------------------------------------------

struct BioState {
    // The socket this BIO sends on and receives from. The BIO owns this state, and bioDestroy
    // deletes it.
    int fd;
    // Set once recv returns 0; handshake uses it to report a server that closed the connection.
    bool eof = false;
    // errno of the last failed send or recv, reset to 0 at end of stream. It explains
    // SSL_ERROR_SYSCALL results, which carry no errno of their own.
    int lastErrno = 0;
};

BioState* bioState(BIO* bio) { return static_cast<BioState*>(BIO_get_data(bio)); }

bool isTransient(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

int bioWrite(BIO* bio, const char* data, std::size_t length, std::size_t* written)
{
    BioState* state = bioState(bio);
    // Retry flags left over from an earlier call would make a fatal error look retryable, so they
    // are cleared first.
    BIO_clear_retry_flags(bio);
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE. Only
    // EAGAIN, EWOULDBLOCK and EINTR set the retry flag, and SSL reports those as WANT_WRITE; any
    // other errno leaves the flags clear, so SSL reports a syscall error.
    const ssize_t n = ::send(state->fd, data, length, MSG_NOSIGNAL);
    if (n >= 0) {
        *written = static_cast<std::size_t>(n);
        return 1;
    }
    state->lastErrno = errno;
    if (isTransient(state->lastErrno))
        BIO_set_retry_write(bio);
    return 0;
}

int bioRead(BIO* bio, char* data, std::size_t length, std::size_t* readBytes)
{
    BioState* state = bioState(bio);
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(state->fd, data, length, 0);
    if (n > 0) {
        *readBytes = static_cast<std::size_t>(n);
        return 1;
    }
    // End of stream returns 0 with no retry flag, so OpenSSL treats it as the peer closing the
    // connection. SSL_OP_IGNORE_UNEXPECTED_EOF turns that into an ordinary end of stream.
    if (n == 0) {
        state->eof = true;
        state->lastErrno = 0;
        return 0;
    }
    state->lastErrno = errno;
    if (isTransient(state->lastErrno))
        BIO_set_retry_read(bio);
    return 0;
}

// Only flush and end-of-stream queries are answered. send keeps no buffer of its own, so a flush
// always succeeds, and every other control returns 0, which means unsupported.
long bioCtrl(BIO* bio, int command, long, void*)
{
    switch (command) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_EOF: return bioState(bio)->eof ? 1 : 0;
    default: return 0;
    }
}

int bioCreate(BIO* bio)
{
    // The state is attached later by handshake, once the descriptor is known; init is set so
    // OpenSSL treats the BIO as ready.
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 1);
    return 1;
}

int bioDestroy(BIO* bio)
{
    // Runs when SSL_free releases the BIO, so the BioState lives exactly as long as the session.
    delete bioState(bio);
    BIO_set_data(bio, nullptr);
    return 1;
}

BIO_METHOD* noSigPipeMethod()
{
    // Built once, with thread-safe static initialisation. If any setter fails the cached result is
    // null, and handshake then fails to create a session.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "nosigpipe socket");
        if (m == nullptr || !BIO_meth_set_write_ex(m, bioWrite) || !BIO_meth_set_read_ex(m, bioRead)
            || !BIO_meth_set_ctrl(m, bioCtrl) || !BIO_meth_set_create(m, bioCreate)
            || !BIO_meth_set_destroy(m, bioDestroy))
            return static_cast<BIO_METHOD*>(nullptr);
        return m;
    }();
    return method;
}

// ---- client certificate --------------------------------------------------------------------------

[[noreturn]] void failCredentials(const std::string& message)
{
    throw PlatformException(SEC_E_NO_CREDENTIALS_HR, toUtf16("client certificate: " + message));
}

// A certificate or key file is a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxCredentialFileBytes = 1024 * 1024;

std::string readCredentialFile(const std::string& path, const std::string& what)
{
    if (path.empty())
        failCredentials("no " + what + " file given");
    // The "e" mode flag is the glibc extension for close-on-exec, so a child process does not
    // inherit the descriptor.
    FILE* f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr)
        failCredentials("cannot open the " + what + " file " + path + ": " + systemErrorText(errno));
    std::string data;
    char chunk[4096];
    std::size_t n = 0;
    // Reading stops once the data passes the limit, so at most one extra chunk is read. For a 2
    // MiB file, 256 chunks reach exactly 1,048,576 bytes, the 257th brings the total to 1,052,672,
    // the loop ends, and the size check below rejects the file.
    while (data.size() <= kMaxCredentialFileBytes && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        data.append(chunk, n);
    // errno is saved before fclose can overwrite it.
    const int e = errno;
    const bool broken = std::ferror(f) != 0;
    std::fclose(f);
    if (broken)
        failCredentials("cannot read the " + what + " file " + path + ": " + systemErrorText(e));
    if (data.size() > kMaxCredentialFileBytes)
        failCredentials("the " + what + " file " + path + " is too large to be one");
    return data;
}

// Certificates are never encrypted; a prompt must not happen for them either.
int refusePassphrase(char*, int, int, void*) { return -1; }

// Holds a reference to the caller's passphrase, so it must not outlive it. asked records whether
// OpenSSL needed a passphrase, which tells an encrypted key apart from a missing or malformed one.
struct PassphraseRequest {
    const std::string& passphrase;
    bool asked = false;
};

int givePassphrase(char* buffer, int size, int, void* userData)
{
    auto* request = static_cast<PassphraseRequest*>(userData);
    request->asked = true;
    const std::string& passphrase = request->passphrase;
    // An empty passphrase, or one longer than OpenSSL's buffer, fails decryption rather than being
    // sent truncated. The length is returned, so no terminating NUL is written.
    if (passphrase.empty() || passphrase.size() > static_cast<std::size_t>(size))
        return -1;
    std::memcpy(buffer, passphrase.data(), passphrase.size());
    return static_cast<int>(passphrase.size());
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BioPtr memoryBio(const std::string& data)
{
    // The memory BIO reads the string in place, so the string must outlive it; in
    // loadClientIdentity each string is declared before its BIO for that reason.
    BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
    if (!bio)
        failCredentials("out of memory: " + openSslReason());
    return bio;
}

bool isEndOfPem(unsigned long code)
{
    // After at least one certificate has been read, a missing PEM start line only means the file
    // has no more blocks.
    return ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
}

std::string subjectOf(X509* certificate)
{
    BioPtr out(BIO_new(BIO_s_mem()), BIO_free);
    if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(certificate), 0, XN_FLAG_RFC2253) < 0) {
        // Errors from the failed print are cleared so they do not show up as the reason for a
        // later failure.
        ERR_clear_error();
        return "(unprintable subject)";
    }
    char* text = nullptr;
    const long length = BIO_get_mem_data(out.get(), &text);
    // The pointer refers to the BIO's own buffer, so the text is copied before the BIO is freed.
    return std::string(text, static_cast<std::size_t>(length));
}

} // namespace

// Holds one reference to each OpenSSL object and frees them together. The OpenSSL free functions
// accept null, so a partly loaded identity is freed safely when loading throws. Copying is
// disabled because two copies would free the same objects twice.
struct LinuxStreamSocket::ClientIdentity {
    X509* certificate = nullptr;
    STACK_OF(X509)* chain = nullptr; // the certificates after the leaf; null when none
    EVP_PKEY* key = nullptr;
    std::string subject; // for messages

    ClientIdentity() = default;
    ClientIdentity(const ClientIdentity&) = delete;
    ClientIdentity& operator=(const ClientIdentity&) = delete;
    ~ClientIdentity()
    {
        X509_free(certificate);
        sk_X509_pop_free(chain, X509_free);
        EVP_PKEY_free(key);
    }
};

std::shared_ptr<const LinuxStreamSocket::ClientIdentity>
LinuxStreamSocket::loadClientIdentity(const ClientCertificate& given)
{
    auto identity = std::make_shared<ClientIdentity>();
    // Clearing the queue first means openSslReason reports only errors from this load.
    ERR_clear_error();

    // A token reference in the key field selects the token path, and the certificate field is then
    // passed to openTokenKey unchanged.
    if (isTokenReference(given.keyFile)) {
        // The key stays on the token: the handshake's signature is made there.
        std::shared_ptr<const TokenKey> token;
        try {
            token = openTokenKey(given.certFile, given.keyFile);
        } catch (const PlatformException& e) {
            // Token errors are rethrown with the no-credentials code and the client-certificate
            // prefix, like file errors.
            failCredentials(text::toUtf8(e.message()));
        }
        // The identity takes references of its own, so its destructor's frees balance them and it
        // stays valid after the token object is released.
        if (X509_up_ref(token->certificate) != 1)
            failCredentials("out of memory: " + openSslReason());
        identity->certificate = token->certificate;
        if (EVP_PKEY_up_ref(token->key) != 1)
            failCredentials("out of memory: " + openSslReason());
        identity->key = token->key;
        identity->subject = subjectOf(identity->certificate);
        return identity;
    }

    const std::string& certFile = given.certFile;
    {
        const std::string pem = readCredentialFile(certFile, "certificate");
        const BioPtr in = memoryBio(pem);
        // The first PEM certificate is the leaf that is sent to the server; any that follow form
        // the chain.
        identity->certificate = PEM_read_bio_X509(in.get(), nullptr, refusePassphrase, nullptr);
        if (identity->certificate == nullptr)
            failCredentials("no PEM certificate in " + certFile + ": " + openSslReason());
        for (;;) {
            X509* next = PEM_read_bio_X509(in.get(), nullptr, refusePassphrase, nullptr);
            if (next == nullptr) {
                const SslError error = takeSslError();
                if (isEndOfPem(error.code))
                    break;
                failCredentials("unreadable chain certificate in " + certFile + ": " + error.reason);
            }
            // The stack is created only for a second certificate, so chain stays null when the
            // file holds only the leaf.
            if (identity->chain == nullptr)
                identity->chain = sk_X509_new_null();
            // A certificate that was not pushed is not owned by the stack, so it is freed here
            // before throwing.
            if (identity->chain == nullptr || sk_X509_push(identity->chain, next) == 0) {
                X509_free(next);
                failCredentials("out of memory: " + openSslReason());
            }
        }
        identity->subject = subjectOf(identity->certificate);
    }

    // An empty key field reads the key from the certificate file, for a single PEM file that holds
    // both.
    const std::string& keyFile = given.keyFile.empty() ? certFile : given.keyFile;
    {
        std::string pem = readCredentialFile(keyFile, "private key");
        const BioPtr in = memoryBio(pem);
        PassphraseRequest request{given.keyPassword};
        identity->key = PEM_read_bio_PrivateKey(in.get(), nullptr, givePassphrase, &request);
        // The copy of the key text is wiped as soon as it has been parsed, whether or not parsing
        // succeeded; pem is non-const for this.
        OPENSSL_cleanse(pem.data(), pem.size());
        if (identity->key == nullptr) {
            const std::string reason = openSslReason();
            // Three causes are told apart: a passphrase was asked for but none was given; one was
            // given but did not decrypt the key; or no passphrase was asked for, so no usable key
            // block was found.
            if (request.asked && given.keyPassword.empty())
                failCredentials("the private key in " + keyFile
                                + " is encrypted and no passphrase was given (there is no passphrase prompt)");
            if (request.asked)
                failCredentials("cannot decrypt the private key in " + keyFile
                                + " with the passphrase given: " + reason);
            failCredentials("no PEM private key in " + keyFile + ": " + reason);
        }
    }
    // Confirms that the private key matches the certificate's public key, which catches a key and
    // a certificate from different files that do not belong together.
    if (X509_check_private_key(identity->certificate, identity->key) != 1) {
        ERR_clear_error();
        failCredentials("the private key in " + keyFile + " does not belong to the certificate in " + certFile);
    }
    return identity;
}

// ---- deadlines ------------------------------------------------------------------------------------

class LinuxStreamSocket::Deadline {
public:
    // The end is fixed when the deadline is made, so one deadline shared by several waits limits
    // their total. With kInfinite the end point is never read.
    explicit Deadline(std::uint32_t timeoutMs)
        : m_infinite(timeoutMs == kInfinite),
          m_end(std::chrono::steady_clock::now() + std::chrono::milliseconds(m_infinite ? 0 : timeoutMs))
    {
    }

    // Milliseconds for poll: -1 without limit, rounded up so a wait never ends early.
    int remainingMs() const
    {
        if (m_infinite)
            return -1;
        const auto left = m_end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero())
            return 0;
        // Rounding up means poll never returns before the deadline: 1.2 ms left becomes 2. The
        // value is clamped to INT_MAX because poll takes an int.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }

private:
    bool m_infinite;
    std::chrono::steady_clock::time_point m_end;
};

// ---- the socket -----------------------------------------------------------------------------------

LinuxStreamSocket::LinuxStreamSocket(StreamSocketOptions options, AddressResolver resolver)
    : LinuxStreamSocket(std::move(options),
                        resolver ? std::make_shared<GatewayNames>(std::move(resolver)) : GatewayNames::processWide())
{
}

// A null name resolver falls back to the process-wide one. The eventfd only ever serves as a
// wake-up signal, and it is non-blocking so a write to it never stalls.
LinuxStreamSocket::LinuxStreamSocket(StreamSocketOptions options, std::shared_ptr<GatewayNames> names)
    : m_options(std::move(options)), m_names(names ? std::move(names) : GatewayNames::processWide())
{
    m_wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wakeFd < 0)
        fail(E_FAIL_HR, "cannot create the socket's wake-up event: " + systemErrorText(errno));
}

LinuxStreamSocket::~LinuxStreamSocket()
{
    // Unregistering first means no callback can write to m_wakeFd after it is closed. close() only
    // shuts the socket down, so the descriptor itself is closed here.
    setCancellation(nullptr); // no wake-up may run once the event below is gone
    close();
    if (m_fd >= 0)
        ::close(m_fd);
    ::close(m_wakeFd);
}

std::shared_ptr<StreamSocket> makeLinuxStreamSocket(StreamSocketOptions options, AddressResolver resolver)
{
    return std::make_shared<LinuxStreamSocket>(std::move(options), std::move(resolver));
}

std::shared_ptr<StreamSocket> makeLinuxStreamSocket(StreamSocketOptions options, std::shared_ptr<GatewayNames> names)
{
    return std::make_shared<LinuxStreamSocket>(std::move(options), std::move(names));
}

void LinuxStreamSocket::setCancellation(CancellationPtr cancellation)
{
    Cancellation::Registration registration;
    if (cancellation)
        registration = cancellation->onCancel([this] {
            m_cancelled.store(true);
            signalWake();
        });
    Cancellation::Registration previousRegistration;
    CancellationPtr previous;
    {
        // The swap runs under m_cancelMutex, and the old registration and cancellation are moved
        // out so they are released only after the lock is dropped.
        std::lock_guard lock(m_cancelMutex);
        previousRegistration = std::move(m_cancelRegistration);
        previous = std::move(m_cancellation);
        m_cancelRegistration = std::move(registration);
        m_cancellation = std::move(cancellation);
    }
    previousRegistration.reset(); // while previous still holds what it registered with
}

void LinuxStreamSocket::signalWake() noexcept
{
    const std::uint64_t one = 1;
    // The counter stays non-zero: every present and future poll on it sees it readable.
    [[maybe_unused]] const ssize_t ignored = ::write(m_wakeFd, &one, sizeof one);
}

void LinuxStreamSocket::failStopped(const std::string& operation)
{
    // When the socket was both closed and cancelled, the close is what the message reports.
    if (m_closed.load())
        fail(HR_OPERATION_ABORTED, operation + ": the socket was closed");
    fail(HR_OPERATION_ABORTED, operation + ": the connect attempt was cancelled");
}

// Returns Ready when the descriptor reports any event, errors and hang-ups included, and TimedOut
// when the deadline passes. It throws when the socket is closed or cancelled, whether before the
// wait or during it. After EINTR the loop asks the deadline again, so an interrupted poll does not
// lengthen the wait, and with an infinite deadline TimedOut never happens.
LinuxStreamSocket::Wait LinuxStreamSocket::waitFor(int fd, short events, const Deadline& deadline)
{
    pollfd fds[2] = {{fd, events, 0}, {m_wakeFd, POLLIN, 0}};
    for (;;) {
        if (m_closed.load() || m_cancelled.load())
            failStopped("wait");
        const int n = ::poll(fds, 2, deadline.remainingMs());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail(E_FAIL_HR, "poll failed: " + systemErrorText(errno));
        }
        if (fds[1].revents != 0)
            failStopped("wait");
        if (n == 0)
            return Wait::TimedOut;
        if (fds[0].revents != 0)
            return Wait::Ready;
    }
}

// The caller must hold m_mutex. A stopped socket reports the abort before the not-connected error,
// so close() during connect reads as an abort.
int LinuxStreamSocket::liveFdLocked(const char* operation)
{
    if (m_closed.load() || m_cancelled.load())
        failStopped(operation);
    if (m_fd < 0)
        fail(E_ILLEGAL_METHOD_CALL_HR, std::string(operation) + ": the socket is not connected");
    return m_fd;
}

void LinuxStreamSocket::connect(const HostName& host, const std::u16string& service, SocketProtectionLevel level)
{
    const std::string hostText = toUtf8(host.rawName());
    const std::string port = toUtf8(service);
    {
        // The started flag is set before any work, so a later call fails even after this one has
        // failed.
        std::lock_guard lock(m_mutex);
        if (m_closed.load() || m_cancelled.load())
            failStopped("connect");
        if (m_connectStarted)
            fail(E_ILLEGAL_METHOD_CALL_HR, "connect: the socket is already connected");
        m_connectStarted = true;
        m_host = hostText;
    }
    if (hostText.empty())
        fail(HR_HOST_NOT_FOUND, hostNotFound().text + ": the host name is empty");
    if (port.empty())
        fail(E_INVALIDARG_HR, "connect to " + hostText + ": the port is empty");

    // Where the TCP connection goes: the proxy, the configured address, or the host itself. The
    // host stays the name TLS checks.
    const bool viaProxy = m_options.proxy.enabled();
    // For example, with the proxy enabled the dial goes to the proxy's host and port; without it,
    // to connectAddress when that is set, else to the host itself. The CONNECT target, SNI and the
    // certificate check always use hostText.
    const std::string dialHost =
        viaProxy ? m_options.proxy.host : (m_options.connectAddress.empty() ? hostText : m_options.connectAddress);
    const std::string dialPort = viaProxy ? std::to_string(m_options.proxy.port) : port;
    const ResolvedName resolved = resolve(dialHost);
    const std::vector<std::string>& addresses = resolved.addresses;
    std::string failures;
    HResult code = HR_LOCATION_UNREACHABLE;
    int fd = -1;
    // Addresses are tried in order and the first success wins. Failures collect as "address:
    // reason; address: reason", and code keeps the value from the last failed attempt. With no
    // addresses at all, fd stays -1 and the connect fails with HR_LOCATION_UNREACHABLE and an
    // empty list.
    for (const std::string& address : addresses) {
        std::string failure;
        fd = connectOne(address, dialPort, failure, code);
        if (fd >= 0)
            break;
        failures += (failures.empty() ? "" : "; ") + address + ": " + failure;
    }
    if (fd < 0)
        fail(code, "connect to " + dialHost + " port " + dialPort + " failed: " + failures +
                       (resolved.remembered() ? " (addresses from an earlier lookup; this one failed: " +
                                                    resolved.lookupFailure + ")"
                                              : ""));
    {
        std::lock_guard lock(m_mutex);
        // close() may have run while connecting. The new descriptor was not yet stored, so close()
        // could not shut it down, and it is closed here instead.
        if (m_closed.load() || m_cancelled.load()) {
            ::close(fd);
            failStopped("connect");
        }
        m_fd = fd;
    }
    // The proxy tunnel comes first, so the TLS handshake runs end to end with the real host
    // through it.
    if (viaProxy)
        proxyConnect(fd, hostText, port);
    if (level != SocketProtectionLevel::PlainSocket)
        handshake(level, hostText);
}

namespace {

// One lookup, shared by the connecting thread and the thread that runs it: whichever lets go last
// frees it, so a connect that was cancelled need not wait for the resolver.
struct Lookup {
    std::mutex mutex;
    ResolvedName resolved;
    // The failure as a value, not an exception_ptr: the exception object must not be shared
    // between the resolver thread and the thread that throws it.
    std::optional<PlatformException> failure;
    int doneFd = -1; // eventfd, signalled when the lookup has ended

    Lookup() : doneFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~Lookup()
    {
        if (doneFd >= 0)
            ::close(doneFd);
    }
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;
};

} // namespace

ResolvedName LinuxStreamSocket::resolve(const std::string& host)
{
    // The lookup runs on a detached thread so that close or cancellation can return at once. The
    // thread holds its own shared_ptr to the Lookup and a copy of m_names, so both outlive a
    // socket that has already given up.
    auto lookup = std::make_shared<Lookup>();
    if (lookup->doneFd < 0)
        fail(E_FAIL_HR, "cannot create the resolver's event: " + systemErrorText(errno));
    try {
        // connectTimeoutMs bounds the lookup inside the resolver; the poll below has no limit of
        // its own.
        std::thread([lookup, names = m_names, host, limit = std::chrono::milliseconds(m_options.connectTimeoutMs)] {
            ResolvedName resolved;
            std::optional<PlatformException> failure;
            try {
                resolved = names->resolve(host, limit);
            } catch (const PlatformException& e) {
                failure.emplace(e);
            } catch (const std::exception& e) {
                failure.emplace(E_FAIL_HR, toUtf16("name resolution of " + host + " failed: " + e.what()));
            } catch (...) {
                failure.emplace(E_FAIL_HR, toUtf16("name resolution of " + host + " failed"));
            }
            {
                // The result is stored under the lock before doneFd is signalled, so the waiting
                // thread finds it complete.
                std::lock_guard lock(lookup->mutex);
                lookup->resolved = std::move(resolved);
                lookup->failure = failure;
            }
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t ignored = ::write(lookup->doneFd, &one, sizeof one);
        }).detach();
    } catch (const std::system_error& e) {
        fail(E_FAIL_HR, std::string("cannot start the name resolution: ") + e.what());
    }
    pollfd fds[2] = {{lookup->doneFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    for (;;) {
        if (m_closed.load() || m_cancelled.load())
            failStopped("name resolution of " + host);
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail(E_FAIL_HR, "poll failed: " + systemErrorText(errno));
        if (fds[1].revents != 0)
            failStopped("name resolution of " + host);
        if (fds[0].revents != 0)
            break;
    }
    std::lock_guard lock(lookup->mutex);
    // The stored failure is copied into a new exception, so nothing thrown here is shared with the
    // resolver thread.
    if (lookup->failure)
        throw PlatformException(*lookup->failure);
    return std::move(lookup->resolved);
}

// Asks the HTTP proxy on fd for a tunnel to host:port and reads its answer up to the blank line,
// no further, so that what follows belongs to the tunnel.
void LinuxStreamSocket::proxyConnect(int fd, const std::string& host, const std::string& port)
{
    // An IPv6 literal is bracketed: "2001:db8::1" with port 443 becomes "[2001:db8::1]:443".
    // Rejecting CR, LF, NUL and space stops the target from adding lines or fields to the request.
    const std::string target = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
    if (target.find_first_of(std::string_view("\r\n\0 ", 4)) != std::string::npos)
        fail(E_INVALIDARG_HR, "proxy: invalid target " + target);
    const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    // One deadline covers sending the request and reading the whole reply.
    const Deadline deadline(m_options.connectTimeoutMs);
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (waitFor(fd, POLLOUT, deadline) == Wait::TimedOut)
                fail(HR_TIMED_OUT, "proxy: timed out sending CONNECT");
        } else {
            failSocket(errno, HR_CONNECTION_RESET, "proxy: send failed: ");
        }
    }
    std::string reply;
    constexpr std::size_t kMaxReply = 8192;
    // Reading one byte at a time means nothing after the blank line is consumed; those bytes
    // belong to the tunnel, such as the server's first TLS record. The header is capped at 8192
    // bytes.
    while (reply.size() < 4 || reply.compare(reply.size() - 4, 4, "\r\n\r\n") != 0) {
        if (reply.size() >= kMaxReply)
            fail(HR_CONNECTION_ABORTED, "proxy: reply header too long");
        char c = 0;
        const ssize_t n = ::recv(fd, &c, 1, 0);
        if (n == 1) {
            reply.push_back(c);
        } else if (n == 0) {
            fail(HR_CONNECTION_ABORTED, "proxy: closed the connection before answering CONNECT");
        } else if (errno == EAGAIN || errno == EINTR) {
            if (waitFor(fd, POLLIN, deadline) == Wait::TimedOut)
                fail(HR_TIMED_OUT, "proxy: no answer to CONNECT");
        } else {
            failSocket(errno, HR_CONNECTION_RESET, "proxy: receive failed: ");
        }
    }
    // "HTTP/1.x 2xx ..."
    const std::size_t blank = reply.find(' ');
    // Only the first digit of the status code is checked. "HTTP/1.1 200 Connection established"
    // passes, while "HTTP/1.1 407 Proxy Authentication Required" fails, and the message quotes the
    // status line.
    if (blank == std::string::npos || blank + 1 >= reply.size() || reply[blank + 1] != '2')
        fail(HR_CONNECTION_REFUSED, "proxy refused the tunnel to " + target + ": " + reply.substr(0, reply.find('\r')));
}

int LinuxStreamSocket::connectOne(const std::string& address, const std::string& port, std::string& failure,
                                  HResult& code)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICHOST means no lookup happens here, since the address was already resolved; only
    // the first result is used.
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* ai = nullptr;
    const int rc = ::getaddrinfo(address.c_str(), port.c_str(), &hints, &ai);
    // A bad port would fail for every address, so it throws at once instead of moving on to the
    // next address.
    if (rc == EAI_SERVICE)
        fail(E_INVALIDARG_HR, "connect: unknown port or service \"" + port + "\"");
    if (rc != 0) {
        failure = ::gai_strerror(rc);
        code = HR_HOST_NOT_FOUND;
        return -1;
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(ai, ::freeaddrinfo);

    // A non-blocking socket lets the connect be bounded by the timeout and ended by close or
    // cancellation. An exception from waitFor leaves the guard to close the descriptor.
    FdGuard fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        const FailureReason reason = socketFailure(errno, HR_LOCATION_UNREACHABLE);
        code = reason.code;
        failure = reason.text;
        return -1;
    }
    // Marked before connecting: the mark decides the route of the very first packet.
    if (m_options.fwmark != 0 &&
        ::setsockopt(fd.get(), SOL_SOCKET, SO_MARK, &m_options.fwmark, sizeof m_options.fwmark) != 0) {
        const int error = errno;
        code = socketFailure(error, HR_LOCATION_UNREACHABLE).code;
        failure = std::string("cannot set the firewall mark (SO_MARK): ") + std::strerror(error);
        return -1;
    }
    int error = 0;
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            // Each address gets its own full connectTimeoutMs. Once the socket is writable,
            // SO_ERROR holds the result of the connect, and 0 means it succeeded.
            if (waitFor(fd.get(), POLLOUT, Deadline(m_options.connectTimeoutMs)) == Wait::TimedOut) {
                error = ETIMEDOUT;
            } else {
                socklen_t length = sizeof error;
                if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0)
                    error = errno;
            }
        }
    }
    if (error != 0) {
        const FailureReason reason = socketFailure(error, HR_LOCATION_UNREACHABLE);
        code = reason.code;
        failure = reason.text;
        return -1;
    }
    // Tunnelled traffic is latency-sensitive; the caller batches writes itself.
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Releasing the descriptor hands ownership to connect, which stores it in m_fd.
    return fd.release();
}

void LinuxStreamSocket::upgradeToSsl(SocketProtectionLevel level, const HostName& host)
{
    const std::string hostText = toUtf8(host.rawName());
    {
        std::lock_guard lock(m_mutex);
        // The host is stored under the lock so that later error messages name it.
        liveFdLocked("upgradeToSsl");
        m_host = hostText;
    }
    handshake(level, hostText);
}

namespace {

// Loading the system trust store costs tens of milliseconds, so one context per configuration is
// made once and shared: a configured SSL_CTX is safe to use from several threads. A changed CA file
// is read again only by a new process.
struct ContextCache {
    std::mutex lock;
    std::map<std::string, SSL_CTX*> contexts;
    ~ContextCache()
    {
        for (auto& entry : contexts)
            SSL_CTX_free(entry.second);
    }
};

// The key joins the level number, the verify mode and the CA file path, such as "<level>v:<path>",
// so each combination gets its own context. Each call returns a new reference that the caller
// frees; close() frees m_ctx. Contexts stay in the cache until the process ends.
SSL_CTX* sharedClientContext(SocketProtectionLevel level, bool verify, const std::string& caFile)
{
    static ContextCache cache;
    auto& contexts = cache.contexts;
    const std::string key = std::to_string(static_cast<int>(level)) + (verify ? "v:" : "n:") + caFile;
    std::lock_guard guard(cache.lock);
    if (auto it = contexts.find(key); it != contexts.end()) {
        SSL_CTX_up_ref(it->second);
        return it->second;
    }
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr)
        fail(SEC_E_INTERNAL_ERROR_HR, "TLS: cannot create a context: " + openSslReason());
    auto failWith = [ctx](HResult code, const std::string& message) {
        SSL_CTX_free(ctx);
        fail(code, message);
    };
    // Tls12 sets TLS 1.2 as the minimum and every other level sets TLS 1.1; a maximum of 0 allows
    // the highest version the library supports.
    SSL_CTX_set_min_proto_version(ctx, level == SocketProtectionLevel::Tls12 ? TLS1_2_VERSION : TLS1_1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, 0);
    // A TCP end without close notification is an end of stream: the tunnel's frames delimit
    // themselves, so a truncated stream cannot be misread as complete data.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    if (verify) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        std::string reason;
        X509_STORE* store = sharedTrustStore(caFile, reason);
        // The error code depends on whether an extra CA file was named, which makes a bad path an
        // invalid argument.
        if (store == nullptr)
            failWith(caFile.empty() ? SEC_E_INTERNAL_ERROR_HR : E_INVALIDARG_HR, "TLS: " + reason);
        SSL_CTX_set1_cert_store(ctx, store);
        // SSL_CTX_set1_cert_store takes its own reference, so the one from sharedTrustStore is
        // released.
        X509_STORE_free(store);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    contexts.emplace(key, ctx);
    // The cache keeps the reference from SSL_CTX_new, and the caller gets this extra one.
    SSL_CTX_up_ref(ctx);  // one reference stays with the cache
    return ctx;
}

} // namespace

void LinuxStreamSocket::handshake(SocketProtectionLevel level, const std::string& host)
{
    // Only Tls12 and Tls11 are accepted here; PlainSocket never reaches this point from connect.
    if (level != SocketProtectionLevel::Tls12 && level != SocketProtectionLevel::Tls11)
        fail(E_INVALIDARG_HR, "TLS: unsupported protection level " + std::to_string(static_cast<int>(level)));
    const bool verify = !m_options.tls.disableVerification;
    if (verify && host.empty())
        fail(E_INVALIDARG_HR, "TLS: a host name is needed to verify the server certificate");

    int fd = -1;
    {
        std::lock_guard lock(m_mutex);
        fd = liveFdLocked("TLS handshake");
        // A stored context means a handshake already began on this connection. The context is
        // stored at once, so close() frees it even when a step below throws.
        if (m_ctx != nullptr)
            fail(E_ILLEGAL_METHOD_CALL_HR, "TLS handshake: the connection already uses TLS");
        SSL_CTX* ctx = sharedClientContext(level, verify, m_options.tls.extraCaFile);
        m_ctx = ctx;

        SSL* ssl = SSL_new(ctx);
        BIO* bio = noSigPipeMethod() ? BIO_new(noSigPipeMethod()) : nullptr;
        if (ssl == nullptr || bio == nullptr) {
            SSL_free(ssl);
            BIO_free(bio);
            fail(SEC_E_INTERNAL_ERROR_HR, "TLS: cannot create a session: " + openSslReason());
        }
        // One BIO serves both reading and writing, and its BioState carries the descriptor.
        BIO_set_data(bio, new BioState{fd});
        SSL_set_bio(ssl, bio, bio);
        m_ssl = ssl;
        m_clientCertificateRequested = false;
        // The callback records whether the server asked for a certificate, which lets the later
        // failure code tell a refused certificate apart from any other alert.
        SSL_set_cert_cb(ssl, &LinuxStreamSocket::onCertificateRequest, this);
        if (const ClientIdentity* identity = m_clientIdentity.get()) {
            // Sent only when the server asks for a certificate.
            if (SSL_use_certificate(ssl, identity->certificate) != 1 || SSL_use_PrivateKey(ssl, identity->key) != 1
                || (identity->chain != nullptr && SSL_set1_chain(ssl, identity->chain) != 1))
                fail(SEC_E_NO_CREDENTIALS_HR,
                     "TLS: cannot use the client certificate " + identity->subject + ": " + openSslReason());
        }
        // Partial writes let SSL_write_ex report part of a buffer as written. Accepting a moving
        // buffer lets writeAll retry after WANT_WRITE with the same bytes from a new address.
        SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_set_connect_state(ssl);
        if (!host.empty()) {
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            bool ok = true;
            if (isIpLiteral(host)) {
                // No SNI for an address; the certificate must name the address itself.
                ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
            } else {
                // Wildcards must cover a whole label: "*.example.com" can match, but
                // "w*.example.com" cannot.
                X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
                ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
            }
            if (!ok)
                fail(E_INVALIDARG_HR, "TLS: invalid host name " + host + ": " + openSslReason());
        }
    }

    // One deadline covers all handshake rounds. Each round runs under m_mutex, and the wait
    // happens outside it, so close() can take the mutex and end the handshake.
    const Deadline deadline(m_options.handshakeTimeoutMs);
    for (;;) {
        short events = POLLIN;
        {
            std::lock_guard lock(m_mutex);
            liveFdLocked("TLS handshake");
            ERR_clear_error();
            const int rc = SSL_do_handshake(m_ssl);
            if (rc == 1)
                return;
            const int error = SSL_get_error(m_ssl, rc);
            if (error == SSL_ERROR_WANT_WRITE) {
                events = POLLOUT;
            } else if (error != SSL_ERROR_WANT_READ) {
                m_sslBroken = true;
                // The certificate result is checked first, so a rejected server certificate is
                // reported as that rather than as a generic TLS failure.
                const long verifyResult = verify ? SSL_get_verify_result(m_ssl) : X509_V_OK;
                if (verifyResult != X509_V_OK) {
                    ERR_clear_error();
                    const FailureReason reason = certificateFailure(verifyResult);
                    fail(reason.code, reason.text + " (host " + host + ")");
                }
                if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
                    const BioState* state = bioState(SSL_get_rbio(m_ssl));
                    // An errno of 0 or a recorded end of stream means the peer closed the
                    // connection; otherwise the saved errno explains the failure.
                    if (state->lastErrno == 0 || state->eof) {
                        ERR_clear_error();
                        fail(SEC_E_INTERNAL_ERROR_HR,
                             "TLS handshake failed: the server closed the connection (host " + host + ")");
                    }
                    ERR_clear_error();
                    failSocket(state->lastErrno, SEC_E_INTERNAL_ERROR_HR, "TLS handshake failed: ",
                               " (host " + host + ")");
                }
                const SslError failure = takeSslError();
                if (const std::string why = clientCertificateRefusalLocked(failure.code); !why.empty())
                    fail(HR_CLIENT_CERT_REQUIRED,
                         "TLS handshake failed: " + why + " (" + failure.reason + ", host " + host + ")");
                fail(SEC_E_INTERNAL_ERROR_HR, "TLS handshake failed: " + failure.reason + " (host " + host + ")");
            }
        }
        // Marking the session broken stops close() from trying a close notification on a handshake
        // that never finished.
        if (waitFor(fd, events, deadline) == Wait::TimedOut) {
            std::lock_guard lock(m_mutex);
            m_sslBroken = true;
            fail(HR_TIMED_OUT, "TLS handshake timed out (host " + host + ")");
        }
    }
}

// Called with m_mutex held. The session is marked broken, so close() skips SSL_shutdown.
void LinuxStreamSocket::throwSslFailure(int sslError, const char* operation)
{
    m_sslBroken = true;
    const std::string suffix = " (host " + m_host + ")";
    if (sslError == SSL_ERROR_SYSCALL) {
        const int e = bioState(SSL_get_rbio(m_ssl))->lastErrno;
        ERR_clear_error();
        // SSL_ERROR_SYSCALL with no saved errno means the stream ended without a TLS close
        // notification.
        if (e == 0)
            fail(HR_CONNECTION_RESET, std::string(operation) + " failed: the connection was lost" + suffix);
        failSocket(e, E_FAIL_HR, std::string(operation) + " failed: ", suffix);
    }
    const SslError failure = takeSslError();
    // With TLS 1.3 the server judges the client certificate after the client's handshake has
    // ended, so its refusal arrives with the first read.
    if (const std::string why = clientCertificateRefusalLocked(failure.code); !why.empty())
        fail(HR_CLIENT_CERT_REQUIRED, std::string(operation) + " failed: " + why + " (" + failure.reason + ", host "
                                          + m_host + ")");
    fail(SEC_E_INTERNAL_ERROR_HR, std::string(operation) + " failed: TLS error: " + failure.reason + suffix);
}

int LinuxStreamSocket::onCertificateRequest(ssl_st*, void* self)
{
    // Runs inside SSL_do_handshake, which is called with m_mutex held.
    static_cast<LinuxStreamSocket*>(self)->m_clientCertificateRequested = true;
    // Returning 1 lets the handshake go on with whatever certificate was set on the session, or
    // with none.
    return 1;
}

std::string LinuxStreamSocket::clientCertificateRefusalLocked(unsigned long sslError) const
{
    // Both must hold: the server asked for a certificate and the error is one of the certificate
    // alerts.
    if (!m_clientCertificateRequested || !isClientCertificateAlert(sslError))
        return {};
    if (!m_clientIdentity)
        return "the server requires a client certificate and none is set";
    return "the server refused the client certificate " + m_clientIdentity->subject;
}

void LinuxStreamSocket::setClientCertificate(const ClientCertificate& certificate)
{
    // The files are read and parsed before the lock is taken, so a slow load does not block other
    // calls on the socket.
    std::shared_ptr<const ClientIdentity> identity = loadClientIdentity(certificate);
    std::lock_guard lock(m_mutex);
    // A certificate set after the TLS session exists would never be sent, so the call fails
    // instead.
    if (m_ssl != nullptr)
        fail(E_ILLEGAL_METHOD_CALL_HR, "setClientCertificate: the connection already uses TLS");
    m_clientIdentity = std::move(identity);
}

int LinuxStreamSocket::nativeHandle()
{
    std::lock_guard lock(m_mutex);
    // -1 until connect has stored a descriptor.
    return m_fd;
}

bool LinuxStreamSocket::waitReadable(std::uint32_t timeoutMs)
{
    const Deadline deadline(timeoutMs);
    for (;;) {
        short events = POLLIN;
        int fd = -1;
        bool tls = false;
        {
            std::lock_guard lock(m_mutex);
            fd = liveFdLocked("waitReadable");
            // A recorded end of stream counts as readable, so the caller's next read returns 0 at
            // once.
            if (m_eof)
                return true;
            tls = m_ssl != nullptr;
            if (tls) {
                if (SSL_pending(m_ssl) > 0)
                    return true;
                // The descriptor can be readable with no application data (a partial record, a
                // session ticket): let TLS process what is there so "readable" means read won't block.
                ERR_clear_error();
                char byte;
                std::size_t got = 0;
                // Peeking one byte leaves application data in place for read. A result of 1 means
                // a read will not block.
                const int rc = SSL_peek_ex(m_ssl, &byte, 1, &got);
                if (rc == 1)
                    return true;
                const int error = SSL_get_error(m_ssl, rc);
                if (error == SSL_ERROR_ZERO_RETURN) {
                    m_eof = true;
                    return true;
                }
                if (error == SSL_ERROR_WANT_WRITE)
                    events = POLLOUT;
                else if (error != SSL_ERROR_WANT_READ)
                    throwSslFailure(error, "waitReadable");
            }
        }
        if (waitFor(fd, events, deadline) == Wait::TimedOut)
            return false;
        // Without TLS, the socket becoming readable is the answer. With TLS, the loop runs again
        // so the peek can tell whether a whole record has arrived.
        if (!tls)
            return true;
    }
}

std::size_t LinuxStreamSocket::read(void* buffer, std::size_t capacity)
{
    // An empty buffer is refused because a return of 0 means end of stream.
    if (capacity == 0)
        fail(E_INVALIDARG_HR, "read: the buffer is empty");
    // A read has no time limit; only data, end of stream, an error, close() or cancellation ends
    // it.
    const Deadline forever(kInfinite);
    for (;;) {
        short events = POLLIN;
        int fd = -1;
        {
            std::lock_guard lock(m_mutex);
            fd = liveFdLocked("read");
            if (m_eof)
                return 0;
            if (m_ssl == nullptr) {
                const ssize_t n = ::recv(fd, buffer, capacity, 0);
                if (n > 0)
                    return static_cast<std::size_t>(n);
                if (n == 0) {
                    m_eof = true;
                    return 0;
                }
                const int e = errno;
                if (e == EINTR)
                    continue;
                if (e != EAGAIN && e != EWOULDBLOCK)
                    failSocket(e, E_FAIL_HR, "read failed: ", " (host " + m_host + ")");
            } else {
                ERR_clear_error();
                std::size_t got = 0;
                const int rc = SSL_read_ex(m_ssl, buffer, capacity, &got);
                if (rc == 1)
                    return got;
                const int error = SSL_get_error(m_ssl, rc);
                if (error == SSL_ERROR_ZERO_RETURN) {
                    m_eof = true;
                    return 0;
                }
                if (error == SSL_ERROR_WANT_WRITE)
                    events = POLLOUT;
                else if (error != SSL_ERROR_WANT_READ)
                    throwSslFailure(error, "read");
            }
        }
        // With an infinite deadline the wait never times out, so its result is not needed; the
        // loop simply retries the read.
        waitFor(fd, events, forever);
    }
}

// Returns the number of bytes written, or 0 when the caller must first wait for waitEvents. The
// caller must hold m_mutex.
std::size_t LinuxStreamSocket::writeNowLocked(int fd, const void* data, std::size_t length, short& waitEvents)
{
    waitEvents = POLLOUT;
    if (m_ssl == nullptr) {
        for (;;) {
            const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
            if (n >= 0)
                return static_cast<std::size_t>(n);
            const int e = errno;
            if (e == EAGAIN || e == EWOULDBLOCK)
                return 0;
            if (e != EINTR)
                failSocket(e, E_FAIL_HR, "write failed: ", " (host " + m_host + ")");
        }
    }
    ERR_clear_error();
    std::size_t written = 0;
    const int rc = SSL_write_ex(m_ssl, data, length, &written);
    if (rc == 1)
        return written;
    const int error = SSL_get_error(m_ssl, rc);
    // TLS can need to read before it can write, and then the caller waits for POLLIN instead.
    if (error == SSL_ERROR_WANT_READ)
        waitEvents = POLLIN;
    else if (error != SSL_ERROR_WANT_WRITE)
        throwSslFailure(error, "write");
    return 0;
}

void LinuxStreamSocket::writeAll(const void* data, std::size_t length)
{
    // m_writeMutex is held for the whole call so that two writers' data never interleave. m_mutex
    // is held for one attempt at a time, so reads and close() can proceed while this waits. Both
    // write methods take m_writeMutex before m_mutex.
    std::lock_guard writer(m_writeMutex);
    const auto* p = static_cast<const char*>(data);
    const Deadline forever(kInfinite);
    while (length > 0) {
        short events = POLLOUT;
        int fd = -1;
        std::size_t n = 0;
        {
            std::lock_guard lock(m_mutex);
            fd = liveFdLocked("write");
            n = writeNowLocked(fd, p, length, events);
        }
        if (n == 0) {
            waitFor(fd, events, forever);
            continue;
        }
        p += n;
        length -= n;
    }
}

std::size_t LinuxStreamSocket::writeSome(const void* data, std::size_t length)
{
    std::lock_guard writer(m_writeMutex);
    std::lock_guard lock(m_mutex);
    short unused = 0;
    // Makes one attempt and may return 0 when the socket would block.
    return writeNowLocked(liveFdLocked("write"), data, length, unused);
}

void LinuxStreamSocket::close() noexcept
{
    // The flag and the wake-up come first, so waits in other threads throw and drop m_mutex, which
    // this then takes.
    m_closed.store(true);
    signalWake();

    std::lock_guard lock(m_mutex);
    if (m_ssl != nullptr) {
        // A close notification is attempted only on a finished handshake that no failure has
        // marked broken.
        if (!m_sslBroken && SSL_is_init_finished(m_ssl)) {
            ERR_clear_error();
            SSL_shutdown(m_ssl); // one non-blocking try at the close notification
        }
        ERR_clear_error();
        SSL_free(m_ssl);
        m_ssl = nullptr;
    }
    if (m_ctx != nullptr) {
        SSL_CTX_free(m_ctx);
        m_ctx = nullptr;
    }
    // The socket is shut down but not closed here, so a descriptor number that another thread
    // copied under the lock is not reused before the destructor closes it.
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_RDWR);
}

} // namespace platform
