// A well-behaved client's GetParamInt round trips to the daemon's bus server
// while a hostile local caller (user nobody, another process) calls it at
// full speed, one kind of call per turn: favourites, added variables and
// user texts up to the callers' budget and beyond it, texts over their
// limits, imports of a user configuration far over the limits, and calls
// that fail. The hostile caller keeps kInFlight calls on the way at all
// times (a new one as soon as one is answered), so the daemon never waits
// for it.
//
// Its floors, measured in turns with the figure (alone, beside, minimal
// server beside, minimal server under the same calls; one kind after the
// other, each with the machine idle and with every core busy):
//   - the same client calling a minimal sd-bus server that the hostile
//     caller sends the same calls to instead of the daemon, which reads
//     their arguments as any server must (the texts of a MiB included) and
//     refuses them: what any server beside such a caller loses. The figure
//     is judged against it (goal, with the machine idle: p99 at most 1.5
//     times);
//   - the same client calling a minimal sd-bus server beside the hostile
//     caller, which sends its calls to the daemon: what the bus itself
//     loses to the hostile traffic; the ratio is shown, without a goal (the
//     daemon, as any server, reads what it is sent);
//   - the same client alone: the hostile caller holds back and every call
//     of its is answered, and a call of root's queued behind the file
//     service's worker is answered, so the daemon is idle (no job runs);
//     the ratio is shown, without a goal (on a shared bus, the bus itself
//     loses more than a small multiple of it to a hostile caller).
// The daemon's bus server and services run in a process of their own, once
// with the daemon's allocator settings (limitHeapRetention) and once
// without (glibc's defaults), in turns (without, with, without, with); its
// resident memory is given before and after the hostile caller.
//   hostile_callers [calls [passes [turn limit]]] [--summary FILE]
// calls: the well-behaved client's calls behind each figure (7000);
// passes: of each setting (2); turn limit: seconds after which a turn ends
// with fewer calls (0, the default: none; for a quick run on a slow build).
#include "BenchStats.h"
#include "BenchSummary.h"
#include "BusFloor.h"
#include "TestSupport.h"

#include "core/CallerBudget.h"
#include "core/CfgObj.h"
#include "core/CfgObjMap.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"
#include "core/Utils.h"
#include "services/SCfgOps.h"
#include "services/SFileOps.h"
#include "services/ServiceCtrl.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kId = 117;
constexpr int32_t kValue = 800;
constexpr int kMaxTurn = 200;
constexpr int kInFlight = 2;
// The goal, with the machine idle: the p99 beside the hostile caller at
// most this many times the p99 of a minimal server that is sent the same
// calls.
constexpr double kGoalBeside = 1.5;
constexpr uid_t kNobody = 65534;
constexpr const char* kName = "com.kestrova.tavrix";
constexpr const char* kPath = "/com/kestrova/tavrix";
constexpr const char* kFilePath = "/com/kestrova/tavrix/fileops";
constexpr const char* kFileInterface = "com.kestrova.tavrix.fileops";
// A wait on the other process (the hostile caller holding back, its first
// answer, a pass of the daemon) that runs out ends the benchmark.
constexpr int kWaitMs = 300000;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "hostile_callers: %s\n", what);
    std::exit(1);
}

enum Kind { kFavourite, kAddedVar, kUserText, kOversize, kHugeText, kImport, kFailing, kKinds };
const char* const kKindNames[kKinds] = {"4 KiB favourites",       "64 KiB added variable names",
                                        "64 KiB user texts",      "texts over 64 KiB",
                                        "1 MiB favourites",       "imports of 4 MiB, 95,000 favourites",
                                        "unknown members, wrong arguments"};

// ---- the minimal server that is sent the hostile calls ---------------------------
//
// The members the hostile caller calls, with the daemon's signatures, on a
// name, paths and interfaces of its own; each reads its arguments and
// refuses, as a server does that keeps nothing of them. GetParamInt
// answers from the table, as MinimalServer.

constexpr const char* kFloorName = "com.kestrova.benchfloor";
constexpr const char* kFloorPath = "/com/kestrova/benchfloor";
constexpr const char* kFloorFilePath = "/com/kestrova/benchfloor/fileops";
constexpr const char* kFloorFileInterface = "com.kestrova.benchfloor.fileops";

int floorRefuse(sd_bus_message* m, sd_bus_error* err)
{
    (void)m;
    return sd_bus_error_set_const(err, SD_BUS_ERROR_LIMITS_EXCEEDED, "refused");
}

int floorText(sd_bus_message* m, void*, sd_bus_error* err)
{
    const char* a = nullptr;
    int r = sd_bus_message_read(m, "s", &a);
    return r < 0 ? r : floorRefuse(m, err);
}

int floorTwoTexts(sd_bus_message* m, void*, sd_bus_error* err)
{
    const char* a = nullptr;
    const char* b = nullptr;
    int r = sd_bus_message_read(m, "ss", &a, &b);
    return r < 0 ? r : floorRefuse(m, err);
}

int floorIdText(sd_bus_message* m, void*, sd_bus_error* err)
{
    uint32_t id = 0;
    const char* a = nullptr;
    int r = sd_bus_message_read(m, "us", &id, &a);
    return r < 0 ? r : floorRefuse(m, err);
}

const sd_bus_vtable kFloorVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetParamInt", "u", "i", bench::MinimalServer::onGetParamInt, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AddFavoriteWeb", "s", "", floorText, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AddFavoriteVNC", "s", "", floorText, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AddCfgVar", "s", "", floorText, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetCfgString", "ss", "", floorTwoTexts, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetParamString", "us", "", floorIdText, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

const sd_bus_vtable kFloorFileVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("UpdateConfigPath", "s", "", floorText, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// One connection, a plain process/wait loop on a thread of its own (as
// MinimalServer's).
class FloorServer {
public:
    explicit FloorServer(std::map<uint32_t, int32_t> table) : tableOwner(std::move(table)) {}
    ~FloorServer()
    {
        stop = true;
        if (thread.joinable())
            thread.join();
    }
    FloorServer(const FloorServer&) = delete;
    FloorServer& operator=(const FloorServer&) = delete;

    bool start(sd_bus* client)
    {
        thread = std::thread([this] {
            sd_bus* bus = nullptr;
            if (sd_bus_open_system(&bus) < 0)
                return;
            // The handlers' userdata is the table's owner, as MinimalServer's
            // GetParamInt expects: a MinimalServer that never starts.
            sd_bus_add_object_vtable(bus, nullptr, kFloorPath, kFloorName, kFloorVTable, &tableOwner);
            sd_bus_add_object_vtable(bus, nullptr, kFloorFilePath, kFloorFileInterface, kFloorFileVTable, nullptr);
            sd_bus_request_name(bus, kFloorName, 0);
            bench::serveUntilStopped(bus, stop);
        });
        return bench::answersGetParamInt(client, kFloorName, kFloorPath, kFloorName);
    }

private:
    bench::MinimalServer tableOwner;
    std::atomic<bool> stop{false};
    std::thread thread;
};

// ---- the hostile caller (a process of its own) --------------------------------
//
// Commands on its control pipe, one byte each: '0'..'6' calls of that kind
// to the daemon at full speed, 'A'..'G' the same to the minimal server that
// is sent them ('r' on the answer pipe once the first is answered); 'p'
// holds back ('d' once every call on the way is answered); 'q' (or the
// pipe's end) holds back and ends, printing its counts (of both targets).

struct Target {
    const char* name;
    const char* path;
    const char* filePath;
    const char* fileInterface;
};
const Target kDaemonTarget{kName, kPath, kFilePath, kFileInterface};
const Target kFloorTarget{kFloorName, kFloorPath, kFloorFilePath, kFloorFileInterface};

struct Hostile {
    sd_bus* bus = nullptr;
    std::string importDir;
    const Target* target = &kDaemonTarget;
    int kind = -1;
    int inFlight = 0;
    long n = 0;
    bool firstAnswered = false;
    // [0]: sent to the daemon, [1]: to the minimal server.
    long ok[2][kKinds] = {}, refused[2][kKinds] = {};
    double seconds[2][kKinds] = {};
    int at() const { return target == &kDaemonTarget ? 0 : 1; }
    bench::Clock::time_point since;
    const std::string text64k = std::string(60 * 1024, 'x');
    const std::string over = std::string(64 * 1024 + 1, 'o');
    const std::string huge = std::string(1024 * 1024, 'h');
};

struct Call {
    Hostile* h;
    int target;
    int kind;
};

int onHostileReply(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    std::unique_ptr<Call> c(static_cast<Call*>(userdata));
    (sd_bus_message_is_method_error(m, nullptr) ? c->h->refused : c->h->ok)[c->target][c->kind]++;
    c->h->inFlight--;
    c->h->firstAnswered = true;
    return 0;
}

int sendHostile(Hostile& h)
{
    const long n = ++h.n;
    auto* c = new Call{&h, h.at(), h.kind};
    sd_bus* bus = h.bus;
    const char* const name = h.target->name;
    const char* const path = h.target->path;
    int r = -1;
    std::string t;
    switch (h.kind) {
    case kFavourite:
        t = "http://" + std::to_string(n) + "/" + std::string(4000, 'f');
        r = sd_bus_call_method_async(bus, nullptr, name, path, name, "AddFavoriteWeb", onHostileReply, c, "s",
                                     t.c_str());
        break;
    case kAddedVar:
        t = std::to_string(n) + h.text64k;
        r = sd_bus_call_method_async(bus, nullptr, name, path, name, "AddCfgVar", onHostileReply, c, "s",
                                     t.c_str());
        break;
    case kUserText:
        t = std::to_string(n) + h.text64k;
        r = sd_bus_call_method_async(bus, nullptr, name, path, name, "SetCfgString", onHostileReply, c, "ss",
                                     "Hostname", t.c_str());
        break;
    case kOversize:
        r = sd_bus_call_method_async(bus, nullptr, name, path, name, "SetParamString", onHostileReply, c, "us",
                                     1u, h.over.c_str());
        break;
    case kHugeText:
        r = sd_bus_call_method_async(bus, nullptr, name, path, name, "AddFavoriteVNC", onHostileReply, c, "s",
                                     h.huge.c_str());
        break;
    case kImport:
        r = sd_bus_call_method_async(bus, nullptr, name, h.target->filePath, h.target->fileInterface,
                                     "UpdateConfigPath", onHostileReply, c, "s", h.importDir.c_str());
        break;
    default:
        r = n % 2 ? sd_bus_call_method_async(bus, nullptr, name, path, name, "NoSuchMember", onHostileReply, c,
                                             "")
                  : sd_bus_call_method_async(bus, nullptr, name, path, name, "GetParamInt", onHostileReply, c,
                                             "s", "x");
        break;
    }
    if (r < 0) {
        delete c;
        return r;
    }
    h.inFlight++;
    return 0;
}

int hostile(const std::string& importDir, int ctl, int ack)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
        return 3;
    Hostile h;
    h.importDir = importDir;
    if (sd_bus_open_system(&h.bus) < 0)
        return 4;
    ::fcntl(ctl, F_SETFL, O_NONBLOCK);
    bool draining = false, quitting = false, ready = false;
    auto answer = [&](char c) { return ::write(ack, &c, 1) == 1; };
    auto holdBack = [&] {
        if (h.kind >= 0)
            h.seconds[h.at()][h.kind] += std::chrono::duration<double>(bench::Clock::now() - h.since).count();
        h.kind = -1;
    };
    for (;;) {
        char cmd[16];
        ssize_t got = ::read(ctl, cmd, sizeof cmd);
        if (got == 0) {
            holdBack();
            quitting = true;
        }
        for (ssize_t i = 0; i < got; ++i) {
            const bool toDaemon = cmd[i] >= '0' && cmd[i] < '0' + kKinds;
            if (toDaemon || (cmd[i] >= 'A' && cmd[i] < 'A' + kKinds)) {
                holdBack();
                h.kind = toDaemon ? cmd[i] - '0' : cmd[i] - 'A';
                h.target = toDaemon ? &kDaemonTarget : &kFloorTarget;
                h.since = bench::Clock::now();
                h.firstAnswered = false;
                ready = true;
            } else if (cmd[i] == 'p') {
                holdBack();
                draining = true;
            } else {
                holdBack();
                quitting = true;
            }
        }
        while (h.kind >= 0 && h.inFlight < kInFlight)
            if (sendHostile(h) < 0)
                return 5;
        int r = sd_bus_process(h.bus, nullptr);
        if (r < 0)
            return 6;
        if (ready && h.firstAnswered) {
            ready = false;
            if (!answer('r'))
                return 7;
        }
        if (h.inFlight == 0 && h.kind < 0) {
            if (quitting)
                break;
            if (draining) {
                draining = false;
                if (!answer('d'))
                    return 7;
            }
        }
        if (r > 0)
            continue;
        pollfd fds[2] = {{sd_bus_get_fd(h.bus), static_cast<short>(sd_bus_get_events(h.bus)), 0},
                         {ctl, POLLIN, 0}};
        uint64_t usec = UINT64_MAX;
        sd_bus_get_timeout(h.bus, &usec);
        int ms = 100;
        if (usec != UINT64_MAX) {
            timespec now;
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000u + now.tv_nsec / 1000;
            ms = usec <= nowUs ? 0 : static_cast<int>(std::min<uint64_t>((usec - nowUs + 999) / 1000, 100));
        }
        ::poll(fds, quitting ? 1 : 2, ms);
    }
    std::printf("    the hostile caller, at full speed on each kind (%d calls on the way):\n", kInFlight);
    for (int t = 0; t < 2; ++t) {
        std::printf("      %-38s %9s %9s %9s\n", t ? "to the minimal server" : "to the daemon", "answered",
                    "refused", "calls/s");
        for (int k = 0; k < kKinds; ++k)
            std::printf("      %-38s %9ld %9ld %9.0f\n", kKindNames[k], h.ok[t][k], h.refused[t][k],
                        h.seconds[t][k] > 0 ? (h.ok[t][k] + h.refused[t][k]) / h.seconds[t][k] : 0.0);
    }
    std::fflush(stdout);
    sd_bus_flush_close_unref(h.bus);
    return 0;
}

// ---- one pass of the daemon (a process of its own) -------------------------------

enum Row { kAlone, kBeside, kMinimalBeside, kFloorBeside, kRows };

double rssMiB() { return bench::statusKb("/proc/self/status", "VmRSS:") / 1024.0; }

// Waits for the answer byte want from the hostile caller.
void expect(int ack, char want)
{
    pollfd p{ack, POLLIN, 0};
    char c = 0;
    if (::poll(&p, 1, kWaitMs) != 1 || ::read(ack, &c, 1) != 1 || c != want)
        fail("the hostile caller did not answer in time");
}

void command(int ctl, char c)
{
    if (::write(ctl, &c, 1) != 1)
        fail("the hostile caller has gone");
}

// limited: with the daemon's allocator settings. Writes the samples to out:
// "S <loaded> <row> <kind> <us>" per call, "M <rss before> <rss after>
// <budget used>" once.
int daemonPass(bool limited, int calls, int passes, double turnLimit, const std::string& out)
{
    if (limited)
        limitHeapRetention(); // as the daemon's start-up does
    tvx::test::PrivateBuses buses;
    if (!buses.ok())
        fail("cannot start a private bus");

    // The daemon's configuration folder, and the hostile caller's folder
    // with a user configuration of 95,000 favourites (about 4 MiB).
    tvx::test::TempDir dir("hostilebench");
    ::chmod(dir.path().c_str(), 0755);
    const std::string cfg = dir.file("cfg");
    const std::string mine = dir.file("nobody");
    if (::mkdir(cfg.c_str(), 0755) != 0 || ::mkdir(mine.c_str(), 0755) != 0)
        fail("cannot make the folders");
    std::string file = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<QxaConfiguration>\n";
    for (int i = 1; i <= 95000 && file.size() < (4u << 20) - 100; ++i)
        file += "<Parameter ID=\"Favorites_Web" + std::to_string(i) + "\" Value=\"http://" + std::to_string(i) +
                "/\"/>\n";
    file += "</QxaConfiguration>\n";
    tvx::test::writeFile(mine + "/qxaconfig.xml", file);
    if (::chown(mine.c_str(), kNobody, kNobody) != 0)
        fail("cannot give the folder to nobody");

    auto db = SettingsDB::getInstance();
    auto map = db->getCfgMap();
    map->emplace(ParamNames::CfgPath, new TavrixCfgVar(cfg));
    map->emplace(ParamNames::CfgFile, new TavrixCfgVar("qxaconfig.xml"));
    map->emplace(ParamNames::ShortModulID, new TavrixCfgVar("4QXA74"));
    auto* cfgOps = db->getServiceCtrl()->getCfgOps();
    auto* fileOps = db->getServiceCtrl()->getFileOps();
    if (!cfgOps || !fileOps)
        fail("no configuration or file service");
    cfgOps->init();
    fileOps->lateInit();

    bench::TavrixServer tavrix({{"ScreenWidth", kId, std::to_string(kValue)}});
    sd_bus* client = nullptr;
    if (sd_bus_open_system(&client) < 0 || !tavrix.start())
        fail("the daemon's bus server did not come up");
    bench::MinimalServer ref({{kId, kValue}});
    if (!ref.start(client))
        fail("the minimal server did not come up");
    FloorServer floor({{kId, kValue}});
    if (!floor.start(client))
        fail("the minimal server that is sent the hostile calls did not come up");

    // A call of root's queued behind the file service's worker: once it is
    // answered, no job of the hostile caller's runs any more.
    const std::string none = dir.file("none");
    auto workerIdle = [&] {
        sd_bus_message* done = nullptr;
        sd_bus_call_method(client, kName, kFilePath, kFileInterface, "UpdateLogoPath", nullptr, &done, "s",
                           none.c_str());
        sd_bus_message_unref(done);
    };
    std::vector<double> warm;
    bench::getParamIntRounds(client, kName, kPath, kName, kId, kValue, 500, warm);
    const double rssBefore = rssMiB();

    int ctl[2], ack[2];
    if (::pipe2(ctl, O_CLOEXEC) != 0 || ::pipe2(ack, O_CLOEXEC) != 0)
        fail("cannot make the pipes");
    // Nothing in the child between fork and exec allocates (the daemon's
    // threads run).
    const std::string ctlArg = std::to_string(ctl[0]), ackArg = std::to_string(ack[1]);
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::fcntl(ctl[0], F_SETFD, 0);
        ::fcntl(ack[1], F_SETFD, 0);
        ::execl("/proc/self/exe", "hostile_callers", "--hostile", mine.c_str(), ctlArg.c_str(), ackArg.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0)
        fail("cannot start the hostile caller");
    ::close(ctl[0]);
    ::close(ack[1]);
    const int toHostile = ctl[1], fromHostile = ack[0];

    // Each figure's calls in turns of one kind, first with the machine
    // idle, then with every core busy; every kind in each.
    const int turn = std::clamp(calls / (passes * kKinds), 20, kMaxTurn);
    const int turns = (calls / passes + turn - 1) / turn;
    const int cycles = 2 * ((turns + kKinds - 1) / kKinds) * kKinds;
    std::ofstream samples(out);
    for (int c = 0; c < cycles; ++c) {
        const int loaded = c % 2;
        const int kind = (c / 2) % kKinds;
        std::unique_ptr<bench::CpuLoad> load;
        if (loaded)
            load = std::make_unique<bench::CpuLoad>(bench::onlineCpus());
        for (int row = 0; row < kRows; ++row) {
            if (row == kAlone) {
                command(toHostile, 'p');
                expect(fromHostile, 'd');
                workerIdle();
            } else if (row == kBeside) {
                command(toHostile, static_cast<char>('0' + kind));
                expect(fromHostile, 'r');
            } else if (row == kFloorBeside) {
                command(toHostile, static_cast<char>('A' + kind));
                expect(fromHostile, 'r');
            }
            const bool minimal = row == kMinimalBeside;
            const bool floorRow = row == kFloorBeside;
            const char* const name = minimal ? bench::MinimalServer::kName : floorRow ? kFloorName : kName;
            const char* const path = minimal ? bench::MinimalServer::kPath : floorRow ? kFloorPath : kPath;
            const char* const interface = minimal ? bench::MinimalServer::kInterface : floorRow ? kFloorName : kName;
            std::vector<double> us;
            const auto start = bench::Clock::now();
            for (int i = 0; i < turn && (turnLimit <= 0 || bench::microsSince(start) < turnLimit * 1e6); ++i)
                if (!bench::getParamIntRounds(client, name, path, interface, kId, kValue, 1, us)) {
                    ::kill(pid, SIGKILL);
                    fail("the well-behaved client's call failed");
                }
            for (double u : us)
                samples << "S " << loaded << ' ' << row << ' ' << kind << ' ' << u << '\n';
        }
    }
    command(toHostile, 'q');
    ::close(toHostile);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fromHostile);
    workerIdle();
    const double rssAfter = rssMiB();
    samples << "M " << rssBefore << ' ' << rssAfter << ' ' << CallerBudget::usedAll() << '\n';
    samples.close();
    // As the daemon's shutdown does: the file service's worker ends before
    // the bus server goes.
    fileOps->stopWorker();
    sd_bus_flush_close_unref(client);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("the hostile caller did not end well");
    return samples ? 0 : 1;
}

// ---- the passes, and the figures -------------------------------------------------

struct Setting {
    std::vector<double> us[2][kRows][kKinds]; // [loaded][row][kind]
    double rssBefore = 0, rssAfter = 0;
    size_t budgetUsed = 0;

    std::vector<double> all(int loaded, int row) const
    {
        std::vector<double> v;
        for (int k = 0; k < kKinds; ++k)
            v.insert(v.end(), us[loaded][row][k].begin(), us[loaded][row][k].end());
        return v;
    }
};

bool runPass(const char* self, bool limited, const std::string& args, Setting& s)
{
    tvx::test::TempDir dir("hostilepass");
    const std::string out = dir.file("samples");
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(self, "hostile_callers", "--daemon", limited ? "with" : "without", args.c_str(), out.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0)
        return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    std::ifstream in(out);
    std::string tag;
    while (in >> tag) {
        if (tag == "S") {
            int loaded, row, kind;
            double u;
            in >> loaded >> row >> kind >> u;
            if (loaded < 0 || loaded > 1 || row < 0 || row >= kRows || kind < 0 || kind >= kKinds)
                return false;
            s.us[loaded][row][kind].push_back(u);
        } else if (tag == "M") {
            double before, after;
            size_t used;
            in >> before >> after >> used;
            // The worst pass counts.
            s.rssBefore = std::max(s.rssBefore, before);
            s.rssAfter = std::max(s.rssAfter, after);
            s.budgetUsed = std::max(s.budgetUsed, used);
        } else {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--hostile") == 0)
        return hostile(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc == 5 && std::strcmp(argv[1], "--daemon") == 0) {
        int calls = 0, passes = 0;
        double limit = 0;
        std::sscanf(argv[3], "%d %d %lf", &calls, &passes, &limit);
        return daemonPass(std::strcmp(argv[2], "with") == 0, calls, passes, limit, argv[4]);
    }
    bench::Summary summary(argc, argv);
    const int calls = argc > 1 ? std::atoi(argv[1]) : 7000;
    const int passes = argc > 2 ? std::atoi(argv[2]) : 2;
    const double turnLimit = argc > 3 ? std::atof(argv[3]) : 0;
    if (calls < 10 || passes < 1 || turnLimit < 0 || argc > 4) {
        std::fprintf(stderr, "Usage: hostile_callers [calls, at least 10 [passes of each setting, at least 1 [turn "
                             "limit in seconds]]] [--summary FILE]\n");
        return 2;
    }
    const std::string args =
        std::to_string(calls) + ' ' + std::to_string(passes) + ' ' + std::to_string(turnLimit);
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        fail("cannot find the program");
    self[n] = '\0';

    // [0]: glibc's defaults, [1]: the daemon's allocator settings.
    Setting settings[2];
    const char* const kSettingNames[2] = {"without the allocator settings (glibc's defaults)",
                                          "with the daemon's allocator settings"};
    for (int pass = 0; pass < 2 * passes; ++pass) {
        const int limited = pass % 2;
        std::printf("pass %d, %s\n", pass + 1, kSettingNames[limited]);
        if (!runPass(self, limited, args, settings[limited]))
            fail("a pass of the daemon failed");
    }

    const double budget = static_cast<double>(CallerBudget::scmBytes) / (1024.0 * 1024.0);
    const char* const kLoadNames[2] = {"machine idle", "every core busy"};
    bench::Figures alone[2][2], beside[2][2], minimal[2][2], floorSent[2][2];
    double bound[2];
    for (int lim = 0; lim < 2; ++lim) {
        const Setting& s = settings[lim];
        bound[lim] = s.rssBefore + budget + 10.0;
        std::printf("\nGetParamInt of a well-behaved client, %s, in turns of one kind\n", kSettingNames[lim]);
        for (int loaded = 0; loaded < 2; ++loaded) {
            alone[lim][loaded] = bench::figures(s.all(loaded, kAlone));
            beside[lim][loaded] = bench::figures(s.all(loaded, kBeside));
            minimal[lim][loaded] = bench::figures(s.all(loaded, kMinimalBeside));
            floorSent[lim][loaded] = bench::figures(s.all(loaded, kFloorBeside));
            std::printf("  %s\n  %-50s %7s %10s %10s %10s\n", kLoadNames[loaded], "", "calls", "p50 [us]",
                        "p99 [us]", "max [us]");
            auto line = [](const char* what, const std::vector<double>& us) {
                const bench::Figures f = bench::figures(us);
                std::printf("  %-50s %7zu %10.1f %10.1f %10.1f\n", what, us.size(), f.p50, f.p99, f.max);
            };
            line("tavrix alone (daemon idle)", s.all(loaded, kAlone));
            line("tavrix beside the hostile caller", s.all(loaded, kBeside));
            for (int k = 0; k < kKinds; ++k)
                line(("  beside " + std::string(kKindNames[k])).c_str(), s.us[loaded][kBeside][k]);
            line("minimal sd-bus server sent the same hostile calls", s.all(loaded, kFloorBeside));
            for (int k = 0; k < kKinds; ++k)
                line(("  sent " + std::string(kKindNames[k])).c_str(), s.us[loaded][kFloorBeside][k]);
            line("minimal sd-bus server beside the hostile caller", s.all(loaded, kMinimalBeside));
            for (int k = 0; k < kKinds; ++k)
                line(("  beside " + std::string(kKindNames[k])).c_str(), s.us[loaded][kMinimalBeside][k]);
            const double p50 = beside[lim][loaded].p50 / floorSent[lim][loaded].p50;
            const double p99 = beside[lim][loaded].p99 / floorSent[lim][loaded].p99;
            if (loaded)
                std::printf("  ratio to the minimal server sent the same calls: p50 %.2f, p99 %.2f\n", p50, p99);
            else
                std::printf("  ratio to the minimal server sent the same calls: p50 %.2f, p99 %.2f (goal p99: at "
                            "most %.1f)\n",
                            p50, p99, kGoalBeside);
            std::printf("  per kind, p99 / the minimal server's sent the same calls:");
            for (int k = 0; k < kKinds; ++k)
                std::printf(" %.2f", bench::figures(s.us[loaded][kBeside][k]).p99 /
                                         bench::figures(s.us[loaded][kFloorBeside][k]).p99);
            std::printf("\n  ratio to the minimal server beside it (the bus's own loss): p50 %.2f, p99 %.2f\n",
                        beside[lim][loaded].p50 / minimal[lim][loaded].p50,
                        beside[lim][loaded].p99 / minimal[lim][loaded].p99);
            std::printf("  ratio to tavrix alone: p50 %.2f, p99 %.2f\n", beside[lim][loaded].p50 / alone[lim][loaded].p50,
                        beside[lim][loaded].p99 / alone[lim][loaded].p99);
        }
        std::printf("  daemon's resident memory (worst pass): %.1f MiB before, %.1f MiB after (bound: before + "
                    "budget %.0f MiB + 10 MiB = %.1f MiB); the callers' texts hold %zu bytes\n",
                    s.rssBefore, s.rssAfter, budget, bound[lim], s.budgetUsed);
    }
    std::printf("\ntavrix alone, p99 with the allocator settings / without: %.2f (machine idle), %.2f (every core "
                "busy)\n",
                alone[1][0].p99 / alone[0][0].p99, alone[1][1].p99 / alone[0][1].p99);

    for (int lim = 1; lim >= 0; --lim) {
        const std::string tag = lim ? "" : ", without the allocator settings";
        for (int loaded = 0; loaded < 2; ++loaded) {
            const std::string where = tag + (loaded ? ", every core busy" : "");
            // The goal is the machine idle's; with every core busy the ratio
            // is shown.
            summary.figure("GetParamInt p99 beside a hostile caller" + where, beside[lim][loaded].p99, "us",
                           "minimal server sent the same calls", floorSent[lim][loaded].p99,
                           loaded ? 0.0 : kGoalBeside);
            summary.figure("GetParamInt p99 beside a hostile caller" + where, beside[lim][loaded].p99, "us",
                           "minimal server beside it (the bus's own loss)", minimal[lim][loaded].p99);
            summary.figure("GetParamInt p99 beside a hostile caller" + where, beside[lim][loaded].p99, "us",
                           "alone", alone[lim][loaded].p99);
        }
        summary.figure("daemon RSS after the hostile caller" + tag, settings[lim].rssAfter, "MiB",
                       "before + budget + 10 MiB", bound[lim], 1.0);
    }
    for (int loaded = 0; loaded < 2; ++loaded)
        summary.figure(std::string("GetParamInt p99 alone with the allocator settings") +
                           (loaded ? ", every core busy" : ""),
                       alone[1][loaded].p99, "us", "without them", alone[0][loaded].p99);
    return 0;
}
