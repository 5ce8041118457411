// A reference to a bus call of the bus server's connection, kept off the bus
// thread until the call is answered (SDBusSrvOps::answerLater). Made with
// keepCall, in the handler: until it is let go, the caller's later calls
// wait (they take effect after this one and see its result). It is let go
// under the bus lock: the bus thread changes the reference counts of the
// same message and its connection, and they are not atomic.
#pragma once

#include "core/EventHandler.h"

#include <systemd/sd-bus.h>

#include <functional>
#include <memory>
#include <vector>

namespace Service {

struct ReleaseCall {
    void operator()(sd_bus_message* m) const;
};
using CallRef = std::unique_ptr<sd_bus_message, ReleaseCall>;

// Keeps call (null: none) to be answered later. Bus thread, in the call's
// handler (under the bus lock).
CallRef keepCall(sd_bus_message* call);

// The answer to a kept call, as its handler would have given it: the reply
// sent, or the error set in err.
using Reply = std::function<int(sd_bus_message* call, sd_bus_error* err)>;
// A completion for a request to the main loop (EventHandler::Done) that
// answers the calls once the main loop has acted on it (with reply), or
// with Failed when it never will (the daemon stops). The calls are let go
// right after their answers, so that their callers' next calls go on.
EventHandler::Done answerWhenApplied(std::vector<CallRef> calls, Reply reply);

} // namespace Service
