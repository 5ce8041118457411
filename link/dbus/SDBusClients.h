// The clients shared by the whole program: the system daemon's and the idle
// screen's. Made on first use; the daemon client opens the system bus.
#pragma once

#include "dbus/SDBusApp.h"
#include "dbus/SDBusTavrix.h"

#include <memory>

class SDBusClients {
public:
    virtual ~SDBusClients() = default;

    // The one object of the process, created on the first call.
    static std::shared_ptr<SDBusClients> clients();

    std::shared_ptr<SDBusTavrix> getTavrix() const { return tavrix; }
    std::shared_ptr<SDBusApp> getApp() const { return app; }

private:
    SDBusClients();

    std::shared_ptr<SDBusTavrix> tavrix;
    std::shared_ptr<SDBusApp> app;
};
