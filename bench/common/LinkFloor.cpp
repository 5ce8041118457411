#include "LinkFloor.h"

#include "BenchStats.h"

#include "frame/SDataLink.h"
#include "serial/SManager.h"

#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <iostream>
#include <stdexcept>

namespace bench {

namespace {

const std::vector<unsigned char> kStop{0xFF, 0xFF, 0xFF};
// The first byte of a chain request; an echoed payload never starts with it
// (nor with the ping-pong's FE or the stop's FF).
constexpr unsigned char kChain = 0xFD;
constexpr std::chrono::milliseconds kTimeout{5000};

// Asks the peer for a block of the ping-pong: FE, then the rounds (32 bits,
// little-endian).
std::vector<unsigned char> floorRequest(long rounds)
{
    std::vector<unsigned char> r{0xFE};
    for (int i = 0; i < 4; ++i)
        r.push_back(static_cast<unsigned char>(static_cast<uint32_t>(rounds) >> (8 * i)));
    return r;
}

} // namespace

// Binary events in shared memory, set and waited on as libvyx does it:
// bit 0 set, process-shared futex, wake on set, reset by the wait.
void EchoPeer::eventSet(uint32_t* word)
{
    __atomic_fetch_or(word, 1u, __ATOMIC_ACQ_REL);
    ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void EchoPeer::eventWait(uint32_t* word)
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

// The peer answers every request with its own payload, a chain request
// after its steps (with its second byte 0 when a step failed); after
// answering a floor request it plays the other side of the ping-pong.
int EchoPeer::peerMain(PingPong* pp, const Step& step)
{
    SDataLink link;
    if (!link.init())
        return 1;
    std::vector<unsigned char> frame;
    while (link.read(frame)) {
        if (frame.size() == 2 && frame[0] == kChain) {
            bool ok = static_cast<bool>(step);
            for (unsigned i = 0; i < frame[1] && ok; ++i)
                ok = step();
            if (!ok)
                frame[1] = 0;
        }
        link.reply(new std::vector<unsigned char>(frame));
        if (frame == kStop)
            return 0;
        if (frame.size() == 5 && frame[0] == 0xFE) {
            uint32_t rounds = 0;
            for (int i = 0; i < 4; ++i)
                rounds |= static_cast<uint32_t>(frame[1 + i]) << (8 * i);
            for (uint32_t i = 0; i < rounds; ++i) {
                eventWait(&pp->ping);
                eventSet(&pp->pong);
            }
        }
    }
    return 2;
}

EchoPeer::EchoPeer(Step step)
{
    void* mem = ::mmap(nullptr, sizeof(PingPong), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        throw std::runtime_error("EchoPeer: no shared memory for the ping-pong");
    pp = static_cast<PingPong*>(mem);
    pp->ping = pp->pong = 0;
    // Both memories and the runtime's event exist before the peer starts.
    rt = std::make_unique<rtsim::Runtime>();
    std::cout << std::flush;
    pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("EchoPeer: fork failed");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        std::fclose(stdout); // the peer's backend reports its start there
        int rc = peerMain(pp, step);
        SManager::registerSerialBackend(nullptr); // closes (and removes) the peer's event
        _exit(rc);
    }
}

EchoPeer::~EchoPeer()
{
    if (pid > 0) {
        if (!rt->request(kStop, kTimeout, 2))
            ::kill(pid, SIGKILL); // it may wait in the ping-pong
        ::waitpid(pid, nullptr, 0);
    }
    rt.reset();
    ::munmap(pp, sizeof(PingPong));
}

bool EchoPeer::waitForPeer() { return rt->waitForPeer(std::chrono::seconds(20)); }

bool EchoPeer::pingPongRounds(long rounds, std::vector<double>& us)
{
    if (rt->request(floorRequest(rounds), kTimeout, 2) != floorRequest(rounds))
        return false;
    for (long i = 0; i < rounds; ++i) {
        auto t0 = Clock::now();
        eventSet(&pp->ping);
        eventWait(&pp->pong);
        us.push_back(microsSince(t0));
    }
    return true;
}

bool EchoPeer::echoRounds(std::vector<unsigned char>& payload, long rounds, std::vector<double>& us)
{
    for (long i = 0; i < rounds; ++i) {
        payload[0] = static_cast<unsigned char>(i % kChain); // never a chain, floor or stop request
        if (!echoed(payload, us))
            return false;
    }
    return true;
}

bool EchoPeer::chainRounds(int steps, long rounds, std::vector<double>& us)
{
    if (steps < 1 || steps > 255)
        return false;
    const std::vector<unsigned char> request{kChain, static_cast<unsigned char>(steps)};
    for (long i = 0; i < rounds; ++i)
        if (!echoed(request, us))
            return false;
    return true;
}

bool EchoPeer::echoed(const std::vector<unsigned char>& request, std::vector<double>& us)
{
    auto t0 = Clock::now();
    auto r = rt->request(request, kTimeout, 2);
    double t = microsSince(t0);
    if (!r || *r != request)
        return false;
    us.push_back(t);
    return true;
}

} // namespace bench
