// A sysfs tree of umockdev for the hardware-monitor tests: hwmon devices,
// USB devices with block disks and partitions, and uevents. The test
// binaries run under umockdev-wrapper, so that while a tree exists every
// access of this process (and of its children) to /sys goes to the tree,
// and a udev monitor of the process receives the tree's uevents.
// Create the tree before any thread starts and destroy it after they ended:
// it sets and clears UMOCKDEV_DIR in the environment.
#pragma once

#include "TestSupport.h"

#include <umockdev.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace hwmon {

class HwTree {
public:
    HwTree() : tb(umockdev_testbed_new())
    {
        gchar* r = umockdev_testbed_get_root_dir(tb);
        rootDir = r;
        g_free(r);
    }
    ~HwTree() { g_object_unref(tb); }
    HwTree(const HwTree&) = delete;
    HwTree& operator=(const HwTree&) = delete;

    const std::string& root() const { return rootDir; }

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

    void set(const std::string& devPath, const std::string& attr, const std::string& value)
    {
        umockdev_testbed_set_attribute(tb, devPath.c_str(), attr.c_str(), value.c_str());
    }
    // A file of the tree by its path under / ("/sys/...").
    std::string read(const std::string& path) const { return tvx::test::readFile(rootDir + path); }
    bool exists(const std::string& path) const { return tvx::test::fileExists(rootDir + path); }

private:
    std::string add(const char* subsystem, const std::string& name, const char* parent,
                    const std::vector<std::string>& attrs, const std::vector<std::string>& props)
    {
        std::vector<const gchar*> a, p;
        for (const auto& s : attrs)
            a.push_back(s.c_str());
        a.push_back(nullptr);
        for (const auto& s : props)
            p.push_back(s.c_str());
        p.push_back(nullptr);
        gchar* path = umockdev_testbed_add_devicev(tb, subsystem, name.c_str(), parent, const_cast<gchar**>(a.data()),
                                                   const_cast<gchar**>(p.data()));
        std::string out = path ? path : "";
        g_free(path);
        return out;
    }

    UMockdevTestbed* tb;
    std::string rootDir;
};

} // namespace hwmon
