// The link daemon's own bus service com.kestrova.melvok on the user bus: the
// runtime's state and the boot-screen settings as properties for the idle
// screen, the method ShowWdx and the signals LogosFinished and
// OrientationChanged.
//
// A thread of its own connects (again every second until it works), serves
// the object and runs the event loop. Changes are announced from other
// threads: an announcement is handed to the loop, which sends it with the
// value of that moment; before the service asks for its name (and after the
// connection is released) it is dropped.
#pragma once

#include "service/ThreadBase.h"

#include <cstdint>
#include <mutex>
#include <vector>

typedef struct sd_bus sd_bus;
typedef struct sd_event sd_event;
typedef struct sd_bus_slot sd_bus_slot;
typedef struct sd_event_source sd_event_source;

class SDBusManager : public ThreadBase {
public:
    static constexpr const char* scmService = "com.kestrova.melvok";
    static constexpr const char* scmPath = "/com/kestrova/melvok";
    static constexpr const char* scmInterface = "com.kestrova.melvok";

    SDBusManager();
    ~SDBusManager() override;

    bool start() { return startThread(); }
    void stop() { stopThread(); }
    void Run() override;
    void requestStop() override;

    // One connection attempt: loop, user bus, object, name, loop attachment.
    // Whatever a failed attempt got is released again.
    bool initDBusConn();

    // PropertiesChanged for one property each.
    void emitZrIpAddr();
    void emitZrStatus();
    void emitShowZrStatus();
    void emitShowLogos();
    void emitAnimationCfg();
    void emitStatusTxt();
    // The signals.
    void emitOrientationChanged();
    void sendLogosFinished();

    // The method ShowWdx: the browser on the runtime's diagnostics page
    // becomes the start application; the idle screen ends 2 s later.
    void showWdx();

    // The service is on the bus.
    bool isConnected() const;

private:
    enum Announcement : uint8_t {
        eIpAddrZr,
        eStatusZr,
        eShowZrStatus,
        eShowLogos,
        eAnimationEnabled,
        eStatusText,
        eOrientationChanged,
        eLogosFinished,
    };
    // Signals waiting for the loop at most; more are dropped.
    static constexpr size_t scmMaxPending = 64;

    void announce(Announcement what);
    void sendAnnouncements(); // on the loop's thread
    void releaseConn();
    void wakeLoop(); // through wakeFd, when there is one
    static int onWake(sd_event_source* source, int fd, uint32_t revents, void* userdata);

    sd_bus* bus = nullptr;
    sd_event* event = nullptr;
    sd_bus_slot* objectSlot = nullptr;
    sd_event_source* wakeSource = nullptr;
    int wakeFd = -1;

    mutable std::mutex announceMutex;
    bool connected = false;
    // Announcements are taken: from before the name is requested (a client
    // that sees the name gets every change after) until the release.
    bool announcing = false;
    std::vector<Announcement> pending;
};
