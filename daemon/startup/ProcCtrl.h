// Starts and stops the panel's applications and tools.
#pragma once

#include "startup/ChildReaper.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

struct pam_handle;
typedef struct pam_handle pam_handle_t;
class ProcMon;

// Application kinds; Startmode 0 to 4 maps onto the first five.
enum AppsE : unsigned char {
    eServiceApp = 0,
    eVncApp = 1,
    eWebApp = 2,
    eLinkUnit = 3,
    eTestLabApp = 4,
    eTouchCalib = 5,
    eCfgNtp = 6,
    eCfgTimeZone = 7,
    eTouchKeyCalib = 8,
};

// How the parent follows a started child.
enum ProcAttrE : unsigned char {
    eWait = 0,
    eRestart = 1,
    eConfigEvent = 2,
    eDetach = 3,
    eCalibResult = 4,
};

// Runs on the main thread. The user-facing applications run in a login
// session of the configured user; the tools run as the daemon's user.
class ProcCtrl {
public:
    static constexpr char scmReconf[] = "Reconfig=";
    static constexpr char scmRecon[] = "Reconnect=";
    static constexpr char scmLocScale[] = "LocalScaling=";
    static constexpr char scmKvrExt[] = "KvrExtension=";
    static constexpr char scmPlainPass[] = "PlainPassword=";
    static constexpr char scmMenuKey[] = "MenuKey=";
    static constexpr char scmFullVnc[] = "FullScreen=";
    static constexpr char scmShowLogo[] = "ShowBootlogo=";
    static constexpr char scmBeepDev[] = "BeepDevice=";
    static constexpr char scmBeepDur[] = "BeepDuration=";
    static constexpr char scmBeepFreq[] = "BeepFrequency=";
    static constexpr char scmAnimationCfg[] = "AnimationConf=";
    static constexpr char scmBgColor[] = "BackgroundColor=";
    static constexpr char scmFullScr[] = "-f=";
    static constexpr char scmUrl[] = "-u=";
    static constexpr char scmVKbd[] = "-k=";
    static constexpr char scmDevMode[] = "-d=";
    static constexpr char scmDevPort[] = "-p=";
    static constexpr char scmDisablePinch[] = "-z=";
    static constexpr char scmViewportOvrd[] = "-m=";
    static constexpr char scmTrue[] = "true";
    static constexpr char scmFalse[] = "false";
    static constexpr char scmPamSrvName[] = "tavrix";

    // Exit status of a child whose command could not be executed; its end
    // asks for no restart.
    static constexpr int scmExecFailedStatus = 69;

    // How long a stopped application may take to end after SIGTERM before
    // it is killed.
    static constexpr int scmStopGraceMs = 5000;

    // The PAM handle of the session being prepared (in the child).
    static pam_handle_t* smpPamHandle;

    ProcCtrl();
    virtual ~ProcCtrl();
    ProcCtrl(const ProcCtrl&) = delete;
    ProcCtrl& operator=(const ProcCtrl&) = delete;

    // Starts one application; arg goes to the touch calibration only.
    // Failures are logged (in the child: its exit code); returns true.
    // hold: released once the started process has been reaped (the place
    // of a calibration a caller asked for).
    //
    // The children no monitor follows are reaped by one reaper thread. Of
    // each tool started with eDetach (NTP, time zone, touch-key
    // calibration) one runs at a time: a start while one runs is made when
    // it has ended, with the arguments of the latest request.
    bool ExecProc(AppsE app, ProcAttrE attr, const std::string& arg = std::string(),
                  std::shared_ptr<void> hold = nullptr);
    // Stops the supervised application: SIGTERM, after the grace time
    // SIGKILL, then reaped. False when none is supervised.
    bool StopProc();

    // In the child: login session and identity of the configured user.
    bool setupUser();
    bool setupPam();
    void closePam(int status);

    // Waits for that child's end and reaps it (blocking).
    static void detachedWait(int pid);

    int getChildPID() const { return pid; }
    // Children of the reaper not reaped yet (for tests).
    size_t unfollowedChildren() const { return reaper.children(); }
    // True while the supervised child has not ended.
    bool isSupervising() const;
    static std::string BoolToString(bool value);
    static std::string calcSecs(int minutes);

    // The command line of an application kind, command first, from the
    // daemon configuration and the user parameters.
    static std::vector<std::string> buildArgs(AppsE app, const std::string& arg);

private:
    [[noreturn]] void runChild(AppsE app, ProcAttrE attr, const std::vector<std::string>& args);
    // Forks the child with the daemon's signals blocked; its process id, or
    // -1 (logged) when the fork failed.
    pid_t forkChild(AppsE app, ProcAttrE attr, const std::vector<std::string>& args);
    bool startMonitor(ProcMon* mon, int child, ProcAttrE attr, AppsE app, std::shared_ptr<void> hold = nullptr);

    int pid = -1;
    // Name of the configured user, read before the fork (the child takes no
    // lock another thread may have held at the fork).
    std::string pamUser;
    bool sessionOpen = false;
    bool credEstablished = false;
    // Copy of the configured user's account entry (filled in the child).
    struct Account {
        std::string name;
        std::string passwd;
        uid_t uid = 0;
        gid_t gid = 0;
        std::string gecos;
        std::string dir;
        std::string shell;
    } account;
    // 0 follows the start and service applications, 1 the touch
    // calibration requested over the bus.
    ProcMon* monitors[2] = {nullptr, nullptr};
    ChildReaper reaper;
};
