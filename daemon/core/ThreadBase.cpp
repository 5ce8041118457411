/*
 * Runs a derived class's Run() on a pthread and ends it by request: the thread has to notice the
 * stop flag, through isStopRequested or a sleep that returns false. running tells whether the
 * thread counts as active, joinable whether its handle still has to be joined. joinable is a plain
 * bool, so starting, stopping and detaching belong to one controlling thread.
 */
#include "core/ThreadBase.h"

#include "core/Log.h"

#include <cerrno>
#include <ctime>
#include <exception>
#include <system_error>

ThreadBase::ThreadBase()
{
    int rc = pthread_condattr_init(&condAttr);
    if (rc != 0)
        throw std::system_error(rc, std::generic_category(), "pthread_condattr_init");
    // Deadlines on the monotonic clock are not moved when the system time is set.
    rc = pthread_condattr_setclock(&condAttr, CLOCK_MONOTONIC);
    if (rc == 0)
        rc = pthread_cond_init(&cond, &condAttr);
    if (rc != 0) {
        pthread_condattr_destroy(&condAttr);
        throw std::system_error(rc, std::generic_category(), "pthread_cond_init");
    }
}

// Does not stop the thread: it must have ended before, as it may still use cond and the derived
// object.
ThreadBase::~ThreadBase()
{
    pthread_cond_destroy(&cond);
    pthread_condattr_destroy(&condAttr);
}

void* ThreadBase::entry(void* self)
{
    // An exception leaving a thread's start function would terminate the whole process. running is
    // not cleared here; that is left to clearRunning or stopThread.
    try {
        static_cast<ThreadBase*>(self)->Run();
    } catch (const std::exception& e) {
        LOG_ERROR << "ThreadBase: thread ended by exception: " << e.what() << "\n";
    } catch (...) {
        LOG_ERROR << "ThreadBase: thread ended by unknown exception\n";
    }
    return nullptr;
}

// A thread that ended on its own and cleared its running flag is still
// joinable; reclaim it before a new one takes its handle.
void ThreadBase::reapFinished()
{
    if (joinable) {
        pthread_join(thread, nullptr);
        joinable = false;
    }
}

int ThreadBase::startThread()
{
    if (running)
        return 1;
    reapFinished();
    stopFlag = false;
    // Set before the thread exists, so that a Run() which ends quickly and calls clearRunning is
    // not overwritten afterwards.
    running = true;
    int rc = pthread_create(&thread, nullptr, &ThreadBase::entry, this);
    if (rc != 0) {
        running = false;
        LOG_ERROR << "ThreadBase: failed to create thread: " << Log::sysError(rc) << "\n";
    } else {
        joinable = true;
    }
    return rc;
}

int ThreadBase::stopThread()
{
    if (!running) {
        reapFinished();
        return 0;
    }
    requestStop();
    int rc = 0;
    if (joinable) {
        rc = pthread_join(thread, nullptr);
        joinable = false;
    }
    running = false;
    return rc;
}

void ThreadBase::requestStop()
{
    // A sleeper holds mtx from its flag check until it waits, so the broadcast cannot fall between
    // the two and be missed.
    pthread_mutex_lock(&mtx);
    stopFlag = true;
    pthread_cond_broadcast(&cond);
    pthread_mutex_unlock(&mtx);
    wakeForStop();
}

bool ThreadBase::isStopRequested() const { return stopFlag; }
bool ThreadBase::isRunning() const { return running; }
void ThreadBase::clearRunning() { running = false; }

bool ThreadBase::detachThread()
{
    if (!running || !joinable)
        return false;
    bool failed = pthread_detach(thread) != 0;
    if (!failed)
        joinable = false;
    return failed;
}

timespec ThreadBase::deadlineIn(int64_t ns)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // With tv_nsec at 700000000 and ns at 1500000000, total is 2200000000: two seconds are carried
    // and 200000000 remains, keeping tv_nsec below one second.
    const int64_t total = now.tv_nsec + (ns > 0 ? ns : 0);
    timespec deadline{};
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(total / 1000000000);
    deadline.tv_nsec = static_cast<long>(total % 1000000000);
    return deadline;
}

bool ThreadBase::sleepForNs(int64_t ns)
{
    using clock = std::chrono::steady_clock;
    pthread_mutex_lock(&mtx);
    if (stopFlag) {
        pthread_mutex_unlock(&mtx);
        return false;
    }
    for (;;) {
        const auto begin = clock::now();
        const timespec deadline = deadlineIn(ns);
        int rc = pthread_cond_timedwait(&cond, &mtx, &deadline);
        if (rc != 0 && rc != ETIMEDOUT) {
            pthread_mutex_unlock(&mtx);
            throw std::system_error(rc, std::generic_category(), "pthread_cond_timedwait");
        }
        // Elapsed time decides, not rc, since a condition wait may wake early. A stop that arrives
        // just as the time runs out still gives false.
        if (clock::now() - begin >= std::chrono::nanoseconds(ns)) {
            bool ok = !stopFlag;
            pthread_mutex_unlock(&mtx);
            return ok;
        }
        if (stopFlag) {
            pthread_mutex_unlock(&mtx);
            return false;
        }
        // Early wake-up without a stop: wait the full time again.
    }
}
