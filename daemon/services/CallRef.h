// A reference to a bus call of the bus server's connection, kept off the bus
// thread until the call is answered (SDBusSrvOps::answerLater). Made with
// keepCall, in the handler: until it is let go, the caller's later calls
// wait (they take effect after this one and see its result). It is let go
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

// Keeps call (null: none) to be answered later. Bus thread, in the call's
// handler (under the bus lock).
CallRef keepCall(sd_bus_message* call);

} // namespace Service
