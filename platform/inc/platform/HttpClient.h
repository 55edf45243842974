#pragma once
// The platform's HTTP client: one request, one reply.
//
// Implementations may keep what makes the next request to the same server cheaper (the loaded
// trust store, TLS sessions, an idle connection the server kept open), never cookies.
//
// It never follows a redirect and keeps no cookies of its own: the caller reads Location and
// Set-Cookie itself. Server certificates are verified against the system trust store plus an
// optional extra CA file; there is no "accept anything" switch. Failures to get a reply (name
// resolution, connect, TLS, time-out, a reply that breaks off) throw platform::PlatformException
// with a code from platform/ErrorCodes.h; an HTTP status of any value is a reply, not a failure.

#include "platform/Cancellation.h"
#include "platform/Certificate.h"
#include "platform/PlatformException.h"
#include "platform/ProcessFactory.h"
#include "platform/ProxySettings.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace platform {

enum class HttpMethod { Get, Post };

// One header line, name and value as sent or received (UTF-8 or raw bytes; no CR or LF).
struct HttpHeader {
    std::string name;
    std::string value;

    friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    // Absolute URL, scheme "http" or "https".
    std::string url;
    // Sent in this order. The client supplies Host and Content-Length itself and drops any given.
    std::vector<HttpHeader> headers;
    // Sent as the body of a POST (Content-Length counts these bytes); ignored for GET.
    std::string body;
    // Presented when the server asks for one during an https handshake; null for none.
    const ClientCertificate* clientCertificate = nullptr;
    // The connect attempt this request belongs to; once it is cancelled the request ends within
    // about a second with HR_OPERATION_ABORTED. Null: not cancellable.
    CancellationPtr cancellation;
};

struct HttpResponse {
    int status = 0;
    // Reply headers in arrival order; repeated names (Set-Cookie) stay separate entries.
    std::vector<HttpHeader> headers;
    std::string body;
};

struct HttpClientOptions {
    // PEM file with CA certificates trusted in addition to the system store; empty for none.
    std::string extraCaFile;
    // Limit for resolving and connecting, TLS handshake included.
    std::uint32_t connectTimeoutMs = 30000;
    // Silence limit once connected: no byte at all from the server for this long fails the
    // request with HR_TIMED_OUT. A reply that trickles in is not silent. A gateway answers a
    // logon within seconds; 30 s leaves room for a slow authentication back end behind it.
    std::uint32_t idleTimeoutMs = 30000;
    // Limit for the whole request, connect included: a reply still arriving when it passes fails
    // with HR_TIMED_OUT too. The replies are a few kilobytes; 60 s is the connect limit and as much
    // again for the reply, so a gateway that drips its reply holds the connect for a minute, not
    // for ever.
    std::uint32_t requestTimeoutMs = 60000;
    // Largest reply body accepted; a longer one fails the request with WEB_E_RESOURCE_TOO_LARGE.
    // A reply header line longer than the client can hold fails with the same code.
    std::size_t maxBodyBytes = 16u * 1024u * 1024u;
    // The proxy to go through; direct when not enabled (the environment is never consulted).
    ProxySettings proxy;
    // Connect to this address (an IP literal or a host name) instead of resolving the URL's
    // host; the URL's host stays the name sent as SNI, checked against the certificate and sent
    // in Host. Empty: resolve the URL's host.
    std::string connectAddress;
    // Firewall mark (SO_MARK) set on every connection before it connects; 0: none.
    std::uint32_t fwmark = 0;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;

    // Sends the request and waits for the whole reply. Throws PlatformException when no complete
    // reply arrives.
    virtual HttpResponse send(const HttpRequest& request) = 0;
};

// Makes a new client for one request. The host installs one bound to its settings; tests install
// one pointed at their loopback server.
using HttpClientFactory = ProcessFactory<HttpClient>::Function;

// Installs the process-wide factory (empty to remove it); returns the previous one.
inline HttpClientFactory setHttpClientFactory(HttpClientFactory factory)
{
    return ProcessFactory<HttpClient>::install(std::move(factory));
}

// A new object from the installed factory; throws PlatformException when none is installed.
inline std::unique_ptr<HttpClient> createHttpClient()
{
    return ProcessFactory<HttpClient>::create(u"no HTTP client is installed");
}

} // namespace platform
