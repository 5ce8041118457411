// A sysfs tree of umockdev for the hardware-monitor tests (UmockdevTree.h):
// hwmon devices, USB devices with block disks and partitions, and uevents,
// which a udev monitor of the process receives.
#pragma once

#include "UmockdevTree.h"

#include <unistd.h>

#include <string>
#include <vector>

namespace hwmon {

class HwTree : public tvx::test::UmockdevTree {
public:
    // A hwmon device; attrs are name/value pairs ("name", "cpu",
    // "temp1_input", "45000", "of_node/name", ...). Its device path.
    std::string addHwmon(const std::string& dev, const std::vector<std::string>& attrs)
    {
        return add("hwmon", dev, nullptr, attrs, {});
    }

    // A USB device (usb_device) with its bus number and device path.
    std::string addUsbDevice(const std::string& name, const std::string& busnum, const std::string& devpath)
    {
        return add("usb", name, nullptr, {"busnum", busnum, "devpath", devpath}, {"DEVTYPE", "usb_device"});
    }

    // A whole disk under a USB device (no file system of its own).
    std::string addDisk(const std::string& parent, const std::string& name)
    {
        return add("block", name, parent.c_str(), {"size", "2048"},
                   {"DEVTYPE", "disk", "DEVNAME", "/dev/" + name, "ID_BUS", "usb"});
    }

    // A partition of a disk; props are further udev properties.
    std::string addPartition(const std::string& disk, const std::string& name, const std::string& fsType,
                             const std::string& label, const std::string& bus = "usb")
    {
        std::vector<std::string> props = {"DEVTYPE", "partition", "DEVNAME", "/dev/" + name, "ID_BUS", bus};
        if (!fsType.empty()) {
            props.push_back("ID_FS_TYPE");
            props.push_back(fsType);
        }
        if (!label.empty()) {
            props.push_back("ID_FS_LABEL");
            props.push_back(label);
        }
        return add("block", name, disk.c_str(), {"partition", "1"}, props);
    }

    // A stick: USB device, disk and one partition; the partition's path.
    std::string addStick(const std::string& usbName, const std::string& busnum, const std::string& devpath,
                         const std::string& disk, const std::string& fsType, const std::string& label)
    {
        const std::string usb = addUsbDevice(usbName, busnum, devpath);
        const std::string d = addDisk(usb, disk);
        return addPartition(d, disk + "1", fsType, label);
    }

    void uevent(const std::string& devPath, const char* action)
    {
        umockdev_testbed_uevent(tb, devPath.c_str(), action);
    }
    void remove(const std::string& devPath) { umockdev_testbed_remove_device(tb, devPath.c_str()); }

    // Leaves of a device's sysfs tree only what umockdev makes the event from
    // (its uevent file and subsystem link): the device's attributes and its
    // ancestors' identity are gone, as when a pulled stick's remove event is
    // handled.
    // (umockdev does not redirect unlink(): the tree's own paths are used.)
    void vanish(const std::string& devPath)
    {
        std::string p = devPath;
        for (const char* f : {"partition", "size"})
            ::unlink((rootDir + p + "/" + f).c_str());
        for (size_t slash = p.rfind('/'); slash != std::string::npos && slash > 12; slash = p.rfind('/')) {
            p.erase(slash);
            for (const char* f : {"uevent", "subsystem", "busnum", "devpath", "size"})
                ::unlink((rootDir + p + "/" + f).c_str());
        }
    }
};

} // namespace hwmon
