/*
 * Builds both clients in a function-local static, so threads racing on the first call still share
 * one object.
 */
#include "dbus/SDBusClients.h"

SDBusClients::SDBusClients()
{
    app = std::make_shared<SDBusApp>();
    tavrix = std::make_shared<SDBusTavrix>();
}

std::shared_ptr<SDBusClients> SDBusClients::clients()
{
    static std::shared_ptr<SDBusClients> instance(new SDBusClients());
    return instance;
}
