// Requests of the simulated runtime through the link daemon melvok to the
// daemon's bus server and back, against the floors they are built on,
// measured in the same run:
//   ring floor    the link round trip over the rings with a peer that echoes
//                 through the same data link (and, below it, the futex
//                 ping-pong between the same two processes)
//   bus floor     GetParamInt to a minimal sd-bus server on the same bus
// Rows: register read 0 (no bus call), read 9 (one call), read 5 (two calls
// per core and one more: 17 with 8 cores); the daemon's bus server answered
// directly for comparison. Each row is judged against the ring floor plus
// its number of bus floors. Figures and floors are measured interleaved,
// request by request: each request through melvok beside one of the link
// echo, the daemon's server beside the minimal one (A, B, B, A...), the
// pairs in an order shuffled every round, so that a floor and its figure
// meet the same moment of the load, the same placement on the cores and
// the same warmth. The same warmth also asks for the same number of calls:
// melvok's read 9 and read 5 call the daemon's server 18 times a round, so
// beside each of them the minimal server gets as many calls, and both
// servers answer 19 calls a round, in the same places of it. The calls
// beside read 5 follow each other back to back, as read 5's do: they are
// the bus floor of a row of many calls (a call in a burst finds the bus and
// the server warmer than one alone).
// (Rows taken in turns of many requests met different moments and
// placements; an echo peer woken once for melvok's three requests, and a
// minimal server called once for the daemon's nineteen, found colder caches
// and cores: floors came out slower than their figures.) A floor above its
// figure is reported as a fault of the run. The whole is measured
// idle and with one spinning process per core (a bounded load made here,
// killed at the end of the phase), and the goal is judged in both. Idle,
// each hand-over between processes costs far more when it goes to another core
// (an idle core must be woken) than on the same one, and the scheduler's
// choice of cores differs from row to row and run to run; so the rows are
// measured once more with every process and thread of the run (this one,
// melvok, the echo peer, the bus daemons) on one core, where each row costs
// its work alone. Last, the CPU time melvok uses over 5 s without requests.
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
constexpr double kOneCallGoal = 1.5; // idle, p50, against ring floor + bus floor
constexpr int kWarmth = -3;          // a row only there to keep a floor's party as busy as its figure's

// One row of the table: a block of rounds appends each round's time.
struct Row {
    using Rounds = std::function<bool(long, std::vector<double>&)>;
    Row(std::string name, Rounds rounds, int busCalls) : name(std::move(name)), rounds(std::move(rounds)), busCalls(busCalls) {}
    std::string name;
    Rounds rounds;
    int busCalls; // -1: a floor, not judged; -2: judged against the bus floor alone; kWarmth: not counted
    std::vector<double> us;
    double seconds = 0;
};

struct Result {
    std::string name;
    Figures f;
    double perSecond = 0;
    int busCalls = -1;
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
        r.us.reserve(static_cast<size_t>(requests) * groups.size());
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
                std::vector<double>& into = counted && r.busCalls != kWarmth ? r.us : warmUp;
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
        if (r.busCalls != kWarmth)
            out.push_back({r.name, bench::figures(r.us), r.seconds > 0 ? r.us.size() / r.seconds : 0, r.busCalls});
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

// Sets the cores of every thread of pid: false when one could not be set.
bool setCores(pid_t pid, const cpu_set_t& cores)
{
    bool ok = true;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr)
        return false;
    while (dirent* e = ::readdir(d)) {
        const pid_t tid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
        if (tid > 0 && ::sched_setaffinity(tid, sizeof cores, &cores) != 0)
            ok = false;
    }
    ::closedir(d);
    return ok;
}

// While it lives, every process and thread of the run is on one core (the
// first one this process may use); then back on the cores they had.
class OneCore {
public:
    OneCore()
    {
        CPU_ZERO(&before);
        if (::sched_getaffinity(0, sizeof before, &before) != 0)
            return;
        int first = 0;
        while (first < CPU_SETSIZE && !CPU_ISSET(first, &before))
            ++first;
        if (first == CPU_SETSIZE)
            return;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        core = first;
        pids = children();
        pids.push_back(::getpid());
        for (pid_t p : pids)
            ok = setCores(p, one) && ok;
    }
    ~OneCore()
    {
        for (pid_t p : pids)
            setCores(p, before);
    }
    OneCore(const OneCore&) = delete;
    OneCore& operator=(const OneCore&) = delete;
    int core = -1;
    bool ok = true;

private:
    cpu_set_t before;
    std::vector<pid_t> pids;
};

// The bus floors of a phase: a single call of the minimal server, and one
// call of a burst of calls made back to back (as read 5 makes its calls).
struct BusFloors {
    double single = 0;
    double burst = 0;
};

// A judged row's floor: the ring floor plus its bus calls, each at the bus
// floor measured the way the row makes them (one call alone, or back to
// back in a burst).
double floorOf(const Result& r, double ringFloor, const BusFloors& bus)
{
    return ringFloor + r.busCalls * (r.busCalls > 1 ? bus.burst : bus.single);
}

// Each judged row's p50 against its floor; and, for comparison, against the
// ring floor plus its bus calls times the daemon's own server answered
// directly.
void printPhase(const char* phase, const std::vector<Result>& results, double ringFloor, const BusFloors& bus,
                double daemonDirect)
{
    const double busFloor = bus.single;
    std::printf("%-7s %-32s %9s %9s %9s %9s %18s %18s\n", phase, "row", "req/s", "p50 us", "p99 us", "max us",
                "p50/floor", "p50/(via daemon)");
    for (const Result& r : results) {
        std::printf("%-7s %-32s %9.0f %9.1f %9.1f %9.1f", phase, r.name.c_str(), r.perSecond, r.f.p50, r.f.p99,
                    r.f.max);
        if (r.busCalls >= 0) {
            const double floor = floorOf(r, ringFloor, bus);
            const double viaDaemon = ringFloor + r.busCalls * daemonDirect;
            std::printf(" %6.2fx of %7.1f %6.2fx of %7.1f\n", floor > 0 ? r.f.p50 / floor : 0, floor,
                        viaDaemon > 0 ? r.f.p50 / viaDaemon : 0, viaDaemon);
        } else if (r.busCalls == -2) {
            std::printf(" %6.2fx of %7.1f\n", busFloor > 0 ? r.f.p50 / busFloor : 0, busFloor);
        } else {
            std::printf("\n");
        }
    }
    // A floor is what its figure is built on: one above it is a fault of the measurement.
    for (const Result& r : results) {
        double floor = -1;
        if (r.busCalls >= 0)
            floor = floorOf(r, ringFloor, bus);
        else if (r.busCalls == -2)
            floor = busFloor;
        if (floor > r.f.p50)
            std::printf("%-7s warning: the floor of \"%s\" (%.1f us) is above its p50 (%.1f us): the floors do not "
                        "hold in this phase\n",
                        phase, r.name.c_str(), floor, r.f.p50);
    }
}

// The judged rows' p50 beside their floors, as printPhase shows them
// (shorter names: the table says which benchmark they are of).
void summarize(bench::Summary& summary, const std::string& phase, const std::vector<Result>& results,
               double ringFloor, const BusFloors& bus, bool withGoal)
{
    for (const Result& r : results) {
        if (r.busCalls >= 0) {
            const std::string floorName = r.busCalls == 0
                                              ? std::string("ring floor (link echo)")
                                              : "ring + " + std::to_string(r.busCalls) +
                                                    (r.busCalls > 1 ? " x bus floor in a burst" : " x bus floor");
            const double goal = withGoal && r.name == kOneCall ? kOneCallGoal : 0;
            const std::string name = r.name.compare(0, 7, "melvok ") == 0 ? r.name.substr(7) : r.name;
            summary.figure(name + " p50, " + phase, r.f.p50, "us", floorName, floorOf(r, ringFloor, bus), goal);
        } else if (r.busCalls == -2) {
            summary.figure("tavrix bus server p50, " + phase, r.f.p50, "us", "minimal sd-bus server", bus.single);
        }
    }
}

double p50Of(const std::vector<Result>& results, const std::string& name)
{
    for (const Result& r : results)
        if (r.name == name)
            return r.f.p50;
    return 0;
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
        // The echo peer and melvok each get memories of their own names;
        // both are made before any thread starts.
        const std::string base = "bench" + std::to_string(::getpid());
        ::setenv("VYX_NAME_PREFIX", (base + "e_").c_str(), 1);
        bench::EchoPeer echo;
        if (!echo.waitForPeer()) {
            std::cerr << "melvok_roundtrip: the echo peer did not come up\n";
            return 1;
        }
        ::setenv("VYX_NAME_PREFIX", (base + "m_").c_str(), 1);
        rtsim::Runtime rt;

        tvx::test::PrivateBuses buses;
        if (!buses.ok()) {
            std::cerr << "melvok_roundtrip: cannot start private buses\n";
            return 1;
        }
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
        auto minimalRounds = [&](long calls) {
            return [&, calls](long n, std::vector<double>& us) {
                return bench::getParamIntRounds(client, bench::MinimalServer::kName, bench::MinimalServer::kPath,
                                                bench::MinimalServer::kInterface, kBrightnessId, kBrightness,
                                                n * calls, us);
            };
        };
        std::vector<unsigned char> echoPayload{0x00, 0x09}; // a register read's size
        std::vector<Row> rows = {
            {"ring floor: futex ping-pong", [&](long n, std::vector<double>& us) { return echo.pingPongRounds(n, us); },
             -1},
            {"ring floor: link echo", [&](long n, std::vector<double>& us) { return echo.echoRounds(echoPayload, n, us); },
             -1},
            {"bus floor: minimal sd-bus server", minimalRounds(1), -1},
            {"tavrix bus server, direct",
             [&](long n, std::vector<double>& us) {
                 return bench::getParamIntRounds(client, "com.kestrova.tavrix", "/com/kestrova/tavrix",
                                                 "com.kestrova.tavrix", kBrightnessId, kBrightness, n, us);
             },
             -2},
            {"melvok read 0 (no bus call)", melvokRounds(rtsim::req::regRead(0), {0x00, 0x00}), 0},
            {kOneCall, melvokRounds(rtsim::req::regRead(9), {0x00, kBrightness}), 1},
            {"melvok read 5 (" + std::to_string(2 * kCores + 1) + " bus calls)",
             melvokRounds(rtsim::req::regRead(5), cpuReply), 2 * kCores + 1},
            // As many calls of the minimal server as read 9 and read 5 make of the
            // daemon's; those beside read 5 are also its bus floor.
            {"minimal server beside read 9", minimalRounds(1), kWarmth},
            {"minimal server beside read 5", minimalRounds(2 * kCores + 1), -1},
        };

        // Each figure beside its floor: the link echo before or after each
        // request through melvok (so the echo peer is woken as often as melvok
        // and meets the same warmth of caches and cores), the minimal server
        // beside the daemon's, and as many calls of the minimal server beside
        // read 9 and read 5 as they make of the daemon's (so both servers are
        // called as often, in the same places of a round).
        const std::vector<std::vector<size_t>> groups = {{0}, {1, 4}, {1, 5, 7}, {1, 6, 8}, {2, 3}};
        bool ok = true;
        std::vector<Result> idle = measurePhase(rows, groups, requests, ok);
        std::vector<Result> loaded;
        if (ok && loaders > 0) {
            bench::CpuLoad load(loaders);
            loaded = measurePhase(rows, groups, requests, ok);
        }
        std::vector<Result> oneCore;
        int oneCoreAt = -1;
        if (ok) {
            OneCore pinned;
            if (pinned.ok && pinned.core >= 0) {
                oneCoreAt = pinned.core;
                oneCore = measurePhase(rows, groups, requests, ok);
            } else {
                std::cerr << "melvok_roundtrip: cannot put the run on one core; that phase is left out\n";
            }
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

        std::printf("melvok round trips: %ld requests per row and phase, the rows interleaved request by request; "
                    "load %d spinning processes on %d cores; retransmits %u, resets %u\n",
                    requests, loaders, bench::onlineCpus(), rt.stats().retransmits + echo.runtime().stats().retransmits,
                    rt.stats().resets + echo.runtime().stats().resets);
        std::printf("floor of a row: ring floor (link echo) + its bus calls x bus floor (minimal server: one call "
                    "alone, or, for read 5, one call of as many made back to back); via daemon: ring floor + its bus "
                    "calls x the daemon's server answered directly\n");
        std::printf("the minimal server is also called, not counted, beside read 9 and read 5 as often as they call the "
                    "daemon's server: both servers answer %d calls a round\n",
                    1 + 1 + (2 * kCores + 1));
        const char* ring = "ring floor: link echo";
        const char* bus = "bus floor: minimal sd-bus server";
        const char* direct = "tavrix bus server, direct";
        auto busFloors = [&](const std::vector<Result>& results) {
            return BusFloors{p50Of(results, bus), p50Of(results, "minimal server beside read 5")};
        };
        printPhase("idle", idle, p50Of(idle, ring), busFloors(idle), p50Of(idle, direct));
        summarize(summary, "idle", idle, p50Of(idle, ring), busFloors(idle), true);
        if (!loaded.empty()) {
            printPhase("loaded", loaded, p50Of(loaded, ring), busFloors(loaded), p50Of(loaded, direct));
            summarize(summary, "every core busy", loaded, p50Of(loaded, ring), busFloors(loaded), true);
        }
        if (!oneCore.empty()) {
            std::printf("one core: every process and thread of the run on core %d (idle otherwise)\n", oneCoreAt);
            printPhase("1 core", oneCore, p50Of(oneCore, ring), busFloors(oneCore), p50Of(oneCore, direct));
            summarize(summary, "one core", oneCore, p50Of(oneCore, ring), busFloors(oneCore), false);
        }
        auto judge = [&](const char* phase, const std::vector<Result>& results) {
            const double goal = p50Of(results, kOneCall) / (p50Of(results, ring) + p50Of(results, bus));
            std::printf("goal: read 9 p50 within %.1fx of ring floor + bus floor (%s): %.2fx, %s\n", kOneCallGoal,
                        phase, goal, goal <= kOneCallGoal ? "met" : "not met");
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
