// Follows one child of the application controller and reports its end to the
// main loop.
#pragma once

#include "core/ThreadBase.h"
#include "startup/ProcCtrl.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>

// One child per run of the thread; the monitor is reused for the next child.
// The child is reaped under the monitor's mutex, so that a process id is
// signalled (signalChild) only while it still names our unreaped child.
// stopThread ends a run at once, also while the child lives: the child is
// then left to itself (not reaped, nothing posted), so that no monitor
// thread outlives its owner.
class ProcMon : public ThreadBase {
public:
    ProcMon();
    ~ProcMon() override;

    // Stores the child for the next run; nothing else. hold: released once
    // the child is reaped (or no longer followed).
    void init(int pid, ProcAttrE attr, AppsE app, std::shared_ptr<void> hold = nullptr);
    void Run() override;
    int stopThread() override;

    // True while the stored child exists and has not been reaped.
    bool hasLiveChild();
    // Sends sig to the child when it has not been reaped yet; true when sent.
    bool signalChild(int sig);
    // Waits until the child has been reaped, at most d. True when reaped.
    // (requestStop() marks a run as stopped, so that its end posts nothing.)
    bool waitReaped(std::chrono::milliseconds d);

    // waitid() for one child, resumed after signals; 0 or -1 with errno.
    static int waitChild(int pid, siginfo_t* info, int flags);

private:
    // Waits until the child has ended, without reaping it. False when
    // stopThread ended the wait first.
    bool waitForEnd(int child);

    int wakeFd = -1;
    std::atomic<bool> leave{false};
    int pid = -1;
    ProcAttrE attr = eRestart;
    AppsE app = eServiceApp;
    bool reaped = true;
    std::shared_ptr<void> held; // under mtx
};
