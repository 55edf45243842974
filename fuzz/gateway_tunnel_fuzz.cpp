// The gateway's tunnel fed a client's byte stream in pieces, with time passing between them:
// whatever arrives, everything the gateway sends back is a sequence of well-formed frames in the
// tunnel's framing, each holding an uncompressed PPP frame whose control packets carry an exact
// length field.
// Input: byte 0 the mode bits, then records of [length byte][bytes].

#include "FuzzSupport.h"
#include "TunnelFraming.h"
#include "TunnelSession.h"

using namespace fuzzsupport;

namespace {

enum : std::uint8_t {
    kFast = 1,
    kIpv6 = 2,
    kKeepAlive = 4,
    kEndFromGateway = 8,  // the gateway terminates the link at the end
};

void checkFrame(const std::uint8_t* orv, std::size_t n)
{
    FUZZ_CHECK(n >= 8);
    FUZZ_CHECK(orv[0] == 0xC7 && orv[1] == 0);
    FUZZ_CHECK(((std::size_t{orv[2]} << 8) | orv[3]) == n - 4);
    FUZZ_CHECK(orv[4] == 0xFF && orv[5] == 0x03);
    const std::uint16_t protocol = static_cast<std::uint16_t>(orv[6] << 8 | orv[7]);
    if (protocol == orvgw::ppp::kLcp || protocol == orvgw::ppp::kIpcp || protocol == orvgw::ppp::kIpv6cp) {
        FUZZ_CHECK(n >= 12);
        FUZZ_CHECK(((std::size_t{orv[10]} << 8) | orv[11]) == n - 8);
    } else {
        FUZZ_CHECK(protocol == orvgw::ppp::kIpv4 || protocol == orvgw::ppp::kIpv6);
    }
}

void checkOutput(std::string& out, bool fast)
{
    orvgw::TunnelFraming reader(fast);
    const bool framed = reader.feed(reinterpret_cast<const std::uint8_t*>(out.data()), out.size(), checkFrame);
    FUZZ_CHECK(framed);
    FUZZ_CHECK(reader.badFrames() == 0);
    out.clear();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const std::uint8_t mode = data[0];
    orvgw::ResourceConfig resource;
    resource.name = "/fuzz";
    resource.gatewayAddress = {10, 0, 0, 1};
    resource.keepAliveSeconds = (mode & kKeepAlive) ? 1 : 0;
    orvgw::TunnelGrant grant;
    grant.sessionId = "s";
    grant.resource = &resource;
    grant.fastFraming = (mode & kFast) != 0;
    grant.ipv6 = (mode & kIpv6) != 0;
    grant.clientAddress = {10, 0, 0, 2};
    grant.clientInterfaceId = {2, 0, 0, 0xFF, 0xFE, 0, 0, 2};
    grant.gatewayInterfaceId = {2, 0, 0, 0xFF, 0xFE, 0, 0, 1};
    orvgw::TunnelSession tunnel(grant, orvgw::Faults{}, nullptr);

    std::uint64_t now = 1000;
    std::string out;
    tunnel.start(now, out);
    checkOutput(out, grant.fastFraming);
    std::size_t pos = 1;
    bool alive = true;
    while (alive && pos < size) {
        const std::size_t length = std::min<std::size_t>(data[pos], size - pos - 1);
        alive = tunnel.feed(data + pos + 1, length, now, out);
        checkOutput(out, grant.fastFraming);
        now += 37 * (length + 1);
        alive = tunnel.tick(now, out) && alive;
        checkOutput(out, grant.fastFraming);
        pos += 1 + length;
    }
    if (mode & kEndFromGateway) {
        tunnel.terminate(now, out);
        checkOutput(out, grant.fastFraming);
    }
    return 0;
}
