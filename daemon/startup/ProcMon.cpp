#include "startup/ProcMon.h"

#include "core/EventHandler.h"
#include "core/Log.h"
#include "core/SettingsDB.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

ProcMon::ProcMon() { wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

ProcMon::~ProcMon()
{
    stopThread();
    if (wakeFd >= 0)
        ::close(wakeFd);
}

int ProcMon::stopThread()
{
    leave = true;
    if (wakeFd >= 0) {
        uint64_t one = 1;
        ssize_t n = ::write(wakeFd, &one, sizeof one);
        (void)n;
    }
    int rc = ThreadBase::stopThread();
    leave = false;
    if (wakeFd >= 0) {
        uint64_t v;
        ssize_t n = ::read(wakeFd, &v, sizeof v);
        (void)n;
    }
    return rc;
}

bool ProcMon::waitForEnd(int child)
{
#ifdef SYS_pidfd_open
    int pfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (pfd < 0)
        return true; // no pidfd: the caller's wait blocks until the end
    bool ended = false;
    while (!ended && !leave) {
        pollfd fds[2] = {{pfd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        int rc = ::poll(fds, wakeFd >= 0 ? 2 : 1, -1);
        if (rc < 0 && errno != EINTR)
            break; // the blocking wait takes over
        ended = rc > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR));
    }
    ::close(pfd);
    return ended || !leave;
#else
    (void)child;
    return true;
#endif
}

void ProcMon::init(int childPid, ProcAttrE a, AppsE ap, std::shared_ptr<void> hold)
{
    pthread_mutex_lock(&mtx);
    pid = childPid;
    attr = a;
    app = ap;
    reaped = childPid <= 0;
    held.swap(hold);
    pthread_mutex_unlock(&mtx);
    // What an earlier run held goes here, outside the lock.
}

bool ProcMon::hasLiveChild()
{
    pthread_mutex_lock(&mtx);
    bool live = pid > 0 && !reaped;
    pthread_mutex_unlock(&mtx);
    return live;
}

bool ProcMon::signalChild(int sig)
{
    pthread_mutex_lock(&mtx);
    // An unreaped child keeps its process id, even as a zombie.
    bool sent = pid > 0 && !reaped && ::kill(pid, sig) == 0;
    pthread_mutex_unlock(&mtx);
    return sent;
}

int ProcMon::waitChild(int childPid, siginfo_t* info, int flags)
{
    std::memset(info, 0, sizeof *info);
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(childPid), info, flags);
    } while (rc < 0 && errno == EINTR);
    return rc;
}

bool ProcMon::waitReaped(std::chrono::milliseconds d)
{
    const timespec deadline = deadlineIn(static_cast<int64_t>(d.count()) * 1000000);
    pthread_mutex_lock(&mtx);
    while (pid > 0 && !reaped) {
        if (pthread_cond_timedwait(&cond, &mtx, &deadline) == ETIMEDOUT)
            break;
    }
    bool done = pid <= 0 || reaped;
    pthread_mutex_unlock(&mtx);
    return done;
}

void ProcMon::Run()
{
    auto events = SettingsDB::getInstance()->getEventHdl();

    pthread_mutex_lock(&mtx);
    const int child = pid;
    pthread_mutex_unlock(&mtx);

    // Wait without reaping first: the child is reaped below under the mutex,
    // so signalChild never hits a process id the system may have reused.
    if (child > 0 && !waitForEnd(child)) {
        pthread_mutex_lock(&mtx);
        LOG_DEBUG << "ProcMon: process " << child << " no longer followed\n";
        pid = -1;
        reaped = true;
        held.reset();
        pthread_cond_broadcast(&cond);
        pthread_mutex_unlock(&mtx);
        clearRunning();
        return;
    }
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int rc = -1;
    int err = ECHILD;
    if (child > 0) {
        rc = waitChild(child, &info, WEXITED | WNOWAIT);
        if (rc < 0)
            err = errno;
    }

    pthread_mutex_lock(&mtx);
    if (rc == 0) {
        rc = waitChild(child, &info, WEXITED);
        if (rc < 0)
            err = errno;
    }
    reaped = true;
    held.reset();
    pthread_cond_broadcast(&cond);

    if (rc == 0)
        LOG_DEBUG << "ProcMon: Wait done\n";
    else
        LOG_DEBUG << "ProcMon: Process died: " << Log::sysError(err) << "\n";

    // A failed wait reads no field of the record: it counts as an abnormal end.
    const bool exited = rc == 0 && info.si_code == CLD_EXITED;
    const int status = rc == 0 ? info.si_status : -1;
    int event = -1;
    EventData* data = nullptr;
    if (exited && status == ProcCtrl::scmExecFailedStatus) {
        // Counted among the lines made for bus callers: a calibration's
        // start fails as often as callers ask for one.
        const Log::CallerScope forCallers;
        LOG_ERROR << "ProcMon: Process execution failed\n";
    } else if (attr == eRestart && !stopFlag) {
        LOG_DEBUG << "ProcMon: Restart application\n";
        event = static_cast<int>(SysCtrlEventE::RestartApp);
    } else if (attr == eConfigEvent && !stopFlag) {
        LOG_DEBUG << "ProcMon: Config event\n";
        event = static_cast<int>(app == eTouchCalib ? SysCtrlEventE::TouchCalConfigDone : SysCtrlEventE::Reconfigure);
    } else if (attr == eCalibResult && app == eTouchCalib) {
        LOG_DEBUG << "ProcMon: TouchCal event " << (rc == 0 ? info.si_code : 0) << " : " << status << "\n";
        data = new EventData;
        data->flag = exited && status == 0;
        event = static_cast<int>(SysCtrlEventE::TouchCalResult);
    }
    pid = -1;
    // Posted under the mutex: once requestStop() has returned, this run posts
    // nothing any more.
    if (event >= 0)
        events->postEvent(event, data);
    pthread_mutex_unlock(&mtx);
    // Last touch of the object: the owner may release a finished monitor.
    clearRunning();
}
