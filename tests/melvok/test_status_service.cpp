// The link status service com.kestrova.melvok on a private user bus, with
// the stand-in of the system daemon on the private system bus.
#include "MelvokTest.h"

#include "dbus/ParamE.h"
#include "service/SDBusManager.h"
#include "state/MelvokCfg.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

using melvoktest::MelvokClient;
using melvoktest::TavrixMock;
using melvoktest::UserPeers;
using tvx::test::waitFor;

namespace {

class StatusService : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(buses.ok());
        ASSERT_TRUE(tavrix.start());
        ASSERT_TRUE(peers.startSnoval());
    }
    void serve()
    {
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(client.waitForService());
    }
    tvx::test::PrivateBuses buses;
    TavrixMock tavrix;
    UserPeers peers;
    SDBusManager service;
    MelvokClient client;
};

TEST_F(StatusService, PropertiesHaveTheirTypesAndValues)
{
    ASSERT_TRUE(tavrix.setParam(eGifOffsetX, "-3"));
    ASSERT_TRUE(tavrix.setParam(eGifOffsetY, "12"));
    serve();
    // One read: the D-Bus type code to ask for (b boolean, s string, y byte, i 32-bit integer) and
    // the value as the client turns it into text.
    struct Row {
        const char* name;
        const char* signature;
        const char* value;
    };
    const Row rows[] = {
        {"AnimationEnabled", "b", "true"}, {"StatusText", "s", "Waiting for configuration..."},
        {"StatusZr", "y", "0"},            {"IpAddrZr", "s", ""},
        {"ShowLogos", "b", "true"},        {"GifOffsetX", "i", "-3"},
        {"GifOffsetY", "i", "12"},         {"GifDelayMS", "i", "100"},
        {"ShowZrStatus", "b", "true"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(client.property(r.name, r.signature), r.value) << r.name;
        // property() also gives an empty text when a read fails, and IpAddrZr is really empty
        // here, so lastError tells the two apart.
        EXPECT_EQ(client.lastError, "") << r.name;
    }
    // The daemon-backed ones are asked at each read; the link state's are
    // those of the moment.
    ASSERT_TRUE(tavrix.setParam(eShowBootlogoWeb, "0"));
    ASSERT_TRUE(tavrix.setParam(eGifDelayMs, "250"));
    MelvokCfg::cfg()->setStatusZr(4);
    MelvokCfg::cfg()->setIpAddrZr("10.0.0.5");
    EXPECT_EQ(client.property("ShowLogos", "b"), "false");
    EXPECT_EQ(client.property("GifDelayMS", "i"), "250");
    EXPECT_EQ(client.property("StatusZr", "y"), "4");
    EXPECT_EQ(client.property("IpAddrZr", "s"), "10.0.0.5");
    // A daemon that answers with errors shows false and 0.
    ASSERT_TRUE(tavrix.fail("GetParamBool"));
    ASSERT_TRUE(tavrix.fail("GetParamInt"));
    // The service runs in this process, so the capture also holds what its thread writes. The
    // check below searches for one line, because both failed reads may log.
    testing::internal::CaptureStderr();
    EXPECT_EQ(client.property("ShowZrStatus", "b"), "false");
    EXPECT_EQ(client.property("GifOffsetX", "i"), "0");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("SDBusTavrix: Failed to get param: 200\n"), std::string::npos) << err;
    // Each property has its own type: another one is refused.
    EXPECT_EQ(client.property("StatusZr", "i"), "");
    EXPECT_NE(client.lastError, "");
}

TEST_F(StatusService, IntrospectionListsLogosFinishedButNotOrientationChanged)
{
    serve();
    const std::string xml = client.introspect();
    EXPECT_NE(xml.find("<interface name=\"com.kestrova.melvok\">"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<signal name=\"LogosFinished\">"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<method name=\"ShowWdx\">"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<property name=\"StatusZr\" type=\"y\" access=\"read\">"), std::string::npos) << xml;
    // The service does send this signal, as the announcement test shows, but a client cannot learn
    // of it by introspection.
    EXPECT_EQ(xml.find("OrientationChanged"), std::string::npos) << xml;
}

// Each step writes the state before it announces, since the signal carries the value:
// setStatusZr(4), then emitZrStatus(), is seen as StatusZr=4. A plain signal such as LogosFinished
// is collected as its name alone. ShowZrStatus and ShowLogos are announced without a change before
// them and still give one signal each.
TEST_F(StatusService, EachAnnouncementSendsOneChangeFromAnyThread)
{
    serve();
    ASSERT_TRUE(client.subscribe());
    auto cfg = MelvokCfg::cfg();
    struct Step {
        std::function<void()> change;
        const char* seen;
    };
    const Step steps[] = {
        {[&] { cfg->setStatusZr(4); service.emitZrStatus(); }, "StatusZr=4"},
        {[&] { cfg->setIpAddrZr("10.0.0.5"); service.emitZrIpAddr(); }, "IpAddrZr=10.0.0.5"},
        {[&] { service.emitShowZrStatus(); }, "ShowZrStatus=true"},
        {[&] { service.emitShowLogos(); }, "ShowLogos=true"},
        {[&] { cfg->setAnimationEnabled(false); service.emitAnimationCfg(); }, "AnimationEnabled=false"},
        {[&] { cfg->setStatusText("Please check your terminal configuration."); service.emitStatusTxt(); },
         "StatusText=Please check your terminal configuration."},
        {[&] { service.emitOrientationChanged(); }, "OrientationChanged"},
        {[&] { service.sendLogosFinished(); }, "LogosFinished"},
    };
    for (const auto& s : steps) {
        // From a thread that is neither the test's nor the service's.
        std::thread(s.change).join();
        // An extra signal from one step would turn up first in the next step's collect and fail
        // there; the collect after the loop covers the last step.
        EXPECT_EQ(client.collect(1), std::vector<std::string>{s.seen});
    }
    // Nothing more came.
    EXPECT_EQ(client.collect(1, std::chrono::milliseconds(200)), std::vector<std::string>{});
}

TEST_F(StatusService, AnnouncementsBeforeTheServiceIsUpAreDropped)
{
    service.emitZrStatus();
    service.sendLogosFinished();
    serve();
    ASSERT_TRUE(client.subscribe());
    // This one is a marker: collect(1) must return it first, so neither early announcement reached
    // the subscriber ahead of it.
    service.emitStatusTxt();
    EXPECT_EQ(client.collect(1), std::vector<std::string>{"StatusText=Waiting for configuration..."});
}

TEST_F(StatusService, ShowWdxSwitchesToTheDiagnosticsPageAndEndsTheIdleScreenLater)
{
    serve();
    MelvokCfg::cfg()->setIpAddrZr("192.168.3.7");
    tavrix.clearCalls();
    ASSERT_TRUE(client.showWdx());
    // The reply came after the three daemon calls; the idle screen's exit
    // comes later.
    EXPECT_EQ(tavrix.callsButReady(),
              (std::vector<std::string>{"SetCfgInt \"Startmode\" 2",
                                        "SetCfgString \"SelectedFavoriteWeb\" \"http://192.168.3.7/wdx/index.html\"",
                                        "LoadConfig"}));
    EXPECT_EQ(peers.exitCalls(), 0u);
    EXPECT_TRUE(waitFor([&] { return peers.exitCalls() == 1; }));
    // The configuration key Startmode and the parameter eStartmode reach the same stored value.
    EXPECT_EQ(tavrix.param(eStartmode), "2");
}

TEST_F(StatusService, StateReadWhileWritten)
{
    // The getters run on the service's thread while others write the link
    // state (the thread sanitizer build watches this).
    serve();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // The counter runs freely: i % 250 keeps the last part of the address between 0 and 249,
        // and the cast to uint8_t wraps, so 256 is stored as 0.
        for (int i = 0; !stop; ++i) {
            MelvokCfg::cfg()->setStatusText("text " + std::to_string(i));
            MelvokCfg::cfg()->setIpAddrZr("10.0.0." + std::to_string(i % 250));
            MelvokCfg::cfg()->setStatusZr(static_cast<uint8_t>(i));
            service.emitStatusTxt();
        }
    });
    // An ASSERT in this loop would return with the writer still joinable, and destroying such a
    // thread ends the process; hence EXPECT. The address and status are read just to touch the
    // shared state, as their values keep changing.
    for (int i = 0; i < 30; ++i) {
        EXPECT_NE(client.property("StatusText", "s"), "");
        EXPECT_EQ(client.lastError, "");
        client.property("IpAddrZr", "s");
        client.property("StatusZr", "y");
    }
    stop = true;
    writer.join();
}

// Unique connections on the user bus.
size_t connections()
{
    sd_bus* b = nullptr;
    if (sd_bus_open_user(&b) < 0)
        return 0;
    sd_bus_message* reply = nullptr;
    size_t n = 0;
    if (sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                           nullptr, &reply, "") >= 0) {
        char** names = nullptr;
        if (sd_bus_message_read_strv(reply, &names) >= 0 && names) {
            for (char** p = names; *p; ++p) {
                // ListNames gives unique names such as :1.4 beside well-known ones such as
                // org.freedesktop.DBus, and a connection has one unique name. With :1.0, :1.1 and
                // this function's own :1.2 on the bus, n is 3 and the result 2.
                if (**p == ':')
                    ++n;
                free(*p);
            }
            free(names);
        }
    }
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(b);
    return n - 1; // this one
}

TEST_F(StatusService, TakenNameIsRetriedEverySecondWithoutLeavingConnections)
{
    sd_bus* owner = nullptr;
    ASSERT_GE(sd_bus_open_user(&owner), 0);
    // With no flags the name is not open to replacement, so the service's own request fails with
    // File exists until this owner leaves.
    ASSERT_GE(sd_bus_request_name(owner, "com.kestrova.melvok", 0), 0);
    // Counted with the owner connected and the service not yet started: the level to which the
    // count must return between attempts.
    const size_t before = connections();
    std::string err;
    {
        melvoktest::StderrFile log;
        const std::string retry = "Failed init DBus...retrying..";
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(waitFor([&] { return log.count(retry) >= 1; }));
        // The attempts over a measuring window (not a wait for a condition):
        // one each second, none without a pause of a second before it.
        const auto from = std::chrono::steady_clock::now();
        const size_t first = log.count(retry);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const auto to = std::chrono::steady_clock::now();
        const size_t tries = log.count(retry);
        const double window = std::chrono::duration<double>(to - from).count();
        const double since = std::chrono::duration<double>(to - started).count();
        // A window of 3.02 s needs at least 3 - 1 = 2 new attempts, one less to allow for where
        // the window falls. With 3.05 s since the start the upper bound is 3.05 / 0.99 + 1 = 4.08,
        // so four attempts pass and five fail; the 1 stands for the attempt made without a pause
        // before it.
        EXPECT_GE(static_cast<double>(tries - first), std::floor(window) - 1) << tries - first << " in " << window << " s";
        EXPECT_LE(static_cast<double>(tries), since / 0.99 + 1) << tries << " in " << since << " s";
        // Each failed attempt gives back its connection: a leaked one would
        // stay on the bus, one more per attempt.
        EXPECT_TRUE(waitFor([&] { return connections() == before; }));
        EXPECT_FALSE(service.isConnected());
        // Once the name is free, the service takes it.
        sd_bus_flush_close_unref(owner);
        ASSERT_TRUE(client.waitForService());
        EXPECT_TRUE(waitFor([&] { return service.isConnected(); }));
        // Stopped while the log still captures, so that the Stopping line is in the text copied
        // next.
        service.stop();
        err = log.text();
    }
    EXPECT_NE(err.find("SDBusManager: Failed to register name dbus name: File exists\n"
                       "SDBusManager: Failed init DBus...retrying..\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("SDBusManager: Stopping...\n"), std::string::npos) << err;
    EXPECT_FALSE(client.hasService());
    EXPECT_FALSE(service.isRunning());
}

TEST(StatusServiceUserBus, ComesUpWithTheBusAndStopsWhileWaiting)
{
    // No user bus yet: the service keeps trying and registers once it is there.
    tvx::test::TempDir dir;
    const std::string address = "unix:path=" + dir.file("bus");
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    melvoktest::StderrFile log;
    {
        SDBusManager service;
        ASSERT_TRUE(service.start());
        ASSERT_TRUE(waitFor([&] { return log.count("Failed init DBus...retrying..") >= 1; }));
        tvx::test::Process bus;
        ASSERT_TRUE(bus.start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address,
                               "--print-address=1"}));
        EXPECT_TRUE(waitFor([&] { return service.isConnected(); }));
        EXPECT_TRUE(MelvokClient().hasService());
    }
    EXPECT_NE(log.text().find("SDBusManager: Failed to open dbus system session: "), std::string::npos)
        << log.text();
    // A stop ends the waiting between two attempts at once.
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tvx-user-bus", 1);
    SDBusManager waiting;
    ASSERT_TRUE(waiting.start());
    ASSERT_TRUE(waitFor([&] { return log.count("Failed init DBus...retrying..") >= 2; }));
    waiting.stop();
    EXPECT_FALSE(waiting.isRunning());
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// A thread that just sleeps until sleepFor() returns false. The destructor stops it here, because
// Run() belongs to this class and must have finished before this part of the object is destroyed.
// It also runs after an earlier stop and after a failed start.
struct Idle : ThreadBase {
    ~Idle() override { stopThread(); }
    void Run() override
    {
        while (sleepFor(std::chrono::seconds(10))) {
        }
    }
};

TEST(ThreadBaseTest, StartStopAndAFailedStart)
{
    Idle t;
    EXPECT_TRUE(t.startThread());
    EXPECT_TRUE(t.isRunning());
    EXPECT_TRUE(t.startThread()) << "a running thread is left alone";
    t.stopThread(); // wakes the sleep at once
    EXPECT_FALSE(t.isRunning());
    EXPECT_TRUE(t.startThread());
    t.stopThread();

    // A thread that cannot be created: nobody may not have another process.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // RLIMIT_NPROC counts a user's threads too but does not bind root, hence the switch to
        // another user. The group is changed first, since setgid() is no longer allowed once
        // setuid() has dropped root.
        struct rlimit one{1, 1};
        if (setrlimit(RLIMIT_NPROC, &one) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
            _exit(10);
        int rc = 0;
        {
            Idle u;
            if (u.startThread())
                rc = 11;
            else if (u.isRunning())
                rc = 12;
            SDBusManager service;
            if (service.start())
                rc = 13;
            else if (service.isRunning())
                rc = 14;
        }
        // _exit() skips destructors and the test program's exit handlers. The inner scope has
        // already destroyed both thread objects, so their clean-up after a failed start is
        // exercised too.
        _exit(rc);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setup, 11/13 started, 12/14 running after a failed start";
}

} // namespace
