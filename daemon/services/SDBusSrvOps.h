// Service that owns the bus server and passes the other parts' signals on.
#pragma once

#include "dbus/TavrixManager.h"
#include "services/ServiceBase.h"

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Service {

class SDBusSrvOps : public ServiceBase {
public:
    SDBusSrvOps();
    ~SDBusSrvOps() override;

    ServiceTypeE getType() const override { return eDBusSrvOps; }
    bool isType(ServiceTypeE t) const override { return t == eDBusSrvOps; }
    void init() override;
    const sd_bus_vtable* getBusVTable() const override { return nullptr; }

    bool start();
    // Stops and deletes the manager. Callers on other threads that are inside
    // a forwarder keep it alive until they return; nothing is sent afterwards.
    bool stop();
    sd_bus* getDBus();
    // The connection's lock (see TavrixManager::getDBusMtx); null before
    // init and after stop. A pointer once handed out stays valid for the
    // daemon's life: every manager of this service uses the same mutex.
    std::mutex* getDBusMtx();

    void addSysEvent(SysEventE event);
    void signalEventList(std::list<CHwObj>* list, CHwObjTypE type);
    void signalEvent(std::pair<uint8_t, bool>* event, CHwObjTypE type);
    void signalDBusBoolEvent(const std::string& member, const std::string& section, bool value);
    // See TavrixManager::answerLater; nothing is sent without a manager.
    void answerLater(sd_bus_message* call, const std::function<int(sd_bus_message*, sd_bus_error*)>& answer);
    // See TavrixManager::keepCall and releaseCall (a plain reference
    // without a manager).
    sd_bus_message* keepCall(sd_bus_message* call);
    void releaseCall(sd_bus_message* call);
    // The manager is on the bus and sends signals (see
    // TavrixManager::isConnected).
    bool isConnected();
    // See TavrixManager::heldCalls and waitingSenders (0 without a
    // manager).
    size_t heldCalls();
    size_t waitingSenders();
    // See TavrixManager::emitPropertiesChanged.
    void emitPropertiesChanged(const std::string& section, const std::vector<std::string>& names);

private:
    std::shared_ptr<TavrixManager> manager();
    std::mutex busMtx;
    std::mutex mgrMtx;
    std::shared_ptr<TavrixManager> mgr;
};

} // namespace Service
