// The daemon's process-wide registry of shared objects.
#pragma once

#include "core/Log.h"

#include <memory>
#include <mutex>
#include <string>

class CfgObjMap;
class EventHandler;
class PluginCtrl;
// Objects of the layers above this base (config/, services/). The settings
// hold shared ownership of them; they are made in their own layer's files
// (see the make functions below), so nothing here includes their headers.
class DevConfig;
class FavList;
class ServiceCtrl;

class SettingsDB {
public:
    // Created on first use (while the static objects are built); lives until
    // the process exits. Plug-ins reach the same object.
    static std::shared_ptr<SettingsDB> getInstance();

    ~SettingsDB();
    SettingsDB(const SettingsDB&) = delete;
    SettingsDB& operator=(const SettingsDB&) = delete;

    // Default paths; never changed.
    const std::string logPath = "/var/log/tavrix.log";
    const std::string recalibFile = "/mnt/config/recalib";

    std::shared_ptr<CfgObjMap> getCfgMap() const { return cfgMap; }
    std::shared_ptr<DevConfig> getDevConf() const { return devConf; }
    std::shared_ptr<PluginCtrl> getPluginCtrl() const { return pluginCtrl; }
    std::shared_ptr<ServiceCtrl> getServiceCtrl() const { return serviceCtrl; }
    std::shared_ptr<EventHandler> getEventHdl() const { return eventHdl; }
    std::shared_ptr<FavList> getVNCList() const { return vncList; }
    std::shared_ptr<FavList> getWebList() const { return webList; }

    Log::Logger* getLogger() const { return Log::current(); }
    void setLogger(Log::Logger* logger) { Log::setCurrent(logger); }

    // Plain passwords (decrypted at start-up and on reconfiguration).
    void setPasswdCifs(const std::string& p);
    std::string getPasswdCifs() const;
    void setPasswdVNC(const std::string& p);
    std::string getPasswdVNC() const;

    void setError(bool e);
    bool getError() const;
    void setErrorMsg(const std::string& m);
    std::string getErrorMsg() const;

    void setConfigFile(const std::string& f);
    std::string getConfigFile() const;

private:
    SettingsDB();

    // Defined next to the classes they make (config/DevConfig.cpp,
    // config/FavList.cpp, services/ServiceCtrl.cpp).
    static std::shared_ptr<DevConfig> makeDevConfig();
    static std::shared_ptr<FavList> makeFavList();
    static std::shared_ptr<ServiceCtrl> makeServiceCtrl();

    std::shared_ptr<CfgObjMap> cfgMap;
    mutable std::mutex strMtx;
    std::string passwdCifs;
    std::string passwdVNC;
    bool error = false;
    std::string errorMsg;
    std::string configFile = "/usr/share/tavrix/config.xml";
    std::shared_ptr<DevConfig> devConf;
    std::shared_ptr<PluginCtrl> pluginCtrl;
    std::shared_ptr<ServiceCtrl> serviceCtrl;
    std::shared_ptr<EventHandler> eventHdl;
    std::shared_ptr<FavList> vncList;
    std::shared_ptr<FavList> webList;
};
