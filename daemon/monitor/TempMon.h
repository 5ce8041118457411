// The temperature monitor: reads the device's temperature sensors once per
// cycle (daemon configuration TempMonCylce, seconds; 1 when missing, not a
// number or not above 0), publishes each reading, switches a sensor's alarm
// output on when a reading exceeds its limit, and hands the readings to the
// shared memory of the real-time side.
//
// The sensors are those of the module settings, found among the kernel's
// hwmon devices (/sys/class/hwmon/: name, of_node/name and the channel's
// label), whose hwmon limits it writes; or, when the module settings name
// none, one sensor per file of the daemon configuration's TemperaturePaths.
// Readings are the input files' integers (millidegrees for hwmon), unscaled.
//
// Values of the configuration map (diagnostic values):
//   170 NoTempSensors      sensors with a value (at most 29)
//   171 + i TempSensor<i>  last reading of sensor i, 0 before the first
// Id 200 is a user parameter: sensors from the thirtieth on are read for
// their alarms but have no value and no place in the shared memory (logged
// once).
//
// Threads: init() runs on the main thread during start-up (before the bus
// server serves anything), and start() takes the first reading there too;
// the monitor thread then owns the readings. The values are atomic; the
// alarm outputs and the shared memory are reached through the client-hardware
// service, which serialises its calls. stop() wakes the cycle's pause at
// once.
#pragma once

#include "core/Log.h"
#include "core/ThreadBase.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CfgObj;
class DigitalOut;
class SysDiagVar;

namespace Monitor {

class TempMon : public ThreadBase {
public:
    static const std::string scmHwmonDir; // "/sys/class/hwmon/"
    // Sensors with a value of their own (ids 171 to 199).
    static constexpr unsigned scmMaxValues = 29;

    TempMon();
    // Stops the thread when it still runs.
    ~TempMon() override;

    // Finds the sensors, writes the hwmon limits, registers the values and
    // hands the count to the shared memory. Once, before start().
    void init();
    // Reads the cycle, hands the alarm outputs to the GPIO plug-in (through
    // the client-hardware service) and reads the sensors once, then starts
    // the thread that reads them every cycle. The thread-creation result; 1
    // when it runs already.
    int start();
    int stop();
    void Run() override;

    // One pass over all sensors.
    void readTemps();
    // Matches the module settings' sensors to hwmon devices: sets each
    // one's input file and writes its limits. Called by init().
    void parseTempSensors();

    // The cycle in seconds for a TempMonCylce value: its integer, or 1 when
    // that is not above 0.
    static int cycleSeconds(const CfgObj* value);
    // A reading's text as a decimal integer (blanks and a sign before it,
    // anything after it ignored); false without digits or beyond 32 bits.
    static bool toReading(const std::string& text, int32_t& value);

    // Sensors read and sensors with a value (after init).
    size_t sensorCount() const { return sensors.size(); }
    unsigned publishedCount() const { return published; }

private:
    struct Sensor {
        std::string inputPath;
        int32_t maxLimit = 0;
        DigitalOut* alarm = nullptr; // owned by the device description
        SysDiagVar* value = nullptr; // owned by the configuration map
        std::unique_ptr<Log::RepeatedLine> readFailed;
        std::unique_ptr<Log::RepeatedLine> conversionFailed;
    };

    // Written by init() on the main thread before the thread exists, then
    // the thread's alone.
    std::vector<Sensor> sensors;
    unsigned published = 0;
    int cycle = 1; // seconds; set by start() before the thread exists
};

} // namespace Monitor
