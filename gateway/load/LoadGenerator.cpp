/*
 * Drives a load test against the gateway. A pool of connect threads each builds a channel
 * configuration from the options and runs the plugin's Connect, then hands the client, tunnel or
 * not, under a mutex to a single epoll loop, waking it through an eventfd. The loop registers each
 * tunnel's socket, sends ICMP echoes through Encapsulate at the configured interval and matches
 * what Decapsulate yields against them. Once every client has settled and the echoes are done, it
 * can run one TCP download over the first live tunnel and check the bytes against the chargen
 * pattern. run() then joins the threads, may disconnect, drains background work and sorts the
 * timings into a LoadReport, which text() prints.
 */
#include "LoadGenerator.h"

#include "BackgroundRunner.h"
#include "CurlHttpClient.h"
#include "GettextResourceLoader.h"
#include "LinuxStreamSocket.h"
#include "OpenSslProtection.h"
#include "PugiXmlDocument.h"
#include "RecordingVpnChannel.h"
#include "SqliteLocalSettings.h"
#include "USocketBlocking.h"
#include "VpnPlugInImpl.h"

#include "platform/Certificate.h"
#include "platform/HttpClient.h"
#include "platform/LocalSettings.h"
#include "platform/PlatformException.h"
#include "platform/Protection.h"
#include "platform/TextUtf.h"
#include "platform/XmlDocument.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace orvload {

namespace {

using Clock = std::chrono::steady_clock;
using platform::fake::RecordingVpnChannel;

// Caps only the stored failure texts; the failure counters keep rising past it, in fail() and in
// the connect path alike.
constexpr std::size_t kMaxFailureTexts = 8;

// Milliseconds from a to b as a double; negative when b comes before a.
double msBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The profile names this issuer when a certificate is configured; the store below holds only that one.
constexpr char16_t kIssuer[] = u"orvload";

// Null when no certificate file is given. Otherwise the record carries both file paths, and
// HasPrivateKey is set whenever a certificate file is present.
platform::CertificatePtr configuredCertificate(const LoadOptions& options)
{
    if (options.clientCertificateFile.empty())
        return nullptr;
    auto certificate = std::make_shared<platform::Certificate>();
    certificate->Subject = u"orvload client";
    certificate->Issuer = kIssuer;
    certificate->IssuerDistinguishedName = std::u16string(u"CN=") + kIssuer;
    certificate->CertificateFile = options.clientCertificateFile;
    certificate->PrivateKeyFile = options.clientKeyFile;
    certificate->HasPrivateKey = true;
    return certificate;
}

// The configured client certificate, or none.
class OneCertificate final : public platform::CertificateStore {
public:
    explicit OneCertificate(platform::CertificatePtr certificate) : m_certificate(std::move(certificate)) {}
    // The query is ignored: the result is the one certificate, or empty when none was configured.
    std::vector<platform::CertificatePtr> FindAll(const platform::CertificateQuery&) const override
    {
        if (!m_certificate)
            return {};
        return {m_certificate};
    }

private:
    platform::CertificatePtr m_certificate;
};

// One's-complement sum over big-endian 16-bit words. An odd last byte counts as the high byte of a
// word with a zero low byte. Carries are folded back until the sum fits 16 bits, and the result is
// inverted. Example: words 0xFFFF and 0x0001 sum to 0x10000, which folds to 0x0001 and inverts to
// 0xFFFE.
std::uint16_t internetChecksum(const std::uint8_t* p, std::size_t n)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; i += 2)
        sum += std::uint32_t{p[i]} << 8 | p[i + 1];
    if (n % 2 != 0)
        sum += std::uint32_t{p[n - 1]} << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// 20 bytes of IPv4 header without options, 8 of ICMP header and 32 of payload: 60 in all. That
// fits in p[3] alone, so the high byte of the total length stays zero.
constexpr std::size_t kEchoLength = 20 + 8 + 32;

// p must hold kEchoLength bytes. Both checksums are computed while their fields are still zero
// from the fill, which is what the sum requires.
void writeEcho(std::uint8_t* p, const std::array<std::uint8_t, 4>& source, const std::array<std::uint8_t, 4>& target,
               std::uint16_t identifier, std::uint16_t sequence)
{
    std::fill(p, p + kEchoLength, std::uint8_t{0});
    // Version 4 with a header length of 5 words (20 bytes).
    p[0] = 0x45;
    p[2] = 0;
    p[3] = static_cast<std::uint8_t>(kEchoLength);
    // TTL 64, protocol 1 (ICMP).
    p[8] = 64;
    p[9] = 1;
    std::copy(source.begin(), source.end(), p + 12);
    std::copy(target.begin(), target.end(), p + 16);
    const std::uint16_t header = internetChecksum(p, 20);
    p[10] = static_cast<std::uint8_t>(header >> 8);
    p[11] = static_cast<std::uint8_t>(header);
    std::uint8_t* icmp = p + 20;
    // Type 8, code 0: Echo Request.
    icmp[0] = 8;
    icmp[4] = static_cast<std::uint8_t>(identifier >> 8);
    icmp[5] = static_cast<std::uint8_t>(identifier);
    icmp[6] = static_cast<std::uint8_t>(sequence >> 8);
    icmp[7] = static_cast<std::uint8_t>(sequence);
    // Payload bytes run through the lowercase letters by offset, so offset 8 (the first) gets 'i'.
    for (std::size_t i = 8; i < kEchoLength - 20; ++i)
        icmp[i] = static_cast<std::uint8_t>('a' + i % 26);
    const std::uint16_t c = internetChecksum(icmp, kEchoLength - 20);
    icmp[2] = static_cast<std::uint8_t>(c >> 8);
    icmp[3] = static_cast<std::uint8_t>(c);
}

// Our echo's reply: IPv4, ICMP Echo Reply from the target with our identifier and sequence.
bool isReply(const platform::VpnPacketBuffer& packet, const std::array<std::uint8_t, 4>& target,
             std::uint16_t identifier, std::uint16_t sequence)
{
    const std::uint8_t* p = packet.data();
    const std::size_t n = packet.length();
    // 28 bytes is the smallest IPv4 header plus an ICMP header.
    if (n < 28 || (p[0] >> 4) != 4 || p[9] != 1)
        return false;
    // The header length field is in 32-bit words, so options are stepped over.
    const std::size_t headerLength = std::size_t{p[0] & 0x0Fu} * 4;
    if (headerLength < 20 || n < headerLength + 8 || !std::equal(target.begin(), target.end(), p + 12))
        return false;
    const std::uint8_t* icmp = p + headerLength;
    // Type 0 is Echo Reply. Identifier and sequence must match the echo now outstanding. A late
    // reply to an earlier sequence therefore fails here, and receive() counts it as a bad reply.
    return icmp[0] == 0 && (icmp[4] << 8 | icmp[5]) == identifier && (icmp[6] << 8 | icmp[7]) == sequence;
}

// The character generator's pattern (RFC 864): lines of 72 printable characters, each starting
// one later than the one before, ended by CR LF. Byte n of the stream.
std::uint8_t chargenByte(std::uint64_t n)
{
    const std::uint64_t line = n / 74;
    const std::uint64_t column = n % 74;
    if (column == 72)
        return '\r';
    if (column == 73)
        return '\n';
    return static_cast<std::uint8_t>(' ' + (line + column) % 95);
}

// Bit values of the TCP header's flags byte.
constexpr std::uint8_t kTcpFin = 0x01, kTcpSyn = 0x02, kTcpRst = 0x04, kTcpAck = 0x10;
// This side's port for the download's connection; the target's port comes from tcpSourcePort.
constexpr std::uint16_t kProbePort = 40019;

// Big-endian 32-bit read, as TCP sequence and acknowledgement fields need.
std::uint32_t get32(const std::uint8_t* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Big-endian 32-bit write, the inverse of get32.
void put32(std::uint8_t* p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// An IPv4 TCP segment without data or options, with both checksums.
constexpr std::size_t kSegmentLength = 40;
// p must hold kSegmentLength bytes. Only header fields are written, so the segment carries flags
// and numbers but no payload.
void writeSegment(std::uint8_t* p, const std::array<std::uint8_t, 4>& source, const std::array<std::uint8_t, 4>& target,
                  std::uint16_t sourcePort, std::uint16_t targetPort, std::uint8_t flags, std::uint32_t seq,
                  std::uint32_t ack)
{
    std::fill(p, p + kSegmentLength, std::uint8_t{0});
    p[0] = 0x45;
    p[3] = static_cast<std::uint8_t>(kSegmentLength);
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = 6;
    std::copy(source.begin(), source.end(), p + 12);
    std::copy(target.begin(), target.end(), p + 16);
    const std::uint16_t header = internetChecksum(p, 20);
    p[10] = static_cast<std::uint8_t>(header >> 8);
    p[11] = static_cast<std::uint8_t>(header);
    std::uint8_t* t = p + 20;
    t[0] = static_cast<std::uint8_t>(sourcePort >> 8);
    t[1] = static_cast<std::uint8_t>(sourcePort);
    t[2] = static_cast<std::uint8_t>(targetPort >> 8);
    t[3] = static_cast<std::uint8_t>(targetPort);
    put32(t + 4, seq);
    put32(t + 8, ack);
    // Data offset of 5 words: a 20-byte header with no options.
    t[12] = 5 << 4;
    t[13] = flags;
    t[14] = 0xFF;  // a window of 65535: no window scaling
    t[15] = 0xFF;
    // The checksum covers a pseudo header: addresses, protocol and TCP length.
    std::array<std::uint8_t, 12 + 20> covered{};
    std::copy(source.begin(), source.end(), covered.begin());
    std::copy(target.begin(), target.end(), covered.begin() + 4);
    // The pseudo header has a zero byte, then the protocol (6), then the TCP length as 16 bits;
    // with no data that length is 20.
    covered[9] = 6;
    covered[11] = 20;
    // The TCP header follows, its checksum field still zero at this point.
    std::copy(t, t + 20, covered.begin() + 12);
    const std::uint16_t sum = internetChecksum(covered.data(), covered.size());
    t[16] = static_cast<std::uint8_t>(sum >> 8);
    t[17] = static_cast<std::uint8_t>(sum);
}

// For a PlatformException, its message plus its cause in parentheses when there is one; for
// anything else, what().
std::string describe(const std::exception& e)
{
    if (const auto* p = dynamic_cast<const platform::PlatformException*>(&e)) {
        std::string text = platform::text::toUtf8(p->message());
        if (!p->cause().empty())
            text += " (" + platform::text::toUtf8(p->cause()) + ")";
        return text;
    }
    return e.what();
}

// One client: its channel, and once up its outer socket and ping state (the loop's alone).
struct Client {
    // Position in m_clients and the epoll key of its socket; also sets the echo identifier.
    unsigned index = 0;
    std::shared_ptr<RecordingVpnChannel> channel;
    std::shared_ptr<platform::StreamSocket> socket;
    // The socket as LinuxStreamSocket, for the native handle that epoll needs; null in a client
    // the connect path rejected.
    platform::LinuxStreamSocket* native = nullptr;
    std::array<std::uint8_t, 4> address{};
    // Echoes sent so far; the last one's sequence number equals this count.
    unsigned sent = 0;
    // An echo is waiting for its reply; only one is in flight per client.
    bool outstanding = false;
    Clock::time_point sentAt;
    // When the next echo may go; adoption sets it to now.
    Clock::time_point nextPing;
    // Set only by closeTunnel; from then on the loop skips this client.
    bool closed = false;
};

// One load run. Connect threads and the loop share only m_next, the two hand-over queues,
// m_lastConnected and the connect side of m_report, all under m_mutex except the atomic m_next.
// Everything else belongs to the loop thread.
class Run {
public:
    // The eventfd is registered under kWakeKey, so it cannot collide with a client index. Throws
    // if epoll or eventfd cannot be made, or if the ping target is not a dotted IPv4 address.
    Run(const LoadOptions& options, const std::function<void(const std::string&)>& progress)
        : m_options(options), m_progress(progress)
    {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        m_wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (m_epoll < 0 || m_wake < 0)
            throw std::runtime_error("epoll");
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u64 = kWakeKey;
        ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &e);
        const auto target = parseIPv4(options.pingTarget);
        if (!target)
            throw std::runtime_error("ping target is not an IPv4 address: " + options.pingTarget);
        m_target = *target;
    }
    ~Run()
    {
        ::close(m_epoll);
        ::close(m_wake);
    }

    // The run returns only once loop() has finished. That happens after every client has settled,
    // the echoes are done and the download, if any, has finished.
    LoadReport run()
    {
        m_report.attempted = m_options.clients;
        m_clients.resize(m_options.clients);
        const Clock::time_point start = Clock::now();
        std::vector<std::thread> pool;
        // Clamped to at least one and at most one per client. Example: 100 clients with 16 threads
        // gives 16; connectThreads 0 gives 1.
        const unsigned threads = std::max(1u, std::min(m_options.connectThreads, m_options.clients));
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([this] { connectWorker(); });
        // Each worker stops once it draws an index past the last client, and the loop only returns
        // after all clients have settled, so the joins do not wait long.
        loop();
        for (std::thread& t : pool)
            t.join();
        // Measured to the latest finish of any connect, failed or not, since both outcomes update
        // m_lastConnected.
        m_report.connectPhaseSeconds = std::chrono::duration<double>(m_lastConnected - start).count();
        // Guards the division; the rate stays at its default otherwise.
        if (m_report.connectPhaseSeconds > 0)
            m_report.sessionsPerSecond = m_report.connected / m_report.connectPhaseSeconds;
        // Held means a tunnel came up and closeTunnel never ran on it.
        for (const auto& c : m_clients)
            if (c && c->socket && !c->closed)
                ++m_report.tunnelsHeld;
        if (m_options.disconnectAtEnd)
            for (auto& c : m_clients)
                if (c && c->socket)
                    m_plugin.Disconnect(c->channel);
        // The logouts run in the background; they are part of the run.
        OrvVpnPluginAppBg::BackgroundRunner::instance().drain();
        // Sorted so that percentile() can interpolate and text() can take back() as the maximum.
        std::sort(m_report.connectMs.begin(), m_report.connectMs.end());
        std::sort(m_report.roundTripMs.begin(), m_report.roundTripMs.end());
        return std::move(m_report);
    }

private:
    // All ones; client indices are below the client count, so they never reach it.
    static constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};

    // inet_pton gives the four bytes in network order, as the packet writers copy them.
    static std::optional<std::array<std::uint8_t, 4>> parseIPv4(const std::string& text)
    {
        std::array<std::uint8_t, 4> out{};
        if (inet_pton(AF_INET, text.c_str(), out.data()) != 1)
            return std::nullopt;
        return out;
    }

    // Locked because connect threads write failures into the same report.
    void fail(const std::string& reason)
    {
        std::lock_guard lock(m_mutex);
        if (m_report.failures.size() < kMaxFailureTexts)
            m_report.failures.push_back(reason);
    }

    void connectWorker()
    {
        for (;;) {
            // fetch_add hands each index to exactly one thread.
            const unsigned index = m_next.fetch_add(1);
            if (index >= m_options.clients)
                return;
            auto client = std::make_unique<Client>();
            client->index = index;
            client->channel = std::make_shared<RecordingVpnChannel>();
            platform::VpnChannelConfiguration configuration;
            configuration.ServerHostNameList = {platform::HostName(platform::text::toUtf16(m_options.host))};
            // Example: port 443 gives <orv-vpn-conf><port>443</port></orv-vpn-conf>, plus a
            // client-certificate element naming kIssuer when a certificate is configured.
            configuration.CustomField = u"<orv-vpn-conf><port>" + platform::text::toUtf16(std::to_string(m_options.port)) +
                                        u"</port>";
            if (m_certificate)
                configuration.CustomField += std::u16string(u"<client-certificate><issuer>") + kIssuer +
                                             u"</issuer></client-certificate>";
            configuration.CustomField += u"</orv-vpn-conf>";
            client->channel->setConfiguration(configuration);
            // The certificate answer is queued before the password answer.
            if (m_certificate)
                client->channel->scriptCredentialAnswer(RecordingVpnChannel::certificateAnswer(m_certificate));
            client->channel->scriptCredentialAnswer(RecordingVpnChannel::passwordAnswer(
                platform::text::toUtf16(m_options.user), platform::text::toUtf16(m_options.password)));
            const Clock::time_point begun = Clock::now();
            std::string failure;
            try {
                // Connect blocks this thread for the whole logon. The starts the recording channel
                // kept show whether a tunnel actually came up.
                m_plugin.Connect(client->channel);
                const auto starts = client->channel->starts();
                // The last start must have an outer transport and at least one assigned IPv4
                // address.
                if (starts.empty() || !starts.back().MainOuterTunnelTransport ||
                    starts.back().AssignedClientIpv4List.empty())
                    failure = "connect returned without a started IPv4 tunnel";
                else {
                    client->socket = starts.back().MainOuterTunnelTransport;
                    // Null for any other socket type, which this loop cannot register with epoll.
                    client->native = dynamic_cast<platform::LinuxStreamSocket*>(client->socket.get());
                    const auto address = parseIPv4(platform::text::toUtf8(starts.back().AssignedClientIpv4List[0].rawName()));
                    if (client->native == nullptr || !address)
                        failure = "the tunnel's socket or address is not usable here";
                    else
                        client->address = *address;
                }
            } catch (const std::exception& e) {
                failure = describe(e);
            }
            const Clock::time_point done = Clock::now();
            {
                std::lock_guard lock(m_mutex);
                m_lastConnected = std::max(m_lastConnected, done);
                // Connect time is recorded only for successes. Failed clients still go to the
                // loop, so it can count them as settled.
                if (failure.empty()) {
                    ++m_report.connected;
                    m_report.connectMs.push_back(msBetween(begun, done));
                    m_arrived.push_back(std::move(client));
                } else {
                    ++m_report.connectFailures;
                    if (m_report.failures.size() < kMaxFailureTexts)
                        m_report.failures.push_back("connect " + std::to_string(index) + ": " + failure);
                    m_finishedWithoutTunnel.push_back(std::move(client));
                }
            }
            // Wakes epoll_wait, so that the loop adopts at once instead of waiting out its
            // timeout. The counter's value is not used.
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(m_wake, &one, sizeof one);
        }
    }

    // Takes the tunnels the connect threads finished; true once every client has been tried.
    bool adopt()
    {
        // Swapping empties the shared queues in one step and keeps the lock short.
        std::vector<std::unique_ptr<Client>> arrived;
        std::vector<std::unique_ptr<Client>> failed;
        {
            std::lock_guard lock(m_mutex);
            arrived.swap(m_arrived);
            failed.swap(m_finishedWithoutTunnel);
        }
        // Failed clients take their slot with no socket, so every later pass skips them.
        for (auto& c : failed) {
            ++m_settled;
            ++m_failedSeen;
            m_clients[c->index] = std::move(c);
        }
        // Keyed by index, so an event leads straight to its slot. A nextPing of now sends the
        // first echo on the next pingDue.
        for (auto& c : arrived) {
            epoll_event e{};
            e.events = EPOLLIN | EPOLLRDHUP;
            e.data.u64 = c->index;
            ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, c->native->nativeHandle(), &e);
            c->nextPing = Clock::now();
            ++m_up;
            ++m_settled;
            m_report.peakTunnels = std::max(m_report.peakTunnels, m_up);
            m_clients[c->index] = std::move(c);
        }
        if (m_progress && (!arrived.empty() || !failed.empty()))
            m_progress("tunnels up " + std::to_string(m_up) + ", connect failures " +
                       std::to_string(m_failedSeen) + " of " + std::to_string(m_options.clients));
        // True once every index has come back, with a tunnel or not; the loop then stops calling
        // adopt.
        return m_settled == m_options.clients;
    }

    // Runs once per client. It unregisters the socket, counts an outstanding echo as lost, and
    // leaves the client in its slot.
    void closeTunnel(Client& c, const std::string& why)
    {
        if (c.closed)
            return;
        c.closed = true;
        ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, c.native->nativeHandle(), nullptr);
        --m_up;
        ++m_report.tunnelsLost;
        if (c.outstanding) {
            c.outstanding = false;
            ++m_report.pingsLost;
        }
        fail("tunnel " + std::to_string(c.index) + ": " + why);
    }

    // Drains the socket with a zero wait; a read of 0 means the gateway closed. Decapsulate splits
    // each read into IP packets and control frames, and the control frames are written back at
    // once. Any exception closes the tunnel.
    void receive(Client& c)
    {
        // One 64 KiB buffer is shared by all clients; this is only safe because one thread reads.
        platform::VpnPacketBuffer& received = m_received;
        try {
            while (!c.closed && c.socket->waitReadable(0)) {
                const std::size_t n = c.socket->read(received.data(), received.capacity());
                if (n == 0) {
                    closeTunnel(c, "the gateway closed the connection");
                    return;
                }
                received.setLength(n);
                platform::VpnPacketBufferList packets;
                platform::VpnPacketBufferList control;
                m_plugin.Decapsulate(c.channel, received, packets, control);
                while (control.Size() > 0) {
                    const auto frame = control.RemoveAtBegin();
                    c.socket->writeAll(frame->data(), frame->length());
                }
                while (packets.Size() > 0) {
                    const auto packet = packets.RemoveAtBegin();
                    // On the download's client, download segments are taken first; anything else
                    // falls through to the echo match.
                    if (m_download.client == &c && downloadSegment(*packet))
                        continue;
                    if (c.outstanding && isReply(*packet, m_target, identifier(c), static_cast<std::uint16_t>(c.sent))) {
                        c.outstanding = false;
                        ++m_report.pingsAnswered;
                        m_report.roundTripMs.push_back(msBetween(c.sentAt, Clock::now()));
                        // The interval counts from the send, not the reply. Example: 1000 ms
                        // interval and a 30 ms reply puts the next echo 970 ms after the reply.
                        c.nextPing = c.sentAt + std::chrono::milliseconds(m_options.pingIntervalMs);
                    } else {
                        ++m_report.badReplies;
                    }
                }
                // One cumulative acknowledgement for all that one read brought.
                if (m_download.client == &c && m_download.ackOwed && !m_download.finished)
                    sendSegment(c, kTcpAck, m_download.iss + 1, m_download.rcvNxt);
            }
        } catch (const std::exception& e) {
            closeTunnel(c, describe(e));
        }
    }

    // Example: index 5 gives 0x4005. The cast keeps only 16 bits, so indices from 0xC000 up wrap.
    static std::uint16_t identifier(const Client& c) { return static_cast<std::uint16_t>(0x4000 + c.index); }

    // Sends the echoes that are due and expires the ones that waited too long; the time until the
    // next thing is due.
    Clock::duration pingDue(bool& allDone)
    {
        // allDone stays true only while no live client has an echo in flight or echoes left to
        // send.
        allDone = true;
        const Clock::time_point now = Clock::now();
        // Starts one second out, so the loop looks again at least once a second.
        Clock::time_point next = now + std::chrono::seconds(1);
        for (auto& slot : m_clients) {
            if (!slot || !slot->socket || slot->closed)
                continue;
            Client& c = *slot;
            // An expired echo counts as lost, and the next one becomes due at once, in this same
            // pass.
            if (c.outstanding && now - c.sentAt >= std::chrono::milliseconds(m_options.pingTimeoutMs)) {
                c.outstanding = false;
                ++m_report.pingsLost;
                c.nextPing = now;
            }
            if (!c.outstanding && c.sent < m_options.pings && now >= c.nextPing)
                sendPing(c, now);
            // sendPing can close the client when its write fails.
            if (c.closed)
                continue;
            if (c.outstanding || c.sent < m_options.pings)
                allDone = false;
            if (c.outstanding)
                next = std::min(next, c.sentAt + std::chrono::milliseconds(m_options.pingTimeoutMs));
            else if (c.sent < m_options.pings)
                next = std::min(next, c.nextPing);
        }
        // Clamped at zero when something is already overdue.
        return std::max(Clock::duration::zero(), next - now);
    }

    // Write errors propagate to the caller. Every segment carries the acknowledgement, so sending
    // one settles any ack owed.
    void sendSegment(Client& c, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack)
    {
        auto packet = std::make_shared<platform::VpnPacketBuffer>(kSegmentLength);
        writeSegment(packet->data(), c.address, m_target, kProbePort, m_options.tcpSourcePort, flags, seq, ack);
        packet->setLength(kSegmentLength);
        platform::VpnPacketBufferList packets;
        packets.Append(packet);
        platform::VpnPacketBufferList frames;
        m_plugin.Encapsulate(c.channel, packets, frames);
        while (frames.Size() > 0) {
            const auto frame = frames.RemoveAtBegin();
            c.socket->writeAll(frame->data(), frame->length());
        }
        m_download.ackOwed = false;
    }

    // A segment of the download's connection, taken in; false for any other packet.
    bool downloadSegment(const platform::VpnPacketBuffer& packet)
    {
        const std::uint8_t* p = packet.data();
        const std::size_t n = packet.length();
        // 40 bytes is the smallest IPv4 header plus TCP header.
        if (n < 40 || (p[0] >> 4) != 4 || p[9] != 6)
            return false;
        const std::size_t ipHeader = std::size_t{p[0] & 0x0Fu} * 4;
        // Capped by the IP total length, so bytes beyond the datagram are not read as data.
        const std::size_t total = std::min<std::size_t>(n, std::size_t{p[2]} << 8 | p[3]);
        if (ipHeader < 20 || total < ipHeader + 20 || !std::equal(m_target.begin(), m_target.end(), p + 12))
            return false;
        const std::uint8_t* t = p + ipHeader;
        // From the target's tcpSourcePort to kProbePort, the reverse of what sendSegment sends.
        if ((t[0] << 8 | t[1]) != m_options.tcpSourcePort || (t[2] << 8 | t[3]) != kProbePort)
            return false;
        const std::size_t tcpHeader = std::size_t{static_cast<std::uint8_t>(t[12] >> 4)} * 4;
        if (tcpHeader < 20 || ipHeader + tcpHeader > total)
            return true;  // ours, but malformed: dropped
        Download& d = m_download;
        const std::uint8_t flags = t[13];
        const std::uint32_t seq = get32(t + 4);
        // Once finished, late segments are swallowed and acknowledged no more.
        if (d.finished)
            return true;
        if (flags & kTcpRst) {
            fail("TCP download: the gateway reset the connection");
            finishDownload(false);
            return true;
        }
        if (!d.established) {
            // A SYN-ACK that acknowledges iss + 1 completes the handshake. The final ACK goes out
            // from receive(), through ackOwed.
            if ((flags & (kTcpSyn | kTcpAck)) == (kTcpSyn | kTcpAck) && get32(t + 8) == d.iss + 1) {
                d.established = true;
                d.rcvNxt = seq + 1;
                d.since = d.last = Clock::now();
                d.ackOwed = true;
                m_report.tcpConnected = true;
            }
            return true;
        }
        // A FIN only makes an ack owed. It does not advance rcvNxt or end the download; the time
        // limit or a reset does.
        const std::size_t length = total - ipHeader - tcpHeader;
        if (length > 0 || (flags & kTcpFin))
            d.ackOwed = true;
        if (length == 0 || seq != d.rcvNxt)
            return true;  // a duplicate or a gap: the acknowledgement says what we expect
        const std::uint8_t* data = t + tcpHeader;
        // In-order data only reaches here, so tcpBytes is this segment's offset in the stream.
        // Example: after 1460 bytes, the next segment is checked against chargenByte(1460) onward.
        for (std::size_t i = 0; i < length; ++i)
            if (data[i] != chargenByte(m_report.tcpBytes + i))
                ++m_report.tcpWrongBytes;
        // Wraps modulo 2^32, as TCP sequence numbers do.
        d.rcvNxt += static_cast<std::uint32_t>(length);
        m_report.tcpBytes += length;
        d.last = Clock::now();
        return true;
    }

    // Starts the download on the first tunnel still up; false when there is none.
    bool startDownload()
    {
        // Set first, so the download is tried only once even when this attempt fails.
        m_download.started = true;
        // Picks the live tunnel with the lowest index.
        for (auto& slot : m_clients) {
            if (slot && slot->socket && !slot->closed) {
                m_download.client = slot.get();
                m_download.sentSyn = Clock::now();
                try {
                    sendSegment(*slot, kTcpSyn, m_download.iss, 0);
                } catch (const std::exception& e) {
                    closeTunnel(*slot, describe(e));
                    finishDownload(false);
                    return false;
                }
                return true;
            }
        }
        fail("TCP download: no tunnel is up");
        m_download.finished = true;
        return false;
    }

    // Runs once. The duration runs from the handshake to the last in-order data, and is 0 when
    // nothing was established. When reset is true, RST|ACK tells the gateway to drop its side.
    void finishDownload(bool reset)
    {
        Download& d = m_download;
        if (d.finished)
            return;
        d.finished = true;
        m_report.tcpSeconds = std::chrono::duration<double>(d.last - d.since).count();
        if (reset && d.client && !d.client->closed) {
            try {
                sendSegment(*d.client, kTcpRst | kTcpAck, d.iss + 1, d.rcvNxt);
            } catch (const std::exception& e) {
                closeTunnel(*d.client, describe(e));
            }
        }
    }

    // The download's part of the loop: the time until it wants to look again, or nullopt once done.
    std::optional<Clock::duration> downloadDue()
    {
        // A tcpDownloadMs of 0 turns the download off.
        if (m_options.tcpDownloadMs == 0 || m_download.finished)
            return std::nullopt;
        if (!m_download.started && !startDownload())
            return std::nullopt;
        const Clock::time_point now = Clock::now();
        Download& d = m_download;
        // d.client is set here, since startDownload only returns true after setting it.
        if (d.client->closed) {
            finishDownload(false);
            return std::nullopt;
        }
        // Before the handshake the deadline is pingTimeoutMs after the SYN; after it,
        // tcpDownloadMs after establishment. Example: 10000 ms established at t ends with a reset
        // at t + 10 s.
        const Clock::time_point end = d.established ? d.since + std::chrono::milliseconds(m_options.tcpDownloadMs)
                                                    : d.sentSyn + std::chrono::milliseconds(m_options.pingTimeoutMs);
        if (now >= end) {
            if (!d.established)
                fail("TCP download: the connection was not accepted");
            finishDownload(true);
            return std::nullopt;
        }
        return end - now;
    }

    void sendPing(Client& c, Clock::time_point now)
    {
        // Counted before sending, so sequences start at 1 and match c.sent in isReply. A failed
        // send still uses up one of the pings, though not pingsSent.
        ++c.sent;
        auto packet = std::make_shared<platform::VpnPacketBuffer>(kEchoLength);
        writeEcho(packet->data(), c.address, m_target, identifier(c), static_cast<std::uint16_t>(c.sent));
        packet->setLength(kEchoLength);
        platform::VpnPacketBufferList packets;
        packets.Append(packet);
        platform::VpnPacketBufferList frames;
        try {
            m_plugin.Encapsulate(c.channel, packets, frames);
            while (frames.Size() > 0) {
                const auto frame = frames.RemoveAtBegin();
                c.socket->writeAll(frame->data(), frame->length());
            }
            // Marked outstanding only after the write succeeded.
            c.outstanding = true;
            c.sentAt = now;
            ++m_report.pingsSent;
        } catch (const std::exception& e) {
            closeTunnel(c, describe(e));
        }
    }

    // Each round runs in order: adopt while connects are pending, do the echo work, and, only once
    // every client has settled and the echoes are done, do the download. The loop returns when the
    // download is off or finished.
    void loop()
    {
        bool connecting = true;
        std::array<epoll_event, 128> events{};
        for (;;) {
            if (connecting)
                connecting = !adopt();
            bool pingsDone = false;
            Clock::duration wait = pingDue(pingsDone);
            if (!connecting && pingsDone) {
                const auto download = downloadDue();
                if (!download)
                    return;
                wait = *download;
            }
            // Rounded up, so that a wait of 0.3 ms becomes 1 ms rather than a 0 that would spin.
            const int timeout = static_cast<int>(
                std::ceil(std::chrono::duration<double, std::milli>(wait).count()));
            const int n = ::epoll_wait(m_epoll, events.data(), static_cast<int>(events.size()), timeout);
            for (int i = 0; i < n; ++i) {
                const std::uint64_t key = events[static_cast<std::size_t>(i)].data.u64;
                if (key == kWakeKey) {
                    std::uint64_t count = 0;
                    // Reading resets the eventfd counter, so it stops reporting readable.
                    [[maybe_unused]] const auto r = ::read(m_wake, &count, sizeof count);
                    continue;
                }
                // Closed clients are skipped, since an event can still arrive in the batch after
                // closeTunnel ran.
                if (key < m_clients.size() && m_clients[key] && !m_clients[key]->closed)
                    receive(*m_clients[key]);
            }
        }
    }

    // A reference: the options must outlive the Run.
    const LoadOptions& m_options;
    const std::function<void(const std::string&)>& m_progress;
    OrvVpnPluginAppBg::VpnPlugInImpl m_plugin;
    // Declared after m_options, so it is initialised from options that are already bound.
    const platform::CertificatePtr m_certificate = configuredCertificate(m_options);
    std::array<std::uint8_t, 4> m_target{};
    platform::VpnPacketBuffer m_received{65536};  // the loop's
    int m_epoll = -1;
    int m_wake = -1;
    // The next client index for a connect thread to claim.
    std::atomic<unsigned> m_next{0};
    std::vector<std::unique_ptr<Client>> m_clients;  // by index; the loop's
    // Tunnels currently up; adoption raises it and closeTunnel lowers it.
    unsigned m_up = 0;
    unsigned m_settled = 0;     // clients whose connect has finished, either way
    unsigned m_failedSeen = 0;

    // The TCP download after the echoes (the loop's alone).
    struct Download {
        // The tunnel that carries the download; null until startDownload.
        Client* client = nullptr;
        bool started = false;
        bool finished = false;
        bool established = false;
        bool ackOwed = false;
        // This side's initial sequence number. The SYN carries it, and every later segment carries
        // iss + 1.
        std::uint32_t iss = 0x4f525600;
        // The next byte expected from the gateway, and the value of each acknowledgement.
        std::uint32_t rcvNxt = 0;
        // When the SYN went out; it sets the handshake deadline.
        Clock::time_point sentSyn;
        // since marks the handshake; last marks the latest in-order data, or the handshake.
        Clock::time_point since;
        Clock::time_point last;
    } m_download;

    std::mutex m_mutex;  // guards the three below and the connect side of m_report
    std::vector<std::unique_ptr<Client>> m_arrived;
    std::vector<std::unique_ptr<Client>> m_finishedWithoutTunnel;
    Clock::time_point m_lastConnected{};
    LoadReport m_report;
};

} // namespace

// Linear interpolation between the nearest ranks; 0 for an empty list. Example: {10, 20, 30, 40}
// at p = 90 gives rank 2.7, so 30 + 10 × 0.7 = 37. At p = 100 the high index is clamped to the
// last element.
double percentile(const std::vector<double>& sorted, double p)
{
    if (sorted.empty())
        return 0;
    const double rank = p / 100.0 * static_cast<double>(sorted.size() - 1);
    const std::size_t low = static_cast<std::size_t>(std::floor(rank));
    const std::size_t high = std::min(low + 1, sorted.size() - 1);
    return sorted[low] + (sorted[high] - sorted[low]) * (rank - static_cast<double>(low));
}

std::string LoadReport::text() const
{
    // Each line is formatted into 256 bytes; snprintf cuts off anything longer.
    char line[256];
    std::string out;
    std::snprintf(line, sizeof line, "clients %u, connected %u, connect failures %u\n", attempted, connected,
                  connectFailures);
    out += line;
    std::snprintf(line, sizeof line, "connect phase %.2f s, %.1f sessions/s\n", connectPhaseSeconds,
                  sessionsPerSecond);
    out += line;
    std::snprintf(line, sizeof line, "logon to PPP up: median %.1f ms, p90 %.1f ms, max %.1f ms\n",
                  percentile(connectMs, 50), percentile(connectMs, 90), connectMs.empty() ? 0.0 : connectMs.back());
    out += line;
    std::snprintf(line, sizeof line, "tunnels: peak %u, held at the end %u, lost %u\n", peakTunnels, tunnelsHeld,
                  tunnelsLost);
    out += line;
    std::snprintf(line, sizeof line,
                  "pings: sent %llu, answered %llu, lost %llu, stray packets %llu\n",
                  static_cast<unsigned long long>(pingsSent), static_cast<unsigned long long>(pingsAnswered),
                  static_cast<unsigned long long>(pingsLost), static_cast<unsigned long long>(badReplies));
    out += line;
    std::snprintf(line, sizeof line, "ping round trip: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
                  percentile(roundTripMs, 50), percentile(roundTripMs, 99),
                  roundTripMs.empty() ? 0.0 : roundTripMs.back());
    out += line;
    // Printed only if the handshake succeeded. Example: 12,500,000 bytes in 2 s prints 50.0
    // Mbit/s.
    if (tcpConnected) {
        std::snprintf(line, sizeof line, "TCP download: %llu bytes in %.2f s, %.1f Mbit/s, %llu wrong bytes\n",
                      static_cast<unsigned long long>(tcpBytes), tcpSeconds,
                      tcpSeconds > 0 ? static_cast<double>(tcpBytes) * 8 / tcpSeconds / 1e6 : 0.0,
                      static_cast<unsigned long long>(tcpWrongBytes));
        out += line;
    }
    for (const std::string& f : failures)
        out += "failure: " + f + "\n";
    return out;
}

// Registers the factories the plugin draws on. The paths are captured by copy, so the factories do
// not depend on options staying alive.
void installPlatform(const LoadOptions& options)
{
    const std::string caFile = options.caFile;
    USocketBlocking::setDefaultSocketFactory([caFile] {
        platform::StreamSocketOptions socketOptions;
        socketOptions.tls.extraCaFile = caFile;
        return platform::makeLinuxStreamSocket(socketOptions);
    });
    platform::setHttpClientFactory([caFile] {
        platform::HttpClientOptions httpOptions;
        httpOptions.extraCaFile = caFile;
        return platform::makeCurlHttpClient(httpOptions);
    });
    platform::setXmlDocumentFactory([] { return platform::makePugiXmlDocument(); });
    const std::string settings = options.settingsFile;
    platform::setLocalSettingsFactory([settings]() -> std::unique_ptr<platform::LocalSettings> {
        return std::make_unique<platform::SqliteLocalSettings>(settings);
    });
    platform::setProtectionFactory(
        []() -> std::unique_ptr<platform::Protection> { return std::make_unique<platform::OpenSslProtection>(); });
    // The certificate record is built once here, and every store the factory makes shares it.
    platform::setCertificateStoreFactory([certificate = configuredCertificate(options)]()
                                             -> std::unique_ptr<platform::CertificateStore> {
        return std::make_unique<OneCertificate>(certificate);
    });
    platform::installGettextResourceLoader();
}

// Blocks for the whole run, on the caller's thread, which becomes the loop thread.
LoadReport runLoad(const LoadOptions& options, const std::function<void(const std::string&)>& progress)
{
    Run run(options, progress);
    return run.run();
}

} // namespace orvload
