// Split DNS: the rules from Start's arguments to the link's DNS plan, then ResolvedDns against a
// recording resolve1 service on a private D-Bus daemon (never the system bus).

#include "PrivateBus.h"
#include "ResolvedDns.h"

#include "platform/TextUtf.h"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using host::DnsPlan;
using host::ResolvedDns;

namespace {

platform::HostName hostName(const std::string& text) { return platform::HostName(platform::text::toUtf16(text)); }

std::vector<platform::HostName> hosts(const std::vector<std::string>& texts)
{
    std::vector<platform::HostName> out;
    for (const std::string& t : texts)
        out.push_back(hostName(t));
    return out;
}

platform::VpnNamespaceInfo space(const std::string& name, const std::vector<std::string>& dns,
                                 const std::vector<std::string>& proxies = {})
{
    return platform::VpnNamespaceInfo{platform::text::toUtf16(name), hosts(dns), hosts(proxies)};
}

std::vector<platform::VpnRoute> routes(const std::vector<std::pair<std::string, int>>& list)
{
    std::vector<platform::VpnRoute> out;
    for (const auto& [address, prefix] : list)
        out.push_back(platform::VpnRoute{hostName(address), static_cast<std::uint8_t>(prefix)});
    return out;
}

struct StartShape {
    std::vector<std::pair<std::string, int>> ipv4Routes;
    std::vector<std::pair<std::string, int>> ipv6Routes;
    std::optional<std::vector<platform::VpnNamespaceInfo>> namespaces; // nullopt: no assignment
    std::optional<std::string> autoConfig;
};

platform::VpnStartArguments startArguments(const StartShape& shape)
{
    platform::VpnStartArguments arguments;
    arguments.RouteAssignment.Ipv4InclusionRoutes = routes(shape.ipv4Routes);
    arguments.RouteAssignment.Ipv6InclusionRoutes = routes(shape.ipv6Routes);
    if (shape.namespaces || shape.autoConfig) {
        platform::VpnNamespaceAssignment assignment;
        if (shape.namespaces)
            assignment.NamespaceList = *shape.namespaces;
        if (shape.autoConfig)
            assignment.ProxyAutoConfigUri = platform::text::toUtf16(*shape.autoConfig);
        arguments.NamespaceAssignment = assignment;
    }
    return arguments;
}

const std::vector<std::pair<std::string, int>> kSplit4{{"10.0.0.0", 8}};
const std::vector<std::pair<std::string, int>> kHalves4{{"128.0.0.0", 1}, {"0.0.0.0", 1}};
const std::vector<std::pair<std::string, int>> kHalves6{{"0000:0000:0000:0000:0000:0000:0000:0000", 1},
                                                        {"8000:0000:0000:0000:0000:0000:0000:0000", 1}};

struct PlanCase {
    const char* name;
    StartShape shape;
    std::vector<std::string> ipv4Servers;
    std::vector<std::string> ipv6Servers;
    std::vector<std::string> domains;
    bool defaultRoute;
    std::vector<std::string> noteParts; // each note must contain its part, same count and order
};

TEST(DnsPlanTest, TableOfRules)
{
    const std::vector<std::string> dns{"10.0.0.53", "fd00::53"};
    const std::vector<std::string> proxy{"proxy.corp.example:8080"};
    const std::vector<std::string> direct{"0.0.0.0"};
    const std::vector<PlanCase> cases{
        {"no namespace assignment", {kHalves4, {}, std::nullopt, std::nullopt}, {}, {}, {}, false, {}},
        {"split tunnel: names become routing domains, servers per family",
         {kSplit4, {}, {{space(".corp.example", dns), space(".lab.example", dns)}}, std::nullopt},
         {"10.0.0.53"},
         {"fd00::53"},
         {"corp.example", "lab.example"},
         false,
         {}},
        {"full IPv4 tunnel by its two halves: default route",
         {kHalves4, {}, {{space(".corp.example", {"10.0.0.53"})}}, std::nullopt},
         {"10.0.0.53"},
         {},
         {"corp.example", "."},
         true,
         {}},
        {"full IPv6 tunnel beside a split IPv4 one: default route",
         {kSplit4, kHalves6, {{space(".corp.example", {"10.0.0.53"})}}, std::nullopt},
         {"10.0.0.53"},
         {},
         {"corp.example", "."},
         true,
         {}},
        {"one IPv4 default route, split suffix",
         {{{"0.0.0.0", 0}}, {}, {{space("corp.example", {"10.0.0.53"})}}, std::nullopt},
         {"10.0.0.53"},
         {},
         {"corp.example", "."},
         true,
         {}},
        {"a quarter missing is no full tunnel",
         {{{"0.0.0.0", 1}, {"128.0.0.0", 2}}, {}, {{space(".corp.example", {"10.0.0.53"})}}, std::nullopt},
         {"10.0.0.53"},
         {},
         {"corp.example"},
         false,
         {}},
        {"many small prefixes that cover everything: full tunnel",
         {{{"0.0.0.0", 2}, {"64.0.0.0", 2}, {"128.0.0.0", 3}, {"160.0.0.0", 3}, {"192.0.0.0", 2}},
          {},
          {{space(".corp.example", {"10.0.0.53"})}},
          std::nullopt},
         {"10.0.0.53"},
         {},
         {"corp.example", "."},
         true,
         {}},
        {"name space \".\" in a split tunnel: default route",
         {kSplit4, {}, {{space(".", {"10.0.0.53"})}}, std::nullopt},
         {"10.0.0.53"},
         {},
         {"."},
         true,
         {}},
        {"full tunnel without DNS servers: nothing for the link, the auto-config URI as a note",
         {kHalves4, {}, std::nullopt, "http://wpad.corp.example/proxy.pac"},
         {},
         {},
         {},
         false,
         {"auto-config URI http://wpad.corp.example/proxy.pac (not applied"}},
        {"proxies: exclusions go direct, includes use the proxy",
         {kSplit4,
          {},
          {{space(".corp.example", {"10.0.0.53"}, direct), space(".lab.example", {"10.0.0.53"}, proxy)}},
          std::nullopt},
         {"10.0.0.53"},
         {},
         {"corp.example", "lab.example"},
         false,
         {"names in corp.example bypass the web proxy", "names in lab.example use web proxy proxy.corp.example:8080"}},
        {"no user or password of a proxy in the notes",
         {kSplit4,
          {},
          {{space(".lab.example", {"10.0.0.53"}, {"alice:secret@proxy.corp.example:8080"})}},
          "http://alice:secret@wpad.corp.example/proxy.pac?user=x@y"},
         {"10.0.0.53"},
         {},
         {"lab.example"},
         false,
         {"use web proxy proxy.corp.example:8080 (", "auto-config URI http://wpad.corp.example/proxy.pac?user=x@y ("}},
        {"exclusions: below a routing domain noted, outside it already honoured",
         {kSplit4,
          {},
          {{space(".corp.example", {"10.0.0.53"}), space(".hr.corp.example", {}), space(".other.example", {})}},
          std::nullopt},
         {"10.0.0.53"},
         {},
         {"corp.example"},
         false,
         {"exclusion of hr.corp.example not applied: routing domain ~corp.example"}},
        {"exclusions in a full tunnel: the default route claims them",
         {kHalves4, {}, {{space(".corp.example", {"10.0.0.53"}), space(".other.example", {}, direct)}}, std::nullopt},
         {"10.0.0.53"},
         {},
         {"corp.example", "."},
         true,
         {"names in other.example bypass", "exclusion of other.example not applied: routing domain ~."}},
        {"gateway texts: odd forms normalised, junk rejected with a note",
         {kSplit4,
          {},
          {{space("CORP.Example.", {"10.0.0.53", "FD00:0::53", "dns.corp.example"}), space("bad name\n", {"10.0.0.53"}),
            space("a..b", {"10.0.0.54"}), space(".corp.example", {"fd00::53"})}},
          std::nullopt},
         {"10.0.0.53", "10.0.0.54"},
         {"fd00::53"},
         {"corp.example"},
         false,
         {"server 'dns.corp.example' ignored", "name space 'bad name?' not applied: not a domain name",
          "name space 'a..b' not applied"}},
        {"servers no name routes to are dropped",
         {kSplit4, {}, {{space("*.corp.example", {"10.0.0.53"})}}, std::nullopt},
         {},
         {},
         {},
         false,
         {"'*.corp.example' not applied", "servers 10.0.0.53 not applied: no name space routes names to them"}},
        {"a label longer than 63 bytes is no domain",
         {kSplit4, {}, {{space(std::string(64, 'a') + ".example", {"10.0.0.53"})}}, std::nullopt},
         {},
         {},
         {},
         false,
         {"not a domain name", "servers 10.0.0.53 not applied"}},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        const DnsPlan plan = host::planDns(startArguments(c.shape));
        EXPECT_EQ(plan.ipv4Servers, c.ipv4Servers);
        EXPECT_EQ(plan.ipv6Servers, c.ipv6Servers);
        EXPECT_EQ(plan.routingDomains, c.domains);
        EXPECT_EQ(plan.defaultRoute, c.defaultRoute);
        ASSERT_EQ(plan.notes.size(), c.noteParts.size()) << ::testing::PrintToString(plan.notes);
        for (std::size_t i = 0; i < c.noteParts.size(); ++i)
            EXPECT_NE(plan.notes[i].find(c.noteParts[i]), std::string::npos) << plan.notes[i];
        for (const std::string& note : plan.notes)
            for (char ch : note)
                EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << note;
    }
}

TEST(DnsPlanTest, DescribeNamesEverything)
{
    const DnsPlan plan = host::planDns(
        startArguments({kHalves4, {}, {{space(".corp.example", {"fd00::53", "10.0.0.53"})}}, std::nullopt}));
    EXPECT_EQ(host::describe(plan), "servers 10.0.0.53 fd00::53; routing domains ~corp.example ~.; default route yes");
    EXPECT_EQ(host::describe(DnsPlan{}), "servers none; routing domains none; default route no");
}

// Owns org.freedesktop.resolve1 on the private bus and records each Manager call as one line,
// e.g. "SetLinkDNS 4242 10.0.0.53 fd00::53". The method named `refuse` answers the error `refusal`.
class RecordingResolved {
public:
    RecordingResolved(std::string address, std::string refuse = {}, std::string refusal = SD_BUS_ERROR_ACCESS_DENIED)
        : m_address(std::move(address)), m_refuse(std::move(refuse)), m_refusal(std::move(refusal))
    {
        m_thread = std::thread([this] { run(); });
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_state != 0; });
    }

    ~RecordingResolved()
    {
        m_stop = true;
        m_thread.join();
    }

    bool ready() const
    {
        std::lock_guard lock(m_mutex);
        return m_state > 0;
    }

    std::vector<std::string> calls() const
    {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    static RecordingResolved& self(void* userdata) { return *static_cast<RecordingResolved*>(userdata); }

    int record(sd_bus_message* m, sd_bus_error* error, std::string line)
    {
        const bool refused = m_refuse == sd_bus_message_get_member(m);
        {
            std::lock_guard lock(m_mutex);
            m_calls.push_back(line + (refused ? " (refused)" : ""));
        }
        if (refused)
            return sd_bus_error_set(error, m_refusal.c_str(), "refused by the test");
        return sd_bus_reply_method_return(m, "");
    }

    static int onSetLinkDns(sd_bus_message* m, void* userdata, sd_bus_error* error)
    {
        int ifIndex = 0;
        std::string line = "SetLinkDNS";
        int r = sd_bus_message_read(m, "i", &ifIndex);
        line += " " + std::to_string(ifIndex);
        if (r >= 0)
            r = sd_bus_message_enter_container(m, 'a', "(iay)");
        while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "iay")) > 0) {
            int family = 0;
            const void* bytes = nullptr;
            size_t size = 0;
            r = sd_bus_message_read(m, "i", &family);
            if (r >= 0)
                r = sd_bus_message_read_array(m, 'y', &bytes, &size);
            if (r < 0)
                break;
            char text[INET6_ADDRSTRLEN] = "?";
            if ((family == AF_INET && size == 4) || (family == AF_INET6 && size == 16))
                inet_ntop(family, bytes, text, sizeof text);
            line += " " + std::to_string(family) + ":" + text;
            r = sd_bus_message_exit_container(m);
        }
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
        return r < 0 ? r : self(userdata).record(m, error, line);
    }

    static int onSetLinkDomains(sd_bus_message* m, void* userdata, sd_bus_error* error)
    {
        int ifIndex = 0;
        std::string line = "SetLinkDomains";
        int r = sd_bus_message_read(m, "i", &ifIndex);
        line += " " + std::to_string(ifIndex);
        if (r >= 0)
            r = sd_bus_message_enter_container(m, 'a', "(sb)");
        const char* name = nullptr;
        int routing = 0;
        while (r >= 0 && (r = sd_bus_message_read(m, "(sb)", &name, &routing)) > 0)
            line += std::string(" ") + (routing ? "~" : "") + name;
        if (r >= 0)
            r = sd_bus_message_exit_container(m);
        return r < 0 ? r : self(userdata).record(m, error, line);
    }

    static int onSetLinkDefaultRoute(sd_bus_message* m, void* userdata, sd_bus_error* error)
    {
        int ifIndex = 0;
        int enable = 0;
        const int r = sd_bus_message_read(m, "ib", &ifIndex, &enable);
        return r < 0 ? r
                     : self(userdata).record(m, error, "SetLinkDefaultRoute " + std::to_string(ifIndex)
                                                           + (enable ? " yes" : " no"));
    }

    static int onRevertLink(sd_bus_message* m, void* userdata, sd_bus_error* error)
    {
        int ifIndex = 0;
        const int r = sd_bus_message_read(m, "i", &ifIndex);
        return r < 0 ? r : self(userdata).record(m, error, "RevertLink " + std::to_string(ifIndex));
    }

    void setState(int state)
    {
        std::lock_guard lock(m_mutex);
        m_state = state;
        m_changed.notify_all();
    }

    void run()
    {
        static const sd_bus_vtable kVtable[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", onSetLinkDns, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", onSetLinkDomains, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", onSetLinkDefaultRoute, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_METHOD("RevertLink", "i", "", onRevertLink, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END,
        };
        sd_bus* bus = nullptr;
        int r = sd_bus_new(&bus);
        if (r >= 0)
            r = sd_bus_set_address(bus, m_address.c_str());
        if (r >= 0)
            r = sd_bus_set_bus_client(bus, 1);
        if (r >= 0)
            r = sd_bus_start(bus);
        if (r >= 0)
            r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/resolve1", "org.freedesktop.resolve1.Manager",
                                         kVtable, this);
        if (r >= 0)
            r = sd_bus_request_name(bus, "org.freedesktop.resolve1", 0);
        setState(r >= 0 ? 1 : -1);
        // Short waits only so that the stop flag is seen; every call is answered as it comes.
        while (r >= 0 && !m_stop) {
            r = sd_bus_process(bus, nullptr);
            if (r == 0)
                r = sd_bus_wait(bus, 20'000);
        }
        if (bus)
            sd_bus_release_name(bus, "org.freedesktop.resolve1");
        sd_bus_flush_close_unref(bus);
    }

    std::string m_address;
    std::string m_refuse;
    std::string m_refusal;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_state = 0; // 1 owning the name, -1 failed
    std::vector<std::string> m_calls;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class ResolvedDnsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { s_bus.start(); }
    static void TearDownTestSuite() { s_bus.stop(); }

    void SetUp() override
    {
        if (s_bus.address().empty())
            GTEST_FAIL() << "the private dbus-daemon did not start";
    }

    static const std::string& address() { return s_bus.address(); }

    static platform::VpnStartArguments fullTunnel()
    {
        return startArguments({kHalves4,
                               {},
                               {{space(".corp.example", {"10.0.0.53", "fd00::53"}, {"0.0.0.0"}),
                                 space(".other.example", {})}},
                               std::nullopt});
    }

    static platform::VpnStartArguments splitTunnel()
    {
        return startArguments(
            {kSplit4, {}, {{space(".corp.example", {"10.0.0.53"}), space(".lab.example", {"10.0.0.53"})}}, std::nullopt});
    }

    static constexpr int kLink = 4242; // no such link here: lines name it "link 4242"

    static PrivateBus s_bus;
};

PrivateBus ResolvedDnsTest::s_bus;

TEST_F(ResolvedDnsTest, ApplySetsTheLinkAndRevertHandsItBack)
{
    RecordingResolved service(address());
    ASSERT_TRUE(service.ready());
    ResolvedDns dns(address());

    const std::vector<std::string> lines = dns.apply(kLink, fullTunnel());
    EXPECT_EQ(service.calls(), (std::vector<std::string>{"SetLinkDNS 4242 2:10.0.0.53 10:fd00::53",
                                                         "SetLinkDomains 4242 ~corp.example ~.",
                                                         "SetLinkDefaultRoute 4242 yes"}));
    // Only what has no home on the link: the proxy bypass and the exclusion the default route claims.
    EXPECT_EQ(lines, host::planDns(fullTunnel()).notes);
    EXPECT_EQ(lines.size(), 2u);
    EXPECT_EQ(dns.plan(), host::planDns(fullTunnel()));

    dns.revert();
    dns.revert();
    EXPECT_EQ(service.calls().size(), 4u);
    EXPECT_EQ(service.calls().back(), "RevertLink 4242");
    EXPECT_EQ(dns.plan(), DnsPlan{});
}

TEST_F(ResolvedDnsTest, SplitTunnelIsNoDefaultRouteAndANewLinkRevertsTheOld)
{
    RecordingResolved service(address());
    ASSERT_TRUE(service.ready());
    {
        ResolvedDns dns(address());
        EXPECT_TRUE(dns.apply(kLink, splitTunnel()).empty());
        EXPECT_TRUE(dns.apply(kLink + 1, splitTunnel()).empty());
    } // the destructor reverts
    EXPECT_EQ(service.calls(),
              (std::vector<std::string>{"SetLinkDNS 4242 2:10.0.0.53", "SetLinkDomains 4242 ~corp.example ~lab.example",
                                        "SetLinkDefaultRoute 4242 no", "RevertLink 4242", "SetLinkDNS 4243 2:10.0.0.53",
                                        "SetLinkDomains 4243 ~corp.example ~lab.example", "SetLinkDefaultRoute 4243 no",
                                        "RevertLink 4243"}));
}

TEST_F(ResolvedDnsTest, NothingToSetLeavesResolvedAloneAndTakesBackAnEarlierApply)
{
    RecordingResolved service(address());
    ASSERT_TRUE(service.ready());
    ResolvedDns dns(address());
    const platform::VpnStartArguments noDns
        = startArguments({kHalves4, {}, std::nullopt, "http://wpad.corp.example/proxy.pac"});
    const std::vector<std::string> lines = dns.apply(kLink, noDns);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("auto-config URI http://wpad.corp.example/proxy.pac"), std::string::npos);
    dns.revert();
    EXPECT_TRUE(service.calls().empty());

    // A new Start without DNS on the same link: the old servers must not stay behind.
    EXPECT_TRUE(dns.apply(kLink, splitTunnel()).empty());
    EXPECT_EQ(dns.apply(kLink, noDns).size(), 1u);
    EXPECT_EQ(dns.plan(), host::planDns(noDns));
    dns.revert();
    EXPECT_EQ(service.calls(), (std::vector<std::string>{"SetLinkDNS 4242 2:10.0.0.53",
                                                         "SetLinkDomains 4242 ~corp.example ~lab.example",
                                                         "SetLinkDefaultRoute 4242 no", "RevertLink 4242"}));
}

TEST_F(ResolvedDnsTest, ARefusedCallIsReportedAndTheRestStillApplied)
{
    struct Case {
        const char* error;
        std::vector<std::string> lines;
        std::vector<std::string> calls;
    };
    const std::string domains = "DNS routing domains ~corp.example ~lab.example not applied to link 4242: ";
    const std::vector<Case> cases{
        // A refusal of one call leaves the others to do their part.
        {SD_BUS_ERROR_ACCESS_DENIED,
         {domains + "SetLinkDomains refused: org.freedesktop.DBus.Error.AccessDenied: refused by the test"},
         {"SetLinkDNS 4242 2:10.0.0.53", "SetLinkDomains 4242 ~corp.example ~lab.example (refused)",
          "SetLinkDefaultRoute 4242 no", "RevertLink 4242"}},
        // resolved gone after the first call: the rest is reported, not waited for.
        {SD_BUS_ERROR_NO_REPLY,
         {domains + "SetLinkDomains refused: org.freedesktop.DBus.Error.NoReply: refused by the test",
          "DNS default route no not applied to link 4242: systemd-resolved is not reachable"},
         {"SetLinkDNS 4242 2:10.0.0.53", "SetLinkDomains 4242 ~corp.example ~lab.example (refused)",
          "RevertLink 4242"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        RecordingResolved service(address(), "SetLinkDomains", c.error);
        ASSERT_TRUE(service.ready());
        ResolvedDns dns(address());
        EXPECT_EQ(dns.apply(kLink, splitTunnel()), c.lines);
        dns.revert();
        EXPECT_EQ(service.calls(), c.calls);
    }
}

TEST_F(ResolvedDnsTest, WithoutResolvedItSaysWhatWasNotApplied)
{
    struct Case {
        const char* name;
        std::string address;
        const char* cause;
    };
    const std::vector<Case> cases{
        {"name not owned", address(),
         "systemd-resolved is not reachable: SetLinkDNS refused: org.freedesktop.DBus.Error.ServiceUnknown"},
        {"no bus at all", "unix:path=" + s_bus.dir() + "/nothing-here", "cannot connect to the D-Bus bus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResolvedDns dns(c.address);
        std::vector<std::string> lines;
        EXPECT_NO_THROW(lines = dns.apply(kLink, splitTunnel()));
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("DNS not applied to link 4242 (servers 10.0.0.53; routing domains ~corp.example "
                                 "~lab.example; default route no): ",
                                 0),
                  0u)
            << lines[0];
        EXPECT_NE(lines[0].find(c.cause), std::string::npos) << lines[0];
        dns.revert();
    }
}

TEST_F(ResolvedDnsTest, ResolvedOfAnotherNetworkNamespaceIsLeftAlone)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a private network namespace";
    RecordingResolved service(address());
    ASSERT_TRUE(service.ready());
    // Only this thread moves: resolved (the service thread) stays in the process's namespace, where
    // link 4242 would be some other link.
    int unshared = -1;
    int error = 0;
    std::vector<std::string> lines;
    std::thread([&] {
        unshared = ::unshare(CLONE_NEWNET);
        error = errno;
        if (unshared == 0) {
            ResolvedDns dns(address());
            lines = dns.apply(kLink, splitTunnel());
        }
    }).join();
    if (unshared != 0)
        GTEST_SKIP() << "cannot make a private network namespace: " << std::strerror(error);
    EXPECT_TRUE(service.calls().empty());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("DNS not applied to link 4242 ("), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("): systemd-resolved runs in another network namespace"), std::string::npos) << lines[0];
}

} // namespace
