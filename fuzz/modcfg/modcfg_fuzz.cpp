// The module-settings reader on arbitrary input, each run on a fresh device
// description; everything it filled is then read back.
#include "config/DevConfig.h"
#include "config/ModuleCfgParser.h"
#include "FuzzLog.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace {

// Parses the input into a new device description, then reads back what the parser stored. touchAll
// walks the active lists and adds up string lengths and numbers, so that a dangling pointer or
// broken string in an entry is actually touched. The key map is generated after that, and the user
// entries are cleared last, while the device still exists.
size_t touchAll(DevConfig& dev)
{
    size_t n = 0;
    auto lk = dev.readLock();
    for (const KeyBase* k : dev.getTouchKeys()->activeList())
        n += k->keyChar.size() + k->keyPos + k->getType();
    // The cast is unchecked: it relies on this list holding only SerialKey objects.
    for (const KeyBase* k : dev.getSerialKeys()->activeList())
        n += k->keyChar.size() + static_cast<const SerialKey*>(k)->serialPos;
    for (const RGBLed* l : dev.getRGBLeds()->activeList())
        n += l->red.size() + l->green.size() + l->blue.size();
    for (const LightSensor* s : dev.getLightSensors()->activeList())
        n += s->name.size() + s->iioDevice.size() + s->baseName.size() + s->integrationTime.size();
    // A sensor may have no alarm, and below an output no readBack; both pointers are tested first.
    for (const TempSensor* s : dev.getTempSensors()->activeList())
        n += s->name.size() + s->maxTemp.size() + static_cast<size_t>(s->maxLimit) +
             (s->alarm ? s->alarm->name.size() + s->alarm->line : 0);
    for (const DigitalIn* d : dev.getDIs()->activeList())
        n += d->name.size() + d->line;
    for (const DigitalOut* d : dev.getDOs()->activeList())
        n += d->device.size() + (d->readBack ? d->readBack->name.size() : 0);
    for (const USBIf* u : dev.getUSBIfs()->activeList())
        n += u->bus.size() + u->port.size() + u->devLink.size();
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tvx::fuzz::quietDaemonLog();
    auto dev = std::make_shared<DevConfig>();
    ModuleCfgParser parser(dev);
    parser.ParseText(reinterpret_cast<const char*>(data), size);
    // The volatile store keeps the compiler from discarding the sum.
    volatile size_t sink = touchAll(*dev);
    (void)sink;
    uint8_t map[DevConfig::scmKeyMapSize];
    dev->genKeyMap(map);
    (void)dev->getKeyCount();
    (void)dev->useFakeKbd();
    dev->cleanAllUser();
    return 0;
}
