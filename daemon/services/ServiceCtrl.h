// The registry of the daemon's bus services.
#pragma once

#include "services/ServiceBase.h"

#include <map>
#include <memory>

namespace Service {
class SBuzzer;
class SCfgOps;
class SClientHwOps;
class SConnManCtrl;
class SDBusSrvOps;
class SFileOps;
class SHwMonOps;
class SScreenOps;
class SSmbOps;
class SSysDUnitCtrl;
class SSysOps;
} // namespace Service

// Written only while the static objects are built (single thread); read
// without a lock afterwards.
//
// A service plugs in with its own source file in services/: it registers
// itself there (TVX_REGISTER_SERVICE) and defines its typed getter below
// there too, so that adding a service touches no other file of this folder.
// A getter whose service is not built yet is declared only.
class ServiceCtrl {
public:
    using ServiceMap = std::map<Service::ServiceTypeE, std::shared_ptr<Service::ServiceBase>>;

    ServiceCtrl();
    virtual ~ServiceCtrl();
    ServiceCtrl(const ServiceCtrl&) = delete;
    ServiceCtrl& operator=(const ServiceCtrl&) = delete;

    // Takes ownership in every case; false (and the object destroyed) when a
    // service of that kind is already registered.
    bool registerService(Service::ServiceBase* service);
    bool unregisterService(Service::ServiceTypeE type);
    std::shared_ptr<Service::ServiceBase> getService(Service::ServiceTypeE type) const;
    const ServiceMap* getServices() const { return services.get(); }

    // The registered service of that kind when it is of that class, else
    // null. Each is defined in its service's source file.
    Service::SScreenOps* getScreenOps() const;
    Service::SSysDUnitCtrl* getSysDUnitCtrl() const;
    Service::SBuzzer* getBuzzer() const;
    Service::SCfgOps* getCfgOps() const;
    Service::SHwMonOps* getHwMonOps() const;
    Service::SClientHwOps* getClientHwOps() const;
    Service::SDBusSrvOps* getDBusSrvOps() const;
    Service::SSmbOps* getSmbOps() const;
    Service::SConnManCtrl* getConnManCtrl() const;
    Service::SSysOps* getSysOps() const;
    Service::SFileOps* getFileOps() const;

    // For the typed getters: the service of that kind as class T, or null.
    template <typename T>
    T* typed(Service::ServiceTypeE type) const
    {
        return dynamic_cast<T*>(getService(type).get());
    }

private:
    std::unique_ptr<ServiceMap> services;
};
