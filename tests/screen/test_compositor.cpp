// The screen service with its compositor client against the compositor
// peer (dbusmock template) on a private user bus, and the system manager
// (dbusmock) for the display-server unit.
#include "ScreenTest.h"

#include "core/Log.h"
#include "core/ParamNames.h"
#include "dbus/CompositorHandler.h"
#include "services/SScreenOps.h"
#include "services/ServiceCtrl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

using tvx::screentest::byId;
using tvx::screentest::CompositorPeer;
using tvx::screentest::setCfg;
using tvx::test::countOf;
using tvx::test::DbusMock;
using tvx::test::LogCapture;
using tvx::test::TempDir;
using tvx::test::waitFor;
using Calls = std::vector<std::string>;

namespace {

class Compositor : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(buses.ok());
        screen = SettingsDB::getInstance()->getServiceCtrl()->getScreenOps();
        ASSERT_NE(screen, nullptr);
        screen->setBacklightPath(bl.path() + "/");
        setCfg(ParamNames::IsWaylandSys, "1");
        setCfg(ParamNames::IsXServerSys, "0");
        setCfg(ParamNames::Screensaver, "0");
        setCfg(ParamNames::Screensavertype, "1");
        screen->updateScreenIdle(false);
        screen->lateInit();
    }
    void TearDown() override
    {
        // A start-up still waiting (a failed test) ends at its next pause.
        endInit = true;
        if (init.joinable())
            init.join();
        screen->stop();
        screen->setBacklightPath("");
    }
    // The start-up's wait for the compositor on a thread of its own, with
    // real pauses, counted.
    void initInBackground()
    {
        init = std::thread([this] {
            initResult = screen->compHdlInit([this](std::chrono::milliseconds d) {
                ++pauses;
                std::this_thread::sleep_for(d);
                return !endInit;
            });
            initDone = true;
        });
    }
    // Until the compositor client has the peer's answer to every call made.
    bool repliesSeen(size_t n)
    {
        return waitFor([&] { return countOf(log.text(), "[debug]CompositorHandler: onMethodCall: N/A\n") >= n; });
    }

    LogCapture log{Log::eDebug};
    tvx::test::PrivateBuses buses;
    TempDir bl;
    CompositorPeer peer;
    Service::SScreenOps* screen = nullptr;
    std::thread init;
    std::atomic<int> pauses{0};
    std::atomic<bool> initDone{false}, endInit{false};
    bool initResult = false;
};

TEST_F(Compositor, StartUpWaitsForReadyThenStoresTheSize)
{
    ASSERT_TRUE(peer.start(true, R"({"ready": false, "width": 1024, "height": 600})"));
    initInBackground();
    ASSERT_TRUE(waitFor([&] { return pauses >= 3; }));
    EXPECT_FALSE(initDone);
    EXPECT_EQ(byId(eScreenWidth), "");
    ASSERT_TRUE(peer.setReady(true));
    init.join();
    EXPECT_TRUE(initResult);
    EXPECT_EQ(byId(eScreenWidth), "1024");
    EXPECT_EQ(byId(eScreenHeight), "600");
    // One line for the whole wait.
    EXPECT_EQ(countOf(log.text(), "[warning]Waiting for dbus compositor...retrying..\n"), 1u) << log.text();
    EXPECT_TRUE(screen->compositor()->isRunning());
}

// A size that cannot be read (the compositor busy past the call's time-out,
// here a property it does not have yet) is read again, never stored as 0.
TEST_F(Compositor, SizeThatCannotBeReadIsReadAgain)
{
    ASSERT_TRUE(peer.start(true, R"({"width": null, "height": 600})"));
    initInBackground();
    // A size of 0 stored at once ends the wait early.
    EXPECT_TRUE(waitFor([&] { return pauses >= 3 || initDone; }));
    EXPECT_FALSE(initDone);
    EXPECT_EQ(byId(eScreenWidth), "");
    EXPECT_TRUE(peer.addProperty("ScreenWidth", 1024));
    init.join();
    EXPECT_TRUE(initResult);
    EXPECT_EQ(byId(eScreenWidth), "1024");
    EXPECT_EQ(byId(eScreenHeight), "600");
}

// SIGTERM during the wait: the pause answers false, and the stop of the
// service may come from inside it (the daemon handles signals there).
TEST_F(Compositor, StopEndsTheWait)
{
    ASSERT_TRUE(peer.start(true, R"({"ready": false})"));
    int pauses = 0;
    EXPECT_FALSE(screen->compHdlInit([&](std::chrono::milliseconds) { return ++pauses < 3; }));
    EXPECT_EQ(pauses, 3);
    ASSERT_NE(screen->compositor(), nullptr);
    EXPECT_FALSE(screen->compositor()->isRunning());

    EXPECT_FALSE(screen->compHdlInit([&](std::chrono::milliseconds) {
        EXPECT_TRUE(screen->stop());
        return false;
    }));
    EXPECT_EQ(screen->compositor(), nullptr);
    EXPECT_FALSE(screen->stop());
    // No user bus at all: the wait still ends.
    screen->lateInit();
    const std::string addr = getenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tvx-bus", 1);
    pauses = 0;
    EXPECT_FALSE(screen->compHdlInit([&](std::chrono::milliseconds) { return ++pauses < 3; }));
    setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
    EXPECT_TRUE(log.contains("[error]CompositorHandler: Failed to open dbus\n"));
}

TEST_F(Compositor, ScreensaverAndRotationCalls)
{
    ASSERT_TRUE(peer.start());
    setCfg(ParamNames::ActualScrRotation, "1");
    setCfg(ParamNames::Displaybrightness, "50");
    ASSERT_TRUE(screen->compHdlInit());
    struct Case {
        const char* enabled;
        const char* minutes;
        Calls calls;
    } cases[] = {
        // The idle time goes out before the enable call.
        {"1", "1200", {"SetIdleTimeSec 72000", "EnableScrSaver", "SetRotation 1"}},
        {"1", "100000000", {"SetIdleTimeSec 4294967295", "EnableScrSaver", "SetRotation 1"}},
        {"1", "-3", {"SetIdleTimeSec 0", "EnableScrSaver", "SetRotation 1"}},
        {"0", "15", {"DisableScrSaver", "SetRotation 1"}},
    };
    size_t replies = 0;
    for (const auto& c : cases) {
        setCfg(ParamNames::Screensaver, c.enabled);
        setCfg(ParamNames::Screensaverwaittime, c.minutes);
        peer.clearCalls();
        screen->update();
        replies += c.calls.size();
        ASSERT_TRUE(repliesSeen(replies)) << log.text();
        EXPECT_EQ(peer.calls(), c.calls) << c.minutes;
    }
    EXPECT_EQ(log.text().find("[error]"), std::string::npos) << log.text();
}

TEST_F(Compositor, IdleNotifyWithAndWithoutBody)
{
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(screen->compHdlInit());
    // The compositor goes idle; an input event of the daemon wakes it.
    ASSERT_TRUE(peer.setIdle(true));
    ASSERT_TRUE(waitFor([&] { return screen->isScrSaverActive(); }));
    EXPECT_TRUE(screen->emuInputEv());
    ASSERT_TRUE(waitFor([&] { return !screen->isScrSaverActive(); }));
    EXPECT_EQ(peer.calls(), Calls{"EmulateInputEvent"});
    // Not idle: no call.
    EXPECT_TRUE(screen->emuInputEv());

    // Any sender and any path of the interface counts; no body is false.
    const int yes = 1;
    ASSERT_TRUE(CompositorPeer::emitIdle("com.kestrova.Ordane", "/some/other/path", &yes));
    ASSERT_TRUE(waitFor([&] { return screen->isScrSaverActive(); }));
    ASSERT_TRUE(CompositorPeer::emitIdle("com.kestrova.Ordane", "/", nullptr));
    ASSERT_TRUE(waitFor([&] { return !screen->isScrSaverActive(); }));
    // Another interface does not count: only the second signal arrives.
    const size_t before = countOf(log.text(), "[debug]CompositorHandler: onIdle: ");
    ASSERT_TRUE(CompositorPeer::emitIdle("com.kestrova.zorvel", "/com/kestrova/zorvel", &yes));
    ASSERT_TRUE(CompositorPeer::emitIdle("com.kestrova.Ordane", "/com/kestrova/Ordane", nullptr));
    ASSERT_TRUE(waitFor([&] { return countOf(log.text(), "[debug]CompositorHandler: onIdle: ") == before + 1; }));
    EXPECT_FALSE(screen->isScrSaverActive());
    EXPECT_TRUE(log.contains("[debug]CompositorHandler: onIdle: com.kestrova.Ordane\n"));
    EXPECT_FALSE(log.contains("onIdle: com.kestrova.zorvel"));
}

// The daemon waits for a compositor that is not there yet; its taking of
// the bus name is no new start. A compositor that takes the name later (the
// display server started again) is told the rotation, and the screen of the
// one before, idle with the backlight off, counts as active again.
TEST_F(Compositor, CompositorStartedAgain)
{
    setCfg(ParamNames::ActualScrRotation, "1");
    std::atomic<bool> done{false};
    bool result = false;
    std::thread main([&] {
        result = screen->compHdlInit([](std::chrono::milliseconds d) {
            std::this_thread::sleep_for(d);
            return true;
        });
        done = true;
    });
    ASSERT_TRUE(waitFor([&] { return log.contains("[warning]Waiting for dbus compositor...retrying..\n"); }));
    auto first = std::make_unique<CompositorPeer>();
    ASSERT_TRUE(first->start());
    main.join();
    ASSERT_TRUE(result);
    screen->update();
    ASSERT_TRUE(repliesSeen(2)) << log.text();
    EXPECT_EQ(first->calls(), (Calls{"DisableScrSaver", "SetRotation 1"}));
    ASSERT_TRUE(waitFor([&] { return countOf(log.text(), "[debug]CompositorHandler: owner of com.kestrova.Ordane: :") == 1; }))
        << log.text();
    // Two round trips after the owner change was seen: anything it had
    // caused would have reached the peer before the second.
    auto c = screen->compositor();
    ASSERT_TRUE(c->setDpmsState(0));
    ASSERT_TRUE(repliesSeen(3));
    ASSERT_TRUE(c->setDpmsState(0));
    ASSERT_TRUE(repliesSeen(4));
    EXPECT_EQ(first->calls(), (Calls{"DisableScrSaver", "SetRotation 1", "SetDpmsState 0", "SetDpmsState 0"}));
    EXPECT_FALSE(log.contains("started again"));

    ASSERT_TRUE(first->setIdle(true));
    ASSERT_TRUE(waitFor([&] { return screen->isScrSaverActive(); }));
    EXPECT_EQ(tvx::screentest::blFile(bl, "bl_power"), "4");
    first.reset();
    CompositorPeer second;
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(waitFor([&] { return !screen->isScrSaverActive(); })) << log.text();
    EXPECT_EQ(tvx::screentest::blFile(bl, "bl_power"), "0");
    ASSERT_TRUE(repliesSeen(5)) << log.text();
    EXPECT_EQ(second.calls(), Calls{"SetRotation 1"});
    EXPECT_EQ(countOf(log.text(), "[info]CompositorHandler: the compositor started again\n"), 1u) << log.text();
}

// IsWaylandSys false: everything goes to the X-server compositor service.
TEST_F(Compositor, XServerVariant)
{
    setCfg(ParamNames::IsWaylandSys, "0");
    setCfg(ParamNames::IsXServerSys, "1");
    ASSERT_TRUE(peer.start(false));
    ASSERT_TRUE(screen->compHdlInit());
    auto c = screen->compositor();
    EXPECT_EQ(c->serviceName(), "com.kestrova.zorvel");
    EXPECT_EQ(c->objectPath(), "/com/kestrova/zorvel");
    setCfg(ParamNames::Screensaver, "1");
    setCfg(ParamNames::Screensaverwaittime, "2");
    screen->update();
    ASSERT_TRUE(repliesSeen(1));
    // Idle time and blank flag in one call; no rotation, no separate idle time.
    EXPECT_EQ(peer.calls(), Calls{"EnableScrSaver 120 False"});
    ASSERT_TRUE(peer.setIdle(true));
    ASSERT_TRUE(waitFor([&] { return screen->isScrSaverActive(); }));
    EXPECT_TRUE(screen->emuInputEv());
    ASSERT_TRUE(waitFor([&] { return !screen->isScrSaverActive(); }));
    // A member the peer lacks: its error reply is only a debug line.
    // (The log is not cleared while the client's thread may write to it.)
    const size_t replies = countOf(log.text(), "[debug]CompositorHandler: onMethodCall: N/A\n");
    const size_t from = log.text().size();
    EXPECT_TRUE(c->setScrRotation(2));
    ASSERT_TRUE(repliesSeen(replies + 1));
    const std::string since = log.text().substr(from);
    EXPECT_EQ(since.find("[error]"), std::string::npos) << since;
    EXPECT_EQ(since.find("[warning]"), std::string::npos) << since;
}

// Width and height are exchanged on an X-server system whose rotation in
// effect (id 141) is a quarter or three quarters of a turn.
TEST_F(Compositor, ScreenSizeSwap)
{
    ASSERT_TRUE(peer.start(true, R"({"width": 1024, "height": 600})"));
    auto map = SettingsDB::getInstance()->getCfgMap();
    struct Case {
        const char* xserver;
        const char* rotation; // nullptr: no value 141
        const char* width;
        const char* height;
    } cases[] = {
        {"1", nullptr, "1024", "600"}, {"1", "0", "1024", "600"}, {"1", "1", "600", "1024"},
        {"1", "2", "1024", "600"},     {"1", "3", "600", "1024"}, {"0", "1", "1024", "600"},
        {"0", "3", "1024", "600"},
    };
    for (const auto& c : cases) {
        if (!c.rotation && map->exists(eActualScrRotation))
            continue; // made by an earlier test of this process
        if (c.rotation) {
            if (!map->exists(eActualScrRotation) && !map->addId(ParamNames::ActualScrRotation, eActualScrRotation))
                map->emplace(ParamNames::ActualScrRotation, eActualScrRotation, new MCfgVar(""));
            map->at(eActualScrRotation)->setStr(c.rotation);
        }
        setCfg(ParamNames::IsXServerSys, c.xserver);
        screen->lateInit();
        ASSERT_TRUE(screen->compHdlInit());
        EXPECT_EQ(byId(eScreenWidth), c.width) << c.xserver << " " << (c.rotation ? c.rotation : "none");
        EXPECT_EQ(byId(eScreenHeight), c.height) << c.xserver << " " << (c.rotation ? c.rotation : "none");
    }
}

TEST_F(Compositor, DisplayServerRestartOnlyWhenTheRotationChanged)
{
    DbusMock manager;
    ASSERT_TRUE(manager.startSystemdManager(DbusMock::Bus::System));
    ASSERT_TRUE(peer.start(false));
    setCfg(ParamNames::IsWaylandSys, "0");
    setCfg(ParamNames::IsXServerSys, "1");
    setCfg(ParamNames::DispServerCmd, "display.service");
    ASSERT_TRUE(screen->compHdlInit());
    auto count = [&](const std::string& member) {
        size_t n = 0;
        for (const auto& line : manager.calls())
            n += line == member + " \"display.service\" \"replace\"";
        return n;
    };
    screen->startDisplayServer();
    EXPECT_EQ(count("StartUnit"), 1u);
    struct Step {
        int angle; // -1: no new reading
        const char* xserver;
        size_t restarts;
    } steps[] = {
        {0, "1", 0},  // as before: no change
        {1, "1", 1},  // changed
        {-1, "1", 2}, // the flag stays until the next reading
        {1, "1", 2},  // read again, unchanged
        {3, "0", 2},  // changed, but no X server
        {2, "1", 3},
    };
    for (const auto& s : steps) {
        if (s.angle >= 0)
            screen->updateRotationAngle(static_cast<uint8_t>(s.angle));
        setCfg(ParamNames::IsXServerSys, s.xserver);
        screen->update();
        EXPECT_EQ(count("RestartUnit"), s.restarts) << s.angle;
    }
    screen->restartDisplayServer();
    EXPECT_EQ(count("RestartUnit"), 4u);
    // Without a configured unit nothing is asked of the manager.
    setCfg(ParamNames::DispServerCmd, "Unused");
    screen->startDisplayServer();
    screen->restartDisplayServer();
    EXPECT_EQ(count("StartUnit"), 1u);
    EXPECT_EQ(count("RestartUnit"), 4u);
}

// The user bus goes away: the client tries to connect again once a second
// (each try a second after the one before, the first a second after the
// loss) to the bus the address then names, with one line per change of
// state.
TEST_F(Compositor, LostUserBusIsConnectedAgain)
{
    ASSERT_TRUE(peer.start());
    ASSERT_TRUE(screen->compHdlInit());
    ASSERT_TRUE(peer.setIdle(true));
    ASSERT_TRUE(waitFor([&] { return screen->isScrSaverActive(); }));

    const auto killed = std::chrono::steady_clock::now();
    buses.killUserBus();
    ASSERT_TRUE(waitFor([&] { return log.contains("[warning]Failed to process bus: "); })) << log.text();
    const auto noticed = std::chrono::steady_clock::now();
    // Calls fail meanwhile, and say so.
    EXPECT_FALSE(screen->emuInputEv());
    EXPECT_TRUE(log.contains("[error]Failed to emulate input event: "));
    // The bus stays away for a measuring window (not a wait for a condition).
    std::this_thread::sleep_until(noticed + std::chrono::seconds(3));

    // A new user bus (the address in the environment) with a compositor.
    tvx::test::PrivateBuses again;
    const auto back = std::chrono::steady_clock::now();
    CompositorPeer peer2;
    ASSERT_TRUE(peer2.start());
    ASSERT_TRUE(waitFor([&] { return screen->compositor()->isConnected(); }));
    ASSERT_TRUE(peer2.setIdle(true));
    ASSERT_TRUE(peer2.setIdle(false));
    ASSERT_TRUE(waitFor([&] { return !screen->isScrSaverActive(); }));
    screen->stop();
    EXPECT_EQ(countOf(log.text(), "[warning]Failed to process bus: "), 1u) << log.text();
    EXPECT_LE(countOf(log.text(), "[error]CompositorHandler: Failed to open dbus\n"), 1u) << log.text();
    // The tries while the bus was away.
    const std::string text = log.text();
    const size_t tries = tvx::test::timesLogged(text, "[error]CompositorHandler: Failed to open dbus");
    const double away = std::chrono::duration<double>(back - killed).count();
    const double seen = std::chrono::duration<double>(back - noticed).count();
    EXPECT_LE(static_cast<double>(tries), away / 0.99 + 1) << tries << " tries in " << away << " s\n" << text;
    EXPECT_GE(static_cast<double>(tries), std::floor(seen) - 1) << tries << " tries in " << seen << " s\n" << text;
}

} // namespace
