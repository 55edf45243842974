// The VPN channel's value types and the recording channel that tests of the plug-in drive.

#include "RecordingVpnChannel.h"
#include "Utf.h"
#include "platform/ErrorCodes.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace platform;
using platform::fake::RecordingVpnChannel;
using Operation = RecordingVpnChannel::Operation;

namespace {

// A concrete plug-in context type for the channel to hold and hand back.
struct Context : VpnPlugInContext {
    int value = 0;
};

// Runs call and returns the code of the PlatformException it throws, or 0 when it returns
// normally; any other exception passes through.
HResult codeOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const PlatformException& e) {
        return e.code();
    }
    return 0;
}

// Fills every start field except the interface id and the transports. It gives two IPv6 addresses,
// routes of every kind but IPv6 exclusion, and a second namespace with no DNS servers or proxies,
// so describe has a value or a none to print on each of those lines.
VpnStartArguments fullStart()
{
    VpnStartArguments a;
    a.AssignedClientIpv4List = {HostName(u"10.1.2.3")};
    a.AssignedClientIpv6List = {HostName(u"fe80::1"), HostName(u"2001:db8::5")};
    a.RouteAssignment.Ipv4InclusionRoutes = {{HostName(u"10.0.0.0"), 8}};
    a.RouteAssignment.Ipv4ExclusionRoutes = {{HostName(u"10.9.0.0"), 16}};
    a.RouteAssignment.Ipv6InclusionRoutes = {{HostName(u"2001:0db8:0000:0000:0000:0000:0000:0000"), 32}};
    a.RouteAssignment.ExcludeLocalSubnets = true;
    VpnNamespaceAssignment ns;
    ns.NamespaceList.push_back({u".corp.example", {HostName(u"10.0.0.53")}, {HostName(u"0.0.0.0")}});
    ns.NamespaceList.push_back({u".lab.example", {}, {}});
    a.NamespaceAssignment = ns;
    a.MtuSize = 1400;
    a.MaxFrameSize = 2804;
    a.OptimizeForLowCostNetwork = true;
    return a;
}

// The one-argument constructor lowers the raw name to get the canonical one; a second argument,
// even an empty one, is used as the canonical name instead, and a default host is empty in both.
TEST(HostName, CanonicalNameIsTheLowerCaseRawNameUnlessGiven)
{
    struct Case {
        HostName host;
        std::u16string raw;
        std::u16string canonical;
    } cases[] = {
        {HostName(u"Gateway.Example.COM"), u"Gateway.Example.COM", u"gateway.example.com"},
        {HostName(u"10.0.0.1"), u"10.0.0.1", u"10.0.0.1"},
        {HostName(u"FE80::1"), u"FE80::1", u"fe80::1"},
        {HostName(u"bad name", u""), u"bad name", u""},
        {HostName(), u"", u""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(u8(c.host.rawName()), u8(c.raw));
        EXPECT_EQ(u8(c.host.canonicalName()), u8(c.canonical)) << u8(c.raw);
    }
}

TEST(VpnPacketBuffer, LengthNeverExceedsTheCapacity)
{
    VpnPacketBuffer buffer(100);
    EXPECT_EQ(buffer.capacity(), 100u);
    EXPECT_EQ(buffer.length(), 0u);
    buffer.setLength(100);
    EXPECT_EQ(buffer.length(), 100u);
    // A length above the capacity throws E_INVALIDARG_HR and leaves the old length in place.
    EXPECT_EQ(codeOf([&] { buffer.setLength(101); }), E_INVALIDARG_HR);
    EXPECT_EQ(buffer.length(), 100u);
}

TEST(VpnPacketBufferList, FirstInFirstOutAcrossGrowthAndWrapAround)
{
    VpnPacketBufferList list;
    // Removing from an empty list throws E_ILLEGAL_METHOD_CALL_HR instead of returning null.
    EXPECT_EQ(codeOf([&] { list.RemoveAtBegin(); }), E_ILLEGAL_METHOD_CALL_HR);

    // Interleave appends and removals so the ring wraps before it has to grow.
    std::vector<VpnPacketBufferPtr> expected;
    std::size_t next = 0;
    for (std::size_t i = 0; i < 100; ++i) {
        // A capacity of i + 1 makes every buffer distinct.
        auto buffer = std::make_shared<VpnPacketBuffer>(i + 1);
        expected.push_back(buffer);
        list.Append(buffer);
        // Every third append also removes the oldest entry, 33 removals in all, so 67 buffers
        // remain; removal must keep arrival order through wrap-around and growth.
        if (i % 3 == 2) {
            EXPECT_EQ(list.RemoveAtBegin(), expected[next]);
            ++next;
        }
    }
    EXPECT_EQ(list.Size(), 100u - next);
    EXPECT_EQ(list.at(0), expected[next]);
    // An index at or past the size gives null rather than throwing.
    EXPECT_EQ(list.at(list.Size()), nullptr);
    while (list.Size() > 0)
        EXPECT_EQ(list.RemoveAtBegin(), expected[next++]);
    EXPECT_EQ(next, 100u);

    list.Append(expected[0]);
    // The list holds its own reference, so the count is 2 until Clear lets it go.
    EXPECT_EQ(expected[0].use_count(), 2);
    list.Clear();
    EXPECT_EQ(list.Size(), 0u);
    EXPECT_EQ(expected[0].use_count(), 1); // the list let go of it
}

TEST(SecretText, MovingLeavesNothingBehind)
{
    SecretText secret(u"hunter2");
    // Moving, by construction or by assignment, leaves the source empty, so the secret text stays
    // in one object only.
    SecretText moved(std::move(secret));
    EXPECT_EQ(u8(moved.reveal()), "hunter2");
    EXPECT_TRUE(secret.empty()); // NOLINT(bugprone-use-after-move): checking the moved-from state
    SecretText assigned;
    assigned = std::move(moved);
    EXPECT_EQ(u8(assigned.reveal()), "hunter2");
    EXPECT_TRUE(moved.empty()); // NOLINT(bugprone-use-after-move)
}

TEST(VpnCredentialType, NamesAndValuesAreThePlatforms)
{
    struct Case {
        VpnCredentialType type;
        int value;
        const char* name;
    } cases[] = {
        {VpnCredentialType::UsernamePassword, 0, "UsernamePassword"},
        {VpnCredentialType::UsernameOtpPin, 1, "UsernameOtpPin"},
        {VpnCredentialType::UsernamePasswordAndPin, 2, "UsernamePasswordAndPin"},
        {VpnCredentialType::UsernamePasswordChange, 3, "UsernamePasswordChange"},
        {VpnCredentialType::SmartCard, 4, "SmartCard"},
        {VpnCredentialType::ProtectedCertificate, 5, "ProtectedCertificate"},
        {VpnCredentialType::UnProtectedCertificate, 6, "UnProtectedCertificate"},
        {static_cast<VpnCredentialType>(42), 42, "Unknown"},
    };
    // The numbers are those of the platform's enumeration; a value outside it is named Unknown
    // rather than rejected.
    for (const Case& c : cases) {
        EXPECT_EQ(static_cast<int>(c.type), c.value);
        EXPECT_EQ(u8(toName(c.type)), c.name);
    }
}

TEST(RecordingVpnChannel, IdContextAndConfigurationAnswerWhatWasSet)
{
    RecordingVpnChannel first;
    RecordingVpnChannel second;
    RecordingVpnChannel chosen(77);
    // Channels made without an id get distinct ids that stay the same; the constructor argument
    // sets one explicitly.
    EXPECT_NE(first.Id(), second.Id());
    EXPECT_EQ(first.Id(), first.Id());
    EXPECT_EQ(chosen.Id(), 77u);

    EXPECT_EQ(first.PlugInContext(), nullptr);
    auto context = std::make_shared<Context>();
    first.SetPlugInContext(context);
    EXPECT_EQ(first.PlugInContext(), context);
    first.SetPlugInContext(nullptr);
    EXPECT_EQ(first.PlugInContext(), nullptr);

    EXPECT_FALSE(first.Configuration().has_value());
    // Configuration is empty until setConfiguration; the second server name keeps its raw "GW2"
    // but canonicalizes to "gw2".
    first.setConfiguration(VpnChannelConfiguration{{HostName(u"gw1.example"), HostName(u"GW2")}, u"<orv-vpn-conf/>"});
    const auto configuration = first.Configuration();
    ASSERT_TRUE(configuration.has_value());
    ASSERT_EQ(configuration->ServerHostNameList.size(), 2u);
    EXPECT_EQ(u8(configuration->ServerHostNameList[1].canonicalName()), "gw2");
    EXPECT_EQ(u8(configuration->CustomField), "<orv-vpn-conf/>");

    // Only the two SetPlugInContext calls are recorded: getters and the test-side setConfiguration
    // leave no entry.
    const std::vector<Operation> expected = {Operation::SetPlugInContext, Operation::SetPlugInContext};
    EXPECT_EQ(first.operations(), expected); // getters are not listed
}

TEST(RecordingVpnChannel, CredentialAnswersComeFromTheScriptInOrder)
{
    RecordingVpnChannel channel;
    auto certificate = std::make_shared<Certificate>();
    certificate->Subject = u"Client One";
    // Answers are consumed one per RequestCredentials call in the order scripted, whatever
    // credential type is asked for.
    channel.scriptCredentialAnswer(RecordingVpnChannel::passwordAnswer(u"alice", u"s3cret"));
    channel.scriptCredentialAnswer(RecordingVpnChannel::CancelPrompt{});
    channel.scriptCredentialAnswer(RecordingVpnChannel::FailPrompt{NTE_PERM_HR, u"key access denied"});
    channel.scriptCredentialAnswer(RecordingVpnChannel::certificateAnswer(certificate));
    EXPECT_EQ(channel.pendingCredentialAnswers(), 4u);

    const VpnPickedCredential picked
        = channel.RequestCredentials(VpnCredentialType::UsernamePassword, false, true, nullptr);
    ASSERT_TRUE(picked.PasskeyCredential.has_value());
    EXPECT_EQ(u8(picked.PasskeyCredential->UserName), "alice");
    EXPECT_EQ(u8(picked.PasskeyCredential->Password.reveal()), "s3cret");
    EXPECT_EQ(picked.CertificateCredential, nullptr);

    // A CancelPrompt answer throws HR_CANCELLED; a FailPrompt answer throws its own code and
    // message.
    EXPECT_EQ(codeOf([&] { channel.RequestCredentials(VpnCredentialType::UsernamePassword, true, false, nullptr); }),
              HR_CANCELLED);
    try {
        channel.RequestCredentials(VpnCredentialType::ProtectedCertificate, false, false, certificate);
        ADD_FAILURE() << "the scripted failure did not come";
    } catch (const PlatformException& e) {
        EXPECT_EQ(e.code(), NTE_PERM_HR);
        EXPECT_EQ(u8(e.message()), "key access denied");
    }
    // A certificate answer returns the certificate and no passkey credential.
    const VpnPickedCredential forCertificate
        = channel.RequestCredentials(VpnCredentialType::SmartCard, false, false, certificate);
    EXPECT_FALSE(forCertificate.PasskeyCredential.has_value());
    EXPECT_EQ(forCertificate.CertificateCredential, certificate);

    // An unscripted prompt fails instead of inventing an answer.
    EXPECT_EQ(codeOf([&] { channel.RequestCredentials(VpnCredentialType::UsernamePassword, true, true, nullptr); }),
              E_FAIL_HR);
    // The four scripted answers are used up, and the unscripted prompt took none.
    EXPECT_EQ(channel.pendingCredentialAnswers(), 0u);
    // Pins the numeric value of HR_CANCELLED.
    EXPECT_EQ(static_cast<unsigned>(HR_CANCELLED), 0x800704C7u);

    struct Expected {
        VpnCredentialType type;
        bool isRetry;
        bool isSingleSignOn;
        bool withCertificate;
        const char* detail;
    } expected[] = {
        {VpnCredentialType::UsernamePassword, false, true, false, "UsernamePassword retry=no sso=yes certificate=none"},
        {VpnCredentialType::UsernamePassword, true, false, false, "UsernamePassword retry=yes sso=no certificate=none"},
        {VpnCredentialType::ProtectedCertificate, false, false, true,
         "ProtectedCertificate retry=no sso=no certificate=Client One"},
        {VpnCredentialType::SmartCard, false, false, true, "SmartCard retry=no sso=no certificate=Client One"},
        {VpnCredentialType::UsernamePassword, true, true, false, "UsernamePassword retry=yes sso=yes certificate=none"},
    };
    // Every prompt, answered or failed, is recorded as a request with its flags and certificate
    // and as a call whose detail gives type, retry, single sign-on and the certificate subject or
    // none. The call's failure stays 0, because a cancelled or failed prompt is a scripted answer,
    // not a scripted call failure.
    const auto requests = channel.credentialRequests();
    const auto calls = channel.calls();
    ASSERT_EQ(requests.size(), std::size(expected));
    ASSERT_EQ(calls.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].type, expected[i].type);
        EXPECT_EQ(requests[i].isRetry, expected[i].isRetry);
        EXPECT_EQ(requests[i].isSingleSignOn, expected[i].isSingleSignOn);
        EXPECT_EQ(requests[i].certificate, expected[i].withCertificate ? certificate : nullptr);
        EXPECT_EQ(calls[i].operation, Operation::RequestCredentials);
        EXPECT_EQ(u8(calls[i].detail), expected[i].detail);
        EXPECT_EQ(calls[i].failure, 0) << "a prompt's answer is not a scripted call failure";
    }
    // No call detail contains the scripted password.
    for (const auto& call : calls)
        EXPECT_EQ(u8(call.detail).find("s3cret"), std::string::npos);
}

TEST(RecordingVpnChannel, StartIsRecordedInFullAndPrinted)
{
    RecordingVpnChannel channel;
    VpnStartArguments arguments = fullStart();
    // Start keeps its own copy of the arguments, which starts hands back.
    channel.Start(arguments);

    const auto starts = channel.starts();
    ASSERT_EQ(starts.size(), 1u);
    const VpnStartArguments& s = starts[0];
    EXPECT_EQ(s.AssignedClientIpv4List, arguments.AssignedClientIpv4List);
    EXPECT_EQ(s.AssignedClientIpv6List, arguments.AssignedClientIpv6List);
    // The interface id and the transports were never set, so they come back empty.
    EXPECT_FALSE(s.InterfaceId.has_value());
    EXPECT_EQ(s.RouteAssignment, arguments.RouteAssignment);
    EXPECT_EQ(s.NamespaceAssignment, arguments.NamespaceAssignment);
    EXPECT_EQ(s.MtuSize, 1400u);
    EXPECT_EQ(s.MaxFrameSize, 2804u);
    EXPECT_TRUE(s.OptimizeForLowCostNetwork);
    EXPECT_EQ(s.MainOuterTunnelTransport, nullptr);

    // describe prints one line per field in a fixed order: lists separated by spaces, routes as
    // address/prefix, flags as yes or no, and none for anything empty or absent. The recorded call
    // detail is exactly this text.
    const std::string printed = u8(RecordingVpnChannel::describe(s));
    EXPECT_EQ(printed,
              "ipv4-addresses: 10.1.2.3\n"
              "ipv6-addresses: fe80::1 2001:db8::5\n"
              "interface-id: none\n"
              "ipv4-include: 10.0.0.0/8\n"
              "ipv4-exclude: 10.9.0.0/16\n"
              "ipv6-include: 2001:0db8:0000:0000:0000:0000:0000:0000/32\n"
              "ipv6-exclude: none\n"
              "exclude-local-subnets: yes\n"
              "namespace: .corp.example dns=10.0.0.53 proxies=0.0.0.0\n"
              "namespace: .lab.example dns=none proxies=none\n"
              "proxy-auto-config: none\n"
              "mtu: 1400\n"
              "max-frame-size: 2804\n"
              "low-cost: yes\n"
              "main-transport: none\n"
              "optional-transport: none\n");
    ASSERT_EQ(channel.calls().size(), 1u);
    EXPECT_EQ(u8(channel.calls()[0].detail), printed);

    VpnStartArguments bare;
    bare.MtuSize = 1500;
    VpnNamespaceAssignment pacOnly;
    pacOnly.ProxyAutoConfigUri = u"http://wpad.example/proxy.pac";
    // An assignment holding only a proxy configuration URI prints "namespaces: none" followed by
    // that URI.
    bare.NamespaceAssignment = pacOnly;
    const std::string bareText = u8(RecordingVpnChannel::describe(bare));
    EXPECT_NE(bareText.find("ipv4-addresses: none\n"), std::string::npos);
    EXPECT_NE(bareText.find("namespaces: none\nproxy-auto-config: http://wpad.example/proxy.pac\n"), std::string::npos);
    EXPECT_NE(bareText.find("exclude-local-subnets: no\n"), std::string::npos);
    // Without any namespace assignment the proxy-auto-config line is left out, so mtu follows
    // directly.
    bare.NamespaceAssignment.reset();
    EXPECT_NE(u8(RecordingVpnChannel::describe(bare)).find("namespaces: none\nmtu: 1500\n"), std::string::npos);
}

TEST(RecordingVpnChannel, ScriptedFailuresHitTheNamedOperationThenStop)
{
    struct Case {
        Operation operation;
        std::function<void(RecordingVpnChannel&)> call;
        bool listed;
    } cases[] = {
        {Operation::Id, [](RecordingVpnChannel& c) { (void)c.Id(); }, false},
        {Operation::PlugInContext, [](RecordingVpnChannel& c) { (void)c.PlugInContext(); }, false},
        {Operation::SetPlugInContext, [](RecordingVpnChannel& c) { c.SetPlugInContext(nullptr); }, true},
        {Operation::Configuration, [](RecordingVpnChannel& c) { (void)c.Configuration(); }, false},
        {Operation::AssociateTransport, [](RecordingVpnChannel& c) { c.AssociateTransport(nullptr, nullptr); }, true},
        {Operation::Start, [](RecordingVpnChannel& c) { c.Start(VpnStartArguments{}); }, true},
        {Operation::Stop, [](RecordingVpnChannel& c) { c.Stop(); }, true},
        {Operation::RequestVpnPacketBuffer,
         [](RecordingVpnChannel& c) { (void)c.RequestVpnPacketBuffer(VpnDataPathType::Send); }, false},
        {Operation::LogDiagnosticMessage, [](RecordingVpnChannel& c) { c.LogDiagnosticMessage(u"line"); }, true},
        {Operation::SetErrorMessage, [](RecordingVpnChannel& c) { c.SetErrorMessage(u"shown"); }, true},
    };
    constexpr HResult kCode = static_cast<HResult>(0x80070005u);
    for (const Case& c : cases) {
        SCOPED_TRACE(u8(RecordingVpnChannel::nameOf(c.operation)));
        RecordingVpnChannel channel;
        // failNext makes the next two calls of the operation throw kCode and lets the third one
        // succeed.
        channel.failNext(c.operation, kCode, 2);
        EXPECT_EQ(codeOf([&] { c.call(channel); }), kCode);
        EXPECT_EQ(codeOf([&] { c.call(channel); }), kCode);
        EXPECT_EQ(codeOf([&] { c.call(channel); }), 0);
        // A failed call has no effect besides its entry in the call list.
        EXPECT_EQ(channel.starts().size(), c.operation == Operation::Start ? 1u : 0u);
        EXPECT_EQ(channel.stopCount(), c.operation == Operation::Stop ? 1u : 0u);
        EXPECT_EQ(channel.associations().size(), c.operation == Operation::AssociateTransport ? 1u : 0u);
        EXPECT_EQ(channel.diagnostics().size(), c.operation == Operation::LogDiagnosticMessage ? 1u : 0u);
        EXPECT_EQ(channel.errorMessages().size(), c.operation == Operation::SetErrorMessage ? 1u : 0u);
        const auto calls = channel.calls();
        // Only operations that change the channel are listed in calls, one entry per attempt with
        // its failure code; getters and buffer requests can be made to fail but leave no entry.
        ASSERT_EQ(calls.size(), c.listed ? 3u : 0u);
        if (c.listed) {
            EXPECT_EQ(calls[0].failure, kCode);
            EXPECT_EQ(calls[1].failure, kCode);
            EXPECT_EQ(calls[2].failure, 0);
        }
    }

    RecordingVpnChannel sticky;
    // failDiagnosticsWith fails every diagnostic until it is cleared with nullopt, and failed
    // lines are not kept.
    sticky.failDiagnosticsWith(E_FAIL_HR);
    EXPECT_EQ(codeOf([&] { sticky.LogDiagnosticMessage(u"a"); }), E_FAIL_HR);
    EXPECT_EQ(codeOf([&] { sticky.LogDiagnosticMessage(u"b"); }), E_FAIL_HR);
    sticky.failDiagnosticsWith(std::nullopt);
    sticky.LogDiagnosticMessage(u"c");
    ASSERT_EQ(sticky.diagnostics().size(), 1u);
    EXPECT_EQ(u8(sticky.diagnostics()[0]), "c");
}

TEST(RecordingVpnChannel, TransportsStopsAndErrorMessagesAreRecorded)
{
    RecordingVpnChannel channel;
    // Null transports are described as none in the call detail.
    channel.AssociateTransport(nullptr, nullptr);
    channel.SetErrorMessage(u"Server cannot be reached");
    // Stop is counted each time it is called; the second Stop is recorded, not ignored.
    channel.Stop();
    channel.Stop();
    const std::vector<Operation> expected
        = {Operation::AssociateTransport, Operation::SetErrorMessage, Operation::Stop, Operation::Stop};
    EXPECT_EQ(channel.operations(), expected);
    EXPECT_EQ(u8(channel.calls()[0].detail), "main=none optional=none");
    EXPECT_EQ(channel.stopCount(), 2u);
    ASSERT_EQ(channel.errorMessages().size(), 1u);
    EXPECT_EQ(u8(channel.errorMessages()[0]), "Server cannot be reached");
}

TEST(RecordingVpnChannel, PacketBuffersHaveTheConfiguredCapacityAndAreReusedOnlyWhenDropped)
{
    RecordingVpnChannel channel;
    auto first = channel.RequestVpnPacketBuffer(VpnDataPathType::Send);
    // Without any capacity set, each path gets kDefaultPacketBufferCapacity.
    EXPECT_EQ(first->capacity(), RecordingVpnChannel::kDefaultPacketBufferCapacity);

    // The two-argument form changes only the named path, so Send keeps the default.
    channel.setPacketBufferCapacity(VpnDataPathType::Receive, 3000);
    auto receive = channel.RequestVpnPacketBuffer(VpnDataPathType::Receive);
    EXPECT_EQ(receive->capacity(), 3000u);
    EXPECT_EQ(channel.RequestVpnPacketBuffer(VpnDataPathType::Send)->capacity(),
              RecordingVpnChannel::kDefaultPacketBufferCapacity);

    // A held buffer is never handed out again; a dropped one comes back empty.
    first->setLength(1200);
    first->data()[0] = 0x45;
    VpnPacketBuffer* const firstAddress = first.get();
    // first is still held, so the channel gives out a different buffer.
    auto second = channel.RequestVpnPacketBuffer(VpnDataPathType::Send);
    EXPECT_NE(second.get(), firstAddress);
    std::set<VpnPacketBuffer*> seen = {firstAddress, second.get()};
    first.reset();
    second.reset();
    // With both buffers dropped, the channel hands one of them back, its length reset to 0
    // although its bytes were written.
    auto reused = channel.RequestVpnPacketBuffer(VpnDataPathType::Send);
    EXPECT_TRUE(seen.count(reused.get()) == 1);
    EXPECT_EQ(reused->length(), 0u);

    // After a capacity change no buffer of the old size comes back.
    reused.reset();
    // The one-argument form sets both paths, and pooled buffers of the old size are not handed out
    // again.
    channel.setPacketBufferCapacity(512);
    EXPECT_EQ(channel.RequestVpnPacketBuffer(VpnDataPathType::Send)->capacity(), 512u);
    EXPECT_EQ(channel.RequestVpnPacketBuffer(VpnDataPathType::Receive)->capacity(), 512u);

    // Five Send requests (first, the one in the capacity check, second, reused and the last one)
    // and two Receive; buffer requests are counted but never listed in calls.
    EXPECT_EQ(channel.packetBufferRequests(VpnDataPathType::Send), 5u);
    EXPECT_EQ(channel.packetBufferRequests(VpnDataPathType::Receive), 2u);
    EXPECT_TRUE(channel.calls().empty());
}

TEST(RecordingVpnChannel, BuffersOutliveTheChannel)
{
    VpnPacketBufferPtr kept;
    {
        RecordingVpnChannel channel;
        // The channel gives out shared ownership, so the buffer stays usable after its channel is
        // destroyed.
        kept = channel.RequestVpnPacketBuffer(VpnDataPathType::Receive);
    }
    kept->setLength(10);
    EXPECT_EQ(kept->length(), 10u);
}

TEST(RecordingVpnChannel, TwoThreadsRecordEverythingWithoutMixingTheirOrder)
{
    RecordingVpnChannel channel;
    constexpr int kPerThread = 300;
    // One answer per credential request of both threads is scripted up front; an unscripted prompt
    // would throw E_FAIL_HR.
    for (int i = 0; i < 2 * kPerThread; ++i)
        channel.scriptCredentialAnswer(RecordingVpnChannel::passwordAnswer(u"user", u"pw"));

    auto work = [&](char16_t tag) {
        for (int i = 0; i < kPerThread; ++i) {
            // Each line is the thread's tag, a colon and the loop index.
            channel.LogDiagnosticMessage(std::u16string(1, tag) + u":" + UString::fromUtf8(std::to_string(i)).c_str());
            auto buffer = channel.RequestVpnPacketBuffer(i % 2 ? VpnDataPathType::Send : VpnDataPathType::Receive);
            // Filling the whole buffer touches every byte of its capacity from both threads at
            // once.
            buffer->setLength(buffer->capacity());
            buffer->data()[0] = static_cast<std::uint8_t>(i);
            (void)channel.RequestCredentials(VpnCredentialType::UsernamePassword, i > 0, false, nullptr);
        }
    };
    std::thread a(work, u'a');
    std::thread b(work, u'b');
    a.join();
    b.join();

    EXPECT_EQ(channel.credentialRequests().size(), 2u * kPerThread);
    EXPECT_EQ(channel.pendingCredentialAnswers(), 0u);
    EXPECT_EQ(channel.packetBufferRequests(VpnDataPathType::Send)
                  + channel.packetBufferRequests(VpnDataPathType::Receive),
              2u * kPerThread);
    const auto lines = channel.diagnostics();
    ASSERT_EQ(lines.size(), 2u * kPerThread);
    int nextA = 0;
    int nextB = 0;
    // Lines of the two threads may interleave, but the numbers after the tag and colon must count
    // up from 0 for each thread.
    for (const auto& line : lines) {
        const std::string text = u8(line);
        int& next = text[0] == 'a' ? nextA : nextB;
        EXPECT_EQ(text.substr(2), std::to_string(next)) << "lines of one thread arrive in order";
        ++next;
    }
    // All 300 lines of each thread arrived.
    EXPECT_EQ(nextA, kPerThread);
    EXPECT_EQ(nextB, kPerThread);
}

} // namespace
