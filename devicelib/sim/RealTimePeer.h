// The real-time side of the claim handshake, as a thread: it takes the
// controller whenever Linux does not hold it, keeps it for `hold`, and
// leaves it alone for a gap of `gap` on average. Each gap is drawn anew
// from gap +- a fifth of the cycle (hold + gap), so that the side keeps its
// share of the time but runs on no fixed period: a writer that retries on
// a fixed period (the library's claim does every 5 ms) would otherwise fall
// into the side's hold again and again as the two cycles drift in step.
// Its thread runs with real-time scheduling where that is allowed.
#pragma once

#include "Controller.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace zent::sim {

class RealTimePeer {
public:
    using us = std::chrono::microseconds;

    // Attaches to the model; throws std::runtime_error when it does not exist.
    RealTimePeer(const std::string& modelName, us hold, us gap);
    ~RealTimePeer();
    RealTimePeer(const RealTimePeer&) = delete;
    RealTimePeer& operator=(const RealTimePeer&) = delete;

    // Stops the thread and gives the controller back.
    void stop();
    uint64_t takes() const { return taken.load(); }
    // The gap after a hold: gap +- a fifth of the cycle (not more than gap).
    static us drawGap(us hold, us gap, std::minstd_rand& random);

private:
    void run();
    // Waits up to d; false when stopped meanwhile.
    bool pause(us d);

    std::unique_ptr<Controller> controller;
    us hold;
    us gap;
    std::minstd_rand random;
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::atomic<uint64_t> taken{0};
    std::thread thread;
};

} // namespace zent::sim
