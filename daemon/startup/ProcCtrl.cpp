#include "startup/ProcCtrl.h"

#include "core/CfgObjMap.h"
#include "core/Log.h"
#include "core/ParamNames.h"
#include "core/SettingsDB.h"
#include "startup/ProcMon.h"
#include "startup/ServiceSteps.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <security/pam_misc.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

pam_handle_t* ProcCtrl::smpPamHandle = nullptr;

namespace {

// A key the configuration lacks reads "Unused". The lookup enters nothing
// into the daemon's map.
std::string cfgText(const char* name)
{
    auto map = SettingsDB::getInstance()->getCfgMap();
    return map->exists(name) ? map->at(name)->getStr() : std::string(ParamNames::Unused);
}

bool cfgFlag(const char* name) { return cfgText(name) == "1"; }

// A value of the daemon configuration file: what the daemon runs, as whom.
std::string daemonCfg(const char* name) { return SettingsDB::getInstance()->getCfgMap()->daemonCfg(name); }

void pause100ms()
{
    timespec req{0, 100 * 1000 * 1000};
    timespec rem{};
    while (::nanosleep(&req, &rem) != 0 && errno == EINTR)
        req = rem;
}

int waitExited(int pid)
{
    siginfo_t info;
    return ProcMon::waitChild(pid, &info, WEXITED);
}

// The child must not run the daemon's handlers (they write to the daemon's
// signal pipe) nor keep its blocked signals.
void resetSignals()
{
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s = 1; s < NSIG; ++s) {
        if (s != SIGKILL && s != SIGSTOP)
            ::sigaction(s, &dfl, nullptr);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The daemon's own descriptors (log file and the like) stay out of the
// programs it starts; the standard streams are kept.
void closeOnExecFromThree()
{
#ifdef SYS_close_range
    constexpr unsigned kCloseRangeCloexec = 1U << 2;
    if (::syscall(SYS_close_range, 3U, ~0U, kCloseRangeCloexec) == 0)
        return;
#endif
    DIR* d = ::opendir("/proc/self/fd");
    if (!d)
        return;
    while (dirent* e = ::readdir(d)) {
        int fd = std::atoi(e->d_name);
        if (fd >= 3 && fd != ::dirfd(d))
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    ::closedir(d);
}

} // namespace

ProcCtrl::ProcCtrl()
{
    monitors[0] = new ProcMon;
    monitors[1] = new ProcMon;
}

ProcCtrl::~ProcCtrl()
{
    if (isSupervising())
        StopProc();
    monitors[0]->stopThread();
    delete monitors[0];
    // A calibration still running goes on by itself: its monitor stops
    // following it, so that no thread of ours outlives the daemon's log.
    // So do the tools the reaper follows (its thread ends with it).
    monitors[1]->stopThread();
    delete monitors[1];
}

std::string ProcCtrl::BoolToString(bool value) { return value ? scmTrue : scmFalse; }

std::string ProcCtrl::calcSecs(int minutes) { return std::to_string(static_cast<long long>(minutes) * 60); }

bool ProcCtrl::isSupervising() const { return monitors[0]->hasLiveChild(); }

std::vector<std::string> ProcCtrl::buildArgs(AppsE app, const std::string& arg)
{
    namespace P = ParamNames;
    auto settings = SettingsDB::getInstance();
    auto flag = [](const char* name) { return BoolToString(cfgFlag(name)); };
    auto animation = [] { return cfgText(P::GifOffsetX) + "," + cfgText(P::GifOffsetY) + "," + cfgText(P::GifDelayMs); };
    std::vector<std::string> a;
    switch (app) {
    case eServiceApp:
        a.push_back(daemonCfg(P::CfgCmd));
        if (settings->getError()) {
            a.push_back("-e");
            a.push_back(settings->getErrorMsg());
        }
        break;
    case eVncApp:
        a = {daemonCfg(P::VncCmd),
             std::string(scmReconf) + scmTrue,
             std::string(scmRecon) + scmTrue,
             scmLocScale + flag(P::LocalScaling),
             scmKvrExt + flag(P::ActivateRFBext),
             scmPlainPass + settings->getPasswdVNC(),
             scmMenuKey,
             std::string(scmFullVnc) + scmTrue,
             scmShowLogo + flag(P::ShowBootlogoVNC),
             scmBeepDev + cfgText(P::BeeperPath),
             scmBeepDur + cfgText(P::Buzzerduration),
             scmBeepFreq + cfgText(P::Buzzerfrequency),
             scmAnimationCfg + animation(),
             scmBgColor + cfgText(P::BgColorVNC),
             cfgText(P::SelectedFavoriteVNC)};
        break;
    case eWebApp:
        a = {daemonCfg(P::WebCmd),
             std::string(scmFullScr) + scmTrue,
             scmUrl + cfgText(P::SelectedFavoriteWeb),
             std::string("--") + scmShowLogo + flag(P::ShowBootlogoWeb),
             std::string("--") + scmAnimationCfg + animation(),
             scmVKbd + flag(P::BrowserVKeyboard),
             scmDevMode + flag(P::WebDeveloperMode),
             scmDevPort + cfgText(P::WebDeveloperPort),
             scmDisablePinch + flag(P::DisablePinchZoom)};
        if (cfgFlag(P::EnableViewportOvrd))
            a.push_back(scmViewportOvrd + cfgText(P::ViewportOvrd));
        break;
    case eTestLabApp:
        a.push_back(daemonCfg(P::TestLabApp));
        break;
    case eTouchCalib:
        a.push_back(daemonCfg(P::TouchCalibCmd));
        if (!arg.empty())
            a.push_back(arg);
        break;
    case eTouchKeyCalib:
        a.push_back(daemonCfg(P::TouchKeyCalibCmd));
        break;
    case eCfgNtp:
        a = {daemonCfg(P::CfgNtpCmd), cfgText(P::ActivateNtpClient)};
        if (cfgFlag(P::ActivateNtpClient)) {
            for (const char* server : {P::NtpServer1, P::NtpServer2, P::NtpServer3, P::NtpServer4})
                a.push_back(cfgText(server));
        }
        break;
    case eCfgTimeZone:
        a = {daemonCfg(P::CfgTimeZoneCmd), cfgText(P::TimeZone), cfgText(P::ActivateDaylightSavingTime)};
        break;
    default:
        break;
    }
    return a;
}

void ProcCtrl::detachedWait(int childPid)
{
    if (childPid > 0)
        waitExited(childPid);
}

pid_t ProcCtrl::forkChild(AppsE app, ProcAttrE attr, const std::vector<std::string>& args)
{
    // Signals stay blocked across the fork, so the child never runs the
    // daemon's handlers; it restores the defaults before unblocking.
    sigset_t all;
    sigset_t old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    pid_t child = ::fork();
    if (child == 0)
        runChild(app, attr, args);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (child < 0) {
        LOG_ERROR << "Couldn't start process! Fork failed!\n";
        child = -1;
    }
    return child;
}

bool ProcCtrl::ExecProc(AppsE app, ProcAttrE attr, const std::string& arg, std::shared_ptr<void> hold)
{
    // The application followed so far ends before another takes its place,
    // so that no child is left running without supervision.
    if ((attr == eRestart || attr == eConfigEvent || app == eLinkUnit) && isSupervising())
        StopProc();

    if (app == eWebApp) {
        ServiceSteps::restartUnit(daemonCfg(ParamNames::BrowserCertService));
    } else if (app == eLinkUnit) {
        ServiceSteps::startUnit(daemonCfg(ParamNames::MelvokApp));
        pid = -1;
        return true;
    }

    // Everything the child needs is read here: the child takes no lock that
    // another thread may have held at the fork.
    const std::vector<std::string> args = buildArgs(app, arg);
    pamUser = daemonCfg(ParamNames::User);
    // A monitor run that has ended is joined before the fork, so the child
    // inherits no finished thread (and the monitor is free for this child).
    if (attr == eRestart || attr == eConfigEvent)
        monitors[0]->stopThread();
    else if (attr == eCalibResult && !monitors[1]->isRunning())
        monitors[1]->stopThread();

    const bool followed = attr != eDetach && !(attr == eCalibResult && monitors[1]->isRunning());
    // A child no monitor follows needs the reaper: without it, nothing is
    // started (nobody would reap it, and the main loop waits for none).
    if (!followed && !reaper.ensureRunning()) {
        LOG_ERROR << "ProcCtrl: nothing to reap application " << static_cast<int>(app) << " with, not started\n";
        return true;
    }
    if (attr == eDetach) {
        // One at a time per tool; a later request runs when it has ended.
        if (reaper.startOne(static_cast<int>(app), [this, app, args] { return forkChild(app, eDetach, args); }) == 0)
            LOG_DEBUG << "ProcCtrl: application " << static_cast<int>(app) << " runs already, started again when it ends\n";
        return true;
    }

    pid_t child = forkChild(app, attr, args);

    switch (attr) {
    case eWait:
        if (child <= 0 || waitExited(child) != 0)
            LOG_ERROR << "Something has gone badly wrong!!!\n";
        else
            LOG_DEBUG << "Wait done!: \n";
        break;
    case eRestart:
    case eConfigEvent:
        pid = startMonitor(monitors[0], child, attr, app) ? child : -1;
        pause100ms();
        break;
    case eCalibResult:
        if (followed) {
            startMonitor(monitors[1], child, attr, app, std::move(hold));
            break;
        }
        // An earlier calibration is still followed: this one reports no
        // result but is reaped all the same, holding its place till then.
        reaper.add(child, std::move(hold));
        break;
    case eDetach:
        break;
    }
    return true;
}

bool ProcCtrl::startMonitor(ProcMon* mon, int child, ProcAttrE attr, AppsE app, std::shared_ptr<void> hold)
{
    mon->init(child, attr, app, std::move(hold));
    if (mon->startThread() == 0)
        return true;
    // Nobody would reap the child: end it here.
    LOG_ERROR << "ProcCtrl: cannot follow process " << child << ", stopping it\n";
    if (child > 0) {
        ::kill(child, SIGKILL);
        waitExited(child);
    }
    mon->init(-1, attr, app);
    return false;
}

bool ProcCtrl::StopProc()
{
    if (pid == -1)
        return false;
    LOG_DEBUG << "Kill Process!\n";
    ProcMon* mon = monitors[0];
    mon->requestStop();
    // Only a child the monitor has not reaped yet is signalled.
    if (mon->signalChild(SIGTERM) && !mon->waitReaped(std::chrono::milliseconds(scmStopGraceMs))) {
        LOG_WARNING << "ProcCtrl: process " << pid << " did not end on SIGTERM, killing it\n";
        // Reaped by the monitor as soon as the kill took effect.
        if (mon->signalChild(SIGKILL))
            mon->waitReaped(std::chrono::milliseconds(scmStopGraceMs));
    }
    mon->stopThread();
    pid = -1;
    LOG_DEBUG << "Kill Process done!\n";
    return true;
}

void ProcCtrl::runChild(AppsE app, ProcAttrE attr, const std::vector<std::string>& args)
{
    resetSignals();
    LOG_DEBUG << "Process forked! Wait: " << static_cast<int>(attr) << "\n";
    bool userApp = false;
    switch (app) {
    case eServiceApp:
        LOG_DEBUG << "Serviceapp started\n";
        userApp = true;
        break;
    case eVncApp:
        LOG_DEBUG << "VNC started\n";
        userApp = true;
        break;
    case eWebApp:
        LOG_DEBUG << "Web started\n";
        userApp = true;
        break;
    case eTestLabApp:
        LOG_DEBUG << "TestLab started\n";
        userApp = true;
        break;
    case eTouchCalib:
        LOG_DEBUG << "Run touch calibration\n";
        break;
    case eTouchKeyCalib:
        LOG_DEBUG << "Run touch key calibration\n";
        break;
    case eCfgNtp:
        LOG_DEBUG << "Run config ntp\n";
        break;
    case eCfgTimeZone:
        LOG_DEBUG << "Run config timezone\n";
        break;
    default:
        LOG_ERROR << "Something went wrong!\n";
        ::_exit(0);
    }
    if (userApp && !setupUser())
        ::_exit(1);
    // A command that is not configured ends at once, successfully.
    if (args.empty() || args[0] == ParamNames::Unused)
        ::_exit(0);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    closeOnExecFromThree();
    ::execvp(argv[0], argv.data());
    const int err = errno;
    // A calibration or tool is started at a bus caller's request, as often as
    // callers ask: a line written here, in the child, would escape the log's
    // limit per statement and its bound, which the daemon keeps. The one
    // that reaps the child writes its failure within them instead.
    if (attr != eDetach && attr != eCalibResult)
        LOG_ERROR << "Process execute problem: " << Log::sysError(err) << "\n";
    ::_exit(scmExecFailedStatus);
}

bool ProcCtrl::setupUser()
{
    if (!setupPam())
        return false;
    if (::setgid(account.gid) != 0) {
        LOG_ERROR << "ProcCtrl::setupUser: cannot set group id\n";
        return false;
    }
    if (::setuid(account.uid) != 0) {
        LOG_ERROR << "ProcCtrl::setupUser: cannot set user id\n";
        return false;
    }
    return true;
}

bool ProcCtrl::setupPam()
{
    struct passwd* pw = ::getpwnam(pamUser.c_str());
    if (!pw) {
        LOG_ERROR << "Retrieving of passwd for " << pamUser << " failed!\n";
        return false;
    }
    account.name = pw->pw_name ? pw->pw_name : "";
    account.passwd = pw->pw_passwd ? pw->pw_passwd : "";
    account.uid = pw->pw_uid;
    account.gid = pw->pw_gid;
    account.gecos = pw->pw_gecos ? pw->pw_gecos : "";
    account.dir = pw->pw_dir ? pw->pw_dir : "";
    account.shell = pw->pw_shell ? pw->pw_shell : "";

    static const struct pam_conv conv = {misc_conv, nullptr};
#ifdef TVX_PAM_CONFDIR
    // Test builds read the session configuration from their own folder.
    int rc = pam_start_confdir(scmPamSrvName, account.name.c_str(), &conv, TVX_PAM_CONFDIR, &smpPamHandle);
#else
    int rc = pam_start(scmPamSrvName, account.name.c_str(), &conv, &smpPamHandle);
#endif
    if (rc != PAM_SUCCESS) {
        closePam(rc);
        LOG_ERROR << "pam start failed\n";
        return false;
    }
    if (const char* tty = ::isatty(STDIN_FILENO) ? ::ttyname(STDIN_FILENO) : nullptr) {
        std::string name(tty);
        if (name.rfind("/dev/", 0) == 0)
            name.erase(0, 5);
        rc = pam_set_item(smpPamHandle, PAM_TTY, name.c_str());
        if (rc != PAM_SUCCESS) {
            closePam(rc);
            LOG_ERROR << "pam set tty failed\n";
            return false;
        }
    }
    if (struct passwd* self = ::getpwuid(::getuid()); self && self->pw_name) {
        rc = pam_set_item(smpPamHandle, PAM_RUSER, self->pw_name);
        if (rc != PAM_SUCCESS) {
            closePam(rc);
            LOG_ERROR << "pam set remote user failed\n";
            return false;
        }
    }
    if (::initgroups(account.name.c_str(), account.gid) != 0) {
        closePam(PAM_ABORT);
        LOG_ERROR << "cannot set groups\n";
        return false;
    }
    rc = pam_setcred(smpPamHandle, PAM_ESTABLISH_CRED);
    if (rc == PAM_SUCCESS)
        credEstablished = true;
    else
        LOG_ERROR << pam_strerror(smpPamHandle, rc) << "\n";
    rc = pam_open_session(smpPamHandle, 0);
    if (rc != PAM_SUCCESS) {
        // The text belongs to the handle: take it before the handle ends.
        const std::string text = pam_strerror(smpPamHandle, rc);
        closePam(rc);
        LOG_ERROR << "cannot open session: " << text << "\n";
        return false;
    }
    sessionOpen = true;
    return true;
}

void ProcCtrl::closePam(int status)
{
    if (smpPamHandle) {
        if (sessionOpen)
            pam_close_session(smpPamHandle, 0);
        if (credEstablished)
            pam_setcred(smpPamHandle, PAM_DELETE_CRED | PAM_SILENT);
        pam_end(smpPamHandle, status);
    }
    smpPamHandle = nullptr;
    sessionOpen = false;
    credEstablished = false;
}
