// The panels behind the controller, as one device object sees them: the
// selected panel, the local panel, the panel link, and the panel access lock
// that serialises multi-step panel exchanges among all processes.
#pragma once

#include "ErrorCodes.h"
#include "LibConfig.h"
#include "Semaphore.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zent {

class CVlox;

class PanelManager {
public:
    static constexpr uint8_t kPanels = 16;
    static constexpr uint32_t kStatusRegister = 0x6C;
    static constexpr uint32_t kAccessWaitMs = 500;

    PanelManager(uint32_t deviceType, CVlox& owner, uint8_t localPanel, uint8_t platformCode);
    ~PanelManager();
    PanelManager(const PanelManager&) = delete;
    PanelManager& operator=(const PanelManager&) = delete;

    uint8_t getSelectedPanel() const { return selectedPanel; }
    // 87 for a panel above 15; no controller access.
    Code selectPanel(uint8_t panel);
    bool isLocalPanel(uint8_t panel) const { return panel == localPanel; }
    bool isLocalPanelSelected() const { return isLocalPanel(selectedPanel); }
    uint8_t getLocalPanel() const { return localPanel; }

    // Writes the panel number to the controller's panel selector, without
    // arbitration; 87 for a panel above 15.
    Code selectPanelInHardware(uint8_t panel);
    // 0 when the panel is present with its link up, 55 when it is not
    // present, 1167 when its link is down, or the status read's error.
    Code checkPanelLink(uint8_t panel, bool arbitrate);
    // A command write after a link check of the selected panel.
    Code writeCommandLinkTested(uint8_t command, uint16_t index, uint8_t p1, uint8_t p2, const void* data,
                                uint32_t length, bool arbitrate);

    // The panel-lock semaphore together with the controller claim; held for
    // a whole multi-step panel exchange. Inside it, accesses go without
    // arbitration.
    Code lockPanelAccess();
    Code unlockPanelAccess();
    bool holdsPanelAccess() const { return accessHeld; }

    const std::string& configurationPath() const { return configPath; }
    uint32_t deviceTypeOf() const { return deviceType; }
    uint8_t platformCodeOf() const { return platformCode; }

private:
    CVlox& owner;
    std::string configPath;
    std::unique_ptr<NamedSemaphore> panelLockSem;
    bool accessHeld = false;
    uint8_t selectedPanel = 0;
    uint8_t localPanel;
    uint32_t deviceType;
    uint8_t platformCode;
    LibConfig* libConfig;
};

} // namespace zent
