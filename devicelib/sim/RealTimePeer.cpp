#include "RealTimePeer.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zent::sim {

RealTimePeer::RealTimePeer(const std::string& modelName, us hold, us gap)
    : controller(Controller::attach(modelName))
    , hold(hold)
    , gap(gap)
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

void RealTimePeer::run()
{
    for (;;) {
        if (controller->realTimeTake()) {
            taken++;
            bool go = pause(hold);
            controller->realTimeRelease();
            if (!go)
                return;
        }
        if (!pause(gap))
            return;
    }
}

} // namespace zent::sim
