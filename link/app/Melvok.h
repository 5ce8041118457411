// The link daemon: waits for the system daemon, registers its configuration
// variables, starts its own bus service and serves the runtime's requests
// that arrive over the shared-memory link, one at a time on the main thread.
//
// The request handlers plug in through parse (one call per request the data
// link delivers) and answer through reply; the state they keep is below.
#pragma once

#include "dbus/NetConf.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class SDataLink;
class SDBusApp;
class SDBusTavrix;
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

    // Sets the fields to their first values; SIGTERM and SIGUSR1 clear the
    // run flag from now on.
    Melvok();
    virtual ~Melvok();
    Melvok(const Melvok&) = delete;
    Melvok& operator=(const Melvok&) = delete;

    // Makes the data link and the bus service (not started yet) and takes
    // the shared clients of the daemon and of the idle screen.
    void init();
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
    void registerCfgVars();
    void readStartValues();
    // One delivered request: false when it ends the frame loop.
    bool serve(std::vector<unsigned char>& payload);
    // After a failed read: a new data link, again every second until its
    // start works or the run flag is cleared.
    void restartLink();

    std::unique_ptr<SDataLink> dataLink;
    std::shared_ptr<SDBusApp> app;
    std::shared_ptr<SDBusTavrix> tavrix;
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
};
