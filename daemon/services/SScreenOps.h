// The screen service: backlight brightness and power, the compositor's
// screensaver, idle time and rotation, the display-server unit and the
// screen size values.
#pragma once

#include "services/ServiceBase.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class CompositorHandler;

namespace Plugin {
class SysCtrlIf;
}

namespace Service {

// Argument of setBlankingPower: "0" (unblank) or "4" (powerdown) to bl_power.
enum BlPowerE : int {
    eBlPowerOn = 0,
    eBlPowerOff = 1,
};

// Threads: the bus thread (handlers, property), the compositor client's
// thread (updateScreenIdle), the input reader (isScrSaverActive,
// emuInputEv), the main thread (start-up, update, stop) and whoever reads
// the user configuration (updateRotationAngle). The backlight state (screen
// idle, backlight off, saved level, backlight path and maximum, value 142)
// changes under one lock, held across each transition; the compositor client
// is never called under it.
class SScreenOps : public ServiceBase {
public:
    // Waits the given time; false when the daemon is to stop.
    using PauseFn = std::function<bool(std::chrono::milliseconds)>;

    SScreenOps();
    ~SScreenOps() override;

    ServiceTypeE getType() const override { return eScreenOps; }
    bool isType(ServiceTypeE t) const override { return t == eScreenOps; }
    // Creates the compositor client, finds and initialises the system-control
    // plug-in, registers ScreenWidth (117), ScreenHeight (118) and
    // CurrentDispBrightness (142).
    void lateInit() override;
    const sd_bus_vtable* getBusVTable() const override;

    // The display-server unit (DispServerCmd) on the system manager.
    void startDisplayServer();
    void restartDisplayServer();
    // Connects the compositor client, waits until the compositor is ready
    // (pausing 100 ms between looks; a lost user bus is connected again once
    // a second), stores the screen size and starts the client's thread.
    // False when the wait was ended (pause returned false) or there is no
    // client. The default pause sleeps.
    bool compHdlInit(const PauseFn& pause = PauseFn());
    // Brightness, screensaver and rotation from the configuration.
    void update();
    // Stops and deletes the compositor client; false when there is none.
    bool stop();

    // Percent (0 to 100) to level, then applied. These answer false when
    // the level could not be handed to the backlight (no folder set by the
    // platform, a failed write or plug-in call); a level kept for later
    // counts as handed over.
    bool setBrightness(uint8_t percent);
    // Displaybrightness, taken as 0 to 100.
    bool setBrightness();
    bool setBrightnessRaw(uint8_t level);
    bool handleSetBrightness(uint8_t level, bool allowOff);
    // Level for a percentage: MinBrightness + percent x BrightnessFactor,
    // truncated and held to 0..255.
    static uint8_t percentToLevel(int percent, int minBrightness, double factor);

    // The compositor's idle notification.
    void updateScreenIdle(bool idle);
    // A compositor took over the display while the daemon runs (the display
    // server started again): it shows no screensaver, so the screen counts
    // as active (a backlight switched off for the one before comes back),
    // and, on a Wayland system, it is told the rotation, the one setting it
    // does not read from the daemon itself. Called on the compositor
    // client's thread.
    void compositorStarted();
    bool isScrSaverActive();
    // Wakes the compositor's screen when it is idle; true when nothing was
    // to do or the call was handed to the bus.
    bool emuInputEv();
    // Whether the screen is idle with the backlight switched off by it (the
    // bus property ScreenBlank).
    bool isScreenBlank();

    void updateRotationAngle(uint8_t quarterTurns);
    bool setScrSaverState();
    bool setScrSaverTimeout();
    bool setScrRotation();
    bool setScrSaverTimeout(uint32_t seconds);
    bool setScrRotation(uint8_t quarterTurns);
    // Screensaverwaittime (minutes) in seconds, held to the 32-bit range.
    static uint32_t screensaverSeconds(int minutes);

    // For the platform: the folder of the backlight files (an absolute path
    // ending in "/"; "brightness" and "bl_power" are appended) and its
    // maximum brightness. Until a path is set no backlight file is written.
    void setBacklightPath(const std::string& prefix);
    void setMaxBrightness(uint32_t maximum);
    std::string getBacklightPath();

    // The compositor client (null before lateInit and after stop).
    std::shared_ptr<CompositorHandler> compositor();

    static SScreenOps* getInstance() { return smpInstance; }

private:
    bool doSetBrightnessLocked(uint8_t level);
    bool handleBacklightStateLocked(bool off);
    bool setBlankingPowerLocked(BlPowerE state);
    bool backlightFileLocked(const char* file, std::string& path);
    void setCurrentBrightness(uint8_t level);

    static SScreenOps* smpInstance;

    std::mutex clientMtx;
    std::shared_ptr<CompositorHandler> client;
    std::atomic<Plugin::SysCtrlIf*> sysCtrl{nullptr};

    std::atomic<uint8_t> rotationAngle{0};
    std::atomic<bool> rotationChanged{false};

    std::mutex stateMtx;
    bool screenIdle = false;
    bool backlightOff = false;
    // A level asked for while the screen was idle with the backlight left
    // on: applied when the idle period ends.
    bool levelWhileIdle = false;
    int32_t savedLevel = 0;
    std::string backlightPath;
    double maxBrightness = 100.0;
    bool noPathLogged = false;
};

} // namespace Service
