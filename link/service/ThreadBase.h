// Worker-thread base of the link daemon: a thread that runs Run until it
// returns, with a stop request the body looks at.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

class ThreadBase {
public:
    ThreadBase() = default;
    // A thread still running is asked to stop and waited for; a derived
    // class whose Run uses its own members stops it in its own destructor.
    virtual ~ThreadBase();
    ThreadBase(const ThreadBase&) = delete;
    ThreadBase& operator=(const ThreadBase&) = delete;

    // Starts the thread unless it runs: true when it runs. A thread that
    // cannot be created leaves the object not running.
    virtual bool startThread();
    // Requests the stop and waits for the thread's end.
    virtual void stopThread();
    virtual void Run() = 0;
    virtual bool isStopRequested() const;
    // Requests the stop without waiting; wakes sleepFor at once.
    virtual void requestStop();
    virtual bool isRunning() const;
    virtual void clearRunning();
    virtual void detachThread();

protected:
    // Sleeps the time unless a stop is requested first: false on a stop.
    bool sleepFor(std::chrono::milliseconds time);

private:
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> running{false};
    std::thread thread;
    std::mutex threadMutex; // start, stop and detach
    std::mutex waitMutex;
    std::condition_variable wake;
};
