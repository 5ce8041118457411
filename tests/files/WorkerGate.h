// Holds the file service's worker with a job of the test's own until opened
// (at the latest when the gate goes): what callers ask meanwhile waits in
// the worker's queue.
#pragma once

#include "TestSupport.h"

#include "services/SFileOps.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace tvx::test {

class WorkerGate {
public:
    WorkerGate() = default;
    WorkerGate(const WorkerGate&) = delete;
    WorkerGate& operator=(const WorkerGate&) = delete;
    ~WorkerGate() { open(); }

    // Queues the job in root's part or the others', of the kind given (see
    // SFileOps::startCall), and waits until it runs.
    bool hold(Service::SFileOps& files, bool root, const std::string& kind = std::string())
    {
        auto s = state;
        auto job = [s](Service::SFileOps&, Service::SFileOps::Outcome*) {
            std::unique_lock<std::mutex> lk(s->m);
            s->entered = true;
            s->cv.wait(lk, [&] { return s->opened; });
            return true;
        };
        if (!files.startCall(nullptr, job, root, kind))
            return false;
        return waitFor([s] {
            std::lock_guard<std::mutex> lk(s->m);
            return s->entered;
        });
    }
    void open()
    {
        std::lock_guard<std::mutex> lk(state->m);
        state->opened = true;
        state->cv.notify_all();
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false;
        bool opened = false;
    };
    // Shared with the job, which may still be on its way out when the gate
    // goes.
    std::shared_ptr<State> state = std::make_shared<State>();
};

} // namespace tvx::test
