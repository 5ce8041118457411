// The services' part in the daemon's start-up, main loop and shutdown.
//
// SystemCtrl fixes the order of the steps; the functions here are the steps
// (or the parts of a step) that call a service. This is the one place of the
// start-up that knows the service classes: no other file of startup/
// includes services/ or dbus/. A service's registration (TVX_REGISTER_SERVICE
// in its own file), its bus table and its lateInit need no wiring at all; a
// service that takes part in a fixed step is wired in by filling in that step
// below (the steps of services not built yet log a debug line instead).
#pragma once

#include <string>

namespace ServiceSteps {

// ---- Init ----------------------------------------------------------------
// init() of the client-hardware and bus-server services, then of the
// configuration service, which reads the user configuration.
void initServices();
// The display-server unit (screen service).
void startDisplayServer();
// lateInit() of every registered service, in ServiceTypeE order.
void lateInitServices();
// One NAME=VALUE line of the environment file for the system manager, so
// that units started afterwards inherit it.
void setManagerEnvironment(const std::string& line);

// ---- start of operation --------------------------------------------------
// The bus server starts serving; the hardware monitors start; the client
// hardware is reset.
void startServices();
// True when the user manager answers on the user bus (also true when there
// is no unit service to ask).
bool userBusReady();
// Restarts (run) or stops the unit on the system manager.
void switchUnit(const std::string& unit, bool run);
// The file-sharing configuration (also on every reconfiguration): the
// sharing service is told what to share.
void configureFileSharing();
// The compositor client and the screen; waits until the compositor is ready.
// False when SIGTERM ended the wait.
bool startScreen();
// The bus property Ready and the signal StartupFinished.
void startupFinished();

// ---- application start -----------------------------------------------------
// Starts (start) or restarts a unit of the system manager for an
// application: the link-daemon unit, the browser's certificate unit.
void startUnit(const std::string& unit);
void restartUnit(const std::string& unit);

// ---- main loop ------------------------------------------------------------
// Service request: the client hardware is reset.
void serviceRequest();
// The display-server unit restarts (SIGUSR1).
void restartDisplayServer();
// Reconfiguration: the user configuration file is read again.
void reloadUserConfig();
// Reconfiguration: the network settings are applied.
void configureNetwork();
// Reconfiguration: the screen takes the new settings.
void updateScreen();
// The end of a touch calibration, as the signal TouchCalibration.
void touchCalibrationResult(bool ok);

// ---- shutdown (SIGTERM) -----------------------------------------------------
// The screen service, the hardware monitors, the file service's backup
// worker and the bus server stop; nothing is sent afterwards. The network
// watcher ends.
void shutdown();
// The workers that answer bus calls later stop first, before the
// application is stopped: the job that runs ends, the waiting ones are
// answered with an error while the bus server still runs. shutdown() stops
// them too.
void stopWorkers();

} // namespace ServiceSteps
