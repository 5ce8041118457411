// A worker thread for bus members whose work must not run on the bus thread:
// calls to other services on the bus (a peer that is slow or does not answer
// would hold every caller of the daemon), and what they bring with them.
//
// The handler hands its work over with a reference to its call and returns
// without a reply; the worker runs the work and answers the call under the
// bus lock (SDBusSrvOps::answerLater), as the handler would have; the
// caller's next call waits until then (CallerGate). Jobs run one at a time.
// The queue has two parts, root's (with the daemon's) and that of all other
// callers together. The others' part is bounded (RunSlots): a request
// beyond it is refused before any of its work is done. Root's is never
// refused for room (past its count it still queues: each of root's
// connections has one call here at a time). Root's part goes first, so
// that a job of root's waits at most for the one job that runs.
//
// The work should bound its own time (peer calls with a time-out), as the
// worker's stop waits for the running job.
#pragma once

#include "core/RootFirstQueue.h"
#include "core/RunSlots.h"
#include "services/CallRef.h"

#include <systemd/sd-bus.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace Service {

class CallWorker {
public:
    // How a job answers its call, run under the bus lock as a handler body
    // would be: it replies, or sets err or returns a negative result, which
    // then goes out as the error reply.
    using Answer = std::function<int(sd_bus_message* call, sd_bus_error* err)>;
    // The work of a job, run on the worker; it gives the answer.
    using Work = std::function<Answer()>;

    // name: for the log lines.
    CallWorker(std::string name, size_t rootPart, size_t othersPart);
    // Ends the worker; the calls still waiting are let go unanswered (the
    // bus server may be gone already): stop() first to answer them.
    ~CallWorker();
    CallWorker(const CallWorker&) = delete;
    CallWorker& operator=(const CallWorker&) = delete;

    // Queues work for the call (kept until it is answered). False when the
    // others' part is full (for a caller other than root) or the worker
    // stopped: nothing is kept, the handler answers. Bus thread, under the
    // bus lock.
    bool start(sd_bus_message* call, Work work, bool root);
    // Ends the worker: the running job ends, the waiting calls get an error
    // reply (Failed); later requests are refused. Waits for the running job.
    void stop();

    // The worker was stopped: every request is refused.
    bool stopped() const { return jobs.halted(); }
    // Jobs of the part waiting or running.
    size_t taken(bool root) const { return slots.taken(root); }
    size_t part(bool root) const { return slots.part(root); }

private:
    struct Job {
        CallRef call;
        Work work;
        RunSlots::Hold hold; // the place in the caller's part, until the work is done
    };

    void runJob(Job& job);

    const std::string who;
    RunSlots slots;
    // Last: the worker ends before what its jobs use.
    RootFirstQueue<Job> jobs;
};

} // namespace Service
