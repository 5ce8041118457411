/*
 * Carries events from any thread to one consumer. Every post goes through post(), which under the
 * mutex queues the event, joins it to an equal one or refuses it. The eventfd and othersWithData
 * follow the queue: pushLocked raises them and takeFront lowers them. The consumer either blocks
 * in waitEvent or polls the descriptor and calls tryTakeEvent.
 */
#include "core/EventHandler.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

EventHandler::EventHandler()
{
    // Semaphore mode: the counter equals the number of queued events.
    efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
}

EventHandler::~EventHandler()
{
    if (efd >= 0)
        ::close(efd);
}

namespace {
// Moves the payload into the event; the emptied EventData is freed when the unique_ptr ends. Null
// data leaves hasData false, which makes the event open to joining in post().
EventHandler::Event makeEvent(int id, std::unique_ptr<EventData> data, bool byOthers, bool fileRead = false)
{
    EventHandler::Event ev;
    ev.id = id;
    ev.byOthers = byOthers;
    ev.fileRead = fileRead;
    if (data) {
        ev.hasData = true;
        ev.data = std::move(*data);
    }
    return ev;
}
} // namespace

void EventHandler::pushLocked(Event ev)
{
    // The same condition as in takeFront, so that the count matches the queued events it stands
    // for.
    if (ev.byOthers && ev.hasData)
        ++othersWithData;
    queue.push_back(std::move(ev));
    if (efd >= 0) {
        uint64_t one = 1;
        ssize_t n = ::write(efd, &one, sizeof one);
        (void)n;
    }
}

bool EventHandler::post(Event ev)
{
    bool taken = true;
    {
        std::lock_guard<std::mutex> lk(mtx);
        bool same = false;
        // fileRead must match too: an event with the mark does not make the main loop read the
        // user file, so it cannot stand in for one without it.
        if (ev.byOthers && !ev.hasData)
            for (const Event& e : queue)
                same = same || (e.byOthers && !e.hasData && e.id == ev.id && e.fileRead == ev.fileRead);
        // Both cases report true although nothing is queued; false is kept for the bound alone.
        // With 8 events with data waiting, the ninth is refused, and its data is freed with ev,
        // after the lock is released.
        if (closed || same) {
            // Closed: the main loop has ended. Same: the one that waits is
            // acted on after this request came, on the state it left.
        } else if (ev.hasData && ev.byOthers && othersWithData >= scmMaxOthersPending) {
            taken = false;
        } else {
            pushLocked(std::move(ev));
        }
    }
    cv.notify_all();
    return taken;
}

void EventHandler::postEvent(int id, EventData* data)
{
    post(makeEvent(id, std::unique_ptr<EventData>(data), false));
}

bool EventHandler::postOthersEvent(int id, EventData* data)
{
    return post(makeEvent(id, std::unique_ptr<EventData>(data), true));
}

bool EventHandler::postEventFor(bool byRoot, SysCtrlEventE id, EventData* data)
{
    return post(makeEvent(static_cast<int>(id), std::unique_ptr<EventData>(data), !byRoot));
}

void EventHandler::postFileReadEvent(bool byRoot, SysCtrlEventE id)
{
    // Without data the bound does not apply, so the result can be ignored.
    post(makeEvent(static_cast<int>(id), nullptr, !byRoot, true));
}

void EventHandler::close()
{
    // Let go after the lock: an event's data may hold a place of its caller
    // (a calibration's), released then.
    std::deque<Event> left;
    std::lock_guard<std::mutex> lk(mtx);
    closed = true;
    left.swap(queue);
    othersWithData = 0;
}

// The caller holds the mutex and has checked that q is not empty. A read in semaphore mode takes
// one off the counter: with three events queued, two remain and the descriptor stays readable.
static void takeFront(std::deque<EventHandler::Event>& q, int efd, size_t& othersWithData, EventHandler::Event& out)
{
    out = std::move(q.front());
    q.pop_front();
    if (out.byOthers && out.hasData)
        --othersWithData;
    if (efd >= 0) {
        uint64_t v;
        ssize_t n = ::read(efd, &v, sizeof v);
        (void)n;
    }
}

EventHandler::Event EventHandler::waitEvent()
{
    std::unique_lock<std::mutex> lk(mtx);
    // The condition is checked under the lock before sleeping, so an event posted earlier is not
    // missed.
    cv.wait(lk, [this] { return !queue.empty(); });
    Event ev;
    takeFront(queue, efd, othersWithData, ev);
    return ev;
}

bool EventHandler::tryTakeEvent(Event& out)
{
    std::lock_guard<std::mutex> lk(mtx);
    if (queue.empty())
        return false;
    takeFront(queue, efd, othersWithData, out);
    return true;
}

size_t EventHandler::pendingCount() const
{
    std::lock_guard<std::mutex> lk(mtx);
    return queue.size();
}
