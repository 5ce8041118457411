// The ambient light sensors of the device description. Each is an IIO device
// under /sys/bus/iio/devices/; the controller finds each sensor's device,
// writes its integration time and runs one reader thread per sensor found,
// which keeps the sensor's last illuminance for the bus.
//
// Threads: checkSensors, configSensors, startSensorReads and stopSensorReads
// run on one thread (the client-hardware service's set-up and end); the
// readers store each value as a whole and getSensorVal reads it from any
// thread. A reader pauses between two reads for its sensor's integration
// time (at least scmMinPause); stopSensorReads wakes the pauses at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LightSensorCtrl {
public:
    // Where the IIO devices are listed.
    static const std::string scmIIODir; // "/sys/bus/iio/devices/"
    // Bounds of the pause between two reads of one sensor.
    static constexpr std::chrono::milliseconds scmMinPause{100};
    static constexpr std::chrono::milliseconds scmMaxPause{10000};

    // What the controller keeps of a sensor of the device description.
    struct Sensor {
        std::string name;            // the device-tree node name (of_node/name)
        std::string iioDevice;       // folder under scmIIODir
        std::string baseName;        // the IIO device's name
        std::string integrationTime; // text for in_illuminance_integration_time
    };

    // Takes the light sensors of the device description (at most 255);
    // none is present yet and nothing runs.
    LightSensorCtrl();
    // Stops the readers when they still run.
    ~LightSensorCtrl();
    LightSensorCtrl(const LightSensorCtrl&) = delete;
    LightSensorCtrl& operator=(const LightSensorCtrl&) = delete;

    // Marks the sensors found at their configured device; looks for the
    // others among all IIO devices, and records a device found so in the
    // device description.
    void checkSensors();
    // The IIO device dev is this sensor: its of_node/name holds the sensor's
    // name and its name file the sensor's base name.
    bool verifySensor(const Sensor& sensor, const std::string& dev) const;
    // Writes the integration time of each sensor found.
    void configSensors();
    // One reader per sensor found; nothing when the readers run already.
    void startSensorReads();
    // Stops and joins the readers; returns at once from their pauses.
    void stopSensorReads();

    // The last value read of sensor n; 0.0 before the first good reading
    // and for n at or beyond the sensor count.
    double getSensorVal(uint64_t n) const;

    size_t getCount() const { return mCount; }
    // Sensor n was found (after checkSensors).
    bool isPresent(size_t n) const { return n < mPresent.size() && mPresent[n]; }
    // The IIO device of sensor n as found (empty for n beyond the count).
    std::string getIIODevice(size_t n) const { return n < mSensors.size() ? mSensors[n].iioDevice : std::string(); }
    bool isRunning() const { return mRunning; }

    // The pause between two reads for an integration time in seconds ("0.1"),
    // within scmMinPause and scmMaxPause; scmMinPause for a text that is no
    // number.
    static std::chrono::milliseconds readPause(const std::string& integrationTime);

private:
    // The reader of sensor n (thread body).
    void readSensorVal(size_t n, std::string path, std::string name, std::chrono::milliseconds pause);
    // Waits d unless a stop comes first; false once stopping.
    bool pauseFor(std::chrono::milliseconds d);

    std::unique_ptr<std::atomic<double>[]> mValues;
    std::vector<std::thread> mReaders;
    // Written by checkSensors before any reader exists, then only read.
    std::vector<bool> mPresent;
    std::vector<Sensor> mSensors;
    unsigned mCount = 0;
    std::atomic<bool> mRunning{false};

    // Guards mReaders across start and stop.
    std::mutex mCtlMtx;
    // Wakes the readers' pauses when mRunning turns false.
    std::mutex mWaitMtx;
    std::condition_variable mWake;
};
