/*
 * Converts a raw HTTP request text into a platform::HttpRequest, sends it through a platform HTTP
 * client and converts the reply back into the caller's header record and byte buffer. makeRequest
 * splits the text at its first blank line into head and body, reads the method and path from the
 * request line, builds the URL from the TunnelHost and TunnelPort properties, then filters and
 * forwards the header lines. After the send, the reply's status and headers are rebuilt as header
 * text so UHTTPResponseHeader::parse can read them the same way as any reply. A thread-local slot
 * keeps the platform's message when a send throws, and lastFailure reads that slot back.
 */
#include "AppStoreHttpClient.h"

#include "IUErrorLog.h"
#include "UConvert.h"
#include "UGuard.h"
#include "URedact.h"
#include "platform/HttpClient.h"

#include <string>
#include <vector>

namespace {

constexpr const char16_t* kMakeRequest = u"AppStoreHttpClient::makeRequest";

// A header line the platform client can carry: a token name and a value without control
// characters (a tab is allowed in the value).
bool isSendable(const UString& name, const UString& value)
{
    if (name.IsEmpty())
        return false;
    // Names refuse space, every control character, DEL and ':', so "X Y" or "A:B" is refused; the
    // value check below allows a tab but refuses CR and LF, so a value cannot start a new header
    // line.
    for (char16_t c : name.view())
        if (c <= 0x20 || c == 0x7F || c == u':')
            return false;
    for (char16_t c : value.view())
        if ((c < 0x20 && c != u'\t') || c == 0x7F)
            return false;
    return true;
}

// Splits text at the first occurrence of separator.
bool splitAt(std::u16string_view text, std::u16string_view separator, std::u16string_view& before,
             std::u16string_view& after)
{
    // For example, "GET / HTTP/1.0" split at " " gives before "GET" and after "/ HTTP/1.0"; when
    // the separator is missing, both outputs are left untouched.
    const std::size_t at = text.find(separator);
    if (at == std::u16string_view::npos)
        return false;
    before = text.substr(0, at);
    after = text.substr(at + separator.size());
    return true;
}

} // namespace

// A header as it may be traced.
static UString headerForLog(std::u16string_view name, std::u16string_view value)
{
    // The whole "name: value" line is passed through redactForLog, so the redaction sees a header
    // exactly as a trace would print it.
    UString line(name);
    line += u": ";
    line += value;
    return redactForLog(line.view());
}

namespace {
UString& lastFailureSlot() noexcept
{
    // Each thread has its own slot, so a failure message from one thread's request is never read
    // as another thread's.
    thread_local UString failure;
    return failure;
}
} // namespace

const UString& AppStoreHttpClient::lastFailure() noexcept { return lastFailureSlot(); }

int AppStoreHttpClient::makeRequest(const UString& requestText, UAutoRefPtr<UXBuf>& responseBuffer,
                                    UHTTPResponseHeader& header, UPropertyList& requestProperties,
                                    std::uint32_t flags, IUEventHandler* eventHandler,
                                    const platform::CancellationPtr& cancellation)
{
    // result is set to 0 only at the very end, so a raise at any earlier step ends the call
    // through U_GUARDED with a non-zero result.
    return U_GUARDED(kMakeRequest, -1, ([&](int& result) {
        // Head and body.
        std::u16string_view head = requestText.view();
        std::u16string_view body;
        bool hasBody = false;
        {
            std::u16string_view h, b;
            // Only the first "\r\n\r\n" separates head from body; without it the whole text is the
            // head and no body is sent, and an empty text after it also counts as no body.
            if (splitAt(requestText.view(), u"\r\n\r\n", h, b)) {
                head = h;
                body = b;
                hasBody = !b.empty();
            }
        }

        // Request line: method and path.
        std::vector<std::u16string_view> lines;
        // Splits the head at each CRLF: "A\r\nB" gives "A" and "B" (pos goes 0, 3, then 6 and the
        // loop stops); even an empty head yields one empty line.
        for (std::size_t pos = 0; pos <= head.size();) {
            std::size_t end = head.find(u"\r\n", pos);
            if (end == std::u16string_view::npos)
                end = head.size();
            lines.push_back(head.substr(pos, end - pos));
            pos = end + 2;
        }
        std::u16string_view requestLine = lines.empty() ? std::u16string_view() : lines.front();
        std::u16string_view method, rest;
        if (!splitAt(requestLine, u" ", method, rest))
            method = requestLine;
        // The path runs up to the next space: from "/x?y HTTP/1.0" it is "/x?y", and with no
        // request target it is empty.
        std::u16string_view path = rest.substr(0, rest.find(u' '));

        platform::HttpRequest request;
        // Only GET and POST, in any case, are mapped; any other method raises before a client is
        // created.
        if (equalsNoCase(method, u"get"))
            request.method = platform::HttpMethod::Get;
        else if (equalsNoCase(method, u"post"))
            request.method = platform::HttpMethod::Post;
        else
            U_RAISE(kMakeRequest, u"EXCEPTION - %s", u"Unsupported method");

        // URL.
        const bool https = (flags & 0x2) == 0;
        // Flag bit 0x2 selects plain http, and any other flags value gives https.
        UString host = requestProperties.getValue(u"TunnelHost");
        const std::optional<std::uint32_t> port = requestProperties.getUnsigned(u"TunnelPort", 0xFFFF);
        if (!port)
            U_RAISE(kMakeRequest, u"EXCEPTION - %s", u"invalid TunnelPort");
        // A host with a colon but no bracket is taken as an IPv6 literal: "fe80::1" becomes
        // "[fe80::1]", so the port separator that follows is not mistaken for part of the address.
        if (host.Find(u':') >= 0 && host.Find(u'[') < 0)
            host = UFormat(u"[%s]", host);  // IPv6 literal
        request.url = UFormat(u"%s://%s:%u%s", https ? u"https" : u"http", host, *port, path).toUtf8();

        // Headers, in order; Host and Content-Length are the client's, Content-Type goes with the body.
        UString contentType;
        bool hasContentType = false;
        // Starts at 1 because lines[0] is the request line that was already read.
        for (std::size_t i = 1; i < lines.size(); ++i) {
            std::u16string_view nameView, valueView;
            // A line without a colon becomes a name with an empty value, so it still passes
            // through the same checks below.
            if (!splitAt(lines[i], u":", nameView, valueView)) {
                nameView = lines[i];
                valueView = {};
            }
            UString name(nameView);
            UString value(valueView);
            name.Trim();
            value.Trim();
            // Host and Content-Length lines from the text are dropped, whatever their values are.
            if (equalsNoCase(name, u"Host") || equalsNoCase(name, u"Content-Length"))
                continue;
            if (equalsNoCase(name, u"Content-Type")) {
                contentType = value;
                hasContentType = true;
                continue;
            }
            if (!isSendable(name, value)) {
                ULOG(1, kMakeRequest, u"Failed to add HTTP header: '%s'", headerForLog(name, value));
                continue;
            }
            request.headers.push_back({name.toUtf8(), value.toUtf8()});
        }
        // The Content-Type kept from the header lines is sent only with a non-empty body; a
        // bodiless request drops it silently.
        if (hasBody) {
            request.body = UString(body).toUtf8();
            if (hasContentType) {
                if (isSendable(UString(u"Content-Type"), contentType))
                    request.headers.push_back({"Content-Type", contentType.toUtf8()});
                else
                    ULOG(1, kMakeRequest, u"Failed to add HTTP header: '%s'", headerForLog(u"Content-Type", contentType));
            }
        }

        // The certificate pointer from the handler is passed on only for https; for plain http it
        // is never requested.
        if (https && eventHandler) {
            if (IUEventHandler2* handler2 = eventHandler->getEventHandler2()) {
                if (void* cert = handler2->getClientCertificate()) {
                    request.clientCertificate = static_cast<const platform::ClientCertificate*>(cert);
                    ULOG(48, kMakeRequest, u"client cert will be used for connection");
                }
            }
        }

        // The URL and every header are redacted before logging, and nothing is built when level 48
        // is off.
        if (ulog::enabled(48)) {
            ULOG(48, kMakeRequest, u"request: %hs %s", request.method == platform::HttpMethod::Get ? "GET" : "POST",
                 redactForLog(UString::fromUtf8(request.url).view()));
            for (const platform::HttpHeader& h : request.headers)
                ULOG(48, kMakeRequest, u"request header: %s",
                     headerForLog(UString::fromUtf8(h.name), UString::fromUtf8(h.value)));
        }

        request.cancellation = cancellation;
        std::unique_ptr<platform::HttpClient> client = platform::createHttpClient();
        // Cleared before each send so that lastFailure reports only this request: it stays empty
        // after a send that returns.
        lastFailureSlot().Empty();
        const platform::HttpResponse response = [&] {
            try {
                return client->send(request);
            } catch (const platform::PlatformException& e) {
                // The message is stored before the exception is rethrown, so callers that catch it
                // higher up can still read why no reply arrived.
                lastFailureSlot() = UString(std::u16string_view(e.message()));
                throw;
            }
        }();

        // The reply as header text, parsed like any reply header.
        std::string text = "HTTP/1.0 " + std::to_string(response.status) + " CODE\r\n";
        // Rebuilds a status line and header lines, e.g. "HTTP/1.0 404 CODE\r\nServer: x\r\n", so
        // the status code and headers are parsed like a received reply; the status text is always
        // "CODE".
        for (const platform::HttpHeader& h : response.headers) {
            text += h.name;
            text += ": ";
            text += h.value;
            text += "\r\n";
        }
        header.parse(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));

        if (ulog::enabled(48)) {
            ULOG(48, kMakeRequest, u"reply: %d, %d body bytes", response.status, static_cast<int>(response.body.size()));
            for (const KeyValue& item : header.getItems()) {
                UString value = item.m_value;
                value.Trim();
                ULOG(48, kMakeRequest, u"reply header: %s", headerForLog(item.m_key, value));
            }
        }

        // The body is appended to the tail of the buffer, so any earlier content is kept; an empty
        // body leaves a null buffer null.
        if (!response.body.empty()) {
            if (!responseBuffer)
                responseBuffer = UXBuf::create();
            responseBuffer->copyBufToTail(response.body.data(), static_cast<int>(response.body.size()));
        }
        result = 0;
    }));
}
