// Requests in bulk, as a running runtime sends them: a fixed mix of register
// reads, register writes and method calls, each reply checked against its
// request, and now and then garbage, a frame with a broken CRC or broken
// stuffing, or an overlong run of bytes written into the ring before a
// request (the link daemon must take them and stay in step).
//
// The counters may live in a file that the process maps (mapCounters), so
// that another process reads them while the drive runs and after the
// process was killed.
#pragma once

#include "rtsim/Requests.h"
#include "rtsim/Runtime.h"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>

namespace rtsim {

struct DriveCounters {
    static constexpr uint64_t kMagic = 0x3176697244535452ull; // "RTSDriv1"
    uint64_t magic;
    uint64_t sent;        // requests sent (each counted once, however often it was sent again)
    uint64_t replied;     // requests that got their reply
    uint64_t unanswered;  // requests given up after the time-outs and retries
    uint64_t wrong;       // replies that do not fit their request (class, error bit, length)
    uint64_t retransmits; // sends of a request after a time-out
    uint64_t resets;      // reset frames of the link daemon that made a request start again
    uint64_t garbage;     // runs of garbage, broken stuffing or overlong runs written
    uint64_t corrupt;     // frames with a broken CRC written
};

struct DriveOptions {
    uint64_t requests = 1000;
    unsigned faultPermille = 0; // chance (in 1/1000) of an injection before a request
    uint64_t seed = 1;
    std::chrono::milliseconds timeout{1000};
    int retries = 3;
};

// Maps the counters onto the file (created or cleared, owner-only); null
// with the reason in error on failure. The mapping lives as long as the process.
DriveCounters* mapCounters(const std::string& path, std::string* error = nullptr);
// The counters a file holds (all 0 for a missing or foreign file).
DriveCounters readCounters(const std::string& path);

// The request with the given index of the mix, and whether reply fits it.
Bytes driveRequest(uint64_t index);
bool replyFits(const Bytes& request, const Bytes& reply);

// Sends options.requests requests through rt and counts into counters
// (updated after every request). Stops early once *stop is set.
void drive(Runtime& rt, const DriveOptions& options, DriveCounters& counters,
           const volatile std::sig_atomic_t* stop = nullptr);

} // namespace rtsim
