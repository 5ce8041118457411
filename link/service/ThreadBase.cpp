/*
 * Runs one worker thread at a time around the virtual Run and ends it through a flag that the body
 * has to look at. startThread and stopThread hold threadMutex throughout, the join included, so
 * the body must not call either. running stays true when Run returns, until clearRunning or
 * stopThread resets it.
 */
#include "service/ThreadBase.h"

#include <iostream>
#include <system_error>

ThreadBase::~ThreadBase()
{
    if (thread.joinable()) {
        // Virtual dispatch no longer reaches a derived requestStop here, so the base one is named.
        ThreadBase::requestStop();
        thread.join();
    }
}

bool ThreadBase::startThread()
{
    std::lock_guard<std::mutex> lock(threadMutex);
    if (running)
        return true;
    // A body that ended on its own is collected before the next one starts.
    if (thread.joinable())
        thread.join();
    running = true;
    stopRequested = false;
    try {
        thread = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
        running = false;
        std::cerr << "ThreadBase: cannot start the thread: " << e.what() << "\n" << std::flush;
        return false;
    }
    return true;
}

void ThreadBase::stopThread()
{
    std::lock_guard<std::mutex> lock(threadMutex);
    if (!running && !thread.joinable())
        return;
    requestStop();
    if (thread.joinable())
        thread.join();
    running = false;
}

bool ThreadBase::isStopRequested() const { return stopRequested; }

void ThreadBase::requestStop()
{
    {
        // Setting the flag under waitMutex keeps a sleeper from missing the notify between its
        // check of the flag and its wait.
        std::lock_guard<std::mutex> lock(waitMutex);
        stopRequested = true;
    }
    wake.notify_all();
}

bool ThreadBase::isRunning() const { return running; }

void ThreadBase::clearRunning() { running = false; }

void ThreadBase::detachThread()
{
    std::lock_guard<std::mutex> lock(threadMutex);
    if (running && thread.joinable())
        thread.detach();
}

bool ThreadBase::sleepFor(std::chrono::milliseconds time)
{
    std::unique_lock<std::mutex> lock(waitMutex);
    return !wake.wait_for(lock, time, [this] { return stopRequested.load(); });
}
