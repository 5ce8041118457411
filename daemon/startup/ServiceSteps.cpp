#include "startup/ServiceSteps.h"

#include "core/Log.h"
#include "core/SettingsDB.h"
#include "services/SCfgOps.h"
#include "services/SConnManCtrl.h"
#include "services/SDBusSrvOps.h"
#include "services/SSysDUnitCtrl.h"
#include "services/ServiceCtrl.h"

namespace ServiceSteps {

namespace {

constexpr char kReplace[] = "replace";

std::shared_ptr<ServiceCtrl> services() { return SettingsDB::getInstance()->getServiceCtrl(); }

// The step of a service that is not built yet.
void skip(const char* what) { LOG_DEBUG << "ServiceSteps: " << what << ": not available, skipped\n"; }

} // namespace

void initServices()
{
    skip("client-hardware service init");
    if (auto* bus = services()->getDBusSrvOps())
        bus->init();
    // The configuration service must be there: it owns the user configuration.
    if (auto* cfg = services()->getCfgOps())
        cfg->init();
    else
        LOG_ERROR << "ServiceSteps: configuration service missing\n";
}

void startDisplayServer() { skip("display-server unit"); }

void lateInitServices()
{
    for (const auto& entry : *services()->getServices()) {
        std::shared_ptr<Service::ServiceBase> svc = entry.second;
        svc->lateInit();
    }
}

void setManagerEnvironment(const std::string& line)
{
    if (auto* units = services()->getSysDUnitCtrl())
        units->setEnv(line);
}

void startServices()
{
    if (auto* bus = services()->getDBusSrvOps())
        bus->start();
    skip("hardware monitors");
    skip("client hardware reset");
}

bool userBusReady()
{
    auto* units = services()->getSysDUnitCtrl();
    return !units || units->getUserBusStatus();
}

void switchUnit(const std::string& unit, bool run)
{
    auto* units = services()->getSysDUnitCtrl();
    if (!units)
        return;
    if (run)
        units->restartUnit(unit, kReplace, false);
    else
        units->stopUnit(unit, kReplace, false);
}

void configureFileSharing() { skip("file sharing"); }

void startScreen() { skip("compositor and screen"); }

void startupFinished()
{
    if (auto* bus = services()->getDBusSrvOps())
        bus->addSysEvent(SysEventE::eStartupFinished);
}

void startUnit(const std::string& unit)
{
    if (auto* units = services()->getSysDUnitCtrl())
        units->startUnit(unit, kReplace, false);
}

void restartUnit(const std::string& unit)
{
    if (auto* units = services()->getSysDUnitCtrl())
        units->restartUnit(unit, kReplace, false);
}

void serviceRequest() { skip("client hardware reset"); }

void restartDisplayServer() { skip("display-server restart"); }

void reloadUserConfig()
{
    if (auto* cfg = services()->getCfgOps())
        cfg->readConfig();
}

void configureNetwork()
{
    if (auto* net = services()->getConnManCtrl())
        net->configNet();
}

void updateScreen() { skip("screen update"); }

void touchCalibrationResult(bool ok)
{
    if (auto* bus = services()->getDBusSrvOps())
        bus->addSysEvent(ok ? SysEventE::eTouchCalOk : SysEventE::eTouchCalFailed);
}

void shutdown()
{
    skip("screen service stop");
    if (auto* bus = services()->getDBusSrvOps())
        bus->stop();
    // The network watcher, if it still waits for ConnMan, ends here.
    if (auto* net = services()->getConnManCtrl())
        net->stopWatcher();
}

} // namespace ServiceSteps
