/*
 * Serves the temperature sensors and the USB interfaces on the bus and owns the three hardware
 * monitors. The handlers at the end take the current instance and read through it: temperatures
 * come from the parameter map of the settings, USB data from the interface list of the device
 * configuration, so the monitors themselves are not asked. Without an instance the handlers still
 * answer, with neutral values. Starting the monitors compares the USB data before and after and
 * sends a change signal for what differs.
 */
#include "services/SHwMonOps.h"

#include "config/DevConfig.h"
#include "core/CfgObjMap.h"
#include "core/ParamE.h"
#include "core/SettingsDB.h"
#include "core/Utils.h"
#include "dbus/BusCall.h"
#include "monitor/SysLoadMon.h"
#include "monitor/TempMon.h"
#include "monitor/UsbMon.h"
#include "services/SDBusSrvOps.h"
#include "services/ServiceCtrl.h"

#include <algorithm>
#include <string>
#include <vector>

namespace Service {

// Bus clients see this text as the path of an interface that does not exist, and announceUsbIfs
// compares against it like any other path.
const std::string SHwMonOps::scmUndefined = "undefined";
const std::string SHwMonOps::scmSection = "status";
std::atomic<SHwMonOps*> SHwMonOps::smpInstance{nullptr};

SHwMonOps::SHwMonOps()
    : ServiceBase("HwMonOps"),
      sysLoad(std::make_unique<Monitor::SysLoadMon>()),
      tempMon(std::make_unique<Monitor::TempMon>()),
      usbMon(std::make_unique<Monitor::UsbMon>())
{
    // Set in the body, after the initializer list has built the monitors, so the pointer never
    // leads to an object without them.
    smpInstance = this;
}

SHwMonOps::~SHwMonOps()
{
    SHwMonOps* self = this;
    // Clears the pointer only if it still names this object; a newer instance that has taken its
    // place stays. The exchange overwrites its first argument on failure, hence the local copy. It
    // comes first, so that later handler calls get null while the monitors go down.
    smpInstance.compare_exchange_strong(self, nullptr);
    // All three monitors are stopped before the first one is freed.
    stopHWMons();
    usbMon.reset();
    tempMon.reset();
    sysLoad.reset();
}

void SHwMonOps::lateInit() { tempMon->init(); }

// The result is that of the USB monitor alone.
int SHwMonOps::startHWMons()
{
    sysLoad->start();
    tempMon->start();
    // Must be taken before the USB monitor starts: a later snapshot could already hold the new
    // interfaces, and the comparison would find nothing to announce.
    const UsbIfsShown before = usbIfsShown();
    const int rc = usbMon->start();
    announceUsbIfs(before);
    return rc;
}

// The destructor calls this too, even after an earlier stop or without a start, so each monitor's
// stop must bear both.
void SHwMonOps::stopHWMons()
{
    sysLoad->stop();
    tempMon->stop();
    usbMon->stop();
}

int SHwMonOps::getTempCount() const
{
    auto map = SettingsDB::getInstance()->getCfgMap();
    return map->exists(eNoTempSensors) ? map->at(eNoTempSensors)->getInt() : 0;
}

int SHwMonOps::getTemp(unsigned char index) const
{
    // The index must pass both the configured count and the fixed limit, as the parameter id is
    // computed from it and would otherwise run past the sensor parameters. With a count of 3,
    // index 2 reads eTempSensorBase + 2 and index 3 gives 0. A caller cannot tell that 0 from a
    // measured one.
    if (static_cast<int>(index) >= getTempCount() || index >= Monitor::TempMon::scmMaxValues)
        return 0;
    auto map = SettingsDB::getInstance()->getCfgMap();
    const ParamE id = toParamE(eTempSensorBase + index);
    return map->exists(id) ? map->at(id)->getInt() : 0;
}

size_t SHwMonOps::getUsbIfCount() const { return SettingsDB::getInstance()->getDevConf()->getUSBIfCount(); }

// Returns a copy, so the texts stay valid after the list changes. An index past the end gives a
// view whose path is scmUndefined.
SHwMonOps::UsbIfView SHwMonOps::getUsbIf(size_t index) const
{
    UsbIfView view;
    view.path = scmUndefined;
    auto holder = SettingsDB::getInstance()->getDevConf()->getUSBIfs();
    {
        // Covers the list and the entry taken from it; the block ends the lock before the texts
        // are converted.
        auto lk = holder->readLock();
        const auto& list = holder->activeList();
        if (index >= list.size())
            return view;
        const USBIf& u = *list[index];
        view.present = true;
        view.connected = u.connected;
        view.name = u.name;
        view.label = u.label;
        view.path = u.path;
    }
    // The module settings' texts are not checked on reading: the bus takes
    // valid UTF-8 only.
    view.name = utf8OrLatin1(view.name);
    view.label = utf8OrLatin1(view.label);
    view.path = utf8OrLatin1(view.path);
    return view;
}

SHwMonOps::UsbIfsShown SHwMonOps::usbIfsShown() const
{
    UsbIfsShown shown;
    // Capped as in propNoUsbIfs, so that only a change visible on the bus counts: 300 and 400 both
    // show as 255.
    shown.count = std::min<size_t>(getUsbIfCount(), 255);
    shown.first = getUsbIf(0);
    shown.second = getUsbIf(1);
    return shown;
}

// If the first interface appears with a name and a path, the list becomes NoUsbIfs, IfNameUSB0 and
// PathUSB0; the second stays undefined on both sides and is left out. The names must match those
// in kVTable.
void SHwMonOps::announceUsbIfs(const UsbIfsShown& before) const
{
    const UsbIfsShown now = usbIfsShown();
    std::vector<std::string> changed;
    if (now.count != before.count)
        changed.push_back("NoUsbIfs");
    const struct {
        const char* name;
        const std::string& was;
        const std::string& is;
    } texts[] = {
        {"IfNameUSB0", before.first.name, now.first.name},
        {"IfNameUSB1", before.second.name, now.second.name},
        {"PathUSB0", before.first.path, now.first.path},
        {"PathUSB1", before.second.path, now.second.path},
    };
    for (const auto& t : texts)
        if (t.was != t.is)
            changed.push_back(t.name);
    if (auto* bus = SettingsDB::getInstance()->getServiceCtrl()->getDBusSrvOps())
        bus->emitPropertiesChanged(scmSection, changed);
}

// ---- bus members (bus thread) ---------------------------------------------------

namespace {

// Fetches the instance once per call and hands it to body, which must cope with null.
template <typename F>
int withService(const char* where, sd_bus_error* err, F&& body)
{
    return BusCall::guarded(where, err, [&]() -> int { return body(SHwMonOps::getInstance()); });
}

// Gives the same undefined path for a missing service as getUsbIf does for a missing interface.
SHwMonOps::UsbIfView usbIf(SHwMonOps* s, size_t index)
{
    if (s)
        return s->getUsbIf(index);
    SHwMonOps::UsbIfView none;
    none.path = SHwMonOps::scmUndefined;
    return none;
}

int boolProperty(const char* where, sd_bus_message* reply, sd_bus_error* err, size_t index)
{
    return withService(where, err, [&](SHwMonOps* s) -> int {
        const int value = usbIf(s, index).connected ? 1 : 0;
        return sd_bus_message_append(reply, "b", value);
    });
}

template <typename Field>
int textProperty(const char* where, sd_bus_message* reply, sd_bus_error* err, size_t index, Field field)
{
    return withService(where, err, [&](SHwMonOps* s) -> int {
        const SHwMonOps::UsbIfView v = usbIf(s, index);
        // The append copies the text into the message, so it need only live as long as v.
        return sd_bus_message_append(reply, "s", field(v).c_str());
    });
}

const std::string& labelOf(const SHwMonOps::UsbIfView& v) { return v.label; }
const std::string& nameOf(const SHwMonOps::UsbIfView& v) { return v.name; }
const std::string& pathOf(const SHwMonOps::UsbIfView& v) { return v.path; }

} // namespace

int propNoUsbIfs(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error* err)
{
    return withService("SHwMonOps: NoUsbIfs", err, [&](SHwMonOps* s) -> int {
        const int32_t n = s ? static_cast<int32_t>(std::min<size_t>(s->getUsbIfCount(), 255)) : 0;
        return sd_bus_message_append(reply, "i", n);
    });
}

int propStatusUSB0(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error* err)
{
    return boolProperty("SHwMonOps: StatusUSB0", reply, err, 0);
}

int propStatusUSB1(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error* err)
{
    return boolProperty("SHwMonOps: StatusUSB1", reply, err, 1);
}

int propLabelUSB0(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error* err)
{
    return textProperty("SHwMonOps: LabelUSB0", reply, err, 0, labelOf);
}

int propLabelUSB1(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error* err)
{
    return textProperty("SHwMonOps: LabelUSB1", reply, err, 1, labelOf);
}

int propIfNameUSB0(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error* err)
{
    return textProperty("SHwMonOps: IfNameUSB0", reply, err, 0, nameOf);
}

int propIfNameUSB1(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error* err)
{
    return textProperty("SHwMonOps: IfNameUSB1", reply, err, 1, nameOf);
}

int propPathUSB0(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error* err)
{
    return textProperty("SHwMonOps: PathUSB0", reply, err, 0, pathOf);
}

int propPathUSB1(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error* err)
{
    return textProperty("SHwMonOps: PathUSB1", reply, err, 1, pathOf);
}

int methodGetTempCount(sd_bus_message* m, void*, sd_bus_error* err)
{
    return withService("SHwMonOps: GetTempCount", err, [&](SHwMonOps* s) -> int {
        const uint8_t n = s ? static_cast<uint8_t>(s->getTempCount()) : 0;
        return sd_bus_reply_method_return(m, "y", n);
    });
}

int methodGetTemp(sd_bus_message* m, void*, sd_bus_error* err)
{
    return withService("SHwMonOps: GetTemp", err, [&](SHwMonOps* s) -> int {
        // Type "y" writes exactly one byte, so the variable must be a uint8_t.
        uint8_t index = 0;
        int r = sd_bus_message_read(m, "y", &index);
        if (r < 0)
            return r;
        int32_t value = 0;
        // An index out of range is answered with 0, not with an error.
        if (s && index < static_cast<uint8_t>(s->getTempCount()))
            value = s->getTemp(index);
        return sd_bus_reply_method_return(m, "i", value);
    });
}

namespace {

constexpr uint64_t kChanges = SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE;

// sd-bus keeps a pointer to this table instead of copying it, so it needs static storage. The
// unprivileged flag lets callers other than root use the two methods.
const sd_bus_vtable kVTable[] = {
    SD_BUS_VTABLE_START(0),
    // NoUsbIfs, IfNameUSBn and PathUSBn change once, when the USB monitor
    // makes the interfaces from the daemon configuration after the bus
    // server started; they are announced then. The others are read when
    // needed.
    SD_BUS_PROPERTY("NoUsbIfs", "i", propNoUsbIfs, 0, kChanges),
    SD_BUS_PROPERTY("StatusUSB0", "b", propStatusUSB0, 0, kChanges),
    SD_BUS_PROPERTY("StatusUSB1", "b", propStatusUSB1, 0, kChanges),
    SD_BUS_PROPERTY("LabelUSB0", "s", propLabelUSB0, 0, kChanges),
    SD_BUS_PROPERTY("LabelUSB1", "s", propLabelUSB1, 0, kChanges),
    SD_BUS_PROPERTY("IfNameUSB0", "s", propIfNameUSB0, 0, kChanges),
    SD_BUS_PROPERTY("IfNameUSB1", "s", propIfNameUSB1, 0, kChanges),
    SD_BUS_PROPERTY("PathUSB0", "s", propPathUSB0, 0, kChanges),
    SD_BUS_PROPERTY("PathUSB1", "s", propPathUSB1, 0, kChanges),
    SD_BUS_METHOD("GetTempCount", "", "y", methodGetTempCount, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetTemp", "y", "i", methodGetTemp, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

} // namespace

const sd_bus_vtable* SHwMonOps::getBusVTable() const { return kVTable; }

} // namespace Service

Service::SHwMonOps* ServiceCtrl::getHwMonOps() const { return typed<Service::SHwMonOps>(Service::eHwMonOps); }

TVX_REGISTER_SERVICE(Service::SHwMonOps)
