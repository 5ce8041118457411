// The tavrix program against the real compositor ordane, each on private
// buses under this test's own X server: the daemon's start-up waits for the
// compositor, the compositor reads its settings from the daemon, the
// daemon's screensaver, idle-time and rotation calls reach it, and its idle
// notification switches the daemon's backlight (the stand-in folder).
#include "CompositorTestSupport.h"
#include "ScreenDaemon.h"

#include <gtest/gtest.h>

#include <signal.h>

using tvx::screentest::ScreenDaemon;
using tvx::test::BusClient;
using tvx::test::OrdaneBus;
using tvx::test::OrdaneRunner;
using tvx::test::waitFor;
using namespace std::chrono_literals;

// The user configuration lives under /mnt/config.
TVX_TEST_SANDBOX("/mnt");

namespace {

// The daemon's property ScreenBlank; false when it cannot be read.
bool screenBlank(BusClient& client)
{
    int blank = 0;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    const int r = sd_bus_get_property_trivial(client.bus(), "com.kestrova.tavrix", "/com/kestrova/tavrix",
                                              "com.kestrova.tavrix", "ScreenBlank", &err, 'b', &blank);
    sd_bus_error_free(&err);
    return r >= 0 && blank != 0;
}

uint32_t ordaneU(OrdaneBus& bus, const char* prop)
{
    uint32_t v = 0xffffffffu;
    return bus.getU(prop, &v) ? v : 0xffffffffu;
}

class ScreenOrdane : public ::testing::Test {
protected:
    // The daemon first (it starts the display-server unit and waits), then
    // ordane, as the unit would start it.
    void startBoth()
    {
        ASSERT_TRUE(d.start(setup)) << d.log();
        ASSERT_TRUE(d.waitLog("[warning]Waiting for dbus compositor...retrying..\n")) << d.log();
        ASSERT_TRUE(client.waitForName("com.kestrova.tavrix"));
        bool ready = true;
        ASSERT_TRUE(client.getReady(ready));
        EXPECT_FALSE(ready) << "ready before the compositor";
        startOrdane(ordane);
        ASSERT_TRUE(d.started()) << d.log();
    }

    void startOrdane(OrdaneRunner& o)
    {
        ASSERT_TRUE(o.start());
        ASSERT_TRUE(waitFor([&] { return bus.ready() || !o.process().running(); }, 30s)) << o.process().err();
        ASSERT_TRUE(o.process().running()) << o.process().err();
    }

    // The backlight as the daemon's stand-in folder holds it.
    bool backlightIs(const char* power, const char* brightness)
    {
        return waitFor([&] { return d.bl("bl_power") == power && d.bl("brightness") == brightness; });
    }

    // A short idle time on the compositor (the daemon's own is in whole
    // minutes): the screen goes idle and the daemon blanks the backlight.
    void goIdle()
    {
        const size_t mark = bus.signalCount();
        ASSERT_TRUE(bus.setU("IdleTime", 300));
        ASSERT_TRUE(bus.waitSignal("IdleNotify", true, mark));
        EXPECT_TRUE(backlightIs("4", "0")) << d.bl("bl_power") << " " << d.bl("brightness");
        EXPECT_TRUE(waitFor([&] { return screenBlank(client); }));
        // Long again, counted from the wake-up on.
        ASSERT_TRUE(bus.setU("IdleTime", 600000));
    }

    void stopAll(OrdaneRunner& o)
    {
        ASSERT_TRUE(d.proc.signal(SIGTERM));
        EXPECT_EQ(d.proc.wait(), 0) << d.log();
        o.process().signal(SIGTERM);
        EXPECT_EQ(o.process().wait(30s), 0) << o.process().err();
    }

    tvx::screentest::ScreenDaemonSetup setup = [] {
        tvx::screentest::ScreenDaemonSetup s;
        s.mockCompositor = false;
        return s;
    }();
    ScreenDaemon d;
    BusClient client;
    OrdaneRunner ordane;
    OrdaneBus bus;
};

} // namespace

TEST_F(ScreenOrdane, StartUpSettingsIdleAndWake)
{
    startBoth();
    bool ready = false;
    EXPECT_TRUE(client.getReady(ready));
    EXPECT_TRUE(ready);
    // The screen size is the compositor's; the rotation in effect (1) and the
    // waiting time (10 minutes) reached it.
    EXPECT_TRUE(waitFor([&] {
        return ScreenDaemon::param(client, 117) == "1280" && ScreenDaemon::param(client, 118) == "800";
    })) << ScreenDaemon::param(client, 117) << "x" << ScreenDaemon::param(client, 118);
    EXPECT_TRUE(waitFor([&] { return ordaneU(bus, "Rotation") == 1; })) << ordaneU(bus, "Rotation");
    EXPECT_TRUE(waitFor([&] { return ordaneU(bus, "IdleTime") == 600000; })) << ordaneU(bus, "IdleTime");
    EXPECT_TRUE(bus.waitSignal("OrientationChanged"));
    EXPECT_TRUE(backlightIs("0", "178"));
    EXPECT_FALSE(screenBlank(client));

    // Idle, then woken by the daemon's own input event.
    goIdle();
    size_t mark = bus.signalCount();
    sd_bus_message_unref(client.call("EmulateInputEvent", ""));
    EXPECT_EQ(client.lastError, "");
    EXPECT_TRUE(bus.waitSignal("IdleNotify", false, mark));
    EXPECT_TRUE(backlightIs("0", "178")) << d.bl("bl_power") << " " << d.bl("brightness");
    EXPECT_FALSE(screenBlank(client));

    // Idle again; a brightness set meanwhile is kept for the wake-up, which
    // real input on the compositor's window brings.
    goIdle();
    sd_bus_message_unref(client.call("SetBrightness", "u", 40u));
    EXPECT_EQ(client.lastError, "");
    EXPECT_EQ(d.bl("brightness"), "0");
    mark = bus.signalCount();
    ASSERT_TRUE(tvx::test::xdo("mousemove 640 400 key a"));
    EXPECT_TRUE(bus.waitSignal("IdleNotify", false, mark));
    EXPECT_TRUE(backlightIs("0", "102")) << d.bl("bl_power") << " " << d.bl("brightness");
    EXPECT_FALSE(screenBlank(client));
    bool active = true;
    EXPECT_TRUE(bus.getB("ScrSaverState", &active));
    EXPECT_FALSE(active);
    stopAll(ordane);
}

// The display server starts again under the running daemon (a crash, or the
// unit restarted): the new compositor reads the daemon's current settings
// itself, is told the rotation, and an idle screen of the old one does not
// keep the backlight off.
TEST_F(ScreenOrdane, CompositorStartedAgainUnderTheDaemon)
{
    startBoth();
    ASSERT_TRUE(waitFor([&] { return ordaneU(bus, "Rotation") == 1; }));
    goIdle();
    // A waiting time the daemon holds but has not sent (2 minutes).
    sd_bus_message_unref(client.call("SetParamInt", "ui", 22u, 2));
    ASSERT_EQ(client.lastError, "");

    ordane.process().signal(SIGTERM);
    ASSERT_EQ(ordane.process().wait(30s), 0) << ordane.process().err();
    OrdaneRunner again;
    const size_t mark = bus.signalCount();
    startOrdane(again);
    EXPECT_TRUE(waitFor([&] { return ordaneU(bus, "IdleTime") == 120000; })) << ordaneU(bus, "IdleTime");
    EXPECT_TRUE(bus.waitSignal("OrientationChanged", false, mark));
    EXPECT_TRUE(waitFor([&] { return ordaneU(bus, "Rotation") == 1; })) << ordaneU(bus, "Rotation");
    EXPECT_TRUE(backlightIs("0", "178")) << d.bl("bl_power") << " " << d.bl("brightness");
    EXPECT_FALSE(screenBlank(client));

    // The new compositor's idle notification reaches the daemon.
    goIdle();
    stopAll(again);
}
