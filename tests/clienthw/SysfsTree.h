// A sysfs tree of umockdev for the client-hardware tests (UmockdevTree.h):
// LEDs and IIO devices.
#pragma once

#include "UmockdevTree.h"

#include "config/DevConfig.h"
#include "core/SettingsDB.h"

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace clienthw {

class SysfsTree : public tvx::test::UmockdevTree {
public:
    // An empty tree; withIIOBus: the IIO bus exists (its devices are
    // listed under /sys/bus/iio/devices).
    explicit SysfsTree(bool withIIOBus = true)
    {
        if (withIIOBus) {
            ::mkdir((rootDir + "/sys/bus").c_str(), 0755);
            ::mkdir((rootDir + "/sys/bus/iio").c_str(), 0755);
        }
    }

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

    // Brightness file of an LED, as the tree holds it.
    std::string brightness(const std::string& led) const { return read("/sys/class/leds/" + led + "/brightness"); }

private:
    std::string add(const char* subsystem, const std::string& name, const std::vector<std::string>& attrs)
    {
        return UmockdevTree::add(subsystem, name, nullptr, attrs, {});
    }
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
