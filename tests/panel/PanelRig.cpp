/*
 * Starts, stops and watches the daemons of a panel on private buses, and reads back how they fare
 * from /proc, bus calls, counter files and captured output. setUp() has to succeed first, since
 * the starts use the temporary directory, configuration and log path it prepares. A start appends
 * an Instance to its program's list and then polls until the program shows itself ready or ends.
 * Stops and pid queries look at the last entry alone, while the older entries stay in the list so
 * that totals() and diagnostics() still cover them. Failed starts leave their reason through
 * fail().
 */
#include "PanelRig.h"

#include <systemd/sd-bus.h>
#include <tinyxml2.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace paneltest {

using tvx::test::DbusMock;
using tvx::test::Process;
using tvx::test::waitFor;

namespace {

// Serves as bus name and as interface name in the calls below.
const char* const kTavrix = "com.kestrova.tavrix";
const char* const kTavrixPath = "/com/kestrova/tavrix";

// The start application is the link daemon's unit; nothing waits for an
// update.
const char* const kUserConfig = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QxaConfiguration>\n"
                                "    <Parameter ID=\"Startmode\" Value=\"3\"/>\n"
                                "    <Parameter ID=\"UpdateSysStatus\" Value=\"0\"/>\n"
                                "    <Parameter ID=\"GifDelayMs\" Value=\"0\"/>\n"
                                "</QxaConfiguration>\n";

// Opens a new connection on each call, so nothing is carried over from one daemon instance to the
// next. The caller owns it and gives it back with sd_bus_flush_close_unref(); nullptr means the
// bus could not be reached.
sd_bus* systemBus()
{
    sd_bus* b = nullptr;
    return sd_bus_open_system(&b) < 0 ? nullptr : b;
}

} // namespace

// A pid without a /proc entry, -1 from pidOf() included, leaves the stat text empty and returns
// the defaults, with alive false.
ProcStats procStats(pid_t pid)
{
    ProcStats s;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream status(base + "/status");
    std::string line;
    // A process that ended but was not reaped yet still has its /proc entry, so the entry alone
    // does not prove it alive.
    bool zombie = false;
    while (std::getline(status, line)) {
        // rfind with position 0 tests for a prefix. The 6 skips "VmRSS:"; strtol then passes over
        // the padding and stops before the unit.
        if (line.rfind("VmRSS:", 0) == 0)
            s.rssKb = std::strtol(line.c_str() + 6, nullptr, 10);
        else if (line.rfind("State:", 0) == 0)
            zombie = line.find('Z') != std::string::npos;
    }
    std::ifstream stat(base + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The name stands in parentheses and may itself hold spaces or a ')', so the last ')' is the
    // one that ends it.
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return s;
    // Fields after the name: state (3) ... utime (14), stime (15).
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    double ticks = 0;
    // Counting starts at 3 because the first word left is field 3; i then matches the field
    // number, and only 14 and 15 are added.
    for (int i = 3; i <= 15 && fields >> f; ++i)
        if (i >= 14)
            ticks += std::strtod(f.c_str(), nullptr);
    // The kernel counts in clock ticks: at 100 ticks a second, utime 250 and stime 50 give 3.0
    // seconds.
    s.cpuSeconds = ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    if (DIR* d = ::opendir((base + "/fd").c_str())) {
        // Skips "." and ".."; the other entries are one per open descriptor.
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++s.fds;
        ::closedir(d);
    }
    s.alive = !zombie;
    return s;
}

// Takes every child element of the root whatever its tag, and keeps duplicates, so the size is the
// number of elements and not of distinct IDs.
std::vector<std::pair<std::string, std::string>> savedParameters(const std::string& path)
{
    std::vector<std::pair<std::string, std::string>> out;
    tinyxml2::XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS)
        return out;
    const tinyxml2::XMLElement* root = doc.RootElement();
    if (root == nullptr || std::string(root->Name()) != "QxaConfiguration")
        return out;
    for (const tinyxml2::XMLElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
        const char* id = e->Attribute("ID");
        const char* value = e->Attribute("Value");
        // A missing attribute becomes an empty string; building a std::string from a null pointer
        // is undefined.
        out.emplace_back(id ? id : "", value ? value : "");
    }
    return out;
}

// The pid keeps rigs of different processes apart: pid 1234 gives "panel1234_". Two rigs in one
// process would share the prefix.
PanelRig::PanelRig()
{
    // Shared memory and events under names of this rig.
    ::setenv("VYX_NAME_PREFIX", ("panel" + std::to_string(::getpid()) + "_").c_str(), 1);
}

// The order is spelled out because member destruction would run the other way: runtimes is
// declared last and would go first. The buses and the directory are members too, so they outlive
// this body.
PanelRig::~PanelRig()
{
    // The link daemon first (it calls the daemon), the runtime last (its
    // memories stay until the link daemon has let go).
    for (auto* list : {&melvoks, &tavrixes, &runtimes})
        for (auto& i : *list)
            i.proc->stop();
}

// Returns false so that a caller can record the reason and leave in one statement. A later success
// does not clear the reason.
bool PanelRig::fail(const std::string& what)
{
    reason = what;
    return false;
}

bool PanelRig::setUp()
{
    dir = std::make_unique<tvx::test::TempDir>("tvxpanel");
    buses = std::make_unique<tvx::test::PrivateBuses>();
    if (!buses->ok())
        return fail("no private buses");
    if (!systemManager.startSystemdManager(DbusMock::Bus::System) ||
        !userManager.startSystemdManager(DbusMock::Bus::User))
        return fail("the service managers did not start");
    if (!startCompositor())
        return fail("the compositor peer did not start");
    // Written after the buses are up, because the user bus address goes into it.
    daemonConfig = dir->file("config.xml");
    if (!tvx::test::writeDaemonConfig(daemonConfig, tvx::test::dataDir() + "/core/config.xml",
                                      {{"DBusUserSession", buses->userAddress()},
                                       {"User", "nobody"},
                                       {"MelvokApp", "melvok.service"}}))
        return fail("cannot write the daemon configuration");
    std::error_code ec;
    std::filesystem::create_directories("/mnt/config", ec);
    // This path is fixed and lies outside the temporary directory, so the caller needs a /mnt of
    // its own; panel_soak mounts a tmpfs there first.
    tvx::test::writeFile(scmUserConfig, kUserConfig);
    tavrixLogPath = dir->file("tavrix.log");
    return true;
}

// Gives -1 once the rig has stopped the newest instance, as the kernel may hand a reaped pid to
// another process.
pid_t PanelRig::pidOf(const std::vector<Instance>& list)
{
    return list.empty() || list.back().stopped ? -1 : list.back().proc->pid();
}

pid_t PanelRig::tavrixPid() const { return pidOf(tavrixes); }
pid_t PanelRig::melvokPid() const { return pidOf(melvoks); }

// A missing bus, an unowned name and a failed read all count as not ready, which lets
// startTavrix() poll this from the moment of the launch.
bool PanelRig::tavrixReady()
{
    sd_bus* b = systemBus();
    if (b == nullptr)
        return false;
    // An int and not a bool: sd-bus stores a 'b' value as an int.
    int ready = 0;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sd_bus_get_property_trivial(b, kTavrix, kTavrixPath, kTavrix, "Ready", &err, 'b', &ready);
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(b);
    return r >= 0 && ready != 0;
}

bool PanelRig::saveConfig()
{
    sd_bus* b = systemBus();
    if (b == nullptr)
        return false;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(b, kTavrix, kTavrixPath, kTavrix, "SaveConfig", &err, nullptr, "");
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(b);
    return r >= 0;
}

bool PanelRig::paramInt(uint32_t id, int32_t& out)
{
    sd_bus* b = systemBus();
    if (b == nullptr)
        return false;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(b, kTavrix, kTavrixPath, kTavrix, "GetParamInt", &err, &reply, "u", id);
    // The read's result replaces r, so a reply of another type also counts as a failed call.
    if (r >= 0)
        r = sd_bus_message_read(reply, "i", &out);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(b);
    return r >= 0;
}

bool PanelRig::startCompositor()
{
    // The new peer starts with a call list of its own, so compositorCalls() tells nothing of the
    // one before.
    compositor = std::make_unique<DbusMock>();
    return compositor->startCompositor();
}

bool PanelRig::killCompositor()
{
    const char* const name = "com.kestrova.Ordane";
    sd_bus* b = nullptr;
    if (sd_bus_open_user(&b) < 0)
        return false;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    uint32_t pid = 0;
    // The bus driver itself is asked which process owns the name, and that process gets the
    // signal.
    int r = sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixProcessID", &err, &reply, "s", name);
    if (r >= 0)
        r = sd_bus_message_read(reply, "u", &pid);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(b);
    // The test for 0 matters: kill() with pid 0 would signal the rig's own process group.
    if (r < 0 || pid == 0 || ::kill(static_cast<pid_t>(pid), SIGKILL) != 0)
        return fail("the compositor peer's process was not found");
    compositor.reset(); // reaps it
    return waitFor([&] { return !tvx::test::nameHasOwner(false, name); }, 30s);
}

std::vector<std::string> PanelRig::compositorCalls() const
{
    return compositor ? compositor->calls() : std::vector<std::string>{};
}

bool PanelRig::startTavrix(std::chrono::milliseconds timeout)
{
    Instance i;
    i.proc = std::make_unique<Process>();
    if (!i.proc->start({tvx::test::buildDir() + "/daemon/tavrix", "-l", "info", "-p", tavrixLogPath, "-c",
                        daemonConfig}))
        return fail("tavrix did not start");
    // Listed before the wait, so that an instance that never becomes ready still appears in
    // diagnostics() and is stopped by the destructor.
    tavrixes.push_back(std::move(i));
    // The wait also ends when the process exits, hence the second look at Ready.
    if (!waitFor([&] { return tavrixReady() || !tavrixes.back().proc->running(); }, timeout) || !tavrixReady())
        return fail("tavrix did not become ready");
    return true;
}

bool PanelRig::stopLast(std::vector<Instance>& list, int sig, std::chrono::seconds timeout)
{
    if (list.empty() || list.back().stopped)
        return false;
    // Marked before the signal, so that melvokDied() and runtimeFinished() do not take this end
    // for one of the program's own. A second stop of the same instance returns false without
    // signalling.
    list.back().stopped = true;
    list.back().proc->signal(sig);
    return list.back().proc->wait(timeout) >= 0;
}

bool PanelRig::stopTavrix(int sig) { return stopLast(tavrixes, sig, 60s); }

bool PanelRig::startMelvok(std::chrono::milliseconds timeout)
{
    Instance i;
    i.proc = std::make_unique<Process>();
    if (!i.proc->start({tvx::test::buildDir() + "/link/melvok"}))
        return fail("melvok did not start");
    melvoks.push_back(std::move(i));
    // Asks only whether the name has an owner, not which process it is; a name left from an
    // earlier instance would pass for the new one.
    auto up = [] { return tvx::test::nameHasOwner(false, "com.kestrova.melvok"); };
    if (!waitFor([&] { return up() || !melvoks.back().proc->running(); }, timeout) || !up())
        return fail("com.kestrova.melvok did not appear");
    return true;
}

bool PanelRig::stopMelvok(int sig)
{
    if (!stopLast(melvoks, sig, 60s))
        return false;
    // A new instance may only start once the old one's name has gone.
    return waitFor([] { return !tvx::test::nameHasOwner(false, "com.kestrova.melvok"); }, 30s);
}

bool PanelRig::melvokDied() { return !melvoks.empty() && !melvoks.back().stopped && !melvoks.back().proc->running(); }

bool PanelRig::startRuntime(uint64_t requests, unsigned faultPermille, uint64_t seed)
{
    Instance i;
    i.proc = std::make_unique<Process>();
    // The size before the append numbers the file: rtsim-0, then rtsim-1. A restart thus leaves
    // the earlier counts in place for totals().
    i.counters = dir->file("rtsim-" + std::to_string(runtimes.size()) + ".counters");
    // A request gets about half a minute to find the link: long enough for
    // a link daemon or a daemon being restarted.
    if (!i.proc->start({tvx::test::buildDir() + "/platform/rtsim/rtsim", "-t", "500", "-r", "60", "-n",
                        std::to_string(requests), "-f", std::to_string(faultPermille), "--seed", std::to_string(seed),
                        "--counters", i.counters}))
        return fail("rtsim did not start");
    runtimes.push_back(std::move(i));
    // Refers to the Process on the heap, not to the list entry, so growth of the list would not
    // move it.
    Process& p = *runtimes.back().proc;
    if (!waitFor([&] { return p.out().find("rtsim: ready\n") != std::string::npos || !p.running(); }, 30s) ||
        p.out().find("rtsim: ready\n") == std::string::npos)
        return fail("rtsim did not become ready: " + p.err());
    return true;
}

bool PanelRig::stopRuntime(int sig) { return stopLast(runtimes, sig, 120s); }

bool PanelRig::runtimeFinished()
{
    if (runtimes.empty())
        return false;
    Instance& i = runtimes.back();
    if (i.finished)
        return true;
    if (i.stopped || i.proc->running())
        return false;
    // Marking it stopped too makes a later stopRuntime() return false instead of signalling a
    // process that has ended.
    i.stopped = true;
    i.finished = true;
    return true;
}

rtsim::DriveCounters PanelRig::runtimeCounters() const
{
    return runtimes.empty() ? rtsim::DriveCounters{} : rtsim::readCounters(runtimes.back().counters);
}

rtsim::DriveCounters PanelRig::totals() const
{
    rtsim::DriveCounters t{};
    // Reads the files and not the processes, so killed and ended runtimes count as well.
    for (const Instance& i : runtimes) {
        const rtsim::DriveCounters c = rtsim::readCounters(i.counters);
        t.sent += c.sent;
        t.replied += c.replied;
        t.unanswered += c.unanswered;
        t.wrong += c.wrong;
        t.retransmits += c.retransmits;
        t.resets += c.resets;
        t.garbage += c.garbage;
        t.corrupt += c.corrupt;
    }
    return t;
}

bool PanelRig::waitForReplies(uint64_t more, std::chrono::milliseconds timeout)
{
    // Counted from the moment of the call, for the newest instance alone: with 40 replies so far
    // and more = 1 it waits for 41.
    const uint64_t target = runtimeCounters().replied + more;
    return waitFor([&] { return runtimeCounters().replied >= target; }, timeout);
}

// Numbers the instances from 1 in start order. Longer streams are cut to their last 4000
// characters: of 5000, the first 1000 give way to "...".
std::string PanelRig::outputOf(const char* name, const std::vector<Instance>& list)
{
    std::string text;
    for (size_t n = 0; n < list.size(); ++n) {
        const std::string out = list[n].proc->out(), err = list[n].proc->err();
        // The end of each: what led up to a failure.
        auto tail = [](const std::string& s) { return s.size() > 4000 ? "..." + s.substr(s.size() - 4000) : s; };
        text += std::string("---- ") + name + " #" + std::to_string(n + 1) + " stdout:\n" + tail(out) +
                "---- stderr:\n" + tail(err);
    }
    return text;
}

std::string PanelRig::diagnostics() const
{
    // The instances of tavrix share this one log path, so the log appears once, after their
    // separate outputs.
    std::string log = tvx::test::readFile(tavrixLogPath);
    if (log.size() > 6000)
        log = "..." + log.substr(log.size() - 6000);
    return outputOf("tavrix", tavrixes) + "---- tavrix log:\n" + log + outputOf("melvok", melvoks) +
           outputOf("rtsim", runtimes);
}

} // namespace paneltest
