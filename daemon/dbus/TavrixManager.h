// The daemon's service on the system bus: connection, main member table,
// event loop thread and the signals other threads raise.
#pragma once

#include "core/Log.h"
#include "core/ThreadBase.h"

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <utility>

// One key or switch event, sent as "(qy)".
struct CHwObj {
    uint16_t id = 0;
    uint8_t state = 0;
};

// Kind of a hardware event; selects the signal.
enum class CHwObjTypE : int {
    eKey = 0,
    ePushBtn = 1,
    eSelSwitch = 2,
    eKeySwitch = 3,
    eDigitalIn = 4,
    eDigitalOutError = 5,
    eDigitalOutReadBack = 6,
};

enum class SysEventE : int {
    eStartupFinished = 0,
    eTouchCalOk = 1,
    eTouchCalFailed = 2,
};

class ClientHwIf {
public:
    virtual ~ClientHwIf() = default;
    // Takes ownership of the list.
    virtual void addEventList(std::list<CHwObj>* list, CHwObjTypE type) = 0;
    // The caller keeps the pair.
    virtual void addEvent(std::pair<uint8_t, bool>* event, CHwObjTypE type) = 0;
};

class SysEventIf {
public:
    virtual ~SysEventIf() = default;
    virtual void addSysEvent(SysEventE event) = 0;
};

class TavrixManager : public ClientHwIf, public SysEventIf, public ThreadBase {
public:
    static const std::string scmBusName;
    static const std::string scmObjPath;
    static const std::string scmInterface;

    TavrixManager();
    ~TavrixManager() override;

    void addEventList(std::list<CHwObj>* list, CHwObjTypE type) override;
    void addEvent(std::pair<uint8_t, bool>* event, CHwObjTypE type) override;
    void Run() override;
    void addSysEvent(SysEventE event) override;

    void start();
    // Stops the thread (waking its wait at once), joins it and closes the
    // connection: nothing is sent afterwards.
    void stop();

    sd_bus* getDBus();
    // The connection's lock. Held by the bus thread while it dispatches, and
    // by any thread that uses the connection; recursive, so a handler may
    // raise a signal.
    std::recursive_mutex* getDBusMtx() { return &busMtx; }

    int sendDBusMsg(sd_bus_message* m);
    int createDBusSignalMsg(sd_bus_message** m, const std::string& member, const std::string& section = std::string());
    void signalDBusBoolEvent(const std::string& member, const std::string& section, bool value);
    bool initDBusConn();

    bool isConnected() const { return connected; }

    static bool isReady() { return Ready.load(); }

private:
    void releaseConn();
    void wakeLoop();

    static std::atomic<bool> Ready;

    // The connection is retried every second while it fails.
    Log::RepeatedLine connectFailure;
    Log::RepeatedLine retrying;

    sd_bus* bus = nullptr;
    sd_event* loop = nullptr;
    sd_event_source* wakeSource = nullptr;
    std::recursive_mutex busMtx;
    std::atomic<bool> connected{false};
    int wakeFd = -1;
};
