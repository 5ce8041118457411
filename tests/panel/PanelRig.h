// The panel's daemons together, for the fault test and the soak: private
// buses with the system manager, the user manager and the compositor as
// dbusmock peers; the daemon tavrix with a configuration of its own, whose
// start application is the link daemon's unit; the link daemon melvok; and
// the simulated runtime rtsim sending a running runtime's requests.
//
// There is no systemd here: the rig is the service manager. It starts,
// kills and restarts the three programs itself, as the units' restart
// settings would (the system manager peer only records the daemon's unit
// calls; a start of a unit that runs already changes nothing).
#pragma once

#include "TestSupport.h"

#include <rtsim/Drive.h>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace paneltest {

using namespace std::chrono_literals;

// What /proc tells of a process.
struct ProcStats {
    bool alive = false;
    long rssKb = 0;
    int fds = 0;
    double cpuSeconds = 0; // user and system time so far
};
ProcStats procStats(pid_t pid);

// The parameters of a user configuration file in file order ("Startmode",
// "3"); empty when the file does not parse or its root is not
// QxaConfiguration.
std::vector<std::pair<std::string, std::string>> savedParameters(const std::string& path);

class PanelRig {
public:
    static constexpr const char* scmUserConfig = "/mnt/config/qxaconfig.xml";

    PanelRig();
    ~PanelRig();
    PanelRig(const PanelRig&) = delete;
    PanelRig& operator=(const PanelRig&) = delete;

    // Buses, peers and configuration files; false with the reason in why().
    bool setUp();
    const std::string& why() const { return reason; }

    // tavrix, waited for until its Ready property reads true.
    bool startTavrix(std::chrono::milliseconds timeout = 60s);
    // Signals the running instance and reaps it (SIGKILL: at once).
    bool stopTavrix(int sig);
    pid_t tavrixPid() const;

    // melvok, waited for until com.kestrova.melvok is on the user bus.
    bool startMelvok(std::chrono::milliseconds timeout = 60s);
    bool stopMelvok(int sig);
    pid_t melvokPid() const;
    // melvok ended without being stopped by the rig.
    bool melvokDied();

    // rtsim -n requests with injections (chance per thousand) and its
    // counters in a file of its own; waited for until it is ready.
    bool startRuntime(uint64_t requests, unsigned faultPermille, uint64_t seed);
    bool stopRuntime(int sig);
    // The current instance ended by itself (its drive is done); stays true
    // until the next start.
    bool runtimeFinished();
    // Counters of the current instance, and of all instances together.
    rtsim::DriveCounters runtimeCounters() const;
    rtsim::DriveCounters totals() const;
    // Waits until the current instance has more replies than it had.
    bool waitForReplies(uint64_t more, std::chrono::milliseconds timeout = 60s);

    // The compositor's bus peer (the display server's stand-in): killed
    // (SIGKILL) until its name is gone, and a new one started; the calls
    // the current one got.
    bool killCompositor();
    bool startCompositor();
    std::vector<std::string> compositorCalls() const;

    // Calls of the daemon's bus service on the system bus.
    bool tavrixReady();
    bool saveConfig();
    // GetParamInt; false when the call failed.
    bool paramInt(uint32_t id, int32_t& out);

    // Output of every instance so far, for failure messages.
    std::string diagnostics() const;

private:
    struct Instance {
        std::unique_ptr<tvx::test::Process> proc;
        std::string counters; // rtsim only
        bool stopped = false;  // ended by the rig, or seen ended by itself
        bool finished = false; // ended by itself (rtsim: its drive is done)
    };
    bool fail(const std::string& what);
    static pid_t pidOf(const std::vector<Instance>& list);
    // Signals the newest instance unless it was stopped, and waits for its end.
    static bool stopLast(std::vector<Instance>& list, int sig, std::chrono::seconds timeout);
    static std::string outputOf(const char* name, const std::vector<Instance>& list);

    std::string reason;
    std::unique_ptr<tvx::test::TempDir> dir;
    std::unique_ptr<tvx::test::PrivateBuses> buses;
    tvx::test::DbusMock systemManager, userManager;
    std::unique_ptr<tvx::test::DbusMock> compositor;
    std::string daemonConfig;
    std::string tavrixLogPath;
    std::vector<Instance> tavrixes, melvoks, runtimes;
};

} // namespace paneltest
