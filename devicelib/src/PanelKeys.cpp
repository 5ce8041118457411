// Keys, key layers and LEDs of the selected panel, and the key-configuration
// values.
#include "PanelManager.h"

#include "ByteOrder.h"
#include "CVlox.h"
#include "Ioctl.h"
#include "PanelCommands.h"

#include <cstring>

namespace zent {

using namespace panelcmd;

namespace {

constexpr uint8_t kControlP2 = 1;
constexpr uint8_t kPanelP2 = 3;
constexpr uint32_t kLedData = 16;     // every LED command carries 16 data bytes
constexpr uint32_t kLedBytes = 32;    // 128 LEDs, four to a byte
constexpr uint32_t kMatrixBytes = 16; // 128 keys, one bit each
constexpr uint8_t kLayers = 4;
// LED 64 opens the second half: one command's 16 data bytes at four LEDs each cover LEDs 0 to 63.
constexpr uint8_t kFirstHighLed = 0x40;
// Offsets of the three texts in the version block, indexed by value id 0 to 2. Text 0 starts right
// behind the eight-byte "Version:" marker.
constexpr uint32_t kVersionTexts[3] = {8, 19, 39};

} // namespace

// Bit 16 of the register is the answer. A failed read also yields false, so callers that test this
// first report kUnsupported and not the read's own error.
bool PanelManager::hasKeyLayers()
{
    uint32_t reg = 0;
    return owner.ZentReadVloxRegister(kKeyLayerRegister, &reg, 4) == kOk && (reg >> 16 & 1);
}

// A layer above 3 is refused before anything is read. Layer 0 passes without a register access
// because the || stops there, while layers 1 to 3 cost one register read per call.
Code PanelManager::layerAllowed(uint8_t layer)
{
    if (layer >= kLayers)
        return kInvalidParameter;
    return layer == 0 || hasKeyLayers() ? kOk : kUnsupported;
}

Code PanelManager::getKeyCount(void* count)
{
    if (!count)
        return kInvalidParameter;
    Code rc = checkSelectedPanelLink(true);
    uint8_t n = 0;
    if (rc == kOk)
        rc = owner.ZentReadVloxPanelRegister(selectedPanel, kKeyCountRegister, &n, 1, true);
    return rc == kOk ? putByte(*libConfig, count, n) : rc;
}

Code PanelManager::getLedCount(void* count)
{
    if (!count)
        return kInvalidParameter;
    Code rc = checkSelectedPanelLink(true);
    uint8_t n = 0;
    if (rc == kOk)
        rc = owner.ZentReadVloxPanelRegister(selectedPanel, kLedCountRegister, &n, 1, true);
    return rc == kOk ? putByte(*libConfig, count, n) : rc;
}

Code PanelManager::getKeyMatrix(void* matrix, uint32_t size)
{
    if (!matrix || size == 0 || size > kMatrixBytes)
        return kInvalidParameter;
    Code rc = checkSelectedPanelLink(true);
    if (rc != kOk)
        return rc;
    // The four words are gathered here first, so a read that fails halfway leaves the caller's
    // buffer untouched.
    uint8_t keys[kMatrixBytes];
    for (uint32_t r = 0; r < 4; ++r) {
        uint32_t word = 0;
        rc = owner.ZentReadVloxPanelRegister(selectedPanel, kKeyMatrixRegister + 4 * r, &word, 4, true);
        if (rc != kOk)
            return rc;
        // A register word of 0xFFFFFFFE becomes 0x00000001, which shows key 0 as the only pressed
        // key of that word.
        word = ~word; // keys are active low
        std::memcpy(keys + 4 * r, &word, 4); // little-endian, as the register
    }
    // A smaller size cuts off the high keys: 2 bytes deliver keys 0 to 15, although all four
    // registers were read.
    std::memcpy(matrix, keys, size);
    return kOk;
}

Code PanelManager::getKey(uint8_t key, void* state)
{
    if (!state || key >= 128)
        return kInvalidParameter;
    uint8_t keys[kMatrixBytes];
    Code rc = getKeyMatrix(keys, sizeof keys);
    if (rc != kOk)
        return rc;
    // Key 37 is bit 5 of byte 4, since 37 / 8 is 4 and 37 % 8 is 5. A set bit means pressed
    // because getKeyMatrix has already inverted the levels.
    return putBool(*libConfig, state, keys[key / 8] >> (key % 8) & 1);
}

Code PanelManager::getKeySwitches(void* switches, uint32_t size)
{
    if (!switches || size == 0 || size > 3)
        return kInvalidParameter;
    if (!hasKeyLayers())
        return kUnsupported;
    Code rc = checkSelectedPanelLink(true);
    if (rc != kOk)
        return rc;
    auto* out = static_cast<uint8_t*>(switches);
    // Just one byte of switches is read, so with a size of 2 or 3 the other bytes stay 0. Clearing
    // before the read also means that a failed read leaves zeros behind, not the old contents.
    std::memset(out, 0, size);
    uint8_t b = 0;
    rc = owner.ZentReadVloxPanelRegister(selectedPanel, kKeySwitchRegister, &b, 1, true);
    // Inverted like the key matrix: 0xFE read gives 0x01.
    if (rc == kOk)
        out[0] = static_cast<uint8_t>(~b);
    return rc;
}

Code PanelManager::getKeyLayer(void* layer)
{
    if (!layer)
        return kInvalidParameter;
    uint32_t reg = 0;
    Code rc = owner.ZentReadVloxRegister(kKeyLayerRegister, &reg, 4);
    return rc == kOk ? putByte(*libConfig, layer, reg & 0x07) : rc;
}

Code PanelManager::setKeyLayer(uint8_t layer)
{
    Code rc = layerAllowed(layer);
    if (rc != kOk)
        return rc;
    uint8_t data[4] = {layer, 0, 0, 0};
    return owner.ZentWriteVloxCommand(kKeyLayer, 0, 0, kControlP2, data, sizeof data, kDefaultTimeout, true);
}

Code PanelManager::getKeyLayerMode(void* mode)
{
    if (!mode)
        return kInvalidParameter;
    uint32_t reg = 0;
    Code rc = owner.ZentReadVloxPanelRegister(selectedPanel, kLayerModeRegister, &reg, 4, true);
    // The mode sits in bits 4 and 5, so a register value of 0x20 gives mode 2.
    return rc == kOk ? putByte(*libConfig, mode, reg >> 4 & 0x03) : rc;
}

// The controller keeps one disable bit per panel in a shared word, so the word is read first and
// written back with just the selected panel's bit changed. A word built from nothing would alter
// the keys of the other panels too. With panel 3 selected the bit is 0x0008, and disabling turns
// 0x0021 into 0x0029.
Code PanelManager::enableKeys(bool enable)
{
    uint8_t data[4] = {};
    Code rc = owner.ZentReadVloxCommand(kPanelControl, 0, kKeyDisableWord, kControlP2, data, sizeof data,
                                        kDefaultTimeout, true);
    if (rc != kOk)
        return rc;
    uint16_t word = controllerU16(data);
    const auto bit = static_cast<uint16_t>(1u << selectedPanel);
    word = static_cast<uint16_t>(enable ? word & ~bit : word | bit);
    putControllerU16(data, word);
    return owner.ZentWriteVloxCommand(kPanelControl, 0, kKeyDisableWord, kControlP2, data, sizeof data,
                                      kDefaultTimeout, true);
}

Code PanelManager::areKeysEnabled(void* enabled)
{
    if (!enabled)
        return kInvalidParameter;
    uint8_t data[4] = {};
    Code rc = owner.ZentReadVloxCommand(kPanelControl, 0, kKeyDisableWord, kControlP2, data, sizeof data,
                                        kDefaultTimeout, true);
    if (rc != kOk)
        return rc;
    // The stored bit means disabled, hence the negation.
    return putBool(*libConfig, enabled, !(controllerU16(data) >> selectedPanel & 1));
}

// ---- LEDs ------------------------------------------------------------------------

Code PanelManager::readLedState(uint8_t layer, uint16_t index, uint8_t out[kLedData])
{
    Code rc = checkSelectedPanelLink(true);
    if (rc != kOk)
        return rc;
    // Each layer has its own command number, counted up from kLedState. The layer must therefore
    // have passed layerAllowed, or the sum would name a different command.
    return owner.ZentReadVloxCommand(static_cast<uint8_t>(kLedState + layer), index, selectedPanel, kPanelP2, out,
                                     kLedData, kDefaultTimeout, true);
}

Code PanelManager::writeLedState(uint8_t layer, uint16_t index, const uint8_t* states, uint32_t bytes)
{
    uint8_t data[kLedData] = {};
    // The copy relies on the caller for its bound: bytes may not exceed the 16 of data. Whatever
    // is not filled goes out as zeros, since the command has a fixed length.
    std::memcpy(data, states, bytes);
    return writeCommandLinkTested(static_cast<uint8_t>(kLedState + layer), index, selectedPanel, kPanelP2, data,
                                  sizeof data, true);
}

Code PanelManager::getLed(uint8_t layer, uint8_t led, void* state)
{
    if (!state || led >= 128)
        return kInvalidParameter;
    Code rc = layerAllowed(layer);
    if (rc != kOk)
        return rc;
    uint8_t data[kLedData] = {};
    rc = readLedState(layer, ledIndex(led, 1), data);
    return rc == kOk ? putByte(*libConfig, state, data[0] & 0x03) : rc;
}

Code PanelManager::setLed(uint8_t layer, uint8_t led, uint8_t state)
{
    if (layer >= kLayers || led >= 128 || state > 3)
        return kInvalidParameter;
    Code rc = layerAllowed(layer);
    if (rc != kOk)
        return rc;
    return writeLedState(layer, ledIndex(led, 1), &state, 1);
}

Code PanelManager::getLedMatrix(uint8_t layer, void* leds, uint32_t size)
{
    if (!leds || size == 0 || size > kLedBytes || layer >= kLayers)
        return kInvalidParameter;
    Code rc = layerAllowed(layer);
    if (rc != kOk)
        return rc;
    uint8_t all[kLedBytes] = {};
    rc = readLedState(layer, ledIndex(0, 64), all);
    // Up to 16 bytes are answered by the first command alone. Both halves land in a local buffer,
    // so if either read fails the caller's memory is not written.
    if (rc == kOk && size > kLedData)
        rc = readLedState(layer, ledIndex(kFirstHighLed, 64), all + kLedData);
    if (rc == kOk)
        std::memcpy(leds, all, size);
    return rc;
}

Code PanelManager::setLedMatrix(uint8_t layer, const void* leds, uint32_t size)
{
    // A size of 0 is refused as on reading: there are no states to send.
    if (!leds || size == 0 || size > kLedBytes || layer >= kLayers)
        return kInvalidParameter;
    Code rc = layerAllowed(layer);
    if (rc != kOk)
        return rc;
    const auto* src = static_cast<const uint8_t*>(leds);
    // A size of 20 is split into 16 and 4 bytes, sent as 64 LEDs from LED 0 and 16 LEDs from LED
    // 64. The count given to ledIndex matters because writeLedState pads the data to 16 bytes. If
    // the second write fails, the first half has already been sent.
    const uint32_t low = size >= kLedData ? kLedData : size;
    rc = writeLedState(layer, ledIndex(0, 4 * low), src, low);
    if (rc != kOk || size <= kLedData)
        return rc;
    const uint32_t high = size - kLedData;
    return writeLedState(layer, ledIndex(kFirstHighLed, 4 * high), src + kLedData, high);
}

// ---- key-configuration values ------------------------------------------------------

Code PanelManager::getKeyCfgValue(uint32_t id, void* value, uint32_t size)
{
    if (!value || size == 0)
        return kInvalidParameter;
    if (id <= 2) {
        if (size < libConfig->textEncoding())
            return kInvalidParameter;
        // The NULs that readVersionBlock sets at 13, 29 and 127 limit the texts at 8, 19 and 39 to
        // 5, 10 and 88 characters.
        uint8_t block[kVersionBlockSize];
        Code rc = readVersionBlock(block);
        if (rc != kOk)
            return rc;
        // Each text ends at the latest where readVersionBlock put a NUL.
        return putText(*libConfig, static_cast<char*>(value), size, "%s",
                       reinterpret_cast<const char*>(block + kVersionTexts[id]));
    }
    if (id == 3) {
        Code rc = checkByteSize(*libConfig, size);
        if (rc != kOk)
            return rc;
        uint32_t reg = 0;
        rc = owner.ZentReadVloxRegister(kKeyLayerRegister, &reg, 4);
        // The same bit as in hasKeyLayers, but here a failed read comes back as its error instead
        // of as false.
        return rc == kOk ? putBool(*libConfig, value, reg >> 16 & 1) : rc;
    }
    return kInvalidParameter;
}

} // namespace zent
