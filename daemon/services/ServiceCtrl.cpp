/*
 * Keeps the daemon's services in a map ordered by kind, which registration fills and lookups read.
 */
#include "services/ServiceCtrl.h"

#include "core/SettingsDB.h"

ServiceCtrl::ServiceCtrl() : services(std::make_unique<ServiceMap>()) {}

ServiceCtrl::~ServiceCtrl() = default;

bool ServiceCtrl::registerService(Service::ServiceBase* service)
{
    if (!service)
        return false;
    // sp owns the object before the map is asked: when emplace finds the kind taken, the last
    // reference goes on return.
    std::shared_ptr<Service::ServiceBase> sp(service);
    return services->emplace(sp->getType(), sp).second;
}

bool ServiceCtrl::unregisterService(Service::ServiceTypeE type) { return services->erase(type) != 0; }

std::shared_ptr<Service::ServiceBase> ServiceCtrl::getService(Service::ServiceTypeE type) const
{
    auto it = services->find(type);
    return it == services->end() ? nullptr : it->second;
}

std::shared_ptr<ServiceCtrl> SettingsDB::makeServiceCtrl() { return std::make_shared<ServiceCtrl>(); }
