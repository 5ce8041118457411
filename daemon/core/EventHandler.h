// The main loop's mailbox: events posted by any thread, taken in order by
// the main loop.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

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
// time (one pending of the same id and the same mark does the same work
// after the change that asked for it), and of those with data at most
// scmMaxOthersPending wait.
//
// A reconfiguration (ConfigLoaded, Reconfigure) asked for over the bus is
// posted once its caller's thread has read the user file again (fileRead):
// the main loop then reconfigures from the state in memory without reading
// the file a second time, so that what the caller changed after its reply
// is not read over. The daemon's own reconfigurations (an application's
// end, SIGUSR1, a plug-in's reload) have the main loop read the file.
class EventHandler {
public:
    struct Event {
        int id = -1;
        bool hasData = false;
        EventData data;
        bool byOthers = false; // posted for a bus caller other than root
        bool fileRead = false; // the user file was read again for it already
    };

    // Events with data of callers other than root that wait at most.
    static constexpr size_t scmMaxOthersPending = 8;

    EventHandler();
    ~EventHandler();
    EventHandler(const EventHandler&) = delete;
    EventHandler& operator=(const EventHandler&) = delete;

    // Queues the event; the mailbox takes ownership of data (may be null).
    // Once the mailbox is closed, nothing is queued.
    void postEvent(int id, EventData* data = nullptr);
    void postEvent(SysCtrlEventE id, EventData* data = nullptr) { postEvent(static_cast<int>(id), data); }
    // As postEvent for a request of a bus caller other than root (see the
    // class). False when an event with data was refused (data freed):
    // scmMaxOthersPending of theirs wait.
    bool postOthersEvent(int id, EventData* data = nullptr);
    bool postOthersEvent(SysCtrlEventE id, EventData* data = nullptr)
    {
        return postOthersEvent(static_cast<int>(id), data);
    }
    // postEvent for root or the daemon, postOthersEvent for other callers.
    bool postEventFor(bool byRoot, SysCtrlEventE id, EventData* data = nullptr);
    // As postEventFor, for a reconfiguration whose re-read of the user file
    // the poster has done (marked fileRead). Never refused.
    void postFileReadEvent(bool byRoot, SysCtrlEventE id);
    // The main loop ends: the events still queued are dropped, and no later
    // post is queued.
    void close();

    // Blocks until an event is queued and takes it.
    Event waitEvent();
    // Takes the oldest event if there is one.
    bool tryTakeEvent(Event& out);
    size_t pendingCount() const;

    // Readable while events are queued (for poll()).
    int fd() const { return efd; }

private:
    mutable std::mutex mtx;
    std::condition_variable cv;
    std::deque<Event> queue;
    size_t othersWithData = 0; // of queue, under mtx
    bool closed = false;       // under mtx

    // Queues ev (or joins the same one of other callers that waits); false
    // when refused.
    bool post(Event ev);
    void pushLocked(Event ev);
    int efd = -1;
};
