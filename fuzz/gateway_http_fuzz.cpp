// The gateway's web side fed a request in pieces: the reader accepts or refuses it within its
// limits, and every reply the portal gives (pages, redirects, the tunnel admission) is a whole
// HTTP reply whose Content-Length is the size of its body.
// Input: byte 0 the piece size, then the request bytes.

#include "FuzzSupport.h"
#include "HttpMessage.h"
#include "WebPortal.h"

using namespace fuzzsupport;

namespace {

void checkReply(const std::string& text, bool tunnel)
{
    FUZZ_CHECK(text.rfind("HTTP/1.", 0) == 0);
    const std::size_t end = text.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string::npos);
    const std::string head = text.substr(0, end);
    FUZZ_CHECK(head.find('\0') == std::string::npos);
    const std::size_t length = head.find("Content-Length: ");
    if (tunnel && text.rfind("HTTP/1.0 200", 0) == 0) {
        FUZZ_CHECK(length == std::string::npos && end + 4 == text.size());
        return;
    }
    FUZZ_CHECK(length != std::string::npos);
    FUZZ_CHECK(std::stoul(head.substr(length + 16)) == text.size() - end - 4);
}

const orvgw::GatewayConfig& config()
{
    static const orvgw::GatewayConfig c = [] {
        orvgw::GatewayConfig g;
        g.prelogon = true;
        g.signingKey.assign(64, 0x42);
        g.users = {{"alice", "secret"}};
        orvgw::ResourceConfig r;
        r.name = "/Common/na";
        r.poolFirst = {10, 0, 0, 2};
        r.poolLast = {10, 0, 0, 3};
        r.gatewayAddress = {10, 0, 0, 1};
        r.ipv6 = true;
        r.ipv6Prefix = "fd00::";
        g.resources = {r};
        return g;
    }();
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::size_t piece = std::max<std::size_t>(data[0], 1);
    std::uint64_t now = 0;
    orvgw::WebPortal portal(config(), [&now] { return now; }, nullptr);
    // A live session, so that the pages behind the logon are reached too.
    const std::string session = portal.sessions().create("alice").id;

    orvgw::HttpRequestReader reader;
    orvgw::HttpRequestReader::State state = orvgw::HttpRequestReader::State::NeedMore;
    for (std::size_t pos = 1; pos < size && state == orvgw::HttpRequestReader::State::NeedMore; pos += piece) {
        const std::size_t n = std::min(piece, size - pos);
        state = reader.feed(reinterpret_cast<const char*>(data + pos), n);
    }
    if (state != orvgw::HttpRequestReader::State::Complete)
        return 0;
    orvgw::HttpRequest request = reader.request();
    for (int round = 0; round < 2; ++round) {
        if (portal.isTunnelRequest(request)) {
            const orvgw::TunnelAdmission admission = portal.admitTunnel(request);
            checkReply(admission.replyText, true);
            if (admission.grant)
                portal.tunnelClosed(*admission.grant);
        } else {
            checkReply(portal.handle(request).text(), false);
        }
        // Again with the live session's cookie.
        request.headers.emplace_back("Cookie", std::string(orvgw::kSessionCookie) + "=" + session);
        now += 1000;
    }
    return 0;
}
