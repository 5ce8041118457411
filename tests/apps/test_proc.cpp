// Application start and supervision with real children: PAM sessions of the
// user nobody, recorder programs, the systemd manager as a dbusmock peer.
#include "AppsTest.h"

#include "core/CfgObjMap.h"
#include "core/EventHandler.h"
#include "core/Log.h"
#include "core/ParamNames.h"
#include "core/RunSlots.h"
#include "core/SettingsDB.h"
#include "startup/ProcCtrl.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <thread>

using tvx::test::DbusMock;
using tvx::test::LogCapture;
using tvx::test::Record;
using tvx::test::Recorders;
using tvx::test::waitFor;
namespace P = ParamNames;

namespace {

// Values go in as strings, booleans as "1" or "0". A value stays set until it is overwritten, and
// the case tables below rely on that from row to row.
void set(const char* name, const std::string& value) { SettingsDB::getInstance()->getCfgMap()->getAt(name)->setStr(value); }

std::shared_ptr<EventHandler> events() { return SettingsDB::getInstance()->getEventHdl(); }

// Yields -1 when the account does not exist, so a missing nobody shows up as a failed uid
// comparison instead of a null dereference.
int nobodyUid()
{
    struct passwd* pw = getpwnam("nobody");
    return pw ? static_cast<int>(pw->pw_uid) : -1;
}

// Used on /proc/self/fd and /proc/self/task, where each entry is one open descriptor or one
// thread. A directory that cannot be opened counts as 0. For /proc/self/fd the descriptor of
// opendir itself is counted too, which cancels out when two results are compared.
size_t countEntries(const char* dir)
{
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        // The comparison adds 1 or 0, so "." and ".." are left out along with any other name
        // starting with a dot.
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// No child of this process is left as a zombie.
bool noZombieChild()
{
    // Zeroed so that si_pid reads 0 when waitid succeeds without finding an ended child.
    siginfo_t info{};
    // WNOHANG keeps the check from blocking on children still running, and WNOWAIT leaves a found
    // zombie in place, so the check does not itself reap what it looks for.
    int rc = waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
    // A failing waitid is the good case as well: with no children at all it returns -1 with
    // ECHILD.
    return rc != 0 || info.si_pid == 0;
}

// Fixture with private buses, recorder programs in place of the real commands, a captured log and
// a new controller for each test. Tests start something through ctrl, then read what the child
// recorded, what was logged and which events were queued.
class ProcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here makes gtest skip the test body, while TearDown still runs.
        ASSERT_TRUE(buses.ok());
        // Placed in this process's environment so that the argument test can look for it in the
        // record of each child.
        setenv("OVERRIDE", "1", 1);
        set(P::User, "nobody");
        set(P::CfgCmd, rec.install("service"));
        set(P::VncCmd, rec.install("vnc"));
        set(P::WebCmd, rec.install("web"));
        set(P::TestLabApp, rec.install("testlab"));
        set(P::TouchCalibCmd, rec.install("touchcal"));
        set(P::TouchKeyCalibCmd, rec.install("touchkey"));
        set(P::CfgNtpCmd, rec.install("ntp"));
        set(P::CfgTimeZoneCmd, rec.install("tz"));
        set(P::BrowserCertService, "browser-cert.service");
        set(P::MelvokApp, "melvok.service");
    }

    void TearDown() override
    {
        // The controller must go first, because its destruction ends and reaps a supervised
        // application; checked before that, the child could still be running. Tests that have
        // already reset ctrl lose nothing, as a second reset does nothing.
        ctrl.reset();
        EXPECT_TRUE(noZombieChild());
    }

    // The next event; id -1 when none arrives.
    EventHandler::Event nextEvent()
    {
        EventHandler::Event ev;
        // A timeout is not reported here. The event then keeps its initial id and the caller's
        // comparison fails.
        waitFor([&] { return events()->tryTakeEvent(ev); });
        return ev;
    }

    // Waits until monitor 0 has seen its child end; its post, if any, is done
    // by then.
    bool monitorDone()
    {
        // Gives false after 30 seconds, so callers assert the result before they read the queue
        // without waiting.
        return waitFor([&] { return !ctrl->isSupervising(); }, std::chrono::seconds(30));
    }

    // Members are built in this order and destroyed in reverse: the buses, recorders and log
    // capture exist before the controller and outlive it.
    tvx::test::PrivateBuses buses;
    Recorders rec;
    LogCapture log{Log::eDebug};
    std::unique_ptr<ProcCtrl> ctrl = std::make_unique<ProcCtrl>();
};

// ---- argument lists ----------------------------------------------------------

struct ArgCase {
    const char* what;
    AppsE app;
    // Third argument of ExecProc. The rows show that touch calibration hands it on as one unsplit
    // argument ("-t 30"), while touch-key calibration is given "-r" and passes no argument.
    std::string arg;
    // Runs just before the start. What it sets stays for the rows after it, so the order of the
    // rows matters.
    std::function<void()> setup;
    // Name under which the recorder was installed, used to find the run's record.
    const char* program;
    std::vector<std::string> args; // after the command
    bool asUser;                   // nobody, else the daemon's user
};

// Starts each kind with eWait, so the child has ended when ExecProc returns and its record can be
// read without polling. One controller and one set of parameters serve the whole table.
TEST_F(ProcTest, ArgumentListOfEveryApplicationKind)
{
    DbusMock systemd;
    // Needed before the rows run, because a web start calls the systemd manager to restart the
    // certificate unit.
    ASSERT_TRUE(systemd.startSystemdManager(DbusMock::Bus::System));
    // Rows build on each other: the "vnc, favourite" row sets only the favourite and still expects
    // BeepDevice=/dev/beep and the rest from the row before, and the web rows reuse the animation
    // values 10,-20,50.
    const std::vector<ArgCase> cases = {
        // No user parameter set yet: every value reads "Unused", booleans false.
        {"vnc, parameters missing", eVncApp, "", [] {}, "vnc",
         {"Reconfig=true", "Reconnect=true", "LocalScaling=false", "KvrExtension=false", "PlainPassword=", "MenuKey=",
          "FullScreen=true", "ShowBootlogo=false", "BeepDevice=Unused", "BeepDuration=Unused", "BeepFrequency=Unused",
          "AnimationConf=Unused,Unused,Unused", "BackgroundColor=Unused", "Unused"},
         true},
        {"vnc, empty favourite", eVncApp, "",
         [] {
             set(P::LocalScaling, "1");
             set(P::ActivateRFBext, "2"); // only "1" reads true
             // The password has its own setter instead of a parameter name. The space in it shows
             // that the value reaches the program as part of a single argument.
             SettingsDB::getInstance()->setPasswdVNC("s3cret x");
             set(P::ShowBootlogoVNC, "1");
             set(P::BeeperPath, "/dev/beep");
             set(P::Buzzerduration, "100");
             set(P::Buzzerfrequency, "2000");
             set(P::GifOffsetX, "10");
             set(P::GifOffsetY, "-20");
             set(P::GifDelayMs, "50");
             set(P::BgColorVNC, "#102030");
             set(P::SelectedFavoriteVNC, "");
         },
         "vnc",
         {"Reconfig=true", "Reconnect=true", "LocalScaling=true", "KvrExtension=false", "PlainPassword=s3cret x",
          "MenuKey=", "FullScreen=true", "ShowBootlogo=true", "BeepDevice=/dev/beep", "BeepDuration=100",
          "BeepFrequency=2000", "AnimationConf=10,-20,50", "BackgroundColor=#102030", ""},
         true},
        {"vnc, favourite", eVncApp, "", [] { set(P::SelectedFavoriteVNC, "192.168.1.5:5900"); }, "vnc",
         {"Reconfig=true", "Reconnect=true", "LocalScaling=true", "KvrExtension=false", "PlainPassword=s3cret x",
          "MenuKey=", "FullScreen=true", "ShowBootlogo=true", "BeepDevice=/dev/beep", "BeepDuration=100",
          "BeepFrequency=2000", "AnimationConf=10,-20,50", "BackgroundColor=#102030", "192.168.1.5:5900"},
         true},
        {"web, no viewport override", eWebApp, "",
         [] {
             set(P::SelectedFavoriteWeb, "http://plc/wdx/index.html");
             set(P::ShowBootlogoWeb, "1");
             set(P::BrowserVKeyboard, "1");
             set(P::WebDeveloperMode, "0");
             set(P::WebDeveloperPort, "9222");
             set(P::DisablePinchZoom, "1");
             set(P::EnableViewportOvrd, "0");
             set(P::ViewportOvrd, "width=800");
         },
         "web",
         {"-f=true", "-u=http://plc/wdx/index.html", "--ShowBootlogo=true", "--AnimationConf=10,-20,50", "-k=true",
          "-d=false", "-p=9222", "-z=true"},
         true},
        {"web, viewport override, empty favourite", eWebApp, "",
         [] {
             set(P::EnableViewportOvrd, "1");
             set(P::ViewportOvrd, "width=800, initial-scale=1,x");
             set(P::SelectedFavoriteWeb, "");
         },
         "web",
         {"-f=true", "-u=", "--ShowBootlogo=true", "--AnimationConf=10,-20,50", "-k=true", "-d=false", "-p=9222",
          "-z=true", "-m=width=800, initial-scale=1,x"},
         true},
        {"service application", eServiceApp, "", [] {}, "service", {}, true},
        {"service application, settings error", eServiceApp, "",
         [] {
             // The error state outlives this row. The test application row after it clears the
             // flag again.
             SettingsDB::getInstance()->setError(true);
             SettingsDB::getInstance()->setErrorMsg("platform init failed");
         },
         "service", {"-e", "platform init failed"}, true},
        {"test application", eTestLabApp, "", [] { SettingsDB::getInstance()->setError(false); }, "testlab", {},
         true},
        {"touch calibration", eTouchCalib, "", [] {}, "touchcal", {}, false},
        {"touch calibration -r", eTouchCalib, "-r", [] {}, "touchcal", {"-r"}, false},
        {"touch calibration -t", eTouchCalib, "-t 30", [] {}, "touchcal", {"-t 30"}, false},
        {"touch-key calibration", eTouchKeyCalib, "-r", [] {}, "touchkey", {}, false},
        {"ntp off", eCfgNtp, "", [] { set(P::ActivateNtpClient, "0"); }, "ntp", {"0"}, false},
        {"ntp on", eCfgNtp, "",
         [] {
             set(P::ActivateNtpClient, "1");
             set(P::NtpServer1, "0.pool.ntp.org");
             set(P::NtpServer2, "");
             set(P::NtpServer3, "10.0.0.1");
             set(P::NtpServer4, "");
         },
         "ntp", {"1", "0.pool.ntp.org", "", "10.0.0.1", ""}, false},
        {"time zone", eCfgTimeZone, "",
         [] {
             set(P::TimeZone, "Europe/Berlin");
             set(P::ActivateDaylightSavingTime, "1");
         },
         "tz", {"Europe/Berlin", "1"}, false},
    };
    // Runs seen so far per program. Records accumulate, so the three vnc rows must find 1, 2 and
    // then 3 records; a start that ran twice or not at all breaks the count.
    std::map<std::string, size_t> runs;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        EXPECT_TRUE(ctrl->ExecProc(c.app, eWait, c.arg));
        auto recs = rec.records(c.program);
        // Fatal, because back() on an empty list is undefined. The increment happens once per row,
        // as gtest evaluates the argument once.
        ASSERT_EQ(recs.size(), ++runs[c.program]);
        const Record& r = recs.back();
        EXPECT_EQ(r.args, c.args);
        // The 0 stands for the daemon's user, so the test has to run as root, which switching to
        // nobody requires too.
        EXPECT_EQ(r.uid, c.asUser ? nobodyUid() : 0);
        EXPECT_EQ(r.env.at("OVERRIDE"), "1");
        EXPECT_EQ(r.env.at("DBUS_SESSION_BUS_ADDRESS"), buses.userAddress());
    }
    // Each browser start restarts the certificate unit first.
    size_t certRestarts = 0;
    for (const auto& call : systemd.calls())
        certRestarts += call == "RestartUnit \"browser-cert.service\" \"replace\"";
    // Two rows start the browser, one restart each; the other kinds must not touch the unit.
    EXPECT_EQ(certRestarts, 2u);
    EXPECT_TRUE(log.contains("[debug]Process forked! Wait: 0\n"));
    EXPECT_TRUE(log.contains("[debug]VNC started\n"));
    EXPECT_TRUE(log.contains("[debug]Run config timezone\n"));
    EXPECT_TRUE(log.contains("[debug]Wait done!: \n"));
    // Children started with eWait are not kept as the supervised application, so no process id
    // remains after the whole table.
    EXPECT_EQ(ctrl->getChildPID(), -1);
}

// The link unit is started by a StartUnit call and not by a fork. There is no child to follow, so
// getChildPID stays -1 and StopProc reports false.
TEST_F(ProcTest, LinkUnitIsStartedThroughTheSystemManager)
{
    DbusMock systemd;
    ASSERT_TRUE(systemd.startSystemdManager(DbusMock::Bus::System));
    EXPECT_TRUE(ctrl->ExecProc(eLinkUnit, eRestart));
    EXPECT_EQ(ctrl->getChildPID(), -1);
    EXPECT_FALSE(ctrl->StopProc());
    auto calls = systemd.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "StartUnit \"melvok.service\" \"replace\""), calls.end())
        << ::testing::PrintToString(calls);
    EXPECT_FALSE(log.contains("Process forked"));
}

// ---- ends of supervised children and their events ---------------------------

struct EndCase {
    const char* what;
    AppsE app;
    ProcAttrE attr;
    // As in the table above, changes carry over: the fourth row names a missing user, the fifth
    // still runs with it, and the sixth puts nobody back.
    std::function<void(Recorders&)> setup;
    // Compared as a plain number and not through SysCtrlEventE, so that renumbering the events
    // makes these rows fail.
    int event; // -1: none
    bool flag; // of a calibration result
    std::vector<std::string> logLines;
};

// Covers which ends lead to an event. A normal end, an unknown user and a command set to "Unused"
// each post the event that belongs to the attribute, but a program that cannot be executed posts
// none, so no restart is asked for.
TEST_F(ProcTest, EndsPostTheirEvents)
{
    const std::vector<EndCase> cases = {
        {"start application ends", eTestLabApp, eRestart, [](Recorders&) {}, 1, false,
         {"[debug]TestLab started\n", "[debug]ProcMon: Wait done\n", "[debug]ProcMon: Restart application\n"}},
        {"service application ends", eServiceApp, eConfigEvent, [](Recorders&) {}, 4, false,
         {"[debug]ProcMon: Config event\n"}},
        {"touch calibration at start ends", eTouchCalib, eConfigEvent, [](Recorders&) {}, 9, false,
         {"[debug]Run touch calibration\n", "[debug]ProcMon: Config event\n"}},
        {"missing user, start application", eTestLabApp, eRestart, [](Recorders&) { set(P::User, "tvx-no-such-user"); },
         1, false, {"[error]Retrieving of passwd for tvx-no-such-user failed!\n"}},
        {"missing user, service application", eServiceApp, eConfigEvent, [](Recorders&) {}, 4, false,
         {"[error]Retrieving of passwd for tvx-no-such-user failed!\n"}},
        {"command Unused, start application", eTestLabApp, eRestart,
         [](Recorders&) {
             set(P::User, "nobody");
             set(P::TestLabApp, "Unused");
         },
         1, false, {}},
        {"command Unused, service application", eServiceApp, eConfigEvent, [](Recorders&) { set(P::CfgCmd, "Unused"); },
         4, false, {}},
        {"missing program, start application", eTestLabApp, eRestart,
         [](Recorders&) { set(P::TestLabApp, "/nonexistent/tvx-program"); }, -1, false,
         {"[error]Process execute problem: No such file or directory\n", "[error]ProcMon: Process execution failed\n"}},
        {"empty command, service application", eServiceApp, eConfigEvent, [](Recorders&) { set(P::CfgCmd, ""); }, -1,
         false, {"[error]Process execute problem: No such file or directory\n"}},
        {"missing program, touch calibration at start", eTouchCalib, eConfigEvent,
         [](Recorders&) { set(P::TouchCalibCmd, "/nonexistent/tvx-calib"); }, -1, false,
         {"[error]ProcMon: Process execution failed\n"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Several rows expect the same text, such as "ProcMon: Config event"; without clearing, a
        // line from an earlier row would satisfy a later one.
        log.clear();
        c.setup(rec);
        ctrl->ExecProc(c.app, c.attr);
        // After this the monitor has posted whatever it will post, so a single look at the queue
        // is conclusive, including when no event is expected.
        ASSERT_TRUE(monitorDone());
        EventHandler::Event ev;
        if (c.event < 0) {
            EXPECT_FALSE(events()->tryTakeEvent(ev)) << ev.id;
        } else {
            ASSERT_TRUE(events()->tryTakeEvent(ev));
            EXPECT_EQ(ev.id, c.event);
            EXPECT_FALSE(ev.hasData);
            // A second take must fail: one end gives one event.
            EXPECT_FALSE(events()->tryTakeEvent(ev));
        }
        for (const auto& line : c.logLines)
            EXPECT_TRUE(log.contains(line)) << line << log.text();
    }
}

// The ntp and touch-key tools run as the daemon's user, so a configured user that does not exist
// must neither stop them nor even be looked up.
TEST_F(ProcTest, ToolsRunWithoutTheConfiguredUser)
{
    set(P::User, "tvx-no-such-user");
    set(P::ActivateNtpClient, "0");
    ctrl->ExecProc(eCfgNtp, eWait);
    ctrl->ExecProc(eTouchKeyCalib, eWait);
    ASSERT_EQ(rec.records("ntp").size(), 1u);
    ASSERT_EQ(rec.records("touchkey").size(), 1u);
    EXPECT_EQ(rec.records("ntp")[0].uid, 0);
    EXPECT_FALSE(log.contains("Retrieving of passwd"));
}

TEST_F(ProcTest, UnknownKindEndsTheChildAtOnce)
{
    // The child ends before it tries to execute anything, hence no "Process execute problem" line,
    // and the parent still waits for it as usual.
    ctrl->ExecProc(static_cast<AppsE>(9), eWait);
    EXPECT_TRUE(log.contains("[error]Something went wrong!\n")) << log.text();
    EXPECT_TRUE(log.contains("[debug]Wait done!: \n"));
    EXPECT_FALSE(log.contains("Process execute problem"));
}

// With eCalibResult the end of the calibration becomes an event carrying data: the flag is true
// for exit status 0 and false otherwise.
TEST_F(ProcTest, CalibrationResultEvents)
{
    struct Case {
        const char* program;
        bool flag;
    } cases[] = {{"touchcal", true}, {"touchcal-fail", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        set(P::TouchCalibCmd, rec.install(c.program));
        ctrl->ExecProc(eTouchCalib, eCalibResult, "-t 20");
        auto ev = nextEvent();
        EXPECT_EQ(ev.id, static_cast<int>(SysCtrlEventE::TouchCalResult));
        EXPECT_TRUE(ev.hasData);
        EXPECT_EQ(ev.data.flag, c.flag);
        EXPECT_EQ(ev.data.text, "");
        ASSERT_EQ(rec.records(c.program).size(), 1u);
        EXPECT_EQ(rec.records(c.program)[0].args, std::vector<std::string>{"-t 20"});
    }
    // The two numbers match si_code and si_status of waitid: "1 : 0" is a normal exit with status
    // 0 and "1 : 1" one with status 1. A calibration ended by SIGKILL is logged as "2 : 9".
    EXPECT_TRUE(log.contains("[debug]ProcMon: TouchCal event 1 : 0\n")) << log.text();
    EXPECT_TRUE(log.contains("[debug]ProcMon: TouchCal event 1 : 1\n")) << log.text();
}

TEST_F(ProcTest, CalibrationWhileOneIsFollowedIsReapedWithoutResult)
{
    set(P::TouchCalibCmd, rec.install("touchcal-wait"));
    // This recorder runs until it is killed, which keeps the monitor busy while the second
    // calibration starts.
    ctrl->ExecProc(eTouchCalib, eCalibResult);
    ASSERT_TRUE(rec.waitRecords("touchcal-wait", 1));
    const int first = rec.records("touchcal-wait")[0].pid;

    set(P::TouchCalibCmd, rec.install("touchcal"));
    ctrl->ExecProc(eTouchCalib, eCalibResult);
    ASSERT_TRUE(rec.waitRecords("touchcal", 1));
    const int second = rec.records("touchcal")[0].pid;
    // The second calibration is reaped although no monitor follows it, and its successful end must
    // not be taken for the result of the first.
    EXPECT_TRUE(waitFor([&] { return !tvx::test::processExists(second); })) << "second calibration not reaped";
    EXPECT_EQ(events()->pendingCount(), 0u);

    // A calibration killed from outside reports a failure.
    ASSERT_EQ(kill(first, SIGKILL), 0);
    auto ev = nextEvent();
    EXPECT_EQ(ev.id, static_cast<int>(SysCtrlEventE::TouchCalResult));
    EXPECT_FALSE(ev.data.flag);
    EXPECT_TRUE(log.contains("[debug]ProcMon: TouchCal event 2 : 9\n")) << log.text();
}

// Calibrations started while one is followed run without a monitor: one
// reaper waits for all of them (no thread each), reaps each as it ends and
// releases the place it held.
TEST_F(ProcTest, CalibrationsNotFollowedShareOneReaper)
{
    set(P::TouchCalibCmd, rec.install("touchcal-wait"));
    std::thread([] {}).join(); // a sanitizer's own helper thread starts with the first thread
    const size_t threads = countEntries("/proc/self/task");
    const size_t n = 12;
    RunSlots places(0, n);
    for (size_t i = 0; i < n; ++i) {
        // The hold is moved into ExecProc below, so the place stays taken after this loop
        // iteration ends and is given back only when the controller lets go of it.
        RunSlots::Hold hold = places.take(false);
        ASSERT_TRUE(hold);
        ctrl->ExecProc(eTouchCalib, eCalibResult, "", std::move(hold));
    }
    ASSERT_TRUE(rec.waitRecords("touchcal-wait", n));
    // The monitor of the first and the reaper.
    EXPECT_LE(countEntries("/proc/self/task"), threads + 2);
    // The first of the 12 calibrations has the monitor, which leaves 11 unfollowed. All 12 places
    // stay taken, the followed one's included.
    EXPECT_EQ(ctrl->unfollowedChildren(), n - 1);
    EXPECT_EQ(places.taken(false), n);

    const auto runs = rec.records("touchcal-wait");
    // All are killed before any is checked, so the reaper has to cope with many ends at nearly the
    // same time.
    for (const auto& r : runs)
        ASSERT_EQ(kill(r.pid, SIGKILL), 0);
    for (const auto& r : runs)
        EXPECT_TRUE(waitFor([&] { return !tvx::test::processExists(r.pid); })) << "not reaped: " << r.pid;
    // Polled, since a place may be released a moment after its process has disappeared. Reaching 0
    // also proves that the followed calibration gave its place back.
    EXPECT_TRUE(waitFor([&] { return places.taken(false) == 0; }));
    EXPECT_EQ(ctrl->unfollowedChildren(), 0u);
    // Only the followed one reports its end.
    auto ev = nextEvent();
    EXPECT_EQ(ev.id, static_cast<int>(SysCtrlEventE::TouchCalResult));
    EXPECT_FALSE(ev.data.flag);
    EXPECT_EQ(events()->pendingCount(), 0u);
}

// Each configuration tool runs once at a time: a start while it runs is
// made when it has ended, once, with the arguments of the latest request.
TEST_F(ProcTest, ToolsRunOneAtATimeWithTheLatestArguments)
{
    set(P::CfgTimeZoneCmd, rec.install("tz-wait"));
    set(P::ActivateDaylightSavingTime, "0");
    std::thread([] {}).join();
    const size_t threads = countEntries("/proc/self/task");
    set(P::TimeZone, "1");
    ctrl->ExecProc(eCfgTimeZone, eDetach);
    ASSERT_TRUE(rec.waitRecords("tz-wait", 1));
    // These 39 requests arrive while the run for zone 1 is still active. None of them may start a
    // process or a thread; only the last one, zone 40, is kept.
    for (int zone = 2; zone <= 40; ++zone) {
        set(P::TimeZone, std::to_string(zone));
        ctrl->ExecProc(eCfgTimeZone, eDetach);
    }
    EXPECT_EQ(ctrl->unfollowedChildren(), 1u);
    // Detached tools get no monitor, so the reaper is the one thread added.
    EXPECT_LE(countEntries("/proc/self/task"), threads + 1);

    // The end of the first run is what triggers the postponed start, and its arguments must be
    // "40" and "0", not those of zone 2.
    ASSERT_EQ(kill(rec.records("tz-wait")[0].pid, SIGKILL), 0);
    ASSERT_TRUE(rec.waitRecords("tz-wait", 2));
    EXPECT_EQ(rec.records("tz-wait")[1].args, (std::vector<std::string>{"40", "0"}));
    const int second = rec.records("tz-wait")[1].pid;
    ASSERT_EQ(kill(second, SIGKILL), 0);
    EXPECT_TRUE(waitFor([&] { return !tvx::test::processExists(second); }));
    EXPECT_TRUE(waitFor([&] { return ctrl->unfollowedChildren() == 0; }));
    // Nothing was left to start again.
    EXPECT_EQ(rec.records("tz-wait").size(), 2u);
    // Ends a surplus run if the expectation above has failed, so that no recorder is left behind.
    for (const auto& r : rec.records("tz-wait"))
        kill(r.pid, SIGKILL);
    EXPECT_TRUE(waitFor([&] { return ctrl->unfollowedChildren() == 0; }));
}

// The daemon's end, with a calibration still running: the controller's
// destruction ends the calibration monitor's thread (no thread may write to
// the log after it is gone); the calibration itself goes on.
TEST_F(ProcTest, NoMonitorThreadOutlivesTheController)
{
    set(P::TouchCalibCmd, rec.install("touchcal-wait"));
    std::thread([] {}).join(); // a sanitizer's own helper thread starts with the first thread
    const size_t threads = countEntries("/proc/self/task");
    ctrl->ExecProc(eTouchCalib, eCalibResult);
    ASSERT_TRUE(rec.waitRecords("touchcal-wait", 1));
    const int calib = rec.records("touchcal-wait")[0].pid;
    // Makes sure that the monitor thread really exists; otherwise the equal count after the reset
    // would prove nothing.
    EXPECT_GT(countEntries("/proc/self/task"), threads);
    ctrl.reset();
    // Compared without waiting: the destructor has to have joined the thread by the time it
    // returns.
    EXPECT_EQ(countEntries("/proc/self/task"), threads);
    EXPECT_TRUE(tvx::test::processExists(calib));
    EXPECT_TRUE(log.contains("[debug]ProcMon: process " + std::to_string(calib) + " no longer followed\n"));
    EXPECT_EQ(events()->pendingCount(), 0u);
    // Left to itself, it is this test's to end.
    ASSERT_EQ(kill(calib, SIGKILL), 0);
    // The calibration is still a child of this process and the controller no longer reaps it.
    // Without this wait it would stay a zombie and fail the check in TearDown.
    ASSERT_EQ(waitpid(calib, nullptr, 0), calib);
}

// A tool's start is asked for by bus callers, as often as they like (a
// time-zone change, a reload): when its command cannot run, the failures'
// lines stay within the log's limit per statement (the child itself writes
// none, which the daemon could not count).
TEST_F(ProcTest, FailedStartsOfCallersToolsStayWithinTheLogsLimit)
{
    set(P::CfgTimeZoneCmd, "/nonexistent/tvx-tz");
    set(P::ActivateDaylightSavingTime, "0");
    // Three times the limit, so two thirds of the failures must go unlogged.
    const unsigned starts = 3 * Log::Logger::scmSiteLines;
    for (unsigned i = 0; i < starts; ++i) {
        ctrl->ExecProc(eCfgTimeZone, eDetach);
        // Each start has to be over before the next request. A request made while the tool runs is
        // only remembered, so without the wait many starts would merge into one and too few
        // failures would occur.
        ASSERT_TRUE(waitFor([&] { return ctrl->unfollowedChildren() == 0; }));
    }
    const std::string text = log.text();
    EXPECT_EQ(tvx::test::countOf(text, "Process execute problem"), Log::Logger::scmSiteLines) << text;
}

// With eDetach the caller neither waits nor gets an event, yet both tools must be reaped and not
// stay as zombies.
TEST_F(ProcTest, DetachedToolsAreReaped)
{
    set(P::ActivateNtpClient, "0");
    ctrl->ExecProc(eCfgNtp, eDetach);
    ctrl->ExecProc(eCfgTimeZone, eDetach);
    ASSERT_TRUE(rec.waitRecords("ntp", 1));
    ASSERT_TRUE(rec.waitRecords("tz", 1));
    for (const char* tool : {"ntp", "tz"}) {
        const int pid = rec.records(tool)[0].pid;
        EXPECT_TRUE(waitFor([&] { return !tvx::test::processExists(pid); })) << tool;
    }
    EXPECT_EQ(events()->pendingCount(), 0u);
}

TEST_F(ProcTest, KilledApplicationAsksForItsRestart)
{
    struct Case {
        AppsE app;
        ProcAttrE attr;
        const char* program;
        SysCtrlEventE event;
    } cases[] = {{eTestLabApp, eRestart, "testlab-wait", SysCtrlEventE::RestartApp},
                 {eServiceApp, eConfigEvent, "service-wait", SysCtrlEventE::Reconfigure}};
    set(P::TestLabApp, rec.install("testlab-wait"));
    set(P::CfgCmd, rec.install("service-wait"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        ctrl->ExecProc(c.app, c.attr);
        ASSERT_TRUE(rec.waitRecords(c.program, 1));
        const Record r = rec.records(c.program).back();
        // The recorded process id equals the supervised one, so the program runs in the followed
        // process itself and signals sent to that id reach it.
        EXPECT_EQ(ctrl->getChildPID(), r.pid);
        ASSERT_EQ(kill(r.pid, SIGKILL), 0);
        auto ev = nextEvent();
        EXPECT_EQ(ev.id, static_cast<int>(c.event));
        // Checked without waiting: the child is reaped before the event is posted, so whoever
        // handles the event finds the old process gone.
        EXPECT_FALSE(tvx::test::processExists(r.pid));
    }
}

// Counterpart to the killed application above: an end brought about by StopProc must not ask for a
// restart, or the application would come back after each stop.
TEST_F(ProcTest, StopPostsNothing)
{
    set(P::TestLabApp, rec.install("testlab-wait"));
    ctrl->ExecProc(eTestLabApp, eRestart);
    ASSERT_TRUE(rec.waitRecords("testlab-wait", 1));
    const int pid = rec.records("testlab-wait")[0].pid;
    EXPECT_TRUE(ctrl->isSupervising());
    EXPECT_TRUE(ctrl->StopProc());
    // StopProc returns only after the child has ended and been reaped, so no polling is needed
    // here.
    EXPECT_FALSE(tvx::test::processExists(pid));
    EXPECT_EQ(ctrl->getChildPID(), -1);
    EXPECT_EQ(events()->pendingCount(), 0u);
    EXPECT_TRUE(log.contains("[debug]Kill Process!\n"));
    EXPECT_TRUE(log.contains("[debug]Kill Process done!\n"));
    // Nothing supervised: nothing is signalled.
    log.clear();
    EXPECT_FALSE(ctrl->StopProc());
    EXPECT_EQ(log.text(), "");
}

// StopProc still returns true after the application has ended by itself, since its start has not
// been cleared yet; the call then resets the process id to -1.
TEST_F(ProcTest, StopOfAnEndedApplicationSignalsNothing)
{
    ctrl->ExecProc(eTestLabApp, eRestart);
    ASSERT_TRUE(monitorDone());
    EXPECT_EQ(nextEvent().id, static_cast<int>(SysCtrlEventE::RestartApp));
    // The monitor has reaped the child; its process id may be reused and
    // must not be signalled any more.
    EXPECT_TRUE(ctrl->StopProc());
    EXPECT_EQ(ctrl->getChildPID(), -1);
    EXPECT_FALSE(log.contains("did not end on SIGTERM"));
}

TEST_F(ProcTest, ApplicationIgnoringSigtermIsKilled)
{
    set(P::TestLabApp, rec.install("testlab-stubborn"));
    ctrl->ExecProc(eTestLabApp, eRestart);
    // Stopping before the program is up could end it with SIGTERM, and the step to SIGKILL would
    // not be exercised.
    ASSERT_TRUE(rec.waitRecords("testlab-stubborn", 1));
    const int pid = rec.records("testlab-stubborn")[0].pid;
    EXPECT_TRUE(ctrl->StopProc());
    EXPECT_FALSE(tvx::test::processExists(pid));
    EXPECT_TRUE(log.contains("did not end on SIGTERM, killing it\n")) << log.text();
    EXPECT_EQ(events()->pendingCount(), 0u);
}

TEST_F(ProcTest, StartWhileSupervisedStopsTheOldApplication)
{
    set(P::TestLabApp, rec.install("testlab-wait"));
    set(P::CfgCmd, rec.install("service-wait"));
    ctrl->ExecProc(eTestLabApp, eRestart);
    ASSERT_TRUE(rec.waitRecords("testlab-wait", 1));
    const int first = rec.records("testlab-wait")[0].pid;
    // No explicit stop in between: ExecProc itself ends the old application before it starts the
    // new one, and that end posts nothing.
    ctrl->ExecProc(eServiceApp, eConfigEvent);
    ASSERT_TRUE(rec.waitRecords("service-wait", 1));
    EXPECT_FALSE(tvx::test::processExists(first));
    EXPECT_EQ(ctrl->getChildPID(), rec.records("service-wait")[0].pid);
    EXPECT_EQ(events()->pendingCount(), 0u);
    // The link unit replaces a running application as well.
    DbusMock systemd;
    ASSERT_TRUE(systemd.startSystemdManager(DbusMock::Bus::System));
    const int second = ctrl->getChildPID();
    ctrl->ExecProc(eLinkUnit, eRestart);
    EXPECT_FALSE(tvx::test::processExists(second));
    // The unit has no child of its own, so nothing is supervised after the change.
    EXPECT_FALSE(ctrl->isSupervising());
    EXPECT_EQ(events()->pendingCount(), 0u);
}

// Unlike a running calibration, which is left alone, a supervised application is ended together
// with the controller, and no restart event is queued.
TEST_F(ProcTest, DestructionStopsTheApplication)
{
    set(P::TestLabApp, rec.install("testlab-wait"));
    ctrl->ExecProc(eTestLabApp, eRestart);
    ASSERT_TRUE(rec.waitRecords("testlab-wait", 1));
    const int pid = rec.records("testlab-wait")[0].pid;
    ctrl.reset();
    EXPECT_FALSE(tvx::test::processExists(pid));
    EXPECT_EQ(events()->pendingCount(), 0u);
}

TEST_F(ProcTest, StartStopCyclesLeaveDescriptorsAndThreadsFlat)
{
    set(P::TestLabApp, rec.install("testlab-wait"));
    // Stops at once without waiting for the program to record, so the stop may also reach a child
    // that is still being set up.
    auto cycle = [&] {
        ctrl->ExecProc(eTestLabApp, eRestart);
        return ctrl->StopProc();
    };
    // One cycle runs before the counts are taken, so that descriptors and threads created once on
    // first use belong to the baseline.
    ASSERT_TRUE(cycle());
    const size_t fds = countEntries("/proc/self/fd");
    const size_t threads = countEntries("/proc/self/task");
    // A leak of one descriptor or thread per cycle would show as a difference of 200.
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(cycle()) << i;
    EXPECT_EQ(countEntries("/proc/self/fd"), fds);
    EXPECT_EQ(countEntries("/proc/self/task"), threads);
    EXPECT_EQ(events()->pendingCount(), 0u);
    EXPECT_TRUE(noZombieChild());
}

TEST(ProcCtrlHelpers, Texts)
{
    EXPECT_EQ(ProcCtrl::BoolToString(true), "true");
    EXPECT_EQ(ProcCtrl::BoolToString(false), "false");
    EXPECT_EQ(ProcCtrl::calcSecs(0), "0");
    // The result is the input times 60, as text: 15 gives 900.
    EXPECT_EQ(ProcCtrl::calcSecs(15), "900");
    // Compares the characters; EXPECT_EQ on C strings would compare the pointers.
    EXPECT_STREQ(ProcCtrl::scmPamSrvName, "tavrix");
}

} // namespace
