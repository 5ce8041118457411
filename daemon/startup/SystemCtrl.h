// Start-up order and main loop of the daemon.
#pragma once

#include "core/EventHandler.h"
#include "startup/ProcCtrl.h"

#include <chrono>
#include <string>
#include <vector>

class ProcCtrl;
class EvDevParser;

class SystemCtrl {
public:
    static ProcCtrl* smpProcCtrl;
    static EvDevParser* smpEvDevParser;
    static constexpr int scmMaxPasswdSize = 129;

    SystemCtrl();
    ~SystemCtrl();
    SystemCtrl(const SystemCtrl&) = delete;
    SystemCtrl& operator=(const SystemCtrl&) = delete;

    bool Init();
    bool Run();

    AppsE toAppsE(int startmode);
    bool checkRecalib();

    // The work of the two signals. The handlers themselves only record the
    // signal; these run on the main thread when it next looks.
    static void cleanupSignalHandler(int sig);
    static void setEnvSignalHandler(int sig);

    bool decryptPasswds();
    void configNtp();
    void configTimeZone();
    void configOpcUA(bool allow);
    // The environment file: its variables are set in the daemon's own
    // environment (readAndSetEnv), and its lines kept and handed to the
    // system manager later (passEnvToManager), once the services are up.
    void readAndSetEnv();
    void passEnvToManager();
    void setDBusUserSessionAddr();

    // True once SIGTERM has been handled.
    static bool shutdownRequested();
    // Waits up to the given time, handling signals that arrive meanwhile.
    // False when a shutdown was requested (before or during the wait).
    static bool pauseFor(std::chrono::milliseconds d);

private:
    // The environment file's lines read by the last readAndSetEnv, for the
    // system manager (main thread only).
    std::vector<std::string> envLines;

    // Reads one of the small files of the start-up (marker, environment,
    // user-bus address): a regular file of at most 64 KiB. A failure is
    // logged with its reason, a missing file only when missingIsError.
    static bool readSmallFile(const std::string& path, std::string& text, bool missingIsError);
    static void installSignalHandlers();
    static void handlePendingSignals();
    bool startOperation(AppsE& startApp);
    void mainLoop(AppsE startApp);
    // The reconfiguration on event ev (SetEnv, ConfigLoaded, Reconfigure):
    // the user file read again (unless ev says its poster did), the system
    // set up from it and the application started.
    void reconfigure(const EventHandler::Event& ev, AppsE& startApp);

    // An application that keeps ending at once is started again at most
    // once a second.
    bool pauseBeforeRestart();
    void startApplication(AppsE startApp);
    // Tells the input reader whether the service application holds the
    // screen (no service request is posted then).
    static void setServiceApp(bool serviceApp);
    void noteStart();

    bool hypervisor = false;
    std::chrono::steady_clock::time_point lastAppStart{};
};
