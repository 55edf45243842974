// The plug-in as a host finds it: the shared library loaded with dlopen, its two entry points, the
// four activatable classes, the background task that hands events to the one plug-in object of the
// process, and a whole connect and disconnect driven through the library against a loopback gateway.

#include "GatewayPages.h"
#include "RecordingVpnChannel.h"
#include "TestTls.h"
#include "TunnelTestGateway.h"

#include "platform/VpnPlugIn.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifndef ORV_PLUGIN_LIBRARY
#error "ORV_PLUGIN_LIBRARY names the plug-in's shared library"
#endif

using platform::fake::RecordingVpnChannel;

namespace {

using namespace std::chrono_literals;

// The library, loaded once for the program with its platform pointed at the test CA and a private
// settings file (the library reads its environment when it is loaded).
struct Library {
    // Null when mkdtemp or dlopen failed, with `error` holding the reason; SetUp asserts on this
    // and on both entry points, so every test stops early rather than calling through null.
    void* handle = nullptr;
    platform::DllGetActivationFactoryFunction getFactory = nullptr;
    platform::DllCanUnloadNowFunction canUnloadNow = nullptr;
    std::string directory;
    std::string error;

    // The static is built by the first test that asks for it, so the environment is set and the
    // library loaded once for the whole test program.
    static Library& instance()
    {
        static Library library;
        return library;
    }

private:
    // The order matters: the directory must exist and the variables must be set before dlopen,
    // because the library reads them when it is loaded. An early return leaves handle null.
    Library()
    {
        // mkdtemp rewrites the XXXXXX in place, so afterwards the array holds the created
        // directory's name.
        char pattern[] = "/tmp/orv-activation-XXXXXX";
        if (!::mkdtemp(pattern)) {
            error = "mkdtemp failed";
            return;
        }
        directory = pattern;
        ::setenv("ORVVPN_CA_FILE", testsupport::TestPki::instance().caFile().c_str(), 1);
        ::setenv("ORVVPN_SETTINGS", (directory + "/settings.db").c_str(), 1);
        ::setenv("ORVVPN_CERT_DIR", (directory + "/certificates").c_str(), 1);
        // RTLD_NOW resolves every symbol at load, so an unresolved one fails here with dlerror's
        // text rather than later at a call.
        handle = ::dlopen(ORV_PLUGIN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            error = ::dlerror();
            return;
        }
        // dlsym returns null for a missing symbol; SetUp catches that instead of the tests.
        getFactory = reinterpret_cast<platform::DllGetActivationFactoryFunction>(
            ::dlsym(handle, platform::kDllGetActivationFactorySymbol));
        canUnloadNow = reinterpret_cast<platform::DllCanUnloadNowFunction>(
            ::dlsym(handle, platform::kDllCanUnloadNowSymbol));
    }
    // Runs at program exit and removes the settings file and certificate directory; the library
    // itself is never closed.
    ~Library() { std::filesystem::remove_all(directory); }
};

// Null when the class is unknown or the factory is null. The factory is released on return, so
// afterwards only the returned object keeps the library from being unloadable.
std::shared_ptr<platform::Activatable> activate(const char16_t* name)
{
    std::shared_ptr<platform::ActivationFactory> factory;
    if (Library::instance().getFactory(name, &factory) != platform::S_OK_HR || !factory)
        return nullptr;
    return factory->ActivateInstance();
}

// What a host hands to a background task run.
class TaskInstance final : public platform::BackgroundTaskInstance {
public:
    // Writes into the log of the TaskInstance that made it, so it must not be completed after that
    // instance is gone.
    struct Deferral final : platform::BackgroundTaskDeferral {
        explicit Deferral(std::vector<std::string>& log) : log(log) {}
        void Complete() override { log.push_back("complete"); }
        std::vector<std::string>& log;
    };

    // The property set is held by reference, so successive runs given the same set share what the
    // plug-in stores in it.
    TaskInstance(platform::PropertySet& properties, std::shared_ptr<platform::VpnEventDetails> details)
        : m_properties(properties), m_details(std::move(details))
    {
    }
    // Each call appends "deferral", so a test can check both that the task took a deferral and in
    // what order relative to the other calls.
    std::shared_ptr<platform::BackgroundTaskDeferral> GetDeferral() override
    {
        log.push_back("deferral");
        return std::make_shared<Deferral>(log);
    }
    std::shared_ptr<platform::VpnEventDetails> TriggerDetails() override { return m_details; }
    platform::PropertySet& ApplicationProperties() override
    {
        log.push_back("properties");
        return m_properties;
    }

    std::vector<std::string> log;

private:
    platform::PropertySet& m_properties;
    std::shared_ptr<platform::VpnEventDetails> m_details;
};

// An event that calls one entry of the plug-in it is handed.
class Event final : public platform::VpnEventDetails {
public:
    using Entry = std::function<void(platform::IVpnPlugIn&)>;
    explicit Event(Entry entry) : m_entry(std::move(entry)) {}
    // The plug-in is recorded before the entry runs, so an entry that throws still leaves its
    // plug-in in `seen`.
    void process(platform::IVpnPlugIn& plugIn) override
    {
        seen.push_back(&plugIn);
        m_entry(plugIn);
    }
    std::vector<platform::IVpnPlugIn*> seen;

private:
    Entry m_entry;
};

// Polls every 5 ms for up to 10 s and returns false on timeout; work the library runs in the
// background can hold it loaded after its objects are released.
bool waitUnloadable()
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Library::instance().canUnloadNow() != platform::S_OK_HR) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class Activation : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Library::instance().handle) << Library::instance().error;
        ASSERT_TRUE(Library::instance().getFactory);
        ASSERT_TRUE(Library::instance().canUnloadNow);
    }
};

TEST_F(Activation, FactoriesForTheFourClassesOnly)
{
    // Starting with nothing live means each S_FALSE and S_OK below is caused by this loop's own
    // factory and object.
    ASSERT_TRUE(waitUnloadable());
    struct Case {
        const char16_t* name;
        bool plugIn;
        bool task;
    };
    // `plugIn` and `task` are the interfaces each object should expose; the last class exposes
    // neither.
    for (const Case& c : {Case{u"OrvVpnPluginAppBg.VpnPlugInImpl", true, false},
                          Case{u"OrvVpnPluginAppBg.VpnBackgroundTask", false, true},
                          Case{u"OrvVpnPluginAppBg.TemporaryBackgroundTask", false, true},
                          Case{u"OrvVpnPluginAppBg.tunnelContextWrapper", false, false}}) {
        // Narrows each UTF-16 unit to a char; the names are ASCII, so the trace reads correctly.
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        std::shared_ptr<platform::ActivationFactory> factory;
        ASSERT_EQ(Library::instance().getFactory(c.name, &factory), platform::S_OK_HR);
        ASSERT_TRUE(factory);
        // A live factory or object keeps the library loaded.
        EXPECT_EQ(Library::instance().canUnloadNow(), platform::S_FALSE_HR);
        std::shared_ptr<platform::Activatable> object = factory->ActivateInstance();
        ASSERT_TRUE(object);
        EXPECT_EQ(object->asVpnPlugIn() != nullptr, c.plugIn);
        EXPECT_EQ(object->asBackgroundTask() != nullptr, c.task);
        // Dropping the factory alone is not enough: the object still holds the library, and only
        // resetting it lets canUnloadNow report S_OK.
        factory.reset();
        EXPECT_EQ(Library::instance().canUnloadNow(), platform::S_FALSE_HR);
        object.reset();
        EXPECT_EQ(Library::instance().canUnloadNow(), platform::S_OK_HR);
    }

    // Names must match exactly: another class, a missing namespace, an empty name and a change of
    // case are all rejected with a null factory.
    for (const char16_t* name : {u"OrvVpnPluginAppBg.Other", u"VpnPlugInImpl", u"", u"orvvpnpluginappbg.vpnpluginimpl"}) {
        std::shared_ptr<platform::ActivationFactory> factory;
        EXPECT_EQ(Library::instance().getFactory(name, &factory), platform::CLASS_E_CLASSNOTAVAILABLE_HR);
        EXPECT_FALSE(factory);
    }
}

TEST_F(Activation, BackgroundTaskHandsEveryEventToOnePlugInThenCompletes)
{
    platform::PropertySet properties;
    auto event = std::make_shared<Event>([](platform::IVpnPlugIn&) {});
    // Each run activates a new task object but passes the same property set, so both runs should
    // reach the same plug-in.
    for (int run = 0; run < 2; ++run) {
        auto task = activate(u"OrvVpnPluginAppBg.VpnBackgroundTask");
        ASSERT_TRUE(task && task->asBackgroundTask());
        TaskInstance instance(properties, event);
        task->asBackgroundTask()->Run(instance);
        // The deferral is taken before the properties are read, and completed only after the event
        // has been processed.
        EXPECT_EQ(instance.log, (std::vector<std::string>{"deferral", "properties", "complete"}));
    }
    ASSERT_EQ(event->seen.size(), 2u);
    EXPECT_EQ(event->seen[0], event->seen[1]);
    const auto stored = properties.lookup("TestVpnPlugin");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->asVpnPlugIn(), event->seen[0]);

    // A failing event fails the run, and that run's deferral stays open.
    auto failing = std::make_shared<Event>([](platform::IVpnPlugIn&) {
        throw platform::PlatformException(platform::E_FAIL_HR, u"event failed");
    });
    auto task = activate(u"OrvVpnPluginAppBg.VpnBackgroundTask");
    TaskInstance instance(properties, failing);
    // A throwing event propagates out of Run and skips Complete, leaving "complete" out of the
    // log.
    EXPECT_THROW(task->asBackgroundTask()->Run(instance), platform::PlatformException);
    EXPECT_EQ(instance.log, (std::vector<std::string>{"deferral", "properties"}));
    // The failing run was still handed the plug-in the earlier runs stored.
    EXPECT_EQ(failing->seen, std::vector<platform::IVpnPlugIn*>{event->seen[0]});

    // The temporary task does nothing at all.
    auto temporary = activate(u"OrvVpnPluginAppBg.TemporaryBackgroundTask");
    platform::PropertySet untouched;
    TaskInstance idle(untouched, event);
    // Neither a deferral nor the properties are touched, and the shared event's `seen` stays at
    // two.
    temporary->asBackgroundTask()->Run(idle);
    EXPECT_TRUE(idle.log.empty());
    EXPECT_FALSE(untouched.hasKey("TestVpnPlugin"));
    EXPECT_EQ(event->seen.size(), 2u);

    // Closed objects refuse their methods.
    task->Close();
    TaskInstance afterClose(properties, event);
    try {
        task->asBackgroundTask()->Run(afterClose);
        ADD_FAILURE() << "a closed task ran";
    } catch (const platform::PlatformException& e) {
        EXPECT_EQ(e.code(), platform::RO_E_CLOSED_HR);
    }
    // `stored` is the process's plug-in object, so after Close its entry points throw
    // RO_E_CLOSED_HR.
    stored->Close();
    try {
        stored->asVpnPlugIn()->Connect(std::make_shared<RecordingVpnChannel>());
        ADD_FAILURE() << "a closed plug-in connected";
    } catch (const platform::PlatformException& e) {
        EXPECT_EQ(e.code(), platform::RO_E_CLOSED_HR);
    }
}

TEST_F(Activation, ConnectAndDisconnectThroughTheLibrary)
{
    testsupport::TunnelTestGateway gateway(true);
    gateway.setPages([](testsupport::Pages& p) {
        p.params = testsupport::GatewayReply::ok(R"(<?xml version="1.0"?><favorite><object>
<SplitTunneling0>1</SplitTunneling0><LAN0>10.0.0.0/8</LAN0><hdlc_framing>NO</hdlc_framing>
</object></favorite>)");
    });
    auto channel = std::make_shared<RecordingVpnChannel>();
    platform::VpnChannelConfiguration configuration;
    configuration.ServerHostNameList = {platform::HostName(u"localhost")};
    const std::string port = std::to_string(gateway.port());
    // The gateway's port is passed inside the CustomField XML; widening the ASCII digits one by
    // one yields the UTF-16 text.
    configuration.CustomField = u"<orv-vpn-conf><port>" + std::u16string(port.begin(), port.end()) + u"</port></orv-vpn-conf>";
    channel->setConfiguration(configuration);
    // The credential request is answered from this script, so the connect needs no user input.
    channel->scriptCredentialAnswer(RecordingVpnChannel::passwordAnswer(u"alice", u"pw"));

    platform::PropertySet properties;
    // Each event runs through a newly activated task with the shared properties, mirroring a host
    // that starts the background task once per event; the run's log is returned.
    auto run = [&](Event::Entry entry) {
        auto task = activate(u"OrvVpnPluginAppBg.VpnBackgroundTask");
        TaskInstance instance(properties, std::make_shared<Event>(std::move(entry)));
        task->asBackgroundTask()->Run(instance);
        return instance.log;
    };

    // On failure the channel's diagnostics are written out first, so the library's own log
    // explains the exception's message and cause.
    try {
        EXPECT_EQ(run([&](platform::IVpnPlugIn& p) { p.Connect(channel); }).back(), "complete");
    } catch (const platform::PlatformException& e) {
        for (const std::u16string& line : channel->diagnostics())
            std::cerr << std::string(line.begin(), line.end());
        FAIL() << std::string(e.message().begin(), e.message().end()) << " / "
               << std::string(e.cause().begin(), e.cause().end());
    }
    ASSERT_EQ(channel->starts().size(), 1u);
    EXPECT_EQ(channel->starts()[0].AssignedClientIpv4List,
              std::vector<platform::HostName>{platform::HostName(u"10.0.0.2")});
    // Log lines of the library reach the channel.
    bool established = false;
    for (const std::u16string& line : channel->diagnostics())
        established = established || line.find(u"VPN connection established") != std::u16string::npos;
    EXPECT_TRUE(established);

    // Disconnect goes through a new task run that finds the same stored plug-in, which is the one
    // holding the connection.
    run([&](platform::IVpnPlugIn& p) { p.Disconnect(channel); });
    EXPECT_EQ(channel->stopCount(), 1u);
    // The logout runs in the background; the library stays loaded until it has.
    properties.clear();
    channel.reset();
    ASSERT_TRUE(waitUnloadable());
    EXPECT_EQ(gateway.countRequests("/vdesk/hangup.php3"), 1u);
}

} // namespace
