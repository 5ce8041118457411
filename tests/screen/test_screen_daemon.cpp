// The tavrix program with its screen and buzzer services: the service
// managers and the compositor as dbusmock peers, the platform and buzzer
// stand-in plug-ins, a simulated backlight folder.
#include "ScreenDaemon.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>
#include <thread>

using tvx::screentest::ScreenDaemon;
using tvx::test::BusClient;
using tvx::test::countOf;
using tvx::test::waitFor;
using Calls = std::vector<std::string>;

// The user configuration lives under /mnt/config.
TVX_TEST_SANDBOX("/mnt");

namespace {

TEST(ScreenDaemon, StartUpWaitsForTheCompositorThenDrivesScreenAndBuzzer)
{
    ScreenDaemon d;
    ASSERT_TRUE(d.start(true, R"({"ready": false})"));
    ASSERT_TRUE(waitFor([&] { return d.logHas("[warning]Waiting for dbus compositor...retrying..\n"); },
                        std::chrono::seconds(30)))
        << d.log();
    BusClient client;
    ASSERT_TRUE(client.waitForName("com.kestrova.tavrix"));
    bool ready = true;
    ASSERT_TRUE(client.getReady(ready));
    EXPECT_FALSE(ready) << "not ready while the compositor is not";
    EXPECT_EQ(d.peer.calls(), Calls{});
    EXPECT_EQ(d.managerCalls("StartUnit \"display.service\" \"replace\""), 1u);

    ASSERT_TRUE(d.peer.setReady(true));
    ASSERT_TRUE(d.started()) << d.log();
    // The idle time goes out before the enable call.
    ASSERT_TRUE(waitFor([&] { return d.peer.calls().size() >= 3; }));
    EXPECT_EQ(d.peer.calls(), (Calls{"SetIdleTimeSec 600", "EnableScrSaver", "SetRotation 1"}));
    EXPECT_EQ(countOf(d.log(), "[warning]Waiting for dbus compositor...retrying..\n"), 1u);
    // Displaybrightness 70 on the platform's backlight of maximum 255.
    EXPECT_EQ(d.bl("brightness"), "178");
    EXPECT_EQ(d.param(client, 142), "70");
    EXPECT_TRUE(waitFor([&] { return d.param(client, 117) == "1280" && d.param(client, 118) == "800"; }))
        << d.param(client, 117) << "x" << d.param(client, 118);

    sd_bus_message_unref(client.call("SetBrightness", "u", 40u));
    EXPECT_EQ(client.lastError, "");
    EXPECT_EQ(d.bl("brightness"), "102");

    // Idle: the backlight goes off; the daemon's input event wakes the screen.
    // (bl_power is written first, then brightness.)
    ASSERT_TRUE(d.peer.setIdle(true));
    EXPECT_TRUE(waitFor([&] { return d.bl("bl_power") == "4" && d.bl("brightness") == "0"; }))
        << d.bl("bl_power") << " " << d.bl("brightness");
    sd_bus_message_unref(client.call("EmulateInputEvent", ""));
    EXPECT_EQ(client.lastError, "");
    EXPECT_TRUE(waitFor([&] { return d.bl("bl_power") == "0" && d.bl("brightness") == "102"; }))
        << d.bl("bl_power") << " " << d.bl("brightness");

    sd_bus_message_unref(client.call("BeepParam", "uu", 1000u, 200u));
    EXPECT_EQ(client.lastError, "");
    EXPECT_TRUE(d.logHas("[debug]BuzzerPlugin: beep(1000, 200) direct\n"));
    // The application's child logs its start on its own time.
    EXPECT_TRUE(d.waitLog("[debug]Serviceapp started\n")) << d.log();
    EXPECT_FALSE(d.logHas("ProcMon: Config event")) << "no reconfiguration came in between";
    // No error line but the one of the missing module-settings folder.
    std::istringstream lines(d.log());
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("[error]", 0) == 0)
            EXPECT_EQ(line, "[error]Failed to access /mnt/sysconfig/");

    ASSERT_TRUE(d.proc.signal(SIGTERM));
    EXPECT_EQ(d.proc.wait(), 0);
}

TEST(ScreenDaemon, SigtermEndsTheWaitForTheCompositor)
{
    ScreenDaemon d;
    ASSERT_TRUE(d.start(true, R"({"ready": false})"));
    ASSERT_TRUE(waitFor([&] { return d.logHas("[warning]Waiting for dbus compositor...retrying..\n"); },
                        std::chrono::seconds(30)))
        << d.log();
    ASSERT_TRUE(d.proc.signal(SIGTERM));
    EXPECT_EQ(d.proc.wait(), 0);
    EXPECT_EQ(d.proc.out(), "kvr tavrix started\nkvr tavrix stopped\n");
    EXPECT_FALSE(d.logHas("Startup finished"));
    EXPECT_EQ(d.peer.calls(), Calls{});
}

// IsWaylandSys false: the X-server compositor service; its screen size is
// exchanged for the rotation in effect (1), and the rotation of the user
// configuration (90 degrees, a change) restarts the display server.
TEST(ScreenDaemon, XServerVariantByConfiguration)
{
    ScreenDaemon d;
    ASSERT_TRUE(d.start(false, "", "90"));
    ASSERT_TRUE(d.started()) << d.log();
    ASSERT_TRUE(waitFor([&] { return !d.peer.calls().empty(); }));
    EXPECT_EQ(d.peer.calls(), Calls{"EnableScrSaver 600 False"});
    EXPECT_EQ(d.managerCalls("StartUnit \"display.service\" \"replace\""), 1u);
    EXPECT_EQ(d.managerCalls("RestartUnit \"display.service\" \"replace\""), 1u);
    BusClient client;
    EXPECT_EQ(d.param(client, 117), "800");
    EXPECT_EQ(d.param(client, 118), "1280");
    // SIGUSR1 restarts it again; the reconfiguration reads the same
    // rotation, which is no change.
    ASSERT_TRUE(d.proc.signal(SIGUSR1));
    ASSERT_TRUE(waitFor([&] { return d.managerCalls("RestartUnit \"display.service\" \"replace\"") == 2; }));
    ASSERT_TRUE(waitFor([&] { return d.peer.calls().size() == 2; }));
    ASSERT_TRUE(d.proc.signal(SIGTERM));
    EXPECT_EQ(d.proc.wait(), 0);
    EXPECT_EQ(d.managerCalls("RestartUnit \"display.service\" \"replace\""), 2u);
}

// The user bus goes away under the running daemon: it keeps trying to
// connect once a second, without spinning, with one line per change.
TEST(ScreenDaemon, LostUserBusDoesNotMakeTheDaemonSpin)
{
    ScreenDaemon d;
    ASSERT_TRUE(d.start(true, ""));
    ASSERT_TRUE(d.started()) << d.log();
    d.buses.killUserBus();
    ASSERT_TRUE(waitFor([&] { return d.logHas("[warning]Failed to process bus: "); })) << d.log();
    const double before = d.cpuSeconds();
    // A measuring window, not a wait for a condition.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double used = d.cpuSeconds() - before;
    EXPECT_LT(used, 0.5) << "CPU seconds in 3 s";
    const std::string text = d.log();
    EXPECT_EQ(countOf(text, "[warning]Failed to process bus: "), 1u) << text;
    EXPECT_EQ(countOf(text, "[error]CompositorHandler: Failed to open dbus\n"), 1u) << text;
    ASSERT_TRUE(d.proc.signal(SIGTERM));
    EXPECT_EQ(d.proc.wait(), 0);
}

} // namespace
