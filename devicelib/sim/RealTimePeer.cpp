#include "RealTimePeer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>

namespace zent::sim {

RealTimePeer::RealTimePeer(const std::string& modelName, us hold, us gap)
    : controller(Controller::attach(modelName))
    , hold(hold)
    , gap(gap)
    , random(std::random_device{}())
{
    if (!controller)
        throw std::runtime_error("no simulated controller " + modelName + ": " + std::strerror(errno));
    thread = std::thread([this] { run(); });
}

RealTimePeer::~RealTimePeer()
{
    stop();
}

void RealTimePeer::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();
}

bool RealTimePeer::pause(us d)
{
    std::unique_lock<std::mutex> lock(mutex);
    return !wake.wait_for(lock, d, [this] { return stopping; });
}

RealTimePeer::us RealTimePeer::drawGap(us hold, us gap, std::minstd_rand& random)
{
    const long long spread = std::min(gap, (hold + gap) / 5).count();
    return gap + us(std::uniform_int_distribution<long long>(-spread, spread)(random));
}

void RealTimePeer::run()
{
    // The real-time side runs beside Linux, not behind its load: the thread
    // asks for real-time scheduling (root gets it), so that a busy machine
    // stretches neither its hold (it would keep the controller for as long
    // as the thread waits for a core) nor its gap. Refused, it runs as it is.
    sched_param param{};
    param.sched_priority = 1;
    (void)::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param);
    for (;;) {
        if (controller->realTimeTake()) {
            taken++;
            bool go = pause(hold);
            controller->realTimeRelease();
            if (!go)
                return;
        }
        if (!pause(drawGap(hold, gap, random)))
            return;
    }
}

} // namespace zent::sim
