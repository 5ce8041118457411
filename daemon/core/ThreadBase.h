// Base of the daemon's long-lived worker threads.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>

class ThreadBase {
public:
    // Throws std::system_error when the condition variable cannot be set up.
    ThreadBase();
    virtual ~ThreadBase();

    ThreadBase(const ThreadBase&) = delete;
    ThreadBase& operator=(const ThreadBase&) = delete;

    // Starts a thread running Run(). Does nothing (returns 1) while running.
    // Returns the thread-creation result; the running flag stays false when
    // the thread could not be created.
    virtual int startThread();
    // Sets the stop flag, wakes timed waits, joins. Returns the join result,
    // 0 when nothing was running (a thread that ended on its own is reaped).
    virtual int stopThread();
    virtual void Run() = 0;
    virtual bool isStopRequested() const;
    virtual bool isRunning() const;
    virtual void clearRunning();
    // Detaches a running thread; true when detaching failed.
    virtual bool detachThread();

    // Sets the stop flag under the mutex and wakes a timed wait at once,
    // without joining (used from the main loop's signal handling); then
    // wakeForStop().
    void requestStop();

    // Waits the full duration unless a stop is requested. True when the full
    // time passed without a stop request.
    template <typename Rep, typename Period>
    bool sleepFor(std::chrono::duration<Rep, Period> d)
    {
        return sleepForNs(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
    }

protected:
    // Called by requestStop (and so by stopThread) after the stop flag is
    // set: a thread that waits on something else than the condition
    // variable (a poll) is woken here. Nothing by default.
    virtual void wakeForStop() {}
    bool sleepForNs(int64_t ns);
    // The CLOCK_MONOTONIC time ns from now, for pthread_cond_timedwait on cond.
    static timespec deadlineIn(int64_t ns);

    std::atomic<bool> stopFlag{false};
    std::atomic<bool> running{false};
    pthread_t thread{};
    pthread_condattr_t condAttr;
    pthread_cond_t cond;
    pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;

private:
    static void* entry(void* self);
    void reapFinished();
    bool joinable = false;
};
