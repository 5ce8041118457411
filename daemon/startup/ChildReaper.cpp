/*
 * Waits for ended child processes on one thread, which polls an eventfd together with a pidfd for
 * each child that has one. Callers change the list under mtx and then write the eventfd, so that
 * the thread leaves poll and builds its descriptor set again. Each round reaps what has ended and
 * starts the request kept for a kind that became free. add and startOne do not start the thread:
 * nothing is reaped until ensureRunning has succeeded.
 */
#include "startup/ChildReaper.h"

#include "core/Log.h"
#include "startup/ProcCtrl.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace {

// A pidfd turns readable when its process ends, so poll can wait for it. With -1, run falls back
// to looking every kSweepMs.
int openPidfd(pid_t pid)
{
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    return -1;
#endif
}

// Without a pidfd, ended children are looked for this often.
constexpr int kSweepMs = 100;

} // namespace

ChildReaper::ChildReaper() { wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

ChildReaper::~ChildReaper()
{
    {
        std::lock_guard<std::mutex> lk(mtx);
        stopping = true;
    }
    // The eventfd keeps its count, so a wake between run's check of stopping and its poll is not
    // lost. The descriptors are closed only after the join, as the thread may still be polling
    // them.
    wake();
    if (worker.joinable())
        worker.join();
    for (Child& c : list) {
        if (c.pidfd >= 0)
            ::close(c.pidfd);
    }
    if (wakeFd >= 0)
        ::close(wakeFd);
}

bool ChildReaper::ensureRunning()
{
    std::lock_guard<std::mutex> lk(mtx);
    if (worker.joinable())
        return true;
    // Without the eventfd the thread could not be called out of a poll that has no timeout.
    if (stopping || wakeFd < 0)
        return false;
    try {
        worker = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
        LOG_ERROR << "ChildReaper: no thread to reap the tools: " << e.what() << "\n";
        return false;
    }
    return true;
}

void ChildReaper::wake()
{
    if (wakeFd < 0)
        return;
    uint64_t one = 1;
    ssize_t n = ::write(wakeFd, &one, sizeof one);
    (void)n;
}

void ChildReaper::addLocked(pid_t child, int kind, std::shared_ptr<void> hold)
{
    Child c;
    c.pid = child;
    c.pidfd = openPidfd(child);
    c.kind = kind;
    c.hold = std::move(hold);
    list.push_back(std::move(c));
}

void ChildReaper::add(pid_t child, std::shared_ptr<void> hold)
{
    if (child <= 0)
        return;
    {
        std::lock_guard<std::mutex> lk(mtx);
        addLocked(child, -1, std::move(hold));
    }
    wake();
}

pid_t ChildReaper::startOne(int kind, Spawn spawn)
{
    pid_t child = -1;
    {
        std::lock_guard<std::mutex> lk(mtx);
        // kind must be 0 or more: -1 marks the children from add, and reapLocked frees no negative
        // kind.
        for (const Child& c : list) {
            if (c.kind == kind) {
                keptSpawns[kind] = std::move(spawn);
                return 0;
            }
        }
        // Runs under mtx, so that two callers cannot both find the kind free. spawn must therefore
        // not call back into this object.
        child = spawn();
        if (child > 0)
            addLocked(child, kind, nullptr);
    }
    if (child > 0)
        wake();
    return child;
}

size_t ChildReaper::children() const
{
    std::lock_guard<std::mutex> lk(mtx);
    return list.size();
}

size_t ChildReaper::kept() const
{
    std::lock_guard<std::mutex> lk(mtx);
    return keptSpawns.size();
}

void ChildReaper::reapLocked()
{
    std::vector<std::shared_ptr<void>> released;
    // Started after the walk, because addLocked may grow the list and invalidate the iterator.
    std::vector<int> freedKinds;
    for (auto it = list.begin(); it != list.end();) {
        siginfo_t info;
        // waitid also returns 0 while the child still runs; si_pid then stays 0 and tells the two
        // cases apart.
        std::memset(&info, 0, sizeof info);
        int rc;
        do {
            rc = ::waitid(P_PID, static_cast<id_t>(it->pid), &info, WEXITED | WNOHANG);
        } while (rc < 0 && errno == EINTR);
        // Ended and reaped, or not our child any more: off the list.
        if ((rc == 0 && info.si_pid == it->pid) || (rc < 0 && errno == ECHILD)) {
            LOG_DEBUG << "ChildReaper: process " << it->pid << " reaped\n";
            // si_status is an exit code only with CLD_EXITED; for a killed child it is the signal
            // number.
            if (rc == 0 && info.si_code == CLD_EXITED && info.si_status == ProcCtrl::scmExecFailedStatus) {
                // Its start was asked for by a bus caller, as often as callers
                // ask: counted among the lines made for them.
                const Log::CallerScope forCallers;
                LOG_ERROR << "ChildReaper: Process execute problem: process " << it->pid
                          << " could not run its command\n";
            }
            if (it->pidfd >= 0)
                ::close(it->pidfd);
            if (it->kind >= 0)
                freedKinds.push_back(it->kind);
            released.push_back(std::move(it->hold));
            it = list.erase(it);
        } else {
            ++it;
        }
    }
    // A request kept while one of its kind ran starts now.
    for (int kind : freedKinds) {
        auto kept = keptSpawns.find(kind);
        if (kept == keptSpawns.end())
            continue;
        Spawn spawn = std::move(kept->second);
        keptSpawns.erase(kept);
        // A kept request that fails to start is dropped, and its kind is free for the next
        // startOne.
        const pid_t child = spawn ? spawn() : -1;
        if (child > 0)
            addLocked(child, kind, nullptr);
    }
    // The holds go after the list is consistent (their release takes other
    // locks).
    released.clear();
}

void ChildReaper::run()
{
    std::vector<pollfd> fds;
    for (;;) {
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lk(mtx);
            if (stopping)
                return;
            // Reaping comes first, so the set built below holds no pidfd closed here. A child that
            // ends after this leaves its pidfd readable, and poll returns at once.
            reapLocked();
            fds.clear();
            fds.push_back({wakeFd, POLLIN, 0});
            for (const Child& c : list) {
                if (c.pidfd >= 0)
                    fds.push_back({c.pidfd, POLLIN, 0});
                else
                    timeout = kSweepMs;
            }
        }
        int rc = ::poll(fds.data(), fds.size(), timeout);
        if (rc < 0 && errno != EINTR) {
            LOG_ERROR << "ChildReaper: poll failed: " << Log::sysError(errno) << "\n";
            // Looked at again after a pause.
            timespec pause{0, kSweepMs * 1000 * 1000};
            ::nanosleep(&pause, nullptr);
        }
        // Reading resets the count; left unread, it would make every later poll return at once.
        if (rc > 0 && (fds[0].revents & POLLIN)) {
            uint64_t v;
            ssize_t n = ::read(wakeFd, &v, sizeof v);
            (void)n;
        }
    }
}
