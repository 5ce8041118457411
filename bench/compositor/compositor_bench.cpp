// The compositor against weston (kiosk shell, X11 back end) on the same
// Xvfb, taking turns start by start in one run:
//   - exec -> first client frame: from starting the compositor until the
//     first frame of a full-screen shared-memory client is on the screen;
//   - client commit -> frame shown: from the client's commit of a new
//     colour until the screen shows it, idle and with every core busy;
//   - resident memory of the compositor with that one client.
// "On the screen" is the X server's framebuffer, read at its centre.
//   compositor_bench [--runs N] [--frames N] [--ordane PATH] [--summary FILE]
// --ordane runs another build of the compositor (an earlier one, say).
// --runs: starts of each (15 by default: a start's time varies by some 10%
// from one to the next, and the median of fewer moves from run to run).
// Goal: ordane not slower than weston, at start and from commit to screen.
#include "BenchStats.h"
#include "BenchSummary.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock; // CLOCK_MONOTONIC, as the client's stamps

constexpr int kWidth = 1280, kHeight = 800;
constexpr unsigned long kGreen = 0x00ff00, kBlue = 0x0000ff, kRed = 0xff0000;

long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void pause(int us)
{
    ::poll(nullptr, 0, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(us));
}

struct Child {
    pid_t pid = -1;
    int in = -1;  // its standard input, when piped
    int out = -1; // its standard output, when piped
};

Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, bool pipes,
            const std::string& log)
{
    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
    if (pipes && (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0))
        return {};
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
        std::string s(*e);
        if (!env.count(s.substr(0, s.find('='))))
            envs.push_back(s);
    }
    for (const auto& [k, v] : env)
        envs.push_back(k + "=" + v);
    std::vector<char*> a, e;
    for (const auto& s : argv)
        a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : envs)
        e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    Child c;
    c.pid = ::fork();
    if (c.pid == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (pipes) {
            ::dup2(inPipe[0], 0);
            ::dup2(outPipe[1], 1);
        } else if (fd >= 0) {
            ::dup2(fd, 1);
        }
        if (fd >= 0)
            ::dup2(fd, 2);
        ::execvpe(a[0], a.data(), e.data());
        _exit(127);
    }
    if (pipes) {
        ::close(inPipe[0]);
        ::close(outPipe[1]);
        c.in = inPipe[1];
        c.out = outPipe[0];
    }
    return c;
}

void stop(Child& c)
{
    if (c.in >= 0)
        ::close(c.in);
    if (c.out >= 0)
        ::close(c.out);
    if (c.pid <= 0)
        return;
    ::kill(c.pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(c.pid, nullptr, WNOHANG) == c.pid) {
            c.pid = -1;
            return;
        }
        pause(10000);
    }
    ::kill(c.pid, SIGKILL);
    ::waitpid(c.pid, nullptr, 0);
    c.pid = -1;
}

// Reads one line from the descriptor within the time-out.
std::optional<std::string> readLine(int fd, std::string& buf, int timeoutMs)
{
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto nl = buf.find('\n');
        if (nl != std::string::npos) {
            std::string line = buf.substr(0, nl);
            buf.erase(0, nl + 1);
            return line;
        }
        const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        if (left <= 0)
            return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0)
            continue;
        char tmp[256];
        ssize_t n = ::read(fd, tmp, sizeof tmp);
        if (n <= 0)
            return std::nullopt;
        buf.append(tmp, size_t(n));
    }
}

class ScreenCentre {
public:
    explicit ScreenCentre(const std::string& name) : dpy(XOpenDisplay(name.c_str())) {}
    ~ScreenCentre()
    {
        if (dpy)
            XCloseDisplay(dpy);
    }
    bool ok() const { return dpy != nullptr; }
    unsigned long centre()
    {
        XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), kWidth / 2, kHeight / 2, 1, 1, AllPlanes, ZPixmap);
        if (!img)
            return 0xffffffff;
        unsigned long p = XGetPixel(img, 0, 0) & 0xffffff;
        XDestroyImage(img);
        return p;
    }
    // Polls the centre until it has the colour; the time it was seen, or 0.
    long long waitFor(unsigned long colour, int timeoutMs)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < end) {
            if (centre() == colour)
                return nowNs();
            pause(100);
        }
        return 0;
    }

private:
    Display* dpy;
};

// Resident memory of a process and its children, in KiB.
long rssKiB(pid_t pid, pid_t except)
{
    auto one = [](pid_t p) { return bench::statusKb("/proc/" + std::to_string(p) + "/status", "VmRSS:"); };
    long total = one(pid);
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            const pid_t p = std::atoi(e->d_name);
            if (p <= 0 || p == except)
                continue;
            std::ifstream st("/proc/" + std::string(e->d_name) + "/stat");
            std::string s;
            std::getline(st, s);
            auto rp = s.rfind(')');
            if (rp == std::string::npos)
                continue;
            std::istringstream in(s.substr(rp + 2));
            char state;
            pid_t ppid = 0;
            in >> state >> ppid;
            if (ppid == pid)
                total += one(p);
        }
        ::closedir(d);
    }
    return total;
}

double percentile(std::vector<double> v, double q)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

struct Peer {
    std::string name;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
};

struct Figures {
    std::vector<double> socketMs, firstFrameMs, commitMs, commitLoadedMs;
    long rss = 0;
    bool ok = true;
};

bool commitRound(Child& client, std::string& buf, ScreenCentre& screen, int frames, std::vector<double>& out)
{
    for (int i = 0; i < frames; ++i) {
        const unsigned long colour = (i % 2) ? kRed : kBlue;
        char line[16];
        std::snprintf(line, sizeof line, "%06lx\n", colour);
        if (::write(client.in, line, std::strlen(line)) < 0)
            return false;
        auto reply = readLine(client.out, buf, 5000);
        if (!reply || reply->rfind("commit ", 0) != 0)
            return false;
        const long long committed = std::atoll(reply->c_str() + 7);
        const long long shown = screen.waitFor(colour, 5000);
        if (!shown)
            return false;
        out.push_back(double(shown - committed) / 1e6);
        pause(20000); // let the frame callbacks settle between frames
    }
    return true;
}

// One start of the peer: exec -> first client frame; on the first start
// also the commit rounds and the resident memory.
void runOnce(const Peer& peer, ScreenCentre& screen, const std::string& display, const std::string& client, int run,
             int frames, Figures& fig)
{
    char tmpl[] = "/tmp/tvxbench.XXXXXX";
    const std::string runtime = ::mkdtemp(tmpl);
    ::chmod(runtime.c_str(), 0700);
    std::map<std::string, std::string> env = peer.env;
    env["XDG_RUNTIME_DIR"] = runtime;
    env["DISPLAY"] = display;
    const long long t0 = nowNs();
    Child comp = spawn(peer.argv, env, false, runtime + "/compositor.log");
    const std::string socket = runtime + "/bench";
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (::access(socket.c_str(), F_OK) != 0 && Clock::now() < end)
        pause(200);
    fig.socketMs.push_back(double(nowNs() - t0) / 1e6);
    Child cl = spawn({client}, {{"WAYLAND_DISPLAY", "bench"}, {"XDG_RUNTIME_DIR", runtime}}, true,
                     runtime + "/client.log");
    std::string buf;
    const long long shown = screen.waitFor(kGreen, 30000);
    if (!shown) {
        std::fprintf(stderr, "%s: the client's first frame never showed; log: %s/compositor.log\n",
                     peer.name.c_str(), runtime.c_str());
        fig.ok = false;
        stop(cl);
        stop(comp);
        return;
    }
    fig.firstFrameMs.push_back(double(shown - t0) / 1e6);
    readLine(cl.out, buf, 1000); // the first commit
    if (run == 0) {
        fig.ok = commitRound(cl, buf, screen, frames, fig.commitMs);
        {
            bench::CpuLoad load(bench::onlineCpus());
            fig.ok = fig.ok && commitRound(cl, buf, screen, frames, fig.commitLoadedMs);
        }
        fig.rss = rssKiB(comp.pid, cl.pid);
    }
    stop(cl);
    stop(comp);
    // The screen goes back to the black root before the next start.
    screen.waitFor(0x000000, 5000);
    std::system(("rm -rf " + runtime).c_str());
}

std::string startXvfb(pid_t& pid)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::string();
    pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 3);
        int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-br",
                 "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(fds[1]);
    std::string buf;
    const auto line = readLine(fds[0], buf, 10000);
    ::close(fds[0]);
    return line && !line->empty() ? ":" + *line : std::string();
}

// One figure of ordane (a) beside weston's (b); goal 0: none.
void row(bench::Summary& summary, const char* what, double a, double b, const char* unit, double goal = 0)
{
    std::printf("  %-40s %10.2f %s %10.2f %s %8.2f\n", what, a, unit, b, unit, b > 0 ? a / b : 0.0);
    summary.figure(std::string("ordane ") + what, a, unit, "weston", b, goal);
}

} // namespace

int main(int argc, char** argv)
{
    bench::Summary summary(argc, argv);
    int runs = 15, frames = 40;
    std::string ordanePath = ORDANE_PATH;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--runs"))
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--frames"))
            frames = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--ordane"))
            ordanePath = argv[i + 1];
    }
    if (::system("command -v weston > /dev/null 2>&1") != 0) {
        std::fprintf(stderr, "compositor_bench: the peer weston is not installed\n");
        return 2;
    }
    pid_t xvfb = -1;
    const std::string display = startXvfb(xvfb);
    if (display.empty()) {
        std::fprintf(stderr, "compositor_bench: Xvfb did not start\n");
        return 1;
    }
    const std::map<std::string, std::string> noBus = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                                                      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent"}};
    Peer ordane{"ordane", {ordanePath, "--wayland-socket-name", "bench"}, noBus};
    ordane.env["QT_QPA_PLATFORM"] = "xcb";
    Peer weston{"weston",
                {"weston", "--backend=x11-backend.so", "--shell=kiosk-shell.so", "--socket=bench", "--width=1280",
                 "--height=800", "--idle-time=0", "--no-config"},
                noBus};
    // The two take turns, start by start, so that whatever else the machine
    // does meanwhile weighs on both alike.
    Figures o, w;
    {
        ScreenCentre screen(display);
        for (int run = 0; run < runs && o.ok && w.ok; ++run) {
            runOnce(ordane, screen, display, BENCH_CLIENT, run, frames, o);
            if (o.ok)
                runOnce(weston, screen, display, BENCH_CLIENT, run, frames, w);
        }
    }
    ::kill(xvfb, SIGTERM);
    ::waitpid(xvfb, nullptr, 0);
    if (!o.ok || !w.ok)
        return 1;

    std::printf("compositor benchmark: Xvfb %dx%d, full-screen shared-memory client; %d starts each, taking turns,\n"
                "%d frames; peer: weston (kiosk shell, X11 back end) in the same run; ratio = ordane / weston (goal <= 1)\n",
                kWidth, kHeight, runs, frames);
    std::printf("  %-40s %13s %13s %8s\n", "", "ordane", "weston", "ratio");
    const double notSlower = 1.0;
    row(summary, "exec -> socket ready, median", percentile(o.socketMs, 0.5), percentile(w.socketMs, 0.5), "ms");
    row(summary, "exec -> first client frame, median", percentile(o.firstFrameMs, 0.5),
        percentile(w.firstFrameMs, 0.5), "ms", notSlower);
    row(summary, "commit -> frame shown, p50", percentile(o.commitMs, 0.5), percentile(w.commitMs, 0.5), "ms",
        notSlower);
    row(summary, "commit -> frame shown, p99", percentile(o.commitMs, 0.99), percentile(w.commitMs, 0.99), "ms");
    row(summary, "commit -> shown, every core busy, p50", percentile(o.commitLoadedMs, 0.5),
        percentile(w.commitLoadedMs, 0.5), "ms", notSlower);
    row(summary, "commit -> shown, every core busy, p99", percentile(o.commitLoadedMs, 0.99),
        percentile(w.commitLoadedMs, 0.99), "ms");
    row(summary, "resident memory, one client", double(o.rss) / 1024.0, double(w.rss) / 1024.0, "MiB");
    return 0;
}
