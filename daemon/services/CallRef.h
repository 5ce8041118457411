// A reference to a bus call of the bus server's connection, kept off the bus
// thread until the call is answered (SDBusSrvOps::answerLater). It is let go
// under the bus lock: the bus thread changes the reference counts of the
// same message and its connection, and they are not atomic.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>

namespace Service {

struct ReleaseCall {
    void operator()(sd_bus_message* m) const;
};
using CallRef = std::unique_ptr<sd_bus_message, ReleaseCall>;

} // namespace Service
