// The registry of the daemon's bus services.
#pragma once

#include "services/ServiceBase.h"

#include <map>
#include <memory>

namespace Service {
class SCfgOps;
class SDBusSrvOps;
class SSysDUnitCtrl;
}

// Written only while the static objects are built (single thread); read
// without a lock afterwards.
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

    Service::SDBusSrvOps* getDBusSrvOps() const;
    Service::SSysDUnitCtrl* getSysDUnitCtrl() const;
    Service::SCfgOps* getCfgOps() const;

private:
    template <typename T>
    T* typed(Service::ServiceTypeE type) const
    {
        return dynamic_cast<T*>(getService(type).get());
    }
    std::unique_ptr<ServiceMap> services;
};
