#include "services/SDBusSrvOps.h"

#include "core/SettingsDB.h"
#include "services/ServiceCtrl.h"

namespace Service {

SDBusSrvOps::SDBusSrvOps() : ServiceBase("DBusSrvOps") {}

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
    if (old)
        old->stop();
}

bool SDBusSrvOps::start()
{
    auto m = manager();
    if (!m)
        return false;
    m->start();
    return true;
}

bool SDBusSrvOps::stop()
{
    std::shared_ptr<TavrixManager> m;
    {
        std::lock_guard<std::mutex> lk(mgrMtx);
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

void SDBusSrvOps::emitPropertiesChanged(const std::string& section,
                                        const std::function<int(sd_bus_message*)>& appendChanged)
{
    auto m = manager();
    if (!m || !m->isConnected())
        return;
    const std::string path = TavrixManager::scmObjPath + "/" + section;
    const std::string iface = TavrixManager::scmInterface + "." + section;
    // The message is made and released under the connection's lock (it
    // holds a reference to the connection), filled outside it and sent by
    // the manager, which wakes the bus thread when it stays queued.
    sd_bus_message* msg = nullptr;
    {
        std::lock_guard<std::mutex> lk(*m->getDBusMtx());
        sd_bus* b = m->getDBus();
        if (!b || sd_bus_message_new_signal(b, &msg, path.c_str(), "org.freedesktop.DBus.Properties",
                                            "PropertiesChanged") < 0)
            return;
    }
    int r = sd_bus_message_append(msg, "s", iface.c_str());
    if (r >= 0)
        r = sd_bus_message_open_container(msg, 'a', "{sv}");
    if (r >= 0)
        r = appendChanged(msg);
    if (r >= 0)
        r = sd_bus_message_close_container(msg);
    if (r >= 0)
        r = sd_bus_message_append(msg, "as", 0);
    if (r < 0) {
        LOG_ERROR << "DBusSrvOps: Failed to build the change of " << iface << ": " << Log::sysError(-r) << "\n";
        std::lock_guard<std::mutex> lk(*m->getDBusMtx());
        sd_bus_message_unref(msg);
        return;
    }
    m->sendDBusMsg(msg);
}

} // namespace Service

Service::SDBusSrvOps* ServiceCtrl::getDBusSrvOps() const { return typed<Service::SDBusSrvOps>(Service::eDBusSrvOps); }

TVX_REGISTER_SERVICE(Service::SDBusSrvOps)
