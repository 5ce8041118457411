// How often the daemon wakes up while nothing happens: the tavrix program
// with the demo's configuration (demo/config.xml, its module settings, user
// configuration, stand-in plug-ins and sysfs testbed under
// umockdev-wrapper; private system and user buses with the service managers,
// logind and the compositor as dbusmock peers, as scripts/demo runs it),
// left alone after its start-up. Its wake-ups are the context switches of
// all its threads (voluntary and involuntary, /proc/<pid>/task/*/status)
// over the measured time, per second.
//
// The floor is what the configuration makes the daemon poll: each light
// sensor read once per reading pause (its integration time), the
// temperature monitor once per TempMonCylce, the load monitor once per its
// period, and the input reader once per EvDevTimeout while an input plug-in
// holds its request flag (the stand-in takes it only when a trigger file is
// configured). Everything else waits on a descriptor.
//
//   idle_wakeups [-w settle seconds] [-t measured seconds] [--build DIR]
//   --build: the daemon and the plug-ins of another build tree (before/after)
//
// Runs in mount and host-name namespaces of its own (the daemon writes
// below /mnt and sets the host name); needs root.
#include "BenchSummary.h"
#include "TestSupport.h"

#include "config/DevConfig.h"
#include "config/ModuleCfgParser.h"
#include "config/TavrixCfgParser.h"
#include "core/CfgObj.h"
#include "core/CfgObjMap.h"
#include "core/ParamNames.h"
#include "input/EvDevParser.h"
#include "monitor/LightSensorCtrl.h"
#include "monitor/SysLoadMon.h"
#include "monitor/TempMon.h"

#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using tvx::test::DbusMock;

namespace {

const std::string kSource = TVX_SOURCE_DIR;
const std::string kDemo = kSource + "/demo";

[[noreturn]] void die(const std::string& why)
{
    std::fprintf(stderr, "idle_wakeups: %s\n", why.c_str());
    std::exit(1);
}

// ---- the prescribed polls ----------------------------------------------------------

struct Poll {
    std::string what;
    double perSecond;
};

// Read with the daemon's own parsers of its configuration and its module
// settings.
std::vector<Poll> prescribedPolls(const std::string& config, const std::string& moduleSettings)
{
    std::vector<Poll> polls;
    auto map = std::make_shared<CfgObjMap>();
    if (!TavrixCfgParser(map).ParseFile(config))
        die("cannot read " + config);
    auto dev = std::make_shared<DevConfig>();
    if (!ModuleCfgParser(dev).ParseFile(moduleSettings))
        die("cannot read " + moduleSettings);

    std::vector<std::string> times;
    dev->getLightSensors()->forEachActive([&](const LightSensor& s) { times.push_back(s.integrationTime); });
    for (size_t i = 0; i < times.size(); ++i) {
        const auto pause = LightSensorCtrl::readPause(times[i]);
        polls.push_back({"light sensor " + std::to_string(i) + " read every " + std::to_string(pause.count()) + " ms",
                         1000.0 / static_cast<double>(pause.count())});
    }

    const int cycle = Monitor::TempMon::cycleSeconds(map->getAt("TempMonCylce"));
    polls.push_back({"temperature monitor every " + std::to_string(cycle) + " s", 1.0 / cycle});

    const auto period = std::chrono::duration<double>(Monitor::SysLoadMon::scmPeriod).count();
    polls.push_back({"load monitor every " + std::to_string(static_cast<int>(period)) + " s", 1.0 / period});

    if (map->daemonCfg("InputPluginTrigger") != ParamNames::Unused) {
        int timeout = map->getAt("EvDevTimeout")->getInt();
        if (timeout <= 0)
            timeout = EvDevParser::scmDefaultTimeoutSec;
        polls.push_back({"input reader: the plug-ins' request flag every " + std::to_string(timeout) + " s",
                         1.0 / timeout});
    }
    return polls;
}

// ---- the daemon's threads ------------------------------------------------------------

struct Task {
    std::string name;
    long long switches = 0;
};

long long statusField(const std::string& status, const char* key)
{
    const auto at = status.find(key);
    return at == std::string::npos ? 0 : std::atoll(status.c_str() + at + std::strlen(key));
}

// Context switches so far of every thread of pid, by thread id.
std::map<int, Task> tasks(pid_t pid)
{
    std::map<int, Task> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return out;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string status = tvx::test::readFile(dir + "/" + e->d_name + "/status");
        if (status.empty())
            continue;
        Task t;
        t.name = tvx::test::readFile(dir + "/" + e->d_name + "/comm");
        while (!t.name.empty() && t.name.back() == '\n')
            t.name.pop_back();
        t.switches = statusField(status, "voluntary_ctxt_switches:") + statusField(status, "nonvoluntary_ctxt_switches:");
        out[std::atoi(e->d_name)] = t;
    }
    ::closedir(d);
    return out;
}

// ---- the demo's set-up ---------------------------------------------------------------

void copyFile(const std::string& from, const std::string& to, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write |
                                                                              fs::perms::group_read | fs::perms::others_read)
{
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec)
        die("copy " + from + " to " + to + ": " + ec.message());
    fs::permissions(to, mode, ec);
}

// The daemon opens a PAM session "tavrix" for the applications it starts:
// a permissive one, in this mount namespace only.
void privatePam(const tvx::test::TempDir& run)
{
    const std::string dir = run.file("pam.d");
    std::error_code ec;
    fs::copy("/etc/pam.d", dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec)
        die("copy /etc/pam.d: " + ec.message());
    copyFile(kDemo + "/pam.tavrix", dir + "/tavrix");
    if (::mount(dir.c_str(), "/etc/pam.d", nullptr, MS_BIND, nullptr) != 0)
        die(std::string("bind mount over /etc/pam.d: ") + std::strerror(errno));
}

void demoFiles(const std::string& build, const std::string& userBus)
{
    const auto exec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec;
    for (const char* d : {"/mnt/config", "/mnt/demo", "/mnt/plugins", "/mnt/sysinfo", "/mnt/sysconfig"})
        fs::create_directories(d);
    copyFile(kDemo + "/tavrix.env", "/mnt/config/tavrix.env");
    copyFile(kDemo + "/qxaconfig.xml", "/mnt/config/qxaconfig.xml");
    tvx::test::writeFile("/mnt/config/dbus-session.env", "DBUS_SESSION_BUS_ADDRESS=" + userBus + "\n");
    // The start application and its log, writable by its user.
    fs::permissions("/mnt/demo", fs::perms::all);
    copyFile(kDemo + "/panel-app", "/mnt/demo/panel-app", exec);
    size_t plugins = 0;
    for (const auto& e : fs::directory_iterator(build + "/plugins"))
        if (e.path().extension() == ".so") {
            copyFile(e.path(), "/mnt/plugins/" + e.path().filename().string(), exec);
            ++plugins;
        }
    if (plugins == 0)
        die("no plug-ins in " + build + "/plugins");
    const std::pair<const char*, const char*> sysinfo[] = {
        {"modulid", "4QXA74-1010-0000"}, {"serial", "SN0042195"},      {"hwrev", "03"},
        {"imgversion", "2.4.1"},         {"deviceid", "0x2a"},         {"blversion", "1.7"},
        {"setuposversion", "5.0.2"},     {"rotation", "0"},
    };
    for (const auto& [file, value] : sysinfo)
        tvx::test::writeFile(std::string("/mnt/sysinfo/") + file, std::string(value) + "\n");
    copyFile(kDemo + "/module-settings_4QXA74.xml", "/mnt/sysconfig/module-settings_4QXA74.xml");
}

// The sysfs testbed of the demo's devices; the folder to give as UMOCKDEV_DIR.
std::string sysfsTestbed(const tvx::test::TempDir& run)
{
    std::vector<std::string> argv = {"/usr/bin/python3", kDemo + "/make-sysfs.py", run.file("sysfs")};
    for (const auto& e : fs::directory_iterator(kDemo + "/sysfs"))
        if (e.path().extension() == ".umockdev")
            argv.push_back(e.path());
    tvx::test::Process make;
    if (!make.start(argv) || make.wait(std::chrono::seconds(60)) != 0)
        die("the sysfs testbed could not be made: " + make.out() + make.err());
    return fs::canonical(run.file("sysfs"));
}

} // namespace

int main(int argc, char** argv)
{
    bench::Summary summary(argc, argv);
    int settle = 5;
    int seconds = 20;
    std::string build = tvx::test::buildDir();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-w" && i + 1 < argc)
            settle = std::atoi(argv[++i]);
        else if (a == "-t" && i + 1 < argc)
            seconds = std::atoi(argv[++i]);
        else if (a == "--build" && i + 1 < argc)
            build = argv[++i];
        else {
            std::fprintf(stderr, "usage: idle_wakeups [-w settle seconds] [-t measured seconds] [--build DIR]\n");
            return 2;
        }
    }
    if (seconds < 1 || settle < 0)
        die("-t must be at least 1, -w not negative");
    const std::string tavrix = build + "/daemon/tavrix";
    if (::access(tavrix.c_str(), X_OK) != 0)
        die("no program " + tavrix);

    std::string why;
    if (::unshare(CLONE_NEWUTS) != 0 || !tvx::test::enterMountSandbox({"/mnt", "/dev/shm", "/run/udev"}, &why))
        die("no namespaces of its own (root needed): " + (why.empty() ? std::strerror(errno) : why));

    tvx::test::TempDir run("tvxidle");
    ::chmod(run.path().c_str(), 0755);
    privatePam(run);
    tvx::test::PrivateBuses buses;
    if (!buses.ok())
        die("the private buses did not start");
    DbusMock systemManager, logind, userManager, compositor;
    if (!systemManager.startSystemdManager(DbusMock::Bus::System) ||
        !logind.startTemplate("logind", DbusMock::Bus::System) ||
        !userManager.startSystemdManager(DbusMock::Bus::User) || !compositor.startCompositor())
        die("the dbusmock peers did not start");
    demoFiles(build, buses.userAddress());
    const std::string sysfs = sysfsTestbed(run);

    const std::string config = kDemo + "/config.xml";
    const std::string log = run.file("tavrix.log");
    tvx::test::Process daemon;
    if (!daemon.start({"umockdev-wrapper", tavrix, "-l", "debug", "-p", log, "-c", config}, {{"UMOCKDEV_DIR", sysfs}}))
        die("cannot start " + tavrix);
    const bool up = tvx::test::waitFor(
        [&] { return tvx::test::readFile(log).find("[info]Startup finished\n") != std::string::npos || !daemon.running(); },
        std::chrono::seconds(60));
    if (!up || !daemon.running())
        die("tavrix did not finish its start-up within 60 s; its log:\n" + tvx::test::readFile(log) + daemon.err());
    std::printf("tavrix (pid %d) is up with %s; settling %d s, then counting %d s\n", daemon.pid(), config.c_str(),
                settle, seconds);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(settle));

    const auto before = tasks(daemon.pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = tasks(daemon.pid());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!daemon.running() || after.empty())
        die("tavrix ended while it was measured; its log:\n" + tvx::test::readFile(log));

    long long total = 0;
    std::printf("\nwake-ups per thread (context switches over %.1f s):\n", took);
    for (const auto& [tid, t] : after) {
        auto it = before.find(tid);
        const long long n = t.switches - (it == before.end() ? 0 : it->second.switches);
        total += n;
        if (n > 0)
            std::printf("  %7d %-16s %8.2f /s\n", tid, t.name.c_str(), static_cast<double>(n) / took);
    }
    std::printf("  threads: %zu (%zu before)\n", after.size(), before.size());

    const auto polls = prescribedPolls(config, kDemo + "/module-settings_4QXA74.xml");
    double floor = 0;
    std::printf("\nprescribed polls of the configuration:\n");
    for (const Poll& p : polls) {
        std::printf("  %-56s %6.2f /s\n", p.what.c_str(), p.perSecond);
        floor += p.perSecond;
    }
    const double perSecond = static_cast<double>(total) / took;
    std::printf("\nidle wake-ups: %.2f /s, prescribed polls: %.2f /s, ratio %.2f\n", perSecond, floor,
                perSecond / floor);

    daemon.signal(SIGTERM);
    daemon.wait(std::chrono::seconds(30));

    // Equal to the polls, give or take the odd wake-up of the measured time.
    summary.figure("idle wake-ups, all threads", perSecond, "/s", "prescribed polls", floor, 1.1);
    return 0;
}
