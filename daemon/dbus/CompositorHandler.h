// The daemon's client of the display compositor on the user bus: the
// Wayland compositor com.kestrova.Ordane, or the X-server compositor service
// com.kestrova.zorvel when the daemon configuration says IsWaylandSys is
// false. It switches the compositor's screensaver, sets its idle time and
// rotation, asks it to emulate input, reads its Ready and screen size and
// follows its IdleNotify signal, which it hands to the screen service.
#pragma once

#include "core/Log.h"
#include "core/ThreadBase.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

// One connection, used by several threads: the client's own thread processes
// it (replies, IdleNotify), the main, bus and input threads make calls. Every
// use of the connection is serialised by one lock, which is never held while
// the thread waits; a call wakes the thread at once, so replies and the
// outgoing queue are handled without delay.
//
// A lost connection (the user bus went away) is set up again by the thread,
// one attempt a second, logged once per change of state. Calls made while
// there is none fail (false and a log line).
//
// The client also follows the owner of the compositor's bus name: when a
// compositor other than the one the screen was configured with takes it (the
// display server started again while the daemon runs), the screen service
// is told on the client's thread (SScreenOps::compositorStarted).
class CompositorHandler : public ThreadBase {
public:
    static const std::string scmWaylandName;  // "com.kestrova.Ordane"
    static const std::string scmWaylandPath;  // "/com/kestrova/Ordane"
    static const std::string scmXServerName;  // "com.kestrova.zorvel"
    static const std::string scmXServerPath;  // "/com/kestrova/zorvel"

    // Throws std::system_error when the thread base or the wake-up cannot be
    // set up. Nothing is connected until init.
    CompositorHandler();
    // The thread must have been stopped before.
    ~CompositorHandler() override;

    // Chooses the peer by IsWaylandSys, opens a new user-bus connection in
    // place of one held and adds the IdleNotify match. False (logged) when
    // the bus cannot be opened or the match not added; no connection is
    // held then.
    bool init();
    // True while a connection is held and open.
    bool isConnected();

    // Properties of the compositor; false when they cannot be read (nothing
    // logged, the size left as it was). Each read waits at most
    // scmCallTimeout. A Ready that reads true makes the answering connection
    // the known compositor.
    bool ready();
    bool screenSize(uint32_t& width, uint32_t& height);

    void start() { startThread(); }
    void stop() { stopThread(); }

    // Calls, each handed to the bus without waiting for the reply; true when
    // it was. Calls from one thread go out in the order they were made.
    bool enableScrSaver();
    bool disableScrSaver();
    bool setScrSaverTimeout(uint32_t seconds);
    bool emuInputEv();
    bool setScrRotation(uint8_t quarterTurns);
    // The X-server compositor service's form: idle time and blank flag.
    bool enableScrSaver(uint32_t seconds, bool blank);
    bool setDpmsState(uint8_t state);

    // Reply callback of every call: a debug line.
    static int onMethodCall(sd_bus_message* m, void* userdata, sd_bus_error* err);
    // The IdleNotify match: one boolean (none counts as false) to the screen
    // service.
    static int onIdle(sd_bus_message* m, void* userdata, sd_bus_error* err);
    // NameOwnerChanged of the peer's name (userdata: the client).
    static int onOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* err);

    void Run() override;

    // The peer chosen by the last init (empty before).
    std::string serviceName();
    std::string objectPath();

    // Longest wait for a property read or the set-up of the match, so that
    // a peer that does not answer cannot hold up the start-up for the
    // library's 25 s.
    static constexpr std::chrono::milliseconds scmCallTimeout{1000};
    // Pause between two attempts to connect again.
    static constexpr std::chrono::milliseconds scmReconnectPause{1000};
    // Pause after a failed wait, and the longest wait without a descriptor.
    static constexpr std::chrono::milliseconds scmMaxWait{1000};

protected:
    // A stop request also wakes the thread's poll.
    void wakeForStop() override { wake(); }

private:
    bool initLocked();
    void releaseLocked();
    void wake();
    void drainWake();
    template <typename... Args>
    bool call(const char* member, const char* failText, const char* types, Args... args);
    template <typename T>
    bool readProperty(const char* property, char type, T& value);

    std::mutex connMtx;
    sd_bus* bus = nullptr;
    std::string objPath;
    std::string name;
    int wakeFd = -1;
    // Unique name of the compositor last seen (under connMtx), and whether
    // a new one appeared since the thread last looked.
    std::string peerOwner;
    std::atomic<bool> peerStarted{false};

    // Connection set-up and loss, and failed calls: one line per change.
    Log::RepeatedLine connState;
    Log::RepeatedLine callFailed;
};
