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
// replaces a pending one.
class EventHandler {
public:
    struct Event {
        int id = -1;
        bool hasData = false;
        EventData data;
    };

    EventHandler();
    ~EventHandler();
    EventHandler(const EventHandler&) = delete;
    EventHandler& operator=(const EventHandler&) = delete;

    // Queues the event; the mailbox takes ownership of data (may be null).
    void postEvent(int id, EventData* data = nullptr);
    void postEvent(SysCtrlEventE id, EventData* data = nullptr) { postEvent(static_cast<int>(id), data); }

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
    int efd = -1;
};
