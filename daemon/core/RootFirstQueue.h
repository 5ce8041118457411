// A worker thread with a queue of jobs in two parts: root's (with the
// daemon's) and that of all other callers together. Jobs run one at a time,
// each part in order, root's part first: a job of root's waits at most for
// the one job that runs, however many of the others' wait.
//
// A job runs on the worker without the queue's lock and is destroyed there
// before the lock is taken again (what it holds, such as a reference to a
// bus call, is let go outside the lock). The thread starts with the first
// job. halt() wakes the worker at once: the running job ends, the waiting
// ones are handed back to the owner, later pushes are refused.
#pragma once

#include "core/Log.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

template <class Job>
class RootFirstQueue {
public:
    // What admit decides about a request (see push).
    enum class Admit {
        Queue,   // a job of its own
        Joined,  // done by the job waiting last in its part
        Refused, // nothing is kept
    };

    // name: for the log lines. run: the work of a job, on the worker.
    RootFirstQueue(std::string name, std::function<void(Job&)> run) : who(std::move(name)), runJob(std::move(run)) {}
    // Ends the worker; the jobs still waiting are destroyed unrun.
    ~RootFirstQueue() { halt(); }
    RootFirstQueue(const RootFirstQueue&) = delete;
    RootFirstQueue& operator=(const RootFirstQueue&) = delete;

    // Queues a request in root's part (root true) or the others'. Under
    // the queue's lock, admit(last, taken) sees the job waiting last in
    // that part (null when none waits; it may change it) and the jobs of
    // the part waiting or running, and decides; make() then builds the job
    // (only for a request that is queued). False when refused, when the
    // worker stopped or cannot start.
    template <class AdmitF, class MakeF>
    bool push(bool root, AdmitF&& admit, MakeF&& make)
    {
        std::lock_guard<std::mutex> lk(mtx);
        if (stopped)
            return false;
        std::deque<Job>& part = root ? rootJobs : otherJobs;
        size_t& taken = root ? rootTaken : otherTaken;
        const Admit how = admit(part.empty() ? nullptr : &part.back(), taken);
        if (how != Admit::Queue)
            return how == Admit::Joined;
        if (!worker.joinable()) {
            try {
                worker = std::thread([this] { run(); });
            } catch (const std::system_error& e) {
                LOG_ERROR << who << ": cannot start the worker: " << e.what() << "\n";
                return false;
            }
        }
        part.push_back(make());
        ++taken;
        cv.notify_one();
        return true;
    }

    // Queues the job that make() builds, with no limit of its own.
    template <class MakeF>
    bool push(bool root, MakeF&& make)
    {
        return push(root, [](Job*, size_t) { return Admit::Queue; }, std::forward<MakeF>(make));
    }

    // The sum of count(job) over the jobs that wait (not the one that runs),
    // under the queue's lock.
    template <class CountF>
    size_t sumWaiting(CountF&& count) const
    {
        std::lock_guard<std::mutex> lk(mtx);
        size_t n = 0;
        for (const std::deque<Job>* part : {&rootJobs, &otherJobs})
            for (const Job& job : *part)
                n += count(job);
        return n;
    }

    // The worker was ended (halt): every push is refused.
    bool halted() const
    {
        std::lock_guard<std::mutex> lk(mtx);
        return stopped;
    }

    // Ends the worker: wakes it at once, waits for the running job; later
    // pushes are refused. The jobs that waited, root's first.
    std::deque<Job> halt()
    {
        std::deque<Job> waiting;
        std::thread running;
        {
            std::lock_guard<std::mutex> lk(mtx);
            stopped = true;
            rootTaken -= rootJobs.size();
            otherTaken -= otherJobs.size();
            waiting.swap(rootJobs);
            for (Job& j : otherJobs)
                waiting.push_back(std::move(j));
            otherJobs.clear();
            running = std::move(worker);
        }
        cv.notify_all();
        if (running.joinable())
            running.join();
        return waiting;
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lk(mtx);
        for (;;) {
            cv.wait(lk, [this] { return stopped || !rootJobs.empty() || !otherJobs.empty(); });
            if (stopped)
                return;
            const bool root = !rootJobs.empty();
            {
                std::deque<Job>& from = root ? rootJobs : otherJobs;
                Job job = std::move(from.front());
                from.pop_front();
                lk.unlock();
                runJob(job);
            } // the job goes outside the lock
            lk.lock();
            --(root ? rootTaken : otherTaken);
        }
    }

    const std::string who;
    const std::function<void(Job&)> runJob;
    mutable std::mutex mtx;
    std::condition_variable cv;
    std::deque<Job> rootJobs;
    std::deque<Job> otherJobs;
    // Jobs waiting or running, of each part.
    size_t rootTaken = 0;
    size_t otherTaken = 0;
    bool stopped = false;
    std::thread worker;
};
