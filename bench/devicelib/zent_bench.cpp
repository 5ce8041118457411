// Register reads through the exported interface of libzent-sim.so against
// the simulated controller, and in the same run the simulated port called
// directly (the floor): reads per second, p50 and p99 latency and their
// ratio, idle and with every core busy. Then the ioctls one register write
// through the interface (always arbitrated) costs on a hypervisor system,
// with the real-time side idle and active, against a system without
// hypervisor, where arbitration costs nothing (the floor).
//
//   zent_bench [-n reads] [-w writes] [-l path of libzent-sim.so] [--summary FILE]
#include "BenchStats.h"
#include "BenchSummary.h"
#include "Controller.h"
#include "Ioctl.h"
#include "RealTimePeer.h"
#include "SimPort.h"

#include <dlfcn.h>
#include <getopt.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using bench::Clock;
using namespace std::chrono_literals;

// A value left at its defaults means failure: measure() returns it when a counted read fails, and
// main tests perSecond for 0 before it prints a ratio.
struct Figures {
    double perSecond = 0;
    double p50 = 0; // microseconds
    double p99 = 0;
};

// Makes three passes over the call: n/10 untimed ones, n timed as one block for the rate, and n
// timed singly for the percentiles. The passes are separate so that the two clock readings around
// a single call don't lower the rate. For n = 200000 that is 20000 + 200000 + 200000 = 420000
// calls. A false result in the block pass ends the measurement with all figures zero.
Figures measure(long n, const std::function<bool()>& call)
{
    for (long i = 0; i < n / 10; ++i) // warm-up
        call();
    Figures f;
    auto begin = Clock::now();
    for (long i = 0; i < n; ++i)
        if (!call())
            return {};
    // microsSince gives microseconds, hence the division by 1e6: 200000 calls in 100000 us are 0.1
    // s, or 2000000 per second.
    f.perSecond = static_cast<double>(n) / (bench::microsSince(begin) / 1e6);
    std::vector<double> us;
    // Room for all samples is taken up front, so the vector doesn't reallocate between the timed
    // calls.
    us.reserve(static_cast<size_t>(n));
    for (long i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        call();
        us.push_back(bench::microsSince(t0));
    }
    const bench::Figures latency = bench::figures(std::move(us));
    f.p50 = latency.p50;
    f.p99 = latency.p99;
    return f;
}

void report(const char* what, const Figures& lib, const Figures& port)
{
    std::printf("%s\n", what);
    std::printf("  ZentXReadVloxRegister  %10.0f reads/s  p50 %6.2f us  p99 %6.2f us\n", lib.perSecond, lib.p50,
                lib.p99);
    std::printf("  simulated port (floor) %10.0f reads/s  p50 %6.2f us  p99 %6.2f us\n", port.perSecond, port.p50,
                port.p99);
    // The rates are divided the other way round from the latencies, because time per read is the
    // inverse of the rate: a port at 2000000 reads/s and a library at 1000000 give 2.00. Above 1
    // thus means a slower library in all three ratios.
    std::printf("  ratio library/port: time per read %.2f, p50 %.2f, p99 %.2f\n", port.perSecond / lib.perSecond,
                lib.p50 / port.p50, lib.p99 / port.p99);
}

void summarize(bench::Summary& summary, const std::string& phase, const Figures& lib, const Figures& port)
{
    const char* floor = "simulated port";
    summary.figure("register read p50, " + phase, lib.p50, "us", floor, port.p50);
    summary.figure("register read p99, " + phase, lib.p99, "us", floor, port.p99);
    // The rate is turned into microseconds per read, so that lower is better here as for the two
    // latencies: 500000 reads/s become 2 us. A rate of 0 gives -1 instead of a division by zero.
    summary.figure("time per register read, " + phase, lib.perSecond > 0 ? 1e6 / lib.perSecond : -1, "us", floor,
                   port.perSecond > 0 ? 1e6 / port.perSecond : -1);
}

// The entry points are looked up at run time, which lets -l choose the library. open stores the
// connection that the other calls take as their first argument; open, readRegister and
// writeRegister report success as 1, not 0.
struct Library {
    void* handle = nullptr;
    int (*open)(void**) = nullptr;
    int (*close)(void*) = nullptr;
    int (*readRegister)(void*, uint32_t, void*, uint32_t) = nullptr;
    int (*writeRegister)(void*, uint32_t, const void*, uint32_t) = nullptr;
    uint32_t (*lastError)(void*) = nullptr;

    bool load(const std::string& path)
    {
        // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the
        // load and symbol binding doesn't fall into the first timed call.
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            std::fprintf(stderr, "zent_bench: %s\n", ::dlerror());
            return false;
        }
        // Each cast takes its type from the member, so the declarations above are the only place
        // where a signature is stated. Nothing checks them against the library; a change there has
        // to be repeated here by hand.
        open = reinterpret_cast<decltype(open)>(::dlsym(handle, "ZentXOpen"));
        close = reinterpret_cast<decltype(close)>(::dlsym(handle, "ZentXClose"));
        readRegister = reinterpret_cast<decltype(readRegister)>(::dlsym(handle, "ZentXReadVloxRegister"));
        writeRegister = reinterpret_cast<decltype(writeRegister)>(::dlsym(handle, "ZentXWriteVloxRegister"));
        lastError = reinterpret_cast<decltype(lastError)>(::dlsym(handle, "ZentXGetLastError"));
        return open && close && readRegister && writeRegister && lastError;
    }
};

// A phase that succeeds fills the two averages. One that fails leaves them at -1 and 0 and fills
// the fields from failed onwards; writes is set in both cases.
struct WriteFigures {
    long writes = 0;
    double ioctlsPerWrite = -1;
    double usPerWrite = 0;
    // The write that failed, when one did.
    bool failed = false;
    int error = 0;          // errno of the failed call
    uint32_t lastError = 0; // the connection's last error after it
    double failedAfterMs = 0; // from the phase's start to the call
    double failedTookMs = 0;  // the call itself
    uint64_t refusedDuring = 0; // claims the controller refused during the call
};

// Register writes through the interface (arbitrated) for at least `writes`
// writes and `atLeast` time; the controller's ioctls per write.
WriteFigures arbitratedWrites(Library& lib, void* h, zent::sim::Controller& sim, long writes,
                              Clock::duration atLeast)
{
    WriteFigures f;
    // Only the difference to this reading is used, so the ioctls of opening the connection and of
    // earlier phases don't count.
    uint64_t before = sim.ioctlCount();
    auto begin = Clock::now();
    uint32_t v = 0;
    // The loop goes on while either minimum is unmet. With atLeast = 0s the number of writes alone
    // decides; with 1s it continues past that number until the second is over.
    while (f.writes < writes || Clock::now() - begin < atLeast) {
        // Counted before the call, so after a failure f.writes is the failing write's number from
        // 1, while the value written counts from 0: the third write sends 2 and is reported as
        // write 3.
        v = static_cast<uint32_t>(f.writes++);
        const uint64_t refused = sim.arbitration().refused;
        const auto t0 = Clock::now();
        if (lib.writeRegister(h, 0x30, &v, 4) != 1) {
            // errno is saved first, before the clock, lastError or the controller query can
            // overwrite it.
            f.error = errno;
            f.failedTookMs = bench::microsSince(t0) / 1e3;
            f.failedAfterMs = std::chrono::duration<double, std::milli>(t0 - begin).count();
            f.lastError = lib.lastError(h);
            f.refusedDuring = sim.arbitration().refused - refused;
            f.failed = true;
            return f;
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    // main insists on at least 10 writes, so the divisor isn't zero. 6000 ioctls for 2000 writes
    // give 3.00.
    f.ioctlsPerWrite = static_cast<double>(sim.ioctlCount() - before) / static_cast<double>(f.writes);
    f.usPerWrite = seconds * 1e6 / static_cast<double>(f.writes);
    return f;
}

// Says which write of the phase failed and how; true when one did.
bool reportFailure(const char* phase, const WriteFigures& f)
{
    if (!f.failed)
        return false;
    std::fprintf(stderr,
                 "zent_bench: %s: ZentXWriteVloxRegister of register 0x30 failed, write %ld of the phase, %.1f ms"
                 " after its start: errno %d (%s), last error %u; the call took %.1f ms, the controller refused"
                 " %llu claims during it\n",
                 phase, f.writes, f.failedAfterMs, f.error, std::strerror(f.error), f.lastError, f.failedTookMs,
                 static_cast<unsigned long long>(f.refusedDuring));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Gets the arguments before getopt runs, whose option string has no --summary.
    bench::Summary summary(argc, argv);
    long reads = 200000;
    long writes = 2000;
    std::string path = ZENT_SIM_LIBRARY;
    int c;
    while ((c = getopt(argc, argv, "n:w:l:h")) != -1) {
        if (c == 'n')
            reads = std::strtol(optarg, nullptr, 10);
        else if (c == 'w')
            writes = std::strtol(optarg, nullptr, 10);
        else if (c == 'l')
            path = optarg;
        else {
            std::fprintf(stderr,
                         "usage: zent_bench [-n reads] [-w writes] [-l path of libzent-sim.so] [--summary FILE]\n");
            return 2;
        }
    }
    // Text that isn't a number becomes 0 in strtol and is turned away here too. The smallest
    // allowed run still leaves the busy phase 100 / 4 = 25 reads, with 2 for warm-up.
    if (reads < 100 || writes < 10) {
        std::fprintf(stderr, "zent_bench: need at least 100 reads and 10 writes\n");
        return 2;
    }
    // As root, a private /dev/shm keeps the library's named semaphores and the
    // models off the machine's.
    if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") == 0)
        std::printf("private /dev/shm\n");

    // The process id keeps simultaneous runs from using the same controller name.
    const std::string name = "/zent-bench-" + std::to_string(::getpid());
    // The controller has to exist and ZENT_SIM has to name it before the library is loaded, as
    // loading already opens a default connection.
    auto sim = zent::sim::Controller::create(name);
    ::setenv("ZENT_SIM", name.c_str(), 1);
    Library lib;
    if (!lib.load(path))
        return 1;
    void* h = nullptr;
    if (lib.open(&h) != 1) {
        std::fprintf(stderr, "zent_bench: no connection to the simulated controller\n");
        return 1;
    }
    // Opened on the same controller as the library's connection, so the difference between the two
    // measurements is the library's own share.
    zent::sim::SimPort port(name);
    int fd = port.open();
    if (fd < 0) {
        std::perror("zent_bench: simulated port");
        return 1;
    }
    uint8_t value = 0;
    // Both lambdas read one byte of register 40 and return true on success, which the library
    // reports as 1 and the port as 0.
    auto viaLibrary = [&] { return lib.readRegister(h, 40, &value, 1) == 1; };
    auto viaPort = [&] {
        zent::RegisterRecord8 r{40, 0, {}};
        return port.ioctl(fd, zent::kReadRegister8, &r) == 0;
    };

    std::printf("register reads: %ld of register 40 (8 bits), one at a time\n", reads);
    Figures lib1 = measure(reads, viaLibrary);
    Figures port1 = measure(reads, viaPort);
    // Leaving on a zero rate also keeps report() from dividing by it.
    if (lib1.perSecond == 0 || port1.perSecond == 0) {
        std::fprintf(stderr, "zent_bench: a read failed\n");
        return 1;
    }
    report("idle machine:", lib1, port1);
    summarize(summary, "idle", lib1, port1);
    {
        const int cores = bench::onlineCpus();
        // The load's lifetime ends with this block, before the write phases begin.
        bench::CpuLoad load(cores);
        char what[64];
        std::snprintf(what, sizeof what, "every core busy (%d spinning processes):", cores);
        // A quarter of the reads, 50000 by default, limits the phase's length while the calls
        // compete for the cores.
        Figures lib2 = measure(reads / 4, viaLibrary);
        Figures port2 = measure(reads / 4, viaPort);
        report(what, lib2, port2);
        summarize(summary, "every core busy", lib2, port2);
    }
    port.close(fd);
    std::printf("\nregister writes through ZentXWriteVloxRegister (arbitrated), ioctls per write:\n");
    WriteFigures floor = arbitratedWrites(lib, h, *sim, writes, 0s);
    // h is reused for the next connection, so this one must be closed first.
    lib.close(h);

    // The same on a hypervisor system: the claim handshake around each write.
    const std::string hvName = name + "-hv";
    zent::sim::CreateOptions hv;
    hv.hypervisor = true;
    auto hvSim = zent::sim::Controller::create(hvName, hv);
    ::setenv("ZENT_SIM", hvName.c_str(), 1);
    // The library isn't loaded again: this open reaches the second controller because ZENT_SIM was
    // changed just before it.
    if (lib.open(&h) != 1) {
        std::fprintf(stderr, "zent_bench: no connection to the simulated hypervisor controller\n");
        return 1;
    }
    WriteFigures idle = arbitratedWrites(lib, h, *hvSim, writes, 0s);
    WriteFigures busy;
    uint64_t takes;
    {
        // 500 us out of a cycle of 500 + 4500 us make the 10% printed below. The minimum of 1 s
        // for the writes leaves room for about 200 such cycles, however fast the writes are.
        zent::sim::RealTimePeer peer(hvName, 500us, 4500us);
        busy = arbitratedWrites(lib, h, *hvSim, writes, 1s);
        peer.stop();
        // Read after stop(), when the count is final, and kept outside the block because the peer
        // ends with it.
        takes = peer.takes();
    }
    // These are running totals of hvSim, so they cover the idle phase as well as the busy one.
    auto a = hvSim->arbitration();
    std::printf("  without hypervisor (floor)                %5.2f  %8.2f us/write  (%ld writes)\n",
                floor.ioctlsPerWrite, floor.usPerWrite, floor.writes);
    std::printf("  hypervisor, real-time side idle           %5.2f  %8.2f us/write  (%ld writes; ratio %.2f)\n",
                idle.ioctlsPerWrite, idle.usPerWrite, idle.writes, idle.ioctlsPerWrite / floor.ioctlsPerWrite);
    std::printf("  hypervisor, real-time side 10%% of time    %5.2f  %8.2f us/write  (%ld writes; ratio %.2f;"
                " %llu takes, %llu claims refused)\n",
                busy.ioctlsPerWrite, busy.usPerWrite, busy.writes, busy.ioctlsPerWrite / floor.ioctlsPerWrite,
                static_cast<unsigned long long>(takes), static_cast<unsigned long long>(a.refused));
    std::printf("  exclusion violations seen by the controller: %llu\n", static_cast<unsigned long long>(a.violations));
    // Stdout may be buffered while stderr isn't; flushing puts the table ahead of the failure
    // messages when both go to one place.
    std::fflush(stdout);
    bool failed = reportFailure("without hypervisor", floor);
    // reportFailure stands left of the ||, so it still runs, and prints, when an earlier phase has
    // already failed.
    failed = reportFailure("hypervisor, real-time side idle", idle) || failed;
    failed = reportFailure("hypervisor, real-time side 10% of time", busy) || failed;
    if (a.violations)
        std::fprintf(stderr, "zent_bench: the controller saw %llu exclusion violations\n",
                     static_cast<unsigned long long>(a.violations));
    const char* noHypervisor = "without hypervisor";
    summary.figure("hypervisor write ioctls, RT side idle", idle.ioctlsPerWrite, "ioctls",
                   noHypervisor, floor.ioctlsPerWrite);
    summary.figure("hypervisor write ioctls, RT side 10% busy", busy.ioctlsPerWrite, "ioctls",
                   noHypervisor, floor.ioctlsPerWrite);
    lib.close(h);
    // The library stays loaded: its default connection ends with the process.
    zent::sim::Controller::remove(name);
    zent::sim::Controller::remove(hvName);
    // A failed phase or an exclusion violation doesn't stop the output above; it shows in the exit
    // status.
    return (failed || a.violations) ? 1 : 0;
}
