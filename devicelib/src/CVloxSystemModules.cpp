// Values of the system modules (system unit, bus unit, interface and memory
// modules, fan kits, slide-in drives, CPU board, ...): names, hardware flag
// and presence, factory data, firmware version, temperatures, counters and
// fans. A module is addressed by its number (p1 of the commands) and its
// module index (p2).
#include "CVlox.h"

#include "ByteOrder.h"
#include "Ioctl.h"
#include "PanelFormats.h"
#include "SystemCommands.h"
#include "ValueOutput.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace zent {

using namespace syscmd;

namespace {

// Upper bound for a data block read when the device class cannot tell the size itself.
constexpr uint32_t kDefaultModuleBlockSize = 2048;

// The position in the table is the module number, so an entry must not be moved or inserted in the
// middle. The table ends at 13; number 14 is named "Module 14".
constexpr const char* kModuleNames[] = {
    "System Unit",      "Panel (local)", "Bus Unit",         "Display Link", "IF Module 1",
    "IF Module 2",      "Memory Module 1", "Memory Module 2", "Fan Kit (System)", "Slide-in 1",
    "Slide-in 2",       "CPU Board",     "Fan Kit (Bus)",    "Expansion Unit (local)",
};

} // namespace

// ---- helpers ------------------------------------------------------------------------

Code CVlox::systemModuleArgs(uint8_t module, uint8_t index)
{
    // Callers run this before a command is sent, so module and index are within range when they
    // become p1 and p2.
    return module < kSystemModules && index < kModuleIndexes ? kOk : kInvalidParameter;
}

Code CVlox::systemModuleRead(uint8_t command, uint16_t index, uint8_t module, uint8_t moduleIndex, void* out,
                             uint32_t length)
{
    return ZentReadVloxCommand(command, index, module, moduleIndex, out, length, kDefaultTimeout, true);
}

bool CVlox::isSystemModulePresent(uint8_t module)
{
    // Presence is found by a trial read of a factory value at module index 0. Any failure of that
    // read, a timeout included, counts as absent, and the answer says nothing about other module
    // indexes. It costs one command per call.
    uint8_t word[4] = {};
    return systemModuleRead(kModuleFactory, 0x100, module, 0, word, sizeof word) == kOk;
}

Code CVlox::readSystemModuleVersion(uint8_t module, uint8_t index, uint8_t block[kModuleVersionBlockSize])
{
    // The block is filled before the CRC is checked, so on kCrcError it holds data that must not
    // be used. Taking the CRC over the data together with its stored CRC gives 0 when they match,
    // so the two need not be compared separately.
    Code rc = systemModuleRead(kModuleVersion, 0, module, index, block, kModuleVersionBlockSize);
    if (rc != kOk)
        return rc;
    // The block carries its own CRC in bytes 14-15.
    return crc16(block, kModuleVersionBlockSize) == 0 ? kOk : kCrcError;
}

// ---- name and hardware values ----------------------------------------------------------

Code CVlox::ZentGetModuleName(uint8_t module, char* text, uint32_t size)
{
    if (!text || size < libConfig->textEncoding())
        return kInvalidParameter;
    // The device is not asked, so a name is also returned for a module that is absent.
    if (module < std::size(kModuleNames))
        return putText(*libConfig, text, size, "%s", kModuleNames[module]);
    return putText(*libConfig, text, size, "Module %u", module);
}

Code CVlox::ZentGetModuleHardwareValue(uint32_t id, uint8_t module, uint8_t index, void* value, uint32_t size)
{
    if (systemModuleArgs(module, index) != kOk || !value || size == 0 || id > 1 ||
        checkByteSize(*libConfig, size) != kOk)
        return kInvalidParameter;
    const bool present = isSystemModulePresent(module);
    // Id 1 asks for the presence itself, so absence is a result here and not an error. This has to
    // come before the test below, which would turn it into kUnsupported.
    if (id == 1)
        return putBool(*libConfig, value, present);
    if (!present)
        return kUnsupported;
    uint8_t flag[4] = {};
    Code rc = systemModuleRead(kModuleFlag, 0, module, index, flag, sizeof flag);
    // Any nonzero bit in the four bytes counts as true.
    return rc == kOk ? putBool(*libConfig, value, controllerU32(flag) != 0) : rc;
}

Code CVlox::ZentSetModuleHardwareValue(uint32_t id, uint8_t module, uint8_t index, const void* value, uint32_t size)
{
    if (systemModuleArgs(module, index) != kOk || !value || size == 0 || id != 0 ||
        checkByteSize(*libConfig, size) != kOk)
        return kInvalidParameter;
    if (!isSystemModulePresent(module))
        return kUnsupported;
    uint32_t flag = 0;
    // A single byte is widened to 32 bits. Otherwise four bytes are copied from the caller, which
    // relies on checkByteSize having refused shorter buffers. The number is passed on as it is and
    // not reduced to 0 or 1.
    if (size == 1)
        flag = *static_cast<const uint8_t*>(value);
    else
        std::memcpy(&flag, value, sizeof flag);
    uint8_t data[4];
    // The controller has its own byte order, so the flag is converted and not copied from memory.
    putControllerU32(data, flag);
    return ZentWriteVloxCommand(kModuleFlag, 0, module, index, data, sizeof data, kDefaultTimeout, true);
}

// ---- factory values ---------------------------------------------------------------------

Code CVlox::ZentGetModuleFactoryValue(uint32_t type, uint8_t module, uint8_t index, void* value, uint32_t size)
{
    if (systemModuleArgs(module, index) != kOk || !value || size == 0)
        return kInvalidParameter;
    // The size each type needs, before anything is read.
    Code rc = kOk;
    // Numbers need their exact size and texts go through textAllowed. Type 9 has no fixed size;
    // its limit depends on the module and is tested further down.
    switch (type) {
    case 0:
    case 2:
    case 6: if (size != 4) return kInvalidParameter; break;
    case 1:
    case 7: if (size != 2) return kInvalidParameter; break;
    case 3:
    case 4:
    case 5:
    case 8: rc = textAllowed(*libConfig, size); break;
    case 9: break;
    case 10: if (size < 2) return kInvalidParameter; break;
    default: return kInvalidParameter;
    }
    if (rc != kOk)
        return rc;
    if (!isSystemModulePresent(module))
        return kUnsupported;

    // The longest read into this buffer is 41 bytes, for type 5.
    uint8_t data[48] = {};
    auto* text = static_cast<char*>(value);
    switch (type) {
    case 0:
        rc = systemModuleRead(kModuleFactory, 0x100, module, index, data, 4);
        return rc == kOk ? putValue(value, size, controllerU32(data)) : rc;
    case 1:
    case 2:
    case 6:
    case 7: {
        // One record of six bytes holds two values: 32 bits at byte 0 for types 2 and 6, 16 bits
        // at byte 4 for types 1 and 7. Types 1 and 2 read the record at 0x200, types 6 and 7 the
        // one at 0x700.
        const uint16_t at = (type == 1 || type == 2) ? 0x200 : 0x700;
        rc = systemModuleRead(kModuleFactory, at, module, index, data, 6);
        if (rc != kOk)
            return rc;
        if (type == 2 || type == 6)
            return putValue(value, size, controllerU32(data));
        return putValue(value, size, controllerU16(data + 4));
    }
    case 3:
    case 4:
    case 5: {
        // The three tables run in parallel and are indexed by type - 3. Type 4, for example, reads
        // 12 bytes at 0x400 and uses at most 11 characters of them.
        static constexpr uint16_t kIndex[] = {0x300, 0x400, 0x500};
        static constexpr uint32_t kLength[] = {8, 12, 41};
        static constexpr uint32_t kChars[] = {4, 11, 40};
        rc = systemModuleRead(kModuleFactory, kIndex[type - 3], module, index, data, kLength[type - 3]);
        if (rc != kOk)
            return rc;
        // Sized for the longest text, 40 characters, plus the terminator. A larger entry in kChars
        // needs a larger buffer here.
        char chars[41];
        boundedText(data, kChars[type - 3], chars);
        return putText(*libConfig, text, size, "%s", chars);
    }
    case 8: {
        if (!isSystemModulePresent(module))
            return kNotConnected;
        uint8_t header[16] = {};
        // Only the first 16 bytes are needed. Module 1 has its own header read without module
        // arguments, the others deliver the start of their data block.
        rc = module == 1 ? readSystemModuleHeader(header, sizeof header)
                         : readSystemModuleBlock(module, index, header, sizeof header);
        if (rc != kOk)
            return rc;
        if (std::memcmp(header, "HEAD", 4) != 0)
            return kUnsupported;
        // The version is packed into one byte, major in the upper half and minor in the lower:
        // 0x12 gives "1.2".
        return putText(*libConfig, text, size, "%u.%u", header[5] >> 4, header[5] & 0x0F);
    }
    case 9: {
        uint32_t limit = 0;
        rc = getSystemModuleBlockSize(module, &limit);
        // kNotSupported means that the size is not known, and the default limit of 2048 applies.
        // Other errors are passed on, such as kInvalidParameter from the panel PC for a module
        // other than 0.
        if (rc == kNotSupported)
            limit = kDefaultModuleBlockSize;
        else if (rc != kOk)
            return rc;
        // A smaller size is allowed and reads just the beginning of the block; only reading past
        // its end is refused.
        if (size > limit)
            return kInvalidParameter;
        return readSystemModuleBlock(module, index, value, size);
    }
    default: { // 10
        uint32_t blockSize = 0;
        rc = getSystemModuleBlockSize(module, &blockSize);
        if (rc != kOk)
            return rc;
        // Two bytes are written even when the caller's buffer is larger, so the block size is cut
        // to 16 bits. The 1536 bytes of the panel PC fit.
        return putValue(value, 2, static_cast<uint16_t>(blockSize));
    }
    }
}

// ---- firmware values ----------------------------------------------------------------------

Code CVlox::ZentGetModuleFirmwareValue(uint32_t id, uint8_t module, uint8_t index, void* value, uint32_t size)
{
    if (systemModuleArgs(module, index) != kOk || !value || size == 0)
        return kInvalidParameter;
    Code rc = kOk;
    switch (id) {
    case 0:
    case 1001: rc = textAllowed(*libConfig, size); break;
    case 1000:
    case 1002: if (size != 4) return kInvalidParameter; break;
    case 1003: if (checkByteSize(*libConfig, size) != kOk) return kInvalidParameter; break;
    default: return kInvalidParameter;
    }
    if (rc != kOk)
        return rc;
    // For an absent module id 1001 answers kUnsupported and the other ids kNotConnected; callers
    // can see this difference.
    if (!isSystemModulePresent(module))
        return id == 1001 ? kUnsupported : kNotConnected;

    auto* text = static_cast<char*>(value);
    // The two flags are answered before the version block is read, so they stay available when
    // that block cannot be read or has a wrong CRC.
    if (id == 1002) {
        uint32_t flag = 0;
        rc = getSystemModuleFlagA(module, &flag);
        return rc == kOk ? putValue(value, size, flag) : rc;
    }
    if (id == 1003) {
        bool flag = false;
        rc = getSystemModuleFlagB(module, &flag);
        return rc == kOk ? putBool(*libConfig, value, flag) : rc;
    }
    uint8_t block[kModuleVersionBlockSize] = {};
    rc = readSystemModuleVersion(module, index, block);
    if (rc != kOk)
        return rc;
    const ModuleVersion version = moduleVersionOf(block);
    switch (id) {
    // The minor number is padded to two digits, so major 1 and minor 5 give "1.05" and cannot be
    // mistaken for 1.50.
    case 0: return putText(*libConfig, text, size, "%u.%02u", version.major, version.minor);
    case 1000: return putValue(value, size, moduleWriteCounter(block));
    // Reached only by id 1001, since 1002 and 1003 have returned above and unknown ids were
    // refused at the start.
    default: return putText(*libConfig, text, size, "%s", version.code);
    }
}

// ---- temperatures ---------------------------------------------------------------------------

Code CVlox::ZentGetModuleTemperatureValue(uint32_t id, uint8_t module, uint8_t index, void* value, uint32_t size)
{
    if (systemModuleArgs(module, index) != kOk || !value || size == 0)
        return kInvalidParameter;
    switch (id) {
    case 0: if (size != 4) return kInvalidParameter; break;
    case 1: if (checkByteSize(*libConfig, size) != kOk) return kInvalidParameter; break;
    case 1000: if (size != 2 * kTemperatureRecord) return kInvalidParameter; break;
    case 1001: if (size != 2) return kInvalidParameter; break;
    default: return kInvalidParameter;
    }
    if (!isSystemModulePresent(module))
        return kUnsupported;
    // The records are fetched piece by piece through the callback, which adds module and index to
    // each read. The buffer size was fixed at two records above, and the status word is not read
    // for this id.
    if (id == 1000)
        return readTemperatureRecords(value, [&](uint16_t at, uint8_t* record, uint32_t length) {
            return systemModuleRead(kModuleRecords, at, module, index, record, length);
        });
    uint8_t status[4] = {};
    Code rc = systemModuleRead(kModuleTemperature, 0, module, index, status, sizeof status);
    if (rc != kOk)
        return rc;
    // All three ids are taken from the same four status bytes: a converted temperature, the
    // warning bit of byte 0, or the first two bytes unchanged in the order the device sent them.
    switch (id) {
    case 0: return putValue(value, size, celsiusOf(status));
    case 1: return putBool(*libConfig, value, (status[0] & kTemperatureWarning) != 0);
    default: std::memcpy(value, status, 2); return kOk;
    }
}

// ---- counters and fans ------------------------------------------------------------------------

Code CVlox::readSystemModuleCounters(uint16_t at, uint8_t module, uint8_t index, uint32_t& a, uint32_t& b)
{
    uint8_t data[8] = {};
    Code rc = systemModuleRead(kModuleRecords, at, module, index, data, sizeof data);
    // The outputs are set only after a successful read. The record holds a first and b behind it,
    // four bytes each.
    if (rc == kOk) {
        a = controllerU32(data);
        b = controllerU32(data + 4);
    }
    return rc;
}

Code CVlox::ZentGetModuleStatisticsValue(uint32_t id, uint8_t module, uint8_t index, void* value, uint32_t size)
{
    if (systemModuleArgs(module, index) != kOk || !value || size != 4 || id > 1)
        return kInvalidParameter;
    if (!isSystemModulePresent(module))
        return kUnsupported;
    uint32_t a = 0, b = 0;
    Code rc = readSystemModuleCounters(0x100, module, index, a, b);
    if (rc != kOk)
        return rc;
    // Id 0 returns b as an integer, id 1 returns a in quarter steps as a float, so a raw count of
    // 10 becomes 2.5. Both are four bytes long, which is why one size check serves both.
    return id == 0 ? putValue(value, size, b) : putValue(value, size, static_cast<float>(a) * 0.25f);
}

// Common part of the two Ex calls: at selects the record, 0x100 for statistics and 0x200 for fans.
// Both values come from one read and so belong together, which two separate calls by id cannot
// promise.
Code CVlox::systemModuleCountersEx(uint16_t at, uint8_t module, uint8_t index, int32_t* value, float* scaled)
{
    if (systemModuleArgs(module, index) != kOk || !value || !scaled)
        return kInvalidParameter;
    if (!isSystemModulePresent(module))
        return kUnsupported;
    uint32_t a = 0, b = 0;
    Code rc = readSystemModuleCounters(at, module, index, a, b);
    if (rc == kOk) {
        *value = static_cast<int32_t>(b);
        *scaled = static_cast<float>(a) * 0.25f;
    }
    return rc;
}

Code CVlox::ZentGetModuleStatisticsValueEx(uint8_t module, uint8_t index, int32_t* value, float* scaled)
{
    return systemModuleCountersEx(0x100, module, index, value, scaled);
}

Code CVlox::ZentGetModuleFanValue(uint32_t id, uint8_t module, uint8_t index, void* value, uint32_t size)
{
    if (systemModuleArgs(module, index) != kOk || !value || size == 0)
        return kInvalidParameter;
    switch (id) {
    case 0:
    case 1001: if (size != 2) return kInvalidParameter; break;
    case 1: if (checkByteSize(*libConfig, size) != kOk) return kInvalidParameter; break;
    // Id 2 accepts two sizes; the size chosen decides at the end whether the counter is clamped.
    case 2: if (size != 2 && size != 4) return kInvalidParameter; break;
    case 3: if (size != 4) return kInvalidParameter; break;
    case 1000: if (size != 16) return kInvalidParameter; break;
    default: return kInvalidParameter;
    }
    if (!isSystemModulePresent(module))
        return kUnsupported;
    Code rc;
    // These three ids share one read of four bytes. Id 0 takes bytes 2 and 3 as a number, id 1 is
    // true when one of the two lowest bits of byte 0 is set, and id 1001 copies the first two
    // bytes unconverted.
    if (id == 0 || id == 1 || id == 1001) {
        uint8_t fan[4] = {};
        rc = systemModuleRead(kModuleFan, 0, module, index, fan, sizeof fan);
        if (rc != kOk)
            return rc;
        if (id == 0)
            return putValue(value, size, controllerU16(fan + 2));
        if (id == 1)
            return putBool(*libConfig, value, (fan[0] & 0x03) != 0);
        std::memcpy(value, fan, 2);
        return kOk;
    }
    // The record goes straight into the caller's buffer in the byte order of the device. This
    // needs the check above that the size is exactly 16.
    if (id == 1000)
        return systemModuleRead(kModuleRecords, 0x200, module, index, value, 16);
    uint32_t a = 0, b = 0;
    rc = readSystemModuleCounters(0x200, module, index, a, b);
    if (rc != kOk)
        return rc;
    if (id == 3)
        return putValue(value, size, static_cast<float>(a) * 0.25f);
    // A counter too large for 16 bits stops at the maximum: 70000 is returned as 65535, where a
    // plain cast would give 4464.
    if (size == 2)
        return putValue(value, size, static_cast<uint16_t>(std::min<uint32_t>(b, 0xFFFF)));
    return putValue(value, size, b);
}

Code CVlox::ZentGetModuleFanValueEx(uint8_t module, uint8_t index, int32_t* value, float* scaled)
{
    return systemModuleCountersEx(0x200, module, index, value, scaled);
}

} // namespace zent
