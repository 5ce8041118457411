/*
 * Reads temperature sensors from hwmon devices or from configured files, publishes the readings
 * and switches on alarm outputs. init() settles the input files, copies the sensors into a private
 * list and registers the values; start() comes after it, because it adds the alarm outputs of that
 * list, makes the first pass and starts the thread. Run then repeats readTemps() every cycle.
 * sensors, published and cycle are used without a lock, so init() must not run while the thread
 * does. The hardware service may be null and is checked before each use.
 */
#include "monitor/TempMon.h"

#include "config/DevConfig.h"
#include "core/CfgObj.h"
#include "core/CfgObjMap.h"
#include "core/ParamE.h"
#include "core/ParamNames.h"
#include "core/SafeFile.h"
#include "core/SettingsDB.h"
#include "core/Utils.h"
#include "monitor/DiagValue.h"
#include "monitor/FolderList.h"
#include "services/SClientHwOps.h"
#include "services/ServiceCtrl.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

namespace Monitor {

const std::string TempMon::scmHwmonDir = "/sys/class/hwmon/";

namespace {

Service::SClientHwOps* clientHw() { return SettingsDB::getInstance()->getServiceCtrl()->getClientHwOps(); }

// stat follows links, which matters because the entries of /sys/class/hwmon are symbolic links to
// the device folders.
bool isDirFollowed(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first line of an attribute file, cleaned; empty when it cannot be read.
std::string attr(const std::string& path)
{
    std::string v;
    return readStringPropQuiet(path, v) ? v : std::string();
}

// What the hwmon matching needs of a sensor of the device description.
struct Wanted {
    std::string name, nodeName, label, updateInterval, maxTemp, maxHyst;
    std::string inputPath;
    // Only the log line needs this: inputPath may already hold a configured file without any
    // device having been found.
    bool found = false;
};

} // namespace

TempMon::TempMon() = default;

TempMon::~TempMon() { stopThread(); }

int TempMon::cycleSeconds(const CfgObj* value)
{
    // A missing value, 0 or a negative one becomes 1, since a pause of zero would have Run read
    // without rest.
    const int n = value ? value->getInt() : 0;
    return n > 0 ? n : 1;
}

bool TempMon::toReading(const std::string& text, int32_t& value)
{
    const char* s = text.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but never resets it, so an old ERANGE would reject a good
    // number.
    errno = 0;
    const long long v = std::strtoll(s, &end, 10);
    // Text after the digits is accepted, so "45000 x" reads as 45000. "3000000000" is refused,
    // being above the int32_t maximum of 2147483647, and value stays untouched.
    if (end == s || errno == ERANGE || v < INT32_MIN || v > INT32_MAX)
        return false;
    value = static_cast<int32_t>(v);
    return true;
}

void TempMon::parseTempSensors()
{
    auto holder = SettingsDB::getInstance()->getDevConf()->getTempSensors();
    std::vector<Wanted> wanted;
    {
        // The texts are copied under a short read lock, so the description is not locked during
        // the sysfs reads and writes that follow.
        auto lk = holder->readLock();
        for (const TempSensor* s : holder->activeList()) {
            Wanted w;
            w.name = s->name;
            w.nodeName = s->nodeName;
            w.label = s->label;
            w.updateInterval = s->updateInterval;
            w.maxTemp = s->maxTemp;
            w.maxHyst = s->maxHyst;
            w.inputPath = s->inputPath;
            wanted.push_back(std::move(w));
        }
    }
    std::vector<std::string> entries;
    int err = 0;
    if (!listDir(scmHwmonDir, entries, err)) {
        // A panel without hwmon devices: the sensors keep their input files
        // (none) and read nothing; start-up goes on.
        LOG_WARNING << "TempMon: cannot list " << scmHwmonDir << ": " << Log::sysError(err) << "\n";
        entries.clear();
    }
    std::vector<std::string> devices;
    for (const std::string& e : entries) {
        const std::string d = scmHwmonDir + e;
        if (isDirFollowed(d))
            devices.push_back(d);
    }

    for (Wanted& w : wanted) {
        for (const std::string& d : devices) {
            if (attr(d + "/name") != w.name)
                continue;
            // Several devices can share a name; a configured node name tells them apart, and an
            // empty one matches any node.
            if (!w.nodeName.empty() && attr(d + "/of_node/name") != w.nodeName)
                continue;
            std::string prefix = "/";
            if (!w.label.empty()) {
                std::vector<std::string> files;
                int e = 0;
                if (!listDir(d, files, e))
                    LOG_WARNING << "TempMon: cannot list " << d << ": " << Log::sysError(e) << "\n";
                bool matched = false;
                for (const std::string& f : files) {
                    const size_t p = f.find("label");
                    if (p == std::string::npos || attr(d + "/" + f) != w.label)
                        continue;
                    // Two channels with one label: the first one listed is
                    // the sensor's.
                    if (matched) {
                        LOG_WARNING << "TempMon: " << d << ": label " << w.label << " also in " << f
                                    << ", using the first channel\n";
                        continue;
                    }
                    // The channel's prefix is what precedes "label": "temp2_label" gives "temp2_",
                    // from which the names temp2_input, temp2_max and temp2_max_hyst are built.
                    prefix += f.substr(0, p);
                    matched = true;
                }
                if (!matched)
                    LOG_WARNING << "TempMon: " << d << ": no channel labelled " << w.label << "\n";
            } else {
                prefix += "temp1_";
            }
            // A later device of the same name and node decides the input
            // file; every one of them gets the limits.
            w.inputPath = d + prefix + "input";
            w.found = true;
            if (!w.updateInterval.empty())
                writeStringProp(d + "/update_interval", w.updateInterval);
            if (!w.maxTemp.empty())
                writeStringProp(d + prefix + "max", w.maxTemp);
            if (!w.maxHyst.empty())
                writeStringProp(d + prefix + "max_hyst", w.maxHyst);
        }
        LOG_DEBUG << "TempMon: sensor " << w.name << ": "
                  << (w.found ? w.inputPath : std::string("no hwmon device")) << "\n";
    }

    // Entries are paired by position, and the list may have changed length while unlocked, hence
    // both bounds. A sensor without a device gets back the path it came with.
    auto lk = holder->writeLock();
    auto& list = holder->activeList();
    for (size_t i = 0; i < wanted.size() && i < list.size(); ++i)
        list[i]->inputPath = wanted[i].inputPath;
}

void TempMon::init()
{
    auto settings = SettingsDB::getInstance();
    auto map = settings->getCfgMap();
    auto holder = settings->getDevConf()->getTempSensors();
    Service::SClientHwOps* hw = clientHw();

    if (holder->activeSize() > 0) {
        // Has to come before the copy into sensors below, which takes the input paths written back
        // here.
        parseTempSensors();
    } else if (const auto* paths = dynamic_cast<const TavrixCfgArr*>(map->getAt(ParamNames::TemperaturePaths))) {
        // Sensors read from the files named; nothing is written to them.
        for (const TavrixCfgVar* member : paths->getMembers()) {
            auto s = std::make_unique<TempSensor>();
            s->inputPath = member->getStr();
            holder->addDefault(std::move(s));
        }
    }

    // A repeated init() rebuilds the list instead of adding to it.
    sensors.clear();
    {
        // readTemps works on these copies and so needs no lock on the description.
        auto lk = holder->readLock();
        for (const TempSensor* s : holder->activeList()) {
            Sensor mine;
            mine.inputPath = s->inputPath;
            mine.maxLimit = s->maxLimit;
            mine.alarm = s->alarm;
            // Each sensor has its own failure state, so one sensor's errors do not affect when
            // another's are logged.
            mine.readFailed = std::make_unique<Log::RepeatedLine>();
            mine.conversionFailed = std::make_unique<Log::RepeatedLine>();
            sensors.push_back(std::move(mine));
        }
    }

    published = static_cast<unsigned>(std::min<size_t>(sensors.size(), scmMaxValues));
    // The index ties sensor, value name and id together: sensor 2 gets the name suffix 2 and the
    // id eTempSensorBase + 2.
    for (unsigned i = 0; i < published; ++i)
        sensors[i].value = registerDiag(*map, std::string(ParamNames::TempSensor) + std::to_string(i),
                                        toParamE(eTempSensorBase + static_cast<int32_t>(i)));
    if (SysDiagVar* n = registerDiag(*map, ParamNames::NoTempSensors, eNoTempSensors,
                                     static_cast<int32_t>(published)))
        n->setInt(static_cast<int32_t>(published));
    if (sensors.size() > published)
        LOG_WARNING << "TempMon: " << sensors.size() << " temperature sensors: only the first " << published
                    << " have a value; the others are read for their alarms only\n";
    if (hw)
        hw->setShmTempCount(static_cast<uint8_t>(published));
}

int TempMon::start()
{
    if (isRunning())
        return 1;
    auto map = SettingsDB::getInstance()->getCfgMap();
    // Read at each start, so a changed cycle takes effect once the monitor is stopped and started
    // again.
    cycle = cycleSeconds(map->getAt(ParamNames::TempMonCylce));
    // The outputs are added before the first pass, which may already switch one on.
    if (Service::SClientHwOps* hw = clientHw()) {
        for (const Sensor& s : sensors)
            if (s.alarm)
                hw->addSysDigitalOut(s.alarm);
    }
    LOG_DEBUG << "TempMon: " << sensors.size() << " sensors, every " << cycle << " s\n";
    // The first pass runs here, on the calling thread: a new thread's first
    // allocations are not to coincide with the daemon forking an application
    // (a fork while another thread allocates can leave the child with a
    // locked allocator in sanitizer builds).
    readTemps();
    return startThread();
}

int TempMon::stop() { return stopThread(); }

void TempMon::Run()
{
    while (sleepFor(std::chrono::seconds(cycle)))
        readTemps();
    clearRunning();
}

// One pass over the sensors. A sensor that fails to read or convert is skipped: its value and its
// alarm output stay as they were, and the others are still read. An alarm needs a positive limit
// and a reading above it, so with a limit of 80000 a reading of 80000 does nothing and 80001
// switches the output on.
void TempMon::readTemps()
{
    Service::SClientHwOps* hw = clientHw();
    for (size_t i = 0; i < sensors.size(); ++i) {
        Sensor& s = sensors[i];
        std::string text;
        int err = 0;
        if (!readStringPropQuiet(s.inputPath, text, &err)) {
            s.readFailed->log(Log::eWarning, "TempMon: Failed to open " + s.inputPath + ": " +
                                                 SafeFile::readErrorText(err, SafeFile::scmMaxSmallFile) + "\n");
            continue;
        }
        s.readFailed->clear();
        int32_t reading = 0;
        if (!toReading(text, reading)) {
            s.conversionFailed->log(Log::eError, "SHwMonOps: getTemp read conversion failed\n");
            continue;
        }
        s.conversionFailed->clear();
        // Switched on in every pass above the limit, never off here.
        if (s.maxLimit > 0 && reading > s.maxLimit && s.alarm && hw)
            hw->setSysDigitalOut(true, s.alarm);
        if (s.value)
            s.value->setInt(reading);
        // published keeps the index below the count that init() gave to setShmTempCount.
        if (hw && i < published)
            hw->setShmTemp(i, reading);
    }
}

} // namespace Monitor
