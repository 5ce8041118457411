// The panels behind the controller, as one device object sees them: the
// selected panel and the local one, panel links and link chips, the panel
// access lock that serialises multi-step panel exchanges among all
// processes, the version block and panel data block caches, the panel lock
// and display, the modules behind a panel, panel temperatures and link
// statistics, and panel keys and LEDs.
//
// Results are the library's codes (0 = success). An operation taking a panel
// has an overload without it that works on the selected panel. A manager is
// used by one thread at a time (as its device object).
#pragma once

#include "ErrorCodes.h"
#include "ImageChecks.h"
#include "LibConfig.h"
#include "PanelFormats.h"
#include "Platform.h"
#include "Semaphore.h"
#include "Types.h"

#include <cstdint>
#include <memory>
#include <string>

namespace zent {

class CVlox;

class PanelManager {
public:
    static constexpr uint8_t kPanels = 16;
    static constexpr uint32_t kIdentRegister = 0x60;
    static constexpr uint32_t kValueRegister = 0x64;
    static constexpr uint32_t kStatusRegister = 0x6C;
    static constexpr uint32_t kAccessWaitMs = 500;
    static constexpr uint32_t kVersionBlockMaxAgeMs = 1000;
    static constexpr uint32_t kPanelBlockMaxAgeMs = 10000;
    static constexpr uint32_t kVersionBlockSize = 256;

    PanelManager(CVlox& owner, uint8_t localPanel);
    ~PanelManager();
    PanelManager(const PanelManager&) = delete;
    PanelManager& operator=(const PanelManager&) = delete;

    // ---- selection ---------------------------------------------------------

    uint8_t getSelectedPanel() const { return selectedPanel; }
    // 87 for a panel above 15; no controller access.
    Code selectPanel(uint8_t panel);
    bool isLocalPanel(uint8_t panel) const { return panel == localPanel; }
    bool isLocalPanelSelected() const { return isLocalPanel(selectedPanel); }
    uint8_t getLocalPanel() const { return localPanel; }

    // Writes the panel number to the controller's panel selector, without
    // arbitration; 87 for a panel above 15.
    Code selectPanelInHardware(uint8_t panel);

    // ---- links and link chips ------------------------------------------------

    // 0 when the panel is present with its link up, 55 when it is not
    // present, 1167 when its link is down, or the status read's error.
    Code checkPanelLink(uint8_t panel, bool arbitrate);
    Code checkSelectedPanelLink(bool arbitrate) { return checkPanelLink(selectedPanel, arbitrate); }
    // A converter, or a panel that cannot be reached: either way no panel
    // with modules of its own.
    bool isConverter(uint8_t panel);
    bool isConverter() { return isConverter(selectedPanel); }
    // The panel's identification shows the placeholder id.
    bool hasPlaceholderId(uint8_t panel);
    // The link chip from the panel's identification: 0, 50 for a converter
    // (revision and version stored), or a step's error.
    Code readLinkChip(uint8_t panel, LinkChipInfo& out);
    Code readLinkChip(LinkChipInfo& out) { return readLinkChip(selectedPanel, out); }
    // Chip predicates; false when the chip cannot be read.
    bool isLinkChipInGroup(uint8_t panel);
    bool isLinkChipInGroup() { return isLinkChipInGroup(selectedPanel); }
    bool isLinkChipCode1(uint8_t panel); // code 1 from revision 2
    bool isLinkChipCode1() { return isLinkChipCode1(selectedPanel); }
    bool isLinkChipCode2(uint8_t panel) { return isLinkChipCode(panel, 2); }
    bool isLinkChipCode2() { return isLinkChipCode(selectedPanel, 2); }
    bool isLinkChipCode3(uint8_t panel) { return isLinkChipCode(panel, 3); }
    bool isLinkChipCode3() { return isLinkChipCode(selectedPanel, 3); }
    bool isLinkChipCode4(uint8_t panel) { return isLinkChipCode(panel, 4); }
    bool isLinkChipCode4() { return isLinkChipCode(selectedPanel, 4); }
    bool isLinkChipCode5(uint8_t panel) { return isLinkChipCode(panel, 5); }
    bool isLinkChipCode5() { return isLinkChipCode(selectedPanel, 5); }
    bool isLinkChipCode6(uint8_t panel) { return isLinkChipCode(panel, 6); }
    bool isLinkChipCode6() { return isLinkChipCode(selectedPanel, 6); }

    // ---- panel access lock ---------------------------------------------------

    // The panel-lock semaphore together with the controller claim; held for
    // a whole multi-step panel exchange. Inside it, accesses go without
    // arbitration. Unlocking without holding the lock touches nothing and
    // returns 0; a failed release of the claim still posts the semaphore
    // and returns the claim's error.
    Code lockPanelAccess();
    Code unlockPanelAccess();
    bool holdsPanelAccess() const { return accessHeld; }

    // A command write after a link check of the selected panel.
    Code writeCommandLinkTested(uint8_t command, uint16_t index, uint8_t p1, uint8_t p2, const void* data,
                                uint32_t length, bool arbitrate);

    // ---- version block, reset, panel lock, display ---------------------------

    // The key-configuration version block, at most 1000 ms old: 0, 1168
    // when it does not begin with "Version:", or the command's error.
    Code readVersionBlock(uint8_t out[kVersionBlockSize]);
    Code invalidateVersionBlock();
    // Reboots the panel's logic (kind 0, 1, 2); 87 for another kind or panel;
    // 0 otherwise, also when the link is down (nothing is sent then).
    Code rebootPanelFpga(uint8_t panel, uint32_t kind);
    Code rebootPanelFpga(uint32_t kind) { return rebootPanelFpga(selectedPanel, kind); }
    Code sendPanelResetByte(uint8_t panel, uint8_t value);
    Code sendPanelResetByte(uint8_t value) { return sendPanelResetByte(selectedPanel, value); }

    Code lockPanel(bool lock, uint32_t mode);
    Code isPanelLocked(bool& locked);
    Code getPanelLockTime(uint32_t& time);
    Code setPanelLockTime(uint32_t time);
    Code getPanelLock(uint16_t& lock);
    Code setPanelLock(uint16_t value, uint16_t mask);
    Code getPanelLockGroup(uint16_t& group);

    Code getDisplayBrightness(uint8_t& brightness);
    Code setDisplayBrightness(uint8_t brightness);
    Code getDisplayEqualizer(bool& automatic, uint8_t& level);
    // The level the automatic equalizer of the selected remote panel chose
    // (50 without an equalizer, for the local panel or a converter).
    Code getAutomaticEqualizerLevel(uint8_t& level);
    Code setDisplayEqualizer(bool automatic, uint8_t level);
    Code waitForTouchEvent() { return kOk; }

    // ---- panel modules -------------------------------------------------------

    // Every module read is one exchange under the panel access lock: lock,
    // link check, command 127 choosing the panel, link check, the read,
    // unlock; the unlock's error wins over the read's.
    // True when the module answers; takes and releases the lock itself
    // (a lock that cannot be taken counts as absent).
    bool isPanelModulePresent(uint8_t panel, uint8_t module);
    // The module's version (and its raw version block when raw is not null).
    Code readPanelModuleVersion(uint8_t panel, uint8_t module, ModuleVersion& out, uint8_t* raw = nullptr);
    // The raw version block; refuses the local panel and a converter with 50.
    Code readPanelModuleVersionBlock(uint8_t panel, uint8_t module, uint8_t out[kModuleVersionBlockSize]);
    // Factory data of index 0x100 .. 0x700 (its own length); 87 for an index
    // without data.
    static uint32_t factoryDataLength(uint16_t index);
    Code readPanelModuleFactoryData(uint8_t panel, uint8_t module, uint16_t index, uint8_t* out);
    // The module data block (size bytes, checked) and header block.
    Code readModuleDataBlock(uint8_t panel, uint8_t module, void* out, uint32_t size);
    Code readModuleHeaderBlock(uint8_t panel, uint8_t module, void* out, uint32_t size);
    // A module command read by the exchange; refuses the local panel and a
    // converter with 50.
    Code readModuleCommand(uint8_t panel, uint8_t command, uint16_t index, uint8_t p1, uint8_t p2, void* out,
                           uint32_t length);
    // Size of a module's data block: 87 for module 4 and above.
    Code moduleBlockSize(uint8_t panel, uint8_t module, uint32_t& size);
    // The panel's data block, at most 10 000 ms old: 0, 50 for a converter,
    // 1168 without its marker, or an error.
    Code readPanelDataBlock(uint8_t panel, uint8_t out[kPanelDataBlockSize]);
    void invalidatePanelDataBlock(uint8_t panel);
    // Panel flags 0..4 of the selected panel (link-chip code 6 only).
    Code getPanelFlag(uint8_t n, bool& value);
    Code setPanelFlag(uint8_t n, bool value);
    // The flag word of the selected panel (its number to panel) after the
    // checks both make.
    Code readPanelFlags(uint8_t n, uint8_t& panel, uint8_t* data, uint32_t length);
    // Link version of the selected panel, index 0 or 16.
    Code readLinkVersion(uint8_t index, uint8_t out[6]);

    // ---- temperatures and statistics ----------------------------------------

    // Panel register 0x64: temperature, fan speed and warnings.
    Code readPanelValues(uint8_t panel, uint32_t& value);
    // Module counters (command 117 index 0x100): counter A in quarter
    // units, counter B. 1167 for module 0 on a channel other than 0 of a
    // panel with link-chip code 1 from revision 2.
    Code readModuleCounters(uint8_t panel, uint8_t module, uint8_t channel, uint32_t& a, uint32_t& b);
    // Panel counters (command 48): counter A in whole units, counter B.
    Code readPanelCounters(uint8_t panel, uint16_t& a, uint16_t& b);
    // Link statistics of the selected panel: value A, B, C (index 0..3) and
    // D (index ignored); A, B and C from answers at most 1000 ms old, shared
    // by every device object of the process.
    enum class LinkValue { A, B, C, D };
    Code getLinkStatistic(LinkValue value, uint8_t index, float& out);
    // Values of the selected panel for the controller's value getters: fan
    // speed and fan warning of register 0x64.
    // Fan speed (bits 0-11 of bytes 2-3, times 4) and fan status (2 while
    // the fan warning is set); 50 for the local panel, a converter or the
    // placeholder identification.
    Code getPanelFanSpeed(uint16_t& speed, uint16_t& status);
    // The fan warning; 50 for the local panel or a converter.
    Code getPanelFanAlarm(bool& warning);

    // ---- keys and LEDs of the selected panel ----------------------------------

    Code getKeyCount(void* count);
    Code getLedCount(void* count);
    Code getKeyMatrix(void* matrix, uint32_t size);
    Code getKeySwitches(void* switches, uint32_t size);
    Code getKeyLayer(void* layer);
    Code setKeyLayer(uint8_t layer);
    Code getKeyLayerMode(void* mode);
    Code enableKeys(bool enable);
    Code areKeysEnabled(void* enabled);
    // The panel branches of the key and LED operations.
    Code getKey(uint8_t key, void* state);
    Code getLed(uint8_t layer, uint8_t led, void* state);
    Code setLed(uint8_t layer, uint8_t led, uint8_t state);
    Code getLedMatrix(uint8_t layer, void* leds, uint32_t size);
    Code setLedMatrix(uint8_t layer, const void* leds, uint32_t size);
    Code getKeyCfgValue(uint32_t id, void* value, uint32_t size);
    // The controller supports key layers 1-3 and the key switches.
    bool hasKeyLayers();

    // ---- panel firmware images -------------------------------------------------

    // Before a download to a panel-module target: carries the module's write
    // counter into the image header, counts it up and renews the header's
    // CRC. The module's counter is read under one panel access lock.
    Code prepareImage(uint32_t target, uint8_t panel, uint8_t module, uint8_t* image, uint32_t size);

    // The steps of a transfer to a panel-module target: target 0 with module
    // 0, 1, 2 or 4, target 1000 with module 0 to 3 (any other pair, or a
    // panel above 15, gives 87). One panel transfer at a time, under the
    // device object's data lock.
    Code lockTransferTarget(uint32_t target, uint8_t panel, uint8_t module, uint32_t direction, bool open);
    Code getTransferFlags(uint32_t target, uint8_t panel, uint8_t module, uint32_t& flags);
    Code getTransferErrorDetail(uint32_t target, uint8_t panel, uint8_t module, uint32_t& detail);
    Code getImageSize(uint32_t target, uint8_t panel, uint8_t module, uint32_t& size);
    Code getUploadHeaderInfo(uint32_t target, uint8_t panel, uint8_t module, ImageHeaderInfo& info);
    Code getDownloadHeaderInfo(uint32_t target, uint8_t panel, uint8_t module, ImageHeaderInfo& info);
    Code checkImageBlock(uint32_t target, uint8_t panel, uint8_t module, uint32_t total, uint32_t offset,
                         const uint8_t* block, uint32_t length);
    Code writeImageBlock(uint32_t target, uint8_t panel, uint8_t module, uint32_t total, uint32_t offset,
                         const uint8_t* block, uint32_t length);
    Code readImageBlock(uint32_t target, uint8_t panel, uint8_t module, uint32_t offset, uint8_t* buffer,
                        uint32_t length, uint32_t& lengthOut);
    Code readBackBlock(uint32_t target, uint8_t panel, uint8_t module, uint32_t offset, uint8_t* buffer,
                       uint32_t length);
    // The block streams of a panel's targets: the panel's link is tested
    // first, and command 127 before panel-locked pieces chooses this panel.
    Code writePanelStream(uint8_t panel, const uint8_t* data, const CommandStreamInfo& info);
    Code readPanelStream(uint8_t panel, uint8_t* data, const CommandStreamInfo& info);
    // The limits of the target whose flags were read last.
    const ImageLimits& transferLimits() const { return panelTransfer.limits; }
    // The panel's link chip is held in reset by a download.
    bool holdsPanelReset() const { return panelTransfer.resetHeld; }
    bool transferOpen() const { return panelTransfer.open; }

    const std::string& configurationPath() const { return configPath; }
    uint8_t platformCodeOf() const;

private:
    bool isLinkChipCode(uint8_t panel, unsigned code);
    Code setPanelLockWords(uint16_t value, uint16_t mask);
    Code readLockWord(uint16_t& word);
    // Command 72 of the selected panel (50 for a converter or a panel
    // without brightness control).
    Code readBrightness(uint8_t data[4]);
    // Register 0x6C of the selected remote panel (50 without equalizer).
    Code readEqualizer(uint8_t status[4]);
    // With the access lock held: chooses the panel for module commands,
    // between two link checks unless linkChecks is false.
    Code choosePanelHeld(uint8_t panel, bool linkChecks);
    // lock, choose the panel, read, unlock.
    template <class Read>
    Code exchange(uint8_t panel, bool linkChecks, Read&& read);
    Code moduleRead(uint8_t panel, uint8_t command, uint16_t index, uint8_t p1, uint8_t p2, void* out,
                    uint32_t length, bool linkChecks = true);
    // The local panel or a converter: 50.
    Code refuseLocalOrConverter(uint8_t panel);
    // Register 0x64 of the selected panel after the checks of the fan values.
    Code readSelectedFan(bool refusePlaceholder, uint32_t& value);
    Code readLedState(uint8_t layer, uint16_t index, uint8_t out[16]);
    Code writeLedState(uint8_t layer, uint16_t index, const uint8_t* states, uint32_t bytes);
    Code layerAllowed(uint8_t layer);

    // What a panel-module target offers: flags, size limits, the descriptor
    // of its image and the one of the verify pass.
    struct PanelTarget {
        uint32_t flags = 0;
        ImageLimits limits;
        CommandStreamInfo read;
        CommandStreamInfo verify;
    };
    // The state of the panel transfer of this object.
    struct PanelTransfer {
        bool open = false;
        uint32_t target = 0;
        uint8_t module = 0;
        uint8_t panel = 0;
        uint32_t direction = 0; // 1 download, 0 upload
        bool blockWrite = false;
        bool resetHeld = false;
        ImageLimits limits;
        bool limitsValid = false;
        CommandStreamInfo read;
        CommandStreamInfo verify;
        bool readValid = false;
        bool verifyValid = false;
        ImageCheckState check; // running CRC and sum, recognised version, error detail
    };
    static bool validTransferTarget(uint32_t target, uint8_t panel, uint8_t module);
    // Flags, limits and descriptors of a target for a transfer in the
    // direction; 87 when a descriptor cannot be built.
    Code describeTarget(uint32_t target, uint8_t panel, uint8_t module, uint32_t direction, PanelTarget& out);
    Code targetDescriptor(uint32_t target, uint8_t panel, uint8_t module, uint32_t direction, bool verify,
                          const LinkChipInfo* chip, bool code7, CommandStreamInfo& out);
    // The first start when bit 0 of byte 12 of the module's version block
    // is set, else the second.
    Code bankStart(uint8_t panel, uint8_t module, uint32_t first, uint32_t second, uint32_t& start);
    // Module 2 of the panel reports link-chip code 7.
    bool module2Code7(uint8_t panel);
    // The chip code module 1's images are for, with byte 5 of its chip
    // information (revision, or for chips in the group the major version).
    Code module1Chip(uint8_t panel, unsigned& code, uint32_t& byte5);
    Code module1Attributes(uint8_t panel, ImageHeaderInfo& info, unsigned& code);
    // Lets go of a reset held by a download.
    Code releasePanelReset(uint8_t panel);
    Code readTargetBlock(uint8_t panel, const CommandStreamInfo& descriptor, uint32_t offset, uint8_t* buffer,
                         uint32_t length, uint32_t* lengthOut);

    CVlox& owner;
    PanelTransfer panelTransfer;
    std::string configPath;
    std::unique_ptr<NamedSemaphore> panelLockSem;
    bool accessHeld = false;
    uint8_t selectedPanel = 0;
    uint8_t localPanel;
    uint8_t versionBlock[kVersionBlockSize] = {};
    CacheStamp versionBlockStamp;
    uint8_t panelBlocks[kPanels][kPanelDataBlockSize] = {};
    CacheStamp panelBlockStamps[kPanels];
    LibConfig* libConfig;
};

template <class Read>
Code PanelManager::exchange(uint8_t panel, bool linkChecks, Read&& read)
{
    Code rc = lockPanelAccess();
    if (rc != kOk)
        return rc; // nothing taken, nothing to give back
    rc = choosePanelHeld(panel, linkChecks);
    if (rc == kOk)
        rc = read();
    Code released = unlockPanelAccess();
    return released != kOk ? released : rc;
}

} // namespace zent
