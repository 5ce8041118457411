// System operations on the daemon's bus service: the clock and the time
// zone, the IPv4 address of the panel's network device, network requests,
// FTD mode, touch calibration and the system update.
#pragma once

#include "core/ChangeStamp.h"
#include "core/EventHandler.h"
#include "core/RunSlots.h"
#include "services/CallWorker.h"
#include "services/SConnManCtrl.h"
#include "services/ServiceBase.h"

#include <sys/time.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

namespace Plugin {
class SysCtrlIf;
}

namespace Service {

// The system clock. The default makes the real calls; tests put a clock of
// their own in place (SSysOps::setClock), so that no test steps the
// machine's clock.
class SysClock {
public:
    virtual ~SysClock() = default;
    // clock_gettime, clock_settime (CLOCK_REALTIME) and adjtime: 0, or -1
    // with errno set.
    virtual int now(timespec& t);
    virtual int set(const timespec& t);
    virtual int slew(const timeval& delta);
};

// Handlers run on the bus thread, lateInit on the main thread; the device
// name and the plug-in are guarded for tests and plug-ins that call in from
// elsewhere. What the members ask of other services on the bus (ConnMan for
// the network requests; the boot count and the login manager, or the
// system-control plug-in, for the system update) runs on the service's
// worker (CallWorker), which answers the call when it is done; the bus
// thread never waits for a peer. The return from FTD mode reads the user
// file again, on the file service's worker (SFileOps), and is answered
// then; the main loop reconfigures from what was read and starts the
// application, which the reply does not wait for.
class SSysOps : public ServiceBase {
public:
    // What became of a request to set the clock.
    enum TimeResultE {
        eTimeSet = 0,
        eTimeInvalid = 1, // refused (NTP active, no valid time): "Invalid time"
        eTimeFailed = 2,  // the clock call failed
    };

    // The largest time the clock is set to: the largest signed 32-bit number.
    static constexpr long scmMaxTime = 2147483647L;
    // Differences up to this many seconds are slewed, larger ones stepped.
    static constexpr long scmMaxSlew = 300;
    static constexpr char scmBootCountFile[] = "/sys/class/rtc/rtc0/bootcount";
    // Touch calibrations that may wait or run at once: root's, and those
    // of all other callers together.
    static constexpr size_t scmRootCalibrations = 2;
    static constexpr size_t scmOtherCalibrations = 2;
    // Requests for the worker (network requests, system updates) that may
    // wait or run at once: root's, and those of all other callers
    // together, each up to this many.
    static constexpr size_t scmPeerJobs = 8;

    SSysOps();
    ~SSysOps() override;

    ServiceTypeE getType() const override { return eSysOps; }
    bool isType(ServiceTypeE t) const override { return t == eSysOps; }
    // The network device (EthDev) and the system-control plug-in.
    void lateInit() override;
    const sd_bus_vtable* getBusVTable() const override;

    // IPv4 address of the network device; unchanged when it has none.
    void getIPAddr(std::string& address);

    // The clock from a text (trimmed first), from a Unix time, or from
    // seconds against the time read before.
    TimeResultE setTime(std::string& text);
    TimeResultE setTime(unsigned long seconds);
    TimeResultE setTime(long seconds, const timespec& now);
    // "%y-%m-%d %H:%M", "%Y-%m-%d %H:%M", "%y-%m-%d", "%Y-%m-%d", "%H:%M",
    // the first that takes the whole text; time is the starting point and
    // the result.
    bool parseTimestamp(const std::string& text, tm& time);

    // Stores the zone and the daylight-saving flag and asks the main loop to
    // run the time-zone tool. False when the parameters are missing.
    // byRoot false: for a caller other than root, whose events wait once at
    // a time (EventHandler::postOthersEvent).
    bool setTimeZone(uint32_t zone, bool daylightSaving, bool byRoot = true);
    // Enters FTD mode, when it is off: the main loop stops the application
    // and starts none.
    void enableFTDMode(bool byRoot = true);
    // As enableFTDMode, unless a return from FTD mode is being carried out
    // (it reads the user file, which the bus thread does not wait for):
    // false then, with nothing done.
    bool tryEnableFTDMode(bool byRoot = true);
    // Leaves FTD mode, when it is on: the user file is read again, then the
    // main loop is asked to reconfigure from what was read (without reading
    // the file once more) and to start the start application. The re-read,
    // the change of the mode and the request to the main loop are one step
    // against an enable: none comes in between, and the main loop gets the
    // requests in the order of the changes. A bus caller's runs on the file
    // service's worker, and reads the file as asked for at since (see
    // SCfgOps::readConfig).
    void disableFTDMode(bool byRoot = true, uint64_t since = ChangeStamp::scmEverything);
    // Asks the main loop to run the touch calibration ("-t" and the
    // seconds). False (nothing asked) when the caller's part of the
    // calibrations that may run at once is taken.
    bool startTouchCal(unsigned int seconds, bool byRoot = true);
    const RunSlots& touchCalibrations() const { return calibrations; }
    // Arranges the update for the next start and reboots. False (and no
    // reboot) when the update could not be arranged or the reboot was
    // refused.
    bool sysUpdate(bool trusted);

    // Hand-over to the network service (byRoot: see SConnManCtrl::configNet).
    SConnManCtrl::NetResultE configNet(bool byRoot = true);
    SConnManCtrl::NetResultE configNet(const std::string& interface, const NetConf& record, bool byRoot = true);

    // Hands a bus call's work to the worker (see CallWorker::start): false
    // when the caller's part is full or the worker stopped. Bus thread.
    bool runLater(sd_bus_message* call, CallWorker::Work work, bool root);
    const CallWorker& worker() const { return peers; }
    // Ends the worker; the requests still waiting get an error reply.
    void stopWorker() { peers.stop(); }

    bool isFTDMode() const { return ftdMode.load(); }
    void setClock(std::shared_ptr<SysClock> clock);

    static SSysOps* getInstance() { return smpInstance.load(); }

private:
    std::shared_ptr<SysClock> getClock() const;
    std::string getDevice() const;

    static std::atomic<SSysOps*> smpInstance;

    // Read without a lock; changed, together with the request to the main
    // loop, under ftdMtx.
    std::atomic<bool> ftdMode{false};
    std::mutex ftdMtx;
    mutable std::mutex mtx; // device, clock
    std::string device;
    std::shared_ptr<SysClock> clock;
    std::atomic<Plugin::SysCtrlIf*> sysCtrl{nullptr};
    RunSlots calibrations{scmRootCalibrations, scmOtherCalibrations};
    // Last: ended (and its running job done) before the rest goes.
    CallWorker peers{"SSysOps", scmPeerJobs, scmPeerJobs};
};

} // namespace Service
