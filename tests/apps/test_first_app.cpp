// The tavrix program picks and supervises its first application: the service
// manager, user manager and recorder programs are real peers and children.
#include "AppsTest.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

using tvx::test::called;
using tvx::test::DbusMock;
using tvx::test::Process;
using tvx::test::Recorders;
using tvx::test::waitFor;

// The recalibration marker lives under /mnt.
TVX_TEST_SANDBOX("/mnt");

namespace {

constexpr char kMarker[] = "/mnt/config/recalib";

struct FirstCase {
    const char* what;
    const char* startmode;         // nullptr: not configured
    const char* model;             // ShortModulID; nullptr: not configured
    const char* marker;            // recalibration file content; nullptr: no file
    const char* program;           // recorder expected first; nullptr: the link unit
    std::vector<std::string> args; // of that first run
    bool asUser;
    const char* then;              // recorder expected after the first one ended or was killed
    bool opcuaRuns;
    std::vector<std::string> logLines;
    bool markerRemains;
};

void PrintTo(const FirstCase& c, std::ostream* os) { *os << c.what; }

// Whether the process ignores SIGPIPE (its SigIgn mask in /proc); -1 when
// that cannot be read.
int ignoresSigpipe(pid_t pid)
{
    const std::string status = tvx::test::readFile("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("SigIgn:\t");
    if (at == std::string::npos)
        return -1;
    const unsigned long long mask = std::strtoull(status.c_str() + at + 8, nullptr, 16);
    return (mask >> (SIGPIPE - 1)) & 1u ? 1 : 0;
}

class FirstApplication : public ::testing::TestWithParam<FirstCase> {};

TEST_P(FirstApplication, StartsSupervisesAndStops)
{
    const FirstCase& c = GetParam();
    tvx::test::PrivateBuses buses;
    ASSERT_TRUE(buses.ok());
    DbusMock systemManager, userManager;
    ASSERT_TRUE(systemManager.startSystemdManager(DbusMock::Bus::System));
    ASSERT_TRUE(userManager.startSystemdManager(DbusMock::Bus::User));
    DbusMock compositor;
    ASSERT_TRUE(compositor.startCompositor());
    Recorders rec;
    tvx::test::TempDir dir;

    std::vector<std::pair<std::string, std::string>> vars = {
        {"DBusUserSession", buses.userAddress()},
        {"User", "nobody"},
        {"CfgCmd", rec.install("service-wait")},
        {"VncCmd", rec.install("vnc-wait")},
        {"WebCmd", rec.install("web-wait")},
        {"TestLabApp", rec.install("testlab-wait")},
        {"TouchCalibCmd", rec.install("touchcal")},
        {"TouchKeyCalibCmd", rec.install("touchkey")},
        {"MelvokApp", "melvok.service"},
        {"BrowserCertService", "browser-cert.service"},
        {"OpcUaService", "opcua-server.service"},
        {"ActivateOpcUaServer", "1"},
        {"PasswordVNC", ""},
    };
    if (c.startmode)
        vars.emplace_back("Startmode", c.startmode);
    if (c.model)
        vars.emplace_back("ShortModulID", c.model);
    const std::string config = dir.file("config.xml");
    ASSERT_TRUE(tvx::test::writeDaemonConfig(config, tvx::test::dataDir() + "/core/config.xml", vars));
    std::filesystem::create_directories("/mnt/config");
    std::filesystem::remove(kMarker);
    if (c.marker)
        tvx::test::writeFile(kMarker, c.marker);

    // The daemon, not the caller, sets both variables its children get.
    unsetenv("OVERRIDE");
    const std::string log = dir.file("tavrix.log");
    Process daemon;
    ASSERT_TRUE(daemon.start({tvx::test::buildDir() + "/daemon/tavrix", "-l", "debug", "-p", log, "-c", config},
                             {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tvx-user-bus"}}));
    auto logHas = [&](const std::string& s) { return tvx::test::readFile(log).find(s) != std::string::npos; };
    ASSERT_TRUE(waitFor([&] { return logHas("[info]Startup finished\n"); }, std::chrono::seconds(30)))
        << tvx::test::readFile(log);

    if (c.program) {
        ASSERT_TRUE(rec.waitRecords(c.program, 1)) << tvx::test::readFile(log);
        const auto first = rec.records(c.program)[0];
        EXPECT_EQ(first.args, c.args);
        // A peer that closed its end never ends the daemon; its
        // applications get the default action back.
        EXPECT_EQ(ignoresSigpipe(daemon.pid()), 1);
        // Read while it runs (-1: it has ended, as one that ends at once may
        // between any two looks).
        const int ignores = ignoresSigpipe(first.pid);
        if (ignores >= 0)
            EXPECT_EQ(ignores, 0);
        EXPECT_EQ(first.uid == 0, !c.asUser);
        EXPECT_EQ(first.env.at("OVERRIDE"), "1");
        EXPECT_EQ(first.env.at("DBUS_SESSION_BUS_ADDRESS"), buses.userAddress());
    } else {
        EXPECT_TRUE(waitFor([&] { return called(systemManager, "StartUnit \"melvok.service\" \"replace\""); }))
            << ::testing::PrintToString(systemManager.calls());
    }
    if (c.then) {
        // The first one is still running when it is also the next: it is
        // ended from outside and must come back.
        if (c.program && std::string(c.then) == c.program) {
            ASSERT_EQ(kill(rec.records(c.program)[0].pid, SIGKILL), 0);
        }
        const size_t expected = (c.program && std::string(c.then) == c.program) ? 2 : 1;
        ASSERT_TRUE(rec.waitRecords(c.then, expected)) << tvx::test::readFile(log);
    }
    const std::string opcua = std::string(c.opcuaRuns ? "RestartUnit" : "StopUnit") + " \"opcua-server.service\" \"replace\"";
    EXPECT_TRUE(called(systemManager, opcua)) << ::testing::PrintToString(systemManager.calls());
    // The browser's certificate unit is restarted before each browser start.
    EXPECT_EQ(called(systemManager, "RestartUnit \"browser-cert.service\" \"replace\""),
              c.program && std::string(c.program) == "web-wait");
    EXPECT_EQ(tvx::test::fileExists(kMarker), c.markerRemains);
    for (const auto& line : c.logLines)
        EXPECT_TRUE(waitFor([&] { return logHas(line); })) << line;

    // SIGTERM stops the running application before the daemon ends.
    ASSERT_TRUE(daemon.signal(SIGTERM));
    EXPECT_EQ(daemon.wait(), 0);
    for (const char* program : {"service-wait", "vnc-wait", "web-wait", "testlab-wait"})
        for (const auto& r : rec.records(program))
            EXPECT_FALSE(tvx::test::processExists(r.pid)) << program << " " << r.pid;
    if (!c.program) {
        EXPECT_FALSE(logHas("Process forked! Wait: 1")) << "the link unit forks nothing";
    }
}

// The user parameters not set above hold the defaults of the user
// configuration, which the daemon creates at start-up.
const std::vector<std::string> kVncArgs = {
    "Reconfig=true",   "Reconnect=true",       "LocalScaling=false",       "KvrExtension=true",
    "PlainPassword=",  "MenuKey=",             "FullScreen=true",          "ShowBootlogo=false",
    "BeepDevice=Unused", "BeepDuration=25",    "BeepFrequency=500",        "AnimationConf=0,0,0",
    "BackgroundColor=", ""};
const std::vector<std::string> kWebArgs = {"-f=true", "-u=", "--ShowBootlogo=false", "--AnimationConf=0,0,0",
                                           "-k=true", "-d=false", "-p=9222", "-z=false"};

INSTANTIATE_TEST_SUITE_P(
    Startmodes, FirstApplication,
    ::testing::Values(
        // The service application comes back through a reconfiguration.
        FirstCase{"service application", "0", nullptr, nullptr, "service-wait", {}, true, "service-wait", false,
                  {"[debug]Serviceapp started\n", "[debug]ProcMon: Config event\n"}, false},
        FirstCase{"remote display", "1", nullptr, nullptr, "vnc-wait", kVncArgs, true, nullptr, true, {}, false},
        FirstCase{"browser", "2", nullptr, nullptr, "web-wait", kWebArgs, true, nullptr, true,
                  {"[debug]Web started\n"}, false},
        FirstCase{"link unit", "3", nullptr, nullptr, nullptr, {}, true, nullptr, true, {}, false},
        // A start application killed from outside is started again.
        FirstCase{"test application", "4", nullptr, nullptr, "testlab-wait", {}, true, "testlab-wait", true,
                  {"[debug]ProcMon: Restart application\n", "[debug]Restart application\n"}, false},
        FirstCase{"start mode above range", "7", nullptr, nullptr, "service-wait", {}, true, nullptr, false,
                  {"[error]SystemCtrl: toAppsE: convert of startmode 7failed!\n"}, false},
        FirstCase{"negative start mode", "-1", nullptr, nullptr, "service-wait", {}, true, nullptr, false,
                  {"[error]SystemCtrl: toAppsE: convert of startmode -1failed!\n"}, false},
        // Calibration first; its end runs the touch-key calibration and a
        // reconfiguration that starts the start application.
        FirstCase{"recalibration", "4", "4QXA72", "1\nsecond line\n", "touchcal", {"-r"}, false, "testlab-wait",
                  true, {"[warning]Recalibration needed\n", "[debug]Run touch key calibration\n"}, false},
        FirstCase{"recalibration marker 0", "4", "4QXA72", "0\n", "testlab-wait", {}, true, nullptr, true,
                  {"[warning]Recalib file found\n"}, false},
        FirstCase{"marker on another model", "4", "2QXC74", "1\n", "testlab-wait", {}, true, nullptr, true, {},
                  true}),
    [](const ::testing::TestParamInfo<FirstCase>& info) {
        std::string name = info.param.what;
        for (auto& ch : name)
            if (!isalnum(static_cast<unsigned char>(ch)))
                ch = '_';
        return name;
    });

// The daemon with the peers its start-up waits for, a configured user and
// the given daemon-configuration values.
struct RunningDaemon {
    bool start(const std::vector<std::pair<std::string, std::string>>& extra)
    {
        if (!buses.ok() || !systemManager.startSystemdManager(DbusMock::Bus::System) ||
            !userManager.startSystemdManager(DbusMock::Bus::User) || !compositor.startCompositor())
            return false;
        std::vector<std::pair<std::string, std::string>> vars = {{"DBusUserSession", buses.userAddress()},
                                                                 {"User", "nobody"}};
        vars.insert(vars.end(), extra.begin(), extra.end());
        const std::string config = dir.file("config.xml");
        return tvx::test::writeDaemonConfig(config, tvx::test::dataDir() + "/core/config.xml", vars) &&
               daemon.start({tvx::test::buildDir() + "/daemon/tavrix", "-l", "debug", "-p", log, "-c", config});
    }
    std::string logText() const { return tvx::test::readFile(log); }

    tvx::test::PrivateBuses buses;
    DbusMock systemManager, userManager, compositor;
    Recorders rec;
    tvx::test::TempDir dir;
    const std::string log = dir.file("tavrix.log");
    Process daemon;
};

// SIGUSR1 stops the start application and starts it again after the
// reconfiguration; SIGTERM then stops the new one.
TEST(StartApplication, Sigusr1RestartsIt)
{
    RunningDaemon d;
    Recorders& rec = d.rec;
    ASSERT_TRUE(d.start({{"TestLabApp", rec.install("testlab-wait")}, {"Startmode", "4"}}));
    ASSERT_TRUE(rec.waitRecords("testlab-wait", 1)) << d.logText();
    const int first = rec.records("testlab-wait")[0].pid;
    ASSERT_TRUE(d.daemon.signal(SIGUSR1));
    ASSERT_TRUE(rec.waitRecords("testlab-wait", 2)) << d.logText();
    EXPECT_FALSE(tvx::test::processExists(first));
    const int second = rec.records("testlab-wait")[1].pid;
    EXPECT_NE(second, first);
    const std::string text = d.logText();
    EXPECT_NE(text.find("[warning]Set env and restart app!\n"), std::string::npos);
    EXPECT_NE(text.find("[debug]Kill Process done!\n"), std::string::npos);
    // The stop posted no restart of its own: exactly one new run.
    ASSERT_TRUE(d.daemon.signal(SIGTERM));
    EXPECT_EQ(d.daemon.wait(), 0);
    EXPECT_EQ(rec.records("testlab-wait").size(), 2u);
    EXPECT_FALSE(tvx::test::processExists(second));
}

// An application that ends at once is started again, but not faster than
// once a second (no respawn storm): the runs' own starts (the start times of
// their processes, which the daemon forks) lie at least a second apart,
// however long the daemon or a start takes (a storm makes dozens a second).
TEST(StartApplication, EndingAtOnceIsRestartedAtMostOnceASecond)
{
    struct Case {
        const char* startmode;
        const char* key;
        const char* program;
    } cases[] = {{"0", "CfgCmd", "service-fail"}, {"4", "TestLabApp", "testlab-fail"}};
    const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        RunningDaemon d;
        ASSERT_TRUE(d.start({{c.key, d.rec.install(c.program)}, {"Startmode", c.startmode}}));
        ASSERT_TRUE(waitFor([&] { return d.rec.records(c.program).size() >= 4; }, std::chrono::seconds(60)))
            << d.logText();
        std::vector<tvx::test::Record> runs = d.rec.records(c.program);
        std::sort(runs.begin(), runs.end(),
                  [](const tvx::test::Record& a, const tvx::test::Record& b) { return a.started < b.started; });
        for (size_t i = 1; i < runs.size(); ++i) {
            ASSERT_GE(runs[i - 1].started, 0);
            // A second, less a tick each stamp may lose and the millisecond
            // the pause's rounding may take.
            const double apart = static_cast<double>(runs[i].started - runs[i - 1].started) * tick;
            EXPECT_GE(apart, 1.0 - tick - 0.001) << "runs " << i << " and " << i + 1 << " of " << runs.size();
        }
        ASSERT_TRUE(d.daemon.signal(SIGTERM));
        EXPECT_EQ(d.daemon.wait(), 0);
    }
}

} // namespace
