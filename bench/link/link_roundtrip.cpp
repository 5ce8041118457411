// Round trip of request and reply frames over the shared-memory rings, two
// processes: the simulated runtime asks, a forked echo peer answers through
// the link daemon's data link (SDataLink over SerialShm; bench/common).
//
//   link_roundtrip [-n requests] [-p payload bytes] [-l load processes] [--summary FILE]
//
// The floor it is judged against is measured in the same run, by the same
// two threads (the runtime's and the peer's reading thread): a ping-pong on
// process-shared futex words in shared memory, the wake mechanism the link's
// events use, two wake-ups per round trip like a request and its reply.
// Floor and link are measured interleaved, one round of each in turn, so
// that both meet the same placement on the cores and the same moment of the
// outside load. Both are measured idle and then
// with every core busy: the benchmark starts one spinning process per core
// (normal priority; -l sets the number, 0 skips the loaded run) for the
// loaded measurement and kills them at its end. Printed: p50, p99 and max of
// each, and the ratios of link to floor. Goal: link p50 within 2x of the
// floor idle and 3x with every core busy.
#include "BenchStats.h"
#include "BenchSummary.h"
#include "LinkFloor.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

using bench::Figures;

struct Phase {
    Figures floor, link;
    double exchangesPerSec = 0;
    bool ok = true;
};

constexpr double kGoalIdle = 2.0;
constexpr double kGoalLoaded = 3.0;

// Floor and link interleaved (floor, link, floor, link...), after a warm-up
// of both.
Phase measurePhase(bench::EchoPeer& peer, long requests, size_t payloadSize)
{
    std::vector<unsigned char> payload(payloadSize);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<unsigned char>(i * 7 + 1);
    Phase p;
    std::vector<double> floorUs, linkUs, warmUp;
    floorUs.reserve(static_cast<size_t>(requests));
    linkUs.reserve(static_cast<size_t>(requests));
    double linkSeconds = 0;
    p.ok = peer.pingPongRounds(500, warmUp) && peer.echoRounds(payload, 500, warmUp);
    for (long done = 0; done < requests && p.ok; ++done) {
        p.ok = peer.pingPongRounds(1, floorUs) && peer.echoRounds(payload, 1, linkUs);
        if (p.ok)
            linkSeconds += linkUs.back() / 1e6;
    }
    p.floor = bench::figures(floorUs);
    p.link = bench::figures(linkUs);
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

void summarize(bench::Summary& summary, const std::string& phase, const Phase& p, double goal)
{
    const char* floor = "futex ping-pong";
    summary.figure("link round trip p50, " + phase, p.link.p50, "us", floor, p.floor.p50, goal);
    summary.figure("link round trip p99, " + phase, p.link.p99, "us", floor, p.floor.p99);
}

} // namespace

int main(int argc, char** argv)
{
    bench::Summary summary(argc, argv);
    long requests = 20000;
    long payloadSize = 16;
    int loaders = bench::onlineCpus();
    int c;
    while ((c = getopt(argc, argv, "n:p:l:h")) != -1) {
        if (c == 'n')
            requests = std::strtol(optarg, nullptr, 10);
        else if (c == 'p')
            payloadSize = std::strtol(optarg, nullptr, 10);
        else if (c == 'l')
            loaders = static_cast<int>(std::strtol(optarg, nullptr, 10));
        else {
            std::cerr << "Usage: link_roundtrip [-n requests] [-p payload bytes] [-l load processes] "
                         "[--summary FILE]\n";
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

    Phase idle, loaded;
    unsigned retransmits = 0, resets = 0;
    try {
        bench::EchoPeer peer;
        idle = measurePhase(peer, requests, static_cast<size_t>(payloadSize));
        if (idle.ok && loaders > 0) {
            bench::CpuLoad load(loaders);
            loaded = measurePhase(peer, requests, static_cast<size_t>(payloadSize));
        }
        retransmits = peer.runtime().stats().retransmits;
        resets = peer.runtime().stats().resets;
    } catch (const std::exception& e) {
        std::cerr << "link_roundtrip: " << e.what() << "\n";
        return 1;
    }
    if (!idle.ok || !loaded.ok) {
        std::cerr << "link_roundtrip: a request went unanswered or came back changed\n";
        return 1;
    }

    std::printf("requests %ld per measurement, payload %ld bytes, retransmits %u, resets %u, load %d processes "
                "on %d cores\n",
                requests, payloadSize, retransmits, resets, loaders, bench::onlineCpus());
    printPhase("idle", idle);
    summarize(summary, "idle", idle, kGoalIdle);
    if (loaders > 0) {
        printPhase("loaded", loaded);
        summarize(summary, "every core busy", loaded, kGoalLoaded);
    }
    return 0;
}
