// A sysfs tree of umockdev for the client-hardware tests. The test binaries
// run under umockdev-wrapper, so that while a tree exists every access of
// this process and of its children to /sys goes to the tree instead.
// Create a tree before any thread starts and destroy it after they ended:
// the tree sets and clears UMOCKDEV_DIR in the environment.
#pragma once

#include "TestSupport.h"

#include "config/DevConfig.h"
#include "core/SettingsDB.h"

#include <umockdev.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace clienthw {

class SysfsTree {
public:
    // An empty tree; withIIOBus: the IIO bus exists (its devices are
    // listed under /sys/bus/iio/devices).
    explicit SysfsTree(bool withIIOBus = true) : tb(umockdev_testbed_new())
    {
        gchar* r = umockdev_testbed_get_root_dir(tb);
        rootDir = r;
        g_free(r);
        if (withIIOBus) {
            ::mkdir((rootDir + "/sys/bus").c_str(), 0755);
            ::mkdir((rootDir + "/sys/bus/iio").c_str(), 0755);
        }
    }
    ~SysfsTree() { g_object_unref(tb); }
    SysfsTree(const SysfsTree&) = delete;
    SysfsTree& operator=(const SysfsTree&) = delete;

    // The folder that stands for / (its sys/ is /sys).
    const std::string& root() const { return rootDir; }

    // An LED of the kernel's LED class; its device path.
    std::string addLed(const std::string& name, const std::string& brightness = "0")
    {
        return add("leds", name, {"brightness", brightness, "max_brightness", "255"});
    }

    // An IIO light sensor: of_node/name holds node, name holds baseName.
    std::string addLightSensor(const std::string& dev, const std::string& node, const std::string& baseName,
                               const std::string& input = "0")
    {
        return add("iio", dev,
                   {"of_node/name", node, "name", baseName, "in_illuminance_input", input,
                    "in_illuminance_integration_time", "0.000000"});
    }

    // Another IIO device without a device-tree node.
    std::string addIIODevice(const std::string& dev, const std::string& baseName)
    {
        return add("iio", dev, {"name", baseName});
    }

    void set(const std::string& devPath, const std::string& attr, const std::string& value)
    {
        umockdev_testbed_set_attribute(tb, devPath.c_str(), attr.c_str(), value.c_str());
    }

    // The content of a file of the tree by its path under / ("/sys/...").
    std::string read(const std::string& path) const { return tvx::test::readFile(rootDir + path); }
    void write(const std::string& path, const std::string& content) const
    {
        tvx::test::writeFile(rootDir + path, content);
    }
    bool exists(const std::string& path) const { return tvx::test::fileExists(rootDir + path); }

    // Brightness file of an LED, as the tree holds it.
    std::string brightness(const std::string& led) const { return read("/sys/class/leds/" + led + "/brightness"); }

private:
    std::string add(const char* subsystem, const std::string& name, const std::vector<std::string>& attrs)
    {
        std::vector<const gchar*> a;
        for (const auto& s : attrs)
            a.push_back(s.c_str());
        a.push_back(nullptr);
        const gchar* noProps[] = {nullptr};
        gchar* p = umockdev_testbed_add_devicev(tb, subsystem, name.c_str(), nullptr, const_cast<gchar**>(a.data()),
                                                const_cast<gchar**>(noProps));
        std::string out = p ? p : "";
        g_free(p);
        return out;
    }

    UMockdevTestbed* tb;
    std::string rootDir;
};

// Empties the default lists of the daemon's device description.
inline void clearDevice()
{
    auto dev = SettingsDB::getInstance()->getDevConf();
    dev->cleanAllUser();
    auto wipe = [](auto holder) {
        auto lk = holder->writeLock();
        for (auto* e : holder->defaultList)
            delete e;
        holder->defaultList.clear();
    };
    wipe(dev->getTouchKeys());
    wipe(dev->getSerialKeys());
    wipe(dev->getSerialLeds());
    wipe(dev->getRGBLeds());
    wipe(dev->getLightSensors());
    wipe(dev->getDIs());
    wipe(dev->getDOs());
}

inline void addRGBLed(const std::string& red, const std::string& green, const std::string& blue)
{
    auto led = std::make_unique<RGBLed>();
    led->red = red;
    led->green = green;
    led->blue = blue;
    SettingsDB::getInstance()->getDevConf()->getRGBLeds()->addDefault(std::move(led));
}

inline void addSensor(const std::string& name, const std::string& dev, const std::string& baseName,
                      const std::string& integrationTime = "0.1")
{
    auto s = std::make_unique<LightSensor>();
    s->name = name;
    s->iioDevice = dev;
    s->baseName = baseName;
    s->integrationTime = integrationTime;
    SettingsDB::getInstance()->getDevConf()->getLightSensors()->addDefault(std::move(s));
}

} // namespace clienthw
