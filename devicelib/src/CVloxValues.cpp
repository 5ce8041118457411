// The values the controller answers itself: temperature and alarms, fan
// speed, the hardware, firmware, factory and statistics values, the factory
// and update modes, the watchdog, the CPU reset and the user serial id.
#include "CVlox.h"

#include "ByteOrder.h"
#include "Ioctl.h"
#include "PanelManager.h"
#include "SystemCommands.h"
#include "SystemFiles.h"
#include "ValueOutput.h"

#include <cstring>

namespace zent {

using namespace syscmd;

namespace {

// The ids that the temperature, fan and alarm functions accept; other ids are refused as invalid
// parameters.
constexpr uint32_t kTemperatureId = 0;
constexpr uint32_t kFanId = 8;
constexpr uint32_t kFanAlarm = 10;
constexpr uint32_t kTemperatureAlarm = 11;
// Must match the 256-byte array that readFactoryBlock fills, as the raw factory values are read
// straight into the caller's buffer with this size.
constexpr uint32_t kFactoryBlockSize = 256;
// The two words ZentGetTemperatureEx can return as status, chosen by the alarm bit.
constexpr uint16_t kStatusOk = 0x0001;
constexpr uint16_t kStatusAlarm = 0x00C1;

// Register 40: degrees in bits 16-22, the alarm in bit 23.
uint32_t degreesOf(uint32_t reg40)
{
    // A register of 0x00AD0000 gives 0xAD after the shift and 0x2D, or 45 degrees, after the mask.
    // The mask drops the alarm bit, so the result lies between 0 and 127.
    return reg40 >> 16 & 0x7F;
}
bool alarmOf(uint32_t reg40)
{
    // In the same example, 0x00AD0000, bit 23 is set and the alarm is reported.
    return (reg40 >> 23 & 1) != 0;
}

// The model name and short code of a device type.
struct ModelRow {
    uint32_t type;
    const char* name;
    const char* shortCode;
};
// The type numbers have gaps: 14, 22 and 27 have no row. A type without a row makes hardware
// values 85 and 86 return kUnsupported.
constexpr ModelRow kModels[] = {
    {12, "Operator Panel QXA 12", "QXA12"},
    {13, "Operator Panel QXA 13", "QXA13"},
    {15, "Display Controller QXD 15", "QXD15"},
    {16, "Display Controller QXD 16", "QXD16"},
    {17, "Display Controller QXD 17", "QXD17"},
    {18, "Cabinet Controller QXC 70", "QXC70"},
    {19, "Cabinet Controller QXC 71", "QXC71"},
    {20, "Cabinet Controller QXC 72", "QXC72"},
    {21, "Cabinet Controller QXC 73", "QXC73"},
    {23, "Cabinet Controller QXC 74", "QXC74"},
    {24, "Cabinet Controller QXC 75", "QXC75"},
    {25, "Cabinet Controller QXC 76", "QXC76"},
    {26, "Cabinet Controller QXC 77", "QXC77"},
    {28, "Box Controller QXB 78", "QXB78"},
    {29, "Box Controller QXB 79", "QXB79"},
    {30, "Panel PC QXC 80", "QXC80"},
};

// Searches the table by number instead of indexing it, because the types are not consecutive. The
// pointer refers to static data, and is null for an unknown type.
const ModelRow* modelOf(uint32_t type)
{
    for (const ModelRow& m : kModels)
        if (m.type == type)
            return &m;
    return nullptr;
}

// A factory block's 12-bit value: byte lo as bits 0-7, the high nibble of
// byte hi as bits 8-11.
uint16_t factoryWord(const uint8_t* block, uint32_t lo, uint32_t hi)
{
    // With 0x34 in byte lo and 0x5F in byte hi the result is 0x534; the low nibble of byte hi is
    // ignored.
    return static_cast<uint16_t>(block[lo] | (block[hi] >> 4) << 8);
}

} // namespace

// ---- helpers ------------------------------------------------------------------------

Code CVlox::readRegister32(uint32_t reg, uint32_t& value)
{
    // Reads all four bytes straight into value. Callers must check the code before they use the
    // value.
    return ZentReadVloxRegister(reg, &value, 4);
}

// Guard for values that exist only on a remote panel. It returns a code, so callers can pass the
// refusal straight on.
Code CVlox::refuseLocalSelected()
{
    return panelManager->isLocalPanelSelected() ? kUnsupported : kOk;
}

// True only when the version of module 2 on the selected panel was read and its code yields 7. A
// failed read counts as false, so callers carry on and meet the error in their own access.
bool CVlox::module2ReportsCode7()
{
    ModuleVersion version{};
    return panelManager->readPanelModuleVersion(panelManager->getSelectedPanel(), 2, version) == kOk &&
           linkChipCodeOf(version.code) == 7;
}

// The text is static and must not be freed; an unknown type gives null, which callers have to test
// before formatting.
const char* CVlox::modelName(uint32_t type)
{
    const ModelRow* m = modelOf(type);
    return m ? m->name : nullptr;
}

const char* CVlox::modelShortCode(uint32_t type)
{
    const ModelRow* m = modelOf(type);
    return m ? m->shortCode : nullptr;
}

// ---- temperature, alarms, fan ---------------------------------------------------------

Code CVlox::ZentGetTemperature(uint32_t id, void* value, uint32_t size)
{
    // The size selects the unit as well as the width, so only 1 and 4 are accepted here.
    if (!value || size == 0 || !hasPanelLinks || id != kTemperatureId || (size != 1 && size != 4))
        return kInvalidParameter;
    uint32_t reg = 0;
    Code rc = readRegister32(kTemperatureRegister, reg);
    if (rc != kOk)
        return rc;
    // For 45 degrees, one byte returns 45 and four bytes return 4500, in hundredths of a degree.
    if (size == 1)
        return putValue(value, size, static_cast<uint8_t>(degreesOf(reg)));
    return putValue(value, size, degreesOf(reg) * 100);
}

Code CVlox::ZentGetTemperatureEx(uint32_t id, void* value, uint32_t size, void* status)
{
    // Accepts a two-byte form in addition to the sizes of ZentGetTemperature, and needs a status
    // pointer with room for two bytes.
    if (!value || !status || size == 0 || !hasPanelLinks || id != kTemperatureId ||
        (size != 1 && size != 2 && size != 4))
        return kInvalidParameter;
    uint32_t reg = 0;
    Code rc = readRegister32(kTemperatureRegister, reg);
    if (rc != kOk)
        return rc;
    const uint32_t degrees = degreesOf(reg);
    // For 45 degrees the sizes 1, 2 and 4 return 45, 180 (quarter degrees) and 4500. The largest
    // reading, 127, gives 508 in quarters, which fits 16 bits.
    if (size == 1)
        rc = putValue(value, size, static_cast<uint8_t>(degrees));
    else if (size == 2)
        rc = putValue(value, size, static_cast<uint16_t>(degrees * 4));
    else
        rc = putValue(value, size, degrees * 100);
    // The status comes from the same register read as the temperature, so the two agree. It is
    // written only after the value has been stored.
    if (rc == kOk)
        rc = putValue(status, 2, alarmOf(reg) ? kStatusAlarm : kStatusOk);
    return rc;
}

Code CVlox::ZentGetAlarm(uint32_t id, void* value, uint32_t size)
{
    // The size must be the one that the library configuration allows for a boolean, since putBool
    // writes the result by that configuration.
    if (!value || size == 0 || !hasPanelLinks || (id != kFanAlarm && id != kTemperatureAlarm) ||
        checkByteSize(*libConfig, size) != kOk)
        return kInvalidParameter;
    bool alarm = false;
    Code rc;
    // The fan alarm comes from the panel manager, while the temperature alarm is bit 23 of the
    // temperature register.
    if (id == kFanAlarm) {
        rc = panelManager->getPanelFanAlarm(alarm);
    } else {
        uint32_t reg = 0;
        rc = readRegister32(kTemperatureRegister, reg);
        // After a failed read reg is still 0 and the alarm false, but the return below then passes
        // on the error and writes nothing.
        alarm = alarmOf(reg);
    }
    return rc == kOk ? putBool(*libConfig, value, alarm) : rc;
}

Code CVlox::ZentGetFanEx(uint32_t id, void* value, uint32_t size, void* status)
{
    if (!value || !status || size != 2 || id != kFanId)
        return kInvalidParameter;
    if (panelManager->isLocalPanelSelected())
        return kUnsupported;
    // Speed and status come from one call and are copied out only after it succeeded, so a failure
    // leaves both outputs unchanged. Copying bytes avoids any demand on the alignment of the
    // caller's pointers.
    uint16_t speed = 0, fanStatus = 0;
    Code rc = panelManager->getPanelFanSpeed(speed, fanStatus);
    if (rc != kOk)
        return rc;
    std::memcpy(value, &speed, 2);
    std::memcpy(status, &fanStatus, 2);
    return kOk;
}

Code CVlox::ZentGetVoltage(uint32_t, void*, uint32_t)
{
    // Every id is refused.
    return kInvalidParameter;
}

// ---- hardware values ---------------------------------------------------------------------

Code CVlox::ZentGetHardwareValue(uint32_t id, void* value, uint32_t size)
{
    if (!value || size == 0)
        return kInvalidParameter;
    // The cases follow one order: the size is checked first, then the panel selection where it
    // matters, and only then is hardware read. A bad request therefore costs no device access.
    PanelManager& pm = *panelManager;
    const uint8_t s = pm.getSelectedPanel();
    auto* text = static_cast<char*>(value);
    const bool boolSize = checkByteSize(*libConfig, size) == kOk;
    Code rc;
    switch (id) {
    case 11: {
        if (!hasPanelLinks || size != 2)
            return kInvalidParameter;
        // The order matters for the returned code: a wrong size is an invalid parameter even when
        // the local panel is selected, and only a well-formed request gets kUnsupported.
        if ((rc = refuseLocalSelected()) != kOk)
            return rc;
        uint16_t speed = 0, status = 0;
        rc = pm.getPanelFanSpeed(speed, status);
        return rc == kOk ? putValue(value, size, speed) : rc;
    }
    case 12:
    case 13:
    case 14: {
        if (!boolSize)
            return kInvalidParameter;
        // Ids 12, 13 and 14 are bits 0, 1 and 2 of the panel's status register, so id 13 tests bit
        // 1.
        uint8_t status = 0;
        rc = ZentReadVloxPanelRegister(s, PanelManager::kStatusRegister, &status, 1, true);
        if (rc != kOk)
            return rc;
        bool set = (status >> (id - 12) & 1) != 0;
        // For ids 12 and 13 a set bit counts only if the panel's identification is not a
        // placeholder; id 14 is reported as read. The identification is consulted only when the
        // bit is set.
        if (id != 14 && set)
            set = !pm.hasPlaceholderId(s); // an unreadable identification is no placeholder
        return putBool(*libConfig, value, set);
    }
    case 17: {
        if ((rc = textAllowed(*libConfig, size)) != kOk)
            return rc;
        if ((rc = refuseLocalSelected()) != kOk)
            return rc;
        // A placeholder identification is refused before either source of the code is read.
        if (pm.hasPlaceholderId(s))
            return kUnsupported;
        // A chip in the group whose code is not 1 reports the version code of panel module 1. All
        // others report the code read from the link chip itself.
        if (pm.isLinkChipInGroup(s) && !pm.isLinkChipCode1(s)) {
            ModuleVersion version{};
            rc = pm.readPanelModuleVersion(s, 1, version);
            return rc == kOk ? putText(*libConfig, text, size, "%s", version.code) : rc;
        }
        LinkChipInfo chip{};
        rc = pm.readLinkChip(s, chip);
        return rc == kOk ? putText(*libConfig, text, size, "%s", chip.code) : rc;
    }
    case 20: {
        if (size != 4)
            return kInvalidParameter;
        uint32_t reg = 0;
        rc = readRegister32(kWatchdogRegister, reg);
        // Returns 1 only if bits 16 to 21 hold exactly 1. A register of 0x00010000 gives 1, and
        // 0x00030000 gives 0 although bit 16 is set there too.
        return rc == kOk ? putValue(value, size, static_cast<uint32_t>((reg >> 16 & 0x3F) == 1)) : rc;
    }
    case 21: {
        if (size != 1)
            return kInvalidParameter;
        if ((rc = refuseLocalSelected()) != kOk)
            return rc;
        uint8_t level = 0;
        rc = pm.getAutomaticEqualizerLevel(level);
        return rc == kOk ? putValue(value, size, level) : rc;
    }
    case 37: {
        if (size != 4)
            return kInvalidParameter;
        uint32_t reg = 0;
        rc = readRegister32(kHardware37Register, reg);
        if (rc != kOk)
            return rc;
        // Indexed by bits 8 and 9 of the register: 0 gives 1, 1 and 2 give 0, and 3 gives 2. A
        // register of 0x0300 therefore returns 2.
        static constexpr uint32_t kByBits[4] = {1, 0, 0, 2};
        return putValue(value, size, kByBits[reg >> 8 & 3]);
    }
    case 39: {
        if (size != 2 && size != 4)
            return kInvalidParameter;
        // The register is 16 bits wide: its low half of a 32-bit read.
        uint32_t reg = 0;
        rc = readRegister32(kHardware39Register, reg);
        if (rc != kOk)
            return rc;
        // A read of 0x12345678 yields 0x5678; the four-byte form returns it zero-extended as
        // 0x00005678.
        const auto half = static_cast<uint16_t>(reg);
        return size == 2 ? putValue(value, size, half) : putValue(value, size, static_cast<uint32_t>(half));
    }
    case 77:
    case 78: {
        if (!hasPanelLinks || !boolSize)
            return kInvalidParameter;
        if ((rc = refuseLocalSelected()) != kOk)
            return rc;
        const uint8_t module = id == 77 ? 1 : 2;
        // The code test applies to id 78 only. For id 77 the comparison of the module number ends
        // the condition first, which spares the version read.
        if (module == 2 && module2ReportsCode7())
            return kInvalidParameter;
        return putBool(*libConfig, value, pm.isPanelModulePresent(s, module));
    }
    case 80:
    case 81:
    case 82:
    case 83:
    case 84: {
        if (!boolSize)
            return kInvalidParameter;
        bool flag = false;
        // Ids 80 to 84 are the panel flags 0 to 4; ZentSetHardwareValue uses the same offset and
        // must keep matching it.
        rc = pm.getPanelFlag(static_cast<uint8_t>(id - 80), flag);
        return rc == kOk ? putBool(*libConfig, value, flag) : rc;
    }
    case 85:
    case 86: {
        if ((rc = textAllowed(*libConfig, size)) != kOk)
            return rc;
        // The type may have no row in the model table, so the name is tested before it reaches the
        // formatter.
        const char* name = id == 85 ? modelName(deviceType) : modelShortCode(deviceType);
        return name ? putText(*libConfig, text, size, "%s", name) : kUnsupported;
    }
    case 88:
        if (!boolSize)
            return kInvalidParameter;
        return putBool(*libConfig, value, pm.isLocalPanelSelected());
    default:
        return kInvalidParameter;
    }
}

Code CVlox::ZentSetHardwareValue(uint32_t id, const void* value, uint32_t size)
{
    // Only the panel flags 80 to 84 can be written; the other hardware values are read-only here.
    if (!value || size == 0 || id < 80 || id > 84 || checkByteSize(*libConfig, size) != kOk)
        return kInvalidParameter;
    // The value is decoded before the panel manager is called, so input that cannot be read as a
    // boolean changes no flag.
    bool flag = false;
    Code rc = getBool(*libConfig, value, flag);
    if (rc != kOk)
        return rc;
    return panelManager->setPanelFlag(static_cast<uint8_t>(id - 80), flag);
}

// ---- firmware values ----------------------------------------------------------------------

Code CVlox::ZentGetFirmwareValue(uint32_t id, void* value, uint32_t size)
{
    if (!value || size == 0)
        return kInvalidParameter;
    PanelManager& pm = *panelManager;
    const uint8_t s = pm.getSelectedPanel();
    auto* text = static_cast<char*>(value);
    Code rc;
    switch (id) {
    case 20: {
        if (!hasPanelLinks)
            return kInvalidParameter;
        // rc holds the code of whichever check failed; the panel check runs only after the text
        // size was accepted.
        if ((rc = textAllowed(*libConfig, size)) != kOk || (rc = refuseLocalSelected()) != kOk)
            return rc;
        // Chips in the group report the version of a panel module: 0 for code 1, otherwise 1, the
        // same choice as for file type 3. Major 3 and minor 7 print as 3.07.
        if (pm.isLinkChipInGroup(s)) {
            ModuleVersion version{};
            rc = pm.readPanelModuleVersion(s, pm.isLinkChipCode1(s) ? 0 : 1, version);
            return rc == kOk ? putText(*libConfig, text, size, "%u.%02u", version.major, version.minor) : rc;
        }
        // Only chips outside the group get this far; for them a placeholder identification means
        // there is no chip version to report.
        if (pm.hasPlaceholderId(s))
            return kUnsupported;
        LinkChipInfo chip{};
        rc = pm.readLinkChip(s, chip);
        return rc == kOk ? putText(*libConfig, text, size, "%u.%02u", chip.revision, chip.version) : rc;
    }
    case 21:
    case 23: {
        if ((rc = textAllowed(*libConfig, size)) != kOk)
            return rc;
        // BIOS version and date are the first lines of two system files, so no controller access
        // is involved.
        std::string line;
        rc = readFirstLine(systemPath(id == 21 ? kBiosVersionPath : kBiosDatePath), line);
        return rc == kOk ? putText(*libConfig, text, size, "%s", line.c_str()) : rc;
    }
    case 33:
    case 34: {
        // Id 33 is a version text and id 34 a four-byte number, both taken from the same version
        // block of panel module 2.
        if (!hasPanelLinks || (id == 34 && size != 4))
            return kInvalidParameter;
        if (id == 33 && (rc = textAllowed(*libConfig, size)) != kOk)
            return rc;
        if ((rc = refuseLocalSelected()) != kOk)
            return rc;
        ModuleVersion version{};
        // One read delivers both the decoded version and the raw block, which id 34 needs for bit
        // 0 of byte 12.
        uint8_t raw[kModuleVersionBlockSize] = {};
        rc = pm.readPanelModuleVersion(s, 2, version, raw);
        // The code is looked at only after a successful read, since version holds nothing useful
        // otherwise. Code 7 refuses both ids.
        if (rc == kOk && linkChipCodeOf(version.code) == 7)
            return kInvalidParameter;
        // The two ids report a failed read differently: id 34 passes on the original code, while
        // id 33 turns it into kNotConnected.
        if (id == 34)
            return rc == kOk ? putValue(value, size, static_cast<uint32_t>(raw[12] & 1)) : rc;
        if (rc != kOk)
            return kNotConnected;
        return putText(*libConfig, text, size, "%u.%02u", version.major, version.minor);
    }
    case 35:
    case 36: {
        if ((rc = textAllowed(*libConfig, size)) != kOk || (rc = refuseLocalSelected()) != kOk)
            return rc;
        uint8_t v[6] = {};
        // Ids 35 and 36 read the link version at 0 and 16. Bytes 1 to 3 form the text, so 2, 0 and
        // 11 there print as 2.0.11.
        rc = pm.readLinkVersion(id == 35 ? 0 : 16, v);
        return rc == kOk ? putText(*libConfig, text, size, "%u.%u.%u", v[1], v[2], v[3]) : rc;
    }
    case 37: {
        if (checkByteSize(*libConfig, size) != kOk)
            return kInvalidParameter;
        uint8_t reg = 0;
        rc = ZentReadVloxRegister(kClaimRegister, &reg, 1);
        // True when the high nibble is 4, that is for 0x40 to 0x4F. This is the range 64 to 79 in
        // which id 39 returns the low nibble: 0x45 gives true here and 5 there.
        return rc == kOk ? putBool(*libConfig, value, (reg >> 4) == 4) : rc;
    }
    case 38:
        // A fixed 1, with no device access.
        return putValue(value, size, uint32_t{1});
    case 39: {
        if (size != 1)
            return kInvalidParameter;
        uint8_t reg = 0;
        rc = ZentReadVloxRegister(kClaimRegister, &reg, 1);
        if (rc != kOk)
            return rc;
        // Outside this range the low nibble has no meaning for this value, so the request is
        // unsupported instead of returning a number.
        if (reg < 64 || reg > 79)
            return kUnsupported;
        return putValue(value, size, static_cast<uint8_t>(reg & 0x0F));
    }
    case 40: {
        if (size != 1)
            return kInvalidParameter;
        bool found = false;
        // Looks for the controller's entry in the system's interrupt list. The result is one byte
        // of 0 or 1, independent of the configured boolean size.
        rc = scanInterrupts(systemPath(kInterruptsPath), kControllerInterrupt, found);
        return rc == kOk ? putValue(value, size, static_cast<uint8_t>(found ? 1 : 0)) : rc;
    }
    default:
        return kInvalidParameter;
    }
}

// ---- factory values --------------------------------------------------------------------

Code CVlox::readFactoryBlock(uint8_t block, uint8_t out[256])
{
    // Always transfers a full block, so out must have room for 256 bytes whatever part of it the
    // caller needs.
    return ZentReadVloxCommand(kFactoryBlock, 0, block, kControlP2, out, kFactoryBlockSize, kDefaultTimeout, true);
}

Code CVlox::ZentGetFactoryValue(uint32_t id, void* value, uint32_t size)
{
    if (!value || size == 0)
        return kInvalidParameter;
    PanelManager& pm = *panelManager;
    const uint8_t s = pm.getSelectedPanel();
    uint8_t block[kFactoryBlockSize];
    Code rc;
    switch (id) {
    case 15:
    case 16: {
        // Ids 15 and 16 exist only while the local panel is selected, and a remote selection
        // counts as an invalid parameter here.
        if (size != 2 || !pm.isLocalPanelSelected())
            return kInvalidParameter;
        if (pm.isConverter(s))
            return kUnsupported;
        // Block 2 is also the source of ids 195 and 196, but a failed read is reported here as
        // kInvalidParameter, while those ids pass on the original code.
        if (readFactoryBlock(2, block) != kOk)
            return kInvalidParameter;
        return putValue(value, size, id == 15 ? factoryWord(block, 56, 58) : factoryWord(block, 59, 61));
    }
    case 19:
    case 20:
    case 194: {
        if (size != kFactoryBlockSize)
            return kInvalidParameter;
        // Ids 19, 20 and 194 return blocks 0, 1 and 2 raw. The read goes directly into the
        // caller's buffer, which is why the size must be exactly one block.
        return readFactoryBlock(id == 19 ? 0 : id == 20 ? 1 : 2, static_cast<uint8_t*>(value));
    }
    case 21:
    case 22:
    case 23:
    case 24:
    case 195:
    case 196: {
        if (size != 2)
            return kInvalidParameter;
        // The ids come in pairs per block: 21 and 22 use block 0, 23 and 24 block 1, 195 and 196
        // block 2. The first of a pair takes bytes 56 and 58, the second 59 and 61; id 24 thus
        // reads bytes 59 and 61 of block 1.
        const uint8_t n = id >= 195 ? 2 : id >= 23 ? 1 : 0;
        const bool first = id == 21 || id == 23 || id == 195;
        rc = readFactoryBlock(n, block);
        if (rc != kOk)
            return rc;
        return putValue(value, size, first ? factoryWord(block, 56, 58) : factoryWord(block, 59, 61));
    }
    case 1000:
    case 1001: {
        if (checkByteSize(*libConfig, size) != kOk)
            return kInvalidParameter;
        uint8_t mode = 0;
        rc = ZentReadVloxRegister(kFactoryModeRegister, &mode, 1);
        if (rc != kOk)
            return rc;
        // The mode number combines two switches: 1 is the first alone, 2 the second alone, 3 both.
        // Id 1000 reports the first and id 1001 the second.
        const bool set = id == 1000 ? (mode == 1 || mode == 3) : (mode == 2 || mode == 3);
        return putBool(*libConfig, value, set);
    }
    case 1002:
        if (checkByteSize(*libConfig, size) != kOk)
            return kInvalidParameter;
        // ZentGetUpdateMode receives no size, so the buffer size has to be checked before this
        // call.
        return ZentGetUpdateMode(value);
    default:
        break;
    }
    // Factory values of the link (165-174) and converter (175-183) modules
    // of the selected remote panel.
    if (id < 165 || id > 183)
        return kInvalidParameter;
    if (!hasPanelLinks)
        return kInvalidParameter;
    const uint8_t module = id <= 174 ? 1 : 2;
    // The type counts from the start of each range: id 165 is type 0 and id 174 type 9, id 175 is
    // type 0 and id 182 type 7. Id 183 is set to type 9 by hand, so type 8 does not occur for
    // module 2.
    const uint32_t type = id <= 174 ? id - 165 : (id == 183 ? 9 : id - 175);
    // Type 9 alone accepts a range of buffer sizes, from 128 to 2048 bytes.
    if (type == 9 && (size < 128 || size > 2048))
        return kInvalidParameter;
    if ((rc = refuseLocalSelected()) != kOk)
        return rc;
    // The link module skips this version read; only module 2 can be ruled out by its code.
    if (module == 2 && module2ReportsCode7())
        return kInvalidParameter;
    return moduleFactoryValue(type, s, module, value, size);
}

Code CVlox::ZentSetFactoryValue(uint32_t id, const void* value, uint32_t size)
{
    if (!value || size == 0 || id < 1000 || id > 1002 || checkByteSize(*libConfig, size) != kOk)
        return kInvalidParameter;
    bool v = false;
    Code rc = getBool(*libConfig, value, v);
    if (rc != kOk)
        return rc;
    // The update mode is a setting of its own and has its own read and write-back; only ids 1000
    // and 1001 continue below.
    if (id == 1002)
        return ZentSetUpdateMode(v ? 1 : 0);

    // Both switches share one stored mode, so the current setting is read first to keep the other
    // switch. A failed read, or a reply whose first byte is 0, does not end the call: the setting
    // then starts from all zeros.
    uint8_t reply[kSettingReply] = {};
    uint8_t setting[kFactorySettingLength] = {};
    const bool valid = ZentReadVloxCommand(kSettings, kFactorySetting, 0, 0, reply, sizeof reply, kDefaultTimeout,
                                           true) == kOk &&
                       reply[0] != 0;
    // The setting follows a four-byte head in the reply, so kSettingReply must be at least four
    // bytes longer than the setting.
    if (valid)
        std::memcpy(setting, reply + 4, sizeof setting);
    const uint8_t current = setting[0];
    uint8_t mode;
    if (id == 1000) {
        // Changes the first switch and keeps the second. With a current mode of 2, true gives 3
        // and false gives 2; with 0 or 1, true gives 1 and false gives 0.
        if (valid && (current == 2 || current == 3))
            mode = v ? 3 : 2;
        else
            mode = v ? 1 : 0;
    } else {
        // The mirror case for id 1001: with a current mode of 3, false gives 1 and so leaves the
        // first switch on.
        if (valid && (current == 1 || current == 3))
            mode = v ? 3 : 1;
        else
            mode = v ? 2 : 0;
    }
    // The mode is stored in both leading bytes; the rest of the setting goes back as it was read.
    setting[0] = mode;
    setting[1] = mode;
    return ZentWriteVloxCommand(kSettings, kFactorySetting, 0, 0, setting, sizeof setting, kDefaultTimeout, true);
}

// ---- statistics ----------------------------------------------------------------------------

Code CVlox::ZentGetStatisticsValue(uint32_t id, void* value, uint32_t size)
{
    // Any size from four bytes up is accepted, but only the four bytes of a float are written.
    if (!value || size < 4 || id < 26 || id > 38)
        return kInvalidParameter;
    Code rc = refuseLocalSelected();
    if (rc != kOk)
        return rc;
    using V = PanelManager::LinkValue;
    V which;
    uint8_t index = 0;
    // Ids 26 to 37 form three groups of four, with the index counted from the start of each group:
    // id 32 is B with index 2. Id 38 is the single value D and keeps index 0.
    if (id <= 29) {
        which = V::A;
        index = static_cast<uint8_t>(id - 26);
    } else if (id <= 33) {
        which = V::B;
        index = static_cast<uint8_t>(id - 30);
    } else if (id <= 37) {
        which = V::C;
        index = static_cast<uint8_t>(id - 34);
    } else {
        which = V::D;
    }
    float f = 0;
    rc = panelManager->getLinkStatistic(which, index, f);
    // The float is copied as bytes, so the caller's buffer needs no particular alignment and stays
    // unchanged after an error.
    if (rc == kOk)
        std::memcpy(value, &f, sizeof f);
    return rc;
}

// ---- update mode ---------------------------------------------------------------------------

Code CVlox::ZentGetUpdateMode(void* mode)
{
    if (!mode)
        return kInvalidParameter;
    // The state comes from a register, while ZentSetUpdateMode writes a stored setting. The caller
    // must provide room for the configured boolean size, as no size is passed.
    uint32_t reg = 0;
    Code rc = readRegister32(kUpdateModeRegister, reg);
    return rc == kOk ? putBool(*libConfig, mode, (reg & kUpdateModeBit) != 0) : rc;
}

Code CVlox::ZentSetUpdateMode(uint8_t mode)
{
    // Without a valid reply the setting starts from zeros, as for the factory modes, and is still
    // written.
    uint8_t reply[kSettingReply] = {};
    uint8_t setting[kUpdateSettingLength] = {};
    if (ZentReadVloxCommand(kSettings, kUpdateSetting, 0, 0, reply, sizeof reply, kDefaultTimeout, true) == kOk &&
        reply[0] != 0)
        std::memcpy(setting, reply + 4, sizeof setting);
    // Only bit 7 of byte 1 changes, so 0x25 becomes 0xA5 for mode 1. Only the lowest bit of mode
    // counts: 2 has the same effect as 0.
    setting[1] = static_cast<uint8_t>((setting[1] & 0x7F) | (mode & 1) << 7);
    return ZentWriteVloxCommand(kSettings, kUpdateSetting, 0, 0, setting, sizeof setting, kDefaultTimeout, true);
}

// ---- watchdog, CPU reset, serial id --------------------------------------------------------

Code CVlox::ZentGetWatchdogValue(uint32_t id, void* value, uint32_t size)
{
    // The id selects one of two 16-bit words; the limit of 1 keeps the access below inside the
    // four bytes read.
    if (!value || size != 4 || id > 1)
        return kInvalidParameter;
    uint8_t words[4] = {};
    Code rc = ZentReadVloxCommand(kWatchdog, 0, kWatchdogWords, kControlP2, words, sizeof words, kDefaultTimeout,
                                  true);
    if (rc != kOk)
        return rc;
    // Id 0 uses bytes 0 and 1, id 1 bytes 2 and 3. The word is converted from the controller's
    // byte order and widened to the four bytes the caller asked for.
    return putValue(value, size, static_cast<uint32_t>(controllerU16(words + 2 * id)));
}

Code CVlox::ZentSetWatchdogValue(uint32_t id, const void* value, uint32_t size)
{
    if (!value || size != 4 || id > 1)
        return kInvalidParameter;
    uint16_t word = 0;
    // Takes the first two of the caller's four bytes, which are the low half on a little-endian
    // host.
    std::memcpy(&word, value, sizeof word);
    uint8_t words[4] = {};
    // Both words are always written together, so they are read first and the other one goes back
    // unchanged. A failed read ends the call, since writing would overwrite that word with 0.
    Code rc = ZentReadVloxCommand(kWatchdog, 0, kWatchdogWords, kControlP2, words, sizeof words, kDefaultTimeout,
                                  true);
    if (rc != kOk)
        return rc;
    putControllerU16(words + 2 * id, word);
    return ZentWriteVloxCommand(kWatchdog, 0, kWatchdogWords, kControlP2, words, sizeof words, kDefaultTimeout, true);
}

Code CVlox::ZentToggleWatchdog()
{
    uint32_t reg = 0;
    Code rc = readRegister32(kWatchdogRegister, reg);
    if (rc != kOk)
        return rc;
    // The register is written only if the toggle bit reads as set; otherwise the call fails
    // without touching it. The write clears this bit and returns the others as read.
    if (!(reg & kWatchdogToggleBit))
        return kGeneralFailure;
    reg &= ~kWatchdogToggleBit;
    return ZentWriteVloxRegister(kWatchdogRegister, &reg, 4, true);
}

Code CVlox::ZentCPUReset()
{
    // The command itself triggers the reset, so it carries no data.
    return ZentWriteVloxCommand(kWatchdog, 0, kCpuReset, kControlP2, nullptr, 0, kDefaultTimeout, true);
}

Code CVlox::ZentGetUserSerialId(uint32_t* id)
{
    if (!id)
        return kInvalidParameter;
    // The block has eight bytes and the id occupies the last four, in the controller's byte order.
    // The caller's id changes only after a successful read.
    uint8_t data[8] = {};
    Code rc = ZentReadVloxCommand(kUserSerial, 0, 0, kControlP2, data, sizeof data, kDefaultTimeout, true);
    if (rc == kOk)
        *id = controllerU32(data + 4);
    return rc;
}

Code CVlox::ZentSetUserSerialId(uint32_t id)
{
    uint8_t data[8] = {};
    // The block is read first so that its leading four bytes are written back unchanged; if that
    // fails, nothing is written.
    Code rc = ZentReadVloxCommand(kUserSerial, 0, 0, kControlP2, data, sizeof data, kDefaultTimeout, true);
    if (rc != kOk)
        return rc;
    putControllerU32(data + 4, id);
    return ZentWriteVloxCommand(kUserSerial, 0, 0, kControlP2, data, sizeof data, kDefaultTimeout, true);
}

} // namespace zent
