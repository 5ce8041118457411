// The main loop's mailbox: events posted by any thread, taken in order by
// the main loop.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

enum class SysCtrlEventE : int {
    ServiceRequest = 0,
    RestartApp = 1,
    SetEnv = 2,
    ConfigLoaded = 3,
    Reconfigure = 4,
    Shutdown = 5,
    FtdModeOn = 6,
    StartTouchCal = 7,
    TouchCalResult = 8,
    TouchCalConfigDone = 9,
    TimeZoneChanged = 10,
};

struct EventData {
    std::string text;  // touch calibration arguments (StartTouchCal)
    bool flag = false; // touch calibration succeeded (TouchCalResult)
    // The place the requested program holds among those callers may have
    // run at once (StartTouchCal); kept until its process is reaped.
    std::shared_ptr<void> hold;
};

// Every posted event is kept, in order, with its own data: a post never
// replaces a pending one. What bus callers other than root ask for is
// bounded, so that they neither fill the mailbox nor make the daemon's and
// root's events wait long: such an event without data is queued once at a
// time (one pending does the same work after the change that asked for it),
// and of those with data at most scmMaxOthersPending wait.
//
// A post may carry a completion (done), which the main loop calls once it
// has acted on the event (applied true; for a reconfiguration, once the
// user file is read again), or when the event is dropped
// because the daemon stops (false); a request that joins one already
// pending is completed with it. Completions run without the mailbox's lock.
class EventHandler {
public:
    using Done = std::function<void(bool applied)>;

    struct Event {
        int id = -1;
        bool hasData = false;
        EventData data;
        bool byOthers = false; // posted for a bus caller other than root
        std::vector<Done> done;
        // Calls the completions (applied: the main loop acted on the
        // event) and lets them go.
        void finish(bool applied);
    };

    // Events with data of callers other than root that wait at most.
    static constexpr size_t scmMaxOthersPending = 8;

    EventHandler();
    ~EventHandler();
    EventHandler(const EventHandler&) = delete;
    EventHandler& operator=(const EventHandler&) = delete;

    // Queues the event; the mailbox takes ownership of data (may be null).
    // Once the mailbox is closed, nothing is queued and done runs at once
    // with false.
    void postEvent(int id, EventData* data = nullptr, Done done = nullptr);
    void postEvent(SysCtrlEventE id, EventData* data = nullptr, Done done = nullptr)
    {
        postEvent(static_cast<int>(id), data, std::move(done));
    }
    // As postEvent for a request of a bus caller other than root (see the
    // class). False when an event with data was refused (data freed, done
    // run with false): scmMaxOthersPending of theirs wait.
    bool postOthersEvent(int id, EventData* data = nullptr, Done done = nullptr);
    bool postOthersEvent(SysCtrlEventE id, EventData* data = nullptr, Done done = nullptr)
    {
        return postOthersEvent(static_cast<int>(id), data, std::move(done));
    }
    // postEvent for root or the daemon, postOthersEvent for other callers.
    bool postEventFor(bool byRoot, SysCtrlEventE id, EventData* data = nullptr, Done done = nullptr)
    {
        if (!byRoot)
            return postOthersEvent(id, data, std::move(done));
        postEvent(id, data, std::move(done));
        return true;
    }
    // The main loop ends: the events still queued (their completions are
    // the caller's to run), and no later post is queued.
    std::deque<Event> close();

    // Blocks until an event is queued and takes it.
    Event waitEvent();
    // Takes the oldest event if there is one.
    bool tryTakeEvent(Event& out);
    size_t pendingCount() const;
    // The requests that wait for the queued events (their completions).
    size_t pendingRequests() const;

    // Readable while events are queued (for poll()).
    int fd() const { return efd; }

private:
    mutable std::mutex mtx;
    std::condition_variable cv;
    std::deque<Event> queue;
    size_t othersWithData = 0; // of queue, under mtx
    bool closed = false;       // under mtx

    void pushLocked(Event ev);
    int efd = -1;
};
