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
EventHandler::Event makeEvent(int id, std::unique_ptr<EventData> data, bool byOthers)
{
    EventHandler::Event ev;
    ev.id = id;
    ev.byOthers = byOthers;
    if (data) {
        ev.hasData = true;
        ev.data = std::move(*data);
    }
    return ev;
}
} // namespace

void EventHandler::pushLocked(Event ev)
{
    if (ev.byOthers && ev.hasData)
        ++othersWithData;
    queue.push_back(std::move(ev));
    if (efd >= 0) {
        uint64_t one = 1;
        ssize_t n = ::write(efd, &one, sizeof one);
        (void)n;
    }
}

void EventHandler::Event::finish(bool applied)
{
    std::vector<Done> all;
    all.swap(done);
    for (Done& d : all)
        if (d)
            d(applied);
}

void EventHandler::postEvent(int id, EventData* data, Done done)
{
    Event ev = makeEvent(id, std::unique_ptr<EventData>(data), false);
    if (done)
        ev.done.push_back(std::move(done));
    {
        std::lock_guard<std::mutex> lk(mtx);
        if (!closed) {
            pushLocked(std::move(ev));
            ev.done.clear();
        }
    }
    // Not queued: the main loop has ended.
    ev.finish(false);
    cv.notify_all();
}

bool EventHandler::postOthersEvent(int id, EventData* data, Done done)
{
    Event ev = makeEvent(id, std::unique_ptr<EventData>(data), true);
    if (done)
        ev.done.push_back(std::move(done));
    bool taken = true;
    {
        std::lock_guard<std::mutex> lk(mtx);
        Event* same = nullptr;
        if (!ev.hasData)
            for (Event& e : queue)
                if (e.byOthers && !e.hasData && e.id == id)
                    same = &e;
        if (closed) {
            // Completed below as dropped.
        } else if (same) {
            // Acted on after this request came: it completes this one too.
            for (Done& d : ev.done)
                same->done.push_back(std::move(d));
            ev.done.clear();
        } else if (ev.hasData && othersWithData >= scmMaxOthersPending) {
            taken = false;
        } else {
            pushLocked(std::move(ev));
            ev.done.clear();
        }
    }
    ev.finish(false);
    cv.notify_all();
    return taken;
}

std::deque<EventHandler::Event> EventHandler::close()
{
    std::deque<Event> left;
    std::lock_guard<std::mutex> lk(mtx);
    closed = true;
    left.swap(queue);
    othersWithData = 0;
    return left;
}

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

size_t EventHandler::pendingRequests() const
{
    std::lock_guard<std::mutex> lk(mtx);
    size_t n = 0;
    for (const Event& e : queue)
        n += e.done.size();
    return n;
}
