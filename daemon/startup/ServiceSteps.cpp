#include "startup/ServiceSteps.h"

#include "config/QXACfgParser.h"
#include "core/Log.h"
#include "core/SettingsDB.h"
#include "services/SCfgOps.h"
#include "services/SClientHwOps.h"
#include "services/SConnManCtrl.h"
#include "services/SDBusSrvOps.h"
#include "services/SHwMonOps.h"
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
    auto* hw = services()->getClientHwOps();
    if (hw)
        hw->init();
    if (auto* bus = services()->getDBusSrvOps())
        bus->init();
    // The configuration service must be there: it owns the user configuration.
    if (auto* cfg = services()->getCfgOps()) {
        // Each reading of the user configuration passes the key and LED
        // counts on to the shared memory; so does the start-up when the file
        // was missing or unusable and the defaults were written instead
        // (there was no reading then, but the module settings' keys count).
        if (hw)
            cfg->getParser()->setUserHwHandler([hw] { hw->updateUserConf(); });
        cfg->init();
        if (hw)
            hw->updateUserConf();
    } else {
        LOG_ERROR << "ServiceSteps: configuration service missing\n";
    }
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
    if (auto* hwmon = services()->getHwMonOps())
        hwmon->startHWMons();
    if (auto* hw = services()->getClientHwOps())
        hw->resetClientHw();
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

void serviceRequest()
{
    if (auto* hw = services()->getClientHwOps())
        hw->resetClientHw();
}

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
    // No monitor thread outlives the daemon's log.
    if (auto* hwmon = services()->getHwMonOps())
        hwmon->stopHWMons();
    // No light-sensor reader outlives the daemon's log.
    if (auto* hw = services()->getClientHwOps())
        hw->stopLightSensors();
    if (auto* bus = services()->getDBusSrvOps())
        bus->stop();
    // The network watcher, if it still waits for ConnMan, ends here.
    if (auto* net = services()->getConnManCtrl())
        net->stopWatcher();
}

} // namespace ServiceSteps
