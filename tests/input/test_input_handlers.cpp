// The input reader's handlers on events given as plain values (the values
// libinput's events are read into), with the daemon's real services, bus
// server, plug-ins and synthetic keyboard around them (InputFixture.h).
#include "InputFixture.h"

#include "input/KeyEventThread.h"

#include <gtest/gtest.h>

#include <fstream>

// Host input devices are ignored: without udev data none is initialised.
TVX_TEST_SANDBOX("/run/udev");

using namespace inputtest;
using tvx::test::countOf;
using tvx::test::waitFor;

namespace {

constexpr uint32_t kHome = 102;

// ---- the service gesture ------------------------------------------------------

struct GestureCase {
    const char* what;
    int rotation;
    std::vector<InputEvent> events;
    bool request;
};

class Gesture : public InputFixture {};

// Band 40 < x < 60, start above y 10, complete below y 90 (area 20,
// deviation 10), after the rotation in effect.
TEST_F(Gesture, Table)
{
    const GestureCase cases[] = {
        {"straight down the middle", 0, {down(0, 50, 5), motion(0, 50, 50), motion(0, 52, 95), up(0)}, true},
        {"start left of the band", 0, {down(0, 39, 5), motion(0, 39, 50), motion(0, 39, 95), up(0)}, false},
        {"start right of the band", 0, {down(0, 60, 5), motion(0, 60, 50), motion(0, 60, 95), up(0)}, false},
        {"start below the top zone", 0, {down(0, 50, 10), motion(0, 50, 50), motion(0, 50, 95), up(0)}, false},
        {"lift on the pass line", 0, {down(0, 50, 5), motion(0, 50, 50), motion(0, 50, 90), up(0)}, false},
        {"lift before the pass line", 0, {down(0, 50, 5), motion(0, 50, 60), up(0)}, false},
        {"sideways excursion and back", 0,
         {down(0, 50, 5), motion(0, 65, 40), motion(0, 50, 50), motion(0, 55, 95), up(0)}, true},
        {"pass line crossed sideways only", 0, {down(0, 50, 5), motion(0, 65, 95), up(0)}, false},
        {"upwards then down", 0, {down(0, 50, 8), motion(0, 50, 3), motion(0, 50, 95), up(0)}, true},
        {"a second finger cancels", 0,
         {down(0, 50, 5), motion(0, 50, 50), down(1, 20, 50), motion(0, 50, 95), up(1), up(0)}, false},
        {"lifting a second finger ends it", 0, {down(0, 50, 5), motion(0, 50, 95), up(1), up(0)}, false},
        {"second finger's motion is not the gesture", 0,
         {down(0, 50, 5), motion(1, 50, 95), up(0)}, false},
        // Device coordinates; the screen is turned.
        {"rotation 1: along the device's x from 100 to 0", 1,
         {down(0, 95, 50), motion(0, 50, 50), motion(0, 4, 50), up(0)}, true},
        {"rotation 1: the unturned swipe", 1, {down(0, 50, 5), motion(0, 50, 50), motion(0, 50, 95), up(0)}, false},
        {"rotation 2: upwards on the device", 2, {down(0, 50, 95), motion(0, 50, 50), motion(0, 50, 4), up(0)}, true},
        {"rotation 3: along the device's x from 0 to 100", 3,
         {down(0, 5, 50), motion(0, 50, 50), motion(0, 96, 50), up(0)}, true},
        {"rotation 0: the turned swipe", 0, {down(0, 95, 50), motion(0, 50, 50), motion(0, 4, 50), up(0)}, false},
    };
    for (const auto& c : cases) {
        set(ParamNames::ActualScrRotation, std::to_string(c.rotation));
        startReader();
        feed(c.events);
        EXPECT_EQ(parser->requestPending(), c.request) << c.what;
        EXPECT_EQ(parser->finishPass(), c.request) << c.what;
        EXPECT_EQ(requests(), c.request ? 1 : 0) << c.what;
        parser->endRun();
    }
}

// Without GestureSupport, or with ActivateOpenService off, swipes are only
// touches; the rotation table itself.
TEST_F(Gesture, OffAndRotationTable)
{
    const std::vector<InputEvent> swipe = {down(0, 50, 5), motion(0, 50, 50), motion(0, 50, 95), up(0)};
    for (auto [support, open] : {std::pair<const char*, const char*>{"0", "1"}, {"1", "0"}}) {
        set(ParamNames::GestureSupport, support);
        set(ParamNames::ActivateOpenService, open);
        startReader();
        feed(swipe);
        EXPECT_FALSE(parser->finishPass()) << support << open;
        parser->endRun();
    }
    EXPECT_EQ(requests(), 0);

    const struct {
        int rotation;
        double x, y;
    } rows[] = {{0, 30, 70}, {1, 70, 70}, {2, 30, 30}, {3, 70, 30}, {7, 30, 70}};
    for (const auto& r : rows) {
        set(ParamNames::ActualScrRotation, std::to_string(r.rotation));
        set(ParamNames::GestureSupport, "1");
        set(ParamNames::ActivateOpenService, "1");
        startReader();
        double x = 30, y = 70;
        parser->calcTouchRotation(x, y);
        EXPECT_EQ(x, r.x) << r.rotation;
        EXPECT_EQ(y, r.y) << r.rotation;
        parser->endRun();
    }
}

// ---- posting the request ----------------------------------------------------------

class Requests : public InputFixture {};

// One request is one ServiceRequest; a plug-in's request and the reader's in
// the same pass are one; while the service application runs the requests
// are consumed without a post.
TEST_F(Requests, OnePostPerRequestNoneForTheServiceApplication)
{
    loadPlugins({"input"});
    tvx::test::TempDir dir;
    const std::string trigger = dir.file("trigger");
    set("InputPluginTrigger", trigger);
    startReader();
    const std::vector<InputEvent> swipe = {down(0, 50, 5), motion(0, 50, 95), up(0)};

    feed(swipe);
    EXPECT_TRUE(parser->finishPass());
    EXPECT_FALSE(parser->finishPass());
    EXPECT_EQ(requests(), 1);

    // The plug-in's flag and a gesture in the same pass.
    tvx::test::writeFile(trigger, "");
    ASSERT_TRUE(waitFor([&] { return !tvx::test::fileExists(trigger); }));
    ASSERT_TRUE(waitFor([&] { return log.contains("[debug]InputPlugin: service request\n"); }));
    feed(swipe);
    EXPECT_TRUE(parser->finishPass());
    EXPECT_EQ(requests(), 1);

    parser->setServiceApp();
    feed(swipe);
    EXPECT_FALSE(parser->finishPass());
    tvx::test::writeFile(trigger, "");
    ASSERT_TRUE(waitFor([&] { return countOf(log.text(), "[debug]InputPlugin: service request\n") == 2; }));
    EXPECT_FALSE(parser->finishPass());
    EXPECT_FALSE(parser->requestPending());
    EXPECT_EQ(requests(), 0);

    parser->clearServiceApp();
    feed(swipe);
    EXPECT_TRUE(parser->finishPass());
    EXPECT_EQ(requests(), 1);
    parser->endRun();
}

// The input plug-ins are driven in this order: members set, init, the
// request flag's address (only after a successful init: the stand-in has
// none to give without a trigger file), start; stop at the end of the run.
// The synthetic keyboard is shared with them.
TEST_F(Requests, PluginDrivingOrder)
{
    loadPlugins({"input"});
    set(ParamNames::ButtonOverride, "1"); // a synthetic keyboard
    tvx::test::TempDir dir;
    for (const bool trigger : {true, false}) {
        SCOPED_TRACE(trigger ? "with a trigger file" : "without");
        log.clear();
        Grelm::clearRecordedEvents();
        set("InputPluginTrigger", trigger ? dir.file("trigger") : std::string(ParamNames::Unused));
        startReader();
        parser->endRun();
        const std::string text = log.text();
        std::vector<const char*> order = {"[debug]Grelm Keyboard created!\n",
                                          "[debug]InputPlugin: init (shared memory set, keyboard set)\n",
                                          "[debug]InputPlugin: setServiceRequest\n", "[debug]InputPlugin: start\n",
                                          "[debug]InputPlugin: stop\n"};
        if (!trigger)
            order.erase(order.begin() + 2);
        size_t pos = 0;
        for (const char* s : order) {
            const size_t at = text.find(s, pos);
            ASSERT_NE(at, std::string::npos) << "missing or out of order: " << s << text;
            pos = at;
        }
        EXPECT_EQ(text.find("[debug]InputPlugin: setServiceRequest\n") != std::string::npos, trigger) << text;
        const auto grelm = Grelm::recordedEvents();
        EXPECT_EQ(grelm, (std::vector<std::string>{"init 250 33", "usesem"}));
    }
}

// ---- the home key -----------------------------------------------------------------

struct HomeCase {
    const char* what;
    const char* openService;
    const char* buttonUsage;
    // press at 10.9; passes of the loop (with their time) between press and
    // release; release time (0: none).
    std::vector<double> passes;
    double release;
    KeyStates keys;
    std::vector<std::string> strokes;
    int requests;
};

class HomeKey : public InputFixture {};

// Short and long presses by ActivateOpenService x Buttonusage (HomeBtnSec 2,
// EmuKeyMsec 0: the emulated press and release follow each other at once).
TEST_F(HomeKey, ShortAndLongByOpenServiceAndButtonUsage)
{
    const HomeCase cases[] = {
        {"both off: ignored", "0", "0", {11.0}, 11.1, {}, {}, 0},
        {"button usage only: the first touch key, as it is", "0", "1", {11.0}, 15.0, {{7, 1}, {7, 0}},
         {"press Home", "release Home"}, 0},
        {"open service only: every press asks", "1", "0", {11.0}, 11.1, {}, {}, 1},
        {"open service only, released in the same pass", "1", "0", {}, 11.1, {}, {}, 1},
        {"short press across a second boundary", "1", "1", {11.0}, 11.1, {{7, 1}, {7, 0}}, {"stroke Home"}, 0},
        {"long press: asked while held, once", "1", "1", {11.0, 12.8, 12.9, 13.5}, 14.0, {}, {}, 1},
        {"long press released before any look", "1", "1", {}, 12.9, {}, {}, 1},
        {"held exactly two seconds", "1", "1", {12.9}, 13.0, {}, {}, 1},
    };
    addTouchKey(7, "Home");
    addTouchKey(8);
    for (const auto& c : cases) {
        set(ParamNames::ActivateOpenService, c.openService);
        set(ParamNames::Buttonusage, c.buttonUsage);
        Grelm::clearRecordedEvents();
        at(10.0);
        startReader();
        Grelm::clearRecordedEvents();
        at(10.9);
        parser->handleEvent(key(kHome, true));
        for (double t : c.passes) {
            at(t);
            parser->finishPass();
        }
        at(c.release);
        parser->handleEvent(key(kHome, false));
        parser->finishPass();
        EXPECT_EQ(keyStates(c.keys.size()), c.keys) << c.what;
        EXPECT_TRUE(waitFor([&] { return Grelm::recordedEvents() == c.strokes; }))
            << c.what << ": " << ::testing::PrintToString(Grelm::recordedEvents());
        EXPECT_EQ(requests(), c.requests) << c.what;
        parser->endRun();
    }
}

// A release whose press the reader did not see does nothing; nor does a
// second release.
TEST_F(HomeKey, ReleaseWithoutPress)
{
    addTouchKey(7, "Home");
    startReader();
    Grelm::clearRecordedEvents();
    parser->handleEvent(key(kHome, false));
    parser->finishPass();
    at(1000.5);
    parser->handleEvent(key(kHome, true));
    at(1000.6);
    parser->handleEvent(key(kHome, false));
    parser->handleEvent(key(kHome, false));
    parser->finishPass();
    EXPECT_EQ(keyStates(2), (KeyStates{{7, 1}, {7, 0}}));
    EXPECT_EQ(requests(), 0);
    EXPECT_TRUE(waitFor([&] { return Grelm::recordedEvents() == std::vector<std::string>{"stroke Home"}; }));
    parser->endRun();
}

// The emulated press lasts EmuKeyMsec whatever the physical press; a short
// press during it adds the key stroke but no second hold. ButtonOverride
// gives the home key's touch key the override's key name.
TEST_F(HomeKey, HeldEmulatedKey)
{
    set(ParamNames::EmuKeyMsec, "1500");
    set(ParamNames::ButtonOverride, "1");
    set(ParamNames::ButtonOverrideValue, "F12");
    addTouchKey(7);
    startReader();
    Grelm::clearRecordedEvents();
    parser->handleEvent(key(kHome, true));
    parser->handleEvent(key(kHome, false));
    auto sigs = client.collect(1);
    ASSERT_EQ(sigs.size(), 1u);
    client.drop(sigs);
    parser->handleEvent(key(kHome, true));
    parser->handleEvent(key(kHome, false));
    EXPECT_EQ(keyStates(1), (KeyStates{{7, 0}}));
    EXPECT_EQ(Grelm::recordedEvents(), (std::vector<std::string>{"stroke F12", "stroke F12"}));
    {
        auto keys = SettingsDB::getInstance()->getDevConf()->getTouchKeys();
        auto lk = keys->readLock();
        EXPECT_TRUE(keys->activeList().front()->hasChar);
        EXPECT_EQ(keys->activeList().front()->keyChar, "F12");
    }
    parser->endRun();
}

// ---- screen wake, keys and touch keys -----------------------------------------------

class Keys : public InputFixture {};

// While the screensaver runs a key press wakes the screen; it and the
// release after it go nowhere else. A second press while the screensaver
// still runs inverts the mark, so the next event counts.
TEST_F(Keys, ScreenWakeSwallowsOnePressAndRelease)
{
    addTouchKey(7);
    addTouchKey(8);
    startReader();
    auto* screen = services()->getScreenOps();
    screen->updateScreenIdle(true);
    parser->handleEvent(key(201, true));
    EXPECT_TRUE(log.contains("[debug]EvDevParser: emulate input event\n"));
    screen->updateScreenIdle(false);
    parser->handleEvent(key(201, false));
    EXPECT_EQ(keyStates(), KeyStates{});
    parser->handleEvent(key(201, true));
    parser->handleEvent(key(201, false));
    EXPECT_EQ(keyStates(), (KeyStates{{8, 1}, {8, 0}}));

    // A release while the screensaver runs is swallowed with the next event.
    screen->updateScreenIdle(true);
    parser->handleEvent(key(201, false));
    screen->updateScreenIdle(false);
    parser->handleEvent(key(201, true));
    parser->handleEvent(key(201, false));
    EXPECT_EQ(keyStates(), (KeyStates{{8, 0}}));

    // Two presses while it runs: the second inverts the mark back.
    screen->updateScreenIdle(true);
    parser->handleEvent(key(201, true));
    parser->handleEvent(key(201, true));
    screen->updateScreenIdle(false);
    parser->handleEvent(key(201, false));
    EXPECT_EQ(keyStates(), (KeyStates{{8, 0}}));
    EXPECT_EQ(countOf(log.text(), "[debug]EvDevParser: emulate input event\n"), 3u);
    parser->endRun();
}

// Touch-key codes above KvrTouchKeyOffset (200) address the list from entry
// 1; beyond the list a warning; the offset itself and lower codes are not
// touch keys. The bad-touch key reports its own position. The synthetic
// keyboard's own events are left out.
TEST_F(Keys, TouchKeyMappingAndWarning)
{
    set(ParamNames::ButtonOverride, "1");
    addTouchKey(7, "Home");
    addTouchKey(8, "F1");
    addTouchKey(9);
    startReader();
    Grelm::clearRecordedEvents();
    const struct {
        uint32_t code;
        KeyStates keys;
        std::vector<std::string> strokes;
        bool warning;
    } rows[] = {
        {201, {{8, 1}, {8, 0}}, {"press F1", "release F1"}, false},
        {202, {{9, 1}, {9, 0}}, {}, false},
        {203, {}, {}, true},
        {200, {}, {}, false},
        {199, {}, {}, false},
        {60, {{40, 1}, {40, 0}}, {}, false},
    };
    for (const auto& r : rows) {
        Grelm::clearRecordedEvents();
        log.clear();
        parser->handleEvent(key(r.code, true));
        parser->handleEvent(key(r.code, false));
        EXPECT_EQ(keyStates(), r.keys) << r.code;
        EXPECT_EQ(Grelm::recordedEvents(), r.strokes) << r.code;
        EXPECT_EQ(countOf(log.text(), "[warning]This key is not in the QXAConfig: " + std::to_string(r.code) + "\n"),
                  r.warning ? 2u : 0u)
            << r.code << log.text();
    }
    parser->handleEvent(key(201, true, Grelm::kDefaultDeviceName));
    EXPECT_EQ(keyStates(), KeyStates{});
    parser->endRun();
}

// ---- pointer buttons, beeps, touch count ------------------------------------------------

class Pointer : public InputFixture {};

// Both buttons held MouseHomeSec (2 s, full time differences) ask once;
// releasing either first ends it; EvDevMouseSupport off ignores them.
TEST_F(Pointer, BothMouseButtonsHeld)
{
    startReader();
    at(10.9);
    parser->handleEvent(button(272, true));
    at(11.4);
    parser->handleEvent(button(273, true));
    at(13.0);
    EXPECT_FALSE(parser->finishPass()); // left 2.1 s, right 1.6 s
    at(13.4);
    EXPECT_TRUE(parser->finishPass());
    at(20.0);
    EXPECT_FALSE(parser->finishPass()); // once per press of both
    EXPECT_EQ(requests(), 1);

    parser->handleEvent(button(272, true));
    parser->handleEvent(button(273, true));
    parser->handleEvent(button(272, false));
    at(30.0);
    EXPECT_FALSE(parser->finishPass());
    parser->handleEvent(button(274, true)); // middle: nothing
    parser->handleEvent(button(272, true));
    at(31.0);
    EXPECT_FALSE(parser->finishPass()); // left 1 s
    at(32.0);
    EXPECT_TRUE(parser->finishPass());
    parser->endRun();

    set(ParamNames::EvDevMouseSupport, "0");
    startReader();
    parser->handleEvent(button(272, true));
    parser->handleEvent(button(273, true));
    at(60.0);
    EXPECT_FALSE(parser->finishPass());
    EXPECT_TRUE(log.contains("[debug]libinput pointer button event\n"));
    parser->endRun();
    EXPECT_EQ(requests(), 1);
}

// Every finger's touch-down beeps with the configured tone, none while the
// service application runs; no beeper: no beep and an error line.
TEST_F(Pointer, BeepOnTouchDown)
{
    set(ParamNames::GestureSupport, "0");
    startReader();
    parser->handleEvent(down(0, 10, 10));
    parser->handleEvent(down(1, 20, 20));
    parser->setServiceApp();
    parser->handleEvent(down(2, 30, 30));
    EXPECT_EQ(countOf(log.text(), "[debug]BuzzerPlugin: beep(500, 25)\n"), 2u) << log.text();
    parser->endRun();

    set(ParamNames::BeeperPath, ParamNames::Unused);
    log.clear();
    startReader();
    parser->handleEvent(down(0, 10, 10));
    EXPECT_EQ(countOf(log.text(), "BuzzerPlugin: beep"), 0u);
    EXPECT_TRUE(log.contains("[error]No beeper device configured!\n"));
    parser->endRun();
}

// MaxTouchPoints (121) starts at 1 and takes the touch count of the last
// touch device added; other devices and counts of 0 leave it.
TEST_F(Pointer, MaxTouchPointsOnDeviceAdd)
{
    startReader();
    auto value = [] { return cfg()->at(eMaxTouchPoints)->getStr(); };
    EXPECT_EQ(value(), "1");
    EXPECT_TRUE(cfg()->at(eMaxTouchPoints)->isType(eAppCfgVarType));
    InputEvent added;
    added.type = InputEvent::eDeviceAdded;
    const struct {
        bool touch;
        int count;
        const char* expect;
    } rows[] = {{true, 5, "5"}, {false, 9, "5"}, {true, 0, "5"}, {true, 2, "2"}};
    for (const auto& r : rows) {
        added.touchCapability = r.touch;
        added.touchCount = r.count;
        parser->handleEvent(added);
        EXPECT_EQ(value(), r.expect);
    }
    EXPECT_EQ(countOf(log.text(), "[debug]libinput device added\n"), 4u);
    InputEvent other;
    other.type = 402000;
    parser->handleEvent(other);
    EXPECT_TRUE(log.contains("[debug]libinput event something else: 402000\n"));
    parser->endRun();
}

// ---- the thread -------------------------------------------------------------------------

class Thread : public InputFixture {};

// A stop wakes the poll at once (the time-out here is a day), also when the
// thread is restarted; the destructor stops and joins a running thread.
TEST_F(Thread, StopWakesThePoll)
{
    set(ParamNames::EvDevTimeout, "86400");
    parser = std::make_unique<EvDevParser>();
    ASSERT_TRUE(parser->Init());
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(parser->startThread(), 0);
        EXPECT_TRUE(parser->isRunning());
        EXPECT_EQ(parser->stopThread(), 0);
        EXPECT_FALSE(parser->isRunning());
    }
    ASSERT_EQ(parser->startThread(), 0);
    parser->requestStop(); // as SIGTERM does: no join
    parser.reset();
}

// A request, then a stop during the second's pause: the warning, and the
// thread ends.
TEST_F(Thread, StopDuringThePauseAfterARequest)
{
    loadPlugins({"input"});
    tvx::test::TempDir dir;
    set("InputPluginTrigger", dir.file("trigger"));
    set(ParamNames::EvDevTimeout, "0"); // a second
    parser = std::make_unique<EvDevParser>();
    ASSERT_TRUE(parser->Init());
    ASSERT_EQ(parser->startThread(), 0);
    ASSERT_TRUE(waitFor([&] { return log.contains("[debug]InputPlugin: start\n"); }));
    tvx::test::writeFile(dir.file("trigger"), "");
    ASSERT_TRUE(waitFor([&] { return SettingsDB::getInstance()->getEventHdl()->pendingCount() > 0; }));
    EXPECT_EQ(parser->stopThread(), 0);
    EXPECT_TRUE(log.contains("[warning]A signal interrupt occured!\n")) << log.text();
    EXPECT_TRUE(log.contains("[debug]InputPlugin: stop\n"));
    EXPECT_EQ(requests(), 1);
}

// The held-key thread: no key, no hold; a key of another kind keeps the
// earlier one; Init during a hold leaves the hold its key; the destructor
// ends a hold in progress with its release.
TEST_F(Thread, HeldKeyThread)
{
    {
        KeyEventThread t;
        ASSERT_EQ(t.startThread(), 0);
        ASSERT_TRUE(waitFor([&] { return !t.isRunning(); }));
    }
    EXPECT_EQ(keyStates(), KeyStates{});

    TouchKey first;
    first.keyPos = 11;
    TouchKey second;
    second.keyPos = 12;
    SerialKey serial;
    serial.keyPos = 13;
    {
        KeyEventThread t;
        t.Init(&first, 60000);
        t.Init(&serial, 60000);
        EXPECT_TRUE(log.contains("[error]KeyEventThread: This isn't implemented yet!\n"));
        ASSERT_EQ(t.startThread(), 0);
        auto sigs = client.collect(1);
        ASSERT_EQ(sigs.size(), 1u);
        client.drop(sigs);
        t.Init(&second, 0);
        EXPECT_EQ(t.startThread(), 1); // still holding
    }
    EXPECT_EQ(keyStates(1), (KeyStates{{11, 0}}));
    {
        KeyEventThread t;
        t.Init(&second, static_cast<uint64_t>(int64_t{-5}));
        ASSERT_EQ(t.startThread(), 0);
        ASSERT_TRUE(waitFor([&] { return !t.isRunning(); }));
    }
    EXPECT_EQ(keyStates(2), (KeyStates{{12, 1}, {12, 0}}));
}

} // namespace
