#include "startup/SystemCtrl.h"

#include "config/ModuleCfgParser.h"
#include "config/TavrixCfgParser.h"
#include "core/CfgObjMap.h"
#include "core/EventHandler.h"
#include "core/Log.h"
#include "core/ParamNames.h"
#include "core/Plugin.h"
#include "core/PluginCtrl.h"
#include "core/SafeFile.h"
#include "core/SettingsDB.h"
#include "core/Utils.h"
#include "core/kvrssl.h"
#include "input/EvDevParser.h"
#include "startup/ServiceSteps.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>
#include <vector>

ProcCtrl* SystemCtrl::smpProcCtrl = nullptr;
EvDevParser* SystemCtrl::smpEvDevParser = nullptr;

namespace {

int gSigPipe[2] = {-1, -1};
std::atomic<bool> gShutdown{false};

extern "C" void recordSignal(int sig)
{
    int saved = errno;
    unsigned char c = static_cast<unsigned char>(sig);
    ssize_t n = ::write(gSigPipe[1], &c, 1);
    (void)n;
    errno = saved;
}

std::shared_ptr<CfgObjMap> cfgMap() { return SettingsDB::getInstance()->getCfgMap(); }

} // namespace

namespace {

// The lines of a text, each without its LF; a last line without one counts.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Start-up needs the platform plug-in. Without one (or with an object of
// the wrong class) the daemon says so and goes on without it.
Plugin::PlatformIf* platformPlugin()
{
    auto ctrl = SettingsDB::getInstance()->getPluginCtrl();
    Plugin::TavrixPluginBase* p = ctrl->getPlugin(Plugin::ePlatform);
    if (!p) {
        LOG_ERROR << "SystemCtrl: no platform plugin loaded\n";
        return nullptr;
    }
    auto* platform = dynamic_cast<Plugin::PlatformIf*>(p);
    if (!platform)
        LOG_ERROR << "SystemCtrl: platform plugin " << ctrl->nameOf(*p) << " has the wrong interface\n";
    return platform;
}

void initPlatformPlugin()
{
    if (auto* p = platformPlugin())
        callPlugin("SystemCtrl", "platform plugin init", [p] { p->init(); });
}

void updatePlatformPlugin()
{
    if (auto* p = platformPlugin())
        callPlugin("SystemCtrl", "platform plugin update", [p] { p->update(); });
}

void initBuzzerPlugin()
{
    if (auto* p = SettingsDB::getInstance()->getPluginCtrl()->getPlugin(Plugin::eBuzzer))
        callPlugin("SystemCtrl", "buzzer plugin init", [p] { p->init(); });
}

} // namespace

SystemCtrl::SystemCtrl() = default;

SystemCtrl::~SystemCtrl()
{
    // The input thread is stopped and joined here, before the log goes.
    delete smpEvDevParser;
    smpEvDevParser = nullptr;
    delete smpProcCtrl;
    smpProcCtrl = nullptr;
}

bool SystemCtrl::readSmallFile(const std::string& path, std::string& text, bool missingIsError)
{
    int err = 0;
    if (SafeFile::readRegular(path, text, SafeFile::scmMaxSmallFile, &err))
        return true;
    if (err != ENOENT || missingIsError)
        LOG_ERROR << "SystemCtrl: cannot read " << path << ": "
                  << SafeFile::readErrorText(err, SafeFile::scmMaxSmallFile) << "\n";
    return false;
}

void SystemCtrl::installSignalHandlers()
{
    if (gSigPipe[0] < 0) {
        if (pipe2(gSigPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
            LOG_ERROR << "SystemCtrl: signal pipe failed: " << Log::sysError(errno) << "\n";
            return;
        }
    }
    struct sigaction sa {};
    sa.sa_handler = recordSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGUSR1, &sa, nullptr);
    // A peer that closed its end of a pipe or socket must not end the
    // daemon: the write reports EPIPE to the code that made it. Applications
    // get the default back when they are started.
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
}

void SystemCtrl::handlePendingSignals()
{
    if (gSigPipe[0] < 0)
        return;
    unsigned char buf[32];
    ssize_t n;
    while ((n = ::read(gSigPipe[0], buf, sizeof buf)) > 0) {
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == SIGTERM)
                cleanupSignalHandler(SIGTERM);
            else if (buf[i] == SIGUSR1)
                setEnvSignalHandler(SIGUSR1);
        }
    }
}

bool SystemCtrl::shutdownRequested() { return gShutdown.load(); }

bool SystemCtrl::pauseFor(std::chrono::milliseconds d)
{
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + d;
    handlePendingSignals();
    while (!gShutdown) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0)
            break;
        pollfd pfd{gSigPipe[0], POLLIN, 0};
        int rc = ::poll(&pfd, gSigPipe[0] >= 0 ? 1 : 0, static_cast<int>(left.count()));
        if (rc > 0)
            handlePendingSignals();
    }
    return !gShutdown;
}

void SystemCtrl::cleanupSignalHandler(int)
{
    static const char msg[] = "Quiting tavrix!\n";
    ssize_t n = ::write(STDERR_FILENO, msg, sizeof msg - 1);
    (void)n;
    gShutdown = true;
    SettingsDB::getInstance()->getEventHdl()->postEvent(SysCtrlEventE::Shutdown);
    // Input reader: stop flag and wake-up (joined when the daemon ends).
    if (smpEvDevParser)
        smpEvDevParser->requestStop();
    // The calls that wait for a worker are answered before the application
    // takes its time to end.
    ServiceSteps::stopWorkers();
    if (smpProcCtrl)
        smpProcCtrl->StopProc();
    // Screen service and bus server: stopped.
    ServiceSteps::shutdown();
}

void SystemCtrl::setEnvSignalHandler(int)
{
    SettingsDB::getInstance()->getEventHdl()->postEvent(SysCtrlEventE::SetEnv);
    LOG_WARNING << "Set env and restart app!\n";
    // Input reader: stop flag and wake-up (the main loop restarts it).
    if (smpEvDevParser)
        smpEvDevParser->requestStop();
    if (smpProcCtrl)
        smpProcCtrl->StopProc();
}

AppsE SystemCtrl::toAppsE(int startmode)
{
    if (startmode >= 0 && startmode <= 4)
        return static_cast<AppsE>(startmode);
    LOG_ERROR << "SystemCtrl: toAppsE: convert of startmode " << startmode << "failed!\n";
    return eServiceApp;
}

bool SystemCtrl::Init()
{
    LOG_DEBUG << "Init SystemCtrl!\n";
    installSignalHandlers();
    setenv("OVERRIDE", "1", 1);

    // The steps in their order. SIGTERM ends the start-up between two of
    // them: the rest is skipped and Run goes straight to the shutdown.
    const std::pair<const char*, std::function<void()>> steps[] = {
        {"daemon configuration", [] { TavrixCfgParser().Parse(); }},
        // The environment is complete before any thread starts (plug-ins,
        // services, the network watcher): setenv of a variable the
        // environment lacks moves the environment's array and frees the old
        // one under threads that read it (sd-bus reads it on every
        // connection). The user-bus address goes over what the environment
        // file says.
        {"environment file", [this] { readAndSetEnv(); }},
        {"user bus address", [this] { setDBusUserSessionAddr(); }},
        {"plug-ins",
         [] {
             SettingsDB::getInstance()->getPluginCtrl()->loadPlugins();
             initPlatformPlugin();
         }},
        {"module settings", [] { ModuleCfgParser().Parse(); }},
        {"services",
         [] {
             ServiceSteps::initServices();
             updatePlatformPlugin();
         }},
        {"system manager environment", [this] { passEnvToManager(); }},
        {"display server", [] { ServiceSteps::startDisplayServer(); }},
        {"application control",
         [] {
             smpProcCtrl = new ProcCtrl();
             LOG_DEBUG << "ProcControl initialized\n";
         }},
        {"input reader",
         [] {
             smpEvDevParser = new EvDevParser();
             smpEvDevParser->Init();
             LOG_DEBUG << "Evdevparser initialized\n";
         }},
        {"passwords and tools",
         [this] {
             decryptPasswds();
             configNtp();
             configTimeZone();
         }},
        {"services' late init", [] { ServiceSteps::lateInitServices(); }},
    };
    for (const auto& [name, run] : steps) {
        if (!pauseFor(std::chrono::milliseconds(0))) {
            LOG_INFO << "SystemCtrl: start-up ended before the step " << name << "\n";
            return true;
        }
        run();
    }
    return true;
}

bool SystemCtrl::startOperation(AppsE& startApp)
{
    auto map = cfgMap();
    hypervisor = map->getAt(ParamNames::IsHypervisorSys)->getBool();
    startApp = toAppsE(map->getAt(ParamNames::Startmode)->getInt());

    initBuzzerPlugin();
    ServiceSteps::startServices();
    Log::RepeatedLine waiting;
    while (!ServiceSteps::userBusReady()) {
        waiting.log(Log::eWarning, "Waiting for dbus user session...retrying..\n");
        if (!pauseFor(std::chrono::milliseconds(100)))
            return false;
    }
    waiting.clear();
    if (!pauseFor(std::chrono::milliseconds(0)))
        return false;
    configOpcUA(startApp != eServiceApp);
    ServiceSteps::configureFileSharing();
    if (!ServiceSteps::startScreen())
        return false;
    if (smpEvDevParser) {
        smpEvDevParser->setServiceApp();
        // The first application is forked once the input thread has set
        // up its run, not in the middle of it.
        if (smpEvDevParser->startThread() == 0 &&
            !smpEvDevParser->waitFirstRunStarted(std::chrono::seconds(2)))
            LOG_WARNING << "SystemCtrl: the input reader's start takes long; going on\n";
    }

    sd_notify(0, "READY=1");
    ServiceSteps::startupFinished();
    LOG_INFO << "Startup finished\n";

    if (map->getAt(ParamNames::ShortModulID)->getStr() == "4QXA72" && checkRecalib()) {
        // The input reader stays in service-application mode.
        smpProcCtrl->ExecProc(eTouchCalib, eConfigEvent, "-r");
        noteStart();
    } else {
        startApplication(startApp);
    }
    return true;
}

bool SystemCtrl::Run()
{
    AppsE startApp = eServiceApp;
    // After a SIGTERM during Init only the shutdown is left to do.
    if (!shutdownRequested())
        startOperation(startApp);
    mainLoop(startApp);
    return true;
}

void SystemCtrl::mainLoop(AppsE startApp)
{
    auto events = SettingsDB::getInstance()->getEventHdl();
    for (;;) {
        handlePendingSignals();
        EventHandler::Event ev;
        if (!events->tryTakeEvent(ev)) {
            pollfd pfds[2] = {{events->fd(), POLLIN, 0}, {gSigPipe[0], POLLIN, 0}};
            int rc = ::poll(pfds, gSigPipe[0] >= 0 ? 2 : 1, -1);
            if (rc < 0 && errno != EINTR) {
                LOG_ERROR << "SystemCtrl: poll failed: " << Log::sysError(errno) << "\n";
                pauseFor(std::chrono::milliseconds(100));
            }
            continue;
        }
        // Most events come from bus callers (a reload, a time zone, a
        // calibration...): the lines they lead to are limited as on the bus
        // thread.
        Log::CallerScope caller;
        if (shutdownRequested() && ev.id != static_cast<int>(SysCtrlEventE::Shutdown)) {
            LOG_DEBUG << "SystemCtrl: event " << ev.id << " dropped, shutting down\n";
            continue;
        }
        switch (static_cast<SysCtrlEventE>(ev.id)) {
        case SysCtrlEventE::ServiceRequest:
            LOG_DEBUG << "SystemCtrl: service request\n";
            // Marked first: a request the input reader raises meanwhile is
            // not posted again.
            setServiceApp(true);
            smpProcCtrl->StopProc();
            configOpcUA(false);
            ServiceSteps::serviceRequest();
            smpProcCtrl->ExecProc(eServiceApp, eConfigEvent);
            startApp = eServiceApp;
            break;
        case SysCtrlEventE::RestartApp:
            // A restart asked for by an application that has been replaced
            // since (its end raced with a switch) is dropped.
            if (smpProcCtrl->isSupervising()) {
                LOG_DEBUG << "SystemCtrl: restart of a replaced application dropped\n";
                break;
            }
            if (!pauseBeforeRestart())
                break;
            smpProcCtrl->ExecProc(startApp, eRestart);
            noteStart();
            LOG_DEBUG << "Restart application\n";
            break;
        case SysCtrlEventE::SetEnv:
            ServiceSteps::restartDisplayServer();
            reconfigure(ev, startApp);
            break;
        case SysCtrlEventE::ConfigLoaded:
            smpProcCtrl->StopProc();
            reconfigure(ev, startApp);
            break;
        case SysCtrlEventE::Reconfigure:
            reconfigure(ev, startApp);
            break;
        case SysCtrlEventE::Shutdown:
            sd_notify(0, "STOPPING=1");
            // What is left is never acted on (no bus call waits for it).
            events->close();
            return;
        case SysCtrlEventE::FtdModeOn:
            smpProcCtrl->StopProc();
            setServiceApp(true);
            break;
        case SysCtrlEventE::StartTouchCal:
            smpProcCtrl->ExecProc(eTouchCalib, eCalibResult, ev.data.text, std::move(ev.data.hold));
            break;
        case SysCtrlEventE::TouchCalResult:
            if (ev.data.flag)
                smpProcCtrl->ExecProc(eTouchKeyCalib, eDetach);
            ServiceSteps::touchCalibrationResult(ev.data.flag);
            break;
        case SysCtrlEventE::TouchCalConfigDone:
            smpProcCtrl->ExecProc(eTouchKeyCalib, eDetach);
            SettingsDB::getInstance()->getEventHdl()->postEvent(SysCtrlEventE::Reconfigure);
            break;
        case SysCtrlEventE::TimeZoneChanged:
            configTimeZone();
            break;
        default:
            LOG_ERROR << "SystemCtrl: Unknown event happend!\n";
            break;
        }
    }
}

void SystemCtrl::reconfigure(const EventHandler::Event& ev, AppsE& startApp)
{
    const int event = ev.id;
    // A reload asked over the bus read the file when its call ran, before
    // it was answered: what its caller changed since is kept.
    if (!ev.fileRead)
        ServiceSteps::reloadUserConfig();
    if (smpEvDevParser) {
        smpEvDevParser->stopThread();
        smpEvDevParser->startThread();
    }
    updatePlatformPlugin();
    if (!hypervisor)
        ServiceSteps::configureNetwork();
    decryptPasswds();
    ServiceSteps::configureFileSharing();
    configNtp();
    configTimeZone();
    ServiceSteps::updateScreen();
    if (event != static_cast<int>(SysCtrlEventE::SetEnv))
        startApp = toAppsE(cfgMap()->getAt(ParamNames::Startmode)->getInt());
    configOpcUA(startApp != eServiceApp);
    if (event == static_cast<int>(SysCtrlEventE::Reconfigure) && !pauseBeforeRestart())
        return;
    startApplication(startApp);
}

// The start application is restarted when it ends; the service application
// instead makes the daemon re-read the configuration.
void SystemCtrl::startApplication(AppsE startApp)
{
    if (startApp != eServiceApp) {
        smpProcCtrl->ExecProc(startApp, eRestart);
        setServiceApp(false);
    } else {
        setServiceApp(true);
        smpProcCtrl->ExecProc(eServiceApp, eConfigEvent);
    }
    noteStart();
}

void SystemCtrl::setServiceApp(bool serviceApp)
{
    if (!smpEvDevParser)
        return;
    if (serviceApp)
        smpEvDevParser->setServiceApp();
    else
        smpEvDevParser->clearServiceApp();
}

bool SystemCtrl::pauseBeforeRestart()
{
    const auto since = std::chrono::steady_clock::now() - lastAppStart;
    if (since >= std::chrono::seconds(1))
        return true;
    LOG_DEBUG << "SystemCtrl: application ended at once, restart delayed\n";
    return pauseFor(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(1) - since));
}

void SystemCtrl::noteStart() { lastAppStart = std::chrono::steady_clock::now(); }

bool SystemCtrl::checkRecalib()
{
    const std::string path = SettingsDB::getInstance()->recalibFile;
    std::string text;
    if (!readSmallFile(path, text, false))
        return false;
    LOG_WARNING << "Recalib file found\n";
    const std::string line = text.substr(0, text.find('\n'));
    ::unlink(path.c_str());
    if (line == "1") {
        LOG_WARNING << "Recalibration needed\n";
        return true;
    }
    return false;
}

bool SystemCtrl::decryptPasswds()
{
    auto map = cfgMap();
    auto settings = SettingsDB::getInstance();
    settings->setPasswdCifs(map->getAt(ParamNames::PasswordCIFS)->getStr());
    settings->setPasswdVNC(map->getAt(ParamNames::PasswordVNC)->getStr());

    // Each stored password is decrypted on its own: a bad CIFS password does
    // not keep the VNC password from being decrypted.
    auto decrypt = [&](const char* enabled, const char* encrypted, const char* what, auto store) {
        if (!map->getAt(enabled)->getBool())
            return true;
        char buf[scmMaxPasswdSize];
        const std::string cipher = map->getAt(encrypted)->getStr();
        int r = kvrsslDecrypt(cipher.c_str(), buf, sizeof buf);
        bool ok = r >= 0;
        if (!ok)
            LOG_ERROR << "Failed to decrypt " << what << " password!\n";
        else
            (settings.get()->*store)(std::string(buf));
        explicit_bzero(buf, sizeof buf);
        return ok;
    };
    bool cifs = decrypt(ParamNames::PasswordCIFSEncrypt, ParamNames::PasswordCIFSEncrypted, "CIFS",
                        &SettingsDB::setPasswdCifs);
    bool vnc = decrypt(ParamNames::PasswordVNCEncrypt, ParamNames::PasswordVNCEncrypted, "VNC",
                       &SettingsDB::setPasswdVNC);
    return cifs && vnc;
}

void SystemCtrl::configNtp()
{
    if (smpProcCtrl)
        smpProcCtrl->ExecProc(eCfgNtp, eDetach, "");
}

void SystemCtrl::configTimeZone()
{
    if (smpProcCtrl)
        smpProcCtrl->ExecProc(eCfgTimeZone, eDetach, "");
}

void SystemCtrl::configOpcUA(bool allow)
{
    auto map = cfgMap();
    ServiceSteps::switchUnit(map->daemonCfg(ParamNames::OpcUaService),
                             allow && map->getAt(ParamNames::ActivateOpcUaServer)->getBool());
}

void SystemCtrl::readAndSetEnv()
{
    envLines.clear();
    auto map = cfgMap();
    if (!map->exists(ParamNames::EnvPath)) {
        LOG_ERROR << "SystemCtrl: readAndSetEnv: " << ParamNames::EnvPath << " is not configured\n";
        return;
    }
    const std::string path = map->at(ParamNames::EnvPath)->getStr();
    if (path == ParamNames::Unused)
        return;
    LOG_DEBUG << "Read env variables!\n";
    std::string text;
    if (!readSmallFile(path, text, true)) {
        LOG_ERROR << "Reading of environment variable file: " << path << "failed!\n";
        return;
    }
    for (const std::string& line : linesOf(text)) {
        auto eq = line.find('=');
        if (line.empty() || eq == std::string::npos)
            continue;
        const std::string name = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (setenv(name.c_str(), value.c_str(), 1) != 0)
            LOG_WARNING << "SystemCtrl: readAndSetEnv: cannot set " << name << ": " << Log::sysError(errno) << "\n";
        envLines.push_back(line);
    }
}

void SystemCtrl::passEnvToManager()
{
    for (const std::string& line : envLines)
        ServiceSteps::setManagerEnvironment(line);
}

void SystemCtrl::setDBusUserSessionAddr()
{
    static const char kDefault[] = "unix:path=/run/user/1000/bus";
    auto map = cfgMap();
    std::string addr;
    const std::string direct = map->getAt(ParamNames::DBusUserSession)->getStr();
    const std::string file = map->getAt(ParamNames::DBusUserSessionFile)->getStr();
    if (direct != ParamNames::Unused) {
        addr = direct;
    } else if (file != ParamNames::Unused) {
        LOG_DEBUG << "Read dbus config variables!\n";
        std::string text;
        if (!readSmallFile(file, text, true)) {
            LOG_ERROR << "Reading of dbus config file: " << file << "failed!\n";
        } else {
            for (const std::string& line : linesOf(text)) {
                auto eq = line.find('=');
                if (line.rfind("DBUS_SESSION_BUS_ADDRESS", 0) == 0 && eq != std::string::npos) {
                    addr = line.substr(eq + 1);
                    removeNonAlNumChars(addr);
                    break;
                }
            }
        }
    }
    if (addr.empty())
        addr = kDefault;
    setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
}
