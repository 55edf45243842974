#pragma once
// The HTTP client on libcurl (OpenSSL flavour).
//
// Requests with the same extra CA file share, for the life of the process, one loaded trust store,
// the TLS sessions, resolved names and the connections a server keeps open, so a conversation of
// several requests parses the system bundle once and resumes TLS instead of a full handshake.
// No cookie is ever kept: redirects are never followed and curl's cookie engine stays off. No
// proxy is used unless configured; the environment's proxy variables are ignored. HTTP/1.1 only; TLS 1.2 or
// newer with peer and host-name verification against the system trust store plus the optional
// extra CA file. Curl's own "Accept" and "Expect" headers are suppressed, so the headers sent are
// Host, the caller's headers in order and, for a POST, Content-Length. A client certificate on a
// hardware token ("pkcs11:" key reference) goes into the TLS context of each new connection, its
// key signing on the token; such requests share state only with requests of the same token key.
// Curl never looks a name up itself: the host (or connect address) goes through GatewayNames and
// the answer is handed to curl, so a request made while the tunnel reconnects can fall back on the
// addresses that worked before. Through a proxy the proxy looks the host up, as before.

#include "GatewayNames.h"

#include "platform/HttpClient.h"

#include <memory>

namespace platform {

class CurlHttpClient final : public HttpClient {
public:
    // Without names, the process's GatewayNames.
    explicit CurlHttpClient(HttpClientOptions options = {}, std::shared_ptr<GatewayNames> names = {});

    HttpResponse send(const HttpRequest& request) override;

private:
    const HttpClientOptions m_options;
    const std::shared_ptr<GatewayNames> m_names;
};

std::unique_ptr<HttpClient> makeCurlHttpClient(HttpClientOptions options = {}, std::shared_ptr<GatewayNames> names = {});

// The options with the request limits a host sets as text (ORVVPN_HTTP_TIMEOUT for the whole
// request, ORVVPN_HTTP_SILENCE for silence), in whole seconds from 1 to 3600; a null, empty or
// unusable text keeps the limit as it is.
HttpClientOptions withTimeoutSettings(HttpClientOptions options, const char* requestSeconds,
                                      const char* silenceSeconds);

} // namespace platform
