#pragma once
// A scripted HTTPS gateway on loopback for the gateway-client tests: it records every request
// byte for byte and answers each one from a route function, which may also hold the reply back.

#include "TestTls.h"

#include <cctype>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct RecordedRequest {
    std::string raw;  // header bytes and body, as received
    std::string method;
    std::string target;  // path and query
    std::string version;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool tlsResumed = false;  // the client resumed an earlier TLS session
    std::string clientSubject;  // common name of the client's certificate; empty when none

    // The first header of that name (any letter case), or nullopt.
    std::optional<std::string> header(std::string_view name) const
    {
        for (const auto& [n, v] : headers)
            if (equalNoCase(n, name))
                return v;
        return std::nullopt;
    }
    // The header lines as "Name: value", without the ones named.
    std::vector<std::string> headerLinesWithout(std::initializer_list<std::string_view> skip) const
    {
        std::vector<std::string> out;
        for (const auto& [n, v] : headers) {
            bool skipped = false;
            for (std::string_view s : skip)
                skipped = skipped || equalNoCase(n, s);
            if (!skipped)
                out.push_back(n + ": " + v);
        }
        return out;
    }
    std::string path() const { return target.substr(0, target.find('?')); }
    bool targetStartsWith(std::string_view prefix) const { return target.rfind(prefix, 0) == 0; }
    bool has(std::string_view text) const { return target.find(text) != std::string::npos; }

    static bool equalNoCase(std::string_view a, std::string_view b)
    {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    }
};

struct GatewayReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Send nothing and wait until the client gives up.
    bool never = false;

    static GatewayReply ok(std::string body, std::vector<std::pair<std::string, std::string>> headers = {})
    {
        return {200, std::move(headers), std::move(body), false};
    }
    static GatewayReply redirect(std::string location)
    {
        return {302, {{"Location", std::move(location)}}, {}, false};
    }
    static GatewayReply failing(int code) { return {code, {}, "<html>error</html>", false}; }
    static GatewayReply silence() { return {0, {}, {}, true}; }
};

class FakeGateway {
public:
    using Route = std::function<GatewayReply(const RecordedRequest&)>;
    // Offered every request before the route: true when it took the connection over (a tunnel).
    using Takeover = std::function<bool(const RecordedRequest&, TlsTestConnection&)>;

    // identity: the server certificate; empty for TestPki::instance().server(). clientCaFile:
    // when not empty, every handshake requires a client certificate issued by a CA in it.
    explicit FakeGateway(Route route, TlsIdentity identity = {}, Takeover takeover = {}, std::string clientCaFile = {})
        : m_route(std::move(route)),
          m_takeover(std::move(takeover)),
          m_server([this](TlsTestConnection& c) { serve(c); }, serverOptions(std::move(identity), std::move(clientCaFile)))
    {
    }

    std::uint16_t port() const { return m_server.port(); }
    std::vector<RecordedRequest> requests() const
    {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    std::vector<std::string> serverErrors() const { return m_server.errors(); }

private:
    static TlsTestServerOptions serverOptions(TlsIdentity identity, std::string clientCaFile)
    {
        TlsTestServerOptions options;
        options.identity = std::move(identity);
        options.clientCaFile = std::move(clientCaFile);
        options.ioTimeoutMs = 15000;
        return options;
    }

    static const char* reason(int status)
    {
        switch (status) {
        case 200: return "OK";
        case 302: return "Found";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
        }
    }

    void serve(TlsTestConnection& connection)
    {
        RecordedRequest request;
        const std::string head = connection.readUntil("\r\n\r\n");
        request.raw = head;
        request.tlsResumed = connection.sessionReused();
        request.clientSubject = connection.peerSubject();
        std::size_t lineEnd = head.find("\r\n");
        const std::string requestLine = head.substr(0, lineEnd);
        const std::size_t s1 = requestLine.find(' ');
        const std::size_t s2 = requestLine.find(' ', s1 + 1);
        request.method = requestLine.substr(0, s1);
        request.target = requestLine.substr(s1 + 1, s2 - s1 - 1);
        request.version = requestLine.substr(s2 + 1);
        for (std::size_t pos = lineEnd + 2; pos < head.size();) {
            const std::size_t end = head.find("\r\n", pos);
            if (end == pos || end == std::string::npos)
                break;
            const std::string line = head.substr(pos, end - pos);
            const std::size_t colon = line.find(':');
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            request.headers.emplace_back(line.substr(0, colon), value);
            pos = end + 2;
        }
        if (auto length = request.header("Content-Length")) {
            request.body = connection.readExactly(std::stoul(*length));
            request.raw += request.body;
        }
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
        }
        if (m_takeover && m_takeover(request, connection))
            return;

        const GatewayReply reply = m_route(request);
        if (reply.never) {
            try {
                connection.readToEnd();
            } catch (...) {
            }
            return;
        }
        std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
        for (const auto& [n, v] : reply.headers)
            text += n + ": " + v + "\r\n";
        text += "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
        text += reply.body;
        connection.write(text);
        connection.close();
    }

    Route m_route;
    Takeover m_takeover;
    mutable std::mutex m_mutex;
    std::vector<RecordedRequest> m_requests;
    TlsTestServer m_server;  // last: stopped first, while the members above still live
};

} // namespace testsupport
