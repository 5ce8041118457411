// The main loop of the daemon, run in this process with its real start-up:
// each event is posted into the running loop's mailbox and its outcome
// checked against real children, the service manager as a dbusmock peer and
// the bus.
#include "AppsTest.h"
#include "BusClient.h"

#include "core/EventHandler.h"
#include "core/Log.h"
#include "core/SettingsDB.h"
#include "services/SSysOps.h"
#include "startup/SystemCtrl.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

using tvx::test::BusClient;
using tvx::test::called;
using tvx::test::countOf;
using tvx::test::DbusMock;
using tvx::test::LogCapture;
using tvx::test::Recorders;
using tvx::test::waitFor;

// The user configuration lives under /mnt/config.
TVX_TEST_SANDBOX("/mnt");

namespace {

void post(int id, const std::string& text = std::string(), bool flag = false, bool withData = false)
{
    EventData* data = nullptr;
    if (withData) {
        data = new EventData;
        data->text = text;
        data->flag = flag;
    }
    SettingsDB::getInstance()->getEventHdl()->postEvent(id, data);
}

// The value of the one boolean argument of a TouchCalibration signal; -1 when
// none came.
int touchCalibration(BusClient& client)
{
    auto sigs = client.collect(1);
    int value = -1;
    if (sigs.size() == 1 && sigs[0].member == "TouchCalibration")
        sd_bus_message_read(sigs[0].msg, "b", &value);
    client.drop(sigs);
    return value;
}

// The daemon's main thread in this process, with its peers, the recorder
// programs and a log.
struct RunningLoop {
    bool start()
    {
        if (!buses.ok() || !systemManager.startSystemdManager(DbusMock::Bus::System) ||
            !userManager.startSystemdManager(DbusMock::Bus::User) || !compositor.startCompositor())
            return false;
        const std::string config = dir.file("config.xml");
        if (!tvx::test::writeDaemonConfig(config, tvx::test::dataDir() + "/core/config.xml",
                                          {{"DBusUserSession", buses.userAddress()},
                                           {"User", "nobody"},
                                           {"CfgCmd", rec.install("service-wait")},
                                           {"TouchCalibCmd", rec.install("touchcal-wait")},
                                           {"TouchKeyCalibCmd", rec.install("touchkey")},
                                           {"CfgNtpCmd", rec.install("ntp")},
                                           {"CfgTimeZoneCmd", rec.install("tz")},
                                           {"OpcUaService", "opcua-server.service"}}))
            return false;
        SettingsDB::getInstance()->setConfigFile(config);
        log = std::make_unique<LogCapture>(Log::eDebug);
        daemon = std::thread([] {
            SystemCtrl ctrl;
            ctrl.Init();
            ctrl.Run();
        });
        return waitFor([&] { return log->contains("[info]Startup finished\n"); }, std::chrono::seconds(30));
    }
    // The daemon's end (SIGTERM), as the daemon takes it.
    void stop()
    {
        if (!daemon.joinable())
            return;
        ::kill(::getpid(), SIGTERM);
        daemon.join();
    }
    ~RunningLoop() { stop(); }

    tvx::test::PrivateBuses buses;
    DbusMock systemManager, userManager, compositor;
    Recorders rec;
    tvx::test::TempDir dir;
    std::unique_ptr<LogCapture> log;
    std::thread daemon;
};

TEST(MainLoop, EventsPostedIntoTheRunningLoop)
{
    RunningLoop loop;
    ASSERT_TRUE(loop.start()) << (loop.log ? loop.log->text() : "");
    Recorders& rec = loop.rec;
    LogCapture& log = *loop.log;
    DbusMock& systemManager = loop.systemManager;
    // Startmode 0: the service application runs first.
    ASSERT_TRUE(rec.waitRecords("service-wait", 1)) << log.text();
    BusClient client;
    ASSERT_TRUE(client.subscribe("com.kestrova.tavrix"));
    sd_bus_message_unref(client.call("GetParamInt", "u", 0u)); // the match is in place

    auto pidOf = [&](const char* program, size_t i) { return rec.records(program).at(i).pid; };
    // A reading of the user file.
    const std::string kRead = "[debug]QXACfgParser: readCfg: XML Load: ";
    size_t reads = 0;
    struct Case {
        const char* what;
        std::function<void()> postIt;
        std::function<void()> check;
    } cases[] = {
        {"0 service request: the running application stops, the service application starts",
         [] { post(static_cast<int>(SysCtrlEventE::ServiceRequest)); },
         [&] {
             ASSERT_TRUE(rec.waitRecords("service-wait", 2)) << log.text();
             EXPECT_FALSE(tvx::test::processExists(pidOf("service-wait", 0)));
             EXPECT_TRUE(tvx::test::processExists(pidOf("service-wait", 1)));
             EXPECT_TRUE(called(systemManager, "StopUnit \"opcua-server.service\" \"replace\""));
         }},
        {"6 FTD mode on: the application stops, none starts",
         [] { post(static_cast<int>(SysCtrlEventE::FtdModeOn)); },
         [&] {
             EXPECT_TRUE(waitFor([&] { return !tvx::test::processExists(pidOf("service-wait", 1)); }));
             EXPECT_EQ(rec.records("service-wait").size(), 2u);
         }},
        {"7 touch calibration with its argument",
         [] { post(static_cast<int>(SysCtrlEventE::StartTouchCal), "-t 30", false, true); },
         [&] {
             ASSERT_TRUE(rec.waitRecords("touchcal-wait", 1)) << log.text();
             EXPECT_EQ(rec.records("touchcal-wait")[0].args, std::vector<std::string>{"-t 30"});
             EXPECT_EQ(rec.records("touchcal-wait")[0].uid, 0);
         }},
        {"8 calibration succeeded: the touch-key calibration runs, TouchCalibration true",
         [] { post(static_cast<int>(SysCtrlEventE::TouchCalResult), "", true, true); },
         [&] {
             EXPECT_EQ(touchCalibration(client), 1);
             EXPECT_TRUE(rec.waitRecords("touchkey", 1)) << log.text();
         }},
        {"8 calibration failed: TouchCalibration false",
         [] { post(static_cast<int>(SysCtrlEventE::TouchCalResult), "", false, true); },
         [&] {
             EXPECT_EQ(touchCalibration(client), 0);
             EXPECT_EQ(rec.records("touchkey").size(), 1u);
         }},
        {"10 time zone changed: the time-zone tool runs",
         [] { post(static_cast<int>(SysCtrlEventE::TimeZoneChanged)); },
         [&] { EXPECT_TRUE(rec.waitRecords("tz", 2)) << log.text(); }}, // once at start-up
        {"unknown event: a log line, nothing else",
         [] { post(99); },
         [&] {
             EXPECT_TRUE(waitFor([&] { return log.contains("[error]SystemCtrl: Unknown event happend!\n"); }));
             EXPECT_EQ(rec.records("service-wait").size(), 2u);
         }},
        // A reload asked over the bus read the file when its call ran: what
        // its caller set since is not read over.
        {"3 configuration loaded, the file read already: the application starts anew, the file is not read",
         [&] {
             reads = countOf(log.text(), kRead);
             SettingsDB::getInstance()->getEventHdl()->postFileReadEvent(true, SysCtrlEventE::ConfigLoaded);
         },
         [&] {
             ASSERT_TRUE(rec.waitRecords("service-wait", 3)) << log.text();
             EXPECT_EQ(countOf(log.text(), kRead), reads);
         }},
        {"3 configuration loaded (a plug-in's reload): the file is read, the application starts anew",
         [&] {
             reads = countOf(log.text(), kRead);
             post(static_cast<int>(SysCtrlEventE::ConfigLoaded));
         },
         [&] {
             ASSERT_TRUE(rec.waitRecords("service-wait", 4)) << log.text();
             EXPECT_EQ(countOf(log.text(), kRead), reads + 1);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.postIt();
        c.check();
    }

    loop.stop();
    // The calibration runs on by itself after the daemon's end: ours to stop.
    const int calib = pidOf("touchcal-wait", 0);
    ::kill(calib, SIGKILL);
    ::waitpid(calib, nullptr, 0);
}


size_t threadsOfThisProcess()
{
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

// A caller other than root asks for calibration after calibration, each of
// a tool that runs on: at most its part of them start (further calls are
// refused), the daemon gains no thread per calibration, and root's
// calibration still starts. Each is reaped when it ends, and its place is
// free again.
TEST(MainLoop, CalibrationsOfOtherCallersAreBounded)
{
    RunningLoop loop;
    ASSERT_TRUE(loop.start()) << (loop.log ? loop.log->text() : "");
    Recorders& rec = loop.rec;
    LogCapture& log = *loop.log;
    ASSERT_TRUE(rec.waitRecords("service-wait", 1)) << log.text();
    BusClient client;
    ASSERT_TRUE(client.waitForName("com.kestrova.tavrix"));
    const size_t threads = threadsOfThisProcess();

    const int calls = 40;
    const int refused = tvx::test::runAs(65534, 65534, [&] {
        BusClient c;
        int n = 0;
        for (int i = 0; i < calls; ++i) {
            sd_bus_message* reply = c.bus() ? c.call("CalibrateTouch", "u", 30u) : nullptr;
            n += !reply && c.lastError == "org.freedesktop.DBus.Error.LimitsExceeded";
            sd_bus_message_unref(reply);
        }
        return n;
    });
    const size_t others = Service::SSysOps::scmOtherCalibrations;
    EXPECT_EQ(refused, calls - static_cast<int>(others));
    ASSERT_TRUE(rec.waitRecords("touchcal-wait", others)) << log.text();

    // Root's starts all the same; the others' that started before it (the
    // mailbox keeps the order) are all there are.
    sd_bus_message* reply = client.call("CalibrateTouch", "u", 0u);
    EXPECT_NE(reply, nullptr) << client.lastError;
    sd_bus_message_unref(reply);
    ASSERT_TRUE(rec.waitRecords("touchcal-wait", others + 1)) << log.text();
    const auto runs = rec.records("touchcal-wait");
    EXPECT_EQ(runs.size(), others + 1);
    EXPECT_EQ(runs.back().args, std::vector<std::string>{});
    // One monitor follows the first; one reaper waits for the rest.
    EXPECT_LE(threadsOfThisProcess(), threads + 2);

    // Ended, each is reaped and its place is free: a call is taken again.
    for (size_t i = 0; i < others; ++i)
        ASSERT_EQ(::kill(runs[i].pid, SIGKILL), 0);
    for (size_t i = 0; i < others; ++i)
        EXPECT_TRUE(waitFor([&] { return !tvx::test::processExists(runs[i].pid); })) << "not reaped";
    Service::SSysOps* ops = Service::SSysOps::getInstance();
    ASSERT_NE(ops, nullptr);
    EXPECT_TRUE(waitFor([&] { return ops->touchCalibrations().taken(false) == 0; }));
    EXPECT_EQ(tvx::test::runAs(65534, 65534, [] {
                  BusClient c;
                  sd_bus_message* r = c.bus() ? c.call("CalibrateTouch", "u", 30u) : nullptr;
                  sd_bus_message_unref(r);
                  return r ? 0 : 1;
              }),
              0);
    ASSERT_TRUE(rec.waitRecords("touchcal-wait", others + 2)) << log.text();

    loop.stop();
    // The calibrations still running go on after the daemon's end: ours to stop.
    for (const auto& r : rec.records("touchcal-wait")) {
        if (::kill(r.pid, SIGKILL) == 0)
            ::waitpid(r.pid, nullptr, 0);
    }
}

} // namespace
