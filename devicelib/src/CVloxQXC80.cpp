/*
 * Reads supply values from the controller and serves the data block and two flag bits of system
 * module 0, passing the other voltage ids on to the base class. The constructor selects panel 0
 * and stores the firmware version of module 0, which the block check of module transfers uses
 * later. Both flags are bits of one register, so each call reads that register anew. Arguments are
 * checked before a command is sent.
 */
#include "CVloxQXC80.h"

#include "ByteOrder.h"
#include "Ioctl.h"
#include "PanelFormats.h"
#include "PanelManager.h"
#include "SystemCommands.h"
#include "ValueOutput.h"

namespace zent {

using namespace syscmd;

namespace {

constexpr uint32_t kSupplyLength = 8;
constexpr uint32_t kFlagABit = 8;
constexpr uint32_t kFlagBBit = 14;

} // namespace

CVloxQXC80::CVloxQXC80(Port& port, int fd, uint32_t deviceType)
    : CVlox(port, fd, deviceType, this, 0, false, false)
{
    panelManager->selectPanel(0);
    // Images for system module 0 must not be older than the firmware it runs.
    uint8_t block[kModuleVersionBlockSize] = {};
    if (readSystemModuleVersion(0, 0, block) == kOk) {
        // The version is held as major * 100 + minor, so 2.05 becomes 205. If the read or its CRC
        // check fails, controllerVersion is not touched here.
        const ModuleVersion version = moduleVersionOf(block);
        controllerVersion = version.major * 100 + version.minor;
    }
}

CVloxQXC80::~CVloxQXC80() = default;

Code CVloxQXC80::ZentGetVoltage(uint32_t id, void* value, uint32_t size)
{
    if (!value || size != 4)
        return kInvalidParameter;
    if (id != 3 && id != 7 && id != 8)
        return CVlox::ZentGetVoltage(id, value, size);
    uint8_t data[kSupplyLength] = {};
    Code rc = ZentReadVloxCommand(kSupply, 0, 0, 0, data, sizeof data, kDefaultTimeout, true);
    if (rc != kOk)
        return rc;
    uint32_t v;
    // Ids 3 and 7 mask off the top bit of their word, id 8 uses all 16 bits. For id 3 a word of
    // 0x8078 gives 120 * 10 = 1200.
    if (id == 3)
        v = (controllerU16(data) & 0x7FFFu) * 10;
    else if (id == 7)
        v = (controllerU16(data + 2) & 0x7FFFu) * 100;
    else
        v = controllerU16(data + 4) * 10u;
    return putValue(value, size, v);
}

Code CVloxQXC80::readSystemModuleHeader(void* header, uint32_t size)
{
    return header && size ? kUnsupported : kInvalidParameter;
}

Code CVloxQXC80::readSystemModuleBlock(uint8_t module, uint8_t, void* block, uint32_t size)
{
    if (!block || size == 0)
        return kInvalidParameter;
    if (!isSystemModulePresent(module))
        return kNotConnected;
    if (module != 0)
        return kInvalidParameter;
    Code rc = ZentReadVloxCommand(kModuleDataBlock, 0, 0, 0, block, size, kDefaultTimeout, true);
    if (rc != kOk)
        return rc;
    // The block is already in the caller's buffer at this point, so a failed check returns an
    // error with the buffer filled.
    return checkHeadBlock(static_cast<const uint8_t*>(block), size);
}

Code CVloxQXC80::getSystemModuleBlockSize(uint8_t module, uint32_t* size)
{
    if (!size || module != 0)
        return kInvalidParameter;
    *size = kModuleBlockSize;
    return kOk;
}

Code CVloxQXC80::getSystemModuleFlagA(uint8_t module, uint32_t* flag)
{
    if (!flag || module != 0)
        return kInvalidParameter;
    uint32_t reg = 0;
    Code rc = readRegister32(kTemperatureRegister, reg);
    // The shift binds tighter than the mask: 0x0100 >> 8 & 1 is 1.
    if (rc == kOk)
        *flag = reg >> kFlagABit & 1;
    return rc;
}

Code CVloxQXC80::getSystemModuleFlagB(uint8_t module, bool* flag)
{
    if (!flag || module != 0)
        return kInvalidParameter;
    uint32_t reg = 0;
    Code rc = readRegister32(kTemperatureRegister, reg);
    if (rc == kOk)
        *flag = (reg >> kFlagBBit & 1) != 0;
    return rc;
}

} // namespace zent
