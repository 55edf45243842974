// The gateway's built-in IP responder: which packets it answers, and that every reply is a
// well-formed packet (checksums recomputed here independently) sent back to the asker.

#include "IpResponder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint16_t sum16(const Bytes& b, std::size_t from, std::size_t n, std::uint32_t sum = 0)
{
    for (std::size_t i = 0; i < n; ++i)
        sum += (i % 2 == 0) ? std::uint32_t{b[from + i]} << 8 : b[from + i];
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

std::uint32_t pseudo(const Bytes& p, std::size_t srcAt, std::size_t addressLength, std::uint8_t protocol,
                     std::size_t length)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < 2 * addressLength; i += 2)
        sum += std::uint32_t{p[srcAt + i]} << 8 | p[srcAt + i + 1];
    return sum + protocol + static_cast<std::uint32_t>(length);
}

void put16(Bytes& p, std::size_t at, std::uint16_t v)
{
    p[at] = static_cast<std::uint8_t>(v >> 8);
    p[at + 1] = static_cast<std::uint8_t>(v);
}

// IPv4 from 10.0.0.2 to 10.9.9.9 with the given payload; checksums filled in.
Bytes ipv4(std::uint8_t protocol, Bytes payload)
{
    Bytes p(20);
    p[0] = 0x45;
    put16(p, 2, static_cast<std::uint16_t>(20 + payload.size()));
    p[8] = 5;
    p[9] = protocol;
    const std::uint8_t addresses[] = {10, 0, 0, 2, 10, 9, 9, 9};
    std::copy(std::begin(addresses), std::end(addresses), p.begin() + 12);
    p.insert(p.end(), payload.begin(), payload.end());
    if (protocol == 1)
        put16(p, 22, sum16(p, 20, payload.size()));
    if (protocol == 17)
        put16(p, 26, sum16(p, 20, payload.size(), pseudo(p, 12, 4, 17, payload.size())));
    put16(p, 10, sum16(p, 0, 20));
    return p;
}

Bytes ipv6(std::uint8_t next, Bytes payload)
{
    Bytes p(40);
    p[0] = 0x60;
    put16(p, 4, static_cast<std::uint16_t>(payload.size()));
    p[6] = next;
    p[7] = 3;
    inet_pton(AF_INET6, "fd00::2", p.data() + 8);
    inet_pton(AF_INET6, "fd00:9::9", p.data() + 24);
    p.insert(p.end(), payload.begin(), payload.end());
    const std::size_t checksumAt = next == 58 ? 42 : 46;
    put16(p, checksumAt, sum16(p, 40, payload.size(), pseudo(p, 8, 16, next, payload.size())));
    return p;
}

const Bytes kIcmpEcho = {8, 0, 0, 0, 0x01, 0x02, 0x00, 0x05, 'p', 'i', 'n', 'g', '!'};
const Bytes kUdpEcho = {0x9C, 0x40, 0x00, 0x07, 0x00, 0x0D, 0, 0, 'u', 'd', 'p', '!', '?'};
const Bytes kIcmp6Echo = {128, 0, 0, 0, 0x01, 0x02, 0x00, 0x05, 'p', 'i', 'n', 'g'};

struct Case {
    const char* name;
    std::function<Bytes()> make;
    bool answered;
};

class IpResponderCases : public ::testing::TestWithParam<Case> {};

TEST_P(IpResponderCases, AnswerOrSilence)
{
    const Bytes packet = GetParam().make();
    orvgw::IpResponder responder;
    const auto reply = responder.answer(packet.data(), packet.size());
    ASSERT_EQ(reply.has_value(), GetParam().answered);
    EXPECT_EQ(responder.answered() + responder.ignored(), 1);
    if (!reply)
        return;
    const Bytes& r = *reply;
    ASSERT_EQ(r.size(), packet.size());
    if ((packet[0] >> 4) == 4) {
        EXPECT_EQ(sum16(r, 0, 20), 0) << "header checksum";
        EXPECT_TRUE(std::equal(r.begin() + 12, r.begin() + 16, packet.begin() + 16)) << "source is the asked address";
        EXPECT_TRUE(std::equal(r.begin() + 16, r.begin() + 20, packet.begin() + 12)) << "back to the asker";
        EXPECT_GT(r[8], 1) << "a fresh TTL";
        if (packet[9] == 1) {
            EXPECT_EQ(r[20], 0);
            EXPECT_EQ(sum16(r, 20, r.size() - 20), 0);
            EXPECT_TRUE(std::equal(r.begin() + 24, r.end(), packet.begin() + 24));
        } else {
            EXPECT_EQ(sum16(r, 20, r.size() - 20, pseudo(r, 12, 4, 17, r.size() - 20)), 0) << "UDP checksum";
            EXPECT_EQ(r[20] << 8 | r[21], 7);
            EXPECT_EQ(r[22] << 8 | r[23], 0x9C40);
            EXPECT_TRUE(std::equal(r.begin() + 28, r.end(), packet.begin() + 28));
        }
    } else {
        EXPECT_TRUE(std::equal(r.begin() + 8, r.begin() + 24, packet.begin() + 24));
        EXPECT_TRUE(std::equal(r.begin() + 24, r.begin() + 40, packet.begin() + 8));
        EXPECT_EQ(sum16(r, 40, r.size() - 40, pseudo(r, 8, 16, r[6], r.size() - 40)), 0);
        if (r[6] == 58)
            EXPECT_EQ(r[40], 129);
        else
            EXPECT_EQ(r[42] << 8 | r[43], 0x9C40);
    }
}

Bytes with(Bytes p, std::size_t at, std::uint8_t value)
{
    p[at] = value;
    return p;
}

INSTANTIATE_TEST_SUITE_P(
    Packets, IpResponderCases,
    ::testing::Values(
        Case{"Icmp4Echo", [] { return ipv4(1, kIcmpEcho); }, true},
        Case{"Icmp4EchoOddLength", [] { return ipv4(1, Bytes(kIcmpEcho.begin(), kIcmpEcho.end() - 1)); }, true},
        Case{"Udp4Echo", [] { return ipv4(17, kUdpEcho); }, true},
        Case{"Icmp6Echo", [] { return ipv6(58, kIcmp6Echo); }, true},
        Case{"Udp6Echo", [] { return ipv6(17, kUdpEcho); }, true},
        Case{"Icmp4EchoReplyIsNotAnswered", [] { return ipv4(1, with(kIcmpEcho, 0, 0)); }, false},
        Case{"Icmp4BadChecksum", [] { return with(ipv4(1, kIcmpEcho), 30, 'X'); }, false},
        Case{"Ipv4BadHeaderChecksum", [] { return with(ipv4(1, kIcmpEcho), 8, 9); }, false},
        Case{"Ipv4Fragment", [] { auto p = ipv4(1, kIcmpEcho); p[6] = 0x20; p[10] = p[11] = 0;
                                  put16(p, 10, sum16(p, 0, 20)); return p; }, false},
        Case{"Ipv4Multicast", [] { auto p = ipv4(1, kIcmpEcho); p[16] = 224; p[10] = p[11] = 0;
                                   put16(p, 10, sum16(p, 0, 20)); return p; }, false},
        Case{"Ipv4TotalLengthBeyondPacket", [] { auto p = ipv4(1, kIcmpEcho); p.resize(p.size() - 4); return p; }, false},
        Case{"Ipv4Truncated", [] { return Bytes{0x45, 0, 0, 20, 0, 0}; }, false},
        Case{"Udp4OtherPort", [] { return ipv4(17, with(kUdpEcho, 3, 9)); }, false},
        Case{"Tcp4", [] { return ipv4(6, Bytes(20, 0)); }, false},
        Case{"Icmp6BadChecksum", [] { return with(ipv6(58, kIcmp6Echo), 50, 'X'); }, false},
        Case{"Icmp6Multicast", [] { auto p = ipv6(58, kIcmp6Echo); p[24] = 0xFF; return p; }, false},
        Case{"Ipv6PayloadBeyondPacket", [] { auto p = ipv6(58, kIcmp6Echo); p.resize(p.size() - 2); return p; }, false},
        Case{"NotIp", [] { return Bytes{0x00, 1, 2, 3}; }, false},
        Case{"Empty", [] { return Bytes{}; }, false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
