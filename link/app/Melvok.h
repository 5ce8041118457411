// The link daemon: waits for the system daemon, registers its configuration
// variables, starts its own bus service and serves the runtime's requests
// that arrive over the shared-memory link, one at a time on the main thread.
//
// The request handlers plug in through parse (one call per request the data
// link delivers) and answer through reply; the state they keep is below.
// Once the runtime has delivered its status, address, time and its request
// to apply, the start sequence runs the boot logos on a thread of its own
// and hands the runtime's configuration over to the daemon (applyCfg).
#pragma once

#include "dbus/NetConf.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SDataLink;
class SDBusApp;
class TavrixClientIf;
class SDBusManager;

class Melvok {
public:
    // Request classes (low four bits of a request's and a reply's first
    // byte) and the failure bit of a reply.
    static constexpr unsigned char scmRegRead = 0;
    static constexpr unsigned char scmRegWrite = 1;
    static constexpr unsigned char scmMethodCall = 2;
    static constexpr unsigned char scmClassMask = 0x0F;
    static constexpr unsigned char scmErrorBit = 0x80;

    // Register addresses and method ids of the requests.
    enum RegReadE : unsigned char {
        eRegRdZero = 0,
        eRegRdCfgApplied = 1,
        eRegRdIpAddress = 2,
        eRegRdLinkRuntimeText = 3,
        eRegRdTemperatures = 4,
        eRegRdCpuUsage = 5,
        eRegRdMemTotal = 6,
        eRegRdMemAvail = 7,
        eRegRdUpdateStatus = 8,
        eRegRdDispBrightnessRaw = 9,
    };
    enum RegWriteE : unsigned char {
        eRegWrZrProtVersion = 0,
        eRegWrZrStatus = 1,
        eRegWrZrIpAddress = 2,
        eRegWrText3 = 3,
        eRegWrText4 = 4,
        eRegWrTimeZone = 5,
        eRegWrDaylightSaving = 6,
    };
    enum MethodE : unsigned char {
        eMethodSetTime = 0,
        eMethodSetCfgStr = 1,
        eMethodSetCfgLong = 2,
        eMethodApplyConfig = 3,
        eMethodSysUpdate = 4,
        eMethodEmulateInput = 5,
        eMethodBrightness = 6,
        eMethodBrightnessRaw = 7,
        eMethodBeepParam = 8,
        eMethodBeep = 9,
        eMethodClearUpdateStatus = 10,
        eMethodAppTriggeredUpdate = 11,
        eMethodSetNetworkCfg = 12,
    };
    // Values of the daemon's Startmode the hand-over chooses.
    static constexpr int scmStartmodeVnc = 1;
    static constexpr int scmStartmodeWeb = 2;
    static constexpr int scmStartmodeLink = 3;
    // Interfaces whose network settings are remembered at most.
    static constexpr size_t scmMaxNetInterfaces = 16;
    // The runtime status that makes it ready.
    static constexpr uint8_t scmZrStatusReady = 4;
    // Entries of register 4 and cores of register 5 at most.
    static constexpr int scmMaxTempEntries = 255;
    static constexpr int scmMaxCpuCores = 8;
    // The idle screen ends this long after an apply that found an address.
    static constexpr long scmExitDelaySeconds = 4;
    static constexpr const char* scmNoVisuText = "Please check your terminal configuration.";

    // Sets the fields to their first values; SIGTERM and SIGUSR1 clear the
    // run flag from now on.
    Melvok();
    // Waits for the boot-logo thread, which is told to stop waiting.
    virtual ~Melvok();
    Melvok(const Melvok&) = delete;
    Melvok& operator=(const Melvok&) = delete;

    // Makes the data link and the bus service (not started yet) and takes
    // the shared clients of the daemon and of the idle screen.
    void init();
    // The same with the given clients instead of the shared ones.
    void init(std::shared_ptr<TavrixClientIf> daemon, std::shared_ptr<SDBusApp> idleScreen);
    // Hands device and baud rate to the backend registry and initialises the
    // data link (its registered backend): false when that failed.
    bool initLink();
    // Registers the link daemon's variables with the daemon and reads the
    // values it starts with (rotation, hypervisor system, update status).
    void readDaemonCfg();
    // Device and baud rate of the command line (baud rate 0: take both from
    // the daemon's configuration).
    void setSerialCfg(const std::string& device, uint32_t baud);
    // The start-up sequence and the frame loop; returns when the loop ends.
    // False when the link to the runtime could not be set up at start-up.
    bool run();

    // ---- request handling ----------------------------------------------
    // Carries out one request (payload: class, address or id, arguments) and
    // answers it with reply. Called by the frame loop on the main thread,
    // strictly one request after the other, never with an empty payload.
    // A MelvokException with code 0 ends the frame loop after this request,
    // any other code drops the request. The result: the request succeeded.
    bool parse(std::vector<unsigned char>& payload);
    // Answers the request being handled: byte 0 = (error ? 0x80 : 0) + the
    // low four bits of cls, then the value, the bytes, or the text and a
    // zero. The data link frames it and sends it without waiting.
    void reply(bool error, unsigned char cls);
    void reply(bool error, unsigned char cls, unsigned char value);
    void reply(bool error, unsigned char cls, const std::vector<unsigned char>& data);
    void reply(bool error, unsigned char cls, const std::string& text);

    // Answers a register read itself (the data, or the failure bit for an
    // unknown address).
    bool readReg(std::vector<unsigned char>& payload);
    // Carry out a register write or a method call; parse replies.
    bool writeReg(std::vector<unsigned char>& payload);
    bool parseCall(std::vector<unsigned char>& payload);
    // Methods 1, 2, 11 and 12.
    bool setCfgStr(std::vector<unsigned char>& payload);
    bool setCfgLong(std::vector<unsigned char>& payload);
    bool appTriggeredUpdate(std::vector<unsigned char>& payload);
    bool setNetworkCfg(std::vector<unsigned char>& payload);
    // The text from start up to the next zero byte, appended to out as
    // UTF-8 (bytes that are not UTF-8 taken as Latin-1): its length in the
    // payload (0 for an empty text). Without a zero byte: 0, out unchanged.
    static size_t parseString(const std::vector<unsigned char>& payload, size_t start, std::string& out);

    // ---- start and configuration hand-over ------------------------------
    // The gate: runs the start sequence once all four inputs came, or
    // applies the configuration again once the boot logos have finished.
    void tryApplyCfg();
    // The boot-logo thread's body: the boot-logo sequence, then the first apply.
    void startBrisan();
    // Hands the configuration over to the daemon: the start application
    // that shows the visualisation, a reload, the end of the idle screen.
    // One apply at a time. After a stop (the update method, SIGTERM or
    // SIGUSR1, the end of the loop) an apply that has not begun does
    // nothing; one that has begun finishes.
    void applyCfg();
    // The runtime's address in place of a local host name at the start of url.
    void doWebUrlMods(std::string& url);
    // Replaces pattern by replacement where it stands as the whole host at
    // the start of url, or right after "http://" or "https://" (followed by
    // the end, ':', '/', '?' or '#'): true when it did.
    static bool doWebUrlSubstitution(std::string& url, const std::string& pattern, const std::string& replacement);
    // Removes leading white space.
    static void lTrim(std::string& text);

    // Starts the update unit through the user manager on the user bus.
    static void startAutoUpdate();

    // The process-wide run flag: set at start, cleared by SIGTERM, SIGUSR1
    // or a failed start of the link. Looked at between requests and at
    // least once a second while the loop waits.
    static bool isRunFlagSet();
    static void clearRunFlag();

private:
    // Sleeps up to the time, in short steps, while the run flag is set.
    static bool pauseWhileRunning(std::chrono::milliseconds time);
    // Ready wait: false when a stop came first.
    bool waitForTavrix();
    // One delivered request: false when it ends the frame loop.
    bool serve(std::vector<unsigned char>& payload);
    // After a failed read: a new data link, again every second until its
    // start works or the run flag is cleared.
    void restartLink();
    // The start sequence of the hand-over (once per process).
    void startSequence();
    // The boot-logo thread: on a thread of its own, or here when none can be made.
    void launchBrisan();
    // The boot logos have ended (or never started): LogosFinished, the first apply.
    void logosDone();

    std::unique_ptr<SDataLink> dataLink;
    std::shared_ptr<SDBusApp> app;
    std::shared_ptr<TavrixClientIf> tavrix;
    std::unique_ptr<SDBusManager> dbusMgr;
    // Last network settings received for each interface (main thread only).
    std::unique_ptr<std::map<std::string, NetConf>> netSettings;
    std::string serialDev;
    uint32_t baudrate = 0;

    // Written by the request handlers on the main thread, some also by the
    // boot-logo thread; read by both.
    std::atomic<bool> timeReceived{false};   // clock set by the runtime, or a hypervisor system
    std::atomic<bool> addrReceived{false};   // the runtime wrote its address at least once
    std::atomic<bool> applyRequested{false}; // the runtime asked to apply the configuration
    std::atomic<bool> runtimeReady{false};   // the runtime reported status 4 at least once
    std::atomic<bool> startDone{false};      // the start sequence has run
    std::atomic<bool> logosFinished{false};  // the boot-logo sequence has ended
    std::atomic<bool> cfgApplied{false};     // the configuration was applied at least once
    std::atomic<int32_t> lastRotation{0};    // ScreenRotation at start-up and at the last apply
    std::atomic<uint8_t> updateStatus{0};    // UpdateSysStatus at start-up, until the runtime clears it
    std::atomic<bool> updateAllowed{false};  // UpdateSysStatus was 0 at start-up
    std::atomic<bool> hypervisor{false};     // IsHypervisorSys
    // A stop came (the update method, the end of the frame loop, the
    // destructor): an apply that has not made its first call is dropped.
    std::atomic<bool> stopping{false};

    std::mutex applyMutex;            // one apply at a time (boot-logo thread and main thread)
    std::thread brisanThread;         // the boot-logo thread, joined by the destructor
    std::atomic<bool> keepBrisan{true}; // cleared by the destructor: the boot-logo wait ends
};
