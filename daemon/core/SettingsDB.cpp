#include "core/SettingsDB.h"

#include "core/CfgObjMap.h"
#include "core/EventHandler.h"
#include "core/PluginCtrl.h"

std::shared_ptr<SettingsDB> SettingsDB::getInstance()
{
    // A function-local static is built on first use, whichever static object
    // asks first, and destroyed after every object that asked during static
    // construction.
    static std::shared_ptr<SettingsDB> instance(new SettingsDB);
    return instance;
}

SettingsDB::SettingsDB()
    : cfgMap(std::make_shared<CfgObjMap>()),
      devConf(makeDevConfig()),
      pluginCtrl(std::make_shared<PluginCtrl>()),
      serviceCtrl(makeServiceCtrl()),
      eventHdl(std::make_shared<EventHandler>()),
      vncList(makeFavList()),
      webList(makeFavList())
{
}

SettingsDB::~SettingsDB()
{
    // The configuration map goes first; the rest in reverse order of
    // declaration (services after the map, plug-ins after the services).
    cfgMap.reset();
}

#define TVX_STR_ACCESSORS(Setter, Getter, member)          \
    void SettingsDB::Setter(const std::string& v)          \
    {                                                      \
        std::lock_guard<std::mutex> lk(strMtx);            \
        member = v;                                        \
    }                                                      \
    std::string SettingsDB::Getter() const                 \
    {                                                      \
        std::lock_guard<std::mutex> lk(strMtx);            \
        return member;                                     \
    }

TVX_STR_ACCESSORS(setPasswdCifs, getPasswdCifs, passwdCifs)
TVX_STR_ACCESSORS(setPasswdVNC, getPasswdVNC, passwdVNC)
TVX_STR_ACCESSORS(setErrorMsg, getErrorMsg, errorMsg)
TVX_STR_ACCESSORS(setConfigFile, getConfigFile, configFile)
#undef TVX_STR_ACCESSORS

void SettingsDB::setError(bool e)
{
    std::lock_guard<std::mutex> lk(strMtx);
    error = e;
}

bool SettingsDB::getError() const
{
    std::lock_guard<std::mutex> lk(strMtx);
    return error;
}
