// The hardware-monitor service: owns the load, temperature and USB drive
// monitors and publishes, in the bus section "status"
// (/com/kestrova/tavrix/status, interface com.kestrova.tavrix.status), the
// first two USB interfaces (NoUsbIfs, StatusUSBn, LabelUSBn, IfNameUSBn,
// PathUSBn) and the temperatures (GetTempCount, GetTemp). The load values
// are diagnostic values of the configuration map, which the main object's
// parameter methods hand out by id.
//
// For the other parts of the daemon:
//   - the start-up calls lateInit (the temperature sensors are found and
//     their values registered), then startHWMons once the bus server runs;
//     the shutdown calls stopHWMons before the log goes;
//   - the USB interfaces and their mount paths are the device description's
//     (DevConfig::getUSBIfs, under its read lock): USBIf::name, path,
//     connected, label, devNode, devLink. Interfaces made from the daemon
//     configuration's UsbMonDevs exist once startHWMons has run.
// Every text published is valid UTF-8; a missing interface reads false, ""
// and, for its path, "undefined".
#pragma once

#include "services/ServiceBase.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

namespace Monitor {
class SysLoadMon;
class TempMon;
class UsbMon;
} // namespace Monitor

namespace Service {

class SHwMonOps : public ServiceBase {
public:
    // The value of PathUSBn for an interface that does not exist.
    static const std::string scmUndefined; // "undefined"
    static const std::string scmSection;   // "status"

    // What the bus publishes of one USB interface.
    struct UsbIfView {
        bool present = false;
        bool connected = false;
        std::string name;
        std::string label;
        std::string path; // scmUndefined when not present
    };

    SHwMonOps();
    // Stops the monitors (load, temperature, USB), then deletes them in the
    // reverse order.
    ~SHwMonOps() override;

    ServiceTypeE getType() const override { return eHwMonOps; }
    bool isType(ServiceTypeE t) const override { return t == eHwMonOps; }
    // Finds the temperature sensors and registers their values.
    void lateInit() override;
    const sd_bus_vtable* getBusVTable() const override;
    const std::string* getDBusSection() const override { return &scmSection; }

    // Starts the load, temperature and USB monitors, in this order; the USB
    // monitor's start result. When the USB monitor made the interfaces
    // (from UsbMonDevs), the bus learns the changed NoUsbIfs, IfNameUSBn and
    // PathUSBn through PropertiesChanged.
    int startHWMons();
    // Stops the three monitors (each returns from its wait at once).
    void stopHWMons();

    // NoTempSensors (id 170); 0 when not registered.
    int getTempCount() const;
    // The last reading of sensor index; 0 at or beyond the count.
    int getTemp(unsigned char index) const;
    // USB interfaces of the active list, as the bus publishes them.
    size_t getUsbIfCount() const;
    UsbIfView getUsbIf(size_t index) const;

    Monitor::SysLoadMon& loadMonitor() { return *sysLoad; }
    Monitor::TempMon& tempMonitor() { return *tempMon; }
    Monitor::UsbMon& usbMonitor() { return *usbMon; }

    static SHwMonOps* getInstance() { return smpInstance.load(); }

private:
    static std::atomic<SHwMonOps*> smpInstance;

    // What describes the first two USB interfaces on the bus.
    struct UsbIfsShown {
        size_t count = 0;
        UsbIfView first, second;
    };
    UsbIfsShown usbIfsShown() const;
    // PropertiesChanged for what differs from before.
    void announceUsbIfs(const UsbIfsShown& before) const;

    std::unique_ptr<Monitor::SysLoadMon> sysLoad;
    std::unique_ptr<Monitor::TempMon> tempMon;
    std::unique_ptr<Monitor::UsbMon> usbMon;
};

} // namespace Service
