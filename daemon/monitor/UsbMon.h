// The USB drive monitor: watches the block devices through libudev and
// attaches FAT drives plugged into the device's USB interfaces (USBIf of the
// device description). An attached interface has its drive's label, device
// node and USB device path, its status value at 1 and a symbolic link at its
// DevLink pointing to the drive's device node; a drive's "remove" event
// detaches it again (status 0, link removed, label empty).
//
// The interfaces are those of the module settings or, when these name none,
// one per member of the daemon configuration's UsbMonDevs (name = member
// name, port = its value, path = the UsbFilePaths member at the same place
// or "undefined", link /dev/usba, /dev/usbb, ...).
//
// Values of the configuration map (diagnostic values):
//   152 + i UsbStatus<i>   1 while a drive is attached to interface i
// Id 160 is the load monitor's: interfaces from the ninth on attach drives
// and keep their links but have no status value (logged once).
//
// Threads: start() makes the interfaces, registers the values, opens the udev
// monitor and attaches the drives present on the calling thread; the monitor
// thread then alone changes the interfaces' attachment fields, under the
// device description's write lock (readers take its read lock). stop() wakes
// the thread's wait at once.
#pragma once

#include "core/Log.h"
#include "core/ThreadBase.h"

#include <cstddef>
#include <string>
#include <vector>

class SysDiagVar;
struct udev;
struct udev_device;
struct udev_monitor;

namespace Monitor {

// One block device as udev describes it.
struct UsbInfo {
    std::string busNumber; // busnum of its usb_device; empty when not found
    std::string devPath;   // devpath of its usb_device; empty when not found
    std::string devName;   // DEVNAME; empty when missing
    std::string fsLabel;   // ID_FS_LABEL; "undefined" when missing
    std::string fsType;    // ID_FS_TYPE; "undefined" when missing
    bool isUsb = false;    // ID_BUS is "usb"
};

class UsbMon : public ThreadBase {
public:
    // Interfaces with a status value (ids 152 to 159).
    static constexpr unsigned scmMaxStatusValues = 8;
    // Interfaces made from UsbMonDevs at most (links /dev/usba to /dev/usbz).
    static constexpr unsigned scmMaxMonDevs = 26;
    // The poll's time-out when there is no eventfd to wake it for a stop.
    static constexpr int scmPollMs = 1000;
    // The only file system attached.
    static const std::string scmFsType; // "vfat"

    UsbMon();
    // Stops the thread when it still runs.
    ~UsbMon() override;

    // Makes the interfaces from UsbMonDevs when the module settings name
    // none and registers the status values (both the first time only),
    // opens the udev monitor, attaches the drives present and removes the
    // links of an earlier run, then starts the thread that handles the
    // events. The thread-creation result (-1 without udev); 1 when it runs.
    int start();
    int stop();
    void Run() override;

    // Fills info from a block device and its usb_device (may be null).
    static void getAttributes(udev_device* dev, udev_device* usbDevice, UsbInfo& info);
    // Removes a symbolic link at link (anything else there stays); then,
    // when create is set, makes link point to target. False (logged) when
    // a file-system operation failed.
    static bool handleLink(const std::string& link, bool create, const std::string& target);

protected:
    // Wakes the thread's poll.
    void wakeForStop() override;

private:
    void prepare();
    // The drive to every interface; each that takes it is attached.
    void offer(const UsbInfo& info);
    // The removed drive detached from every interface that holds it.
    void detach(const UsbInfo& info);
    void scan(udev* u);
    void handleDevice(udev_device* dev, bool fromEvent);
    // Links of interfaces without a drive, left from an earlier run.
    void removeStaleLinks();
    void setStatus(size_t index, bool attached);

    bool prepared = false;
    // Made by start() on the calling thread, then the thread's, which
    // releases them when it ends.
    udev* ctx = nullptr;
    udev_monitor* monitor = nullptr;
    // Written by start() before the thread exists; null beyond the values.
    std::vector<SysDiagVar*> status;
    int wakeFd = -1;
    Log::RepeatedLine pollFailed;
};

} // namespace Monitor
