#include "services/ServiceCtrl.h"

#include "services/SCfgOps.h"
#include "services/SDBusSrvOps.h"
#include "services/SSysDUnitCtrl.h"

ServiceCtrl::ServiceCtrl() : services(std::make_unique<ServiceMap>()) {}

ServiceCtrl::~ServiceCtrl() = default;

bool ServiceCtrl::registerService(Service::ServiceBase* service)
{
    if (!service)
        return false;
    std::shared_ptr<Service::ServiceBase> sp(service);
    return services->emplace(sp->getType(), sp).second;
}

bool ServiceCtrl::unregisterService(Service::ServiceTypeE type) { return services->erase(type) != 0; }

std::shared_ptr<Service::ServiceBase> ServiceCtrl::getService(Service::ServiceTypeE type) const
{
    auto it = services->find(type);
    return it == services->end() ? nullptr : it->second;
}

Service::SDBusSrvOps* ServiceCtrl::getDBusSrvOps() const { return typed<Service::SDBusSrvOps>(Service::eDBusSrvOps); }

Service::SSysDUnitCtrl* ServiceCtrl::getSysDUnitCtrl() const
{
    return typed<Service::SSysDUnitCtrl>(Service::eSysDUnitCtrl);
}

Service::SCfgOps* ServiceCtrl::getCfgOps() const { return typed<Service::SCfgOps>(Service::eCfgOps); }
