#include "CurlHttpClient.h"

#include "platform/ErrorCodes.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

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
};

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

// Adds the extra CA file to the store curl has set up from the system defaults.
CURLcode onSslContext(CURL*, void* sslCtx, void* user)
{
    const auto* file = static_cast<const std::string*>(user);
    if (SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(sslCtx), file->c_str(), nullptr) != 1)
        return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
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

} // namespace

CurlHttpClient::CurlHttpClient(HttpClientOptions options) : m_options(std::move(options)) {}

HttpResponse CurlHttpClient::send(const HttpRequest& request)
{
    globalInit();
    if (hasLineBreakOrNul(request.url) || request.url.find(' ') != std::string::npos)
        fail(E_INVALIDARG_HR, "HTTP client: the URL contains a blank or a line break");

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
    setOption(h, CURLOPT_FORBID_REUSE, 1L);
    setOption(h, CURLOPT_FRESH_CONNECT, 1L);

    setOption(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    setOption(h, CURLOPT_SSL_VERIFYPEER, 1L);
    setOption(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // The extra CA goes into this transfer's store only; a cached store would be shared.
    setOption(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    if (!m_options.extraCaFile.empty()) {
        setOption(h, CURLOPT_SSL_CTX_FUNCTION, &onSslContext);
        setOption(h, CURLOPT_SSL_CTX_DATA, static_cast<void*>(const_cast<std::string*>(&m_options.extraCaFile)));
    }
    if (const ClientCertificate* cert = request.clientCertificate) {
        setOption(h, CURLOPT_SSLCERT, cert->certFile.c_str());
        setOption(h, CURLOPT_SSLCERTTYPE, "PEM");
        setOption(h, CURLOPT_SSLKEY, (cert->keyFile.empty() ? cert->certFile : cert->keyFile).c_str());
        setOption(h, CURLOPT_SSLKEYTYPE, "PEM");
        if (!cert->keyPassword.empty())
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

    const CURLcode rc = curl_easy_perform(h);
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
