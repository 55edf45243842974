#pragma once
// The HTTP client on libcurl (OpenSSL flavour).
//
// Each send() uses a fresh transfer: no connection, cookie or session is kept between requests.
// Redirects are never followed and curl's cookie engine stays off. HTTP/1.1 only; TLS 1.2 or
// newer with peer and host-name verification against the system trust store plus the optional
// extra CA file. Curl's own "Accept" and "Expect" headers are suppressed, so the headers sent are
// Host, the caller's headers in order and, for a POST, Content-Length.

#include "platform/HttpClient.h"

#include <memory>

namespace platform {

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(HttpClientOptions options = {});

    HttpResponse send(const HttpRequest& request) override;

private:
    const HttpClientOptions m_options;
};

std::unique_ptr<HttpClient> makeCurlHttpClient(HttpClientOptions options = {});

} // namespace platform
