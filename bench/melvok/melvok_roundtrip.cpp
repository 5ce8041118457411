// Requests of the simulated runtime through the link daemon melvok to the
// daemon's bus server and back, against the floors they are built on,
// measured in the same run:
//   ring floor    the link round trip over the rings with a peer that echoes
//                 through the same data link (and, below it, the futex
//                 ping-pong between the same two processes)
//   ring + bus    the same round trip with the echo peer making, between the
//                 request and its answer, as many calls of GetParamInt to a
//                 minimal sd-bus server on the same bus as the row makes of
//                 the daemon's (one after the other)
//   bus floor     GetParamInt to the minimal server from this process
// Rows: register read 0 (no bus call, against the ring floor), read 9 (one
// call) and read 5 (two calls per core and one more: 17 with 8 cores), each
// against the ring + bus chain of as many calls; the daemon's bus server
// answered directly against the bus floor. A floor is the same chain of
// hand-overs between processes as its figure, made by minimal parts: a
// request wakes the peer, the peer's call wakes the bus and the server, the
// answer wakes the runtime's side again, each party waiting in between as
// long as in the figure. (The sum of a ring floor and bus floors measured
// apart leaves out what the chain itself costs: a party that waits longer
// is woken from a deeper sleep, and a process that calls the bus in the
// middle of a round trip finds colder caches; that sum is shown beside, as
// "parts".) Figures and floors are measured interleaved, request by
// request, each figure beside its floor (A, B, B, A...), the pairs in an
// order shuffled every round, so that both meet the same moment of the
// load, the same placement and the same warmth; both servers answer as many
// calls a round, in the same places of it. A floor above its figure is
// reported as a fault of the run.
//
// Phases: idle, with each party on a core of its own, the same for a figure
// and its floor (this process's requests on one core, melvok and the echo
// peer on a second, the bus daemons on a third, the servers' threads on a
// fourth; wrapped round on fewer cores), so that every hand-over between
// processes goes to another core, as on the panel, and the scheduler's
// choice of cores, which differs from run to run, plays no part; with one
// spinning process per core (a bounded load made here, killed at the end of
// the phase), placed by the scheduler; and with every process and thread of
// the run on one core (no core is woken: each row's own work). The goal is
// judged idle and with every core busy. Last, the CPU time melvok uses over
// 5 s without requests.
//
//   melvok_roundtrip [-n requests per row] [-l load processes] [-i idle seconds] [--summary FILE]
//
// The program runs melvok of its build tree (link/melvok) with private
// buses, the daemon's bus server in this process and shared memory under
// names of its own.
#include "BenchStats.h"
#include "BenchSummary.h"
#include "BusFloor.h"
#include "LinkFloor.h"
#include "TestSupport.h"

#include <rtsim/Requests.h>
#include <rtsim/Runtime.h>

#include <dirent.h>
#include <getopt.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

using bench::Figures;
using Bytes = std::vector<uint8_t>;

constexpr long kWarmUp = 200; // rounds of each row before the counted ones
constexpr int kCores = 8;
constexpr uint32_t kBrightnessId = 142;
constexpr int32_t kBrightness = 70;
constexpr const char* kOneCall = "melvok read 9 (1 bus call)";
constexpr double kOneCallGoal = 1.5; // p50 against its floor, idle and with every core busy
constexpr size_t kNoFloor = SIZE_MAX;

// One row of the table: a block of rounds appends each round's time.
struct Row {
    using Rounds = std::function<bool(long, std::vector<double>&)>;
    Row(std::string name, Rounds rounds, size_t floor = kNoFloor, int busCalls = 0)
        : name(std::move(name)), rounds(std::move(rounds)), floor(floor), busCalls(busCalls)
    {
    }
    std::string name;
    Rounds rounds;
    size_t floor; // the row it is judged against
    int busCalls; // the bus calls of one request (a figure's parts: ring floor + as many bus floors)
    std::vector<double> us;
    double seconds = 0;
};

struct Result {
    std::string name;
    Figures f;
    double perSecond = 0;
    size_t floor = kNoFloor;
    int busCalls = 0;
};

// Each round takes every group once, the groups in an order shuffled each
// round; inside a group its rows follow each other directly, first in one
// order and in the next round in the other (A, B, B, A...).
std::vector<Result> measurePhase(std::vector<Row>& rows, const std::vector<std::vector<size_t>>& groups,
                                 long requests, bool& ok)
{
    std::vector<double> warmUp;
    for (Row& r : rows) {
        r.us.clear();
        r.us.reserve(static_cast<size_t>(requests));
        r.seconds = 0;
    }
    std::vector<size_t> order(groups.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::minstd_rand shuffle(1);
    auto round = [&](long i, bool counted) {
        std::shuffle(order.begin(), order.end(), shuffle);
        warmUp.clear();
        for (size_t g : order) {
            const std::vector<size_t>& group = groups[g];
            for (size_t k = 0; k < group.size() && ok; ++k) {
                Row& r = rows[group[i % 2 == 0 ? k : group.size() - 1 - k]];
                std::vector<double>& into = counted ? r.us : warmUp;
                const size_t before = into.size();
                ok = r.rounds(1, into);
                if (counted)
                    for (size_t j = before; j < into.size(); ++j)
                        r.seconds += into[j] / 1e6;
            }
        }
    };
    for (long i = 0; i < std::min(requests, kWarmUp) && ok; ++i)
        round(i, false);
    for (long i = 0; i < requests && ok; ++i)
        round(i, true);
    std::vector<Result> out;
    for (const Row& r : rows)
        out.push_back({r.name, bench::figures(r.us), r.seconds > 0 ? r.us.size() / r.seconds : 0, r.floor,
                       r.busCalls});
    return out;
}

// CPU time of all threads of the process so far, in seconds.
double cpuSeconds(pid_t pid)
{
    double total = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return -1;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        unsigned long long ns = 0;
        if (in >> ns)
            total += static_cast<double>(ns) / 1e9;
    }
    ::closedir(d);
    return total;
}

// The processes this one started (melvok, the echo peer, the bus daemons).
std::vector<pid_t> children()
{
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr)
        return out;
    while (dirent* e = ::readdir(d)) {
        const pid_t pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        if (pid <= 0)
            continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(in, line))
            continue;
        // pid (comm) state ppid ...: comm may hold spaces, so after the last ')'.
        const size_t close = line.rfind(')');
        char state = 0;
        long ppid = 0;
        if (close != std::string::npos && std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 &&
            ppid == ::getpid())
            out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

// The threads of a process.
std::vector<pid_t> threadsOf(pid_t pid)
{
    std::vector<pid_t> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return out;
    while (dirent* e = ::readdir(d)) {
        const pid_t tid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        if (tid > 0)
            out.push_back(tid);
    }
    ::closedir(d);
    return out;
}

// The cores this process may use.
std::vector<int> allowedCores()
{
    std::vector<int> out;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set))
                out.push_back(c);
    return out;
}

// While it lives, every thread of the run is on the core of its part: this
// process's requesting thread (the calling one), its other threads (the bus
// servers), the link's peers (melvok and the echo peer) and the bus daemons
// (the other children); then back on the cores they had. Threads made
// meanwhile keep the cores of the thread that made them.
class Placement {
public:
    struct Cores {
        int requests, servers, linkPeers, buses;
    };
    Placement(const Cores& cores, const std::vector<pid_t>& linkPeers)
    {
        const pid_t self = ::getpid();
        for (pid_t tid : threadsOf(self))
            pin(tid, tid == self ? cores.requests : cores.servers);
        for (pid_t child : children()) {
            const bool peer = std::find(linkPeers.begin(), linkPeers.end(), child) != linkPeers.end();
            for (pid_t tid : threadsOf(child))
                pin(tid, peer ? cores.linkPeers : cores.buses);
        }
    }
    ~Placement()
    {
        for (const auto& [tid, cores] : before)
            ::sched_setaffinity(tid, sizeof cores, &cores);
    }
    Placement(const Placement&) = delete;
    Placement& operator=(const Placement&) = delete;
    bool ok = true;

private:
    void pin(pid_t tid, int core)
    {
        cpu_set_t was;
        CPU_ZERO(&was);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core, &one);
        if (::sched_getaffinity(tid, sizeof was, &was) != 0 || ::sched_setaffinity(tid, sizeof one, &one) != 0) {
            ok = false;
            return;
        }
        before.emplace_back(tid, was);
    }
    std::vector<std::pair<pid_t, cpu_set_t>> before;
};

// The floor of a result: what its row is judged against (0: none).
double floorOf(const Result& r, const std::vector<Result>& results)
{
    return r.floor < results.size() ? results[r.floor].f.p50 : 0;
}

double p50Of(const std::vector<Result>& results, const std::string& name)
{
    for (const Result& r : results)
        if (r.name == name)
            return r.f.p50;
    return 0;
}

constexpr const char* kRing = "ring floor: link echo";
constexpr const char* kBus = "bus floor: minimal sd-bus server";

// A figure's parts measured apart: the ring floor and its bus calls, each
// at the bus floor.
double partsOf(const Result& r, const std::vector<Result>& results)
{
    return p50Of(results, kRing) + r.busCalls * p50Of(results, kBus);
}

// Each judged row's p50 against its floor, and against its parts.
void printPhase(const char* phase, const std::vector<Result>& results)
{
    std::printf("%-7s %-52s %7s %8s %8s %9s %17s %17s\n", phase, "row", "req/s", "p50 us", "p99 us", "max us",
                "p50/floor", "p50/parts");
    for (const Result& r : results) {
        std::printf("%-7s %-52s %7.0f %8.1f %8.1f %9.1f", phase, r.name.c_str(), r.perSecond, r.f.p50, r.f.p99,
                    r.f.max);
        const double floor = floorOf(r, results);
        if (floor > 0 && r.busCalls > 0) {
            const double parts = partsOf(r, results);
            std::printf(" %6.2fx of %6.1f %6.2fx of %6.1f\n", r.f.p50 / floor, floor,
                        parts > 0 ? r.f.p50 / parts : 0, parts);
        } else if (floor > 0) {
            std::printf(" %6.2fx of %6.1f\n", r.f.p50 / floor, floor);
        } else {
            std::printf("\n");
        }
    }
    // A floor is what its figure is built on: one above it is a fault of the measurement.
    for (const Result& r : results) {
        const double floor = floorOf(r, results);
        if (floor > r.f.p50)
            std::printf("%-7s warning: the floor of \"%s\" (%.1f us) is above its p50 (%.1f us): the floors do not "
                        "hold in this phase\n",
                        phase, r.name.c_str(), floor, r.f.p50);
    }
}

// The judged rows' p50 beside their floors, as printPhase shows them
// (shorter names: the table says which benchmark they are of).
void summarize(bench::Summary& summary, const std::string& phase, const std::vector<Result>& results, bool withGoal)
{
    for (const Result& r : results) {
        if (r.floor >= results.size())
            continue;
        const double goal = withGoal && r.name == kOneCall ? kOneCallGoal : 0;
        const std::string name = r.name.compare(0, 7, "melvok ") == 0 ? r.name.substr(7) : r.name;
        const std::string& floor = results[r.floor].name;
        const std::string floorName = floor.substr(0, floor.find(':'));
        summary.figure(name + " p50, " + phase, r.f.p50, "us", floorName, floorOf(r, results), goal);
    }
}

} // namespace

int main(int argc, char** argv)
{
    bench::Summary summary(argc, argv);
    long requests = 10000;
    int loaders = bench::onlineCpus();
    int idleSeconds = 5;
    int c;
    while ((c = getopt(argc, argv, "n:l:i:h")) != -1) {
        if (c == 'n')
            requests = std::strtol(optarg, nullptr, 10);
        else if (c == 'l')
            loaders = static_cast<int>(std::strtol(optarg, nullptr, 10));
        else if (c == 'i')
            idleSeconds = static_cast<int>(std::strtol(optarg, nullptr, 10));
        else {
            std::cerr << "Usage: melvok_roundtrip [-n requests per row] [-l load processes] [-i idle seconds] "
                         "[--summary FILE]\n";
            return 2;
        }
    }
    if (requests < 1 || loaders < 0 || loaders > 1024 || idleSeconds < 1 || idleSeconds > 600) {
        std::cerr << "melvok_roundtrip: need at least 1 request, 0 to 1024 load processes and 1 to 600 idle "
                     "seconds\n";
        return 2;
    }
    const std::string melvokPath = tvx::test::buildDir() + "/link/melvok";
    if (::access(melvokPath.c_str(), X_OK) != 0) {
        std::cerr << "melvok_roundtrip: " << melvokPath << " is not built\n";
        return 1;
    }

    try {
        tvx::test::PrivateBuses buses;
        if (!buses.ok()) {
            std::cerr << "melvok_roundtrip: cannot start private buses\n";
            return 1;
        }
        // The echo peer and melvok each get memories of their own names;
        // both are made before any thread starts, the peer after the buses
        // (it calls the minimal server on the system bus for the chains).
        const std::string base = "bench" + std::to_string(::getpid());
        ::setenv("VYX_NAME_PREFIX", (base + "e_").c_str(), 1);
        bench::EchoPeer echo([peerBus = static_cast<sd_bus*>(nullptr)]() mutable {
            if (peerBus == nullptr && sd_bus_open_system(&peerBus) < 0) {
                peerBus = nullptr;
                return false;
            }
            return bench::callGetParamInt(peerBus, bench::MinimalServer::kName, bench::MinimalServer::kPath,
                                          bench::MinimalServer::kInterface, kBrightnessId, kBrightness);
        });
        if (!echo.waitForPeer()) {
            std::cerr << "melvok_roundtrip: the echo peer did not come up\n";
            return 1;
        }
        ::setenv("VYX_NAME_PREFIX", (base + "m_").c_str(), 1);
        rtsim::Runtime rt;

        std::vector<bench::TavrixServer::Value> values = {{"CurrentDispBrightness", kBrightnessId, "70"},
                                                          {"CPUUsage", 160, "12"},
                                                          {"NoCPUCores", 161, std::to_string(kCores)}};
        for (int i = 0; i < kCores; ++i)
            values.push_back({"CPUCoreUsage" + std::to_string(i), 162u + i, std::to_string(10 + i)});
        bench::TavrixServer tavrix(values);
        sd_bus* client = nullptr;
        if (sd_bus_open_system(&client) < 0) {
            std::cerr << "melvok_roundtrip: no client connection\n";
            return 1;
        }
        bench::MinimalServer minimal({{kBrightnessId, kBrightness}});
        if (!tavrix.start() || !minimal.start(client)) {
            std::cerr << "melvok_roundtrip: the bus servers did not come up\n";
            return 1;
        }

        tvx::test::Process melvok;
        // The rate on the command line: nothing asked of the daemon for the link.
        if (!melvok.start({melvokPath, "-b", "115200"}) || !rt.waitForPeer(std::chrono::seconds(20)) ||
            !rt.request(rtsim::req::regRead(0), std::chrono::milliseconds(5000))) {
            std::cerr << "melvok_roundtrip: melvok did not come up\n" << melvok.out() << melvok.err();
            return 1;
        }

        Bytes cpuReply{0x00};
        for (int i = 0; i < kCores; ++i)
            cpuReply.push_back(static_cast<uint8_t>(10 + i));
        cpuReply.push_back(12);
        auto melvokRounds = [&rt](Bytes request, Bytes expected) {
            return [&rt, request, expected](long n, std::vector<double>& us) {
                for (long i = 0; i < n; ++i) {
                    auto t0 = bench::Clock::now();
                    auto r = rt.request(request, std::chrono::milliseconds(5000), 2);
                    double t = bench::microsSince(t0);
                    if (!r || *r != expected)
                        return false;
                    us.push_back(t);
                }
                return true;
            };
        };
        auto chainRounds = [&echo](int calls) {
            return [&echo, calls](long n, std::vector<double>& us) { return echo.chainRounds(calls, n, us); };
        };
        auto getParamIntRounds = [client](const char* name, const char* path, const char* interface) {
            return [=](long n, std::vector<double>& us) {
                return bench::getParamIntRounds(client, name, path, interface, kBrightnessId, kBrightness, n, us);
            };
        };
        constexpr int kManyCalls = 2 * kCores + 1;
        const std::string manyCalls = std::to_string(kManyCalls) + " bus calls";
        std::vector<unsigned char> echoPayload{0x00, 0x09}; // a register read's size
        enum : size_t { kPingPong, kEcho, kChainOne, kChainMany, kMinimal, kRead0, kRead9, kRead5, kDirect };
        std::vector<Row> rows = {
            {"ring floor: futex ping-pong", [&](long n, std::vector<double>& us) { return echo.pingPongRounds(n, us); }},
            {kRing, [&](long n, std::vector<double>& us) { return echo.echoRounds(echoPayload, n, us); }},
            {"ring + 1 bus call: echo peer calling the minimal server", chainRounds(1)},
            {"ring + " + manyCalls + ": echo peer calling the minimal server", chainRounds(kManyCalls)},
            {kBus, getParamIntRounds(bench::MinimalServer::kName, bench::MinimalServer::kPath,
                                     bench::MinimalServer::kInterface)},
            {"melvok read 0 (no bus call)", melvokRounds(rtsim::req::regRead(0), {0x00, 0x00}), kEcho},
            {kOneCall, melvokRounds(rtsim::req::regRead(9), {0x00, kBrightness}), kChainOne, 1},
            {"melvok read 5 (" + manyCalls + ")", melvokRounds(rtsim::req::regRead(5), cpuReply), kChainMany,
             kManyCalls},
            {"tavrix bus server",
             getParamIntRounds("com.kestrova.tavrix", "/com/kestrova/tavrix", "com.kestrova.tavrix"), kMinimal},
        };
        // Each figure beside its floor; the ping-pong alone.
        const std::vector<std::vector<size_t>> groups = {
            {kPingPong}, {kEcho, kRead0}, {kChainOne, kRead9}, {kChainMany, kRead5}, {kMinimal, kDirect}};

        const std::vector<int> cores = allowedCores();
        if (cores.empty()) {
            std::cerr << "melvok_roundtrip: no core to run on\n";
            return 1;
        }
        auto core = [&cores](size_t i) { return cores[i % cores.size()]; };
        const std::vector<pid_t> linkPeers = {melvok.pid(), echo.peerPid()};
        bool ok = true;
        std::vector<Result> idle;
        const Placement::Cores idleCores{core(0), core(3), core(1), core(2)};
        {
            Placement placed(idleCores, linkPeers);
            if (!placed.ok) {
                std::cerr << "melvok_roundtrip: cannot place the run's threads on their cores\n";
                return 1;
            }
            idle = measurePhase(rows, groups, requests, ok);
        }
        std::vector<Result> loaded;
        if (ok && loaders > 0) {
            bench::CpuLoad load(loaders);
            loaded = measurePhase(rows, groups, requests, ok);
        }
        std::vector<Result> oneCore;
        if (ok) {
            Placement placed({core(0), core(0), core(0), core(0)}, linkPeers);
            if (!placed.ok) {
                std::cerr << "melvok_roundtrip: cannot put the run on one core\n";
                return 1;
            }
            oneCore = measurePhase(rows, groups, requests, ok);
        }
        if (!ok) {
            std::cerr << "melvok_roundtrip: a request went unanswered or got a wrong reply\n"
                      << melvok.err();
            return 1;
        }

        // Idle: no requests for a while.
        const double cpu0 = cpuSeconds(melvok.pid());
        const auto t0 = bench::Clock::now();
        ::sleep(static_cast<unsigned>(idleSeconds));
        const double idleCpu = cpuSeconds(melvok.pid()) - cpu0;
        const double idleWall = bench::microsSince(t0) / 1e6;

        std::printf("melvok round trips: %ld requests per row and phase, each figure interleaved with its floor "
                    "request by request; load %d spinning processes on %d cores; retransmits %u, resets %u\n",
                    requests, loaders, bench::onlineCpus(), rt.stats().retransmits + echo.runtime().stats().retransmits,
                    rt.stats().resets + echo.runtime().stats().resets);
        std::printf("floor of a row: read 0: the link echo; read 9 and read 5: the link echo whose peer makes as "
                    "many calls of the minimal server before it answers; the daemon's server: the minimal server. "
                    "parts: link echo + the row's bus calls x bus floor, measured apart\n");
        std::printf("idle: requests on core %d, melvok and the echo peer on core %d, the bus daemons on core %d, "
                    "the bus servers on core %d\n",
                    idleCores.requests, idleCores.linkPeers, idleCores.buses, idleCores.servers);
        printPhase("idle", idle);
        summarize(summary, "idle", idle, true);
        if (!loaded.empty()) {
            printPhase("loaded", loaded);
            summarize(summary, "every core busy", loaded, true);
        }
        std::printf("one core: every process and thread of the run on core %d (idle otherwise)\n", core(0));
        printPhase("1 core", oneCore);
        summarize(summary, "one core", oneCore, false);
        auto judge = [&](const char* phase, const std::vector<Result>& results) {
            const Result& r = results[kRead9];
            const double ratio = floorOf(r, results) > 0 ? r.f.p50 / floorOf(r, results) : 0;
            std::printf("goal: read 9 p50 within %.1fx of ring + 1 bus call (%s): %.2fx, %s\n", kOneCallGoal, phase,
                        ratio, ratio <= kOneCallGoal ? "met" : "not met");
        };
        judge("idle", idle);
        if (!loaded.empty())
            judge("every core busy", loaded);
        const double idleShare = idleWall > 0 ? 100.0 * idleCpu / idleWall : 0;
        std::printf("idle melvok CPU over %.1f s without requests: %.3f ms (%.4f %% of one core)\n", idleWall,
                    idleCpu * 1e3, idleShare);
        summary.figure("melvok CPU without requests", idleShare, "% CPU");

        melvok.signal(SIGTERM);
        if (melvok.wait(std::chrono::seconds(30)) != 0)
            std::cerr << "melvok_roundtrip: melvok did not stop cleanly\n" << melvok.err();
        sd_bus_flush_close_unref(client);
    } catch (const std::exception& e) {
        std::cerr << "melvok_roundtrip: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
