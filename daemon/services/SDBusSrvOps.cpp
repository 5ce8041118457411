/*
 * Forwards calls from the daemon's other parts to the bus manager, which can be replaced or
 * dropped while they run. Each forwarder takes its own shared reference through manager() and
 * works on that, so mgrMtx guards only the pointer and is not held during the call. init() must
 * come before start(); after stop() the forwarders do nothing or return a null, false or zero
 * result until init() runs again. The functions at the end keep and release bus calls for code
 * that holds no pointer to this service.
 */
#include "services/SDBusSrvOps.h"

#include "services/CallRef.h"

#include "core/SettingsDB.h"
#include "services/ServiceCtrl.h"

namespace Service {

SDBusSrvOps::SDBusSrvOps() : ServiceBase("DBusSrvOps") {}

// Runs before the members go, so the manager is stopped while busMtx, whose address it was given,
// still exists.
SDBusSrvOps::~SDBusSrvOps() { stop(); }

std::shared_ptr<TavrixManager> SDBusSrvOps::manager()
{
    std::lock_guard<std::mutex> lk(mgrMtx);
    return mgr;
}

void SDBusSrvOps::init()
{
    auto fresh = std::make_shared<TavrixManager>(&busMtx);
    std::shared_ptr<TavrixManager> old;
    {
        std::lock_guard<std::mutex> lk(mgrMtx);
        old = std::exchange(mgr, fresh);
    }
    // Stopped outside mgrMtx: a thread entering a forwarder meanwhile gets the new manager without
    // waiting for the old one to end.
    if (old)
        old->stop();
}

bool SDBusSrvOps::start()
{
    auto m = manager();
    if (!m)
        return false;
    m->start();
    // True says only that there was a manager to start.
    return true;
}

bool SDBusSrvOps::stop()
{
    std::shared_ptr<TavrixManager> m;
    {
        std::lock_guard<std::mutex> lk(mgrMtx);
        // Taking the pointer out under the lock lets just one of two concurrent callers stop the
        // manager; the other finds null and returns false.
        m = std::exchange(mgr, nullptr);
    }
    if (!m)
        return false;
    m->stop();
    return true;
}

sd_bus* SDBusSrvOps::getDBus()
{
    auto m = manager();
    return m ? m->getDBus() : nullptr;
}

std::mutex* SDBusSrvOps::getDBusMtx()
{
    auto m = manager();
    return m ? m->getDBusMtx() : nullptr;
}

void SDBusSrvOps::addSysEvent(SysEventE event)
{
    if (auto m = manager())
        m->addSysEvent(event);
}

// Takes over the list: without a manager it is deleted here, so the caller must not touch it
// afterwards.
void SDBusSrvOps::signalEventList(std::list<CHwObj>* list, CHwObjTypE type)
{
    if (auto m = manager())
        m->addEventList(list, type);
    else
        delete list;
}

void SDBusSrvOps::signalEvent(std::pair<uint8_t, bool>* event, CHwObjTypE type)
{
    if (auto m = manager())
        m->addEvent(event, type);
}

void SDBusSrvOps::signalDBusBoolEvent(const std::string& member, const std::string& section, bool value)
{
    if (auto m = manager())
        m->signalDBusBoolEvent(member, section, value);
}

void SDBusSrvOps::answerLater(sd_bus_message* call,
                              const std::function<int(sd_bus_message*, sd_bus_error*)>& answer)
{
    if (auto m = manager())
        m->answerLater(call, answer);
}

sd_bus_message* SDBusSrvOps::keepCall(sd_bus_message* call)
{
    if (auto m = manager())
        return m->keepCall(call);
    // sd-bus does not make its reference counts thread safe, so the count changes under the same
    // mutex every manager is given.
    std::lock_guard<std::mutex> lk(busMtx);
    return sd_bus_message_ref(call);
}

void SDBusSrvOps::releaseCall(sd_bus_message* m)
{
    if (!m)
        return;
    if (auto mgr = manager()) {
        mgr->releaseCall(m);
        return;
    }
    // No manager: no bus thread, and a thread that holds the lock holds it
    // plainly (not from inside a handler).
    std::lock_guard<std::mutex> lk(busMtx);
    sd_bus_message_unref(m);
}

bool SDBusSrvOps::isConnected()
{
    auto m = manager();
    return m && m->isConnected();
}

size_t SDBusSrvOps::heldCalls()
{
    auto m = manager();
    return m ? m->heldCalls() : 0;
}

size_t SDBusSrvOps::waitingSenders()
{
    auto m = manager();
    return m ? m->waitingSenders() : 0;
}

void SDBusSrvOps::emitPropertiesChanged(const std::string& section, const std::vector<std::string>& names)
{
    if (auto m = manager())
        m->emitPropertiesChanged(section, names);
}

} // namespace Service

namespace {
Service::SDBusSrvOps* busServer()
{
    auto db = SettingsDB::getInstance();
    auto services = db ? db->getServiceCtrl() : nullptr;
    return services ? services->getDBusSrvOps() : nullptr;
}
} // namespace

// Looks the server up at release time, so a call kept through a manager may be released after that
// manager has gone.
void Service::ReleaseCall::operator()(sd_bus_message* m) const
{
    if (SDBusSrvOps* bus = busServer())
        bus->releaseCall(m);
    else
        sd_bus_message_unref(m); // no bus server, no bus thread
}

// A null call gives an empty CallRef.
Service::CallRef Service::keepCall(sd_bus_message* call)
{
    if (!call)
        return nullptr;
    if (SDBusSrvOps* bus = busServer())
        return CallRef(bus->keepCall(call));
    return CallRef(sd_bus_message_ref(call));
}

Service::SDBusSrvOps* ServiceCtrl::getDBusSrvOps() const { return typed<Service::SDBusSrvOps>(Service::eDBusSrvOps); }

TVX_REGISTER_SERVICE(Service::SDBusSrvOps)
