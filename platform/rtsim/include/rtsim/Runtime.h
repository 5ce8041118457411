// The real-time runtime's end of the link, simulated: it creates both shared
// memories and the event of the ring it writes, consumes the ring the link
// daemon writes, and plays the requesting side of the data link.
//
// The writing side (write, sendRaw, sendFrame) and the reading side (read,
// receiveFrame) may each run on a thread of their own; request uses both.
#pragma once

#include "rtsim/Codec.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rtsim {

struct Options {
    std::string toLinux = "ShmMelvokZr";          // memory and event this side writes
    std::string toRuntime = "ShmMelvokTerminal";  // memory (and the link daemon's event) this side reads
    uint64_t toLinuxSize = 4096;                  // bytes of each memory, header included
    uint64_t toRuntimeSize = 4096;
    bool createEvent = true;                      // false: call createEvent() later
    bool removeOnExit = true;                     // remove both memories when destroyed
    // No wait of the runtime (a write waiting for room, a read, a request
    // with its resends, waitForPeer) goes beyond this moment: a test passes
    // its own deadline, so that requests that go unanswered end before it.
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

struct Stats {
    unsigned requests = 0;
    unsigned retransmits = 0; // requests sent again after a time-out
    unsigned resets = 0;      // reset frames received
    unsigned failures = 0;    // requests without a reply
    // Valid frames received while waiting for an answer that were neither
    // it nor a reset frame (an earlier answer, or one meant for an earlier
    // runtime).
    unsigned foreign = 0;
};

class Runtime {
public:
    using ms = std::chrono::milliseconds;

    // Creates (or takes over) both memories, clears the header of the ring
    // this side writes and skips what the other ring holds (answers to an
    // earlier runtime). Throws std::runtime_error.
    explicit Runtime(const Options& options = Options());
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    void createEvent();
    // The runtime as it starts again after it was killed: it removes its
    // two memories and makes them anew, the one towards Linux first or the
    // other, gap apart (the second stays under its name until then); its
    // event stays (the next runtime takes over the one left behind) and its
    // next request carries the reset flag. Throws std::runtime_error.
    enum class First { ToLinux, ToRuntime };
    // Which memories it makes anew; the other stays as it is (taken over).
    enum class Remake { Both, ToLinuxOnly, ToRuntimeOnly };
    // With gone, both names are removed first and the memories made gone
    // later (a runtime that is away for a while). The sizes are the
    // options' (setSizes).
    void makeAnew(First first, ms gap, Remake which = Remake::Both, ms gone = ms(0));
    // Sizes (header included) of the memories it makes from now on.
    void setSizes(uint64_t toLinux, uint64_t toRuntime);
    // Called once, right after the first copy of the next request was
    // written (a runtime that makes a memory anew after its request).
    void afterNextSend(std::function<void()> action) { onSent = std::move(action); }
    // A runtime whose read side hangs: it reads nothing and sends the
    // request times times, interval apart, the first with the reset flag,
    // the others with it too or the plain way (the same frame without the
    // flag). It is "killed" after that by the caller's makeAnew (the next
    // runtime). The sequence number it used.
    uint8_t sendWithoutReading(const std::vector<uint8_t>& payload, int times, ms interval, bool resetFlag);
    // Waits up to timeout until the link daemon has set up its end (its
    // event exists); true when it has.
    bool waitForPeer(ms timeout);
    // Closes (and so removes) the event: waits on it in the link daemon report it invalid.
    void closeEvent();
    bool hasEvent() const { return outEvent != 0; }
    // Sets the event of the ring it writes, as after a write (a runtime that
    // changed the ring's header by hand announces it).
    void signal();

    // Bytes into the ring towards Linux: waits (up to timeout) while it is
    // full and the link daemon has not read. Returns the bytes stored.
    size_t write(const uint8_t* data, size_t length, ms timeout = ms(1000));
    // Bytes out of the ring towards the runtime; waits up to timeout for some.
    size_t read(uint8_t* buffer, size_t length, ms timeout);

    bool sendRaw(const std::vector<uint8_t>& bytes, ms timeout = ms(1000));
    bool sendFrame(uint8_t header, const std::vector<uint8_t>& payload, ms timeout = ms(1000));
    // The next frame the link daemon wrote (valid or not); none on time-out.
    std::optional<Frame> receiveFrame(ms timeout);

    // One request as the requesting side: the first request (and the first
    // after a reset frame or resync) carries the reset flag; a request without
    // an answer within timeout is sent again, up to retries times. The reply's
    // payload, or none.
    std::optional<std::vector<uint8_t>> request(const std::vector<uint8_t>& payload, ms timeout = ms(1000),
                                                int retries = 3);
    void resync() { needReset = true; }
    uint8_t sequence() const { return seq; }
    // The sequence number of the next request: a runtime that started over
    // counts from a number of its own, not from where the one before it was
    // (an answer meant for that one then does not pass for its own).
    void setSequence(uint8_t next) { seq = next & kSeqMask; }
    const Stats& stats() const { return counters; }

    // Ring headers: [0] read index, [1] write index, [2] writer-blocked flag.
    uint32_t* toLinuxHeader() { return outHeader; }
    uint32_t* toRuntimeHeader() { return inHeader; }
    uint64_t toLinuxDataSize() const { return outSize; }
    uint64_t toRuntimeDataSize() const { return inSize; }

private:
    void openInEvent();
    // timeout, no longer than what is left before the deadline.
    ms capped(ms timeout) const;
    void remake(bool toLinux);
    size_t copyIn(const uint8_t* data, size_t length);
    size_t copyOut(uint8_t* buffer, size_t length);
    bool outFull() const;

    Options opt;
    int32_t outShm = -1;
    int32_t inShm = -1;
    uint32_t* outHeader = nullptr;
    uint8_t* outData = nullptr;
    uint64_t outSize = 0;
    uint32_t* inHeader = nullptr;
    uint8_t* inData = nullptr;
    uint64_t inSize = 0;
    uint32_t outEvent = 0;
    uint32_t inEvent = 0;
    std::vector<uint8_t> rx; // received bytes not yet cut into frames
    uint8_t seq = 0;
    bool needReset = true;
    Stats counters;
    std::function<void()> onSent;
};

} // namespace rtsim
