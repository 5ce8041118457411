// Base of the daemon's bus services.
#pragma once

#include <systemd/sd-bus.h>

#include <string>

namespace Service {

// Service kinds; the value is the registry key and fixes the order of every
// walk over the services.
enum ServiceTypeE : int {
    eScreenOps = 0,
    eSysDUnitCtrl = 1,
    eBuzzer = 2,
    eCfgOps = 3,
    eHwMonOps = 4,
    eSysOps = 5,
    eClientHwOps = 6,
    eDBusSrvOps = 7,
    eFileOps = 8,
    eSmbOps = 9,
    eConnManCtrl = 10,
};

class ServiceBase {
public:
    explicit ServiceBase(std::string name) : name(std::move(name)) {}
    virtual ~ServiceBase() = default;
    virtual ServiceTypeE getType() const = 0;
    virtual bool isType(ServiceTypeE t) const = 0;
    virtual void init() {}
    virtual void lateInit() {}
    // Member table for the bus server, or null when the service publishes
    // nothing on the bus.
    virtual const sd_bus_vtable* getBusVTable() const = 0;
    // Section the members are published under (path + "/" + section,
    // interface + "." + section); null for the main object.
    virtual const std::string* getDBusSection() const { return nullptr; }

    const std::string& getName() const { return name; }

protected:
    std::string name;
};

} // namespace Service

// Registers a service while the static objects are built. Use once in the
// service's source file (which includes core/SettingsDB.h and
// services/ServiceCtrl.h). A new service then needs nothing else to be
// registered, to have its bus table published and its lateInit called; its
// part in the fixed start-up steps goes into startup/ServiceSteps.cpp.
#define TVX_REGISTER_SERVICE(Class)                                                                   \
    namespace {                                                                                       \
    const bool tvxServiceRegistered_ =                                                                \
        (SettingsDB::getInstance()->getServiceCtrl()->registerService(new Class), true);              \
    }
