// The main loop of the daemon, run in this process with its real start-up:
// each event is posted into the running loop's mailbox and its outcome
// checked against real children, the service manager as a dbusmock peer and
// the bus.
#include "AppsTest.h"
#include "BusClient.h"

#include "core/EventHandler.h"
#include "core/Log.h"
#include "core/SettingsDB.h"
#include "startup/SystemCtrl.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

using tvx::test::BusClient;
using tvx::test::called;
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

TEST(MainLoop, EventsPostedIntoTheRunningLoop)
{
    tvx::test::PrivateBuses buses;
    ASSERT_TRUE(buses.ok());
    DbusMock systemManager, userManager;
    ASSERT_TRUE(systemManager.startSystemdManager(DbusMock::Bus::System));
    ASSERT_TRUE(userManager.startSystemdManager(DbusMock::Bus::User));
    DbusMock compositor;
    ASSERT_TRUE(compositor.startCompositor());
    Recorders rec;
    tvx::test::TempDir dir;
    const std::string config = dir.file("config.xml");
    ASSERT_TRUE(tvx::test::writeDaemonConfig(config, tvx::test::dataDir() + "/core/config.xml",
                                             {{"DBusUserSession", buses.userAddress()},
                                              {"User", "nobody"},
                                              {"CfgCmd", rec.install("service-wait")},
                                              {"TouchCalibCmd", rec.install("touchcal-wait")},
                                              {"TouchKeyCalibCmd", rec.install("touchkey")},
                                              {"CfgNtpCmd", rec.install("ntp")},
                                              {"CfgTimeZoneCmd", rec.install("tz")},
                                              {"OpcUaService", "opcua-server.service"}}));
    SettingsDB::getInstance()->setConfigFile(config);
    LogCapture log(Log::eDebug);

    // The daemon's main thread.
    std::thread daemon([] {
        SystemCtrl ctrl;
        ctrl.Init();
        ctrl.Run();
    });
    ASSERT_TRUE(waitFor([&] { return log.contains("[info]Startup finished\n"); }, std::chrono::seconds(30)))
        << log.text();
    // Startmode 0: the service application runs first.
    ASSERT_TRUE(rec.waitRecords("service-wait", 1)) << log.text();
    BusClient client;
    ASSERT_TRUE(client.subscribe("com.kestrova.tavrix"));
    sd_bus_message_unref(client.call("GetParamInt", "u", 0u)); // the match is in place

    auto pidOf = [&](const char* program, size_t i) { return rec.records(program).at(i).pid; };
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.postIt();
        c.check();
    }

    ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
    daemon.join();
    // The calibration runs on by itself after the daemon's end: ours to stop.
    const int calib = pidOf("touchcal-wait", 0);
    ::kill(calib, SIGKILL);
    ::waitpid(calib, nullptr, 0);
}

} // namespace
