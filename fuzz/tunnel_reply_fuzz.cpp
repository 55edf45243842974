// The tunnel handshake reply, read by the tunnel channel from a scripted transport in chunks.
// Input: byte 0 the chunk size, then the bytes the gateway sends after the request.

#include "FuzzSupport.h"
#include "ScriptedChannel.h"
#include "UHTTPChannel.h"

#include <algorithm>
#include <string>

using namespace fuzzsupport;
using framingtest::ScriptedChannel;

namespace {

// Where our own reading says the header ends: after the empty line, or at the reading limit when
// no empty line comes before it (the parse then decides); npos when the reply ends before either.
std::size_t headerEnd(std::string_view bytes)
{
    const std::size_t limit = std::min<std::size_t>(bytes.size(), UHTTPChannel::kReplyHeaderLimit);
    for (std::size_t i = 1; i < limit; ++i) {
        if (bytes[i] != '\n')
            continue;
        if (bytes[i - 1] == '\n' || (i >= 2 && bytes[i - 1] == '\r' && bytes[i - 2] == '\n'))
            return i + 1;
    }
    return limit == UHTTPChannel::kReplyHeaderLimit ? limit : std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    installDiscardingLog();
    if (size < 1)
        return 0;
    const std::size_t chunk = 1 + data[0];
    const std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);

    ScriptedChannel below;
    below.feed(Bytes(reply.begin(), reply.end()));
    below.chunks = {chunk};
    UHTTPChannel channel(&below);
    UPropertyList properties;
    properties.setValue(u"RemoteHost", u"gw.example");
    properties.setValue(u"RemotePort", u"443");
    properties.setValue(u"SessionID", u"0123456789abcdef");
    properties.setValue(u"TunnelTypeInt", u"2");
    properties.setValue(u"FastPPPMode", u"1");
    properties.setValue(u"UserAgent", UHTTPChannel::kDefaultUserAgent);
    properties.setValue(u"NegotiateGZIPCompression", u"Negotiate");
    channel.setProperties(properties);
    channel.setResponseTimeout(0);  // the script never makes the gateway wait

    const int opened = channel.Open();
    FUZZ_CHECK(!below.packets.empty());
    const std::string request(below.packets[0].begin(), below.packets[0].end());
    FUZZ_CHECK(request.rfind("GET /myvpn?sess=0123456789abcdef", 0) == 0);
    FUZZ_CHECK(request.size() >= 4 && request.compare(request.size() - 4, 4, "\r\n\r\n") == 0);
    if (opened != 0)
        return 0;

    // Opened: the reply had a complete header with status 200 ...
    const std::size_t end = headerEnd(reply);
    FUZZ_CHECK(end != std::string_view::npos);
    const std::string_view statusLine = reply.substr(0, reply.find('\n'));
    const std::size_t blank = statusLine.find(' ');
    FUZZ_CHECK(blank != std::string_view::npos && blank > 0);
    FUZZ_CHECK(statusLine.substr(statusLine.find_first_not_of(' ', blank), 3) == "200");

    // ... the addresses it names come without blanks or line ends around them ...
    UPropertyList got;
    channel.getProperties(got);
    for (const char16_t* key : {u"X-VPN-client-IP", u"X-VPN-server-IP", u"X-VPN-client-IPv6", u"X-VPN-server-IPv6"}) {
        const UString value = got.getValue(key);
        if (!value.IsEmpty()) {
            const std::u16string_view blanks = u" \t\r\n";
            FUZZ_CHECK(blanks.find(value[0]) == blanks.npos && blanks.find(value[value.GetLength() - 1]) == blanks.npos);
            FUZZ_CHECK(value.Find(u'\n') < 0);
        }
    }

    // ... and every byte after the header passes through unchanged.
    std::string rest;
    Bytes buffer(700);
    for (;;) {
        const int n = channel.Read(buffer.data(), static_cast<int>(buffer.size()));
        if (n <= 0)
            break;
        rest.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
    }
    FUZZ_CHECK(rest == reply.substr(end));
    return 0;
}
