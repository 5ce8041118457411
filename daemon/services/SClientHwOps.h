// The panel's operating hardware on the bus: keys and key map, RGB LEDs
// (kernel LED class), ambient light sensors, digital inputs and outputs (the
// GPIO plug-in), and the shared memory (libdurnak) through which key, LED
// and temperature states reach the real-time side.
//
// For the other parts of the daemon:
//   - the input reader and the held-key thread report key changes with
//     setKey (shared memory first, then the KeyActivity signal) and hand the
//     shared-memory handle to the input plug-ins (getShmHdl);
//   - the temperature monitor passes its values with setShmTempCount and
//     setShmTemp, and its alarm outputs with addSysDigitalOut and
//     setSysDigitalOut (nothing happens without a GPIO plug-in);
//   - the user-configuration reader calls updateUserConf after each reading.
// All of these may be called from any thread. The calls into the shared
// memory are serialised by one lock of the service; setKey also keeps the
// order of the shared memory and of the signals when two threads report
// keys at once.
#pragma once

#include "services/ServiceBase.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

class DigitalOut;
class Durnak;
class LightSensorCtrl;
namespace Log {
class RepeatedLine;
}
namespace Plugin {
class GPIOHdlIf;
}

namespace Service {

class SClientHwOps : public ServiceBase {
public:
    // The kernel's LED class.
    static const std::string scmLedDir; // "/sys/class/leds/"
    // Size of the shared memory handed to Durnak::Init.
    static constexpr unsigned scmShmSize = 390;
    // Words of the LED matrix.
    static constexpr size_t scmLedMatrixWords = 16;

    // The colours of an RGB LED.
    enum class Colour { eRed, eGreen, eBlue };
    // Result of writing or reading one colour: done; nothing to do (index
    // beyond the count, colour not wired); or the LED's file failed.
    enum class LedResult { eDone, eNotWired, eFailed };

    SClientHwOps();
    ~SClientHwOps() override;

    ServiceTypeE getType() const override { return eClientHwOps; }
    bool isType(ServiceTypeE t) const override { return t == eClientHwOps; }
    // Opens the shared memory named by SharedMemName.
    void init() override;
    // The light-sensor readers and the GPIO plug-in, as the device
    // description asks for them.
    void lateInit() override;
    const sd_bus_vtable* getBusVTable() const override;

    // Counts of the device description (active lists).
    int getKeyCount();
    size_t getLedCount();
    size_t getRGBLedCount();
    size_t getLightSensorCount();
    size_t getDICount();
    size_t getDOCount();
    // The 16-byte key map: bit n set when key position n is used.
    void getKeyMap(uint8_t* map);

    // One colour of RGB LED index; false when the index is beyond the count,
    // the colour is not wired or its file could not be written.
    bool setRGBLedRed(uint8_t index, uint8_t value);
    bool setRGBLedGreen(uint8_t index, uint8_t value);
    bool setRGBLedBlue(uint8_t index, uint8_t value);
    // Red, green, blue in this order; stops at the first colour that fails.
    bool setRGBLed(uint8_t index, uint8_t red, uint8_t green, uint8_t blue);
    // One colour's level (the low 8 bits of the file's number); value stays
    // as it was when the colour cannot be read.
    void getRGBLedRed(uint8_t index, uint8_t& value);
    void getRGBLedGreen(uint8_t index, uint8_t& value);
    void getRGBLedBlue(uint8_t index, uint8_t& value);
    void getRGBLed(uint8_t index, uint8_t& red, uint8_t& green, uint8_t& blue);
    // With the reason of a failure (the LED's file and the system's text).
    LedResult writeColour(uint8_t index, Colour colour, uint8_t value, std::string* why = nullptr);
    LedResult readColour(uint8_t index, Colour colour, uint8_t& value, std::string* why = nullptr);
    // Red, green, blue; stops at the first colour not done. The result of
    // the colour it stopped at (eDone when all three were written).
    LedResult writeRGB(uint8_t index, uint8_t red, uint8_t green, uint8_t blue, std::string* why = nullptr);

    // The last value of light sensor index; value stays as it was without
    // light sensors.
    void getLightSensor(uint8_t index, double& value);
    // As the bus answers it: 0.0 without light sensors or beyond the count.
    double lightSensorValue(uint8_t index);
    // Stops the light-sensor readers (at shutdown, so that none outlives the
    // daemon's log); the last values stay readable.
    void stopLightSensors();

    // The GPIO plug-in's operations; without the plug-in, or when the
    // plug-in's call throws (logged), the getters answer false and the
    // others do nothing.
    bool getDI(uint8_t index);
    bool getDO(uint8_t index);
    bool getDOReadBack(uint8_t index);
    bool getDOError(uint8_t index);
    void setDO(bool value, uint8_t index);
    void clearDOError(uint8_t index);
    void addSysDigitalOut(DigitalOut* output);
    void setSysDigitalOut(bool value, DigitalOut* output);
    // The GPIO plug-in found by lateInit; null without one.
    Plugin::GPIOHdlIf* getGPIOHdl() const { return gpio.load(); }
    // Every call into the GPIO plug-in goes through here: the plug-in's code
    // runs under the plug-in call guard, and what it throws ends as the log
    // line "SClientHwOps: GPIO plugin <what> failed...".
    enum class GpioResult { eNoPlugin, eDone, eFailed };
    GpioResult gpioCall(const char* what, const std::function<void(Plugin::GPIOHdlIf&)>& call);

    // LED matrix cleared, every RGB LED dark, the GPIO plug-in reset.
    void resetClientHw();
    // Key and serial-LED counts of the device description to the shared
    // memory (after each reading of the user configuration).
    void updateUserConf();
    // A key change: to the shared memory, then as the KeyActivity signal
    // (the number's low 16 bits).
    void setKey(uint64_t key, bool pressed);
    void setShmTempCount(uint8_t count);
    void setShmTemp(uint64_t index, int32_t value);
    // The shared-memory handle (one more reference to it).
    std::shared_ptr<Durnak> getShmHdl() const;

    static SClientHwOps* getInstance() { return smpInstance.load(); }

private:
    std::shared_ptr<LightSensorCtrl> lightSensors() const;
    // One of the plug-in's getters; false when it cannot be asked.
    bool gpioGet(const char* what, bool (Plugin::GPIOHdlIf::*get)(uint8_t), uint8_t index);
    // One line per LED file that fails, not one per request.
    void logLedFailure(const std::string& path, const std::string& text);

    static std::atomic<SClientHwOps*> smpInstance;

    mutable std::mutex sensorMtx;
    std::shared_ptr<LightSensorCtrl> sensorCtrl;
    std::atomic<Plugin::GPIOHdlIf*> gpio{nullptr};
    const std::shared_ptr<Durnak> shmHdl;
    // Serialises the calls into the shared memory.
    std::mutex shmMtx;
    // Held across a key change's shared-memory write and signal.
    std::mutex keyMtx;
    std::mutex ledLogMtx;
    std::map<std::string, std::unique_ptr<Log::RepeatedLine>> ledLog;
};

} // namespace Service
