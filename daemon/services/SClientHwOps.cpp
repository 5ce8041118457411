/*
 * Gives the daemon and bus clients access to the panel's hardware: RGB LEDs through brightness
 * files in sysfs, light sensors through a LightSensorCtrl, digital inputs and outputs through the
 * GPIO plug-in, and a shared memory that receives key, LED and temperature states. init opens the
 * shared memory; lateInit creates the sensor controller and looks up the plug-in, so sensor and
 * GPIO calls before it find nothing and give 0.0 or false. The bus handlers in the second half
 * fetch the service through getInstance and turn its result codes into replies or bus errors.
 * Shared memory, sensor controller, key order and LED log have a mutex each; setKey takes keyMtx
 * before shmMtx.
 */
#include "services/SClientHwOps.h"

#include "config/DevConfig.h"
#include "core/CfgObjMap.h"
#include "core/Log.h"
#include "core/ParamNames.h"
#include "core/Plugin.h"
#include "core/PluginCtrl.h"
#include "core/SafeFile.h"
#include "core/SettingsDB.h"
#include "core/Utils.h"
#include "dbus/BusCall.h"
#include "monitor/LightSensorCtrl.h"
#include "services/SDBusSrvOps.h"
#include "services/ServiceCtrl.h"

#include <durnak/Durnak.h>

#include <functional>
#include <list>
#include <utility>

namespace Service {

// The trailing slash is needed: brightnessPath appends the LED name directly to this string.
const std::string SClientHwOps::scmLedDir = "/sys/class/leds/";
std::atomic<SClientHwOps*> SClientHwOps::smpInstance{nullptr};

namespace {

// Fetched anew at each use and not kept, so a caller works with the configuration that is current
// at that moment.
std::shared_ptr<DevConfig> devConf() { return SettingsDB::getInstance()->getDevConf(); }

// The LED driving one colour of RGB LED index; empty when the index is
// beyond the count or the colour is not wired.
std::string ledName(uint8_t index, SClientHwOps::Colour colour)
{
    // The read lock is held until the name has been copied: the functions return a string by
    // value, so nothing refers to the list once the lock is gone. With three LEDs configured,
    // index 2 is the last valid one and index 3 gives the empty string.
    auto holder = devConf()->getRGBLeds();
    auto lk = holder->readLock();
    const auto& list = holder->activeList();
    if (index >= static_cast<uint8_t>(list.size()))
        return std::string();
    const RGBLed& led = *list[index];
    switch (colour) {
    case SClientHwOps::Colour::eRed:
        return led.red;
    case SClientHwOps::Colour::eGreen:
        return led.green;
    case SClientHwOps::Colour::eBlue:
        return led.blue;
    }
    // Reached only with a value outside the three enumerators; it then counts as a colour that is
    // not wired.
    return std::string();
}

// For an LED named "a" this gives /sys/class/leds/a/brightness. The name must not be empty, which
// writeColour and readColour check first.
std::string brightnessPath(const std::string& led) { return SClientHwOps::scmLedDir + led + "/brightness"; }

} // namespace

// The Durnak object exists from here on, so shmHdl can be used without a null check even before
// init, or when init opens nothing.
SClientHwOps::SClientHwOps() : ServiceBase("ClientHwOps"), shmHdl(std::make_shared<Durnak>()) { smpInstance = this; }

SClientHwOps::~SClientHwOps()
{
    // The controller is taken out of the member under the lock but stopped without it, so a
    // concurrent lightSensors() is not held up by the stop and simply gets null.
    std::shared_ptr<LightSensorCtrl> ctrl;
    {
        std::lock_guard<std::mutex> lk(sensorMtx);
        ctrl = std::move(sensorCtrl);
    }
    if (ctrl)
        ctrl->stopSensorReads();
    // The pointer is cleared only while it still names this object; if another instance has
    // registered itself since, that one stays. compare_exchange_strong needs a modifiable variable
    // for the expected value, hence the local.
    SClientHwOps* self = this;
    smpInstance.compare_exchange_strong(self, nullptr);
}

void SClientHwOps::init()
{
    const std::string name = SettingsDB::getInstance()->getCfgMap()->daemonCfg(ParamNames::SharedMemName);
    // Without a configured name there is no shared memory to pass states
    // on to (an object named "Unused" would reach nobody).
    if (name == ParamNames::Unused) {
        LOG_WARNING << "SClientHwOps: no SharedMemName configured: key, LED and temperature states stay here\n";
        return;
    }
    bool ok;
    {
        std::lock_guard<std::mutex> lk(shmMtx);
        ok = shmHdl->Init(true, name, scmShmSize);
    }
    // A failed open is only logged. The service goes on, and later state changes are still passed
    // to the same Durnak object.
    if (!ok)
        LOG_ERROR << "SClientHwOps: Failed to open the shared memory " << name << "\n";
}

// Two independent halves: the light sensors are set up when the device has some, then the GPIO
// plug-in when it has at least one digital input or output. A device with neither input nor output
// leaves before the plug-in look-up.
void SClientHwOps::lateInit()
{
    if (static_cast<uint8_t>(getLightSensorCount()) != 0) {
        std::shared_ptr<LightSensorCtrl> old;
        {
            std::lock_guard<std::mutex> lk(sensorMtx);
            // A controller from an earlier call is removed, stopped and let go before the new one
            // is made, so the two do not read the sensors side by side. Until the new one is
            // stored, lightSensors() gives null and lightSensorValue 0.0.
            old = std::exchange(sensorCtrl, nullptr);
        }
        if (old)
            old->stopSensorReads();
        // Drops only this reference: a thread that got a copy from lightSensors() keeps the old
        // controller alive until it is done with it.
        old.reset();
        auto ctrl = std::make_shared<LightSensorCtrl>();
        // The controller is checked, configured and started through the local pointer and stored
        // last, so other threads never see one that is half set up.
        ctrl->checkSensors();
        ctrl->configSensors();
        ctrl->startSensorReads();
        std::lock_guard<std::mutex> lk(sensorMtx);
        sensorCtrl = std::move(ctrl);
    }
    if (static_cast<uint8_t>(getDICount()) == 0 && static_cast<uint8_t>(getDOCount()) == 0)
        return;
    // The cast gives null both when there is no plug-in of this type and when the one found does
    // not implement GPIOHdlIf; the two cases are treated alike.
    auto* found = dynamic_cast<Plugin::GPIOHdlIf*>(
        SettingsDB::getInstance()->getPluginCtrl()->getPlugin(Plugin::TypeE::eGPIOHdl));
    // Must be stored before the init and start calls below, since gpioCall takes the plug-in from
    // this member.
    gpio = found;
    if (!found) {
        LOG_DEBUG << "SClientHwOps: no GPIO plug-in: digital inputs and outputs read false\n";
        return;
    }
    // Each call on its own: a plug-in whose init fails is still started, as
    // when its init answers false.
    gpioCall("init", [](Plugin::GPIOHdlIf& p) { p.init(); });
    gpioCall("start", [](Plugin::GPIOHdlIf& p) { p.start(); });
}

// ---- counts ------------------------------------------------------------------

int SClientHwOps::getKeyCount() { return devConf()->getKeyCount(); }
// Like the other counts, asked of the device configuration at each call and not cached here, so a
// changed configuration shows at the next call.
size_t SClientHwOps::getLedCount() { return devConf()->getLedCount(); }
size_t SClientHwOps::getRGBLedCount() { return devConf()->getRGBLedCount(); }
size_t SClientHwOps::getLightSensorCount() { return devConf()->getLightSensorCount(); }
size_t SClientHwOps::getDICount() { return devConf()->getDICount(); }
size_t SClientHwOps::getDOCount() { return devConf()->getDOCount(); }
// The buffer belongs to the caller; methodGetKeyMap passes one of DevConfig::scmKeyMapSize bytes,
// already zeroed.
void SClientHwOps::getKeyMap(uint8_t* map) { devConf()->genKeyMap(map); }

// ---- RGB LEDs ----------------------------------------------------------------

void SClientHwOps::logLedFailure(const std::string& path, const std::string& text)
{
    // Held over look-up, creation and logging, because failing LED calls from several threads
    // share the map. Read and write failures of one file use the same entry, as both pass the same
    // path.
    std::lock_guard<std::mutex> lk(ledLogMtx);
    // One entry per configured LED file at most.
    auto& line = ledLog[path];
    // The look-up creates an empty pointer at the first failure of a path; the line object is made
    // then and kept, so later failures of that file go through the same RepeatedLine.
    if (!line)
        line = std::make_unique<Log::RepeatedLine>();
    line->log(Log::eWarning, text);
}

// Writes the value unscaled as decimal text, for example 128 as "128". An empty LED name ends the
// call with eNotWired before any file is touched: nothing is logged and *why stays as it was. Only
// a failed write logs and fills *why, which may be null.
SClientHwOps::LedResult SClientHwOps::writeColour(uint8_t index, Colour colour, uint8_t value, std::string* why)
{
    const std::string led = ledName(index, colour);
    if (led.empty())
        return LedResult::eNotWired;
    const std::string path = brightnessPath(led);
    int err = 0;
    if (writeStringPropQuiet(path, std::to_string(value), &err))
        return LedResult::eDone;
    // One text serves both outputs: the log gets "Failed to write " in front of it, the caller's
    // *why gets "writing ".
    const std::string reason = path + ": " + SafeFile::readErrorText(err, SafeFile::scmMaxSmallFile);
    logLedFailure(path, "Failed to write " + reason + "\n");
    if (why)
        *why = "writing " + reason;
    return LedResult::eFailed;
}

// Counterpart of writeColour with the same three results. value is set only with eDone, so callers
// must give it a start value they can live with; the bus handlers use 0.
SClientHwOps::LedResult SClientHwOps::readColour(uint8_t index, Colour colour, uint8_t& value, std::string* why)
{
    const std::string led = ledName(index, colour);
    if (led.empty())
        return LedResult::eNotWired;
    const std::string path = brightnessPath(led);
    std::string text;
    int err = 0;
    if (readStringPropQuiet(path, text, &err)) {
        // Keeps the low eight bits, the range of the bus type y: 255 stays 255, 256 comes out as
        // 0.
        value = static_cast<uint8_t>(stoiSafe(text) & 0xff);
        return LedResult::eDone;
    }
    const std::string reason = path + ": " + SafeFile::readErrorText(err, SafeFile::scmMaxSmallFile);
    logLedFailure(path, "Failed to read " + reason + "\n");
    if (why)
        *why = "reading " + reason;
    return LedResult::eFailed;
}

// Writes red, green, blue in this order and stops at the first colour that is not done, whether it
// failed or is not wired. Colours already written are not taken back: if green fails, red has its
// new value and blue its old one.
SClientHwOps::LedResult SClientHwOps::writeRGB(uint8_t index, uint8_t red, uint8_t green, uint8_t blue,
                                               std::string* why)
{
    const std::pair<Colour, uint8_t> steps[] = {{Colour::eRed, red}, {Colour::eGreen, green}, {Colour::eBlue, blue}};
    for (const auto& [colour, value] : steps) {
        LedResult r = writeColour(index, colour, value, why);
        if (r != LedResult::eDone)
            return r;
    }
    return LedResult::eDone;
}

// True only when the file was written. Like the other bool setters it gives false both for a
// colour that is not wired and for a failed write; callers who must tell these apart use
// writeColour or writeRGB.
bool SClientHwOps::setRGBLedRed(uint8_t index, uint8_t value)
{
    return writeColour(index, Colour::eRed, value) == LedResult::eDone;
}

bool SClientHwOps::setRGBLedGreen(uint8_t index, uint8_t value)
{
    return writeColour(index, Colour::eGreen, value) == LedResult::eDone;
}

bool SClientHwOps::setRGBLedBlue(uint8_t index, uint8_t value)
{
    return writeColour(index, Colour::eBlue, value) == LedResult::eDone;
}

bool SClientHwOps::setRGBLed(uint8_t index, uint8_t red, uint8_t green, uint8_t blue)
{
    return writeRGB(index, red, green, blue) == LedResult::eDone;
}

// The result is dropped here and in the two getters below: when the colour is not wired or cannot
// be read, value keeps what the caller put there.
void SClientHwOps::getRGBLedRed(uint8_t index, uint8_t& value) { readColour(index, Colour::eRed, value); }
void SClientHwOps::getRGBLedGreen(uint8_t index, uint8_t& value) { readColour(index, Colour::eGreen, value); }
void SClientHwOps::getRGBLedBlue(uint8_t index, uint8_t& value) { readColour(index, Colour::eBlue, value); }

// Three separate reads, so a colour that fails does not keep the others from being read, and a
// write in between can show in only some of them.
void SClientHwOps::getRGBLed(uint8_t index, uint8_t& red, uint8_t& green, uint8_t& blue)
{
    getRGBLedRed(index, red);
    getRGBLedGreen(index, green);
    getRGBLedBlue(index, blue);
}

// ---- light sensors -----------------------------------------------------------

std::shared_ptr<LightSensorCtrl> SClientHwOps::lightSensors() const
{
    // Hands out a copy of the shared pointer, so the caller can use the controller without the
    // lock and it stays alive even if lateInit or the destructor replaces or removes it meanwhile.
    // Null when there is none.
    std::lock_guard<std::mutex> lk(sensorMtx);
    return sensorCtrl;
}

void SClientHwOps::getLightSensor(uint8_t index, double& value)
{
    if (auto ctrl = lightSensors())
        value = ctrl->getSensorVal(index);
}

double SClientHwOps::lightSensorValue(uint8_t index)
{
    // The start value is the answer when there is no controller, since getLightSensor then leaves
    // value alone.
    double value = 0.0;
    getLightSensor(index, value);
    return value;
}

void SClientHwOps::stopLightSensors()
{
    // The controller stays in place after the stop, so getLightSensor still asks it for its value.
    // Only another lateInit starts reading again, with a new controller.
    if (auto ctrl = lightSensors())
        ctrl->stopSensorReads();
}

// ---- digital inputs and outputs ----------------------------------------------

SClientHwOps::GpioResult SClientHwOps::gpioCall(const char* what,
                                                const std::function<void(Plugin::GPIOHdlIf&)>& call)
{
    // Loaded once, so the null test and the call below use the same pointer. eDone says only that
    // the call ran through; what the plug-in method itself returned is up to the function passed
    // in.
    Plugin::GPIOHdlIf* p = gpio.load();
    if (!p)
        return GpioResult::eNoPlugin;
    const std::string op = std::string("GPIO plugin ") + what;
    return callPlugin("SClientHwOps", op.c_str(), [&] { call(*p); }) ? GpioResult::eDone : GpioResult::eFailed;
}

bool SClientHwOps::gpioGet(const char* what, bool (Plugin::GPIOHdlIf::*get)(uint8_t), uint8_t index)
{
    // The result of gpioCall is ignored, so false can mean an input that is off, no plug-in or a
    // failed call. The bus getters go through gpioMember instead, which reports the failed call.
    bool value = false;
    gpioCall(what, [&](Plugin::GPIOHdlIf& p) { value = (p.*get)(index); });
    return value;
}

bool SClientHwOps::getDI(uint8_t index) { return gpioGet("getDI", &Plugin::GPIOHdlIf::getDI, index); }
bool SClientHwOps::getDO(uint8_t index) { return gpioGet("getDO", &Plugin::GPIOHdlIf::getDO, index); }

bool SClientHwOps::getDOReadBack(uint8_t index)
{
    return gpioGet("getDOReadBack", &Plugin::GPIOHdlIf::getDOReadBack, index);
}

bool SClientHwOps::getDOError(uint8_t index) { return gpioGet("getDOError", &Plugin::GPIOHdlIf::getDOError, index); }

// The value comes first and the index second, the reverse of the bus member SetDO, which has the
// signature "yb". Whether the call worked is not passed back to the caller.
void SClientHwOps::setDO(bool value, uint8_t index)
{
    gpioCall("setDO", [&](Plugin::GPIOHdlIf& p) { p.setDO(value, index); });
}

void SClientHwOps::clearDOError(uint8_t index)
{
    gpioCall("clearDOError", [&](Plugin::GPIOHdlIf& p) { p.clearDOError(index); });
}

// The pointer is only passed on; this class neither stores nor deletes it.
void SClientHwOps::addSysDigitalOut(DigitalOut* output)
{
    gpioCall("addSysDigitalOut", [&](Plugin::GPIOHdlIf& p) { p.addSysDigitalOut(output); });
}

void SClientHwOps::setSysDigitalOut(bool value, DigitalOut* output)
{
    gpioCall("setSysDigitalOut", [&](Plugin::GPIOHdlIf& p) { p.setSysDigitalOut(value, output); });
}

// ---- shared memory and keys --------------------------------------------------

void SClientHwOps::resetClientHw()
{
    // All words zero: every LED of the matrix is cleared.
    uint16_t matrix[scmLedMatrixWords] = {};
    {
        // The lock ends with this block, so it is not held during the LED file writes and the
        // plug-in call that follow.
        std::lock_guard<std::mutex> lk(shmMtx);
        shmHdl->setLedMatrix(matrix);
    }
    // The count is asked again at each step; a failing colour ends its LED
    // (logged), the next LED is still reset.
    for (unsigned index = 0; index < static_cast<uint8_t>(getRGBLedCount()); ++index)
        setRGBLed(static_cast<uint8_t>(index), 0, 0, 0);
    // Runs whatever the LED writes gave; without a plug-in it does nothing.
    gpioCall("reset", [](Plugin::GPIOHdlIf& p) { p.reset(); });
}

void SClientHwOps::updateUserConf()
{
    // Both counts are fetched before the lock, so shmMtx is not held while the configuration is
    // asked. They are then written under one lock, so no other locked write of this class falls
    // between them.
    const auto keys = static_cast<uint8_t>(getKeyCount());
    const auto leds = static_cast<uint8_t>(getLedCount());
    std::lock_guard<std::mutex> lk(shmMtx);
    shmHdl->setKeyCount(keys);
    shmHdl->setLedCount(leds);
}

// Passes a key change to the shared memory first and then to the bus as an event list with one
// entry.
void SClientHwOps::setKey(uint64_t key, bool pressed)
{
    auto list = std::make_unique<std::list<CHwObj>>();
    // The bus event carries only the low 16 bits of the key, while the shared memory gets the full
    // number: key 0x10005 is signalled as 5.
    list->push_back(CHwObj{static_cast<uint16_t>(key & 0xffff), static_cast<uint8_t>(pressed ? 1 : 0)});
    auto* bus = SettingsDB::getInstance()->getServiceCtrl()->getDBusSrvOps();
    // Two threads' key changes reach the shared memory and the bus in the
    // same order. The bus thread never waits for this lock.
    std::lock_guard<std::mutex> kl(keyMtx);
    {
        // The inner lock covers just the shared memory write; keyMtx alone stays held for the
        // signal, which is enough to keep the order. Taking shmMtx first and keyMtx second
        // elsewhere could deadlock with this.
        std::lock_guard<std::mutex> lk(shmMtx);
        shmHdl->setKey(key, pressed);
    }
    // release() gives the list away to signalEventList. Without a bus service the unique_ptr still
    // owns it and frees it at the end.
    if (bus)
        bus->signalEventList(list.release(), CHwObjTypE::eKey);
}

void SClientHwOps::setShmTempCount(uint8_t count)
{
    // The same lock as for keys, counts and the LED matrix, so these writes from different threads
    // do not overlap.
    std::lock_guard<std::mutex> lk(shmMtx);
    shmHdl->setTempCount(count);
}

void SClientHwOps::setShmTemp(uint64_t index, int32_t value)
{
    std::lock_guard<std::mutex> lk(shmMtx);
    shmHdl->setTemp(index, value);
}

// The shared pointer lets the Durnak object outlive the service. Calls made through it do not take
// shmMtx by themselves.
std::shared_ptr<Durnak> SClientHwOps::getShmHdl() const { return shmHdl; }

// ---- bus handlers (bus thread) -----------------------------------------------

namespace {

// Runs body with the service; without it the handler answers as the
// service would without hardware.
template <typename F>
int withService(const char* where, sd_bus_error* err, F&& body)
{
    // The pointer is passed on even when it is null, before the service is constructed or after it
    // is gone, so each body must test it before use.
    return BusCall::guarded(where, err, [&]() -> int { return body(SClientHwOps::getInstance()); });
}

// The count is narrowed to a byte because the members are declared with the reply type "y".
// Without the service the answer is 0.
template <typename Count>
int countMethod(const char* where, sd_bus_message* m, sd_bus_error* err, Count count)
{
    return withService(where, err, [&](SClientHwOps* s) -> int {
        const uint8_t n = s ? static_cast<uint8_t>(count(*s)) : 0;
        return sd_bus_reply_method_return(m, "y", n);
    });
}

int ledFailed(sd_bus_error* err, const std::string& why)
{
    // The reason goes through "%s" and not in as the format, since a percent sign in a path would
    // otherwise be read as a conversion. sd_bus_error_setf returns a negative errno, and returning
    // that from the handler makes sd-bus send the error reply.
    return sd_bus_error_setf(err, SD_BUS_ERROR_FAILED, "%s", why.c_str());
}

// Only eFailed becomes an error reply. An index beyond the count, a colour that is not wired and a
// missing service are answered with the normal empty reply.
int setColourMethod(const char* where, sd_bus_message* m, sd_bus_error* err, SClientHwOps::Colour colour)
{
    return withService(where, err, [&](SClientHwOps* s) -> int {
        uint8_t index = 0, value = 0;
        int r = sd_bus_message_read(m, "yy", &index, &value);
        if (r < 0)
            return r;
        std::string why;
        if (s && s->writeColour(index, colour, value, &why) == SClientHwOps::LedResult::eFailed)
            return ledFailed(err, why);
        return sd_bus_reply_method_return(m, nullptr);
    });
}

int getColourMethod(const char* where, sd_bus_message* m, sd_bus_error* err, SClientHwOps::Colour colour)
{
    return withService(where, err, [&](SClientHwOps* s) -> int {
        uint8_t index = 0;
        int r = sd_bus_message_read(m, "y", &index);
        if (r < 0)
            return r;
        // This 0 is the answer when the colour is not wired or the service is missing, so a client
        // cannot tell these from an LED that is off.
        uint8_t value = 0;
        std::string why;
        if (s && s->readColour(index, colour, value, &why) == SClientHwOps::LedResult::eFailed)
            return ledFailed(err, why);
        return sd_bus_reply_method_return(m, "y", value);
    });
}

int gpioFailed(sd_bus_error* err, const char* what)
{
    return sd_bus_error_setf(err, SD_BUS_ERROR_FAILED, "the GPIO plug-in failed in %s", what);
}

// A GPIO member with the index as its first argument; read runs on the
// rest of the arguments, call on the plug-in. Without the plug-in nothing
// runs; a call that fails is an error reply.
template <typename Read, typename Call, typename Reply>
int gpioMember(const char* where, const char* what, sd_bus_message* m, sd_bus_error* err, Read read, Call call,
               Reply reply)
{
    // The order is fixed: a message is read front to back, so the index comes first and read()
    // takes what follows it. Both must succeed before the plug-in is touched, so a malformed
    // message changes no output. reply() runs last and can therefore use what call has stored.
    return withService(where, err, [&](SClientHwOps* s) -> int {
        uint8_t index = 0;
        int r = sd_bus_message_read(m, "y", &index);
        if (r >= 0)
            r = read();
        if (r < 0)
            return r;
        // Without the service or the plug-in, call has not run and reply() answers with the
        // handler's start values.
        if (s && s->gpioCall(what, [&](Plugin::GPIOHdlIf& p) { call(p, index); }) ==
                     SClientHwOps::GpioResult::eFailed)
            return gpioFailed(err, what);
        return reply();
    });
}

// GetDI, GetDO, GetDOReadBack, GetDOError: false without the plug-in.
int gpioGetter(const char* where, const char* what, sd_bus_message* m, sd_bus_error* err,
               bool (Plugin::GPIOHdlIf::*get)(uint8_t))
{
    // Shared by reference between the two lambdas: the call stores the result, the reply sends it.
    // That works because gpioMember runs both before it returns.
    bool value = false;
    // sd-bus takes an int for the type "b", hence the 1 or 0 in the reply. The empty read step
    // returns 0, which counts as success: these members have no argument after the index.
    return gpioMember(
        where, what, m, err, [] { return 0; }, [&](Plugin::GPIOHdlIf& p, uint8_t i) { value = (p.*get)(i); },
        [&] { return sd_bus_reply_method_return(m, "b", value ? 1 : 0); });
}

} // namespace

// This and the five count handlers after it differ only in the name for guarded and in the count
// they ask for.
int methodGetKeyCount(sd_bus_message* m, void*, sd_bus_error* err)
{
    return countMethod("SClientHwOps: GetKeyCount", m, err, [](SClientHwOps& s) { return s.getKeyCount(); });
}

int methodGetLedCount(sd_bus_message* m, void*, sd_bus_error* err)
{
    return countMethod("SClientHwOps: GetLedCount", m, err, [](SClientHwOps& s) { return s.getLedCount(); });
}

int methodGetRGBLedCount(sd_bus_message* m, void*, sd_bus_error* err)
{
    return countMethod("SClientHwOps: GetRGBLedCount", m, err, [](SClientHwOps& s) { return s.getRGBLedCount(); });
}

int methodGetLightSensorCount(sd_bus_message* m, void*, sd_bus_error* err)
{
    return countMethod("SClientHwOps: GetLightSensorCount", m, err,
                       [](SClientHwOps& s) { return s.getLightSensorCount(); });
}

int methodGetDICount(sd_bus_message* m, void*, sd_bus_error* err)
{
    return countMethod("SClientHwOps: GetDICount", m, err, [](SClientHwOps& s) { return s.getDICount(); });
}

int methodGetDOCount(sd_bus_message* m, void*, sd_bus_error* err)
{
    return countMethod("SClientHwOps: GetDOCount", m, err, [](SClientHwOps& s) { return s.getDOCount(); });
}

int methodGetKeyMap(sd_bus_message* m, void*, sd_bus_error* err)
{
    return withService("SClientHwOps: GetKeyMap", err, [&](SClientHwOps* s) -> int {
        // Zeroed first, so without the service the client still gets an array of full length, all
        // zero.
        uint8_t map[DevConfig::scmKeyMapSize] = {};
        if (s)
            s->getKeyMap(map);
        // The reply is built by hand because the map is sent as a whole byte array. Once the
        // message exists there is no early return, so the unref below is reached on success and on
        // failure.
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_return(m, &reply);
        if (r < 0)
            return r;
        r = sd_bus_message_append_array(reply, 'y', map, sizeof map);
        // With a null bus sd_bus_send uses the bus the message belongs to. It holds its own
        // reference while the message is queued, so the unref afterwards drops only this
        // function's.
        if (r >= 0)
            r = sd_bus_send(nullptr, reply, nullptr);
        sd_bus_message_unref(reply);
        return r;
    });
}

int methodSetRGBLed(sd_bus_message* m, void*, sd_bus_error* err)
{
    return withService("SClientHwOps: SetRGBLed", err, [&](SClientHwOps* s) -> int {
        uint8_t index = 0, red = 0, green = 0, blue = 0;
        int r = sd_bus_message_read(m, "yyyy", &index, &red, &green, &blue);
        if (r < 0)
            return r;
        std::string why;
        // A colour that is not wired is answered as a success here too, although writeRGB then
        // leaves out the colours after it.
        if (s && s->writeRGB(index, red, green, blue, &why) == SClientHwOps::LedResult::eFailed)
            return ledFailed(err, why);
        return sd_bus_reply_method_return(m, nullptr);
    });
}

int methodSetRGBLedRed(sd_bus_message* m, void*, sd_bus_error* err)
{
    return setColourMethod("SClientHwOps: SetRGBLedRed", m, err, SClientHwOps::Colour::eRed);
}

int methodSetRGBLedGreen(sd_bus_message* m, void*, sd_bus_error* err)
{
    return setColourMethod("SClientHwOps: SetRGBLedGreen", m, err, SClientHwOps::Colour::eGreen);
}

int methodSetRGBLedBlue(sd_bus_message* m, void*, sd_bus_error* err)
{
    return setColourMethod("SClientHwOps: SetRGBLedBlue", m, err, SClientHwOps::Colour::eBlue);
}

// Calls readColour directly and not getRGBLed, which drops the results: the first colour whose
// file cannot be read ends the call with an error reply and no levels. A colour that is not wired
// stays 0 and the loop goes on. Without the service the loop does not run and the answer is 0, 0,
// 0.
int methodGetRGBLed(sd_bus_message* m, void*, sd_bus_error* err)
{
    return withService("SClientHwOps: GetRGBLed", err, [&](SClientHwOps* s) -> int {
        uint8_t index = 0;
        int r = sd_bus_message_read(m, "y", &index);
        if (r < 0)
            return r;
        uint8_t levels[3] = {0, 0, 0};
        const SClientHwOps::Colour colours[3] = {SClientHwOps::Colour::eRed, SClientHwOps::Colour::eGreen,
                                                 SClientHwOps::Colour::eBlue};
        for (int i = 0; i < 3 && s; ++i) {
            std::string why;
            if (s->readColour(index, colours[i], levels[i], &why) == SClientHwOps::LedResult::eFailed)
                return ledFailed(err, why);
        }
        return sd_bus_reply_method_return(m, "yyy", levels[0], levels[1], levels[2]);
    });
}

int methodGetRGBLedRed(sd_bus_message* m, void*, sd_bus_error* err)
{
    return getColourMethod("SClientHwOps: GetRGBLedRed", m, err, SClientHwOps::Colour::eRed);
}

int methodGetRGBLedGreen(sd_bus_message* m, void*, sd_bus_error* err)
{
    return getColourMethod("SClientHwOps: GetRGBLedGreen", m, err, SClientHwOps::Colour::eGreen);
}

int methodGetRGBLedBlue(sd_bus_message* m, void*, sd_bus_error* err)
{
    return getColourMethod("SClientHwOps: GetRGBLedBlue", m, err, SClientHwOps::Colour::eBlue);
}

int methodGetLightSensor(sd_bus_message* m, void*, sd_bus_error* err)
{
    return withService("SClientHwOps: GetLightSensor", err, [&](SClientHwOps* s) -> int {
        uint8_t index = 0;
        int r = sd_bus_message_read(m, "y", &index);
        if (r < 0)
            return r;
        // A sensor value has no error reply of its own: without the service or a controller the
        // client gets 0.0.
        return sd_bus_reply_method_return(m, "d", s ? s->lightSensorValue(index) : 0.0);
    });
}

// The second name is the one a client sees on failure: "the GPIO plug-in failed in getDI".
int methodGetDI(sd_bus_message* m, void*, sd_bus_error* err)
{
    return gpioGetter("SClientHwOps: GetDI", "getDI", m, err, &Plugin::GPIOHdlIf::getDI);
}

int methodGetDO(sd_bus_message* m, void*, sd_bus_error* err)
{
    return gpioGetter("SClientHwOps: GetDO", "getDO", m, err, &Plugin::GPIOHdlIf::getDO);
}

int methodGetDOReadBack(sd_bus_message* m, void*, sd_bus_error* err)
{
    return gpioGetter("SClientHwOps: GetDOReadBack", "getDOReadBack", m, err, &Plugin::GPIOHdlIf::getDOReadBack);
}

int methodGetDOError(sd_bus_message* m, void*, sd_bus_error* err)
{
    return gpioGetter("SClientHwOps: GetDOError", "getDOError", m, err, &Plugin::GPIOHdlIf::getDOError);
}

int methodSetDO(sd_bus_message* m, void*, sd_bus_error* err)
{
    // Must be an int: sd-bus writes a whole int for the type "b", which would overrun a bool. The
    // read step fills it and the call step uses it, both by reference.
    int value = 0;
    return gpioMember(
        "SClientHwOps: SetDO", "setDO", m, err, [&] { return sd_bus_message_read(m, "b", &value); },
        [&](Plugin::GPIOHdlIf& p, uint8_t i) { p.setDO(value != 0, i); },
        [&] { return sd_bus_reply_method_return(m, nullptr); });
}

int methodClearDOError(sd_bus_message* m, void*, sd_bus_error* err)
{
    return gpioMember(
        "SClientHwOps: ClearDOError", "clearDOError", m, err, [] { return 0; },
        [](Plugin::GPIOHdlIf& p, uint8_t i) { p.clearDOError(i); },
        [&] { return sd_bus_reply_method_return(m, nullptr); });
}

// The reply comes after the reset has run and is a success whatever the single steps gave, since
// resetClientHw returns nothing.
int methodResetClientHw(sd_bus_message* m, void*, sd_bus_error* err)
{
    return withService("SClientHwOps: ResetClientHw", err, [&](SClientHwOps* s) -> int {
        if (s)
            s->resetClientHw();
        return sd_bus_reply_method_return(m, nullptr);
    });
}

namespace {
// The signature strings must agree with what the handlers read and append: "yyyy" for SetRGBLed
// matches the four bytes its handler reads. sd-bus keeps using the table after registration
// without copying it, so it has to have static storage. The handlers ignore their userdata
// argument and find the service through getInstance.
const sd_bus_vtable kVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetKeyCount", "", "y", methodGetKeyCount, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetLedCount", "", "y", methodGetLedCount, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetRGBLedCount", "", "y", methodGetRGBLedCount, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetLightSensorCount", "", "y", methodGetLightSensorCount, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetDICount", "", "y", methodGetDICount, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetDOCount", "", "y", methodGetDOCount, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetKeyMap", "", "ay", methodGetKeyMap, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetRGBLed", "yyyy", "", methodSetRGBLed, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetRGBLedRed", "yy", "", methodSetRGBLedRed, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetRGBLedGreen", "yy", "", methodSetRGBLedGreen, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetRGBLedBlue", "yy", "", methodSetRGBLedBlue, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetRGBLed", "y", "yyy", methodGetRGBLed, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetRGBLedRed", "y", "y", methodGetRGBLedRed, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetRGBLedGreen", "y", "y", methodGetRGBLedGreen, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetRGBLedBlue", "y", "y", methodGetRGBLedBlue, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetLightSensor", "y", "d", methodGetLightSensor, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetDI", "y", "b", methodGetDI, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetDO", "y", "b", methodGetDO, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetDO", "yb", "", methodSetDO, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetDOReadBack", "y", "b", methodGetDOReadBack, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetDOError", "y", "b", methodGetDOError, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ClearDOError", "y", "", methodClearDOError, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ResetClientHw", "", "", methodResetClientHw, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};
} // namespace

const sd_bus_vtable* SClientHwOps::getBusVTable() const { return kVTable; }

} // namespace Service

Service::SClientHwOps* ServiceCtrl::getClientHwOps() const
{
    return typed<Service::SClientHwOps>(Service::eClientHwOps);
}

TVX_REGISTER_SERVICE(Service::SClientHwOps)
