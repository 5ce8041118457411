// The port to a simulated controller: each open attaches to the model named
// by ZENT_SIM (or the name given), and its descriptor identifies the
// connection towards the model.
#pragma once

#include "Controller.h"
#include "Port.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zent::sim {

class SimPort : public zent::Port {
public:
    SimPort() = default;
    explicit SimPort(std::string name)
        : fixedName(std::move(name))
    {
    }

    int open() override;
    int ioctl(int fd, unsigned long request, void* argument) override;
    void close(int fd) override;

private:
    std::mutex mutex;
    std::map<int, std::unique_ptr<Controller>> attached;
    std::string fixedName;
};

// This process's id, kept across calls and renewed in a forked child.
int currentPid();

} // namespace zent::sim
