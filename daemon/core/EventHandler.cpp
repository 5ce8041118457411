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

void EventHandler::postEvent(int id, EventData* data)
{
    std::unique_ptr<EventData> owned(data);
    Event ev;
    ev.id = id;
    if (owned) {
        ev.hasData = true;
        ev.data = std::move(*owned);
    }
    {
        std::lock_guard<std::mutex> lk(mtx);
        queue.push_back(std::move(ev));
        if (efd >= 0) {
            uint64_t one = 1;
            ssize_t n = ::write(efd, &one, sizeof one);
            (void)n;
        }
    }
    cv.notify_all();
}

static void takeFront(std::deque<EventHandler::Event>& q, int efd, EventHandler::Event& out)
{
    out = std::move(q.front());
    q.pop_front();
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
    takeFront(queue, efd, ev);
    return ev;
}

bool EventHandler::tryTakeEvent(Event& out)
{
    std::lock_guard<std::mutex> lk(mtx);
    if (queue.empty())
        return false;
    takeFront(queue, efd, out);
    return true;
}

size_t EventHandler::pendingCount() const
{
    std::lock_guard<std::mutex> lk(mtx);
    return queue.size();
}
