// Round trip of request and reply frames over the shared-memory rings, two
// processes: the simulated runtime asks, a forked echo peer answers through
// the link daemon's data link (SDataLink over SerialShm).
//
//   link_roundtrip [-n requests] [-p payload bytes]
//
// Prints the latency of one request/reply exchange (p50, p99, max) and the
// exchanges and frames per second, one request at a time.
#include "frame/SDataLink.h"
#include "serial/SManager.h"

#include <rtsim/Runtime.h>

#include <getopt.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const std::vector<unsigned char> kStop{0xFF, 0xFF, 0xFF};

// The echo peer: answers every request with its own payload.
int echoPeer()
{
    SDataLink link;
    if (!link.init())
        return 1;
    std::vector<unsigned char> frame;
    while (link.read(frame)) {
        link.reply(new std::vector<unsigned char>(frame));
        if (frame == kStop)
            return 0;
    }
    return 2;
}

} // namespace

int main(int argc, char** argv)
{
    long requests = 20000;
    long payloadSize = 16;
    int c;
    while ((c = getopt(argc, argv, "n:p:h")) != -1) {
        if (c == 'n')
            requests = std::strtol(optarg, nullptr, 10);
        else if (c == 'p')
            payloadSize = std::strtol(optarg, nullptr, 10);
        else {
            std::cerr << "Usage: link_roundtrip [-n requests] [-p payload bytes]\n";
            return 2;
        }
    }
    if (requests < 1 || payloadSize < 2 || payloadSize > 3000) {
        std::cerr << "link_roundtrip: need at least 1 request and a payload of 2 to 3000 bytes\n";
        return 2;
    }
    // Names of its own, so that a link daemon on this machine is not disturbed.
    std::string prefix = "bench" + std::to_string(::getpid()) + "_";
    ::setenv("VYX_NAME_PREFIX", prefix.c_str(), 1);

    rtsim::Runtime rt; // both memories and the runtime's event exist before the peer starts
    std::cout << std::flush;
    pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("fork");
        return 1;
    }
    if (pid == 0) {
        std::fclose(stdout); // the peer's backend reports its start there
        int rc = echoPeer();
        SManager::registerSerialBackend(nullptr); // closes (and removes) the peer's event
        _exit(rc);
    }

    std::vector<unsigned char> payload(static_cast<size_t>(payloadSize));
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<unsigned char>(i * 7 + 1);
    bool ok = true;
    for (int i = 0; i < 500 && ok; ++i) // warm-up: threads, caches, page faults
        ok = rt.request(payload, std::chrono::milliseconds(5000), 2) == payload;

    std::vector<double> us;
    us.reserve(static_cast<size_t>(requests));
    auto begin = Clock::now();
    for (long i = 0; i < requests && ok; ++i) {
        payload[0] = static_cast<unsigned char>(i);
        auto t0 = Clock::now();
        auto r = rt.request(payload, std::chrono::milliseconds(5000), 2);
        auto t1 = Clock::now();
        ok = r && *r == payload;
        us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    rt.request(kStop, std::chrono::milliseconds(5000), 2);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!ok) {
        std::cerr << "link_roundtrip: a request went unanswered or came back changed\n";
        return 1;
    }

    std::sort(us.begin(), us.end());
    auto pct = [&](double p) { return us[std::min(us.size() - 1, static_cast<size_t>(p * us.size()))]; };
    double perSecond = static_cast<double>(us.size()) / seconds;
    std::printf("requests %zu, payload %ld bytes, retransmits %u, resets %u\n", us.size(), payloadSize,
                rt.stats().retransmits, rt.stats().resets);
    std::printf("round trip: p50 %.1f us, p99 %.1f us, max %.1f us\n", pct(0.50), pct(0.99), us.back());
    std::printf("exchanges/s %.0f, frames/s %.0f\n", perSecond, 2 * perSecond);
    return 0;
}
