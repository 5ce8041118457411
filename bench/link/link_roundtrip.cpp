// Round trip of request and reply frames over the shared-memory rings, two
// processes: the simulated runtime asks, a forked echo peer answers through
// the link daemon's data link (SDataLink over SerialShm).
//
//   link_roundtrip [-n requests] [-p payload bytes] [-l load processes]
//
// The floor it is judged against is measured in the same run, by the same
// two threads (the runtime's and the peer's reading thread): a ping-pong on
// process-shared futex words in shared memory, the wake mechanism the link's
// events use, two wake-ups per round trip like a request and its reply.
// Floor and link take turns in blocks, so that both meet the same placement
// on the cores and the same outside load. Both are measured idle and then
// with every core busy: the benchmark starts one spinning process per core
// (normal priority; -l sets the number, 0 skips the loaded run) for the
// loaded measurement and kills them at its end. Printed: p50, p99 and max of
// each, and the ratios of link to floor.
#include "frame/SDataLink.h"
#include "serial/SManager.h"

#include <rtsim/Runtime.h>

#include <getopt.h>
#include <linux/futex.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const std::vector<unsigned char> kStop{0xFF, 0xFF, 0xFF};
// Spinning processes end by themselves after this, should the benchmark be
// stopped in a way that leaves them behind.
constexpr unsigned kLoadLimitSeconds = 300;

struct Figures {
    double p50 = 0, p99 = 0, max = 0;
};

Figures figures(std::vector<double> us)
{
    Figures f;
    if (us.empty())
        return f;
    std::sort(us.begin(), us.end());
    auto pct = [&](double p) { return us[std::min(us.size() - 1, static_cast<size_t>(p * us.size()))]; };
    f.p50 = pct(0.50);
    f.p99 = pct(0.99);
    f.max = us.back();
    return f;
}

// --- the floor: futex ping-pong between two processes ----------------------

// Binary events in shared memory, set and waited on as libvyx does it:
// bit 0 set, process-shared futex, wake on set, reset by the wait.
struct PingPong {
    uint32_t ping;
    uint32_t pong;
};

void eventSet(uint32_t* word)
{
    __atomic_fetch_or(word, 1u, __ATOMIC_ACQ_REL);
    ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void eventWait(uint32_t* word)
{
    for (;;) {
        uint32_t w = __atomic_load_n(word, __ATOMIC_ACQUIRE);
        if (w & 1u) {
            if (__atomic_compare_exchange_n(word, &w, w & ~1u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                return;
            continue;
        }
        ::syscall(SYS_futex, word, FUTEX_WAIT_BITSET, w, nullptr, nullptr, FUTEX_BITSET_MATCH_ANY);
    }
}

// The runtime's side of one block of the floor: rounds ping-pongs, timed.
void pingRounds(PingPong* pp, long rounds, std::vector<double>& us)
{
    for (long i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        eventSet(&pp->ping);
        eventWait(&pp->pong);
        auto t1 = Clock::now();
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
}

void pongRounds(PingPong* pp, long rounds)
{
    for (long i = 0; i < rounds; ++i) {
        eventWait(&pp->ping);
        eventSet(&pp->pong);
    }
}

// --- the link ---------------------------------------------------------------

// Asks the peer for a block of the floor: FE, then the rounds (32 bits,
// little-endian).
std::vector<unsigned char> floorRequest(long rounds)
{
    std::vector<unsigned char> r{0xFE};
    for (int i = 0; i < 4; ++i)
        r.push_back(static_cast<unsigned char>(static_cast<uint32_t>(rounds) >> (8 * i)));
    return r;
}

// The echo peer: answers every request with its own payload; after
// answering a floor request it plays the other side of the ping-pong.
int echoPeer(PingPong* pp)
{
    SDataLink link;
    if (!link.init())
        return 1;
    std::vector<unsigned char> frame;
    while (link.read(frame)) {
        link.reply(new std::vector<unsigned char>(frame));
        if (frame == kStop)
            return 0;
        if (frame.size() == 5 && frame[0] == 0xFE) {
            uint32_t rounds = 0;
            for (int i = 0; i < 4; ++i)
                rounds |= static_cast<uint32_t>(frame[1 + i]) << (8 * i);
            pongRounds(pp, rounds);
        }
    }
    return 2;
}

// One request at a time; the latency of each is appended to us.
bool requestRounds(rtsim::Runtime& rt, std::vector<unsigned char>& payload, long rounds, std::vector<double>& us)
{
    for (long i = 0; i < rounds; ++i) {
        payload[0] = static_cast<unsigned char>(i % 0xFE); // never a floor or stop request
        auto t0 = Clock::now();
        auto r = rt.request(payload, std::chrono::milliseconds(5000), 2);
        auto t1 = Clock::now();
        if (!r || *r != payload)
            return false;
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    return true;
}

// --- the load ---------------------------------------------------------------

class CpuLoad {
public:
    explicit CpuLoad(int processes)
    {
        std::cout << std::flush;
        for (int i = 0; i < processes; ++i) {
            pid_t pid = ::fork();
            if (pid < 0) {
                std::perror("fork");
                break;
            }
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                ::alarm(kLoadLimitSeconds);
                volatile uint64_t x = 0;
                for (;;)
                    x = x + 1;
            }
            pids.push_back(pid);
        }
    }
    ~CpuLoad()
    {
        for (pid_t pid : pids)
            ::kill(pid, SIGKILL);
        for (pid_t pid : pids)
            ::waitpid(pid, nullptr, 0);
    }
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;

private:
    std::vector<pid_t> pids;
};

int onlineCpus()
{
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

struct Phase {
    Figures floor, link;
    double exchangesPerSec = 0;
    bool ok = true;
};

constexpr long kBlock = 1000;

// Floor and link in turns, a block of each, after a warm-up of both.
Phase measurePhase(rtsim::Runtime& rt, PingPong* pp, long requests, size_t payloadSize)
{
    std::vector<unsigned char> payload(payloadSize);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<unsigned char>(i * 7 + 1);
    Phase p;
    std::vector<double> floorUs, linkUs, warmUp;
    floorUs.reserve(static_cast<size_t>(requests));
    linkUs.reserve(static_cast<size_t>(requests));
    double linkSeconds = 0;
    auto floorBlock = [&](long n, std::vector<double>& us) {
        if (rt.request(floorRequest(n), std::chrono::milliseconds(5000), 2) != floorRequest(n))
            return false;
        pingRounds(pp, n, us);
        return true;
    };
    p.ok = floorBlock(500, warmUp) && requestRounds(rt, payload, 500, warmUp);
    for (long done = 0; done < requests && p.ok; done += kBlock) {
        long n = std::min(kBlock, requests - done);
        p.ok = floorBlock(n, floorUs);
        auto begin = Clock::now();
        p.ok = p.ok && requestRounds(rt, payload, n, linkUs);
        linkSeconds += std::chrono::duration<double>(Clock::now() - begin).count();
    }
    p.floor = figures(floorUs);
    p.link = figures(linkUs);
    p.exchangesPerSec = linkSeconds > 0 ? static_cast<double>(linkUs.size()) / linkSeconds : 0;
    return p;
}

void printPhase(const char* name, const Phase& p)
{
    std::printf("%-6s floor  p50 %7.1f us  p99 %8.1f us  max %9.1f us\n", name, p.floor.p50, p.floor.p99,
                p.floor.max);
    std::printf("%-6s link   p50 %7.1f us  p99 %8.1f us  max %9.1f us  (%.0f exchanges/s)\n", name, p.link.p50,
                p.link.p99, p.link.max, p.exchangesPerSec);
    std::printf("%-6s ratio  p50 %7.2fx     p99 %8.2fx\n", name, p.floor.p50 > 0 ? p.link.p50 / p.floor.p50 : 0,
                p.floor.p99 > 0 ? p.link.p99 / p.floor.p99 : 0);
}

} // namespace

int main(int argc, char** argv)
{
    long requests = 20000;
    long payloadSize = 16;
    int loaders = onlineCpus();
    int c;
    while ((c = getopt(argc, argv, "n:p:l:h")) != -1) {
        if (c == 'n')
            requests = std::strtol(optarg, nullptr, 10);
        else if (c == 'p')
            payloadSize = std::strtol(optarg, nullptr, 10);
        else if (c == 'l')
            loaders = static_cast<int>(std::strtol(optarg, nullptr, 10));
        else {
            std::cerr << "Usage: link_roundtrip [-n requests] [-p payload bytes] [-l load processes]\n";
            return 2;
        }
    }
    if (requests < 1 || payloadSize < 2 || payloadSize > 3000 || loaders < 0 || loaders > 1024) {
        std::cerr << "link_roundtrip: need at least 1 request, a payload of 2 to 3000 bytes and 0 to 1024 load "
                     "processes\n";
        return 2;
    }
    // Names of its own, so that a link daemon on this machine is not disturbed.
    std::string prefix = "bench" + std::to_string(::getpid()) + "_";
    ::setenv("VYX_NAME_PREFIX", prefix.c_str(), 1);

    void* mem = ::mmap(nullptr, sizeof(PingPong), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    auto* pp = static_cast<PingPong*>(mem);
    pp->ping = pp->pong = 0;

    rtsim::Runtime rt; // both memories and the runtime's event exist before the peer starts
    std::cout << std::flush;
    pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::fclose(stdout); // the peer's backend reports its start there
        int rc = echoPeer(pp);
        SManager::registerSerialBackend(nullptr); // closes (and removes) the peer's event
        _exit(rc);
    }

    Phase idle = measurePhase(rt, pp, requests, static_cast<size_t>(payloadSize));
    Phase loaded;
    if (idle.ok && loaders > 0) {
        CpuLoad load(loaders);
        loaded = measurePhase(rt, pp, requests, static_cast<size_t>(payloadSize));
    }
    const bool ok = idle.ok && loaded.ok;
    if (!ok || !rt.request(kStop, std::chrono::milliseconds(5000), 2))
        ::kill(pid, SIGKILL); // it may wait in the ping-pong
    ::waitpid(pid, nullptr, 0);
    if (!ok) {
        std::cerr << "link_roundtrip: a request went unanswered or came back changed\n";
        return 1;
    }

    std::printf("requests %ld per measurement, payload %ld bytes, retransmits %u, resets %u, load %d processes "
                "on %d cores\n",
                requests, payloadSize, rt.stats().retransmits, rt.stats().resets, loaders, onlineCpus());
    printPhase("idle", idle);
    if (loaders > 0)
        printPhase("loaded", loaded);
    return 0;
}
