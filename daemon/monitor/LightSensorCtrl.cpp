/*
 * Finds the configured light sensors among the IIO devices in sysfs and keeps the latest
 * illuminance of each one found. The constructor copies the sensor list, checkSensors decides
 * which sensors are present, and configSensors and startSensorReads act on those alone, so the
 * calls belong in that order. Each reader thread writes one slot of mValues, which getSensorVal
 * reads without a lock. mRunning, changed under mWaitMtx, is the signal that ends the readers
 * through mWake.
 */
#include "monitor/LightSensorCtrl.h"

#include "config/DevConfig.h"
#include "core/Log.h"
#include "core/SafeFile.h"
#include "core/SettingsDB.h"
#include "core/Utils.h"
#include "monitor/FolderList.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <system_error>

const std::string LightSensorCtrl::scmIIODir = "/sys/bus/iio/devices/";

namespace {

constexpr char kOfNodeName[] = "/of_node/name";
constexpr char kName[] = "/name";
constexpr char kIntegrationTime[] = "/in_illuminance_integration_time";
constexpr char kInput[] = "/in_illuminance_input";

// The text as a number the way std::stod reads it: leading blanks skipped,
// text after the number ignored; false when there is no number or it is
// out of range.
bool toDouble(const std::string& text, double& value)
{
    // std::stod throws both for no number and for one out of range; value then keeps what it held.
    try {
        value = std::stod(text);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

LightSensorCtrl::LightSensorCtrl()
{
    auto holder = SettingsDB::getInstance()->getDevConf()->getLightSensors();
    // The read lock lasts to the end of the constructor. The texts are copied, so nothing here
    // points into the description afterwards.
    auto lk = holder->readLock();
    const auto& list = holder->activeList();
    mCount = static_cast<uint8_t>(list.size());
    mSensors.reserve(mCount);
    for (unsigned i = 0; i < mCount; ++i)
        mSensors.push_back({list[i]->name, list[i]->iioDevice, list[i]->baseName, list[i]->integrationTime});
    // Atomics can be neither copied nor moved, so they live in an array allocated once at its
    // final size.
    mValues = std::make_unique<std::atomic<double>[]>(mCount);
    for (unsigned i = 0; i < mCount; ++i)
        mValues[i].store(0.0);
    mPresent.assign(mCount, false);
}

LightSensorCtrl::~LightSensorCtrl() { stopSensorReads(); }

bool LightSensorCtrl::verifySensor(const Sensor& sensor, const std::string& dev) const
{
    if (readStringProp(scmIIODir + dev + kOfNodeName) != sensor.name)
        return false;
    return readStringProp(scmIIODir + dev + kName) == sensor.baseName;
}

void LightSensorCtrl::checkSensors()
{
    if (mCount == 0)
        return;
    bool missing = false;
    for (unsigned i = 0; i < mCount; ++i) {
        mPresent[i] = verifySensor(mSensors[i], mSensors[i].iioDevice);
        missing = missing || !mPresent[i];
    }
    if (!missing)
        return;
    std::vector<std::string> devices;
    int err = 0;
    // A failed listing leaves devices empty, so the loop below only reports the missing sensors as
    // not found.
    if (!Monitor::listDir(scmIIODir, devices, err))
        LOG_ERROR << "LightSensorCtrl::checkSensors: Failed to access " << scmIIODir << "\n";
    auto holder = SettingsDB::getInstance()->getDevConf()->getLightSensors();
    for (unsigned i = 0; i < mCount; ++i) {
        if (mPresent[i])
            continue;
        for (const std::string& d : devices) {
            if (!verifySensor(mSensors[i], d))
                continue;
            mSensors[i].iioDevice = d;
            mPresent[i] = true;
            // The device description keeps the device found.
            auto lk = holder->writeLock();
            auto& list = holder->activeList();
            // The lock was not held since the constructor copied the list, so the index is checked
            // against its present length.
            if (i < list.size())
                list[i]->iioDevice = d;
            break;
        }
        LOG_DEBUG << "LightSensorCtrl: sensor " << mSensors[i].name << ": "
                  << (mPresent[i] ? scmIIODir + mSensors[i].iioDevice : std::string("not found")) << "\n";
    }
}

void LightSensorCtrl::configSensors()
{
    for (unsigned i = 0; i < mCount; ++i)
        if (mPresent[i])
            writeStringProp(scmIIODir + mSensors[i].iioDevice + kIntegrationTime, mSensors[i].integrationTime);
}

std::chrono::milliseconds LightSensorCtrl::readPause(const std::string& integrationTime)
{
    const char* text = integrationTime.c_str();
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    // Infinity and NaN get the shortest pause, like a text without a number. "0.1" gives 100 ms,
    // which is the minimum itself.
    if (end == text || !std::isfinite(seconds) || seconds * 1000.0 <= scmMinPause.count())
        return scmMinPause;
    if (seconds * 1000.0 >= scmMaxPause.count())
        return scmMaxPause;
    // Both bounds are settled before the cast, so it stays in range. Rounding up keeps the pause
    // from being shorter than the integration time: "0.1234" gives 123.4 and so 124 ms.
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
}

void LightSensorCtrl::startSensorReads()
{
    std::lock_guard<std::mutex> lk(mCtlMtx);
    if (mRunning)
        return;
    {
        // Set before the first thread exists, since a reader that finds mRunning false ends at
        // once.
        std::lock_guard<std::mutex> wl(mWaitMtx);
        mRunning = true;
    }
    for (unsigned i = 0; i < mCount; ++i) {
        if (!mPresent[i])
            continue;
        try {
            mReaders.emplace_back(&LightSensorCtrl::readSensorVal, this, i,
                                  scmIIODir + mSensors[i].iioDevice + kInput, mSensors[i].name,
                                  readPause(mSensors[i].integrationTime));
        } catch (const std::system_error& e) {
            LOG_ERROR << "LightSensorCtrl: no reader for sensor " << mSensors[i].name << ": " << e.what() << "\n";
        }
    }
}

void LightSensorCtrl::stopSensorReads()
{
    std::lock_guard<std::mutex> lk(mCtlMtx);
    if (!mRunning)
        return;
    {
        // Changed under mWaitMtx so that a reader cannot test the flag, miss the notification and
        // then sleep its full pause. The lock is released before the joins, because a woken reader
        // has to take it again.
        std::lock_guard<std::mutex> wl(mWaitMtx);
        mRunning = false;
    }
    mWake.notify_all();
    for (std::thread& t : mReaders)
        if (t.joinable())
            t.join();
    mReaders.clear();
}

double LightSensorCtrl::getSensorVal(uint64_t n) const { return n < mCount ? mValues[n].load() : 0.0; }

bool LightSensorCtrl::pauseFor(std::chrono::milliseconds d)
{
    std::unique_lock<std::mutex> lk(mWaitMtx);
    // A spurious wake-up goes back to waiting for the rest of d; a stop made before the call
    // returns without waiting.
    mWake.wait_for(lk, d, [this] { return !mRunning; });
    return mRunning;
}

void LightSensorCtrl::readSensorVal(size_t n, std::string path, std::string name, std::chrono::milliseconds pause)
{
    // A failing sensor is logged when it starts failing or fails otherwise,
    // not on every read.
    Log::RepeatedLine failing;
    std::string text;
    while (mRunning) {
        try {
            int err = 0;
            double value = 0.0;
            if (!readStringPropQuiet(path, text, &err)) {
                failing.log(Log::eError, "LightSensorCtrl::readSensorVal: Failed to read " + path + ": " +
                                             SafeFile::readErrorText(err, SafeFile::scmMaxSmallFile) + "\n");
            } else if (!toDouble(text, value)) {
                failing.log(Log::eError, "LightSensorCtrl::readSensorVal: Value conversion failed: " + name + "\n");
            } else {
                // Failed reads and conversions skip this store, so the last good value stays.
                mValues[n].store(value);
                failing.clear();
            }
        } catch (const std::exception& e) {
            // Out of memory: the reader goes on after its pause.
            failing.log(Log::eError, std::string("LightSensorCtrl::readSensorVal: ") + e.what() + "\n");
        }
        // Runs after failures too, so a sensor that cannot be read does not make the loop spin.
        if (!pauseFor(pause))
            break;
    }
}
