// The panel operations of the interface that the device hands to its panel
// manager: selection, panel lock, display, resets, and the preparation of
// panel images.
#include "CVlox.h"

#include "PanelManager.h"

#include <cstring>

namespace zent {

Code CVlox::ZentGetSelectedPanel(void* panel)
{
    return putByte(*libConfig, panel, panelManager->getSelectedPanel());
}

Code CVlox::ZentSelectPanel(uint8_t panel)
{
    return panelManager->selectPanel(panel);
}

Code CVlox::ZentLockPanel(bool lock, uint32_t mode)
{
    return panelManager->lockPanel(lock, mode);
}

Code CVlox::ZentIsPanelLocked(void* locked)
{
    if (!locked)
        return kInvalidParameter;
    // The answer goes into a local first, so the caller's buffer is left alone when the panel
    // manager reports an error.
    bool value = false;
    Code rc = panelManager->isPanelLocked(value);
    return rc == kOk ? putBool(*libConfig, locked, value) : rc;
}

Code CVlox::ZentGetPanelLockTime(void* time)
{
    if (!time)
        return kInvalidParameter;
    uint32_t value = 0;
    Code rc = panelManager->getPanelLockTime(value);
    // Exactly four bytes are written, and the caller must provide them since no size is passed.
    // Copying bytes puts no alignment demand on the untyped pointer.
    if (rc == kOk)
        std::memcpy(time, &value, sizeof value);
    return rc;
}

Code CVlox::ZentSetPanelLockTime(uint32_t time)
{
    return panelManager->setPanelLockTime(time);
}

Code CVlox::ZentGetPanelLock(void* lock)
{
    if (!lock)
        return kInvalidParameter;
    uint16_t value = 0;
    Code rc = panelManager->getPanelLock(value);
    // The lock value is 16 bits wide, so two bytes are written here, against four for the lock
    // time.
    if (rc == kOk)
        std::memcpy(lock, &value, sizeof value);
    return rc;
}

Code CVlox::ZentSetPanelLock(uint16_t value, uint16_t mask)
{
    return panelManager->setPanelLock(value, mask);
}

Code CVlox::ZentGetPanelLockGroup(void* group)
{
    if (!group)
        return kInvalidParameter;
    uint16_t value = 0;
    Code rc = panelManager->getPanelLockGroup(value);
    // As with the lock value, the caller's buffer takes two bytes and changes on success alone.
    if (rc == kOk)
        std::memcpy(group, &value, sizeof value);
    return rc;
}

Code CVlox::ZentGetDisplayBrightness(void* brightness)
{
    if (!brightness)
        return kInvalidParameter;
    uint8_t value = 0;
    Code rc = panelManager->getDisplayBrightness(value);
    return rc == kOk ? putByte(*libConfig, brightness, value) : rc;
}

Code CVlox::ZentSetDisplayBrightness(uint8_t brightness)
{
    return panelManager->setDisplayBrightness(brightness);
}

Code CVlox::ZentGetDisplayEqualizer(void* automatic, void* level)
{
    // Both outputs are required; a caller interested in one of them still has to pass the other.
    if (!automatic || !level)
        return kInvalidParameter;
    bool isAutomatic = false;
    uint8_t value = 0;
    Code rc = panelManager->getDisplayEqualizer(isAutomatic, value);
    if (rc != kOk)
        return rc;
    // Nothing is written before the read has succeeded. The two outputs are then stored in turn,
    // so if storing the first fails, the level is not written.
    rc = putBool(*libConfig, automatic, isAutomatic);
    return rc == kOk ? putByte(*libConfig, level, value) : rc;
}

Code CVlox::ZentSetDisplayEqualizer(bool automatic, uint8_t level)
{
    return panelManager->setDisplayEqualizer(automatic, level);
}

Code CVlox::ZentWaitForTouchEvent()
{
    return panelManager->waitForTouchEvent();
}

// Maps a target number to the argument the panel manager expects, 0 or 2, for the selected panel.
// Numbers outside the list are refused with kUnsupported before the panel manager is called.
Code CVlox::ZentRebootFpga(uint32_t target)
{
    switch (target) {
    case 3:
    case 36:
    case 43:
        return panelManager->rebootPanelFpga(0);
    case 5:
    case 38:
        // These two targets need a panel that is not local, whereas the group above leaves that
        // question to the panel manager.
        return panelManager->isLocalPanelSelected() ? kUnsupported : panelManager->rebootPanelFpga(0);
    case 37:
    case 39:
        return panelManager->rebootPanelFpga(2);
    default:
        return kUnsupported;
    }
}

Code CVlox::ZentRebootPanelModuleFpga(uint8_t panel, uint8_t module)
{
    if (module >= 5)
        return kUnsupported;
    // Module 2 has its own value; modules 0, 1, 3 and 4 share 0. The panel is named explicitly
    // here, so the selection plays no part.
    return panelManager->rebootPanelFpga(panel, module == 2 ? 2 : 0);
}

Code CVlox::prepareImage(uint32_t target, uint8_t panel, uint8_t module, uint8_t* image, uint32_t size)
{
    return panelManager->prepareImage(target, panel, module, image, size);
}

} // namespace zent
