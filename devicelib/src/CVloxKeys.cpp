// Keys and LEDs: those of the selected panel through the panel manager, the
// controller's own eight keys and LEDs (numbers with bit 7 set) through its
// registers, and the enabling of the key interface.
#include "CVlox.h"

#include "PanelCommands.h"
#include "PanelManager.h"

namespace zent {

using namespace panelcmd;

namespace {

constexpr uint8_t kControllerBit = 0x80;
constexpr uint8_t kUnlockFirst = 0xAA;
constexpr uint8_t kUnlockSecond = 0x55;
constexpr uint32_t kClearControllerLeds = 0x1000;

// Bit of a controller key or LED number in its 8-bit register; numbers
// 0x98 to 0x9F give bits 7 down to 0, lower ones lie outside the register.
unsigned controllerBit(uint8_t number)
{
    // For example 0x9B is 155, which leaves 27 after the division by 32 and so gives bit 4.
    return 31u - number % 32u;
}

} // namespace

bool CVlox::controllerKeysEnabled()
{
    uint8_t v = 0;
    // A failed read counts as disabled. 0xFF and 0x55 both have bit 0 set, so they must be ruled
    // out before that bit can be taken as the enable flag.
    return ZentReadVloxRegister(kKeyControlRegister, &v, 1) == kOk && v != 0xFF && v != kUnlockSecond && (v & 1);
}

Code CVlox::ZentGetKeyCount(void* count)
{
    return panelManager->getKeyCount(count);
}

Code CVlox::ZentGetLedCount(void* count)
{
    return panelManager->getLedCount(count);
}

Code CVlox::ZentGetKeyMatrix(void* matrix, uint32_t size)
{
    return panelManager->getKeyMatrix(matrix, size);
}

Code CVlox::ZentGetKeySwitches(void* switches, uint32_t size)
{
    return panelManager->getKeySwitches(switches, size);
}

Code CVlox::ZentGetKeyLayer(void* layer)
{
    return panelManager->getKeyLayer(layer);
}

Code CVlox::ZentSetKeyLayer(uint8_t layer)
{
    return panelManager->setKeyLayer(layer);
}

Code CVlox::ZentGetKeyLayerMode(void* mode)
{
    return panelManager->getKeyLayerMode(mode);
}

Code CVlox::ZentEnableKeys(bool enable)
{
    return panelManager->enableKeys(enable);
}

Code CVlox::ZentAreKeysEnabled(void* enabled)
{
    return panelManager->areKeysEnabled(enabled);
}

Code CVlox::ZentGetLedMatrix(uint8_t layer, void* leds, uint32_t size)
{
    return panelManager->getLedMatrix(layer, leds, size);
}

Code CVlox::ZentSetLedMatrix(uint8_t layer, const void* leds, uint32_t size)
{
    return panelManager->setLedMatrix(layer, leds, size);
}

Code CVlox::ZentGetKeyCfgValue(uint32_t id, void* value, uint32_t size)
{
    return panelManager->getKeyCfgValue(id, value, size);
}

Code CVlox::ZentGetKey(uint8_t key, void* state)
{
    if (!state)
        return kInvalidParameter;
    // While the key interface is disabled, a controller key fails this test and ends in
    // kInvalidParameter below; it is not passed on to the panel manager.
    if ((key & kControllerBit) && controllerKeysEnabled()) {
        const unsigned bit = controllerBit(key);
        if (bit > 7)
            return kInvalidParameter; // no controller key has this number
        uint8_t keys = 0;
        Code rc = ZentReadVloxRegister(kControllerKeys, &keys, 1);
        if (rc != kOk)
            return rc;
        // With a register value of 0xEF, key 0x9B (bit 4) reads 0 and is reported as true.
        return putBool(*libConfig, state, !(keys >> bit & 1)); // active low
    }
    if (key & kControllerBit)
        return kInvalidParameter;
    return panelManager->getKey(key, state);
}

Code CVlox::ZentGetLed(uint8_t layer, uint8_t led, void* state)
{
    if (!state)
        return kInvalidParameter;
    // Unlike the keys, the controller LEDs are reached without asking whether the key interface is
    // enabled.
    if (led & kControllerBit) {
        if (layer != 0)
            return kInvalidParameter;
        uint8_t leds = 0;
        Code rc = ZentReadVloxRegister(kControllerLeds, &leds, 1);
        if (rc != kOk)
            return rc;
        const unsigned bit = controllerBit(led);
        // A number without a bit in the register reads as 0 rather than as an error; a lit LED
        // reads as 3, the same value ZentSetLed takes for on.
        return putByte(*libConfig, state, bit <= 7 && (leds >> bit & 1) ? 3 : 0);
    }
    return panelManager->getLed(layer, led, state);
}

Code CVlox::ZentSetLed(uint8_t layer, uint8_t led, uint8_t state)
{
    if (led & kControllerBit) {
        // A controller LED has one bit, so it knows just the states 0 and 3, and it exists on
        // layer 0 alone.
        if (layer != 0 || (state != 0 && state != 3))
            return kInvalidParameter;
        uint8_t leds = 0;
        Code rc = ZentReadVloxRegister(kControllerLeds, &leds, 1);
        if (rc != kOk)
            return rc;
        const unsigned bit = controllerBit(led);
        // The byte read before is changed in one bit so that the other LEDs keep their state: LED
        // 0x9C is bit 3, so state 3 turns 0x41 into 0x49. A number beyond the register leaves the
        // byte unchanged.
        if (bit <= 7)
            leds = static_cast<uint8_t>(state == 3 ? leds | 1u << bit : leds & ~(1u << bit));
        return ZentWriteVloxRegister(kControllerLeds, &leds, 1, true);
    }
    return panelManager->setLed(layer, led, state);
}

// Enabling runs in a fixed order: the two unlock bytes, a read-back that confirms them, the flags,
// and last the LEDs if the flags ask for it. The first failing step ends the sequence, and steps
// already done are not undone.
Code CVlox::ZentEnableTi(bool enable, uint32_t flags)
{
    if (!enable) {
        // Switching off ignores the result of the write and reports kOk in either case.
        uint8_t off = 0;
        (void)ZentWriteVloxRegister(kKeyControlRegister, &off, 1, true);
        return kOk;
    }
    for (uint8_t step : {kUnlockFirst, kUnlockSecond}) {
        Code rc = ZentWriteVloxRegister(kKeyControlRegister, &step, 1, true);
        if (rc != kOk)
            return rc;
    }
    // Successful writes are not enough: the register must now show something other than the last
    // unlock byte, with bit 0 set.
    if (!controllerKeysEnabled())
        return kUnsupported;
    uint32_t word = 0;
    Code rc = ZentReadVloxRegister(kKeyControlRegister, &word, 4);
    if (rc != kOk)
        return rc;
    // The flags are added to the bits already in the word, so a call can set bits here but not
    // clear them.
    word |= flags;
    rc = ZentWriteVloxRegister(kKeyControlRegister, &word, 4, true);
    if (rc != kOk)
        return rc;
    if (!(flags & kClearControllerLeds))
        return kOk;
    uint8_t leds = 0;
    rc = ZentReadVloxRegister(kControllerLeds, &leds, 1);
    if (rc != kOk)
        return rc;
    // The mask keeps bits 7 to 5, the LEDs numbered 0x98 to 0x9A, so 0xFF becomes 0xE0.
    leds &= 0xE0; // controller LEDs 0-4 off
    return ZentWriteVloxRegister(kControllerLeds, &leds, 1, true);
}

} // namespace zent
