#include "startup/ServiceSteps.h"

#include "config/QXACfgParser.h"
#include "core/Log.h"
#include "core/SettingsDB.h"
#include "services/SBuzzer.h"
#include "services/SCfgOps.h"
#include "services/SClientHwOps.h"
#include "services/SConnManCtrl.h"
#include "services/SDBusSrvOps.h"
#include "services/SFileOps.h"
#include "services/SHwMonOps.h"
#include "services/SScreenOps.h"
#include "services/SSmbOps.h"
#include "services/SSysDUnitCtrl.h"
#include "services/SSysOps.h"
#include "services/ServiceCtrl.h"
#include "startup/SystemCtrl.h"

namespace ServiceSteps {

namespace {

constexpr char kReplace[] = "replace";

std::shared_ptr<ServiceCtrl> services() { return SettingsDB::getInstance()->getServiceCtrl(); }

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
        // Each reading of the user configuration hands its rotation to the
        // screen service, and passes the key and LED counts on to the shared
        // memory; so does the start-up when the file was missing or unusable
        // and the defaults were written instead (there was no reading then,
        // but the module settings' keys count).
        cfg->getParser()->setRotationHandler([](uint8_t quarterTurns) {
            if (auto* screen = services()->getScreenOps())
                screen->updateRotationAngle(quarterTurns);
        });
        if (hw)
            cfg->getParser()->setUserHwHandler([hw] { hw->updateUserConf(); });
        cfg->init();
        if (hw)
            hw->updateUserConf();
    } else {
        LOG_ERROR << "ServiceSteps: configuration service missing\n";
    }
}

void startDisplayServer()
{
    if (auto* screen = services()->getScreenOps())
        screen->startDisplayServer();
}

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
    // The buzzer plug-in is looked up once before the bus thread and the
    // input reader may both ask for it.
    if (auto* buzzer = services()->getBuzzer())
        buzzer->checkBuzzer();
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

void configureFileSharing()
{
    if (auto* smb = services()->getSmbOps())
        smb->handleSmb();
}

bool startScreen()
{
    auto* screen = services()->getScreenOps();
    if (!screen)
        return true;
    // The wait for the compositor ends with SIGTERM.
    if (!screen->compHdlInit([](std::chrono::milliseconds d) { return SystemCtrl::pauseFor(d); }))
        return false;
    screen->update();
    return true;
}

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

void restartDisplayServer()
{
    if (auto* screen = services()->getScreenOps())
        screen->restartDisplayServer();
}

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

void updateScreen()
{
    if (auto* screen = services()->getScreenOps())
        screen->update();
}

void touchCalibrationResult(bool ok)
{
    if (auto* bus = services()->getDBusSrvOps())
        bus->addSysEvent(ok ? SysEventE::eTouchCalOk : SysEventE::eTouchCalFailed);
}

void stopWorkers()
{
    // No backup worker outlives the daemon's log; waiting backups still
    // get their signal (false) while the bus server runs.
    if (auto* files = services()->getFileOps())
        files->stopWorker();
    // The same for the network requests and updates that wait for the
    // system operations' worker (its running job ends within its peer's
    // time-out).
    if (auto* sys = services()->getSysOps())
        sys->stopWorker();
}

void shutdown()
{
    if (auto* screen = services()->getScreenOps())
        screen->stop();
    // No monitor thread outlives the daemon's log.
    if (auto* hwmon = services()->getHwMonOps())
        hwmon->stopHWMons();
    // No light-sensor reader outlives the daemon's log.
    if (auto* hw = services()->getClientHwOps())
        hw->stopLightSensors();
    stopWorkers();
    if (auto* bus = services()->getDBusSrvOps())
        bus->stop();
    // The network watcher, if it still waits for ConnMan, ends here.
    if (auto* net = services()->getConnManCtrl())
        net->stopWatcher();
}

} // namespace ServiceSteps
