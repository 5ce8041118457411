// Values of the panels and of the modules behind them: names, presence,
// factory and firmware values, temperatures and counters.
#include "CVlox.h"

#include "ByteOrder.h"
#include "PanelCommands.h"
#include "PanelFormats.h"
#include "PanelManager.h"
#include "ValueOutput.h"

#include <algorithm>
#include <cstring>

namespace zent {

using namespace panelcmd;

namespace {

constexpr uint8_t kModules = kPanelModules;
constexpr uint8_t kChannels = 4;

} // namespace

// Common entry test of the module operations. The ranges come first so that the panel manager is
// asked about valid panel numbers only, and the link is checked last, once the panel is known not
// to be local. The order also decides which error wins: a bad channel on a local panel gives
// kInvalidParameter, not kUnsupported.
Code CVlox::panelModuleChecks(uint8_t panel, uint8_t module, uint8_t channel)
{
    if (panel >= PanelManager::kPanels || module >= kModules || channel >= kChannels)
        return kInvalidParameter;
    if (panelManager->isLocalPanel(panel))
        return kUnsupported;
    return panelManager->checkPanelLink(panel, true);
}

// Form for operations with an untyped output buffer. It rejects a missing or empty buffer before
// anything is asked of the panel; the exact size is left to the caller, since it depends on the
// requested value.
Code CVlox::panelModuleChecks(const void* value, uint32_t size, uint8_t panel, uint8_t module, uint8_t channel)
{
    if (!value || size == 0)
        return kInvalidParameter;
    return panelModuleChecks(panel, module, channel);
}

Code CVlox::ZentGetPanelModuleName(uint8_t panel, uint8_t module, char* text, uint32_t size)
{
    // The name is built from the numbers alone. panelModuleChecks is not called, so a local,
    // absent or out-of-range panel gets a name too, and module 7 of panel 2 becomes "Panel 2
    // module 7".
    if (!text || size < libConfig->textEncoding())
        return kInvalidParameter;
    switch (module) {
    case 0: return putText(*libConfig, text, size, "Panel %u", panel);
    case 1: return putText(*libConfig, text, size, "Panel Link %u", panel);
    case 2: return putText(*libConfig, text, size, "VNX Converter %u", panel);
    case 3: return putText(*libConfig, text, size, "Expansion Unit %u", panel);
    case 4: return putText(*libConfig, text, size, "HDBaseT %d", panel);
    default: return putText(*libConfig, text, size, "Panel %d module %d", panel, module);
    }
}

Code CVlox::ZentGetPanelModuleHardwareValue(uint32_t id, uint8_t panel, uint8_t module, uint8_t channel, void* value,
                                            uint32_t size)
{
    Code rc = panelModuleChecks(value, size, panel, module, channel);
    if (rc != kOk)
        return rc;
    // The one value offered here is id 1, presence. The channel has to be in range but does not
    // affect the answer, as both probes use channel 0.
    if (id != 1 || checkByteSize(*libConfig, size) != kOk)
        return kInvalidParameter;
    uint8_t word[4];
    // Presence is found by trying to read: first factory value 0, then firmware value 1001.
    // Whatever makes a probe fail counts as absence, so a transfer error is not told apart from a
    // missing module.
    bool present = ZentGetPanelModuleFactoryValue(0, panel, module, 0, word, sizeof word) == kOk;
    // The second probe fetches text into a plain char buffer and is therefore limited to a text
    // encoding of 1.
    if (!present && libConfig->textEncoding() == 1) {
        char code[10];
        present = ZentGetPanelModuleFirmwareValue(1001, panel, module, 0, code, sizeof code) == kOk;
    }
    return putBool(*libConfig, value, present);
}

// ---- factory values ------------------------------------------------------------------

Code CVlox::ZentGetPanelModuleFactoryValue(uint32_t type, uint8_t panel, uint8_t module, uint8_t channel,
                                           void* value, uint32_t size)
{
    Code rc = panelModuleChecks(value, size, panel, module, channel);
    if (rc != kOk)
        return rc;
    // A present module answers from its own factory data; otherwise the panel's data block is
    // used, which covers module 0 and channel 0 alone.
    if (panelManager->isPanelModulePresent(panel, module))
        return moduleFactoryValue(type, panel, module, value, size);
    return panelFactoryValue(type, panel, module, channel, value, size);
}

Code CVlox::moduleFactoryValue(uint32_t type, uint8_t panel, uint8_t module, void* value, uint32_t size)
{
    PanelManager& pm = *panelManager;
    uint8_t data[48] = {};
    // Fills data from the given index. The numeric types and the short texts share this buffer and
    // differ in index, offset and length.
    auto factory = [&](uint16_t index) { return pm.readPanelModuleFactoryData(panel, module, index, data); };
    Code rc;
    switch (type) {
    case 0:
    case 2:
    case 6:
        if (size != 4)
            return kInvalidParameter;
        // Types 0, 2 and 6 take the first four bytes of their data. Types 1 and 7 take the two
        // bytes that follow in the data of types 2 and 6, at indexes 0x200 and 0x700.
        rc = factory(type == 0 ? 0x100 : type == 2 ? 0x200 : 0x700);
        return rc == kOk ? putValue(value, size, controllerU32(data)) : rc;
    case 1:
    case 7:
        if (size != 2)
            return kInvalidParameter;
        rc = factory(type == 1 ? 0x200 : 0x700);
        return rc == kOk ? putValue(value, size, controllerU16(data + 4)) : rc;
    case 3:
    case 4:
    case 5: {
        // Both tables are indexed by type - 3: type 4 reads index 0x400 and uses at most 11
        // characters. The text buffer holds the longest entry, 40, plus a terminator, so a longer
        // entry needs a larger buffer.
        static constexpr uint16_t kIndex[] = {0x300, 0x400, 0x500};
        static constexpr uint32_t kChars[] = {4, 11, 40};
        rc = textAllowed(*libConfig, size);
        if (rc == kOk)
            rc = factory(kIndex[type - 3]);
        if (rc != kOk)
            return rc;
        char text[41];
        boundedText(data, kChars[type - 3], text);
        return putText(*libConfig, static_cast<char*>(value), size, "%s", text);
    }
    case 8: {
        rc = textAllowed(*libConfig, size);
        if (rc != kOk)
            return rc;
        uint8_t first[16] = {};
        // Modules 0 and 2 carry this version in their header block, the others in their data
        // block; in both it is byte 5.
        rc = (module == 0 || module == 2) ? pm.readModuleHeaderBlock(panel, module, first, sizeof first)
                                          : pm.readModuleDataBlock(panel, module, first, sizeof first);
        if (rc != kOk)
            return rc;
        // One byte holds both parts, the high four bits first: 0x21 gives "2.1".
        return putText(*libConfig, static_cast<char*>(value), size, "%u.%u", first[5] >> 4, first[5] & 0x0F);
    }
    case 9: {
        uint32_t limit = 2048;
        // Module 4 is not asked for its block size and keeps the limit of 2048. A size below the
        // limit is accepted and reads just that many bytes.
        if (module != 4 && (rc = pm.moduleBlockSize(panel, module, limit)) != kOk)
            return rc;
        if (size > limit)
            return kInvalidParameter;
        return pm.readModuleDataBlock(panel, module, value, size);
    }
    case 10: {
        if (size < 2)
            return kInvalidParameter;
        uint32_t blockSize = 0;
        rc = pm.moduleBlockSize(panel, module, blockSize);
        if (rc != kOk)
            return rc;
        // Two bytes are written even into a larger buffer, so the block size is narrowed to 16
        // bits.
        return putValue(value, 2, static_cast<uint16_t>(blockSize));
    }
    default:
        return kInvalidParameter;
    }
}

// Serves the same type numbers from the panel's data block. The type is switched on twice: first
// to reject a wrong type or size without reading the panel, then to pick the value out of the
// block. A new type has to be added to both.
Code CVlox::panelFactoryValue(uint32_t type, uint8_t panel, uint8_t module, uint8_t channel, void* value,
                              uint32_t size)
{
    if (module != 0 || channel != 0)
        return kUnsupported;
    // The size each type needs, before the block is read.
    switch (type) {
    case 0:
    case 2: if (size != 4) return kInvalidParameter; break;
    case 1: if (size != 2) return kInvalidParameter; break;
    case 3:
    case 4:
    case 5: {
        Code rc = textAllowed(*libConfig, size);
        if (rc != kOk)
            return rc;
        break;
    }
    case 9: if (size != kPanelDataBlockSize) return kInvalidParameter; break;
    case 10: if (size < 2) return kInvalidParameter; break;
    default: return kInvalidParameter;
    }
    uint8_t block[kPanelDataBlockSize];
    Code rc = panelManager->readPanelDataBlock(panel, block);
    if (rc != kOk)
        return rc;
    switch (type) {
    case 0: return putValue(value, size, controllerU32(block + 138));
    case 1: return putValue(value, size, controllerU16(block + 142));
    case 2: return putValue(value, size, controllerU32(block + 144));
    case 9: std::memcpy(value, block, kPanelDataBlockSize); return kOk;
    case 10: return putValue(value, 2, static_cast<uint16_t>(kPanelDataBlockSize));
    // The first switch has let through nothing but types 3 to 5 here, so type - 3 gives a table
    // index from 0 to 2.
    default: {
        const TextField& field = kPanelDataTexts[type - 3];
        char text[92];
        boundedText(block + field.offset, field.capacity, text);
        return putText(*libConfig, static_cast<char*>(value), size, "%s", text);
    }
    }
}

// ---- firmware values -----------------------------------------------------------------

Code CVlox::ZentGetPanelModuleFirmwareValue(uint32_t id, uint8_t panel, uint8_t module, uint8_t channel,
                                            void* value, uint32_t size)
{
    Code rc = panelModuleChecks(value, size, panel, module, channel);
    if (rc != kOk)
        return rc;
    if (module != 1 && module != 2 && module != 4)
        return kUnsupported;
    PanelManager& pm = *panelManager;
    auto* text = static_cast<char*>(value);
    ModuleVersion version{};
    uint8_t raw[kModuleVersionBlockSize] = {};
    // Module 2 has no substitute source, so a failed version read ends here as kUnsupported. For
    // modules 1 and 4 a placeholder id rules the panel out before any version is read.
    if (module == 2) {
        if (pm.readPanelModuleVersion(panel, 2, version, raw) != kOk)
            return kUnsupported;
    } else {
        if (pm.hasPlaceholderId(panel))
            return kUnsupported;
        if (pm.readPanelModuleVersion(panel, module, version, raw) != kOk) {
            // Only module 1 on channel 0 can fall back to the link chip, and the chip supplies
            // just the version and the code, ids 0 and 1001.
            if (module != 1 || channel != 0)
                return kUnsupported;
            // No module answers: the link chip stands for the link.
            if (id != 0 && id != 1001)
                return kInvalidParameter;
            LinkChipInfo chip{};
            rc = pm.readLinkChip(panel, chip);
            if (rc != kOk)
                return rc;
            // The second part is padded to two digits: revision 1 with version 7 gives "1.07".
            if (id == 0)
                return putText(*libConfig, text, size, "%u.%02u", chip.revision, chip.version);
            return putText(*libConfig, text, size, "%s", chip.code);
        }
    }
    switch (id) {
    case 0:
        return putText(*libConfig, text, size, "%u.%02u", version.major, version.minor);
    case 1000:
        if (module == 4)
            return kUnsupported;
        return putValue(value, size, moduleWriteCounter(raw));
    case 1001:
        return putText(*libConfig, text, size, "%s", version.code);
    case 1002:
        if (module == 4)
            return kUnsupported;
        // Ids 1002 and 1003 share byte 12: bit 0 is returned as a 32-bit number, bit 1 as a bool.
        // A byte of 0x02 gives 0 for the first and true for the second.
        return putValue(value, size, static_cast<uint32_t>(raw[12] & 1));
    case 1003:
        rc = checkByteSize(*libConfig, size);
        return rc == kOk ? putBool(*libConfig, value, raw[12] >> 1 & 1) : rc;
    default:
        return kInvalidParameter;
    }
}

// ---- temperatures ----------------------------------------------------------------------

Code CVlox::ZentGetPanelModuleTemperatureValue(uint32_t id, uint8_t panel, uint8_t module, uint8_t channel,
                                               void* value, uint32_t size)
{
    Code rc = panelModuleChecks(value, size, panel, module, channel);
    if (rc != kOk)
        return rc;
    PanelManager& pm = *panelManager;
    // A panel whose link chip has code 4 is handled through the panel's own values even if the
    // module is present.
    const bool ofModule = pm.isPanelModulePresent(panel, module) && !pm.isLinkChipCode4(panel);
    if (ofModule) {
        uint8_t status[4] = {};
        switch (id) {
        case 0:
            if (size != 4)
                return kInvalidParameter;
            rc = pm.readModuleCommand(panel, kModuleStatus, 0, module, channel, status, sizeof status);
            if (rc != kOk)
                return rc;
            return putValue(value, size, celsiusOf(status));
        case 1:
            if ((rc = checkByteSize(*libConfig, size)) != kOk)
                return rc;
            rc = pm.readModuleCommand(panel, kModuleStatus, 0, module, channel, status, sizeof status);
            return rc == kOk ? putBool(*libConfig, value, (status[0] & kTemperatureWarning) != 0) : rc;
        case 1000:
            if (size != 2 * kTemperatureRecord)
                return kInvalidParameter;
            // The lambda binds panel, module and channel, so the record reader has to supply just
            // the index and the buffer.
            return readTemperatureRecords(value, [&](uint16_t index, uint8_t* record, uint32_t length) {
                return pm.readModuleCommand(panel, kModuleRecords, index, module, channel, record, length);
            });
        case 1001:
            if (size != 2)
                return kInvalidParameter;
            rc = pm.readModuleCommand(panel, kModuleStatus, 0, module, channel, status, sizeof status);
            // Hands out the first two status bytes undecoded, the same bytes that ids 0 and 1 draw
            // on.
            if (rc == kOk)
                std::memcpy(value, status, 2);
            return rc;
        default:
            return kInvalidParameter;
        }
    }
    if (module != 0 || channel != 0)
        return kUnsupported;
    // Id and size are checked before the converter test, so an unknown id gives kInvalidParameter
    // on a converter as well.
    switch (id) {
    case 0: if (size != 4) return kInvalidParameter; break;
    case 1: if ((rc = checkByteSize(*libConfig, size)) != kOk) return rc; break;
    case 1001: if (size != 2) return kInvalidParameter; break;
    default: return kInvalidParameter;
    }
    if (pm.isConverter(panel))
        return kUnsupported;
    uint32_t v = 0;
    rc = pm.readPanelValues(panel, v);
    if (rc != kOk)
        return rc;
    // One word carries both values: the low byte is the temperature in whole degrees, bit 8 the
    // warning. 0x12D gives 45.0 with the warning set.
    const bool warning = v >> 8 & 1;
    switch (id) {
    case 0: return putValue(value, size, static_cast<float>(v & 0xFF));
    case 1: return putBool(*libConfig, value, warning);
    // There is no module status to copy here, so id 1001 gets one of two fixed words chosen by the
    // warning bit.
    default: return putValue(value, size, static_cast<uint16_t>(warning ? 0x00C1 : 0x0001));
    }
}

// ---- counters ----------------------------------------------------------------------------

Code CVlox::panelCounters(uint8_t panel, bool& fromModule, uint32_t& a, uint32_t& b)
{
    PanelManager& pm = *panelManager;
    if (pm.isConverter(panel) || pm.hasPlaceholderId(panel))
        return kUnsupported;
    // The counters of module 0, channel 1 are preferred. A failure here is not reported but leads
    // to the panel's own 16-bit counters. The caller needs fromModule to scale a: it counts in
    // quarters from the module and in whole units from the panel.
    fromModule = pm.readModuleCounters(panel, 0, 1, a, b) == kOk;
    if (fromModule)
        return kOk;
    uint16_t a16 = 0, b16 = 0;
    Code rc = pm.readPanelCounters(panel, a16, b16);
    // Assigned even when the read failed, so the caller has to look at the result before using
    // them.
    a = a16;
    b = b16;
    return rc;
}

Code CVlox::ZentGetPanelModuleStatisticsValue(uint32_t id, uint8_t panel, uint8_t module, uint8_t channel,
                                              void* value, uint32_t size)
{
    Code rc = panelModuleChecks(value, size, panel, module, channel);
    if (rc != kOk)
        return rc;
    PanelManager& pm = *panelManager;
    uint32_t a = 0, b = 0;
    if (pm.isPanelModulePresent(panel, module) && !pm.isLinkChipCode4(panel)) {
        if ((id != 0 && id != 1) || size != 4)
            return kInvalidParameter;
        rc = pm.readModuleCounters(panel, module, channel, a, b);
        if (rc != kOk)
            return rc;
        // Id 0 is the plain count b; id 1 is a in quarters, so 10 becomes 2.5.
        return id == 0 ? putValue(value, size, b) : putValue(value, size, static_cast<float>(a) * 0.25f);
    }
    if (module != 0 || channel != 1)
        return kUnsupported;
    // Without a module, id 0 may also be asked for in two bytes; id 1 is a float and needs four.
    if (!(id == 0 && (size == 2 || size == 4)) && !(id == 1 && size == 4))
        return kInvalidParameter;
    bool fromModule = false;
    rc = panelCounters(panel, fromModule, a, b);
    if (rc != kOk)
        return rc;
    // The division is done on integers before the conversion: 10 from the module gives 2.0, while
    // 10 from the panel counters stays 10.0.
    if (id == 1)
        return putValue(value, size, static_cast<float>(fromModule ? a / 4 : a));
    // A count too large for two bytes stops at the maximum: 70000 gives 65535, where a plain cast
    // would wrap to 4464.
    if (size == 2)
        return putValue(value, size, static_cast<uint16_t>(std::min<uint32_t>(b, 0xFFFF)));
    return putValue(value, size, b);
}

// Returns both counters in one call, b as the integer and a as the scaled float. The outputs are
// typed, so no size is checked, and both stay untouched unless the read succeeds.
Code CVlox::ZentGetPanelModuleStatisticsValueEx(uint8_t panel, uint8_t module, uint8_t channel, int32_t* value,
                                                float* scaled)
{
    if (!value || !scaled)
        return kInvalidParameter;
    Code rc = panelModuleChecks(panel, module, channel);
    if (rc != kOk)
        return rc;
    PanelManager& pm = *panelManager;
    uint32_t a = 0, b = 0;
    // Starts as true because the module branch does not set it; panelCounters overwrites it when
    // the values may come from the panel instead.
    bool fromModule = true;
    if (pm.isPanelModulePresent(panel, module)) {
        rc = pm.readModuleCounters(panel, module, channel, a, b);
    } else {
        if (module != 0 || channel != 1)
            return kUnsupported;
        rc = panelCounters(panel, fromModule, a, b);
    }
    if (rc != kOk)
        return rc;
    *value = static_cast<int32_t>(b);
    *scaled = fromModule ? static_cast<float>(a) * 0.25f : static_cast<float>(a);
    return kOk;
}

} // namespace zent
