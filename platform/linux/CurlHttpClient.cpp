#include "CurlHttpClient.h"

#include "TokenCertificateStore.h"
#include "TrustStore.h"

#include "platform/ErrorCodes.h"
#include "platform/TextUtf.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include <sys/socket.h>

namespace platform {

namespace {

// Curl's messages are ASCII; anything else is shown as "?".
std::u16string widen(std::string_view text)
{
    std::u16string out;
    out.reserve(text.size());
    for (unsigned char c : text)
        out.push_back(c < 0x80 ? static_cast<char16_t>(c) : u'?');
    return out;
}

[[noreturn]] void fail(HResult code, const std::string& message)
{
    throw PlatformException(code, widen(message));
}

bool hasLineBreakOrNul(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string_view trimBlanks(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            fail(E_FAIL_HR, "HTTP client: libcurl initialisation failed");
    });
}

struct EasyDeleter {
    void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

// State shared with the callbacks of one transfer.
struct Transfer {
    const HttpClientOptions* options = nullptr;
    HttpResponse response;
    bool bodyTooLarge = false;
    int markErrno = 0; // setting the firewall mark failed with this
};

// Marks each new connection before it connects, so its first packet already takes the route of
// marked traffic.
int onSocket(void* user, curl_socket_t fd, curlsocktype purpose)
{
    auto* t = static_cast<Transfer*>(user);
    const std::uint32_t mark = t->options->fwmark;
    if (purpose != CURLSOCKTYPE_IPCXN || mark == 0)
        return CURL_SOCKOPT_OK;
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
        t->markErrno = errno;
        return CURL_SOCKOPT_ERROR;
    }
    return CURL_SOCKOPT_OK;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->response.body.size() + n > t->options->maxBodyBytes) {
        t->bodyTooLarge = true;
        return 0; // makes curl stop with CURLE_WRITE_ERROR
    }
    t->response.body.append(data, n);
    return n;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim reply (100 Continue) ends here, only the last one counts.
        t->response.headers.clear();
        return n;
    }
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        // Continuation of a folded header line.
        if (!t->response.headers.empty()) {
            std::string_view more = trimBlanks(line);
            if (!more.empty()) {
                t->response.headers.back().value += ' ';
                t->response.headers.back().value += more;
            }
        }
        return n;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return n; // the blank line at the end, or garbage
    t->response.headers.push_back(
        HttpHeader{std::string(trimBlanks(line.substr(0, colon))), std::string(trimBlanks(line.substr(colon + 1)))});
    return n;
}

// What requests with the same trust settings share: the process's trust store for them, and through a curl share handle the TLS sessions (a new
// connection resumes instead of running a full handshake), resolved names and idle connections
// the server left open.
class SharedTransfers {
public:
    explicit SharedTransfers(const std::string& extraCaFile)
    {
        m_share = curl_share_init();
        if (!m_share)
            fail(E_FAIL_HR, "HTTP client: cannot create the shared state");
        curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &SharedTransfers::lock);
        curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &SharedTransfers::unlock);
        curl_share_setopt(m_share, CURLSHOPT_USERDATA, static_cast<void*>(this));
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        std::string reason;
        m_store = sharedTrustStore(extraCaFile, reason);
    }
    ~SharedTransfers()
    {
        curl_share_cleanup(m_share);
        if (m_store)
            X509_STORE_free(m_store);
    }
    SharedTransfers(const SharedTransfers&) = delete;
    SharedTransfers& operator=(const SharedTransfers&) = delete;

    CURLSH* share() const noexcept { return m_share; }
    // Null when the extra CA file could not be loaded.
    X509_STORE* store() const noexcept { return m_store; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user)
    {
        static_cast<SharedTransfers*>(user)->m_locks[index(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user)
    {
        static_cast<SharedTransfers*>(user)->m_locks[index(data)].unlock();
    }
    static std::size_t index(curl_lock_data data)
    {
        const auto i = static_cast<std::size_t>(data);
        return i < kLocks ? i : 0;
    }

    static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
    CURLSH* m_share = nullptr;
    X509_STORE* m_store = nullptr;
    std::mutex m_locks[kLocks];
};

// One per extra CA file (and token identity), for the life of the process: requests that trust
// different CAs never share a session or a connection, nor do requests made with and without a
// token key, which curl cannot tell apart.
std::shared_ptr<SharedTransfers> sharedTransfers(const std::string& extraCaFile, const std::string& identity)
{
    static std::mutex mutex;
    static std::map<std::pair<std::string, std::string>, std::shared_ptr<SharedTransfers>> all;
    std::lock_guard lock(mutex);
    std::shared_ptr<SharedTransfers>& entry = all[{extraCaFile, identity}];
    if (!entry || !entry->store())
        entry = std::make_shared<SharedTransfers>(extraCaFile);  // a failed load is tried again
    return entry;
}

// What the TLS context of a new connection of one transfer gets.
struct ContextSetup {
    SharedTransfers* shared = nullptr;
    const TokenKey* token = nullptr; // null: no token key
};

// Puts the shared trust store, and the token's certificate and key, into the TLS context curl
// made for a new connection.
CURLcode onSslContext(CURL*, void* sslCtx, void* user)
{
    const auto* setup = static_cast<const ContextSetup*>(user);
    X509_STORE* store = setup->shared->store();
    if (!store)
        return CURLE_SSL_CACERT_BADFILE;
    auto* ctx = static_cast<SSL_CTX*>(sslCtx);
    SSL_CTX_set1_cert_store(ctx, store);
    if (const TokenKey* token = setup->token) {
        if (SSL_CTX_use_certificate(ctx, token->certificate) != 1 || SSL_CTX_use_PrivateKey(ctx, token->key) != 1) {
            ERR_clear_error();
            return CURLE_SSL_CERTPROBLEM;
        }
    }
    return CURLE_OK;
}

// Ends the transfer from the progress callback once the attempt is cancelled (the multi loop
// below usually sees it first).
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* cancellation = static_cast<const Cancellation*>(user);
    return cancellation && cancellation->cancelled() ? 1 : 0;
}

std::string bracketed(const std::string& host)
{
    return host.find(':') != std::string::npos && host.front() != '[' ? "[" + host + "]" : host;
}

HResult trustFailureCode(long verifyResult, const std::string& detail)
{
    switch (verifyResult) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return CERT_E_CN_NO_MATCH_HR;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return CERT_E_EXPIRED_HR;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED: return SEC_E_UNTRUSTED_ROOT_HR;
    default:
        // The chain passed and curl's own host-name check refused the certificate.
        if (detail.find("subject name") != std::string::npos)
            return CERT_E_CN_NO_MATCH_HR;
        return SEC_E_UNTRUSTED_ROOT_HR;
    }
}

HResult connectFailureCode(long osErrno)
{
    switch (osErrno) {
    case EHOSTUNREACH: return HR_HOST_UNREACHABLE;
    case ENETUNREACH: return HR_NETWORK_UNREACHABLE;
    case ETIMEDOUT: return HR_TIMED_OUT;
    default: return HR_CONNECTION_REFUSED;
    }
}

template <class T>
void setOption(CURL* h, CURLoption option, T value)
{
    if (curl_easy_setopt(h, option, value) != CURLE_OK)
        fail(E_FAIL_HR, "HTTP client: libcurl refused option " + std::to_string(static_cast<int>(option)));
}

struct MultiDeleter {
    void operator()(CURLM* m) const noexcept { curl_multi_cleanup(m); }
};

// Runs the transfer; a cancellation wakes the wait at once and ends the transfer with
// CURLE_ABORTED_BY_CALLBACK.
CURLcode perform(CURL* h, const CancellationPtr& cancellation)
{
    if (!cancellation)
        return curl_easy_perform(h);
    if (cancellation->cancelled())
        return CURLE_ABORTED_BY_CALLBACK;
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi)
        fail(E_FAIL_HR, "HTTP client: cannot create a transfer");
    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK)
        fail(E_FAIL_HR, "HTTP client: cannot start a transfer");
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    {
        CURLM* m = multi.get();
        Cancellation::Registration wake = cancellation->onCancel([m] { curl_multi_wakeup(m); });
        for (;;) {
            if (cancellation->cancelled())
                break;
            int running = 0;
            if (curl_multi_perform(m, &running) != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            int queued = 0;
            if (CURLMsg* message = curl_multi_info_read(m, &queued); message && message->msg == CURLMSG_DONE) {
                result = message->data.result;
                break;
            }
            if (running == 0) {
                result = CURLE_FAILED_INIT;
                break;
            }
            curl_multi_poll(m, nullptr, 0, 1000, nullptr);
        }
    }
    curl_multi_remove_handle(multi.get(), h);
    return result;
}

} // namespace

CurlHttpClient::CurlHttpClient(HttpClientOptions options) : m_options(std::move(options)) {}

HttpResponse CurlHttpClient::send(const HttpRequest& request)
{
    globalInit();
    if (hasLineBreakOrNul(request.url) || request.url.find(' ') != std::string::npos)
        fail(E_INVALIDARG_HR, "HTTP client: the URL contains a blank or a line break");

    const ClientCertificate* cert = request.clientCertificate;
    std::shared_ptr<const TokenKey> token;
    if (cert && isTokenReference(cert->keyFile)) {
        try {
            token = openTokenKey(cert->certFile, cert->keyFile);
        } catch (const PlatformException& e) {
            fail(SEC_E_NO_CREDENTIALS_HR, "HTTP request failed: client certificate unusable: " + text::toUtf8(e.message()));
        }
    }
    // Made before the transfer and so released after it: the transfer is attached to it.
    const std::shared_ptr<SharedTransfers> shared
        = sharedTransfers(m_options.extraCaFile, token ? cert->certFile + "\n" + cert->keyFile : std::string());
    ContextSetup setup{shared.get(), token.get()};
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy)
        fail(E_FAIL_HR, "HTTP client: cannot create a transfer");
    CURL* h = easy.get();

    char errorText[CURL_ERROR_SIZE] = {};
    Transfer transfer;
    transfer.options = &m_options;

    setOption(h, CURLOPT_ERRORBUFFER, errorText);
    setOption(h, CURLOPT_NOSIGNAL, 1L);
    setOption(h, CURLOPT_URL, request.url.c_str());
    setOption(h, CURLOPT_PROTOCOLS_STR, "http,https");
    setOption(h, CURLOPT_FOLLOWLOCATION, 0L);
    setOption(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));

    setOption(h, CURLOPT_SHARE, shared->share());

    // No proxy unless configured: "" also stops curl from reading http_proxy and friends.
    if (m_options.proxy.enabled()) {
        setOption(h, CURLOPT_PROXY,
                  ("http://" + bracketed(m_options.proxy.host) + ":" + std::to_string(m_options.proxy.port)).c_str());
        setOption(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
        setOption(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    } else {
        setOption(h, CURLOPT_PROXY, "");
    }
    std::unique_ptr<curl_slist, ListDeleter> connectTo;
    if (!m_options.connectAddress.empty()) {
        if (hasLineBreakOrNul(m_options.connectAddress))
            fail(E_INVALIDARG_HR, "HTTP client: invalid connect address");
        // Any host and port of the URL: connect to this address, same port.
        connectTo.reset(curl_slist_append(nullptr, ("::" + bracketed(m_options.connectAddress) + ":").c_str()));
        if (!connectTo)
            fail(E_FAIL_HR, "HTTP client: out of memory");
        setOption(h, CURLOPT_CONNECT_TO, connectTo.get());
    }

    setOption(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    setOption(h, CURLOPT_SSL_VERIFYPEER, 1L);
    setOption(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Trust comes from the shared store, put in place for each new connection; curl loads no
    // bundle of its own.
    setOption(h, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    setOption(h, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    setOption(h, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
    setOption(h, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&setup));

    const Cancellation* cancellation = request.cancellation.get();
    if (cancellation) {
        setOption(h, CURLOPT_NOPROGRESS, 0L);
        setOption(h, CURLOPT_XFERINFOFUNCTION, &onProgress);
        setOption(h, CURLOPT_XFERINFODATA, static_cast<void*>(const_cast<Cancellation*>(cancellation)));
    }
    if (cert && !token) {
        setOption(h, CURLOPT_SSLCERT, cert->certFile.c_str());
        setOption(h, CURLOPT_SSLCERTTYPE, "PEM");
        setOption(h, CURLOPT_SSLKEY, (cert->keyFile.empty() ? cert->certFile : cert->keyFile).c_str());
        setOption(h, CURLOPT_SSLKEYTYPE, "PEM");
        // Always set, even empty: without it OpenSSL's default callback asks on the terminal (or
        // standard input) for the passphrase of an encrypted key and waits for an answer.
        setOption(h, CURLOPT_KEYPASSWD, cert->keyPassword.c_str());
    }

    setOption(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.connectTimeoutMs));
    const long idleSeconds = static_cast<long>((static_cast<std::uint64_t>(m_options.idleTimeoutMs) + 999) / 1000);
    setOption(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    setOption(h, CURLOPT_LOW_SPEED_TIME, idleSeconds > 0 ? idleSeconds : 1L);

    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto addHeader = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next)
            fail(E_FAIL_HR, "HTTP client: out of memory");
        (void)headers.release();
        headers.reset(next);
    };
    bool hasAccept = false;
    for (const HttpHeader& header : request.headers) {
        if (header.name.empty() || hasLineBreakOrNul(header.name) || hasLineBreakOrNul(header.value) ||
            header.name.find_first_of(": \t") != std::string::npos)
            fail(E_INVALIDARG_HR, "HTTP client: invalid header line");
        if (equalsNoCase(header.name, "Host") || equalsNoCase(header.name, "Content-Length"))
            continue;
        if (equalsNoCase(header.name, "Accept"))
            hasAccept = true;
        // "Name;" is curl's way of sending a header with an empty value.
        addHeader(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    if (!hasAccept)
        addHeader("Accept:"); // drops curl's own
    addHeader("Expect:");
    setOption(h, CURLOPT_HTTPHEADER, headers.get());

    if (request.method == HttpMethod::Post) {
        setOption(h, CURLOPT_POST, 1L);
        setOption(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        setOption(h, CURLOPT_POSTFIELDS, request.body.data());
    } else {
        setOption(h, CURLOPT_HTTPGET, 1L);
    }

    setOption(h, CURLOPT_WRITEFUNCTION, &onBody);
    setOption(h, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    setOption(h, CURLOPT_HEADERFUNCTION, &onHeader);
    setOption(h, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));

    if (m_options.fwmark != 0) {
        setOption(h, CURLOPT_SOCKOPTFUNCTION, &onSocket);
        setOption(h, CURLOPT_SOCKOPTDATA, static_cast<void*>(&transfer));
    }

    const CURLcode rc = perform(h, request.cancellation);
    if (transfer.markErrno != 0)
        fail(connectFailureCode(transfer.markErrno),
             "HTTP request failed: cannot set the firewall mark (SO_MARK): " + std::string(std::strerror(transfer.markErrno)));
    if (rc == CURLE_ABORTED_BY_CALLBACK || (request.cancellation && request.cancellation->cancelled()))
        fail(HR_OPERATION_ABORTED, "HTTP request cancelled");
    if (rc != CURLE_OK) {
        std::string detail = curl_easy_strerror(rc);
        if (errorText[0])
            detail += std::string(": ") + errorText;
        switch (rc) {
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connected = 0;
            curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
            if (connected == 0)
                fail(HR_TIMED_OUT, "HTTP request timed out while connecting (limit " +
                                       std::to_string(m_options.connectTimeoutMs) + " ms): " + detail);
            fail(HR_TIMED_OUT, "HTTP request timed out: the server sent nothing for " + std::to_string(idleSeconds) +
                                   " s: " + detail);
        }
        case CURLE_COULDNT_RESOLVE_HOST: fail(HR_HOST_NOT_FOUND, "HTTP request failed: " + detail);
        case CURLE_COULDNT_CONNECT: {
            long osErrno = 0;
            curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
            fail(connectFailureCode(osErrno), "HTTP request failed: " + detail);
        }
        case CURLE_PEER_FAILED_VERIFICATION: {
            long verifyResult = 0;
            curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
            fail(trustFailureCode(verifyResult, detail), "HTTP request failed: server certificate refused: " + detail);
        }
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
            fail(SEC_E_NO_CREDENTIALS_HR, "HTTP request failed: client certificate unusable: " + detail);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CIPHER: fail(SEC_E_INTERNAL_ERROR_HR, "HTTP request failed: " + detail);
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR: fail(HR_CONNECTION_RESET, "HTTP request failed: " + detail);
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_WEIRD_SERVER_REPLY: fail(HR_CONNECTION_ABORTED, "HTTP request failed: " + detail);
        case CURLE_WRITE_ERROR:
            if (transfer.bodyTooLarge)
                fail(WEB_E_RESOURCE_TOO_LARGE_HR, "HTTP request failed: the reply body exceeds " +
                                                      std::to_string(m_options.maxBodyBytes) + " bytes");
            fail(E_FAIL_HR, "HTTP request failed: " + detail);
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: fail(E_INVALIDARG_HR, "HTTP request failed: " + detail);
        default: fail(E_FAIL_HR, "HTTP request failed: " + detail);
        }
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
}

std::unique_ptr<HttpClient> makeCurlHttpClient(HttpClientOptions options)
{
    return std::make_unique<CurlHttpClient>(std::move(options));
}

} // namespace platform
