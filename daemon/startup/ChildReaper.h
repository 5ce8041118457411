// Reaps the children that no monitor follows (the configuration tools, the
// touch-key calibration, a touch calibration started while another is
// followed) on one thread for all of them: no thread per child, and the main
// loop never waits for one.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ChildReaper {
public:
    // Starts a program: its process id, or -1 when it could not be started.
    using Spawn = std::function<pid_t()>;

    ChildReaper();
    // Ends the thread; children still running go on by themselves.
    ~ChildReaper();
    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;

    // Starts the thread unless it runs. False when it cannot be started.
    bool ensureRunning();

    // Reaps child when it ends; hold is released then.
    void add(pid_t child, std::shared_ptr<void> hold = nullptr);

    // One program of a kind at a time: when none of that kind runs, spawn
    // starts it now (its process id is returned); else it is kept, in place
    // of one kept before, and started when the running one has been reaped
    // (0 is returned). Its arguments are those of the latest request.
    pid_t startOne(int kind, Spawn spawn);

    // Children not reaped yet.
    size_t children() const;
    // Started later: requests kept while one of their kind runs.
    size_t kept() const;

private:
    struct Child {
        pid_t pid = -1;
        int pidfd = -1;
        int kind = -1;
        std::shared_ptr<void> hold;
    };

    void run();
    void addLocked(pid_t child, int kind, std::shared_ptr<void> hold);
    void wake();
    // Reaps what has ended; starts what was kept for its kind. Under mtx.
    void reapLocked();

    mutable std::mutex mtx;
    std::vector<Child> list;
    std::map<int, Spawn> keptSpawns;
    bool stopping = false;
    int wakeFd = -1;
    std::thread worker;
};
