// Start of the kiosk browser: time from exec to the first page painted on
// the screen, and resident memory of the program with its web-engine
// processes at that moment; plumex (with the daemon's command line and a
// daemon peer answering its user-agent calls) against a bare web view
// program, in the same run, on an idle machine and with every core busy.
//   browser_start [runs] [--summary FILE]   (starts its own X server when DISPLAY is unset)
// Build it optimised (build/release): the sanitizer build measures ASan.
#include "BenchStats.h"
#include "BenchSummary.h"
#include "HttpServer.h"
#include "TestSupport.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;
using tvx::test::DbusMock;
using tvx::test::HttpServer;
using tvx::test::TempDir;

namespace {

// The background colour #2060a0 of the page that main serves. painted() looks for exactly this
// value, so the page's style and this constant have to change together.
const QRgb kPage = qRgb(0x20, 0x60, 0xa0);
// Goes to the summary as the goal of the time figure; report() prints its own literal 1.2, so a
// new goal has to be set in both places.
constexpr double kStartGoal = 1.2; // plumex's start time against the bare view's

// ms stays -1 when the page did not show in time, and the memory fields then stay 0. median()
// drops such samples, and summarize() passes the -1 on.
struct Sample {
    double ms = -1;
    double rssMb = 0;
    double pssMb = 0;
    int processes = 0;
};

// The process and everything it started.
std::vector<pid_t> treeOf(pid_t root)
{
    // The parent links are read in one pass and the tree is built from them afterwards. A process
    // whose parent has already ended hangs under another parent and is not found from root.
    std::map<pid_t, pid_t> parent;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        // atoi gives 0 for entries that are not processes, such as "self" or "meminfo".
        const pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
        if (pid <= 0)
            continue;
        const std::string stat = tvx::test::readFile(e.path().string() + "/stat");
        // The command name stands in parentheses and may itself hold spaces or a ')', so parsing
        // starts after the last one: "42 (a) b) S 7" gives state S and parent 7.
        const auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent[pid] = ppid;
    }
    std::vector<pid_t> tree = {root};
    // Goes by index because push_back may move the vector while it is walked. With 11 started by
    // 10 and 12 by 11, root 10 grows to {10, 11, 12}; a pid has one parent, so it is added once.
    for (size_t i = 0; i < tree.size(); ++i)
        for (auto& [pid, ppid] : parent)
            if (ppid == tree[i])
                tree.push_back(pid);
    return tree;
}

bool painted(QScreen* screen)
{
    // Window 0 is the whole screen, whichever program drew on it. One pixel near the corner is
    // enough, since the page's background fills the view, and it keeps each poll small.
    return screen->grabWindow(0, 1, 1, 1, 1).toImage().pixel(0, 0) == kPage;
}

Sample runOnce(const std::vector<std::string>& argv, const std::map<std::string, std::string>& extraEnv,
               QScreen* screen)
{
    // Lives until the run returns, so each start gets a folder of its own and no profile or cache
    // from an earlier run.
    TempDir home("plxbench");
    std::map<std::string, std::string> env = extraEnv;
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
        env[v] = home.path();
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        const std::string s(*e);
        // Inherited variables that env also sets are left out, so that a name does not appear
        // twice in the child's environment.
        if (!env.count(s.substr(0, s.find('='))))
            envStrings.push_back(s);
    }
    for (auto& [k, v] : env)
        envStrings.push_back(k + "=" + v);
    // These hold pointers into argv and envStrings, which must not change from here to the exec.
    // Building them before the fork leaves the child only system calls to make.
    std::vector<char*> cargv, cenv;
    for (auto& a : argv)
        cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envStrings)
        cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    Sample s;
    // The screen must not show the page before the start.
    tvx::test::waitFor([&] { return !painted(screen); }, std::chrono::seconds(10));
    // Taken before the fork, so the figure includes process creation and exec.
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    // Parent and child both set the group, so it exists whichever of them runs first; the kills
    // below address the whole group by -pid.
    if (pid == 0) {
        ::setpgid(0, 0);
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execve(cargv[0], cargv.data(), cenv.data());
        // After a failed exec nothing paints, the wait below runs out and the sample keeps ms at
        // -1.
        _exit(127);
    }
    ::setpgid(pid, pid);
    const bool ok = tvx::test::waitFor([&] { return painted(screen); }, std::chrono::seconds(120));
    if (ok) {
        // The time is taken before the walk through /proc, which would otherwise count as start
        // time.
        s.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        for (pid_t p : treeOf(pid)) {
            const std::string dir = "/proc/" + std::to_string(p);
            // RSS counts a shared page in full in each process that maps it, so this sum exceeds
            // the memory really used; PSS divides such pages among their users.
            s.rssMb += bench::statusKb(dir + "/status", "VmRSS:") / 1024.0;
            s.pssMb += bench::statusKb(dir + "/smaps_rollup", "Pss:") / 1024.0;
            ++s.processes;
        }
    }
    ::kill(-pid, SIGTERM);
    if (!tvx::test::waitFor([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, std::chrono::seconds(10))) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    // Leftovers of the group (engine processes that outlive their parent).
    ::kill(-pid, SIGKILL);
    return s;
}

// Each figure gets a median of its own, so the result may combine values of different runs. With
// no successful run it is a default Sample, ms -1.
Sample median(std::vector<Sample> v)
{
    v.erase(std::remove_if(v.begin(), v.end(), [](const Sample& s) { return s.ms < 0; }), v.end());
    if (v.empty())
        return Sample();
    auto mid = [&](auto field) {
        std::vector<double> x;
        for (auto& s : v)
            x.push_back(s.*field);
        std::sort(x.begin(), x.end());
        // For an even count this is the upper of the two middle values: 10, 20, 30, 40 gives 30.
        return x[x.size() / 2];
    };
    Sample m;
    m.ms = mid(&Sample::ms);
    m.rssMb = mid(&Sample::rssMb);
    m.pssMb = mid(&Sample::pssMb);
    // The process count is that of the first successful run, not a median.
    m.processes = v.front().processes;
    return m;
}

void report(const char* title, const Sample& bare, const Sample& plumex)
{
    std::printf("%s\n", title);
    std::printf("  %-22s %8.0f ms   RSS %6.1f MB   PSS %6.1f MB   (%d processes)\n", "bare web view (floor)",
                bare.ms, bare.rssMb, bare.pssMb, bare.processes);
    std::printf("  %-22s %8.0f ms   RSS %6.1f MB   PSS %6.1f MB   (%d processes)\n", "plumex", plumex.ms,
                plumex.rssMb, plumex.pssMb, plumex.processes);
    // A side without a successful run has ms -1, and a ratio with it would mean nothing.
    if (bare.ms > 0 && plumex.ms > 0)
        std::printf("  %-22s %8.2f x    RSS %6.2f x    PSS %6.2f x      (goal: time within 1.2 x)\n",
                    "ratio plumex / floor", plumex.ms / bare.ms, plumex.rssMb / bare.rssMb,
                    plumex.pssMb / bare.pssMb);
    std::fflush(stdout);
}

void summarize(bench::Summary& summary, const std::string& phase, const Sample& bare, const Sample& plumex)
{
    const char* floor = "bare web view";
    summary.figure("exec -> first page painted, " + phase, plumex.ms, "ms", floor, bare.ms, kStartGoal);
    // A failed side's memory is 0, which would read as a measured value, so -1 is passed as for
    // the time.
    summary.figure("RSS with web engine, " + phase, plumex.ms < 0 ? -1 : plumex.rssMb, "MB", floor,
                   bare.ms < 0 ? -1 : bare.rssMb);
    summary.figure("PSS with web engine, " + phase, plumex.ms < 0 ? -1 : plumex.pssMb, "MB", floor,
                   bare.ms < 0 ? -1 : bare.pssMb);
}

} // namespace

int main(int argc, char** argv)
{
    if (!getenv("DISPLAY")) {
        // The wrapper gets this program's whole command line, argv[0] included, and runs it again
        // with a display. execv returns only on failure.
        std::vector<char*> args = {const_cast<char*>(WITH_XVFB)};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv(WITH_XVFB, args.data());
        std::perror("with-xvfb");
        return 1;
    }
    // After the X server's start, which passes the whole command line on.
    bench::Summary summary(argc, argv);
    // Text that is not a number gives 0 and is raised to one run.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    // Has to come before QGuiApplication, which chooses its platform plugin when constructed.
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();

    HttpServer server;
    if (!server.start())
        return 1;
    server.setPage("/index.html", "<!DOCTYPE html><html><head><title>Panel</title><style>html,body{margin:0;"
                                  "height:100%;background:#2060a0;color:#fff;font-family:sans-serif}</style>"
                                  "</head><body><h1>Panel</h1><p>A page of the panel's web application.</p>"
                                  "</body></html>");
    const std::string url = server.url("/index.html");

    // plumex asks the daemon for its user agent: a peer answers on a
    // private system bus, as the daemon would.
    tvx::test::PrivateBuses buses;
    // Declared after the buses and so destroyed before them.
    DbusMock daemon;
    const std::string iface = "com.kestrova.tavrix";
    if (!buses.ok() || !daemon.startPlain(iface, "/com/kestrova/tavrix", iface, DbusMock::Bus::System) ||
        !daemon.addMethod("/com/kestrova/tavrix", iface, "GetCfgString", "s", "s",
                          "ret = {'ShortModulID': 'Zabc', 'ModulID': 'modx', 'ScreenWidth': '1280', "
                          "'ScreenHeight': '800'}.get(args[0], '')") ||
        !daemon.addMethod("/com/kestrova/tavrix", iface, "GetCfgInt", "s", "i", "ret = 0")) {
        std::fprintf(stderr, "daemon peer did not start\n");
        return 1;
    }

    // Both programs render the same way on the virtual screen.
    const std::map<std::string, std::string> env = {
        {"QTWEBENGINE_DISABLE_SANDBOX", "1"}, {"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu"},
        {"QT_XCB_GL_INTEGRATION", "none"},    {"QT_QUICK_BACKEND", "software"},
        {"QT_QPA_PLATFORM", "xcb"},
    };
    const std::vector<std::string> bareArgs = {BARE_BIN, url};
    const std::vector<std::string> plumexArgs = {PLUMEX_BIN, "-f=true", "-u=" + url, "--ShowBootlogo=false",
                                                 "--AnimationConf=0,0,0", "-k=false", "-d=false", "-p=0",
                                                 "-z=false"};

    // Returns the bare view's median first and plumex's second. For n = 5 it starts twelve
    // programs, the two warm-ups not being counted.
    auto measure = [&](int n) {
        std::vector<Sample> bare, plumex;
        // One warm-up of each (page cache of the libraries), then alternating.
        runOnce(bareArgs, env, screen);
        runOnce(plumexArgs, env, screen);
        for (int i = 0; i < n; ++i) {
            bare.push_back(runOnce(bareArgs, env, screen));
            plumex.push_back(runOnce(plumexArgs, env, screen));
        }
        return std::make_pair(median(bare), median(plumex));
    };

    std::printf("browser start: exec -> first page painted on the screen; memory of the program with its\n"
                "web-engine processes at that moment (RSS summed, PSS summed); median of %d runs each\n\n",
                runs);
    auto idle = measure(runs);
    report("idle machine", idle.first, idle.second);
    summarize(summary, "idle", idle.first, idle.second);
    // hardware_concurrency may return 0 when the number is unknown.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    {
        // The block bounds the load's life: the warm-ups of this round run under it too, and the
        // idle round has to be finished before it.
        bench::CpuLoad load(static_cast<int>(cores));
        auto busy = measure(runs);
        char title[64];
        std::snprintf(title, sizeof title, "every core busy (%u busy loops)", cores);
        report(title, busy.first, busy.second);
        summarize(summary, "every core busy", busy.first, busy.second);
    }
    return 0;
}
