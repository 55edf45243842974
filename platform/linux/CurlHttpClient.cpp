#include "CurlHttpClient.h"

#include "GatewayNames.h"
#include "PlatformErrors.h"
#include "TokenCertificateStore.h"
#include "TrustStore.h"

#include "platform/ErrorCodes.h"
#include "platform/TextUtf.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
    // The blank line after the last status line's headers has come.
    bool headerComplete = false;
    // Reply bytes curl has handed over, header lines and body.
    std::uint64_t delivered = 0;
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
    t->delivered += n;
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
    t->delivered += n;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim reply (100 Continue) ends here, only the last one counts.
        t->response.headers.clear();
        t->headerComplete = false;
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        t->headerComplete = true;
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

// True when the URL names its host by address, so a refused name is an address mismatch.
bool urlHostIsAddress(const std::string& url)
{
    CURLU* parsed = curl_url();
    char* host = nullptr;
    bool address = false;
    if (parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK
        && curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        unsigned char bytes[sizeof(in6_addr)];
        std::string text(host);
        if (text.size() > 2 && text.front() == '[' && text.back() == ']')
            text = text.substr(1, text.size() - 2);
        address = ::inet_pton(AF_INET, text.c_str(), bytes) == 1 || ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
    }
    curl_free(host);
    curl_url_cleanup(parsed);
    return address;
}

// The name curl would look up to connect, with the URL's port: the connect address or else the
// URL's host. None for an address literal, through a proxy (the proxy looks the host up), for a
// URL curl will refuse anyway, or for a name that is not plain ASCII (curl converts those itself).
struct DialName {
    std::string host;
    std::string port;
};

std::optional<DialName> dialName(const std::string& url, const HttpClientOptions& options)
{
    if (options.proxy.enabled())
        return std::nullopt;
    CURLU* parsed = curl_url();
    char* host = nullptr;
    char* port = nullptr;
    std::optional<DialName> name;
    if (parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK
        && curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK
        && curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
        name = DialName{options.connectAddress.empty() ? std::string(host) : options.connectAddress, port};
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(parsed);
    if (!name || name->host.empty() || name->host.front() == '[' || isAddressLiteral(name->host))
        return std::nullopt;
    const bool plain = std::all_of(name->host.begin(), name->host.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    });
    if (!plain)
        return std::nullopt;
    return name;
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

using Clock = std::chrono::steady_clock;

// The kernel's TCP_ESTABLISHED; its header clashes with glibc's struct tcp_info.
constexpr std::uint8_t kTcpEstablished = 1;

// Watches the TCP connections of a transfer for bytes from the server. The kernel's count is read,
// so every byte counts: a header line still incomplete, a TLS record, the handshake. Curl names its
// sockets only through an fd_set; one above FD_SETSIZE goes unseen, and then only what curl hands
// over (whole header lines, body) counts.
class Arrivals {
public:
    // Reads the counts of the sockets the transfer waits on now; true when more has come in since
    // the last look or a connection has come up.
    bool look(CURLM* multi)
    {
        fd_set readable, writable, failed;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        int highest = -1;
        if (curl_multi_fdset(multi, &readable, &writable, &failed, &highest) != CURLM_OK)
            return false;
        bool more = false;
        for (int fd = 0; fd <= highest; ++fd) {
            if (!FD_ISSET(fd, &readable) && !FD_ISSET(fd, &writable))
                continue;
            tcp_info info{};
            socklen_t length = sizeof info;
            if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0
                || length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received
                || info.tcpi_state != kTcpEstablished)
                continue;
            m_connected = true;
            const auto [at, fresh] = m_sockets.try_emplace(fd, Counts{info.tcpi_bytes_received, info.tcpi_bytes_received});
            Counts& counts = at->second;
            if (fresh) {
                more = true;
            } else if (info.tcpi_bytes_received < counts.last) {
                // Another connection on the same descriptor.
                m_earlier += counts.last - counts.first;
                counts = Counts{info.tcpi_bytes_received, info.tcpi_bytes_received};
                more = true;
            } else if (info.tcpi_bytes_received > counts.last) {
                counts.last = info.tcpi_bytes_received;
                more = true;
            }
        }
        return more;
    }

    bool connected() const noexcept { return m_connected; }

    // Bytes received on the connections since this transfer first saw each of them.
    std::uint64_t received() const noexcept
    {
        std::uint64_t total = m_earlier;
        for (const auto& entry : m_sockets)
            total += entry.second.last - entry.second.first;
        return total;
    }

private:
    struct Counts {
        std::uint64_t first = 0;
        std::uint64_t last = 0;
    };
    std::map<int, Counts> m_sockets;
    std::uint64_t m_earlier = 0;
    bool m_connected = false;
};

// Which of our own limits ended a transfer.
enum class Stop { None, Cancelled, Silence, Deadline };

struct Outcome {
    CURLcode result = CURLE_OK;
    Stop stop = Stop::None;
    bool connected = false;
    std::uint64_t received = 0;
};

// Runs the transfer until it ends, the attempt is cancelled (which wakes the wait at once), the
// server stays silent for the silence limit once connected, or the whole request passes its
// deadline. The connect limit is curl's (CURLE_OPERATION_TIMEDOUT).
Outcome perform(CURL* h, const Transfer& transfer, const CancellationPtr& cancellation)
{
    Outcome outcome;
    if (cancellation && cancellation->cancelled()) {
        outcome.stop = Stop::Cancelled;
        return outcome;
    }
    const HttpClientOptions& options = *transfer.options;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.requestTimeoutMs);
    const auto silenceLimit = std::chrono::milliseconds(options.idleTimeoutMs);

    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!multi)
        fail(E_FAIL_HR, "HTTP client: cannot create a transfer");
    if (curl_multi_add_handle(multi.get(), h) != CURLM_OK)
        fail(E_FAIL_HR, "HTTP client: cannot start a transfer");
    CURLM* m = multi.get();
    Arrivals arrivals;
    bool connected = false;
    Clock::time_point lastArrival{};
    std::uint64_t delivered = 0;
    {
        Cancellation::Registration wake;
        if (cancellation)
            wake = cancellation->onCancel([m] { curl_multi_wakeup(m); });
        for (;;) {
            if (cancellation && cancellation->cancelled()) {
                outcome.stop = Stop::Cancelled;
                break;
            }
            int running = 0;
            if (curl_multi_perform(m, &running) != CURLM_OK) {
                outcome.result = CURLE_FAILED_INIT;
                break;
            }
            int queued = 0;
            if (CURLMsg* message = curl_multi_info_read(m, &queued); message && message->msg == CURLMSG_DONE) {
                outcome.result = message->data.result;
                break;
            }
            if (running == 0) {
                outcome.result = CURLE_FAILED_INIT;
                break;
            }

            const Clock::time_point now = Clock::now();
            bool arrived = arrivals.look(m);
            if (transfer.delivered != delivered) {
                delivered = transfer.delivered;
                arrived = true;
            }
            if (!connected) {
                curl_off_t connectTime = 0;
                curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connectTime);
                connected = arrivals.connected() || connectTime > 0;
                if (connected)
                    lastArrival = now;
            }
            if (connected && arrived)
                lastArrival = now;
            if (now >= deadline) {
                outcome.stop = Stop::Deadline;
                break;
            }
            if (connected && now - lastArrival >= silenceLimit) {
                outcome.stop = Stop::Silence;
                break;
            }

            // Wake for curl's sockets and timers, and in time for our own limits.
            Clock::time_point next = std::min(deadline, now + std::chrono::seconds(1));
            if (connected)
                next = std::min(next, lastArrival + silenceLimit);
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
            curl_multi_poll(m, nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait, 1)), nullptr);
        }
    }
    outcome.connected = connected;
    outcome.received = std::max<std::uint64_t>(arrivals.received(), transfer.delivered);
    curl_multi_remove_handle(m, h);
    return outcome;
}

// "30 s", or "1500 ms" for a limit that is not whole seconds.
std::string durationText(std::uint32_t ms)
{
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Throws what went wrong with a finished transfer; returns when it succeeded.
void checkOutcome(CURL* h, const Outcome& outcome, const Transfer& transfer, const HttpRequest& request,
                  const char* errorText);

} // namespace

CurlHttpClient::CurlHttpClient(HttpClientOptions options, std::shared_ptr<GatewayNames> names)
    : m_options(std::move(options)), m_names(names ? std::move(names) : GatewayNames::processWide())
{
}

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
    // A name is resolved at every request: after the network changes (a reconnect from another
    // network, another resolver) a cached address may be one the gateway no longer has there.
    setOption(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);

    // Curl is handed the addresses, so it never looks the name up itself: the lookup would not be
    // marked, and while the tunnel reconnects it may have no resolver to reach; GatewayNames then
    // answers with the addresses that worked before. An entry replaces the one an earlier request
    // left in the shared cache for the same host and port.
    ResolvedName resolved;
    std::unique_ptr<curl_slist, ListDeleter> resolveList;
    if (const std::optional<DialName> name = dialName(request.url, m_options)) {
        try {
            resolved = m_names->resolve(name->host, std::chrono::milliseconds(m_options.connectTimeoutMs),
                                        request.cancellation.get());
        } catch (const PlatformException& e) {
            if (e.code() == HR_OPERATION_ABORTED)
                fail(HR_OPERATION_ABORTED, "HTTP request cancelled");
            throw PlatformException(e.code(), u"HTTP request failed: " + e.message(), e.cause());
        }
        std::string addresses;
        for (const std::string& address : resolved.addresses) {
            if (hasLineBreakOrNul(address) || address.find(',') != std::string::npos)
                fail(E_FAIL_HR, "HTTP client: unusable address for " + name->host);
            addresses += (addresses.empty() ? "" : ",") + bracketed(address);
        }
        // Curl may drop a trailing dot before looking the name up; both spellings get the entry.
        std::vector<std::string> spellings{name->host};
        if (name->host.size() > 1 && name->host.back() == '.')
            spellings.push_back(name->host.substr(0, name->host.size() - 1));
        for (const std::string& spelling : spellings) {
            curl_slist* more = curl_slist_append(resolveList.get(), (spelling + ":" + name->port + ":" + addresses).c_str());
            if (!more)
                fail(E_FAIL_HR, "HTTP client: out of memory");
            resolveList.release();
            resolveList.reset(more);
        }
        setOption(h, CURLOPT_RESOLVE, resolveList.get());
    }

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

    // Silence and the whole request's deadline are watched by perform(), which knows which fired.
    setOption(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.connectTimeoutMs));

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

    try {
        checkOutcome(h, perform(h, transfer, request.cancellation), transfer, request, errorText);
    } catch (const PlatformException& e) {
        if (!resolved.remembered() || e.code() == HR_OPERATION_ABORTED)
            throw;
        throw PlatformException(e.code(),
                                e.message() + u" (addresses from an earlier lookup; this one failed: " +
                                    text::toUtf16(resolved.lookupFailure) + u")",
                                e.cause());
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
}

namespace {

void checkOutcome(CURL* h, const Outcome& outcome, const Transfer& transfer, const HttpRequest& request,
                  const char* errorText)
{
    const HttpClientOptions& options = *transfer.options;
    const CURLcode rc = outcome.result;
    if (transfer.markErrno != 0)
        fail(socketFailure(transfer.markErrno, E_FAIL_HR).code,
             "HTTP request failed: cannot set the firewall mark (SO_MARK): " + std::string(std::strerror(transfer.markErrno)));
    if (outcome.stop == Stop::Cancelled || rc == CURLE_ABORTED_BY_CALLBACK
        || (request.cancellation && request.cancellation->cancelled()))
        fail(HR_OPERATION_ABORTED, "HTTP request cancelled");
    if (outcome.stop == Stop::Silence)
        fail(HR_TIMED_OUT, "HTTP request timed out: the server sent nothing for " + durationText(options.idleTimeoutMs));
    if (outcome.stop == Stop::Deadline) {
        if (!outcome.connected)
            fail(HR_TIMED_OUT, "HTTP request timed out: the request did not complete within " +
                                   durationText(options.requestTimeoutMs) + " (still connecting)");
        fail(HR_TIMED_OUT, "HTTP request timed out: the reply did not complete within " +
                               durationText(options.requestTimeoutMs) + " (" + std::to_string(outcome.received) +
                               " bytes received)");
    }
    if (rc != CURLE_OK) {
        std::string detail = curl_easy_strerror(rc);
        if (errorText[0])
            detail += std::string(": ") + errorText;
        long osErrno = 0;
        long verifyResult = 0;
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
        curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
        if (const auto reason = transferFailure(rc, osErrno, verifyResult, urlHostIsAddress(request.url)))
            fail(reason->code, "HTTP request failed: " + reason->text + " (" + detail + ")");
        switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            // Only the connect limit is curl's.
            fail(HR_TIMED_OUT, "HTTP request timed out while connecting (limit " +
                                   std::to_string(options.connectTimeoutMs) + " ms): " + detail);
        case CURLE_OUT_OF_MEMORY:
            // Curl holds one reply header line at most CURL_MAX_HTTP_HEADER bytes long and says
            // "out of memory" for a longer one.
            if (!transfer.headerComplete)
                fail(WEB_E_RESOURCE_TOO_LARGE_HR, "HTTP request failed: a reply header line exceeds " +
                                                      std::to_string(CURL_MAX_HTTP_HEADER) + " bytes");
            fail(E_FAIL_HR, "HTTP request failed: " + detail);
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
            fail(SEC_E_NO_CREDENTIALS_HR, "HTTP request failed: client certificate unusable: " + detail);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CIPHER: fail(SEC_E_INTERNAL_ERROR_HR, "HTTP request failed: " + detail);
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_WEIRD_SERVER_REPLY: fail(HR_CONNECTION_ABORTED, "HTTP request failed: " + detail);
        case CURLE_WRITE_ERROR:
            if (transfer.bodyTooLarge)
                fail(WEB_E_RESOURCE_TOO_LARGE_HR, "HTTP request failed: the reply body exceeds " +
                                                      std::to_string(options.maxBodyBytes) + " bytes");
            fail(E_FAIL_HR, "HTTP request failed: " + detail);
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL: fail(E_INVALIDARG_HR, "HTTP request failed: " + detail);
        default: fail(E_FAIL_HR, "HTTP request failed: " + detail);
        }
    }
}

} // namespace

std::unique_ptr<HttpClient> makeCurlHttpClient(HttpClientOptions options, std::shared_ptr<GatewayNames> names)
{
    return std::make_unique<CurlHttpClient>(std::move(options), std::move(names));
}

namespace {

// Milliseconds of a setting of whole seconds from 1 to 3600; 0 when it is not one.
std::uint32_t settingMs(const char* seconds)
{
    if (!seconds)
        return 0;
    const std::string_view text(seconds);
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return 0;
    std::uint32_t n = 0;
    for (const char c : text)
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
    return n >= 1 && n <= 3600 ? n * 1000 : 0;
}

} // namespace

HttpClientOptions withTimeoutSettings(HttpClientOptions options, const char* requestSeconds, const char* silenceSeconds)
{
    if (const std::uint32_t ms = settingMs(requestSeconds))
        options.requestTimeoutMs = ms;
    if (const std::uint32_t ms = settingMs(silenceSeconds))
        options.idleTimeoutMs = ms;
    return options;
}

} // namespace platform
