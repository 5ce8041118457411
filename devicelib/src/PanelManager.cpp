#include "PanelManager.h"

#include "CVlox.h"
#include "Ioctl.h"

#include <cstdlib>

namespace zent {

PanelManager::PanelManager(uint32_t deviceType, CVlox& owner, uint8_t localPanel, uint8_t platformCode)
    : owner(owner)
    , localPanel(localPanel)
    , deviceType(deviceType)
    , platformCode(platformCode)
    , libConfig(&zent::libConfig())
{
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"))
        configPath = xdg;
    if (configPath.empty()) {
        const char* home = std::getenv("HOME");
        configPath = home ? home : "/root";
        configPath += "/.config";
    }
    configPath += "/kvr/zent/panel.conf";
    panelLockSem = std::make_unique<NamedSemaphore>(kPanelLockSemaphore);
}

PanelManager::~PanelManager() = default;

Code PanelManager::selectPanel(uint8_t panel)
{
    if (panel >= kPanels)
        return kInvalidParameter;
    selectedPanel = panel;
    return kOk;
}

Code PanelManager::selectPanelInHardware(uint8_t panel)
{
    if (panel >= kPanels)
        return kInvalidParameter;
    return owner.ZentWriteVloxRegister(CVlox::kPanelSelectRegister, &panel, 1, false);
}

Code PanelManager::checkPanelLink(uint8_t panel, bool arbitrate)
{
    uint8_t status = 0;
    Code rc = owner.ZentReadVloxPanelRegister(panel, kStatusRegister, &status, 1, arbitrate);
    if (rc != kOk)
        return rc;
    if (!(status & 0x02))
        return kNoDevice;
    if (!(status & 0x01))
        return kNotConnected;
    return kOk;
}

Code PanelManager::writeCommandLinkTested(uint8_t command, uint16_t index, uint8_t p1, uint8_t p2,
                                          const void* data, uint32_t length, bool arbitrate)
{
    Code rc = checkPanelLink(selectedPanel, arbitrate);
    if (rc != kOk)
        return rc;
    return owner.ZentWriteVloxCommand(command, index, p1, p2, data, length, kDefaultTimeout, arbitrate);
}

Code PanelManager::lockPanelAccess()
{
    sem_t* sem = panelLockSem->get();
    if (!sem)
        return kAccessDenied;
    Code rc = waitSemaphoreMs(sem, kAccessWaitMs);
    if (rc != kOk)
        return rc;
    rc = owner.arbitrate(true);
    if (rc != kOk) {
        accessHeld = false;
        postSemaphore(sem);
        return rc;
    }
    accessHeld = true;
    return kOk;
}

Code PanelManager::unlockPanelAccess()
{
    Code released = owner.arbitrate(false);
    if (!accessHeld)
        return released;
    sem_t* sem = panelLockSem->get();
    if (!sem)
        return kAccessDenied;
    accessHeld = false;
    if (postSemaphore(sem) != kOk)
        return kLockViolation;
    return released;
}

} // namespace zent
