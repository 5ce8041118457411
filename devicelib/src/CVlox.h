// The system controller device: register and command access, block
// streams, arbitration with the real-time side, panel register access, and
// the operations of the interface (ZentSlots.def).
#pragma once

#include "CZentLibBase.h"
#include "ImageChecks.h"

#include <cstring>
#include <memory>

namespace zent {

class CVloxQXC80;
class PanelManager;

// One firmware transfer of a device object at a time, to a device or a
// module target (panel-module targets have a state of their own in the
// panel manager; the data lock excludes both).
struct TransferState {
    bool open = false;
    bool moduleTarget = false;
    uint32_t target = 0;
    uint8_t module = 0;
    uint32_t direction = 0; // 1 download, 0 upload
    bool blockWrite = false; // a block was written and the last one is still to come
    ImageLimits limits;      // from getTransferFlags
    CommandStreamInfo readInfo;
    CommandStreamInfo readBackInfo;
    bool readInfoValid = false;
    bool readBackInfoValid = false;
    // The check pass: running CRC and byte sum, the image version and
    // whether an image header passed (versionValid), the error detail.
    ImageCheckState check;
};

class CVlox : public CZentLibBase {
public:
    static constexpr uint8_t kLocalPanel = 15;
    static constexpr uint32_t kDeviceIdRegister = 40;
    static constexpr uint32_t kHypervisorRegister = 0xE0;
    static constexpr uint32_t kImageSizeRegister = 8;
    static constexpr uint32_t kPanelSelectRegister = 95;
    static constexpr uint32_t kArbitrationMs = 500;
    static constexpr uint32_t kPanelSemaphoreMs = 1000;
    static constexpr uint32_t kClaimRetryMs = 5;

    // Opens the controller behind the port and builds the device object of
    // its type; null when the device cannot be opened.
    static CVlox* GetInstance(Port& port);
    // Device type of a device id register byte; 0 outside the table.
    static uint32_t deviceTypeOfId(uint8_t id);

    CVlox(Port& port, int fd, uint32_t deviceType);
    ~CVlox() override;

#define ZENT_SLOT(slot, kind, result, name, params) ZENT_VLOX_DECL_##kind(result, name, params)
#define ZENT_VLOX_SLOT(slot, kind, result, name, params) ZENT_VLOX_OWN_##kind(result, name, params)
#define ZENT_VLOX_DECL_BASE(result, name, params)
#define ZENT_VLOX_DECL_BASE_TODO(result, name, params)
#define ZENT_VLOX_DECL_BASE_VLOX(result, name, params) result name params override;
#define ZENT_VLOX_DECL_VLOX(result, name, params) result name params override;
#define ZENT_VLOX_DECL_VLOX_NOTSUP(result, name, params) result name params override;
#define ZENT_VLOX_DECL_VLOX_TODO(result, name, params) result name params override;
#define ZENT_VLOX_OWN_VLOX(result, name, params) virtual result name params;
#define ZENT_VLOX_OWN_VLOX_NOTSUP(result, name, params) virtual result name params;
#define ZENT_VLOX_OWN_VLOX_TODO(result, name, params) virtual result name params;
#include "ZentSlots.def"
#include "VloxSlots.def"
#undef ZENT_SLOT
#undef ZENT_VLOX_SLOT
#undef ZENT_VLOX_DECL_BASE
#undef ZENT_VLOX_DECL_BASE_TODO
#undef ZENT_VLOX_DECL_BASE_VLOX
#undef ZENT_VLOX_DECL_VLOX
#undef ZENT_VLOX_DECL_VLOX_NOTSUP
#undef ZENT_VLOX_DECL_VLOX_TODO
#undef ZENT_VLOX_OWN_VLOX
#undef ZENT_VLOX_OWN_VLOX_NOTSUP
#undef ZENT_VLOX_OWN_VLOX_TODO

    // The base's no-op preparation of device and module images stays.
    using CZentLibBase::prepareImage;

    // After the last block of an image ending inside a 256-byte page (the
    // block written with info, its start at the block): 0xFF up to the end
    // of the page, in the descriptor's pieces. The image's bytes of the last
    // piece it began go out again in front of the 0xFF bytes.
    template <class Write>
    static Code fillPage(const CommandStreamInfo& info, const uint8_t* block, uint32_t length, Write&& write);

    // The file types of the controller: the module or panel-module target a
    // type number of ZentDownloadFile and ZentUploadFile stands for (panel
    // targets on the selected panel); false for a plain device target.
    bool fileTypeTarget(uint32_t type, TransferTarget& out);

    PanelManager& panels() { return *panelManager; }
    const TransferState& transferState() const { return transfer; }
    // A block stream whose panel-locked pieces address the given panel
    // (command 127 chooses it) instead of the selected one.
    Code panelStream(bool write, uint8_t panel, uint8_t* data, const CommandStreamInfo& info)
    {
        return stream(write, data, info, panel);
    }
    bool hasHypervisor() const { return hypervisor; }
    bool holdsClaim() const { return claimHeld; }
    uint32_t imageSizeOfRegister8() const { return register8ImageSize; }
    CVloxQXC80* panelPc() const { return panelPcObject; }

protected:
    // Construction for the device classes: the panel-PC object (or null),
    // the number of the local panel and the two construction flags.
    CVlox(Port& port, int fd, uint32_t deviceType, CVloxQXC80* panelPc, uint8_t localPanel, bool upsValues,
          bool hasPanelLinks);

    // body() with the arbitration taken before and given back after when
    // take is true; an error of giving it back wins over body()'s result.
    template <typename Body>
    Code arbitrated(bool take, Body body)
    {
        if (take) {
            Code rc = arbitrate(true);
            if (rc != kOk)
                return rc;
        }
        Code rc = body();
        if (take) {
            Code released = arbitrate(false);
            if (released != kOk)
                rc = released;
        }
        return rc;
    }
    // One command piece of at most 16 (or 256) bytes.
    Code commandPiece(bool write, bool longPiece, uint8_t command, uint16_t index, uint8_t p1, uint8_t p2,
                      void* data, uint32_t length, uint32_t timeoutMs, bool arbitrate);
    // A command of any length, in pieces.
    Code command(bool write, bool longPiece, uint8_t command, uint16_t index, uint8_t p1, uint8_t p2, void* data,
                 uint32_t length, uint32_t timeoutMs, bool arbitrate);
    // panel: the panel command 127 chooses for panel-locked pieces; -1 the
    // selected one.
    Code stream(bool write, uint8_t* data, const CommandStreamInfo& info, int panel = -1);
    // ---- transfers ----
    // Opens or closes the transfer of a device or module target.
    Code lockTransfer(bool moduleTarget, uint32_t target, uint8_t module, uint32_t direction, bool open);
    // The limits of the open target, for the checks and the engines.
    void setTransferLimits(uint32_t min, uint32_t max);
    // A block of the image read with the descriptor, its start advanced by
    // the offset and the length cut at the target's maximum.
    Code readTargetBlock(const CommandStreamInfo& info, uint32_t offset, uint8_t* buffer, uint32_t length,
                         uint32_t* lengthOut);
    // A block of the open device or module target's image (readImageBlock).
    Code readOpenedImageBlock(bool validTarget, uint32_t offset, uint8_t* buffer, uint32_t length,
                              uint32_t* lengthOut);

    // The register access of both register operations, without arbitration.
    Code registerIo(bool write, uint32_t reg, void* value, uint32_t size);
    // The same on a panel (-1: the selected one), under the panel lock with
    // the panel chosen in the hardware; without arbitration.
    Code panelRegisterIo(bool write, int panel, uint32_t reg, void* value, uint32_t size);
    // Sends the claim and waits for the controller to show it.
    Code claimController();
    // Register 192 shows the controller's own keys enabled.
    bool controllerKeysEnabled();
    // The checks every panel-module value makes first: 87 for a panel,
    // module or channel out of range, 50 for the local panel, the link
    // check's error.
    Code panelModuleChecks(uint8_t panel, uint8_t module, uint8_t channel);
    // The same after the output buffer's check (no buffer or size 0: invalid).
    Code panelModuleChecks(const void* value, uint32_t size, uint8_t panel, uint8_t module, uint8_t channel);
    // Factory values of a module that answers, and of the panel's data block
    // when none does.
    Code moduleFactoryValue(uint32_t type, uint8_t panel, uint8_t module, void* value, uint32_t size);
    Code panelFactoryValue(uint32_t type, uint8_t panel, uint8_t module, uint8_t channel, void* value,
                           uint32_t size);
    // Counters A and B of module 0, channel 1, or of the panel when the
    // module does not answer (fromModule false: whole units).
    Code panelCounters(uint8_t panel, bool& fromModule, uint32_t& a, uint32_t& b);

    // ---- controller values ----
    Code readRegister32(uint32_t reg, uint32_t& value);
    // 50 while the local panel is selected: the value is one of a remote panel.
    Code refuseLocalSelected();
    // Module 2 of the selected panel answers with link-chip code 7.
    bool module2ReportsCode7();
    // Factory block 0, 1 or 2 of the controller (256 bytes).
    Code readFactoryBlock(uint8_t block, uint8_t out[256]);

    // ---- system modules ----
    // 87 for a module above 15 or a module index above 3.
    static Code systemModuleArgs(uint8_t module, uint8_t index);
    Code systemModuleRead(uint8_t command, uint16_t index, uint8_t module, uint8_t moduleIndex, void* out,
                          uint32_t length);
    // The module answers the presence probe.
    bool isSystemModulePresent(uint8_t module);
    // The module's 16-byte version block: 23 when its CRC does not come out 0.
    Code readSystemModuleVersion(uint8_t module, uint8_t index, uint8_t block[16]);
    // Counters A (quarter units) and B of command 101 at index 0x100 or 0x200.
    Code readSystemModuleCounters(uint16_t at, uint8_t module, uint8_t index, uint32_t& a, uint32_t& b);
    // Those counters as B and A in whole units, after the argument checks.
    Code systemModuleCountersEx(uint16_t at, uint8_t module, uint8_t index, int32_t* value, float* scaled);

public:
    // Model name and short code of a device type; null for a type without one.
    static const char* modelName(uint32_t type);
    static const char* modelShortCode(uint32_t type);
    uint32_t controllerVersionOf() const { return controllerVersion; }

protected:
    uint32_t controllerVersion = 0;
    uint32_t arbitrationTimeoutMs = 0;
    uint32_t semaphoreWaitMs = 0;
    uint8_t upsValues = 0;
    uint8_t hasPanelLinks = 0;
    std::unique_ptr<PanelManager> panelManager;
    TransferState transfer;
    uint32_t register8ImageSize = 0;
    CVloxQXC80* panelPcObject = nullptr;
    std::unique_ptr<NamedSemaphore> panelLock;
    bool hypervisor = false;  // register 0xE0 showed a hypervisor at construction
    bool claimHeld = false;   // this object holds the controller claim
};

template <class Write>
Code CVlox::fillPage(const CommandStreamInfo& info, const uint8_t* block, uint32_t length, Write&& write)
{
    constexpr uint32_t kPage = 256;
    const uint64_t end = uint64_t{info.start} + length;
    if (end % kPage == 0)
        return kOk;
    const uint32_t piece = info.longPiece ? kPage : 16;
    const uint64_t from = end - end % piece;
    const auto kept = static_cast<uint32_t>(end - from);
    if (kept > length)
        return kInvalidParameter; // a block that ends in a piece it did not begin
    uint8_t fill[kPage];
    const auto n = static_cast<uint32_t>(end - end % kPage + kPage - from);
    std::memset(fill, 0xFF, n);
    std::memcpy(fill, block + length - kept, kept);
    CommandStreamInfo page = info;
    page.start = static_cast<uint32_t>(from);
    page.length = n;
    return write(fill, page);
}

} // namespace zent
